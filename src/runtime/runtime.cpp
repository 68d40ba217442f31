#include "runtime/runtime.hpp"

// The page operations of the model library (list_models, import_model, remove_model) are
// defined in model_library.cpp.

namespace pennowl::runtime {}  // namespace pennowl::runtime
