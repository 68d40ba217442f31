#include "web/page_text.hpp"

#include <re2/re2.h>
#include <unicode/uchar.h>

#include <array>
#include <unordered_set>
#include <vector>

#include "platform/utf8.hpp"
#include "web/fetch.hpp"

namespace pennowl::web {

namespace {

// RE2's \s, \d and \b are ASCII only, so the Unicode classes are written out. A word boundary
// after a tag name becomes "the next character is neither '>' nor a word character" where '>' may
// follow instead.
#define PENNOWL_WS "[\\t-\\r\\x{85}\\p{Z}]"
#define PENNOWL_NOT_WORD_NOR_GT "[^>\\p{L}\\p{M}\\p{Nd}\\p{Nl}\\p{Pc}]"

RE2::Options pattern_options() {
  RE2::Options options;
  options.set_log_errors(false);
  // Large pages with many distinct states otherwise make the DFA give up and fall back to the
  // slower NFA.
  options.set_max_mem(64 << 20);
  return options;
}

const RE2& title_pattern() {
  static const RE2 pattern("(?is)<title[^>]*>(.*?)</title>", pattern_options());
  return pattern;
}

// An element removed before the text is read: every match of "(?is)<NAME\b.*?</NAME>". The
// match is found as two short searches (the opening name, then the first closing tag after it)
// rather than one pattern with ".*?", so each byte is scanned once, forwards only.
struct HiddenElement {
  explicit HiddenElement(const std::string& name)
      : opening("(?i)<" + name, pattern_options()),
        closing("(?i)</" + name + ">", pattern_options()) {}
  RE2 opening;
  RE2 closing;
};

// Removed in this order, after the comments.
const std::array<HiddenElement, 5>& hidden_elements() {
  static const std::array<HiddenElement, 5> elements{
      HiddenElement("script"), HiddenElement("style"), HiddenElement("noscript"),
      HiddenElement("svg"), HiddenElement("head")};
  return elements;
}

const RE2& link_pattern() {
  static const RE2 pattern("(?is)<a" PENNOWL_WS "[^>]*?href" PENNOWL_WS "*=" PENNOWL_WS
                           "*[\"']([^\"']+)[\"'][^>]*>(.*?)</a>",
                           pattern_options());
  return pattern;
}

const RE2& block_tag_pattern() {
  static const RE2 pattern(
      "(?i)</?(?:p|div|br|li|h[1-6]|tr|section|article|header|footer|nav|ul|ol|table|blockquote|"
      "figure|main|aside)(?:>|" PENNOWL_NOT_WORD_NOR_GT "[^>]*>)",
      pattern_options());
  return pattern;
}

const RE2& feed_item_pattern() {
  static const RE2 pattern("(?is)<(?:item|entry)(?:>|" PENNOWL_NOT_WORD_NOR_GT
                           "[^>]*>)(.*?)</(?:item|entry)>",
                           pattern_options());
  return pattern;
}

const RE2& feed_link_pattern() {
  static const RE2 pattern("(?is)<link[^>]*>(.*?)</link>", pattern_options());
  return pattern;
}

const RE2& feed_link_href_pattern() {
  static const RE2 pattern("(?is)<link[^>]*href" PENNOWL_WS "*=" PENNOWL_WS "*[\"']([^\"']+)[\"']",
                           pattern_options());
  return pattern;
}

const RE2& feed_description_pattern() {
  static const RE2 pattern("(?is)<(?:description|summary)[^>]*>(.*?)</(?:description|summary)>",
                           pattern_options());
  return pattern;
}

#undef PENNOWL_NOT_WORD_NOR_GT
#undef PENNOWL_WS

constexpr std::string_view k_trim_marker = "\n[...the page continues; trimmed]";
constexpr size_t k_feed_items = 10;
constexpr size_t k_feed_description_limit = 140;
constexpr size_t k_link_text_minimum = 14;

std::string_view view(const re2::StringPiece& piece) {
  return {piece.data(), piece.size()};
}

// Group 1 of the first match, if any.
std::optional<std::string_view> first_group(std::string_view text, const RE2& pattern) {
  re2::StringPiece groups[2];
  if (!pattern.Match(text, 0, text.size(), RE2::UNANCHORED, groups, 2))
    return std::nullopt;
  return view(groups[1]);
}

// Builds a changed copy of a text only once the first change is made, so a pass that finds
// nothing costs no copy.
class Rewriter {
 public:
  explicit Rewriter(std::string_view source) : source_(source) {}

