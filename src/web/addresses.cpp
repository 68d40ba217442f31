#include "web/web.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "platform/ascii.hpp"
#include "platform/utf8.hpp"
#include "platform/white_space.hpp"
#include "web/pattern_occurrences.hpp"
#include "web/policy.hpp"

// The address rules of web.hpp: trusted sites, allowed addresses, and the addresses written in a
// text. They use the address policy but are kept out of it, so the policy, which the page reader
// uses, does not depend on web.hpp.

namespace pennowl::web {

namespace {

using platform::ascii_lower;

// Registrable domains of well-known reference, news, science and documentation sites; any name
// below one of them counts too.
constexpr std::array<std::string_view, 18> k_trusted_sites = {
    "wikipedia.org",          // the free encyclopedia
    "wikimedia.org",          // its foundation
    "wiktionary.org",         // its dictionary
    "britannica.com",         // a commercial reference encyclopedia
    "bbc.co.uk",              // a United Kingdom public broadcaster
    "bbc.com",                // the same broadcaster's international domain
    "npr.org",                // a United States public radio network
    "reuters.com",            // a news agency
    "apnews.com",             // a news agency
    "weather.gov",            // the national weather service
    "noaa.gov",               // the oceanic and atmospheric administration
    "nasa.gov",               // the space agency
    "nih.gov",                // the national health institutes
    "arxiv.org",              // a preprint archive
    "python.org",             // a programming language's home
    "rust-lang.org",          // a programming language's home
    "developer.mozilla.org",  // a browser maker's web developer reference
    "plato.stanford.edu",     // a university-hosted encyclopedia of philosophy
};

// A one-byte-per-character stand-in for a text, so that the ASCII-only word boundaries and case
// folding of RE2 behave as their Unicode forms would on the original: other word characters
// become '_', other white space ' ', everything else '~'. The two letters that fold to ASCII
// letters (long s and the Kelvin sign) keep their ASCII partner.
struct AsciiShadow {
  std::string text;
  std::vector<size_t> offsets;  // byte offset in the original of each character, plus the end
};

AsciiShadow ascii_shadow(std::string_view original) {
  AsciiShadow shadow;
  shadow.text.reserve(original.size());
  shadow.offsets.reserve(original.size() + 1);
  size_t position = 0;
  while (position < original.size()) {
    shadow.offsets.push_back(position);
    char32_t c = platform::next_code_point(original, position).value_or(U'\uFFFD');
    char stand_in = '~';
    if (c < 0x80) {
      stand_in = static_cast<char>(c);
    } else if (c == 0x017F) {
      stand_in = 's';
    } else if (c == 0x212A) {
      stand_in = 'k';
    } else if (platform::is_white_space(c)) {
      stand_in = ' ';
    } else if (platform::is_uts18_word_char(c)) {
      stand_in = '_';
    }
    shadow.text.push_back(stand_in);
  }
  shadow.offsets.push_back(original.size());
  return shadow;
}

std::string_view trim_trailing(std::string_view text, std::string_view characters) {
  while (!text.empty() && characters.find(text.back()) != std::string_view::npos) {
    text.remove_suffix(1);
  }
  return text;
}

}  // namespace

std::vector<std::string> extract_web_addresses(std::string_view input) {
  // Both patterns run on the ASCII stand-in text, where a space class of ASCII characters covers
  // all white space.
  static const RE2 k_full_address(R"((https?://[^\t-\r <>"')\]]+))");
  static const RE2 k_bare_name(
      R"((?i)(\b(?:[a-z0-9-]+\.)+(?:com|org|net|gov|edu|io|co|uk|info|us|news|tv)\b(?:/[^\t-\r <>]*)?))");
  std::string text = platform::lossy_utf8(input);
  AsciiShadow shadow = ascii_shadow(text);
  auto original_of = [&](re2::StringPiece match) {
    size_t first = static_cast<size_t>(match.data() - shadow.text.data());
    size_t last = first + match.size();
    return std::string_view(text).substr(shadow.offsets[first],
                                         shadow.offsets[last] - shadow.offsets[first]);
  };

  std::vector<std::string> found;
  re2::StringPiece rest(shadow.text);
  re2::StringPiece match;
  while (RE2::FindAndConsume(&rest, k_full_address, &match)) {
    found.emplace_back(trim_trailing(original_of(match), ".,:;"));
  }
  std::vector<std::string_view> names;
  rest = re2::StringPiece(shadow.text);
  while (RE2::FindAndConsume(&rest, k_bare_name, &match)) {
    names.push_back(trim_trailing(original_of(match), ".,;"));
  }
  // A bare name is left out when an entry already listed holds it. Rather than searching every
  // entry for every name, every entry is scanned once for all the names together.
  detail::PatternOccurrences listed(names);
  for (const std::string& address : found) listed.scan(address);
  for (size_t i = 0; i < names.size(); ++i) {
    if (listed.occurred(i))
      continue;
    found.push_back("https://" + std::string(names[i]));
    listed.scan(found.back());
  }
  return found;
}

bool is_trusted_site(std::string_view input) {
  std::string text = with_https_prefix(platform::trim(platform::lossy_utf8(input)));
  std::expected<Url, std::string> url = parse_url(text);
  if (!url)
    return false;
  std::string host = ascii_lower(url->hostname());
  for (std::string_view site : k_trusted_sites) {
    if (host == site)
      return true;
    if (host.size() > site.size() && host.ends_with(site) &&
        host[host.size() - site.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

bool is_allowed_address(std::string_view text, const std::vector<std::string>& allowed) {
  std::string key = address_key(text);
  return std::any_of(allowed.begin(), allowed.end(),
                     [&](const std::string& entry) { return address_key(entry) == key; });
}

}  // namespace pennowl::web
