/*
 * Encodes and reads chat files as JSON lines: a header line with the title and creation time, then
 * one object per chat line. Ids join a 13-digit millisecond time and 8 lowercase hex digits, and
 * are checked strictly before they become file names. Reading is forgiving: a missing header falls
 * back to the time in the id, and damaged lines are counted, not fatal. Titles and export names
 * are derived from free text through first_words, which collapses white space and shortens.
 */
#include "chats/chat_format.hpp"

#include <fmt/format.h>

#include "platform/utf8.hpp"

namespace pennowl::chats::detail {

namespace {

// Widths of an id's two parts: 13 + 1 + 8 gives 22 characters in all.
constexpr size_t k_time_digits = 13;
constexpr size_t k_random_digits = 8;
constexpr std::string_view k_extension = ".jsonl";
constexpr std::string_view k_untitled = "New chat";
constexpr size_t k_title_words_chars = 48;
constexpr std::string_view k_ellipsis = "…";

bool is_lower_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

std::optional<Millis> integer_member(const Json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_number_integer())
    return std::nullopt;
  return found->get<Millis>();
}

std::optional<std::string> text_member(const Json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_string())
    return std::nullopt;
  return found->get<std::string>();
}

std::optional<Json> object_of_line(std::string_view json_line) {
  auto parsed = parse_json(json_line);
  if (!parsed || !parsed->is_object())
    return std::nullopt;
  return std::move(*parsed);
}

// The position of the quote that closes the JSON string opened by the quote at `open`.
std::optional<size_t> string_end(std::string_view json, size_t open) {
  size_t at = open + 1;
  while ((at = json.find('"', at)) != std::string_view::npos) {
    size_t backslashes = 0;
    while (json[at - 1 - backslashes] == '\\') ++backslashes;
    if (backslashes % 2 == 0)
      return at;
    ++at;
  }
  return std::nullopt;
}

}  // namespace

std::string make_chat_id(Millis created, std::uint32_t random) {
  // Negative times become 0. For example, created 1700000000000 with random 0xab gives
  // 1700000000000-000000ab.
  return fmt::format("{:013d}-{:08x}", created < 0 ? 0 : created, random);
}

bool is_chat_id(std::string_view id) {
  // Exactly 22 characters with the hyphen at index 13, decimal digits before it and lowercase hex
  // after it; uppercase hex is refused.
  if (id.size() != k_time_digits + 1 + k_random_digits || id[k_time_digits] != '-')
    return false;
  for (size_t i = 0; i < k_time_digits; ++i) {
    if (id[i] < '0' || id[i] > '9')
      return false;
  }
  for (size_t i = k_time_digits + 1; i < id.size(); ++i) {
    if (!is_lower_hex(id[i]))
      return false;
  }
  return true;
}

Millis created_of_id(std::string_view id) {
  Millis value = 0;
  // Expects an id that already passed is_chat_id; the 13 leading digits are folded in decimal.
  for (char c : id.substr(0, k_time_digits)) value = value * 10 + (c - '0');
  return value;
}

std::string chat_file_name(std::string_view id) {
  return std::string(id) + std::string(k_extension);
}

std::optional<std::string> chat_id_of_file_name(std::string_view name) {
  if (!name.ends_with(k_extension))
    return std::nullopt;
  // For example, "1700000000000-000000ab.jsonl" gives the part before ".jsonl"; anything that is
  // then not a full id, a bare ".jsonl" included, gives nothing.
  std::string_view id = name.substr(0, name.size() - k_extension.size());
  if (!is_chat_id(id))
    return std::nullopt;
  return std::string(id);
}

bool is_role(std::string_view role) {
  return role == "user" || role == "assistant" || role == "system";
}

std::string encode_header(std::string_view title, Millis created) {
  Json header = Json::object();
  // This member marks the line as a header; parse_header checks only that it is present, not its
  // value.
  header["pennowl_chat"] = 1;
  header["title"] = title;
  header["created"] = created;
  return encode_json(header) + "\n";
}

std::string encode_line(const ChatLine& line) {
  Json object = Json::object();
  object["role"] = line.role;
  object["text"] = line.text;
  object["time"] = line.time;
  // calls is written only when it is set, and parse_line keeps it only when it is an array.
  if (!line.calls.is_null())
    object["calls"] = line.calls;
  return encode_json(object) + "\n";
}

