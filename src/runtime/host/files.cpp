#include "runtime/host/files.hpp"

#include <charconv>

#include <fmt/format.h>

#include "platform/file_io.hpp"
#include "platform/files.hpp"
#include "platform/local_socket.hpp"
#include "platform/path_text.hpp"
#include "platform/private_folder.hpp"
#include "platform/process.hpp"
#include "platform/utf8.hpp"

namespace pennowl::runtime {

namespace {

// Two requests at once (a chat and a heartbeat task), each with the runner's context size.
constexpr std::string_view k_parallel_requests = "2";
constexpr std::string_view k_total_context = "12288";
// The level at which the host logs which device a load uses and how many layers went there; it
// adds some twenty lines per request to the size-capped log.
constexpr std::string_view k_log_verbosity = "4";
constexpr std::string_view k_socket_prefix = "host-";
constexpr std::string_view k_socket_suffix = ".sock";
// The shortest run of tokens, already read and now elsewhere in the prompt, that the host shifts
// into place instead of reading again. With a chat at the prompt cap, long or short lines, 64,
// 128 and 256 kept the same share (all but 2-6 % of each new prompt); the shortest is taken.
constexpr std::string_view k_cache_reuse_tokens = "64";
// The host notices a stop (a closed connection) only between two batches of the prompt it
// reads. On two idle cores with a 1.1 B model (bench/runtime/host_reading_bench.py), a stopped
// cold reading held the host for 28 s more with its default of 2048 tokens, 1.7 s with 256, 1.1 s
// with 128 and 0.6 s (1.0 s at most) with 64, and the processor read 52-56 tokens/s with every
// size: 64 frees it within a second at no cost.
constexpr std::string_view k_processor_batch_tokens = "64";
// A graphics card reads a batch of 256 in a fraction of a second and is used far below its speed
// by small batches, so layers on a device keep the larger batch (not measured here: no card).
constexpr std::string_view k_device_batch_tokens = "256";
// What the host prints at start when it cannot shift, in either of its spellings.
constexpr std::string_view k_no_shift_words[] = {"cache_reuse is not supported",
                                                 "cache reuse is not supported"};

std::string socket_name(platform::ProcessId pid) {
  return fmt::format("{}{}{}", k_socket_prefix, pid, k_socket_suffix);
}

// The process id in a socket name of ours, absent for any other name.
std::optional<platform::ProcessId> owner_of(std::string_view name) {
  if (!name.starts_with(k_socket_prefix) || !name.ends_with(k_socket_suffix))
    return std::nullopt;
  name.remove_prefix(k_socket_prefix.size());
  name.remove_suffix(k_socket_suffix.size());
  platform::ProcessId pid = 0;
  auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (error != std::errc() || end != name.data() + name.size() || pid <= 0)
    return std::nullopt;
  return pid;
}

void remove_stale_sockets(const std::filesystem::path& folder) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    auto owner = owner_of(platform::path_bytes(entry.path().filename()));
    if (!owner || !platform::is_local_socket(entry.path()))
      continue;
    if (*owner == platform::current_process_id() || !platform::process_is_running(*owner))
      (void)platform::remove_file(entry.path());
  }
}

// No layer count, or none on a device: the processor reads the whole prompt.
std::string_view batch_tokens(LayerSetting layers) {
  return layers && *layers != 0 ? k_device_batch_tokens : k_processor_batch_tokens;
}

}  // namespace

std::vector<std::string> host_arguments(const std::string& model_path,
                                        const std::filesystem::path& socket, LayerSetting layers,
                                        const std::filesystem::path& slot_folder) {
  std::vector<std::string> arguments{"-m",
                                     model_path,
                                     "--host",
                                     socket.string(),
                                     "-c",
                                     std::string(k_total_context),
                                     "-np",
                                     std::string(k_parallel_requests),
                                     "--no-webui",
                                     "--no-slots",
                                     "--offline",
                                     "--cache-ram",
                                     "0",
                                     "--cache-reuse",
                                     std::string(k_cache_reuse_tokens),
                                     "-b",
                                     std::string(batch_tokens(layers)),
                                     "-ub",
                                     std::string(batch_tokens(layers)),
                                     "-lv",
                                     std::string(k_log_verbosity)};
  if (!slot_folder.empty()) {
    arguments.emplace_back("--slot-save-path");
    arguments.push_back(slot_folder.string());
  }
  if (layers) {
    arguments.emplace_back("-ngl");
    arguments.push_back(std::to_string(*layers));
  }
  return arguments;
}

std::expected<std::filesystem::path, std::string> prepare_host_socket(
    const std::filesystem::path& folder) {
  std::string shown = platform::path_text(folder);
  if (auto made = platform::ensure_private_folder(folder); !made) {
    return std::unexpected(fmt::format("Could not create the folder for the model host ({}): {}",
                                       shown, made.error()));
  }
  std::filesystem::path socket = folder / socket_name(platform::current_process_id());
  if (auto usable = platform::check_local_socket_path(socket); !usable)
    return std::unexpected(
        fmt::format("The folder for the model host ({}) {}", shown, usable.error()));
  remove_stale_sockets(folder);
  return socket;
}

bool ShiftSupportWatch::feed(std::string_view bytes) {
  if (unsupported_)
    return true;
  carried_.append(bytes);
  for (std::string_view words : k_no_shift_words) {
    if (carried_.find(words) != std::string::npos)
      unsupported_ = true;
  }
  // Enough is kept to find the words cut across two pieces.
  size_t keep = k_no_shift_words[0].size();
  if (carried_.size() > keep)
    carried_.erase(0, carried_.size() - keep);
  return unsupported_;
}

void HostLog::open() {
  // The log lives in the data folder, which is private when it is made here.
  (void)platform::create_folders(file_.parent_path(), 0700);
  auto opened = platform::open_for_appending(file_, 0600);
  fd_ = opened ? std::move(*opened) : platform::FileDescriptor();
  size_ = fd_.valid() ? platform::open_file_size(fd_.get()).value_or(0) : 0;
}

void HostLog::write(std::string_view bytes) {
  if (!fd_.valid())
    open();
  if (fd_.valid() && size_ > 0 && size_ + bytes.size() > limit_) {
    fd_.reset();
    std::filesystem::path previous = file_;
    previous += ".1";
    std::error_code ignored;
    std::filesystem::rename(file_, previous, ignored);
    open();
  }
  if (!fd_.valid())
    return;
  bytes = bytes.substr(0, static_cast<size_t>(std::min<std::uint64_t>(bytes.size(), limit_)));
  if (platform::write_all(fd_.get(), bytes))
    size_ += bytes.size();
}

}  // namespace pennowl::runtime
