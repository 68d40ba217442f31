/*
 * Keeps the settings of one remote model server in a JSON file in the data folder.
 * saved_model_server reads and checks that file. server_of_choice turns a Settings choice into a
 * server, checking the model name and key and carrying the saved key over only to the same
 * address. save_model_server writes the server whole, readable only by this user, under the data
 * folder's lock; forget_model_server removes it under the same lock.
 */
#include "runtime/remote/remote_server.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/data_dir.hpp"
#include "core/json.hpp"
#include "platform/file_io.hpp"
#include "platform/files.hpp"
#include "platform/utf8.hpp"
#include "platform/white_space.hpp"

namespace pennowl::runtime {

namespace {

constexpr std::string_view k_server_file = "model-server.json";
constexpr size_t k_key_limit = 4096;
constexpr size_t k_model_limit = 256;

std::filesystem::path server_file() {
  return core::data_dir() / k_server_file;
}

std::string unusable(std::string_view why) {
  return fmt::format(
      "The saved model server ({}) cannot be used: {}. Set it again in Settings, or remove it.",
      k_server_file, why);
}

// A field that is missing or not a string reads as "", so model and key fall back to empty (the
// server's own model, no key).
std::string text_field(const Json& object, const char* key) {
  return object.contains(key) && object[key].is_string() ? object[key].get<std::string>() : "";
}

std::expected<ModelServer, std::string> read_server(std::string_view text) {
  auto value = parse_json(text);
  if (!value)
    return std::unexpected(unusable(value.error()));
  if (!value->is_object())
    return std::unexpected(unusable("it is not a JSON object"));
  ModelServer server;
  server.address = text_field(*value, "address");
  // Only the program writes the file: what it checked then is checked again only as far as a
  // file edited by hand could make a call go somewhere other than an http(s) server.
  if (!server.address.starts_with("http://") && !server.address.starts_with("https://"))
    return std::unexpected(unusable("its address is not an http or https address"));
  std::optional<CompletionApi> api = api_named(text_field(*value, "api"));
  if (!api)
    return std::unexpected(unusable("its kind of server is unknown"));
  server.api = *api;
  server.model = text_field(*value, "model");
  server.key = text_field(*value, "key");
  return server;
}

// Only bytes 0x21 to 0x7E pass. A byte of 0x80 or above fails either way: it is negative when char
// is signed and not below 0x7F when unsigned. A space or control character could break the header
// line it is sent in.
bool key_can_be_sent(std::string_view key) {
  return std::all_of(key.begin(), key.end(), [](char c) { return c > ' ' && c < 0x7F; });
}

// Written into a new file that only this user may read, renamed over the old one.
std::expected<void, std::string> write_private(const std::string& bytes) {
  // The folder is created first, so the first save works on a fresh data folder.
  std::filesystem::path folder = core::data_dir();
  if (auto created = core::create_data_dir(); !created)
    return created;
  auto folder_fd = platform::open_folder(folder);
  if (!folder_fd)
    return std::unexpected(folder_fd.error());
  // The bytes go into a new file with mode 0600 that is renamed over the old one, so a reader sees
  // either the old file or the new one, never half of it.
  return platform::write_by_rename_at(folder_fd->get(), std::string(k_server_file), bytes, 0600);
}

}  // namespace

std::string_view api_name(CompletionApi api) {
  return api == CompletionApi::llama ? "llama" : "openai";
}

std::optional<CompletionApi> api_named(std::string_view name) {
  if (name == "llama")
    return CompletionApi::llama;
  if (name == "openai")
    return CompletionApi::openai;
  return std::nullopt;
}

std::expected<std::optional<ModelServer>, std::string> saved_model_server() {
  auto text = platform::read_regular_file(server_file());
  // A failed read is "none saved" only when the file does not exist; an unreadable file that
  // exists is reported as unusable.
  if (!text) {
    if (!std::filesystem::exists(server_file()))
      return std::optional<ModelServer>();
    return std::unexpected(unusable(text.error()));
  }
  auto server = read_server(*text);
  if (!server)
    return std::unexpected(std::move(server.error()));
  return std::optional<ModelServer>(std::move(*server));
}

std::expected<ModelServer, std::string> server_of_choice(const ServerChoice& choice) {
  ModelServer server;
  server.address = choice.address;
  server.api = choice.api;
  server.model = std::string(platform::trim(choice.model));
  // Bytes below 0x20 and 0x7F are refused; bytes from 0x80 up are left to the UTF-8 check.
  bool has_control = std::any_of(server.model.begin(), server.model.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
  });
  // The size limit counts bytes after trimming: "  qwen  " is stored as "qwen".
  if (server.model.size() > k_model_limit || !platform::is_valid_utf8(server.model) ||
      has_control) {
    return std::unexpected(
        std::string("The model name may hold at most 256 characters and no control characters."));
  }
  // A key that was given replaces the saved one, even an empty one, which clears it.
  if (choice.key) {
    server.key = *choice.key;
    if (server.key.size() > k_key_limit || !key_can_be_sent(server.key)) {
      return std::unexpected(std::string(
          "The key may hold only visible ASCII characters (no spaces), at most 4096 of them."));
    }
    return server;
  }
  auto saved = saved_model_server();
  // With no key given, the saved key is copied only when the saved address is the same string. A
  // saved file that is missing or unusable gives no key.
  if (saved && *saved && (*saved)->address == server.address)
    server.key = (*saved)->key;
  return server;
}

std::expected<ModelServer, std::string> save_model_server(const ServerChoice& choice) {
  // The lock is taken before server_of_choice, so the saved key it reads and the file written here
  // fall under one lock and cannot be interleaved with another save.
  auto lock = core::lock_data_dir(core::MissingDataDir::create);
  auto server = server_of_choice(choice);
  if (!server)
    return server;
  Json saved = Json::object();
  saved["address"] = server->address;
  saved["api"] = api_name(server->api);
  saved["model"] = server->model;
  saved["key"] = server->key;
  if (auto written = write_private(encode_json(saved) + "\n"); !written) {
    return std::unexpected("Could not save the model server: " + written.error());
  }
  return server;
}

std::expected<unsigned, std::string> forget_model_server() {
  auto lock = core::lock_data_dir(core::MissingDataDir::if_present);
  auto removed = platform::remove_regular_file(server_file());
  if (!removed)
    return std::unexpected("Could not remove the model server: " + removed.error());
  // remove_regular_file's bool tells whether a file was there: 1 when it was, 0 when not.
  return *removed ? 1U : 0U;
}

}  // namespace pennowl::runtime