  // Drops the source bytes [start, end) (calls come in increasing order) and gives the output to
  // append their replacement to.
  std::string& replace(size_t start, size_t end) {
    if (!changed_) {
      out_.reserve(source_.size());
      changed_ = true;
    }
    out_.append(source_.substr(copied_, start - copied_));
    copied_ = end;
    return out_;
  }

  // The rewritten text, or nothing when no change was made.
  std::optional<std::string> finish() {
    if (!changed_)
      return std::nullopt;
    out_.append(source_.substr(copied_));
    return std::move(out_);
  }

 private:
  std::string_view source_;
  std::string out_;
  size_t copied_ = 0;
  bool changed_ = false;
};

using Pass = std::optional<std::string> (*)(std::string_view);

std::string run_pass(std::string_view text, Pass pass) {
  std::optional<std::string> changed = pass(text);
  return changed ? std::move(*changed) : std::string(text);
}

// A text that is rewritten pass after pass, copied only by passes that change it.
class PassChain {
 public:
  explicit PassChain(std::string_view text) : text_(text) {}
  std::string_view text() const { return text_; }
  void apply(std::optional<std::string> changed) {
    if (!changed)
      return;
    held_ = std::move(*changed);
    text_ = held_;
  }

 private:
  std::string held_;
  std::string_view text_;
};

// Replaces every non-overlapping match, left to right; `write` appends the replacement given
// the match's groups.
template <typename Write>
std::optional<std::string> replace_matches(std::string_view text, const RE2& pattern,
                                           Write&& write) {
  const int group_count = pattern.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> groups(static_cast<size_t>(group_count));
  Rewriter rewriter(text);
  size_t position = 0;
  while (position < text.size() &&
         pattern.Match(text, position, text.size(), RE2::UNANCHORED, groups.data(), group_count)) {
    size_t start = static_cast<size_t>(groups[0].data() - text.data());
    size_t end = start + groups[0].size();
    // None of the patterns here can match empty text; a non-empty match always moves on.
    if (end == start)
      break;
    write(rewriter.replace(start, end), groups);
    position = end;
  }
  return rewriter.finish();
}

std::optional<std::string> replace_literal(std::string_view text, std::string_view from,
                                           std::string_view to) {
  Rewriter rewriter(text);
  for (size_t found = text.find(from); found != std::string_view::npos;
       found = text.find(from, found + from.size())) {
    rewriter.replace(found, found + from.size()).append(to);
  }
  return rewriter.finish();
}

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

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int hex_value(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  return c - 'A' + 10;
}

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
           is_hex_digit(text[digits_end])) {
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
        value = value * 16 + static_cast<char32_t>(hex_value(text[i]));
      } else if (text[i] >= '0' && text[i] <= '9') {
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

// The byte where the character ending at `end` begins (valid UTF-8).
size_t previous_char_start(std::string_view text, size_t end) {
  size_t start = end - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  return start;
}

bool has_letter_or_digit(std::string_view text) {
  size_t position = 0;
  while (position < text.size()) {
    std::optional<char32_t> c = platform::next_code_point(text, position);
    if (c && is_letter_or_digit(*c))
      return true;
  }
  return false;
}

std::string resolved_link_target(std::string_view target, const Url& base) {
  std::expected<Url, std::string> resolved = parse_url(target, &base);
  if (!resolved)
    return {};
  const std::string& scheme = resolved->record.scheme;
  if (scheme != "http" && scheme != "https")
    return {};
  return resolved->href();
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// "{text} ({address})" for a link whose text is long enough to be worth its address and whose
// target is an http(s) page; the text alone otherwise.
void write_link(std::string& out, std::string_view raw_target, std::string_view raw_text,
                const Url& base) {
  std::string text = clean_fragment(raw_text);
  out.append(text);
  if (platform::count_chars(text) < k_link_text_minimum)
    return;
  std::string_view target = trim_white_space(raw_target);
  if (target.starts_with('#'))
    return;
  std::string lower = ascii_lower(target.substr(0, 11));
  if (lower.starts_with("javascript:") || lower.starts_with("mailto:"))
    return;
  std::string address = resolved_link_target(target, base);
  if (address.empty())
    return;
  out.append(" (");
  out.append(address);
  out.push_back(')');
}

// Collapses white space as `collapse_white_space` does, stopping once the output holds more than
// `max_chars` characters.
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
      white = c && is_white_space(*c);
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

// Trimmed, white-space-collapsed lines that carry a letter or digit, each kept once. Lines are
// gathered only until they hold more than `char_budget` characters: the page is cut there, so
// later lines, and the rest of a line that crosses the budget, cannot change it.
std::string readable_lines(std::string_view text, size_t char_budget) {
  std::string out;
  size_t out_chars = 0;
  std::unordered_set<std::string> seen;
  size_t position = 0;
  while (position <= text.size() && out_chars <= char_budget) {
    size_t end = text.find('\n', position);
    if (end == std::string_view::npos)
      end = text.size();
    std::string_view raw = text.substr(position, end - position);
    position = end + 1;
    std::string line = collapse_white_space_up_to(raw, char_budget);
    size_t line_chars = platform::count_chars(line);
    // Collapsing changes only white space, so the raw line has the same letters and digits.
    if (line_chars < 2 || !has_letter_or_digit(raw))
      continue;
    if (line_chars <= char_budget) {
      // A line cut at the budget is longer than any line kept before it, so it is new.
      if (!seen.insert(line).second)
        continue;
    }
    if (!out.empty()) {
      out.push_back('\n');
      ++out_chars;
    }
    out.append(line);
    out_chars += line_chars;
  }
  return out;
}

bool is_word_char(char32_t c) {
  if (c < 0x80) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  }
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_CONNECTOR_PUNCTUATION:
      return true;
    default:
      return false;
  }
}

// Every match of "(?s)<!--.*?-->" replaced by a space. The first "<!--" opens the leftmost
// match; without a "-->" after it no later one can close either.
std::optional<std::string> remove_comments(std::string_view text) {
  Rewriter rewriter(text);
  for (size_t open = text.find("<!--"); open != std::string_view::npos;) {
    size_t close = text.find("-->", open + 4);
    if (close == std::string_view::npos)
      break;
    rewriter.replace(open, close + 3).push_back(' ');
    open = text.find("<!--", close + 3);
  }
  return rewriter.finish();
}

// Every match of "(?is)<NAME\b.*?</NAME>" replaced by a space, where \b is the Unicode word
// boundary after the name (the name ends in a letter, so the next character must not be a word
// character).
std::optional<std::string> remove_elements(std::string_view text, const HiddenElement& element) {
  Rewriter rewriter(text);
  size_t search = 0;
  re2::StringPiece found;
  while (search < text.size() &&
         element.opening.Match(text, search, text.size(), RE2::UNANCHORED, &found, 1)) {
    size_t open = static_cast<size_t>(found.data() - text.data());
    size_t after_name = open + found.size();
    size_t next = after_name;
    std::optional<char32_t> following =
        after_name < text.size() ? platform::next_code_point(text, next) : std::nullopt;
    if (following && is_word_char(*following)) {
      search = open + 1;
      continue;
    }
    if (!element.closing.Match(text, after_name, text.size(), RE2::UNANCHORED, &found, 1))
      break;
    search = static_cast<size_t>(found.data() - text.data()) + found.size();
    rewriter.replace(open, search).push_back(' ');
  }
  return rewriter.finish();
}

}  // namespace

