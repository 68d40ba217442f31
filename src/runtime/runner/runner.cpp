/*
 * Finds the outside model runner, chooses a list of graphics-layer counts to try, runs the runner
 * once per count until one run succeeds, and turns its output into a reply. run_model asks
 * attempts_for for the list. That sizes the model file and hands layer_attempts a callback into
 * the FreeMemoryCache, which runs "--list-devices" at most once per cache. Each attempt streams
 * the output so far to the hooks. A cancel, or a runner that cannot start, ends the whole call. A
 * run that ends without success moves on to the next, smaller count.
 */
#include "runtime/runner/runner.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>

#include <fmt/format.h>
#include <re2/re2.h>

#include "core/data_dir.hpp"
#include "platform/path_text.hpp"
#include "platform/process.hpp"
#include "platform/user_folders.hpp"
#include "platform/utf8.hpp"
#include "platform/white_space.hpp"
#include "runtime/runner/devices.hpp"

namespace pennowl::runtime {

namespace {

// Fixed settings of every model call.
constexpr std::string_view k_prediction_limit = "600";
constexpr std::string_view k_context_size = "6144";
constexpr std::string_view k_reverse_prompt = "User:";
// Memory held back from the device's free figure before sizing layers. automatic_layer_count
// subtracts it from the free MiB before dividing by the model's size.
constexpr double k_reserved_mib = 1200.0;

// Any entry counts, a folder too: a wrong choice then fails visibly when the runner starts.
bool has_entry(const std::filesystem::path& path) {
  // The error_code overload does not throw, so a path that cannot be checked counts as absent.
  std::error_code error;
  return std::filesystem::exists(path, error) && !error;
}

// The search resumes after the inserted text, so a replacement that contains `what` is not matched
// again.
void replace_all(std::string& text, std::string_view what, std::string_view with) {
  size_t position = 0;
  while ((position = text.find(what, position)) != std::string::npos) {
    text.replace(position, what.size(), with);
    position += with.size();
  }
}

// NaN becomes 0, and values past either end clamp to the int32 limits. Anything else is truncated
// toward zero by the cast.
std::int32_t saturating_i32(double value) {
  if (std::isnan(value))
    return 0;
  if (value >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    return std::numeric_limits<std::int32_t>::max();
  }
  if (value <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
    return std::numeric_limits<std::int32_t>::min();
  }
  return static_cast<std::int32_t>(value);
}

// Free 8000 MiB with a 4000 MiB model gives ratio (8000-1200)/4000 = 1.7, so 99 (every layer).
// Free 4000 gives 0.7, so floor(22.4) = 22. Free 1500 gives 0.075, so 0. A missing free figure
// gives 0. So does a model size that is zero, negative or NaN, since `!(x > 0)` also catches NaN.
std::int32_t automatic_layer_count(double model_mib, std::optional<std::uint64_t> free_mib) {
  if (!free_mib || !(model_mib > 0))
    return 0;
  double ratio = (static_cast<double>(*free_mib) - k_reserved_mib) / model_mib;
  if (ratio >= 1.0)
    return 99;
  if (ratio <= 0.1)
    return 0;
  return saturating_i32(std::floor(ratio * 32));
}

// Both streams are captured and joined with a newline, so a listing printed on either one is
// parsed. A runner that cannot be started yields no figure.
std::optional<std::uint64_t> probe_free_memory(const std::filesystem::path& runner) {
  platform::ProcessOptions options;
  options.program = runner;
  options.arguments = {"--list-devices"};
  options.standard_output = platform::OutputHandling::capture;
  options.standard_error = platform::OutputHandling::capture;
  auto finished = platform::run_process(options);
  if (!finished)
    return std::nullopt;
  return parse_free_memory(platform::lossy_utf8(finished->standard_output) + "\n" +
                           platform::lossy_utf8(finished->standard_error));
}

}  // namespace

// Candidates are checked in order: the trimmed setting (empty or "llama-cli" skipped), the bundled
// Vulkan build, then LLAMA_DIR. The first one with an entry on disk wins.
std::optional<std::filesystem::path> locate_runner(
    const std::optional<std::string>& setting,
    const std::optional<std::filesystem::path>& install_folder,
    const std::optional<std::string>& llama_dir) {
  std::vector<std::filesystem::path> candidates;
  if (setting) {
    std::string_view trimmed = platform::trim(*setting);
    if (!trimmed.empty() && trimmed != "llama-cli")
      candidates.emplace_back(trimmed);
  }
  if (install_folder) {
    candidates.push_back(*install_folder / "runtime" / "llama-vulkan" / k_runner_file_name);
  }
  if (llama_dir)
    candidates.push_back(std::filesystem::path(*llama_dir) / k_runner_file_name);
  for (const auto& candidate : candidates) {
    if (has_entry(candidate))
      return candidate;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> locate_runner(const std::optional<std::string>& setting) {
  return locate_runner(setting, core::install_dir(), platform::environment_variable("LLAMA_DIR"));
}

// A case-insensitive match on the whole path text, so a folder name containing "vulkan" also
// counts.
bool is_gpu_runner(const std::filesystem::path& runner) {
  return platform::to_lower(platform::path_text(runner)).find("vulkan") != std::string::npos;
}

std::optional<std::uint64_t> parse_free_memory(std::string_view device_listing) {
  return free_memory_for_layers(parse_device_listing(device_listing));
}

// A non-GPU runner gets one attempt without "-ngl". A requested 0 is tried alone, and any other
// requested count is followed by 0. Automatic counts fall back: 99 gives 99, 24, 12, 0; 22 gives
// 22, 11, 0; 1 gives 1, 0; 0 gives just 0.
std::vector<LayerSetting> layer_attempts(
    const std::filesystem::path& runner, std::optional<std::uint64_t> model_size_bytes,
    const std::function<std::optional<std::uint64_t>()>& free_mib, LayerSetting requested) {
  if (!is_gpu_runner(runner))
    return {std::nullopt};
  if (requested) {
    if (*requested == 0)
      return {0};
    return {requested, 0};
  }
  // Bytes to MiB. An unknown size gives 0, which makes the automatic count 0, though free_mib() is
  // still evaluated as the argument.
  double model_mib = model_size_bytes ? static_cast<double>(*model_size_bytes) / 1048576.0 : 0.0;
  std::int32_t count = automatic_layer_count(model_mib, free_mib());
  std::vector<LayerSetting> attempts{count};
  if (count > 40) {
    attempts.emplace_back(24);
    attempts.emplace_back(12);
  } else if (count >= 2 && count / 2 != count) {
    attempts.emplace_back(count / 2);
  }
  // A 0 attempt is added only when the list lacks one, so every GPU list ends with a run that
  // offloads no layers.
  bool has_zero = false;
  for (const auto& attempt : attempts) has_zero = has_zero || attempt == 0;
  if (!has_zero)
    attempts.emplace_back(0);
  return attempts;
}

// The prediction limit, context size and reverse prompt are the same on every call. "-ngl" is
// added only for a set count, so an absent setting leaves the runner's own default.
std::vector<std::string> runner_arguments(const std::string& model_path, const std::string& prompt,
                                          LayerSetting layers) {
  std::vector<std::string> arguments{"-m",
                                     model_path,
                                     "-p",
                                     prompt,
                                     "-n",
                                     std::string(k_prediction_limit),
                                     "-c",
                                     std::string(k_context_size),
                                     "--no-display-prompt",
                                     "-no-cnv",
                                     "--color",
                                     "off",
                                     "-r",
                                     std::string(k_reverse_prompt)};
  if (layers) {
    arguments.emplace_back("-ngl");
    arguments.push_back(std::to_string(*layers));
  }
  return arguments;
}

// First strips terminal escape sequences and the end marker, then leading white space and one
// leading "Name:". It then cuts at the earliest of "\nName:", "\nUser:" or "User:". A marker that
// is not found gives npos, which leaves the cut at the full size. "Owl: Hi\nUser: more" with name
// Owl becomes "Hi".
std::string clean_runner_output(std::string_view output, std::string_view assistant_name) {
  static const RE2 k_terminal_code("\x1b\\[[0-9;]*[A-Za-z]");
  std::string text = platform::lossy_utf8(output);
  RE2::GlobalReplace(&text, k_terminal_code, "");
  replace_all(text, "[end of text]", "");
  std::string_view rest = platform::trim_start(text);
  std::string prefix = fmt::format("{}:", assistant_name);
  if (rest.starts_with(prefix))
    rest.remove_prefix(prefix.size());
  size_t cut = rest.size();
  for (const std::string& marker :
       {fmt::format("\n{}:", assistant_name), std::string("\nUser:"), std::string("User:")}) {
    cut = std::min(cut, rest.find(marker));
  }
  return std::string(platform::trim(rest.substr(0, cut)));
}

// call_once runs the probe with the first caller's runner. Every later call gets that stored
// value, even if it is empty.
std::optional<std::uint64_t> FreeMemoryCache::get(const std::filesystem::path& runner) {
  std::call_once(once_, [&] {
    ++probes_;
    value_ = probe_free_memory(runner);
  });
  return value_;
}

FreeMemoryCache& free_memory_cache() {
  static FreeMemoryCache cache;
  return cache;
}

std::string stopped_unexpectedly_text(std::string_view assistant_name) {
  return fmt::format(
      "{} stopped unexpectedly. The model may be too large for this computer's memory, damaged, "
      "or not a chat model. Try another model in the Models tab.",
      assistant_name);
}

// The error_code overload turns a missing or unreadable file into an absent size instead of an
// exception.
std::optional<std::uint64_t> model_file_size(const std::string& model_path) {
  std::error_code error;
  std::uintmax_t size = std::filesystem::file_size(model_path, error);
  if (error)
    return std::nullopt;
  return size;
}

std::vector<LayerSetting> attempts_for(const std::filesystem::path& runner,
                                       const std::string& model_path, LayerSetting layers,
                                       FreeMemoryCache& cache) {
  // The lambda captures the cache by reference, so the probe runs only if layer_attempts calls it.
  return layer_attempts(
      runner, model_file_size(model_path), [&] { return cache.get(runner); }, layers);
}

std::expected<std::string, std::string> run_model(const std::filesystem::path& runner,
                                                  const std::string& model_path,
                                                  const std::string& prompt, LayerSetting layers,
                                                  std::string_view assistant_name,
                                                  FreeMemoryCache& cache,
                                                  const RunnerHooks& hooks) {
  // An argument ends at its first NUL: the runner would get a prompt cut short there.
  if (prompt.find('\0') != std::string::npos)
    return std::unexpected(std::string(k_prompt_with_nul));
  // A local signal that is never set stands in when no hook is given, so the loop can always check
  // one.
  platform::CancelSignal never_cancelled;
  platform::CancelSignal& cancel = hooks.cancel != nullptr ? *hooks.cancel : never_cancelled;
  for (const LayerSetting& attempt : attempts_for(runner, model_path, layers, cache)) {
    platform::ProcessOptions options;
    options.program = runner;
    options.arguments = runner_arguments(model_path, prompt, attempt);
    options.standard_output = platform::OutputHandling::capture;
    // The runner's log on standard error is not kept; only standard output carries the reply.
    options.standard_error = platform::OutputHandling::discard;
    // The request's thread waits for the runner, so the runner may end with that thread.
    options.end_with_starting_thread = true;
    std::string output;
    auto finished = platform::run_process_streaming(
        options,
        [&](std::string_view piece) {
          // on_output receives the whole accumulated output each time, not just the new piece.
          output.append(piece);
          if (hooks.on_output)
            hooks.on_output(output);
        },
        cancel);
    // Failing to start ends the call at once, without trying the remaining layer counts.
    if (!finished) {
      return std::unexpected(fmt::format("Could not start the model runner ({}): {}",
                                         platform::path_text(runner), finished.error()));
    }
    // Checked before success, so a cancelled run reports k_stopped_call even if the process exited
    // normally.
    if (cancel.cancelled())
      return std::unexpected(std::string(k_stopped_call));
    // The reply is cleaned from the process result's captured output, not from the streamed copy.
    if (finished->succeeded()) {
      return clean_runner_output(finished->standard_output, assistant_name);
    }
  }
  // Reached only when every attempt ran and none succeeded.
  return std::unexpected(stopped_unexpectedly_text(assistant_name));
}

std::expected<std::string, std::string> run_model(const std::filesystem::path& runner,
                                                  const std::string& model_path,
                                                  const std::string& prompt, LayerSetting layers,
                                                  std::string_view assistant_name) {
  return run_model(runner, model_path, prompt, layers, assistant_name, free_memory_cache());
}

}  // namespace pennowl::runtime
