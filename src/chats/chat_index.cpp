/*
 * Turns opened chats into rows for the chat list and keeps those rows in a small JSON index next
 * to the chat files. summarize derives a row from a chat's lines, and encode_index writes each row
 * together with the size, modification time and inode of the file it came from. parse_index reads
 * that text back and keeps only entries that are complete and well typed. The store compares each
 * kept stamp with the file's current one to decide whether a row can be reused, then orders the
 * rows with sort_newest_first.
 */
#include "chats/chat_index.hpp"

#include <algorithm>

#include "chats/chat_format.hpp"

namespace pennowl::chats {

// These six keys are the same ones parse_index reads back, so renaming one here without changing
// it there makes every indexed entry fail to read.
Json summary_json(const ChatSummary& summary) {
  return Json{{"id", summary.id},           {"title", summary.title},
              {"created", summary.created}, {"updated", summary.updated},
              {"lines", summary.lines},     {"last_words", summary.last_words}};
}

}  // namespace pennowl::chats

namespace pennowl::chats::detail {

namespace {

// The limit handed to first_words for the preview of a chat's last line.
constexpr size_t k_last_words_chars = 80;

// Strings must be JSON strings and every other T must be a JSON integer; a missing key or a wrong
// type gives false and leaves out untouched.
template <typename T>
bool read_member(const Json& object, const char* key, T& out) {
  auto found = object.find(key);
  if (found == object.end())
    return false;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!found->is_string())
      return false;
  } else if (!found->is_number_integer()) {
    return false;
  }
  out = found->get<T>();
  return true;
}

}  // namespace

ChatSummary summarize(const OpenedChat& chat) {
  ChatSummary summary;
  summary.id = chat.info.id;
  summary.created = chat.info.created;
  // A chat with no lines takes its creation time as its last activity, so it still has a place
  // when the list is sorted.
  summary.updated = chat.lines.empty() ? chat.info.created : chat.lines.back().time;
  summary.lines = chat.lines.size();
  // The first line whose role is "user"; its text is passed to shown_title, or "" when there is
  // none.
  auto first_user = std::ranges::find(chat.lines, std::string("user"), &ChatLine::role);
  summary.title =
      shown_title(chat.info.title, first_user == chat.lines.end() ? "" : first_user->text);
  if (!chat.lines.empty())
    summary.last_words = first_words(chat.lines.back().text, k_last_words_chars);
  return summary;
}

std::string encode_index(const std::vector<IndexEntry>& entries) {
  Json chats = Json::array();
  for (const IndexEntry& entry : entries) {
    // The index keeps what the list shows, and the stamp of the file it was read from.
    Json item = summary_json(entry.summary);
    item["size"] = entry.stamp.size;
    item["modified"] = entry.stamp.modified_ns;
    item["inode"] = entry.stamp.inode;
    chats.push_back(std::move(item));
  }
  return encode_json(Json{{"version", 1}, {"chats", std::move(chats)}});
}

std::vector<IndexEntry> parse_index(std::string_view text) {
  std::vector<IndexEntry> entries;
  auto parsed = parse_json(text);
  // Text that is not JSON, or has no "chats" array, gives no entries, so every chat is then read
  // from its own file.
  if (!parsed || !parsed->is_object() || !parsed->contains("chats") ||
      !(*parsed)["chats"].is_array())
    return entries;
  for (const Json& item : (*parsed)["chats"]) {
    if (!item.is_object())
      continue;
    IndexEntry entry;
    ChatSummary& summary = entry.summary;
    // The chain stops at the first member that is missing or of the wrong type, and a partly
    // filled entry is dropped; the id is checked with is_chat_id right after it is read.
    bool complete = read_member(item, "id", summary.id) && is_chat_id(summary.id) &&
                    read_member(item, "title", summary.title) &&
                    read_member(item, "created", summary.created) &&
                    read_member(item, "updated", summary.updated) &&
                    read_member(item, "lines", summary.lines) &&
                    read_member(item, "last_words", summary.last_words) &&
                    read_member(item, "size", entry.stamp.size) &&
                    read_member(item, "modified", entry.stamp.modified_ns) &&
                    read_member(item, "inode", entry.stamp.inode);
    if (complete)
      entries.push_back(std::move(entry));
  }
  return entries;
}

void sort_newest_first(std::vector<ChatSummary>& chats) {
  // Example: updated 500 comes before updated 300; with equal updated times, the larger id string
  // comes first.
  std::ranges::sort(chats, [](const ChatSummary& a, const ChatSummary& b) {
    if (a.updated != b.updated)
      return a.updated > b.updated;
    return a.id > b.id;
  });
}

}  // namespace pennowl::chats::detail
