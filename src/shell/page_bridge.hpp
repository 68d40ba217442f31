#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/wire.hpp"
#include "core/json.hpp"

// The window's side of the page bridge, kept free of GTK so it can be tested on its own: reading
// the messages the page posts, and writing the scripts that answer it.
namespace pennowl::shell {

using InvokeRequest = app::Call;

struct DialogFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot, e.g. "gguf"
};

struct DialogRequest {
  bool directory = false;
  bool multiple = false;
  std::vector<DialogFilter> filters;
  // A chooser of where to save a new file, offering `suggested_name`.
  bool save = false;
  std::string suggested_name;
};

// One message from the page: {"id":…, "kind":"invoke"} around a call (app/wire.hpp), or
// {"id":…, "kind":"dialog", "options":{…}} for a file chooser. `id` is echoed in the answer; it
// is null when the message carries no usable id, and such a message cannot be answered.
struct PageMessage {
  Json id;
  std::expected<std::variant<InvokeRequest, DialogRequest>, std::string> request;
};

PageMessage parse_page_message(std::string_view text);

// `window.__pennowlBridge.resolve(id, ok, value)`, with every value written by the one JSON
// encoder, so nothing the core returns can break out of its literal.
std::string resolve_script(const Json& id, bool ok, const Json& value);

// `window.__pennowlBridge.event(name, payload)`.
std::string event_script(std::string_view name, const Json& payload);

// Whether `uri` is the page the program serves (the only one that may call commands).
bool is_page_address(std::string_view uri);

// Whether an address may be handed to the desktop to open outside the program.
bool may_open_outside(std::string_view address);

// A file-chooser pattern matching `extension` in any letter case ("gguf" -> "*.[gG][gG][uU][fF]").
std::string extension_pattern(std::string_view extension);

// The local paths of the file: URIs of a drop, in order; other URIs are left out.
std::vector<std::string> paths_from_uris(const std::vector<std::string>& uris);

}  // namespace pennowl::shell
