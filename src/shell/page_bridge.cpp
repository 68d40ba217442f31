/*
 * Turns the text the page posts into a PageMessage and writes the scripts that answer it; the
 * remaining functions are pure checks on addresses, file-chooser patterns and dropped URIs.
 * parse_page_message reads the envelope through the app wire helpers, then picks invoke or dialog
 * by the kind member. Dialog options are checked field by field, and an absent or null field keeps
 * its default.
 */
#include "shell/page_bridge.hpp"

#include <glib.h>
#include <re2/re2.h>

#include <memory>

#include "shell/glib_handles.hpp"

namespace pennowl::shell {

namespace {

constexpr std::string_view k_page_origin = "pennowl://app/";

// Any option that is present but of the wrong type refuses the whole request with one message;
// absent or null options give a request with every default.
std::expected<DialogRequest, std::string> dialog_request(const Json& message) {
  static const std::string k_bad = "the dialog options are not valid";
  DialogRequest request;
  auto found = message.find("options");
  if (found == message.end() || found->is_null())
    return request;
  const Json& options = *found;
  if (!options.is_object())
    return std::unexpected(k_bad);
  // Writes out only for a boolean; returns false only for a present, non-null value that is not
  // one.
  auto flag = [&](const char* key, bool& out) {
    auto value = options.find(key);
    if (value == options.end() || value->is_null())
      return true;
    if (!value->is_boolean())
      return false;
    out = value->get<bool>();
    return true;
  };
  if (!flag("directory", request.directory) || !flag("multiple", request.multiple) ||
      !flag("save", request.save)) {
    return std::unexpected(k_bad);
  }
  if (auto name = options.find("name"); name != options.end() && !name->is_null()) {
    if (!name->is_string())
      return std::unexpected(k_bad);
    request.suggested_name = name->get<std::string>();
  }
  auto filters = options.find("filters");
  if (filters == options.end() || filters->is_null())
    return request;
  if (!filters->is_array())
    return std::unexpected(k_bad);
  for (const Json& entry : *filters) {
    if (!entry.is_object() || !entry.contains("extensions") || !entry["extensions"].is_array()) {
      return std::unexpected(k_bad);
    }
    DialogFilter filter;
    // A filter name of the wrong type is ignored rather than refused, unlike the other options.
    if (entry.contains("name") && entry["name"].is_string())
      filter.name = entry["name"];
    for (const Json& extension : entry["extensions"]) {
      if (!extension.is_string())
        return std::unexpected(k_bad);
      filter.extensions.push_back(extension.get<std::string>());
    }
    request.filters.push_back(std::move(filter));
  }
  return request;
}

}  // namespace

PageMessage parse_page_message(std::string_view text) {
  // The request is overwritten on every path below; the id stays null unless a number or string is
  // found.
  PageMessage message{Json(nullptr), std::unexpected(std::string())};
  auto reading = app::parse_envelope(text, "the message");
  if (!reading) {
    // A message refused as a whole is still answered when its id can be read.
    std::optional<Json> id = top_level_member(text, "id");
    if (id && (id->is_number() || id->is_string()))
      message.id = std::move(*id);
    message.request = std::unexpected(std::move(reading.error()));
    return message;
  }
  Json& parsed = *reading;
  auto id = parsed.find("id");
  if (id != parsed.end() && (id->is_number() || id->is_string()))
    message.id = *id;

  auto kind = parsed.find("kind");
  // A missing or non-string kind becomes the empty name and falls to the refusal below.
  std::string kind_name = kind != parsed.end() && kind->is_string() ? kind->get<std::string>() : "";
  if (kind_name == "invoke") {
    auto call = app::take_call(parsed, "the message");
    if (!call) {
      message.request = std::unexpected(std::move(call.error()));
      return message;
    }
    message.request = std::move(*call);
  } else if (kind_name == "dialog") {
    auto dialog = dialog_request(parsed);
    if (!dialog) {
      message.request = std::unexpected(dialog.error());
      return message;
    }
    message.request = std::move(*dialog);
  } else {
    message.request = std::unexpected(std::string("the message is neither a call nor a dialog"));
  }
  return message;
}

std::string resolve_script(const Json& id, bool ok, const Json& value) {
  std::string script = "window.__pennowlBridge.resolve(";
  script += encode_json(id);
  script += ok ? ",true," : ",false,";
  script += encode_json(value);
  script += ");";
  return script;
}

std::string event_script(std::string_view name, const Json& payload) {
  std::string script = "window.__pennowlBridge.event(";
  // The name goes through the JSON encoder too, so quotes in it stay inside the string literal.
  script += encode_json(Json(std::string(name)));
  script += ',';
  script += encode_json(payload);
  script += ");";
  return script;
}

bool is_page_address(std::string_view uri) {
  return uri.starts_with(k_page_origin);
}

bool may_open_outside(std::string_view address) {
  // A word character in the Unicode sense, as the pattern means it.
  static const RE2 k_openable(
      R"(^((mailto:[\p{L}\p{M}\p{Nd}\p{Nl}\p{Pc}]+)|(tel:[\p{L}\p{M}\p{Nd}\p{Nl}\p{Pc}]+)|)"
      R"((https?://[\p{L}\p{M}\p{Nd}\p{Nl}\p{Pc}]+)).+)");
  return RE2::PartialMatch(re2::StringPiece(address.data(), address.size()), k_openable);
}

std::string extension_pattern(std::string_view extension) {
  std::string pattern = "*.";
  for (char c : extension) {
    // ASCII letters become a bracket of both cases, so "Gz" gives "*.[gG][zZ]"; other bytes,
    // including UTF-8, are copied as they are.
    if (g_ascii_isalpha(c)) {
      pattern += '[';
      pattern += g_ascii_tolower(c);
      pattern += g_ascii_toupper(c);
      pattern += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') {
      // Taken literally, never as a wildcard of its own.
      pattern += '[';
      pattern += c;
      pattern += ']';
    } else {
      pattern += c;
    }
  }
  return pattern;
}

std::vector<std::string> paths_from_uris(const std::vector<std::string>& uris) {
  std::vector<std::string> paths;
  for (const std::string& uri : uris) {
    gchar* host = nullptr;
    gchar* path = g_filename_from_uri(uri.c_str(), &host, nullptr);
    GText owned_path(path);
    GText owned_host(host);
    // A URI that is not a file: URI, or is malformed, gives a null path and is skipped.
    if (path == nullptr)
      continue;
    // A file on another machine is not a path this program can open.
    if (host != nullptr && std::string_view(host) != "localhost")
      continue;
    paths.emplace_back(path);
  }
  return paths;
}

}  // namespace pennowl::shell
