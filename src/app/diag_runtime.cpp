#include "app/diag.hpp"
#include "runtime/runner/runner.hpp"

namespace pennowl::app {

namespace {

// The layer settings a call tries in turn, with the graphics card's free memory given.
Json layer_attempts(const std::string& runner, std::uint64_t model_size,
                    std::optional<std::uint64_t> free_mib, std::optional<std::int32_t> layers) {
  Json list = Json::array();
  for (const runtime::LayerSetting& attempt : runtime::layer_attempts(
           runner, model_size, [&] { return free_mib; }, layers)) {
    list.push_back(attempt ? Json(*attempt) : Json(nullptr));
  }
  return list;
}

}  // namespace

std::vector<DiagFunction> runtime_diag_functions() {
  return {
      diag_function("clean_runner_output", &runtime::clean_runner_output),
      diag_function("layer_attempts", &layer_attempts),
  };
}

}  // namespace pennowl::app
