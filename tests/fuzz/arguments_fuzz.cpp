// The JSON reader and the argument decoder on any message text: nothing may crash or recurse
// without limit, what is read encodes and reads back to the same value, and every argument kind
// either decodes or is refused with the decoder's own text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/args.hpp"
#include "core/json.hpp"
#include "fuzz_check.hpp"

using namespace pennowl;
using pennowl::fuzz::check;

namespace {

template <typename T>
void check_decoded(const app::ArgumentDecoder::Decoded<T>& decoded) {
  if (!decoded) {
    check(decoded.error().starts_with("invalid argument "), "refusals name the argument");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = parse_json(text);
  if (!parsed)
    return 0;
  std::string encoded = encode_json(*parsed);
  auto again = parse_json(encoded);
  check(again.has_value(), "an encoded value reads again");
  check(encode_json(*again) == encoded, "an encoded value reads back to itself");
  top_level_member(text, "id");

  app::ArgumentDecoder decoder(*parsed, "fuzz");
  for (std::string_view key : {"prompt", "allowedFolders", "webEnabled", "gpuLayers",
                               "intervalMinutes", "deleteModels", ""}) {
    check_decoded(decoder.required_text(key));
    check_decoded(decoder.optional_text(key));
    check_decoded(decoder.required_text_list(key));
    check_decoded(decoder.optional_text_list(key));
    check_decoded(decoder.required_flag(key));
    check_decoded(decoder.optional_flag(key));
    check_decoded(decoder.optional_i32(key));
    check_decoded(decoder.required_u64(key));
  }
  return 0;
}
