// The URL parser and the address policy on any text: nothing may crash, and what they accept
// must read back to itself. A first line ending in a line feed is parsed as the base of the rest.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "web/policy.hpp"
#include "web/url.hpp"
#include "web/web.hpp"

using namespace pennowl;
using pennowl::fuzz::check;

namespace {

void check_serialisation_is_stable(const web::Url& url) {
  std::string href = url.href();
  auto again = web::parse_url(href);
  check(again.has_value(), "a serialised URL parses");
  check(again->href() == href, "a serialised URL reads back to itself");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto url = web::parse_url(text))
    check_serialisation_is_stable(*url);

  if (std::size_t line_end = text.find('\n'); line_end != std::string_view::npos) {
    if (auto base = web::parse_url(text.substr(0, line_end))) {
      if (auto url = web::parse_url(text.substr(line_end + 1), &*base))
        check_serialisation_is_stable(*url);
    }
  }

  if (auto address = web::validate_web_address(text)) {
    auto again = web::validate_web_address(address->href());
    check(again.has_value(), "an accepted address is accepted again");
    check(again->href() == address->href(), "an accepted address reads back to itself");
    check(web::address_key(again->href()) == web::address_key(address->href()),
          "an accepted address keeps its key");
  }
  web::extract_web_addresses(text);
  web::is_trusted_site(text);
  return 0;
}
