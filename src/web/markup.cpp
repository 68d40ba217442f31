#include "web/markup.hpp"

#include <algorithm>
#include <array>
#include <span>

#include "platform/ascii.hpp"
#include "platform/utf8.hpp"
#include "platform/white_space.hpp"

// Markup helpers: tags, character references, white space and cutting to size.

namespace pennowl::web {

namespace {

using detail::collapse_white_space_up_to;
using detail::decode_entities_in;
using detail::PassChain;
using detail::replace_literal;
using detail::Rewriter;
using detail::run_pass;
using detail::strip_tags_pass;

constexpr std::string_view k_trim_marker = "\n[...the page continues; trimmed]";

struct NamedReference {
  std::string_view name;
  std::string_view text;
};

// Applied as if one after the other; none of the results contains '&', so one pass gives the
// same text.
constexpr std::array<NamedReference, 13> k_named_references{{
    {"&nbsp;", " "},
    {"&lt;", "<"},
    {"&gt;", ">"},
    {"&quot;", "\""},
    {"&#39;", "'"},
    {"&apos;", "'"},
    {"&rsquo;", "'"},
    {"&lsquo;", "'"},
    {"&ldquo;", "\""},
    {"&rdquo;", "\""},
    {"&ndash;", "-"},
    {"&mdash;", "-"},
    {"&hellip;", "..."},
}};

std::optional<std::string> decode_named_references(std::string_view text) {
  Rewriter rewriter(text);
  for (size_t found = text.find('&'); found != std::string_view::npos;
       found = text.find('&', found + 1)) {
    std::string_view rest = text.substr(found);
    if (rest.size() < 4)
      break;
    for (const NamedReference& reference : k_named_references) {
      if (rest[1] == reference.name[1] && rest.starts_with(reference.name)) {
        rewriter.replace(found, found + reference.name.size()).append(reference.text);
        found += reference.name.size() - 1;
        break;
      }
    }
  }
  return rewriter.finish();
}

using platform::hex_digit_value;
using platform::is_ascii_digit;
using platform::is_ascii_hex_digit;

// Every "&#" ["x"] 1-6 hex digits ";" (as the pattern &#(x?)([0-9a-fA-F]{1,6}); would find them,
// left to right without overlap) becomes its character, or nothing when it names none. Only a
// lower-case x means hexadecimal; a decimal reference holding a letter names nothing.
std::optional<std::string> decode_numeric_references(std::string_view text) {
  Rewriter rewriter(text);
  for (size_t found = text.find("&#"); found != std::string_view::npos;
       found = text.find("&#", found + 1)) {
    size_t digits_start = found + 2;
    bool hexadecimal = digits_start < text.size() && text[digits_start] == 'x';
    if (hexadecimal)
      ++digits_start;
    size_t digits_end = digits_start;
    while (digits_end < text.size() && digits_end - digits_start < 7 &&
           is_ascii_hex_digit(text[digits_end])) {
      ++digits_end;
    }
    size_t digit_count = digits_end - digits_start;
    if (digit_count < 1 || digit_count > 6 || digits_end >= text.size() ||
        text[digits_end] != ';') {
      continue;
    }
    bool names_a_number = true;
    char32_t value = 0;
    for (size_t i = digits_start; i < digits_end; ++i) {
      if (hexadecimal) {
        value = value * 16 + static_cast<char32_t>(hex_digit_value(text[i]));
      } else if (is_ascii_digit(text[i])) {
        value = value * 10 + static_cast<char32_t>(text[i] - '0');
      } else {
        names_a_number = false;
      }
    }
    std::string& out = rewriter.replace(found, digits_end + 1);
    if (names_a_number && value <= 0x10FFFF && !(value >= 0xD800 && value <= 0xDFFF)) {
      platform::append_utf8(out, value);
    }
    found = digits_end;
  }
  return rewriter.finish();
}

}  // namespace

namespace detail {

std::optional<std::string> replace_literal(std::string_view text, std::string_view from,
                                           std::string_view to) {
  Rewriter rewriter(text);
  for (size_t found = text.find(from); found != std::string_view::npos;
       found = text.find(from, found + from.size())) {
    rewriter.replace(found, found + from.size()).append(to);
  }
  return rewriter.finish();
}

std::string collapse_white_space_up_to(std::string_view text, size_t max_chars) {
  std::string out;
  out.reserve(max_chars < text.size() / 4 ? max_chars * 4 + 4 : text.size());
  size_t chars = 0;
  bool pending_space = false;
  size_t position = 0;
  while (position < text.size() && chars <= max_chars) {
    size_t start = position;
    auto byte = static_cast<unsigned char>(text[position]);
    bool white;
    if (byte < 0x80) {
      white = byte == ' ' || (byte >= 0x09 && byte <= 0x0D);
      ++position;
    } else {
      std::optional<char32_t> c = platform::next_code_point(text, position);
      white = c && platform::is_white_space(*c);
    }
    if (white) {
      pending_space = true;
      continue;
    }
    if (pending_space && !out.empty()) {
      out.push_back(' ');
      ++chars;
    }
    pending_space = false;
    out.append(text.substr(start, position - start));
    ++chars;
  }
  return out;
}

}  // namespace detail

std::string collapse_white_space(std::string_view text) {
  return collapse_white_space_up_to(text, std::string_view::npos - 1);
}

namespace {

// The names of the block tags, each of which ends a line: p, div, br, li, h1-h6, tr, section,
// article, header, footer, nav, ul, ol, table, blockquote, figure, main, aside.
// Looked up among the names of the same length: pages hold tens of thousands of tags.
bool is_block_tag_name(std::string_view name) {
  switch (name.size()) {
    case 1:
      return name == "p";
    case 2:
      return (name[0] == 'h' && name[1] >= '1' && name[1] <= '6') || name == "br" || name == "li" ||
             name == "tr" || name == "ul" || name == "ol";
    case 3:
      return name == "div" || name == "nav";
    case 4:
      return name == "main";
    case 5:
      return name == "table" || name == "aside";
    case 6:
      return name == "header" || name == "footer" || name == "figure";
    case 7:
      return name == "section" || name == "article";
    case 10:
      return name == "blockquote";
    default:
      return false;
  }
}

constexpr size_t k_longest_block_tag_name = 10;  // "blockquote"

// Whether a block tag's name can start with these two characters (ASCII letters in either case;
// `second` is 0 at the end of the text). Most tags on a page are other tags, and two characters
// tell for nearly all of them. Anything beyond ASCII is left to the full reading of the name.
bool may_start_block_tag_name(char first, char second) {
  if (static_cast<unsigned char>(first) >= 0x80 || static_cast<unsigned char>(second) >= 0x80)
    return true;
  char b = platform::ascii_lower(second);
  switch (platform::ascii_lower(first)) {
    case 'a':
      return b == 'r' || b == 's';
    case 'b':
      return b == 'r' || b == 'l';
    case 'd':
      return b == 'i';
    case 'f':
      return b == 'o' || b == 'i';
    case 'h':
      return b == 'e' || (b >= '1' && b <= '6');
    case 'l':
      return b == 'i';
    case 'm':
    case 'n':
      return b == 'a';
    case 'o':
    case 'u':
      return b == 'l';
    case 'p':
      return !platform::is_ascii_alpha(b) && !platform::is_ascii_digit(b);
    case 's':
      return b == 'e';
    case 't':
      return b == 'r' || b == 'a';
    default:
      return false;
  }
}

// The ASCII letter a case-insensitive pattern reads at `position` (an ASCII letter in either
// case, or a character that folds to one: the long s and the Kelvin sign), lower-cased, with the
// bytes it takes; nothing for any other character.
inline std::optional<std::pair<char, size_t>> folded_letter_at(std::string_view text,
                                                               size_t position) {
  char c = text[position];
  if (platform::is_ascii_alpha(c))
    return std::pair{platform::ascii_lower(c), size_t{1}};
  if (static_cast<unsigned char>(c) < 0x80)
    return std::nullopt;
  std::string_view rest = text.substr(position);
  if (rest.starts_with("\xC5\xBF"))
    return std::pair{'s', size_t{2}};
  if (rest.starts_with("\xE2\x84\xAA"))
    return std::pair{'k', size_t{3}};
  return std::nullopt;
}

}  // namespace

namespace detail {

std::string_view read_tag_name(std::string_view text, size_t& position, std::span<char> buffer) {
  size_t length = 0;
  while (position < text.size()) {
    char c = text[position];
    if (platform::is_ascii_alpha(c) || platform::is_ascii_digit(c)) {
      if (length == buffer.size())
        return {};
      buffer[length++] = platform::ascii_lower(c);
      ++position;
      continue;
    }
    // A character beyond ASCII that folds to a letter.
    std::optional<std::pair<char, size_t>> letter = folded_letter_at(text, position);
    if (!letter)
      break;
    if (length == buffer.size())
      return {};
    buffer[length++] = letter->first;
    position += letter->second;
  }
  return {buffer.data(), length};
}

std::optional<size_t> match_folded(std::string_view text, size_t start, std::string_view lower) {
  size_t position = start;
  for (char wanted : lower) {
    if (position >= text.size())
      return std::nullopt;
    std::optional<std::pair<char, size_t>> letter = folded_letter_at(text, position);
    if (letter ? letter->first != wanted : text[position] != wanted)
      return std::nullopt;
    position += letter ? letter->second : 1;
  }
  return position;
}

std::optional<std::pair<size_t, size_t>> find_folded(std::string_view text, size_t from,
                                                     std::string_view lower) {
  for (size_t start = text.find(lower.front(), from); start != std::string_view::npos;
       start = text.find(lower.front(), start + 1)) {
    if (std::optional<size_t> end = match_folded(text, start, lower))
      return std::pair{start, *end};
  }
  return std::nullopt;
}

// Every block tag replaced by a line break: what the pattern
// "(?i)</?(?:p|div|br|li|h[1-6]|tr|section|article|header|footer|nav|ul|ol|table|blockquote|
// figure|main|aside)\b[^>]*>" finds, left to right, with a Unicode word boundary. Written out as
// a scan because pages hold tens of thousands of such tags and a pattern match per tag costs
// far more than reading it.
std::optional<std::string> break_block_tags(std::string_view text) {
  Rewriter rewriter(text);
  for (size_t open = find_byte(text, '<', 0); open != std::string_view::npos;
       open = find_byte(text, '<', open + 1)) {
    size_t position = open + 1;
    if (position < text.size() && text[position] == '/')
      ++position;
    if (position >= text.size())
      break;
    if (!may_start_block_tag_name(text[position],
                                  position + 1 < text.size() ? text[position + 1] : '\0')) {
      continue;
    }
    std::array<char, k_longest_block_tag_name> buffer;
    std::string_view name = read_tag_name(text, position, std::span<char>(buffer));
    if (!is_block_tag_name(name))
      continue;
    if (position >= text.size())
      break;
    // Most names are followed by '>' or a space: an ASCII byte needs no decoding.
    std::optional<char32_t> next = static_cast<unsigned char>(text[position]);
    if (*next >= 0x80) {
      size_t after_name = position;
      next = platform::next_code_point(text, after_name);
    }
    if (next && *next != '>' && platform::is_word_char(*next))
      continue;
    size_t close = find_byte(text, '>', position);
    // Without a '>' here no later tag can end either.
    if (close == std::string_view::npos)
      break;
    rewriter.replace(open, close + 1).push_back('\n');
    open = close;
  }
  return rewriter.finish();
}

// Same result as removing every match of "<[^>]*>": a '<' with no '>' after it starts no tag,
// and then neither does any later '<'.
std::optional<std::string> strip_tags_pass(std::string_view text) {
  Rewriter rewriter(text);
  for (size_t open = find_byte(text, '<', 0); open != std::string_view::npos;) {
    size_t close = find_byte(text, '>', open + 1);
    if (close == std::string_view::npos)
      break;
    rewriter.replace(open, close + 1);
    open = find_byte(text, '<', close + 1);
  }
  return rewriter.finish();
}

void decode_entities_in(PassChain& chain) {
  chain.apply(decode_named_references(chain.text()));
  chain.apply(decode_numeric_references(chain.text()));
  chain.apply(replace_literal(chain.text(), "&amp;", "&"));
}

}  // namespace detail

std::string strip_tags(std::string_view text) {
  return run_pass(text, &strip_tags_pass);
}

std::string decode_entities(std::string_view text) {
  PassChain chain(text);
  decode_entities_in(chain);
  return std::string(chain.text());
}

std::string clean_fragment(std::string_view markup) {
  PassChain chain(markup);
  chain.apply(replace_literal(chain.text(), "<![CDATA[", ""));
  chain.apply(replace_literal(chain.text(), "]]>", ""));
  chain.apply(strip_tags_pass(chain.text()));
  decode_entities_in(chain);
  return collapse_white_space(chain.text());
}

std::string trim_to_chars(std::string_view text, size_t limit) {
  if (platform::count_chars(text) > limit) {
    // Only the end is trimmed here: the cut keeps the text's own start.
    std::string out(platform::trim_end(platform::first_chars(text, limit)));
    out.append(k_trim_marker);
    return out;
  }
  return std::string(platform::trim(text));
}

}  // namespace pennowl::web
