/*
 * Carries out the page's chat commands over one file per chat in the chats folder. Commands that
 * change files, and list_chats, hold the data folder's lock; check_chat, open_chat and
 * search_chats read without it. list_chats reuses index rows whose file stamp has not changed,
 * reads only the other files, and rewrites the index when something differed. search_chats screens
 * each file's raw text with FoldedQuery::may_match before parsing it. A process-wide,
 * mutex-guarded set records paths chosen in a save dialog, and export_chat uses each one up.
 */
#include <algorithm>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "chats/chat_format.hpp"
#include "chats/chat_index.hpp"
#include "chats/chat_search.hpp"
#include "chats/chats.hpp"
#include "core/data_dir.hpp"
#include "platform/appended_file.hpp"
#include "platform/files.hpp"
#include "platform/path_text.hpp"
#include "platform/private_folder.hpp"
#include "platform/utf8.hpp"

namespace pennowl::chats {

namespace {

using detail::chat_file_name;
using detail::is_chat_id;

constexpr std::string_view k_no_chat = "That chat no longer exists";
constexpr std::string_view k_not_an_id = "That is not the id of a chat.";
constexpr std::string_view k_index_name = "index.json";
constexpr platform::FileMode k_private_file = 0600;
constexpr platform::FileMode k_private_folder = 0700;
// new_chat gives up after this many ids whose file name was already taken.
constexpr int k_id_attempts = 8;
// Counted with count_chars, so characters rather than bytes: a query of 1001 characters is
// refused.
constexpr size_t k_max_query_chars = 1000;

// Worked out again on every call from core::data_dir(), so each path follows the data folder as it
// is at that moment.
std::filesystem::path chats_folder() {
  return core::data_dir() / "chats";
}

std::filesystem::path chat_path(std::string_view id) {
  return chats_folder() / chat_file_name(id);
}

std::unexpected<std::string> failure(std::string_view text) {
  return std::unexpected(std::string(text));
}

// Example: ("Could not save the chat", "disk full") gives "Could not save the chat: disk full".
std::unexpected<std::string> failure(std::string_view what, std::string_view error) {
  return std::unexpected(fmt::format("{}: {}", what, error));
}

std::expected<void, std::string> checked_id(std::string_view id) {
  if (!is_chat_id(id))
    return failure(k_not_an_id);
  return {};
}

Millis millis_of(platform::TimePoint when) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
}

// One generator per thread, seeded once from random_device, so threads never share its state; it
// supplies the random part of new ids.
std::uint32_t random_part() {
  thread_local std::mt19937 random{std::random_device{}()};
  return static_cast<std::uint32_t>(random());
}

// The chats folder, private, in a data folder that is private too.
std::expected<void, std::string> make_chats_folder() {
  // The chats folder is made private first, then the data folder above it is set to 0700; a
  // failure at either step is returned as it is.
  if (auto made = platform::ensure_private_folder(chats_folder()); !made)
    return made;
  return platform::restrict_permissions(core::data_dir(), k_private_folder);
}

// The ids of the chat files, newest first.
std::vector<std::string> chat_ids() {
  std::vector<std::string> ids;
  std::error_code error;
  // A folder that cannot be opened, or an error while iterating, ends the loop with whatever ids
  // were collected so far.
  for (std::filesystem::directory_iterator entries(chats_folder(), error), end;
       !error && entries != end; entries.increment(error)) {
    // Entries whose names chat_id_of_file_name rejects are skipped.
    if (auto id = detail::chat_id_of_file_name(entries->path().filename().string()))
      ids.push_back(std::move(*id));
  }
  // Descending string order of the ids.
  std::ranges::sort(ids, std::greater<>());
  return ids;
}

// The file's content; "That chat no longer exists" when it is gone.
std::expected<std::string, std::string> read_chat_file(std::string_view id) {
  auto content = platform::read_regular_file(chat_path(id));
  if (!content) {
    // After a failed read, a missing stamp means the file is gone, which is reported as a missing
    // chat rather than as a read error.
    if (!platform::file_stamp(chat_path(id)))
      return failure(k_no_chat);
    return failure("Could not read the chat", content.error());
  }
  return std::move(*content);
}

std::expected<OpenedChat, std::string> read_chat(std::string_view id) {
  auto content = read_chat_file(id);
  if (!content)
    return std::unexpected(std::move(content.error()));
  // parse_chat returns a chat for any content, so once the file has been read this step cannot
  // fail.
  return detail::parse_chat(id, *content);
}

// The text of the first user line, or "" when there is none; used by shown_title.
std::string first_message(const OpenedChat& chat) {
  auto first_user = std::ranges::find(chat.lines, std::string("user"), &ChatLine::role);
  return first_user == chat.lines.end() ? "" : first_user->text;
}

// Writes the index as a private file; a failure only costs the next list a few more reads.
void save_index(const std::vector<detail::IndexEntry>& entries) {
  (void)platform::replace_file_contents(chats_folder() / k_index_name,
                                        detail::encode_index(entries), k_private_file);
}

// Export paths the person chose in a save dialog, each good for one export.
struct ChosenPaths {
  // Guards paths, since allow_export_path and export_chat can be called from different threads.
  std::mutex mutex;
  // Paths are stored lexically normal, so "a/./b" and "a/b" count as the same choice.
  std::set<std::filesystem::path> paths;
};

ChosenPaths& chosen_paths() {
  static ChosenPaths chosen;
  return chosen;
}

bool take_chosen_path(const std::filesystem::path& path) {
  ChosenPaths& chosen = chosen_paths();
  std::lock_guard lock(chosen.mutex);
  // Erasing is what makes a choice good for only one export; it gives false for a path never
  // allowed or already used.
  return chosen.paths.erase(path.lexically_normal()) > 0;
}

}  // namespace

