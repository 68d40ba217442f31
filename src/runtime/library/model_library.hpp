#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/events.hpp"
#include "runtime/runtime.hpp"

// The library of imported model files: the "models" folder of the data directory. The page
// operations list_models, import_model and remove_model are declared in runtime.hpp.

namespace pennowl::runtime {

// The copy moves at most this many bytes per step and sends progress only between steps.
inline constexpr std::size_t k_import_step_bytes = 4 * 1024 * 1024;

// How the bytes travel: in the kernel (copy_file_range, as cp does; falls back to the buffer
// when the file systems cannot) or through one buffer of the step size.
enum class CopyMethod { kernel, buffer };

struct ImportOptions {
  std::size_t step_bytes = k_import_step_bytes;
  CopyMethod method = CopyMethod::kernel;
};

// import_model with its copying made adjustable, so tests can cross many percent steps with a
// small file. The product always uses the defaults.
std::expected<ModelInfo, std::string> import_model_with(const std::string& path,
                                                        core::EventSink& events,
                                                        const ImportOptions& options);

// The data directory joined with "models" (not created here).
std::filesystem::path models_folder();
// Makes the models folder when it is missing, in a data folder made private if it is new.
std::expected<void, std::string> make_models_folder();

// A name counts as a model when, lower-cased with Unicode rules, it ends with ".gguf".
bool is_model_name(std::string_view name);

// The file starts with the four bytes "GGUF"; false when it cannot be opened or is shorter.
bool has_gguf_header(const std::filesystem::path& path);

}  // namespace pennowl::runtime
