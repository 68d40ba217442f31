#include "runtime/runtime.hpp"

namespace pennowl::runtime {

namespace {
std::unexpected<std::string> not_built() {
  return std::unexpected(std::string("This part of Pennowl is not built yet"));
}
}  // namespace

std::vector<ModelInfo> list_models() { return {}; }
std::expected<ModelInfo, std::string> import_model(const std::string&, core::EventSink&) {
  return not_built();
}
std::expected<void, std::string> remove_model(const std::string&) { return not_built(); }

}  // namespace pennowl::runtime
