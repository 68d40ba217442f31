/*
 * Turns the page's server fields into a checked runtime server choice, and answers with the saved
 * server as JSON that never holds the key. choice_of checks the address by the web rules and the
 * api name. set_model_server forgets the server for a blank address; otherwise it saves it and
 * then unloads the local model. answer_of reports only whether a key exists and whether the
 * address travels unencrypted over the network.
 */
#include "app/model_server.hpp"

#include "platform/white_space.hpp"
#include "runtime/runtime.hpp"
#include "web/web.hpp"

namespace pennowl::app {

namespace {

std::expected<runtime::ServerChoice, std::string> choice_of(const ServerFields& fields) {
  auto address = web::check_server_address(fields.address);
  if (!address)
    return std::unexpected(std::move(address.error()));
  std::optional<runtime::CompletionApi> api = runtime::api_named(fields.api.value_or(""));
  if (!api) {
    return std::unexpected(std::string(
        "Choose the kind of server: a llama.cpp server (llama) or an OpenAI-compatible one "
        "(openai)."));
  }
  runtime::ServerChoice choice;
  choice.address = std::move(address->text);
  choice.api = *api;
  choice.model = fields.model.value_or("");
  // An empty key field is no new key: the saved one stays for the same address.
  if (fields.key && !fields.key->empty())
    choice.key = fields.key;
  return choice;
}

Json answer_of(const std::optional<runtime::ModelServer>& server) {
  Json answer = Json::object();
  if (!server) {
    answer["address"] = nullptr;
    answer["api"] = nullptr;
    answer["model"] = nullptr;
    answer["hasKey"] = false;
    answer["unencrypted"] = false;
    return answer;
  }
  // Checked again only to learn whether the address is unencrypted over the network; a saved
  // address that fails the check answers false there, not an error.
  auto address = web::check_server_address(server->address);
  answer["address"] = server->address;
  answer["api"] = runtime::api_name(server->api);
  answer["model"] = server->model.empty() ? Json(nullptr) : Json(server->model);
  answer["hasKey"] = !server->key.empty();
  answer["unencrypted"] = address && address->unencrypted_over_network;
  return answer;
}

}  // namespace

std::expected<runtime::ModelServer, std::string> server_of_fields(const ServerFields& fields) {
  auto choice = choice_of(fields);
  if (!choice)
    return std::unexpected(std::move(choice.error()));
  return runtime::server_of_choice(*choice);
}

std::expected<Json, std::string> set_model_server(const ServerFields& fields) {
  // An address of only white space also counts as empty and forgets the saved server.
  if (platform::trim(fields.address).empty()) {
    if (auto forgotten = runtime::forget_model_server(); !forgotten)
      return std::unexpected(std::move(forgotten.error()));
    return answer_of(std::nullopt);
  }
  auto choice = choice_of(fields);
  if (!choice)
    return std::unexpected(std::move(choice.error()));
  auto saved = runtime::save_model_server(*choice);
  if (!saved)
    return std::unexpected(std::move(saved.error()));
  // Unloaded only after a successful save; a failed save returns above and leaves the loaded model
  // as it was.
  runtime::unload_model();
  return answer_of(*saved);
}

std::expected<Json, std::string> model_server_answer() {
  auto saved = runtime::saved_model_server();
  if (!saved)
    return std::unexpected(std::move(saved.error()));
  return answer_of(*saved);
}

}  // namespace pennowl::app
