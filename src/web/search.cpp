/*
 * Runs a web search against the plain HTML results page. The query is normalised, form-encoded and
 * built into an address that is validated like any other, then fetched through the given fetcher.
 * `parse_results_page` first collects every snippet, then walks the title links in order, pairing
 * the k-th link with the k-th snippet. It keeps a link only when its decoded target is an http
 * address without advertisement marks or control characters. Results are rendered as a numbered
 * text. An empty page is fetched once more after a pause through the clock, and an empty second
 * page is checked for signs of a human check.
 */
#include "web/search.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <optional>

#include "platform/ascii.hpp"
#include "platform/utf8.hpp"
#include "platform/white_space.hpp"
#include "web/markup.hpp"
#include "web/patterns.hpp"
#include "web/percent_encoding.hpp"

namespace pennowl::web {

namespace {

using detail::pattern_options;
using detail::view;

const RE2& snippet_pattern() {
  // "(?is)" makes the match case-insensitive and lets '.' cross line breaks. The character
  // required right after "<a" keeps tags such as "<abbr" from matching, and the lazy group stops
  // at the first "</a>".
  static const RE2 pattern("(?is)<a" PENNOWL_NOT_WORD_NOR_GT
                           "[^>]*class=\"result__snippet\"[^>]*>(.*?)</a>",
                           pattern_options());
  return pattern;
}

const RE2& title_link_pattern() {
  // Group 1 holds the tag's attributes, which are searched for the href, and group 2 its inner
  // markup, which becomes the title.
  static const RE2 pattern("(?is)<a(" PENNOWL_NOT_WORD_NOR_GT
                           "[^>]*class=\"result__a\"[^>]*)>(.*?)</a>",
                           pattern_options());
  return pattern;
}

const RE2& href_pattern() {
  static const RE2 pattern("(?is)href=\"([^\"]+)\"", pattern_options());
  return pattern;
}

constexpr size_t k_title_limit = 120;
constexpr size_t k_snippet_limit = 220;
constexpr std::string_view k_redirect_key = "uddg=";

using platform::ascii_lower;

// Form decoding: '+' is a space, "%XX" a byte, any other '%' stays; the bytes are read as UTF-8.
std::string form_decode(std::string_view text) {
  std::string spaced(text);
  // '+' is turned into a space before decoding, so "%2B" still yields a literal '+'.
  std::replace(spaced.begin(), spaced.end(), '+', ' ');
  return platform::lossy_utf8(detail::percent_decode(spaced));
}

// The service's own ad-click script, or an ad network's parameter.
bool is_advertisement(std::string_view address) {
  std::string ad_script = std::string(k_search_domain) + "/y.js";
  return address.find(ad_script) != std::string_view::npos ||
         address.find("ad_provider") != std::string_view::npos;
}

// The address a result link leads to, before its characters are checked.
std::optional<std::string> unchecked_result_target(std::string_view href) {
  if (size_t key = href.find(k_redirect_key); key != std::string_view::npos) {
    std::string_view value = href.substr(key + k_redirect_key.size());
    value = value.substr(0, value.find('&'));
    std::string target = form_decode(value);
    if (!target.starts_with("http"))
      return std::nullopt;
    // The service wraps its ad links in the same redirect, so the ad marks show only once the
    // target is decoded.
    if (is_advertisement(target))
      return std::nullopt;
    return target;
  }
  // A protocol-relative link is given the https scheme.
  if (href.starts_with("//"))
    return "https:" + std::string(href);
  if (href.starts_with("http"))
    return std::string(href);
  return std::nullopt;
}

// A control character or a line or paragraph separator: never part of an address, and a line
// break would add a line of the page's choosing to the result text.
bool has_control_or_line_break(std::string_view text) {
  size_t position = 0;
  while (position < text.size()) {
    std::optional<char32_t> c = platform::next_code_point(text, position);
    // Rejects C0 controls, DEL, the C1 range 0x80 to 0x9F, and U+2028 and U+2029.
    if (c && (*c < 0x20 || (*c >= 0x7F && *c <= 0x9F) || *c == 0x2028 || *c == 0x2029))
      return true;
  }
  return false;
}

// The address a result link leads to, or nothing for a link that is not a usable result.
std::optional<std::string> result_target(std::string_view href) {
  std::optional<std::string> target = unchecked_result_target(href);
  // The check runs on the decoded target, so an escaped line break such as "%0A" inside the
  // redirect is caught too.
  if (target && has_control_or_line_break(*target))
    return std::nullopt;
  return target;
}

}  // namespace

std::string normalise_query(std::string_view query) {
  return collapse_white_space(query);
}

std::string encode_query(std::string_view query) {
  std::string out;
  out.reserve(query.size() * 3);
  // Works byte by byte on UTF-8, so "c++ é" becomes "c%2B%2B+%C3%A9".
  for (char c : query) {
    auto byte = static_cast<unsigned char>(c);
    if (platform::is_ascii_alpha(byte) || platform::is_ascii_digit(byte) || byte == '-' ||
        byte == '.' || byte == '_' || byte == '~') {
      out.push_back(c);
    } else if (byte == ' ') {
      out.push_back('+');
    } else {
      detail::append_percent_encoded(out, byte);
    }
  }
  return out;
}

std::vector<SearchResult> parse_results_page(std::string_view body) {
  std::vector<std::string> snippets;
  {
    re2::StringPiece groups[2];
    size_t position = 0;
    while (position < body.size() &&
           snippet_pattern().Match(body, position, body.size(), RE2::UNANCHORED, groups, 2)) {
      snippets.push_back(clean_fragment(view(groups[1])));
      // The next search starts at the end of the whole match, computed from where group 0 lies in
      // the body.
      position = static_cast<size_t>(groups[0].data() - body.data()) + groups[0].size();
    }
  }

  std::vector<SearchResult> results;
  re2::StringPiece groups[3];
  size_t position = 0;
  // Every title link counts for the pairing with snippets, also the ones that are skipped.
  for (size_t k = 0; position < body.size() && results.size() < k_max_search_results; ++k) {
    // Ends at the first position from which no further title link follows.
    if (!title_link_pattern().Match(body, position, body.size(), RE2::UNANCHORED, groups, 3)) {
      break;
    }
    position = static_cast<size_t>(groups[0].data() - body.data()) + groups[0].size();

    re2::StringPiece href_groups[2];
    std::string_view attributes = view(groups[1]);
    if (!href_pattern().Match(attributes, 0, attributes.size(), RE2::UNANCHORED, href_groups, 2)) {
      continue;
    }
    std::string href = decode_entities(view(href_groups[1]));
    // Ad links are skipped here by their raw href, and again inside `result_target` once a
    // redirect is decoded.
    if (is_advertisement(href))
      continue;
    std::optional<std::string> target = result_target(href);
    if (!target)
      continue;
    std::string title(platform::first_chars(clean_fragment(view(groups[2])), k_title_limit));
    if (title.empty())
      continue;
    // A link with no snippet at its index gets an empty one.
    std::string snippet = k < snippets.size()
                              ? std::string(platform::first_chars(snippets[k], k_snippet_limit))
                              : std::string();
    results.push_back(SearchResult{std::move(title), std::move(snippet), std::move(*target)});
  }
  return results;
}

std::string format_results(std::string_view query, const std::vector<SearchResult>& results) {
  // Example: one result gives the header, "1. Title", an indented snippet line when there is one,
  // and an indented address line.
  std::string text = "Web search results for \"" + std::string(query) + "\" (via DuckDuckGo):\n";
  for (size_t i = 0; i < results.size(); ++i) {
    text += std::to_string(i + 1) + ". " + results[i].title + "\n";
    if (!results[i].snippet.empty())
      text += "   " + results[i].snippet + "\n";
    text += "   " + results[i].address + "\n";
  }
  // Only the end is trimmed; the header starts the text.
  return std::string(platform::trim_end(text));
}

std::expected<std::string, std::string> web_search(std::string_view query, const PageFetcher& fetch,
                                                   platform::Clock& clock) {
  std::string words = normalise_query(query);
  if (words.empty())
    return std::unexpected(std::string("there was nothing to search for"));
  // The limit applies to the collapsed words, counted in characters.
  if (platform::count_chars(words) > k_max_query_chars) {
    return std::unexpected(std::string("that search is too long"));
  }
  // The search address is validated like a user's address, so the fetcher receives a `WebAddress`.
  std::string address_text =
      "https://" + std::string(k_search_host) + "/html/?q=" + encode_query(words) + "&kl=us-en";
  auto address = validate_web_address(address_text);
  if (!address)
    return std::unexpected(address.error());

  std::string last_body;
  // At most two fetches: the pause comes only before the second, and a fetch error ends the search
  // at once without a retry.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt > 0)
      clock.sleep_for(k_search_retry_pause);
    auto page = fetch(*address);
    if (!page)
      return std::unexpected(page.error());
    std::vector<SearchResult> results = parse_results_page(page->body);
    if (!results.empty())
      return format_results(words, results);
    last_body = std::move(page->body);
  }
  // Only the last empty page is examined, lower-cased so "CAPTCHA" or "Anomaly" match the signs
  // too.
  std::string lower = ascii_lower(last_body);
  for (std::string_view sign : {"anomaly", "captcha", "unusual traffic"}) {
    if (lower.find(sign) != std::string::npos) {
      return std::unexpected(
          std::string("DuckDuckGo asked for a human check, so I could not search right now"));
    }
  }
  return std::unexpected(std::string("the search found no results"));
}

}  // namespace pennowl::web
