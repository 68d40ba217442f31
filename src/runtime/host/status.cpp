/*
 * Turns a ModelStatus into the JSON object sent for the page and the model_status event. Every key
 * is written each time, with null for empty text, absent numbers and absent nested objects.
 */
#include "runtime/host/status.hpp"

#include <string_view>

namespace pennowl::runtime {

namespace {

// A value outside the three named cases leaves the switch and is also reported as not_loaded.
std::string_view state_name(ModelState state) {
  switch (state) {
    case ModelState::loading:
      return "loading";
    case ModelState::loaded:
      return "loaded";
    case ModelState::not_loaded:
      break;
  }
  return "not_loaded";
}

// Empty text becomes null, so the page sees a single form for "none".
Json text_or_null(const std::string& text) {
  return text.empty() ? Json(nullptr) : Json(text);
}

}  // namespace

Json to_json(const ModelStatus& status) {
  Json object = Json::object();
  object["state"] = state_name(status.state);
  object["model"] = text_or_null(status.model_name);
  object["resident_bytes"] = status.resident_bytes ? Json(*status.resident_bytes) : Json(nullptr);
  // The figures object appears whole or not at all. Its own placement is the one recorded with
  // that call, not the current one.
  if (status.last_call) {
    Json figures = Json::object();
    figures["read_tokens"] = status.last_call->read_tokens;
    figures["reused_tokens"] = status.last_call->reused_tokens;
    figures["prompt_ms"] = status.last_call->prompt_ms;
    figures["predicted_ms"] = status.last_call->predicted_ms;
    figures["generated_tokens"] = status.last_call->generated_tokens;
    figures["placement"] = text_or_null(status.last_call->placement);
    object["last_call"] = figures;
  } else {
    object["last_call"] = nullptr;
  }
  object["placement"] = text_or_null(status.placement);
  object["preparing_graphics"] = status.preparing_graphics;
  object["problem"] = text_or_null(status.problem);
  object["reading_note"] = text_or_null(status.reading_note);
  if (status.server) {
    Json server = Json::object();
    server["address"] = status.server->address;
    server["model"] = text_or_null(status.server->model);
    object["server"] = server;
  } else {
    object["server"] = nullptr;
  }
  return object;
}

}  // namespace pennowl::runtime