std::expected<ChatInfo, std::string> new_chat(const std::optional<std::string>& title,
                                              platform::Clock& clock) {
  auto cleaned = detail::checked_title(title.value_or(""));
  if (!cleaned)
    return std::unexpected(std::move(cleaned.error()));
  // The time is read before the lock is taken, so the wait for the lock does not change the
  // creation time.
  Millis created = millis_of(clock.now());
  // The lock may create the data folder, because a new chat can be the first thing ever written.
  auto lock = core::lock_data_dir(core::MissingDataDir::create);
  if (auto made = make_chats_folder(); !made)
    return failure("Could not save the chat", made.error());
  std::string header = detail::encode_header(*cleaned, created);
  // create_new_file returning false means the name already exists, so a new random id is tried; an
  // error stops at once. Example: eight taken names in a row end in the no-free-name failure.
  for (int attempt = 0; attempt < k_id_attempts; ++attempt) {
    std::string id = detail::make_chat_id(created, random_part());
    auto made = platform::create_new_file(chat_path(id), header, k_private_file);
    if (!made)
      return failure("Could not save the chat", made.error());
    if (*made)
      return ChatInfo{std::move(id), detail::shown_title(*cleaned, ""), created};
  }
  return failure("Could not save the chat: no free name was found for it.");
}

std::expected<std::vector<ChatSummary>, std::string> list_chats() {
  auto lock = core::lock_data_dir(core::MissingDataDir::if_present);
  // Keyed by id so that each chat file finds its old row directly.
  std::map<std::string, detail::IndexEntry> indexed;
  if (auto text = platform::read_regular_file(chats_folder() / k_index_name)) {
    for (detail::IndexEntry& entry : detail::parse_index(*text))
      indexed.emplace(entry.summary.id, std::move(entry));
  }
  std::vector<detail::IndexEntry> entries;
  bool changed = false;
  for (const std::string& id : chat_ids()) {
    // The stamp is taken before the read: a line added in between shows as a change next time.
    auto stamp = platform::file_stamp(chat_path(id));
    // A file removed between listing and stamping is simply left out.
    if (!stamp)
      continue;
    auto known = indexed.find(id);
    // Equal stamps mean the file has not changed since the row was made, so the row is reused
    // without reading the file.
    if (known != indexed.end() && known->second.stamp == *stamp) {
      entries.push_back(std::move(known->second));
      // Erasing the reused row means that, after the loop, the map holds only rows whose files
      // were not found.
      indexed.erase(known);
      continue;
    }
    // Marked as changed before the read, so a chat that fails to read is also dropped from the
    // saved index.
    changed = true;
    auto chat = read_chat(id);
    if (!chat)
      continue;
    entries.push_back({detail::summarize(*chat), *stamp});
  }
  // Entries of chats that are gone.
  changed = changed || !indexed.empty();
  // The index is rewritten only when a row was made again or dropped, so an unchanged list costs
  // no write.
  if (changed)
    save_index(entries);
  std::vector<ChatSummary> chats;
  chats.reserve(entries.size());
  for (detail::IndexEntry& entry : entries) chats.push_back(std::move(entry.summary));
  // Sorted by last activity here because the loop follows file-name order, not activity.
  detail::sort_newest_first(chats);
  return chats;
}

