#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cancel.hpp"

// The outside model runner: finding it, choosing graphics layers, running it, cleaning its output.

namespace pennowl::runtime {

// The answer to a prompt that still holds a NUL character, which is never sent cut short.
inline constexpr std::string_view k_prompt_with_nul =
    "The message could not be sent to the model: it holds a NUL character, which the model "
    "runner cannot take.";

// The runner's file name on this platform.
inline constexpr std::string_view k_runner_file_name = "llama-completion";

// The first existing candidate: the page's setting (trimmed; empty and "llama-cli" ignored), then
// runtime/llama-vulkan/{runner} next to the program, then {runner} in $LLAMA_DIR.
std::optional<std::filesystem::path> locate_runner(const std::optional<std::string>& setting);

// The same with the install folder and LLAMA_DIR given, for tests.
std::optional<std::filesystem::path> locate_runner(
    const std::optional<std::string>& setting,
    const std::optional<std::filesystem::path>& install_folder,
    const std::optional<std::string>& llama_dir);

// One runner attempt's layer setting: a count, or no "-ngl" at all.
using LayerSetting = std::optional<std::int32_t>;

// Runners built for graphics cards carry "vulkan" in their path; only they get layer settings.
bool is_gpu_runner(const std::filesystem::path& runner);

// The largest free figure of a "--list-devices" listing ("(N MiB, M MiB free)"), leaving out
// devices that draw on the processor; absent if none is left.
std::optional<std::uint64_t> parse_free_memory(std::string_view device_listing);

// The attempts, in order, for a model of the given size. `free_mib` is only consulted (through
// the callback, so that the probe runs only when needed) for a GPU runner without a caller-given
// count.
std::vector<LayerSetting> layer_attempts(
    const std::filesystem::path& runner, std::optional<std::uint64_t> model_size_bytes,
    const std::function<std::optional<std::uint64_t>()>& free_mib, LayerSetting requested);

// The runner's arguments for one attempt (without the program name).
std::vector<std::string> runner_arguments(const std::string& model_path, const std::string& prompt,
                                          LayerSetting layers);

// The reply in the runner's output: terminal codes, the end marker, the name prefix and any
// further speaker lines removed, trimmed.
std::string clean_runner_output(std::string_view output, std::string_view assistant_name);

// The free graphics memory, probed with "--list-devices" once per instance; concurrent first
// callers wait for the one probe. Later calls return the cached value whatever runner they name.
class FreeMemoryCache {
 public:
  std::optional<std::uint64_t> get(const std::filesystem::path& runner);
  // How many probes this cache has started (0 or 1).
  int probes() const { return probes_; }

 private:
  std::once_flag once_;
  std::optional<std::uint64_t> value_;
  int probes_ = 0;
};

// The process-wide cache.
FreeMemoryCache& free_memory_cache();

// "{name} stopped unexpectedly. …": a model call that failed on every attempt.
std::string stopped_unexpectedly_text(std::string_view assistant_name);

// The error text of a model call that was stopped on purpose; the caller knows it asked.
inline constexpr std::string_view k_stopped_call = "the model call was stopped";

// What a caller watches while the runner works: its output so far, and a signal that kills it.
struct RunnerHooks {
  // The whole standard output of the current attempt so far, each time more arrives.
  std::function<void(std::string_view)> on_output;
  platform::CancelSignal* cancel = nullptr;
};

// Runs the model once, retrying with fewer layers, and gives the cleaned reply or the error text
// for the user. Blocks until the runner exits. The companion's name is the one of the request:
// the runner cuts its output at that speaker's next line and names it in its error text.
std::expected<std::string, std::string> run_model(const std::filesystem::path& runner,
                                                  const std::string& model_path,
                                                  const std::string& prompt, LayerSetting layers,
                                                  std::string_view assistant_name);

// The same with an explicit cache and hooks (a cancelled call ends with k_stopped_call).
std::expected<std::string, std::string> run_model(const std::filesystem::path& runner,
                                                  const std::string& model_path,
                                                  const std::string& prompt, LayerSetting layers,
                                                  std::string_view assistant_name,
                                                  FreeMemoryCache& cache,
                                                  const RunnerHooks& hooks = {});

// The model file's size, absent when it cannot be read.
std::optional<std::uint64_t> model_file_size(const std::string& model_path);

// The attempts of a call, probing the free graphics memory through the cache only when needed.
std::vector<LayerSetting> attempts_for(const std::filesystem::path& runner,
                                       const std::string& model_path, LayerSetting layers,
                                       FreeMemoryCache& cache);

}  // namespace pennowl::runtime
