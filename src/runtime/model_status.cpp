/*
 * Turns a ModelStatus into the JSON object the page reads, with each absent value written as null
 * rather than left out, so the page always finds every key.
 */
#include "runtime/model_status.hpp"

#include <string_view>

namespace pennowl::runtime {

namespace {

// Any state without its own case, not_loaded included, falls through to "not_loaded".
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

}  // namespace

Json to_json(const ModelStatus& status) {
  Json object = Json::object();
  object["state"] = state_name(status.state);
  // An empty name, problem or note becomes null, so the page never has to tell "" from absent.
  object["model"] = status.model_name.empty() ? Json(nullptr) : Json(status.model_name);
  object["resident_bytes"] = status.resident_bytes ? Json(*status.resident_bytes) : Json(nullptr);
  if (status.last_call) {
    // The five figures go out as one nested object, or the whole key is null when no call has run.
    Json figures = Json::object();
    figures["read_tokens"] = status.last_call->read_tokens;
    figures["reused_tokens"] = status.last_call->reused_tokens;
    figures["prompt_ms"] = status.last_call->prompt_ms;
    figures["predicted_ms"] = status.last_call->predicted_ms;
    figures["generated_tokens"] = status.last_call->generated_tokens;
    object["last_call"] = figures;
  } else {
    object["last_call"] = nullptr;
  }
  object["problem"] = status.problem.empty() ? Json(nullptr) : Json(status.problem);
  object["reading_note"] = status.reading_note.empty() ? Json(nullptr) : Json(status.reading_note);
  return object;
}

}  // namespace pennowl::runtime
