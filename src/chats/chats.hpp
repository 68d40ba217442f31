#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "platform/local_time.hpp"

// The conversations kept on this computer: one file per chat in the data folder's `chats`
// folder, a first line with the title and creation time, then one JSON line per chat line,
// appended and synced one at a time, so that what the person saw survives a crash or a kill.
// Every change takes the data folder's lock, so the window and `serve` never lose each other's
// lines. Chat text never goes into a log.

namespace pennowl::chats {

inline constexpr size_t k_max_line_chars = 200'000;
inline constexpr size_t k_max_title_chars = 120;
inline constexpr size_t k_max_matches = 200;

// Times are milliseconds since the Unix epoch.
using Millis = std::int64_t;

struct ChatLine {
  std::string role;  // "user", "assistant" or "system"
  std::string text;
  Millis time = 0;
  // A reply's model-call figures (the `model_call` payloads), null for other lines.
  Json calls;
};

struct ChatInfo {
  std::string id;
  std::string title;
  Millis created = 0;
};

// One row of the chat list.
struct ChatSummary {
  std::string id;
  // The title given, else the first words of the first message, else "New chat".
  std::string title;
  Millis created = 0;
  Millis updated = 0;  // the time of the last line
  size_t lines = 0;
  std::string last_words;  // the first words of the last line
};

struct OpenedChat {
  ChatInfo info;
  std::vector<ChatLine> lines;
  // Lines that could not be read (damaged, or cut short by a crash) and were left out.
  size_t skipped = 0;
};

struct SearchMatch {
  std::string chat_id;
  std::string chat_title;
  size_t line = 0;  // index among the chat's lines, as open_chat gives them
  std::string role;
  Millis time = 0;
  // The snippet around the first match in the line: the text before it, the match itself (as
  // written in the line), and the text after it.
  std::string before;
  std::string match;
  std::string after;
};

// How an export names who spoke.
struct Speakers {
  std::string user;
  std::string assistant;
};

// A chat as Markdown, with the file name the save dialog suggests for it.
struct ExportedChat {
  std::string file_name;
  std::string markdown;
};

// A row of the chat list as the page gets it: {id, title, created, updated, lines, last_words}.
Json summary_json(const ChatSummary& summary);

// Page commands. Errors are sentences for the page: "That chat no longer exists", "Could not
// save the chat: {error}".
std::expected<ChatInfo, std::string> new_chat(const std::optional<std::string>& title,
                                              platform::Clock& clock = platform::system_clock());
std::expected<std::vector<ChatSummary>, std::string> list_chats();
// Succeeds when `id` names a chat that exists: "That chat no longer exists" else.
std::expected<void, std::string> check_chat(const std::string& id);
std::expected<OpenedChat, std::string> open_chat(const std::string& id);
std::expected<ChatLine, std::string> add_chat_line(
    const std::string& id, const std::string& role, const std::string& text,
    const Json& calls = Json(nullptr), platform::Clock& clock = platform::system_clock());
std::expected<ChatInfo, std::string> rename_chat(const std::string& id, const std::string& title);
std::expected<void, std::string> delete_chat(const std::string& id);
// The number of chats removed.
std::expected<unsigned, std::string> delete_all_chats();
std::expected<std::vector<SearchMatch>, std::string> search_chats(const std::string& query);

// The chat as Markdown, for a download.
std::expected<ExportedChat, std::string> chat_markdown(const std::string& id,
                                                       const Speakers& speakers);
// Writes the chat as Markdown to `path`, which must be a path the person chose in the save
// dialog of this process (allow_export_path); each choice serves one export.
std::expected<void, std::string> export_chat(const std::string& id,
                                             const std::filesystem::path& path,
                                             const Speakers& speakers);
// Records a path the person chose in a save dialog.
void allow_export_path(const std::filesystem::path& path);

// For the factory reset: removes the chats folder with everything in it; 1 when there was one.
std::expected<unsigned, std::string> remove_chats();

// Makes what an earlier version left readable to other accounts private: the data folder and
// the chats folder 0700, the chat files and the data folder's own files (the memory files among
// them) 0600. Nothing is created. Nothing when all went well, else a sentence for the page
// saying what stayed open.
std::optional<std::string> make_data_folder_private();

// The same, once per process; later calls give the first one's answer.
std::optional<std::string> secure_data_folder();

}  // namespace pennowl::chats
