#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace pennowl {

// Objects keep their keys in insertion order: results and event payloads list their keys in a
// fixed order.
using Json = nlohmann::ordered_json;

// The one encoder for everything sent to the page or printed: compact, UTF-8, invalid bytes
// replaced rather than thrown on.
std::string encode_json(const Json& value);

}  // namespace pennowl
