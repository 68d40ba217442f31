#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/events.hpp"
#include "platform/file_descriptor.hpp"
#include "platform/sha256.hpp"
#include "platform/transfer_sink.hpp"
#include "runtime/library/download_progress.hpp"
#include "runtime/library/download_request.hpp"
#include "runtime/runtime.hpp"

namespace pennowl::runtime {

// The partial file of one download while it runs: the bytes so far, checked as they arrive.
class PartialModel final : public platform::TransferSink {
 public:
  PartialModel(std::filesystem::path models, platform::NativeHandle folder_fd,
               std::string partial_name, platform::FileDescriptor file,
               const DownloadRequest& request, core::EventSink& events,
               const DownloadSettings& settings)
      : models_(std::move(models)),
        folder_fd_(folder_fd),
        partial_name_(std::move(partial_name)),
        file_(std::move(file)),
        request_(request),
        events_(events),
        settings_(settings),
        total_(request.size) {}

  // Takes up what an earlier run left, and checks the room for the expected size.
  std::expected<void, std::string> prepare();

  std::uint64_t held() const override { return held_; }
  std::expected<void, std::string> begin(std::uint64_t offset,
                                         std::optional<std::uint64_t> total) override;
  std::expected<void, std::string> write(std::string_view bytes) override;

  // After the transfer: the header, the size and the checksum.
  std::expected<void, std::string> verify();
  // Gives the file its name in the library.
  std::expected<ModelInfo, std::string> publish();
  // Removes the partial file (unless it was published).
  void discard();

  // The bytes turned out wrong (not a model, the wrong size or checksum): they must go.
  bool is_wrong() const { return wrong_; }
  // The text the sink stopped the transfer with, if it did.
  const std::optional<std::string>& refusal() const { return refusal_; }

 private:
  std::unexpected<std::string> refuse(std::string text) {
    refusal_ = text;
    return std::unexpected(std::move(text));
  }
  std::unexpected<std::string> refuse_wrong(std::string text) {
    wrong_ = true;
    return refuse(std::move(text));
  }
  std::expected<void, std::string> drop_held();
  std::expected<void, std::string> rehash_held();
  std::expected<void, std::string> check_room(std::uint64_t whole);
  void report(bool now);

  std::filesystem::path models_;
  platform::NativeHandle folder_fd_;
  std::string partial_name_;
  platform::FileDescriptor file_;
  const DownloadRequest& request_;
  core::EventSink& events_;
  const DownloadSettings& settings_;

  std::uint64_t held_ = 0;
  std::optional<std::uint64_t> total_;
  // The file's first bytes, until there are enough to check the header.
  std::string header_;
  bool header_checked_ = false;
  std::unique_ptr<platform::BackgroundSha256> hash_;
  // Written bytes up to here have been handed to the system to write back.
  std::uint64_t flushed_ = 0;
  bool wrong_ = false;
  bool published_ = false;
  std::optional<std::string> refusal_;
  TransferMeter meter_;
  ProgressPacing pacing_;
};

// The text of a failure to write a model into the library.
std::string model_save_failure(std::string_view os_error);

}  // namespace pennowl::runtime