bool is_white_space(char32_t c) {
  if (c < 0x80)
    return (c >= 0x09 && c <= 0x0D) || c == 0x20;
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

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

std::string_view trim_white_space(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t next = start;
    std::optional<char32_t> c = platform::next_code_point(text, next);
    if (!c || !is_white_space(*c))
      break;
    start = next;
  }
  size_t end = text.size();
  while (end > start) {
    size_t previous = previous_char_start(text, end);
    size_t next = previous;
    std::optional<char32_t> c = platform::next_code_point(text, next);
    if (!c || next != end || !is_white_space(*c))
      break;
    end = previous;
  }
  return text.substr(start, end - start);
}

std::string collapse_white_space(std::string_view text) {
  return collapse_white_space_up_to(text, std::string_view::npos - 1);
}

namespace {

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

std::optional<std::string> decode_amp_pass(std::string_view text) {
  return replace_literal(text, "&amp;", "&");
}

void decode_entities_in(PassChain& chain) {
  chain.apply(decode_named_references(chain.text()));
  chain.apply(decode_numeric_references(chain.text()));
  chain.apply(decode_amp_pass(chain.text()));
}

}  // namespace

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
    std::string_view first = platform::first_chars(text, limit);
    // Only the end is trimmed here: the cut keeps the text's own start.
    size_t end = first.size();
    while (end > 0) {
      size_t previous = previous_char_start(first, end);
      size_t next = previous;
      std::optional<char32_t> c = platform::next_code_point(first, next);
      if (!c || next != end || !is_white_space(*c))
        break;
      end = previous;
    }
    std::string out(first.substr(0, end));
    out.append(k_trim_marker);
    return out;
  }
  return std::string(trim_white_space(text));
}

