/*
 * Looks up page files compiled into the program by request path, and names the media type to send
 * for a path.
 */
#include "shell/assets.hpp"

namespace pennowl::shell {

// Leading slashes are stripped, so "", "/" and "//" all map to "index.html". The search is linear
// and needs an exact match, so a query string makes the lookup fail.
const PageAsset* find_page_asset(std::string_view request_path) {
  while (!request_path.empty() && request_path.front() == '/') request_path.remove_prefix(1);
  if (request_path.empty())
    request_path = "index.html";
  for (const PageAsset& asset : page_assets()) {
    if (asset.path == request_path)
      return &asset;
  }
  return nullptr;
}

// Case-sensitive suffix checks. Any unlisted extension is sent as application/octet-stream.
std::string_view media_type_for(std::string_view path) {
  auto ends_with = [&](std::string_view suffix) { return path.ends_with(suffix); };
  if (ends_with(".html"))
    return "text/html; charset=utf-8";
  if (ends_with(".js"))
    return "text/javascript; charset=utf-8";
  if (ends_with(".css"))
    return "text/css; charset=utf-8";
  if (ends_with(".svg"))
    return "image/svg+xml";
  if (ends_with(".png"))
    return "image/png";
  if (ends_with(".json"))
    return "application/json";
  if (ends_with(".woff2"))
    return "font/woff2";
  return "application/octet-stream";
}

}  // namespace pennowl::shell
