/*
 * Decides whether a fetched body is readable text and turns its bytes into UTF-8. page_from_answer
 * checks the lower-cased media type first, and then decode_body cuts the bytes to k_body_limit. It
 * takes the first charset label found, looking in this order: the Content-Type parameter, an XML
 * declaration at the very start, and a meta tag in the first 1024 bytes. Only a windows-1252 label
 * changes the decoding; any other label, or none, gives lossy UTF-8.
 */
#include "web/body_text.hpp"

#include <fmt/format.h>
#include <unicode/ucnv.h>

#include <algorithm>
#include <array>

#include "platform/ascii.hpp"
#include "platform/utf8.hpp"

// What a fetched body says about itself: its media type and the text of its bytes.

namespace pennowl::web {

namespace {

// Browsers look for a meta charset declaration only this far into the document.
constexpr size_t k_meta_prescan_bytes = 1024;

using platform::ascii_lower;

// Every label the WHATWG Encoding Standard reads as windows-1252, as browsers do: ASCII and
// Latin-1 declarations included.
bool is_windows_1252_label(std::string_view label) {
  static constexpr std::array<std::string_view, 17> k_labels{
      "ansi_x3.4-1968", "ascii",           "cp1252",     "cp819",     "csisolatin1",
      "ibm819",         "iso-8859-1",      "iso-ir-100", "iso8859-1", "iso88591",
      "iso_8859-1",     "iso_8859-1:1987", "l1",         "latin1",    "us-ascii",
      "windows-1252",   "x-cp1252"};
  std::string lower = ascii_lower(platform::trim_ascii_space(label));
  return std::find(k_labels.begin(), k_labels.end(), lower) != k_labels.end();
}

// The value after "charset" (any case), '=' and optional quotes, starting the search at `from`
// and not going past `end`.
std::optional<std::string_view> charset_value_after(std::string_view text, std::string_view key,
                                                    size_t from, size_t end) {
  // Lower-casing stops at `end`, so no key is found past the bound; positions found in `lower` are
  // then used to index `text`.
  std::string lower = ascii_lower(text.substr(0, end));
  for (size_t found = lower.find(key, from); found != std::string::npos;
       found = lower.find(key, found + 1)) {
    size_t position = found + key.size();
    while (position < end && (text[position] == ' ' || text[position] == '\t')) ++position;
    // A key not followed by '=' is skipped, and the search resumes one byte after where it was
    // found.
    if (position >= end || text[position] != '=')
      continue;
    ++position;
    while (position < end && (text[position] == ' ' || text[position] == '\t')) ++position;
    char quote = 0;
    if (position < end && (text[position] == '"' || text[position] == '\'')) {
      quote = text[position++];
    }
    size_t value_end = position;
    while (value_end < end) {
      char c = text[value_end];
      // Inside quotes only the closing quote ends the value; without quotes separators end it, so
      // `charset=utf-8; x` gives `utf-8`. A quote that is never closed runs the value up to `end`.
      if (quote != 0 ? c == quote
                     : (c == ';' || c == ' ' || c == '\t' || c == '"' || c == '\'' || c == '>' ||
                        c == '/' || c == '?')) {
        break;
      }
      ++value_end;
    }
    // The first key followed by '=' decides the result, even when its value is empty, and later
    // occurrences are never looked at.
    return text.substr(position, value_end - position);
  }
  return std::nullopt;
}

std::optional<std::string_view> content_type_charset(std::string_view content_type) {
  size_t semicolon = content_type.find(';');
  if (semicolon == std::string_view::npos)
    return std::nullopt;
  // The search starts at the first ';', so a "charset" inside the media type itself cannot match.
  return charset_value_after(content_type, "charset", semicolon, content_type.size());
}

std::optional<std::string_view> xml_declaration_charset(std::string_view body) {
  if (!body.starts_with("<?xml"))
    return std::nullopt;
  size_t end = body.find("?>");
  if (end == std::string_view::npos)
    return std::nullopt;
  // The search starts past "<?xml" and stops at "?>", so only the declaration's own encoding
  // attribute counts.
  return charset_value_after(body, "encoding", 5, end);
}

std::optional<std::string_view> meta_charset(std::string_view body) {
  std::string_view head = body.substr(0, k_meta_prescan_bytes);
  std::string lower = ascii_lower(head);
  for (size_t meta = lower.find("<meta"); meta != std::string::npos;
       meta = lower.find("<meta", meta + 1)) {
    // An unclosed tag is searched up to the end of the prescanned head.
    size_t end = lower.find('>', meta);
    if (end == std::string::npos)
      end = head.size();
    if (auto value = charset_value_after(head, "charset", meta, end))
      return value;
  }
  return std::nullopt;
}

bool declares_windows_1252(std::string_view bytes, std::optional<std::string_view> content_type) {
  // A byte-order mark says UTF-8 whatever else is declared, as in browsers.
  if (bytes.starts_with("\xEF\xBB\xBF"))
    return false;
  std::optional<std::string_view> label;
  if (content_type)
    label = content_type_charset(*content_type);
  if (!label)
    label = xml_declaration_charset(bytes);
  if (!label)
    label = meta_charset(bytes);
  return label && is_windows_1252_label(*label);
}

std::string windows_1252_to_utf8(std::string_view bytes) {
  // Every byte becomes at most three UTF-8 bytes.
  std::string out(bytes.size() * 3 + 1, '\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t length =
      ucnv_convert("UTF-8", "windows-1252", out.data(), static_cast<int32_t>(out.size()),
                   bytes.data(), static_cast<int32_t>(bytes.size()), &status);
  // Any conversion failure falls back to lossy UTF-8 instead of an error.
  if (U_FAILURE(status))
    return platform::lossy_utf8(bytes);
  out.resize(static_cast<size_t>(length));
  return out;
}

}  // namespace

std::string media_type_of(std::optional<std::string_view> content_type) {
  if (!content_type)
    return "text/plain";
  // Parameters after ';' are dropped, so "Text/HTML; charset=x" gives "text/html"; a value of ";x"
  // gives an empty type.
  std::string_view type = content_type->substr(0, content_type->find(';'));
  return platform::to_lower(platform::lossy_utf8(type));
}

bool is_text_media_type(std::string_view media_type) {
  return media_type.empty() || media_type.starts_with("text/") ||
         media_type.find("xml") != std::string_view::npos ||
         media_type.find("json") != std::string_view::npos;
}

std::string decode_body(std::string_view bytes, std::optional<std::string_view> content_type) {
  // Truncating first keeps both the charset search and the conversion within the limit. A cut may
  // split a multi-byte character, which lossy decoding then replaces.
  bytes = bytes.substr(0, k_body_limit);
  if (declares_windows_1252(bytes, content_type))
    return windows_1252_to_utf8(bytes);
  return platform::lossy_utf8(bytes);
}

std::expected<FetchedPage, std::string> page_from_answer(
    const WebAddress& address, std::optional<std::string_view> content_type,
    std::string_view body) {
  std::string media_type = media_type_of(content_type);
  // The check runs on the lower-cased type, so "Application/JSON" passes; binary types are refused
  // before any decoding.
  if (!is_text_media_type(media_type)) {
    return std::unexpected(
        fmt::format("that is not a text page ({}), so I cannot read it", media_type));
  }
  return FetchedPage{address, std::move(media_type), decode_body(body, content_type)};
}

}  // namespace pennowl::web