std::optional<ChatLine> parse_line(std::string_view json_line) {
  auto object = object_of_line(json_line);
  if (!object)
    return std::nullopt;
  auto role = text_member(*object, "role");
  auto text = text_member(*object, "text");
  auto time = integer_member(*object, "time");
  // The role must be user, assistant or system and the time an integer; any other shape makes the
  // line one that does not read.
  if (!role || !is_role(*role) || !text || !time)
    return std::nullopt;
  ChatLine line{std::move(*role), std::move(*text), *time, Json(nullptr)};
  if (auto calls = object->find("calls"); calls != object->end() && calls->is_array())
    line.calls = std::move(*calls);
  return line;
}

std::optional<std::string_view> written_text_of_line(std::string_view json_line) {
  constexpr std::string_view k_text_name = "\"text\"";
  // Walks the members in written order; each key must be an unescaped string followed directly by
  // a colon, with no white space between.
  if (!json_line.starts_with('{'))
    return std::nullopt;
  size_t at = 1;
  while (at < json_line.size() && json_line[at] == '"') {
    auto key_end = string_end(json_line, at);
    // *key_end + 2 must lie inside the line so that the value's first character can be read.
    if (!key_end || *key_end + 2 >= json_line.size() || json_line[*key_end + 1] != ':')
      return std::nullopt;
    std::string_view key = json_line.substr(at + 1, *key_end - at - 1);
    // An escaped name might spell "text".
    if (key.find('\\') != std::string_view::npos)
      return std::nullopt;
    size_t value = *key_end + 2;
    if (key == "text") {
      if (json_line[value] != '"')
        return std::nullopt;
      auto value_end = string_end(json_line, value);
      if (!value_end)
        return std::nullopt;
      // A second member of that name, or one whose name is escaped, may be the one read.
      std::string_view rest = json_line.substr(*value_end + 1);
      if (rest.find(k_text_name) != std::string_view::npos ||
          rest.find('\\') != std::string_view::npos)
        return std::nullopt;
      return json_line.substr(value + 1, *value_end - value - 1);
    }
    // A member before the text: a string, or a number, flag or null up to the next comma.
    if (json_line[value] == '"') {
      auto value_end = string_end(json_line, value);
      if (!value_end)
        return std::nullopt;
      at = *value_end + 1;
    } else {
      // A value that is not a string is skipped to the next structural character; only a comma
      // lets the walk go on, so an object or array before the text gives nothing.
      at = json_line.find_first_of(",{}[]\"", value);
    }
    if (at == std::string_view::npos || json_line[at] != ',')
      return std::nullopt;
    ++at;
  }
  // The walk stopped at something other than a key before any text member was found.
  return std::nullopt;
}

std::optional<ChatHeader> parse_header(std::string_view json_line) {
  auto object = object_of_line(json_line);
  // Any object holding pennowl_chat is taken as a header, whatever its value, but it still needs a
  // string title and an integer created.
  if (!object || !object->contains("pennowl_chat"))
    return std::nullopt;
  auto title = text_member(*object, "title");
  auto created = integer_member(*object, "created");
  if (!title || !created)
    return std::nullopt;
  return ChatHeader{std::move(*title), *created};
}

OpenedChat parse_chat(std::string_view id, std::string_view content) {
  OpenedChat chat;
  // Defaults used when the first line is no header: an empty title and the time read from the id.
  chat.info = ChatInfo{std::string(id), "", created_of_id(id)};
  bool first = true;
  while (!content.empty()) {
    size_t end = content.find('\n');
    std::string_view raw = content.substr(0, end);
    // A last line without a line feed is taken whole.
    content.remove_prefix(end == std::string_view::npos ? content.size() : end + 1);
    // Only the first line may be the header, even when it is empty: after a blank first line, a
    // header-shaped line is read as a chat line and counted as skipped.
    bool header_place = std::exchange(first, false);
    if (raw.empty())
      continue;
    if (header_place) {
      if (auto header = parse_header(raw)) {
        chat.info.title = std::move(header->title);
        chat.info.created = header->created;
        continue;
      }
    }
    // A line cut short by a crash (every line is one JSON object) does not read either.
    if (auto line = parse_line(raw))
      chat.lines.push_back(std::move(*line));
    else
      ++chat.skipped;
  }
  return chat;
}

std::string with_header(std::string_view content, std::string_view header) {
  size_t end = content.find('\n');
  std::string_view first = end == std::string_view::npos ? content : content.substr(0, end);
  // A file whose first line is a chat line (its header was lost) keeps that line.
  std::string_view rest =
      parse_header(first) ? content.substr(std::min(content.size(), first.size() + 1)) : content;
  std::string out(header);
  out.append(rest);
  return out;
}

