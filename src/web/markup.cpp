#include "web/markup.hpp"

#include <unicode/uchar.h>

#include <array>

#include "platform/ascii.hpp"
#include "platform/utf8.hpp"
#include "platform/white_space.hpp"
#include "web/page_text.hpp"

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

bool is_letter_or_digit(char32_t c) {
  if (c < 0x80) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  }
  auto code_point = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(code_point, UCHAR_ALPHABETIC))
    return true;
  int8_t type = u_charType(code_point);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

std::string collapse_white_space(std::string_view text) {
  return collapse_white_space_up_to(text, std::string_view::npos - 1);
}

namespace detail {

// Same result as removing every match of "<[^>]*>": a '<' with no '>' after it starts no tag,
// and then neither does any later '<'.
std::optional<std::string> strip_tags_pass(std::string_view text) {
  Rewriter rewriter(text);
  for (size_t open = text.find('<'); open != std::string_view::npos;) {
    size_t close = text.find('>', open + 1);
    if (close == std::string_view::npos)
      break;
    rewriter.replace(open, close + 1);
    open = text.find('<', close + 1);
  }
  return rewriter.finish();
}

}  // namespace detail

namespace {

std::optional<std::string> decode_amp_pass(std::string_view text) {
  return detail::replace_literal(text, "&amp;", "&");
}

}  // namespace

namespace detail {

void decode_entities_in(PassChain& chain) {
  chain.apply(decode_named_references(chain.text()));
  chain.apply(decode_numeric_references(chain.text()));
  chain.apply(decode_amp_pass(chain.text()));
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
