#pragma once

#include <expected>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "runtime/remote/remote_server.hpp"

// The model server commands' own part of the app: the address checked with the web address
// rules (which the runtime cannot use), the key kept out of every answer.

namespace pennowl::app {

// The fields of set_model_server and test_model_server as the page sends them.
struct ServerFields {
  std::string address;
  std::optional<std::string> api;
  std::optional<std::string> model;
  std::optional<std::string> key;
};

// The server the fields name, the saved key filled in when none is given for the same address;
// the error is a sentence for the person.
std::expected<runtime::ModelServer, std::string> server_of_fields(const ServerFields& fields);

// Saves the server (an empty address removes it) and answers as model_server_answer. A saved
// server frees the model of this computer: nothing uses it any more.
std::expected<Json, std::string> set_model_server(const ServerFields& fields);

// {"address", "api", "model", "hasKey", "unencrypted"}: nulls and false when none is saved.
// Never the key.
std::expected<Json, std::string> model_server_answer();

}  // namespace pennowl::app
