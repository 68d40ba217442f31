#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/events.hpp"
#include "platform/cancel.hpp"
#include "platform/local_time.hpp"
#include "platform/transfer_sink.hpp"
#include "runtime/runtime.hpp"

// Models downloaded into the library. Each download writes a hidden partial file in the models
// folder, named after its address, which a later download of the same address (after a dropped
// connection, or after the program was closed) continues. The bytes are checked while they are
// written: the GGUF header as soon as it arrives, the size, and the SHA-256 when it is known.
// The finished file gets the imports' names (no model is ever replaced). Where the bytes come
// from is the caller's business, behind `ModelFetcher`: the app's HTTP download under the web
// address policy.

namespace pennowl::runtime {

// The first bytes of a GGUF file: "GGUF", then the format version, 32 bits little-endian.
inline constexpr size_t k_gguf_header_bytes = 8;

// True when the bytes begin with the GGUF magic and a format version the runner reads (2 or 3).
bool is_gguf_header(std::string_view first_bytes);

// A name a downloaded model may get: one name part that counts as a model, not hidden (hidden
// names are the partial files'), without NUL, at most 255 bytes.
bool is_plain_model_file_name(std::string_view name);

struct DownloadRequest {
  // The checked https address; it names the partial file, so one address is one download.
  std::string address;
  // The model's name in the library: a model name (".gguf") that is a single name part.
  std::string file_name;
  // The expected SHA-256 (64 hexadecimal digits, either case) and size, when known.
  std::optional<std::string> sha256;
  std::optional<std::uint64_t> size;
};

// Fetches the download's address into the partial file, after what it holds already.
class ModelFetcher {
 public:
  virtual ~ModelFetcher() = default;
  // Fails with a sentence for the person, or with the sink's own text when the sink stopped it.
  virtual std::expected<void, std::string> fetch(platform::TransferSink& into,
                                                 platform::CancelSignal& cancel) = 0;
};

// What a download needs from the system, replaceable in tests.
struct DownloadSettings {
  // The bytes that may still be written where the models folder is.
  std::function<std::expected<std::uint64_t, std::string>(const std::filesystem::path&)> free_space;
  // Times the progress events and their speed.
  platform::Clock* clock = nullptr;
};

// The real free space and the real clock.
DownloadSettings default_download_settings();

// Downloads a model into the library, sending `download_progress` events (address, name,
// bytes, total, speed in bytes per second, seconds_left), and gives the model as listed. Only
// one download of an address runs at a time, across the windows and processes of one data
// directory. A failure that the same download may overcome later (the network, the disk) keeps
// the partial file for the next try; a cancel, and a file that turns out wrong, remove it.
std::expected<ModelInfo, std::string> download_model(const DownloadRequest& request,
                                                     ModelFetcher& fetcher, core::EventSink& events,
                                                     const DownloadSettings& settings);

// Stops this process's download of the address (its partial file goes when it has stopped), or
// removes the partial file an earlier download left. Fails when the download runs in another
// process.
std::expected<void, std::string> cancel_download(const std::string& address);

// For the factory reset: stops this process's downloads and removes every partial file that no
// download holds; the number removed.
std::expected<unsigned, std::string> remove_partial_downloads();

// The partial file's name for an address: hidden, and the same for the same address text.
std::string partial_download_name(std::string_view address);

}  // namespace pennowl::runtime
