#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/events.hpp"
#include "runtime/library/download.hpp"
#include "runtime/runtime.hpp"
#include "web/download.hpp"

// Models downloaded from the web: the web subsystem's download (https only, every hop under the
// address policy, resumed after a dropped connection) feeding the runtime's partial model file
// (checked while written, published into the library). Neither knows the other; they meet here.

namespace pennowl::app {

// The download_model command. The address must be an https address of a public site whose path
// ends in a .gguf file name; the checksum (blank counts as none) and size are checked when given.
std::expected<runtime::ModelInfo, std::string> download_model(
    std::string_view address, const std::optional<std::string>& sha256,
    std::optional<std::uint64_t> size, core::EventSink& events);

// The same over a given network and system (tests).
std::expected<runtime::ModelInfo, std::string> download_model_with(
    std::string_view address, const std::optional<std::string>& sha256,
    std::optional<std::uint64_t> size, core::EventSink& events, const web::DownloadOptions& network,
    const runtime::DownloadSettings& settings);

// The cancel_download command: stops the download of the address, or removes what an earlier one
// left behind.
std::expected<void, std::string> cancel_download(std::string_view address);

// The sentence a failed transfer from `host` shows the person.
std::string download_failure_text(const web::DownloadFailure& failure, std::string_view host);

}  // namespace pennowl::app