std::expected<void, std::string> check_chat(const std::string& id) {
  if (auto valid = checked_id(id); !valid)
    return valid;
  // Only the file's existence is checked; the file is not read.
  if (!platform::file_stamp(chat_path(id)))
    return failure(k_no_chat);
  return {};
}

std::expected<OpenedChat, std::string> open_chat(const std::string& id) {
  if (auto valid = checked_id(id); !valid)
    return std::unexpected(std::move(valid.error()));
  auto chat = read_chat(id);
  if (!chat)
    return chat;
  // The title is replaced by the one the list shows, so an untitled chat opens under the same
  // title.
  chat->info.title = detail::shown_title(chat->info.title, first_message(*chat));
  return chat;
}

std::expected<ChatLine, std::string> add_chat_line(const std::string& id, const std::string& role,
                                                   const std::string& text, const Json& calls,
                                                   platform::Clock& clock) {
  if (auto valid = checked_id(id); !valid)
    return std::unexpected(std::move(valid.error()));
  if (!detail::is_role(role))
    return failure("A chat line's role must be user, assistant or system.");
  if (auto fits = detail::check_line_text(text); !fits)
    return std::unexpected(std::move(fits.error()));
  // Calls are kept only when they are a JSON array; anything else is stored as null.
  ChatLine line{role, text, millis_of(clock.now()), calls.is_array() ? calls : Json(nullptr)};
  // The line is encoded before the lock is taken, so the locked part is just the existence check
  // and the append.
  std::string encoded = detail::encode_line(line);
  auto lock = core::lock_data_dir(core::MissingDataDir::if_present);
  // Checked under the lock, so a chat deleted before the lock was taken gives "no longer exists"
  // and nothing is appended for it.
  if (!platform::file_stamp(chat_path(id)))
    return failure(k_no_chat);
  if (auto appended = platform::append_line_synced(chat_path(id), encoded); !appended)
    return failure("Could not save the chat", appended.error());
  return line;
}

std::expected<ChatInfo, std::string> rename_chat(const std::string& id, const std::string& title) {
  if (auto valid = checked_id(id); !valid)
    return std::unexpected(std::move(valid.error()));
  auto cleaned = detail::checked_title(title);
  if (!cleaned)
    return std::unexpected(std::move(cleaned.error()));
  // The lock covers the read, the header swap and the rewrite, so a line appended by add_chat_line
  // meanwhile cannot be lost when the file is replaced.
  auto lock = core::lock_data_dir(core::MissingDataDir::if_present);
  auto content = read_chat_file(id);
  if (!content)
    return std::unexpected(std::move(content.error()));
  OpenedChat chat = detail::parse_chat(id, *content);
  std::string renamed =
      detail::with_header(*content, detail::encode_header(*cleaned, chat.info.created));
  if (auto written = platform::replace_file_contents(chat_path(id), renamed); !written)
    return failure("Could not rename the chat", written.error());
  return ChatInfo{id, detail::shown_title(*cleaned, first_message(chat)), chat.info.created};
}

std::expected<void, std::string> delete_chat(const std::string& id) {
  if (auto valid = checked_id(id); !valid)
    return valid;
  auto lock = core::lock_data_dir(core::MissingDataDir::if_present);
  auto removed = platform::remove_regular_file(chat_path(id));
  if (!removed)
    return failure("Could not delete the chat", removed.error());
  // A false result means there was no file to remove.
  if (!*removed)
    return failure(k_no_chat);
  return {};
}

