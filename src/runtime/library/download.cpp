/*
 * Runs model downloads into the models folder through a partial file named from the address.
 * download_model checks the request and registers the address with the process-wide
 * CancellableWork, so one download per address runs in this process. It then locks the partial
 * file to keep other processes out and gives it to PartialModel, which is prepared, filled by the
 * fetcher, verified and published. A failed download keeps the partial file unless it was
 * cancelled, its bytes were wrong or it holds nothing. cancel_download and
 * remove_partial_downloads reach running downloads through the same registry and remove leftover
 * partial files they can lock.
 */
#include "runtime/library/download.hpp"

#include <memory>
#include <vector>

#include <fmt/format.h>

#include "platform/cancellable_work.hpp"
#include "platform/file_descriptor.hpp"
#include "platform/file_io.hpp"
#include "platform/file_lock.hpp"
#include "platform/files.hpp"
#include "platform/path_text.hpp"
#include "platform/sha256.hpp"
#include "platform/utf8.hpp"
#include "runtime/library/model_library.hpp"
#include "runtime/library/partial_model.hpp"

namespace pennowl::runtime {

namespace {

namespace fs = std::filesystem;
using platform::FileDescriptor;

constexpr std::string_view k_partial_prefix = ".download-";
constexpr std::string_view k_partial_suffix = ".part";
// Hexadecimal digits of the address's SHA-256 in a partial file's name.
constexpr size_t k_partial_key_length = 32;

constexpr std::string_view k_cancelled = "The download was cancelled.";
constexpr std::string_view k_running_here = "This model is already being downloaded.";
constexpr std::string_view k_running_elsewhere =
    "This model is already being downloaded in another Pennowl window.";

// The downloads of this process, by address, so a cancel can reach them.
platform::CancellableWork& running_downloads() {
  static platform::CancellableWork downloads;
  return downloads;
}

// A fetch failure reports the partial file's own refusal when it has one, in place of the
// fetcher's text. A cancel that arrives after verification still stops the download before it is
// published.
std::expected<ModelInfo, std::string> run_download(PartialModel& partial, ModelFetcher& fetcher,
                                                   platform::CancelSignal& cancel) {
  if (auto prepared = partial.prepare(); !prepared)
    return std::unexpected(prepared.error());
  auto fetched = fetcher.fetch(partial, cancel);
  if (!fetched)
    return std::unexpected(partial.refusal().value_or(fetched.error()));
  if (auto verified = partial.verify(); !verified)
    return std::unexpected(verified.error());
  if (cancel.cancelled())
    return std::unexpected(std::string(k_cancelled));
  return partial.publish();
}

std::expected<FileDescriptor, std::string> open_models_folder(const fs::path& models) {
  return platform::open_folder(models);
}

bool is_partial_download_name(std::string_view name) {
  return name.starts_with(k_partial_prefix) && name.ends_with(k_partial_suffix);
}

}  // namespace

// Example: the first 32 of the 64 hexadecimal digits give ".download-" followed by those 32 digits
// and ".part". The fallback key is 16 hexadecimal digits of std::hash.
std::string partial_download_name(std::string_view address) {
  // A hash failure (the library out of memory) still gives a stable name for the address.
  auto digest = platform::sha256_hex(address);
  std::string key = digest ? digest->substr(0, k_partial_key_length)
                           : fmt::format("{:016x}", std::hash<std::string_view>()(address));
  return fmt::format("{}{}{}", k_partial_prefix, key, k_partial_suffix);
}

std::expected<ModelInfo, std::string> download_model(const DownloadRequest& request,
                                                     ModelFetcher& fetcher, core::EventSink& events,
                                                     const DownloadSettings& settings) {
  // The name and the checksum are checked before anything is registered or created on disk.
  if (!is_plain_model_file_name(request.file_name)) {
    return std::unexpected(fmt::format("\"{}\" is not a .gguf model file name.",
                                       platform::lossy_utf8(request.file_name)));
  }
  if (request.sha256 && !platform::is_sha256_hex(*request.sha256)) {
    return std::unexpected(
        std::string("A SHA-256 checksum is 64 characters, each a digit or a letter from a to f."));
  }
  // A second call for the same address in this process fails here with k_running_here.
  auto running =
      running_downloads().begin(request.address, platform::CancellableWork::Sharing::exclusive);
  if (!running)
    return std::unexpected(std::string(k_running_here));

  fs::path models = models_folder();
  if (auto created = make_models_folder(); !created)
    return std::unexpected("Could not create the models folder: " + created.error());
  auto folder = open_models_folder(models);
  if (!folder)
    return std::unexpected(model_save_failure(folder.error()));
  std::string partial_name = partial_download_name(request.address);
  // The result is an error, an empty value when another process holds the lock, or the locked
  // descriptor that PartialModel then takes over.
  auto locked = platform::open_locked_file(folder->get(), partial_name, 0644);
  if (!locked)
    return std::unexpected(model_save_failure(locked.error()));
  if (!*locked)
    return std::unexpected(std::string(k_running_elsewhere));

  PartialModel partial(models, folder->get(), partial_name, std::move(**locked), request, events,
                       settings);
  platform::CancelSignal& cancel = running->signal();
  auto model = run_download(partial, fetcher, cancel);
  if (model)
    return model;
  // A cancel always discards the partial file, whatever failure the steps reported.
  if (cancel.cancelled()) {
    partial.discard();
    return std::unexpected(std::string(k_cancelled));
  }
  // What the network or the disk stopped is kept for the next try; wrong bytes are not.
  if (partial.is_wrong() || partial.held() == 0)
    partial.discard();
  return model;
}

// A download running in this process is only signalled; its own download_model call discards the
// partial file when it stops. Otherwise a leftover file is removed if it can be locked. A missing
// folder or file counts as success.
std::expected<void, std::string> cancel_download(const std::string& address) {
  if (running_downloads().cancel(address) > 0)
    return {};
  auto folder = open_models_folder(models_folder());
  if (!folder)
    return {};
  std::string name = partial_download_name(address);
  if (!platform::has_entry_at(folder->get(), name))
    return {};  // nothing left behind
  // The lock is taken before removal; an empty result means another process still holds the file.
  auto locked = platform::open_locked_file(folder->get(), name, 0644);
  if (!locked)
    return std::unexpected("Could not remove the unfinished download: " + locked.error());
  if (!*locked) {
    return std::unexpected(
        std::string("This model is being downloaded in another Pennowl window; cancel it there."));
  }
  if (auto removed = platform::remove_entry_at(folder->get(), name); !removed)
    return std::unexpected("Could not remove the unfinished download: " + removed.error());
  return {};
}

// Names are gathered first and removed after the listing ends. A listing error stops the scan with
// the names found so far, and only removals that report true are counted.
std::expected<unsigned, std::string> remove_partial_downloads() {
  running_downloads().cancel_all();
  fs::path models = models_folder();
  auto folder = open_models_folder(models);
  if (!folder)
    return 0u;
  std::error_code error;
  std::vector<std::string> names;
  for (fs::directory_iterator entries(models, error), end; !error && entries != end;
       entries.increment(error)) {
    std::string name = platform::path_bytes(entries->path().filename());
    if (is_partial_download_name(name))
      names.push_back(std::move(name));
  }
  unsigned removed = 0;
  for (const std::string& name : names) {
    // A download still holds its file: one of this process that is stopping removes it itself,
    // one of another process goes on.
    auto locked = platform::open_locked_file(folder->get(), name, 0644);
    if (!locked || !*locked)
      continue;
    if (auto gone = platform::remove_entry_at(folder->get(), name); gone && *gone)
      ++removed;
  }
  return removed;
}

}  // namespace pennowl::runtime
