// The results-page parser on any body: nothing may crash, and every result it gives has the
// shape the companion relies on.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "platform/utf8.hpp"
#include "web/search.hpp"

using namespace pennowl;
using pennowl::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  // Every result the parser gives must meet the checks below, whatever the body holds.
  std::vector<web::SearchResult> results = web::parse_results_page(body);
  // The cap is the parser's own constant, so this check follows it if it changes.
  check(results.size() <= web::k_max_search_results, "at most six results");
  for (const web::SearchResult& result : results) {
    check(!result.title.empty(), "a result has a title");
    check(platform::count_chars(result.title) <= 120, "a title has at most 120 characters");
    check(platform::count_chars(result.snippet) <= 220, "a snippet has at most 220 characters");
    check(result.title.find('\n') == std::string::npos, "a title is one line");
    check(result.snippet.find('\n') == std::string::npos, "a snippet is one line");
    // Only the prefix is tested, so both http and https addresses pass.
    check(result.address.starts_with("http"), "an address begins with http");
    check(platform::is_valid_utf8(result.title) && platform::is_valid_utf8(result.snippet) &&
              platform::is_valid_utf8(result.address),
          "results are valid UTF-8");
  }
  // The first 300 bytes of the body also serve as a query. These results are dropped, so only a
  // crash counts here. substr clamps at the end, so a shorter body is used whole.
  web::format_results(web::normalise_query(body.substr(0, 300)), results);
  web::encode_query(body.substr(0, 300));
  return 0;
}