std::string html_page_text(std::string_view body, const Url& final_address) {
  std::string title;
  if (std::optional<std::string_view> raw_title = first_group(body, title_pattern())) {
    title = clean_fragment(*raw_title);
  }
  PassChain chain(body);
  chain.apply(remove_comments(chain.text()));
  for (const HiddenElement& element : hidden_elements()) {
    chain.apply(remove_elements(chain.text(), element));
  }
  chain.apply(replace_matches(chain.text(), link_pattern(), [&](std::string& out, auto& groups) {
    write_link(out, view(groups[1]), view(groups[2]), final_address);
  }));
  chain.apply(replace_matches(chain.text(), block_tag_pattern(),
                              [](std::string& out, auto&) { out.push_back('\n'); }));
  chain.apply(strip_tags_pass(chain.text()));
  decode_entities_in(chain);

  std::string page = title.empty() ? std::string() : "Title: " + title + "\n";
  size_t title_chars = platform::count_chars(page);
  if (title_chars <= k_page_text_limit) {
    page += readable_lines(chain.text(), k_page_text_limit - title_chars);
  }
  return trim_to_chars(page, k_page_text_limit);
}

std::optional<std::string> feed_text(std::string_view body) {
  std::vector<std::string> entries;
  re2::StringPiece groups[2];
  size_t position = 0;
  for (size_t number = 1; number <= k_feed_items && position < body.size(); ++number) {
    if (!feed_item_pattern().Match(body, position, body.size(), RE2::UNANCHORED, groups, 2)) {
      break;
    }
    position = static_cast<size_t>(groups[0].data() - body.data()) + groups[0].size();
    std::string_view item = view(groups[1]);

    std::optional<std::string_view> raw_title = first_group(item, title_pattern());
    std::string title = raw_title ? clean_fragment(*raw_title) : std::string();
    if (title.empty())
      continue;

    std::string link;
    if (std::optional<std::string_view> raw_link = first_group(item, feed_link_pattern())) {
      link = clean_fragment(*raw_link);
    }
    if (!link.starts_with("http")) {
      std::optional<std::string_view> href = first_group(item, feed_link_href_pattern());
      link = href ? std::string(*href) : std::string();
    }
    if (size_t tracking = link.find("?at_"); tracking != std::string::npos)
      link.resize(tracking);

    std::string description;
    if (std::optional<std::string_view> raw = first_group(item, feed_description_pattern())) {
      description =
          std::string(platform::first_chars(clean_fragment(*raw), k_feed_description_limit));
    }

    std::string entry = std::to_string(number) + ". " + title;
    if (!description.empty())
      entry += " - " + description;
    if (!link.empty())
      entry += "\n   " + link;
    entries.push_back(std::move(entry));
  }
  if (entries.empty())
    return std::nullopt;

  std::string text;
  std::optional<std::string_view> raw_feed_title = first_group(body, title_pattern());
  std::string feed_title = raw_feed_title ? clean_fragment(*raw_feed_title) : std::string();
  text = feed_title.empty() ? "News feed" : "Feed: " + feed_title;
  text.push_back('\n');
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0)
      text.push_back('\n');
    text.append(entries[i]);
  }
  return trim_to_chars(text, k_feed_text_limit);
}

std::expected<std::string, std::string> text_of_page(const FetchedPage& page) {
  const std::string& body = page.body;
  bool is_html = page.media_type.find("html") != std::string::npos ||
                 trim_white_space(body).starts_with("<!") ||
                 body.find("<html") != std::string::npos;
  std::string text;
  if (is_html) {
    text = html_page_text(body, page.final_address.url);
  } else {
    std::optional<std::string> feed;
    if (body.find("<rss") != std::string::npos || body.find("<feed") != std::string::npos ||
        body.find("<channel") != std::string::npos) {
      feed = feed_text(body);
    }
    text = feed ? std::move(*feed) : trim_to_chars(body, k_page_text_limit);
  }
  if (trim_white_space(text).empty()) {
    return std::unexpected(
        std::string("the page had no readable text (it may need a browser to show its content)"));
  }
  return "Page: " + page.final_address.href() + "\n" + text;
}

}  // namespace pennowl::web
