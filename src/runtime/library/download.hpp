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
#include "platform/transfer_sink.hpp"
#include "runtime/library/download_request.hpp"
#include "runtime/runtime.hpp"

// Models downloaded into the library. Each download writes a hidden partial file in the models
// folder, named after its address, which a later download of the same address (after a dropped
// connection, or after the program was closed) continues. The bytes are checked while they are
// written: the GGUF header as soon as it arrives, the size, and the SHA-256 when it is known.
// The finished file gets the imports' names (no model is ever replaced). Where the bytes come
// from is the caller's business, behind `ModelFetcher`: the app's HTTP download under the web
// address policy.

namespace pennowl::runtime {

// Fetches the download's address into the partial file, after what it holds already.
class ModelFetcher {
 public:
  virtual ~ModelFetcher() = default;
  // Fails with a sentence for the person, or with the sink's own text when the sink stopped it.
  virtual std::expected<void, std::string> fetch(platform::TransferSink& into,
                                                 platform::CancelSignal& cancel) = 0;
};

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
