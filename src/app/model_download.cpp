/*
 * Joins the web download to the runtime's model download. An address is first checked: it must
 * pass the web address policy, be https, and end in a plain .gguf file name. A WebModelFetcher
 * then adapts web::download to the runtime's fetcher interface, turning each failure into a
 * sentence for the person. The runtime drives the fetch with the trimmed checksum and the size.
 * Cancelling checks the address the same way, so it reaches the runtime under the same href the
 * download used.
 */
#include "app/model_download.hpp"

#include <utility>

#include <fmt/format.h>

#include "platform/white_space.hpp"
#include "web/policy.hpp"

namespace pennowl::app {

namespace {

struct CheckedAddress {
  web::WebAddress address;
  std::string file_name;
};

std::expected<CheckedAddress, std::string> check_address(std::string_view text) {
  auto address = web::validate_web_address(text);
  if (!address) {
    return std::unexpected(
        fmt::format("That is not an address Pennowl can download from ({}).", address.error()));
  }
  // Checked after validation, so an address the policy accepts still needs the https scheme.
  if (address->url.record.scheme != "https")
    return std::unexpected(std::string("Only https addresses can be downloaded."));
  std::string file_name = web::file_name_of(*address);
  // The last part of the path must be a plain model file name; that name becomes the request's
  // file name.
  if (!runtime::is_plain_model_file_name(file_name)) {
    return std::unexpected(
        std::string("That address does not end with the name of a .gguf model file."));
  }
  return CheckedAddress{std::move(*address), std::move(file_name)};
}

class WebModelFetcher final : public runtime::ModelFetcher {
 public:
  WebModelFetcher(const web::WebAddress& address, const web::DownloadOptions& network)
      : address_(address), network_(network) {}

  std::expected<void, std::string> fetch(platform::TransferSink& into,
                                         platform::CancelSignal& cancel) override {
    auto done = web::download(address_, into, network_, cancel);
    if (!done)
      return std::unexpected(download_failure_text(done.error(), address_.url.hostname()));
    return {};
  }

 private:
  // Held by reference: the fetcher must not outlive the address and options it was built with, as
  // in download_model_with, where it lives only for the call.
  const web::WebAddress& address_;
  const web::DownloadOptions& network_;
};

}  // namespace

std::string download_failure_text(const web::DownloadFailure& failure, std::string_view host) {
  switch (failure.stop) {
    case web::DownloadStop::refused:
      return fmt::format("This address cannot be downloaded: {}.", failure.detail);
    case web::DownloadStop::unreachable:
      return fmt::format(
          "Could not connect to {} ({}). Check the internet connection and try again.", host,
          failure.detail);
    case web::DownloadStop::interrupted:
      return fmt::format(
          "The connection to {} kept breaking off ({}). Try again later: the download goes on "
          "from where it stopped.",
          host, failure.detail);
    case web::DownloadStop::server_error:
      return fmt::format("The server answered with error {}.", failure.status);
    case web::DownloadStop::sink:
      return failure.detail;
    case web::DownloadStop::cancelled:
      return "The download was cancelled.";
  }
  // Reached only for a stop value none of the cases above name; the failure's own detail text is
  // shown.
  return failure.detail;
}

std::expected<runtime::ModelInfo, std::string> download_model_with(
    std::string_view address, const std::optional<std::string>& sha256,
    std::optional<std::uint64_t> size, core::EventSink& events, const web::DownloadOptions& network,
    const runtime::DownloadSettings& settings) {
  auto checked = check_address(address);
  if (!checked)
    return std::unexpected(checked.error());
  // The href of the parsed address, not the text as typed, keys the request, as in
  // cancel_download; the checksum starts empty and is set below only when non-blank.
  runtime::DownloadRequest request{checked->address.href(), checked->file_name, std::nullopt, size};
  if (sha256) {
    // A checksum of only white space trims to empty and counts as none, so no checksum is checked.
    std::string trimmed(platform::trim(*sha256));
    if (!trimmed.empty())
      request.sha256 = std::move(trimmed);
  }
  WebModelFetcher fetcher(checked->address, network);
  return runtime::download_model(request, fetcher, events, settings);
}

std::expected<runtime::ModelInfo, std::string> download_model(
    std::string_view address, const std::optional<std::string>& sha256,
    std::optional<std::uint64_t> size, core::EventSink& events) {
  return download_model_with(address, sha256, size, events, web::default_download_options(),
                             runtime::default_download_settings());
}

std::expected<void, std::string> cancel_download(std::string_view address) {
  auto checked = check_address(address);
  if (!checked)
    return std::unexpected(checked.error());
  // The same href as the download's request, so the runtime can match the two.
  return runtime::cancel_download(checked->address.href());
}

}  // namespace pennowl::app