std::expected<unsigned, std::string> delete_all_chats() {
  auto lock = core::lock_data_dir(core::MissingDataDir::if_present);
  unsigned removed = 0;
  for (const std::string& id : chat_ids()) {
    // The loop stops at the first error; files removed before it stay removed, and the index is
    // left in place.
    auto done = platform::remove_regular_file(chat_path(id));
    if (!done)
      return failure("Could not delete the chats", done.error());
    // Only files actually removed are counted.
    removed += *done ? 1 : 0;
  }
  if (auto index = platform::remove_regular_file(chats_folder() / k_index_name); !index)
    return failure("Could not delete the chats", index.error());
  return removed;
}

std::expected<std::vector<SearchMatch>, std::string> search_chats(const std::string& query) {
  // The query is checked as UTF-8 and for length before any folding.
  if (!platform::is_valid_utf8(query))
    return failure("Search for text (UTF-8).");
  if (platform::count_chars(query) > k_max_query_chars)
    return failure(fmt::format("Search for at most {} characters.", k_max_query_chars));
  detail::FoldedQuery folded(query);
  std::vector<SearchMatch> matches;
  // An empty or all-blank query gives no matches rather than matching every line.
  if (folded.empty())
    return matches;
  for (const std::string& id : chat_ids()) {
    // The file is read without the lock; a chat that changes during the search may be seen before
    // or after the change.
    auto content = platform::read_regular_file(chat_path(id));
    if (!content)
      continue;  // deleted meanwhile, or unreadable: the other chats still count
    // One quick look at the file's texts first: most chats do not hold the query at all.
    bool candidate = folded.may_match(*content);
    if (!candidate)
      continue;
    // Files are parsed with parse_chat, as open_chat does, so line indexes in the matches agree
    // with the lines the page opens.
    OpenedChat chat = detail::parse_chat(id, *content);
    std::string title = detail::shown_title(chat.info.title, first_message(chat));
    for (size_t index = 0; index < chat.lines.size(); ++index) {
      const ChatLine& line = chat.lines[index];
      auto found = folded.find_in(line.text);
      if (!found)
        continue;
      detail::Snippet snippet = detail::snippet_around(line.text, *found);
      matches.push_back({id, title, index, line.role, line.time, std::move(snippet.before),
                         std::move(snippet.match), std::move(snippet.after)});
      // The limit counts matches across all chats, with at most one match per line.
      if (matches.size() == k_max_matches)
        return matches;
    }
  }
  return matches;
}

std::expected<ExportedChat, std::string> chat_markdown(const std::string& id,
                                                       const Speakers& speakers) {
  // Going through open_chat applies the id check and gives the shown title used for the file name.
  auto chat = open_chat(id);
  if (!chat)
    return std::unexpected(std::move(chat.error()));
  return ExportedChat{detail::export_file_name(chat->info.title),
                      detail::chat_as_markdown(*chat, speakers)};
}

void allow_export_path(const std::filesystem::path& path) {
  ChosenPaths& chosen = chosen_paths();
  std::lock_guard lock(chosen.mutex);
  chosen.paths.insert(path.lexically_normal());
}

std::expected<void, std::string> export_chat(const std::string& id,
                                             const std::filesystem::path& path,
                                             const Speakers& speakers) {
  // The path must be absolute, contain no NUL byte and have been allowed; the check uses the
  // choice up even when the export then fails.
  if (!path.is_absolute() || platform::has_nul(platform::path_bytes(path)) ||
      !take_chosen_path(path))
    return failure("Choose where to save the chat in the save dialog.");
  auto exported = chat_markdown(id, speakers);
  if (!exported)
    return std::unexpected(std::move(exported.error()));
  if (auto written = platform::replace_file_contents(path, exported->markdown); !written)
    return failure("Could not export the chat", written.error());
  return {};
}

std::expected<unsigned, std::string> remove_chats() {
  auto lock = core::lock_data_dir(core::MissingDataDir::if_present);
  std::error_code error;
  // symlink_status means a link named "chats" is not followed; anything that is not a real
  // directory gives 0.
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(chats_folder(), error)))
    return 0u;
  std::filesystem::remove_all(chats_folder(), error);
  if (error)
    return failure("Could not remove the chats", platform::error_code_text(error));
  // 1 only tells that a folder existed and was removed, not how many chats it held.
  return 1u;
}

}  // namespace pennowl::chats
