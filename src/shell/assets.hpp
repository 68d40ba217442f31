#pragma once

#include <span>
#include <string_view>

namespace pennowl::shell {

// One file of the page, compiled into the program.
struct PageAsset {
  std::string_view path;  // relative, e.g. "index.html", "assets/index-1a2b.js"
  std::string_view bytes;
};

std::span<const PageAsset> page_assets();

// The asset for a request path ("/" means "index.html"), or nullptr.
const PageAsset* find_page_asset(std::string_view request_path);

// The media type to send for an asset path.
std::string_view media_type_for(std::string_view path);

}  // namespace pennowl::shell
