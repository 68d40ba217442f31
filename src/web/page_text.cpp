#include "web/page_text.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "platform/ascii.hpp"
#include "platform/utf8.hpp"
#include "platform/white_space.hpp"
#include "web/body_text.hpp"
#include "web/main_content.hpp"
#include "web/markup.hpp"
#include "web/patterns.hpp"

namespace pennowl::web {

namespace {

using detail::break_block_tags;
using detail::collapse_white_space_up_to;
using detail::decode_entities_in;
using detail::PassChain;
using detail::Rewriter;
using detail::strip_tags_pass;

using detail::pattern_options;
using detail::view;
using platform::is_letter_or_digit;
using platform::is_word_char;

const RE2& title_pattern() {
  static const RE2 pattern("(?is)<title[^>]*>(.*?)</title>", pattern_options());
  return pattern;
}

// The elements removed before the text is read, in this order, after the comments: every match
// of "(?is)<NAME\b.*?</NAME>".
constexpr std::array<std::string_view, 5> k_hidden_elements = {"script", "style", "noscript", "svg",
                                                               "head"};

const RE2& link_pattern() {
  static const RE2 pattern("(?is)<a" PENNOWL_WHITE_SPACE_CLASS
                           "[^>]*?href" PENNOWL_WHITE_SPACE_CLASS "*=" PENNOWL_WHITE_SPACE_CLASS
                           "*[\"']([^\"']+)[\"'][^>]*>(.*?)</a>",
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

// A link element with attributes: group 1 is its attribute text.
const RE2& feed_link_tag_pattern() {
  static const RE2 pattern("(?is)<link(" PENNOWL_WHITE_SPACE_CLASS "[^>]*)>", pattern_options());
  return pattern;
}

const RE2& href_attribute_pattern() {
  static const RE2 pattern("(?is)href" PENNOWL_WHITE_SPACE_CLASS "*=" PENNOWL_WHITE_SPACE_CLASS
                           "*[\"']([^\"']+)[\"']",
                           pattern_options());
  return pattern;
}

const RE2& rel_attribute_pattern() {
  static const RE2 pattern("(?is)(?:^|" PENNOWL_WHITE_SPACE_CLASS ")rel" PENNOWL_WHITE_SPACE_CLASS
                           "*=" PENNOWL_WHITE_SPACE_CLASS "*[\"']([^\"']*)[\"']",
                           pattern_options());
  return pattern;
}

const RE2& feed_description_pattern() {
  static const RE2 pattern("(?is)<(?:description|summary)[^>]*>(.*?)</(?:description|summary)>",
                           pattern_options());
  return pattern;
}

// Atom's full content, the stand-in for a missing summary.
const RE2& feed_content_pattern() {
  static const RE2 pattern("(?is)<content(?:>|" PENNOWL_WHITE_SPACE_CLASS "[^>]*>)(.*?)</content>",
                           pattern_options());
  return pattern;
}

constexpr size_t k_feed_items = 10;
constexpr size_t k_feed_description_limit = 140;
constexpr size_t k_link_text_minimum = 14;

// Group 1 of the first match, if any.
std::optional<std::string_view> first_group(std::string_view text, const RE2& pattern) {
  re2::StringPiece groups[2];
  if (!pattern.Match(text, 0, text.size(), RE2::UNANCHORED, groups, 2))
    return std::nullopt;
  return view(groups[1]);
}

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

using platform::ascii_lower;

// "{text} ({address})" for a link whose text is long enough to be worth its address and whose
// target is an http(s) page; the text alone otherwise.
void write_link(std::string& out, std::string_view raw_target, std::string_view raw_text,
                const Url& base) {
  std::string text = clean_fragment(raw_text);
  out.append(text);
  if (platform::count_chars(text) < k_link_text_minimum)
    return;
  std::string_view target = platform::trim(raw_target);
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
    // At least two characters are read, enough to tell a line that is kept even when no room
    // is left: the page then continues past the budget and is cut with its marker.
    std::string line = collapse_white_space_up_to(raw, std::max<size_t>(char_budget, 1));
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

// The first `needle` in `text` at or after `from`. The scan stops only at the needle's last
// byte ('-' or '/' here), not at its first: a page of nothing but tags has a '<' every few
// bytes, and stopping at each costs more than the whole rest of the scan.
size_t find_from(std::string_view text, std::string_view needle, size_t from) {
  const size_t last = needle.size() - 1;
  size_t at = from + last;
  while (at < text.size()) {
    const void* found = std::memchr(text.data() + at, needle.back(), text.size() - at);
    if (found == nullptr)
      return std::string_view::npos;
    at = static_cast<size_t>(static_cast<const char*>(found) - text.data());
    if (text.compare(at - last, last, needle, 0, last) == 0)
      return at - last;
    ++at;
  }
  return std::string_view::npos;
}

// Every match of "(?s)<!--.*?-->" replaced by a space. The first "<!--" opens the leftmost
// match; without a "-->" after it no later one can close either.
std::optional<std::string> remove_comments(std::string_view text) {
  Rewriter rewriter(text);
  for (size_t open = find_from(text, "<!--", 0); open != std::string_view::npos;) {
    size_t close = find_from(text, "-->", open + 4);
    if (close == std::string_view::npos)
      break;
    rewriter.replace(open, close + 3).push_back(' ');
    open = find_from(text, "<!--", close + 3);
  }
  return rewriter.finish();
}

// True when the text holds "</a>" in any letter case: a link pattern cannot match without one.
bool has_link_close(std::string_view text) {
  for (size_t open = find_from(text, "</", 0); open != std::string_view::npos;
       open = find_from(text, "</", open + 2)) {
    if (open + 3 < text.size() && platform::ascii_lower(text[open + 2]) == 'a' &&
        text[open + 3] == '>') {
      return true;
    }
  }
  return false;
}

// Every link replaced by its text, and its target after a long text (see `write_link`). A page
// without any "</a>" holds no link and is not searched.
std::optional<std::string> replace_links(std::string_view text, const Url& base) {
  if (!has_link_close(text))
    return std::nullopt;
  return replace_matches(text, link_pattern(), [&](std::string& out, auto& groups) {
    write_link(out, view(groups[1]), view(groups[2]), base);
  });
}

// Which hidden elements' names follow a '<' somewhere in the text, found in one scan. Removing an
// element (or a comment) leaves a space behind, which no name holds, so no name appears that was
// not there before, and a removal pass for a name missing here would find nothing.
std::array<bool, k_hidden_elements.size()> hidden_names_present(std::string_view text) {
  std::array<bool, k_hidden_elements.size()> present{};
  for (size_t open = detail::find_byte(text, '<', 0); open != std::string_view::npos;
       open = detail::find_byte(text, '<', open + 1)) {
    // Most tags start with another letter than these names ('s' also for the long s).
    char first = open + 1 < text.size() ? platform::ascii_lower(text[open + 1]) : '\0';
    if (first != 's' && first != 'n' && first != 'h' && first != '\xC5')
      continue;
    // A longer name, or one that goes on with a letter or digit, is none of them.
    std::array<char, 8> buffer;
    size_t position = open + 1;
    std::string_view name = detail::read_tag_name(text, position, std::span<char>(buffer));
    for (size_t i = 0; i < k_hidden_elements.size(); ++i)
      present[i] = present[i] || name == k_hidden_elements[i];
  }
  return present;
}

// Every match of "(?is)<NAME\b.*?</NAME>" replaced by a space, where \b is the Unicode word
// boundary after the name (the name ends in a letter, so the next character must not be a word
// character). The match is found as two short searches (the opening name, then the first
// closing tag after it), so each byte is scanned once, forwards only.
std::optional<std::string> remove_elements(std::string_view text, std::string_view name) {
  const std::string opening = "<" + std::string(name);
  const std::string closing = "</" + std::string(name) + ">";
  Rewriter rewriter(text);
  size_t search = 0;
  while (std::optional<std::pair<size_t, size_t>> open =
             detail::find_folded(text, search, opening)) {
    auto [start, after_name] = *open;
    size_t next = after_name;
    std::optional<char32_t> following =
        after_name < text.size() ? platform::next_code_point(text, next) : std::nullopt;
    if (following && is_word_char(*following)) {
      search = start + 1;
      continue;
    }
    std::optional<std::pair<size_t, size_t>> close = detail::find_folded(text, after_name, closing);
    if (!close)
      break;
    search = close->second;
    rewriter.replace(start, search).push_back(' ');
  }
  return rewriter.finish();
}

}  // namespace

std::string html_page_text(std::string_view body, const Url& final_address, PageScope scope) {
  std::string title;
  if (std::optional<std::string_view> raw_title = first_group(body, title_pattern())) {
    title = clean_fragment(*raw_title);
  }
  PassChain chain(body);
  chain.apply(remove_comments(chain.text()));
  std::array<bool, k_hidden_elements.size()> present = hidden_names_present(chain.text());
  for (size_t i = 0; i < k_hidden_elements.size(); ++i) {
    if (present[i])
      chain.apply(remove_elements(chain.text(), k_hidden_elements[i]));
  }
  if (scope == PageScope::main_content)
    chain.apply(detail::main_content(chain.text()));
  chain.apply(replace_links(chain.text(), final_address));
  chain.apply(break_block_tags(chain.text()));
  chain.apply(strip_tags_pass(chain.text()));
  decode_entities_in(chain);

  std::string page = title.empty() ? std::string() : "Title: " + title + "\n";
  size_t title_chars = platform::count_chars(page);
  if (title_chars <= k_page_text_limit) {
    page += readable_lines(chain.text(), k_page_text_limit - title_chars);
  }
  return trim_to_chars(page, k_page_text_limit);
}

namespace {

// An item's link: the text of its <link> element when that is an address (RSS), otherwise the
// target of its first Atom link to the entry itself, one without a rel or with rel="alternate"
// (not the entry's edit, self or replies links), taken raw.
std::string item_link(std::string_view item) {
  if (std::optional<std::string_view> raw_link = first_group(item, feed_link_pattern())) {
    std::string link = clean_fragment(*raw_link);
    if (link.starts_with("http"))
      return link;
  }
  re2::StringPiece groups[2];
  size_t position = 0;
  while (position < item.size() &&
         feed_link_tag_pattern().Match(item, position, item.size(), RE2::UNANCHORED, groups, 2)) {
    position = static_cast<size_t>(groups[0].data() - item.data()) + groups[0].size();
    std::string_view attributes = view(groups[1]);
    std::optional<std::string_view> rel = first_group(attributes, rel_attribute_pattern());
    if (rel && !platform::equals_ignoring_ascii_case(platform::trim(*rel), "alternate"))
      continue;
    if (std::optional<std::string_view> href = first_group(attributes, href_attribute_pattern()))
      return std::string(*href);
  }
  return {};
}

// Markup that a feed escapes inside its text ("&lt;p&gt;") is still markup once decoded: block
// tags become spaces and other tag-like pieces go, as the page text treats them; a lone '<' in
// the text stays.
std::string without_decoded_tags(std::string_view decoded) {
  std::optional<std::string> broken = break_block_tags(decoded);
  std::string_view text = broken ? std::string_view(*broken) : decoded;
  std::string out;
  out.reserve(text.size());
  size_t copied = 0;
  for (size_t open = text.find('<'); open != std::string_view::npos;) {
    char next = open + 1 < text.size() ? text[open + 1] : '\0';
    char after = open + 2 < text.size() ? text[open + 2] : '\0';
    bool tag_like = platform::is_ascii_alpha(next) || next == '!' ||
                    (next == '/' && platform::is_ascii_alpha(after));
    size_t close = tag_like ? text.find('>', open + 1) : std::string_view::npos;
    if (close == std::string_view::npos) {
      open = text.find('<', open + 1);
      continue;
    }
    out.append(text.substr(copied, open - copied));
    copied = close + 1;
    open = text.find('<', copied);
  }
  out.append(text.substr(copied));
  return collapse_white_space(out);
}

// An item's description or summary, or for an Atom entry without either its content, as one
// line of text.
std::string item_description(std::string_view item) {
  std::optional<std::string_view> raw = first_group(item, feed_description_pattern());
  if (!raw)
    raw = first_group(item, feed_content_pattern());
  return raw ? without_decoded_tags(clean_fragment(*raw)) : std::string();
}

}  // namespace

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

    std::string link = item_link(item);
    if (size_t tracking = link.find("?at_"); tracking != std::string::npos)
      link.resize(tracking);

    std::string description(
        platform::first_chars(item_description(item), k_feed_description_limit));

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
                 platform::trim(body).starts_with("<!") || body.find("<html") != std::string::npos;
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
  if (platform::trim(text).empty()) {
    return std::unexpected(
        std::string("the page had no readable text (it may need a browser to show its content)"));
  }
  return "Page: " + page.final_address.href() + "\n" + text;
}

}  // namespace pennowl::web
