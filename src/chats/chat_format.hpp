#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chats/chats.hpp"

// The pure rules of a chat file: its id and name, its lines as JSON, reading a file that may
// hold damaged or torn lines, the limits and the titles.

namespace pennowl::chats::detail {

// An id is the creation time in milliseconds, 13 digits, a hyphen and 8 random hexadecimal
// digits: ids sort by creation time, and two processes creating a chat in the same millisecond
// still differ. Nothing else is ever taken as an id, so an id can never reach outside the
// chats folder.
std::string make_chat_id(Millis created, std::uint32_t random);
bool is_chat_id(std::string_view id);
Millis created_of_id(std::string_view id);
std::string chat_file_name(std::string_view id);
// The id of a chat file's name; nothing for any other name.
std::optional<std::string> chat_id_of_file_name(std::string_view name);

bool is_role(std::string_view role);

// One line each, ending in a line feed.
std::string encode_header(std::string_view title, Millis created);
std::string encode_line(const ChatLine& line);

std::optional<ChatLine> parse_line(std::string_view json_line);

// The `text` member of a line as written (still escaped), found without reading the line: a
// plain walk over the members before it, which encode_line writes as plain values. Nothing when
// the line is not of that form, or when a member after the text might be another `text`: only
// reading the line can then tell what its text is.
std::optional<std::string_view> written_text_of_line(std::string_view json_line);

struct ChatHeader {
  std::string title;
  Millis created = 0;
};
std::optional<ChatHeader> parse_header(std::string_view json_line);

// A chat file's content: the header, else a title-less header dated by the id; each line that
// reads, and the count of those that do not (damaged, or cut short by a crash).
OpenedChat parse_chat(std::string_view id, std::string_view content);

// The content with its first line (the header) replaced; the rest stays byte for byte.
std::string with_header(std::string_view content, std::string_view header);

// White space collapsed to single blanks; at most `max_chars` characters, cut after a whole
// word where there is one, with "…" when something was left out.
std::string first_words(std::string_view text, size_t max_chars);

// The title shown for a chat.
std::string shown_title(std::string_view title, std::string_view first_message);

// A title as kept: control characters removed, white space collapsed and trimmed; refused
// above the title limit.
std::expected<std::string, std::string> checked_title(std::string_view title);

// The text of a new line: refused above the line limit or when it is not UTF-8.
std::expected<void, std::string> check_line_text(std::string_view text);

// Markdown of a chat: the title as a heading, then each line with its speaker and time.
std::string chat_as_markdown(const OpenedChat& chat, const Speakers& speakers);

// A file name for the chat's export: its title made safe for any file system, ".md".
std::string export_file_name(std::string_view title);

}  // namespace pennowl::chats::detail