std::string first_words(std::string_view text, size_t max_chars) {
  std::string collapsed;
  bool blank = false;
  size_t position = 0;
  while (position < text.size()) {
    auto code_point = platform::next_code_point(text, position);
    // A byte that is not valid UTF-8 is dropped; position moves only through next_code_point, even
    // when it fails.
    if (!code_point)
      continue;
    // White space and controls below 0x20 both mark a gap. Leading gaps vanish because blank is
    // set only after some text; trailing gaps vanish because the blank is written only before the
    // next character.
    if (platform::is_white_space(*code_point) || *code_point < 0x20) {
      blank = !collapsed.empty();
      continue;
    }
    if (blank)
      collapsed.push_back(' ');
    blank = false;
    platform::append_utf8(collapsed, *code_point);
  }
  if (platform::count_chars(collapsed) <= max_chars)
    return collapsed;
  // One character is kept back for the ellipsis, so the result holds at most max_chars characters.
  std::string_view cut = platform::first_chars(collapsed, max_chars - 1);
  // Cut after the last whole word, unless that leaves too little.
  size_t last_blank = cut.rfind(' ');
  // For example, with 48 the cut keeps 47 characters; a last blank at byte 30 is used because 30
  // is at least half the cut's bytes, while one at byte 10 is not, and the word is cut midway.
  if (last_blank != std::string_view::npos && last_blank >= cut.size() / 2)
    cut = cut.substr(0, last_blank);
  return std::string(cut) + std::string(k_ellipsis);
}

std::string shown_title(std::string_view title, std::string_view first_message) {
  if (!title.empty())
    return std::string(title);
  // An untitled chat shows its first user message cut to 48 characters, or "New chat" when that
  // leaves nothing.
  std::string words = first_words(first_message, k_title_words_chars);
  return words.empty() ? std::string(k_untitled) : words;
}

std::expected<std::string, std::string> checked_title(std::string_view title) {
  if (!platform::is_valid_utf8(title))
    return std::unexpected(std::string("A chat's title must be text (UTF-8)."));
  // SIZE_MAX means no cut, only cleaning; the limit is then checked on the cleaned text.
  std::string cleaned = first_words(title, SIZE_MAX);
  if (platform::count_chars(cleaned) > k_max_title_chars) {
    return std::unexpected(
        fmt::format("A chat's title can be at most {} characters long.", k_max_title_chars));
  }
  return cleaned;
}

std::expected<void, std::string> check_line_text(std::string_view text) {
  if (!platform::is_valid_utf8(text))
    return std::unexpected(std::string("A chat line must be text (UTF-8)."));
  // Counted in characters, not bytes.
  if (platform::count_chars(text) > k_max_line_chars) {
    return std::unexpected(
        std::string("This line is too long to keep in the chat: a line holds at most 200,000 "
                    "characters."));
  }
  return {};
}

std::string chat_as_markdown(const OpenedChat& chat, const Speakers& speakers) {
  std::string first_message;
  for (const ChatLine& line : chat.lines) {
    // The first user line supplies the heading only when the chat has no title of its own.
    if (line.role == "user") {
      first_message = line.text;
      break;
    }
  }
  std::string out = fmt::format("# {}\n", shown_title(chat.info.title, first_message));
  for (const ChatLine& line : chat.lines) {
    // System lines and any other role are shown as "Activity".
    std::string_view speaker = "Activity";
    if (line.role == "user")
      speaker = speakers.user;
    else if (line.role == "assistant")
      speaker = speakers.assistant;
    // The time is in milliseconds since the epoch, shown in local time to the minute.
    auto when = platform::TimePoint(std::chrono::milliseconds(line.time));
    out += fmt::format("\n**{}** · {}\n\n{}\n", speaker,
                       platform::format_local_time("%Y-%m-%d %H:%M", when), line.text);
  }
  return out;
}

std::string export_file_name(std::string_view title) {
  std::string name;
  // Goes byte by byte over at most 60 characters of the title. The refused characters are all
  // ASCII, so multi-byte UTF-8 sequences pass unchanged, and first_words has already dropped the
  // controls.
  for (char c : first_words(title, 60)) {
    // Separators, characters some file systems refuse, and controls become blanks.
    bool refused = c == '/' || c == '\\' || c == ':' || c == '*' || c == '?' || c == '"' ||
                   c == '<' || c == '>' || c == '|';
    name.push_back(refused ? ' ' : c);
  }
  // Collapses the blanks the replacements made: "a: b" becomes "a  b" above, then "a b".
  name = first_words(name, SIZE_MAX);
  while (!name.empty() && (name.front() == '.' || name.front() == ' ')) name.erase(0, 1);
  // A title made only of refused characters, dots or blanks falls back to "Chat.md".
  if (name.empty())
    name = "Chat";
  return name + ".md";
}

}  // namespace pennowl::chats::detail
