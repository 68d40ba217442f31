/*
 * Writes one download into a partial file in the models folder and checks the bytes as they
 * arrive. prepare takes up what an earlier run left: it keeps bytes that can be continued and
 * empties the file when it is longer than expected or starts with a wrong header. The transfer
 * then calls begin with the server's offset and total, and write for each piece. These calls check
 * the header, the size bound and the requested SHA-256 on the way, and refuse or refuse_wrong
 * record the reason for stopping. Afterwards verify checks the whole file, publish syncs it and
 * renames it under a free library name, and discard deletes it unless it was published. report
 * sends progress events throughout.
 */
#include "runtime/library/partial_model.hpp"

#include <array>

#include <fmt/format.h>

#include "platform/ascii.hpp"
#include "platform/file_io.hpp"
#include "platform/files.hpp"
#include "platform/folder_entries.hpp"
#include "platform/os_error.hpp"
#include "platform/path_text.hpp"
#include "platform/utf8.hpp"
#include "runtime/library/names.hpp"

namespace pennowl::runtime {

namespace {

constexpr std::uint64_t k_write_back_stretch = 32 * 1024 * 1024;

constexpr std::string_view k_not_gguf = "This address does not give a GGUF model file.";
constexpr std::string_view k_wrong_checksum =
    "The downloaded file does not match its SHA-256 checksum, so it was deleted. The address "
    "may give another file than the one expected.";

// A size as the page shows sizes: 1024 to a unit, up to two decimals.
std::string readable_size(std::uint64_t bytes) {
  // Example: 1536 gives 1.5 in KB, formatted "1.50" and trimmed to "1.5 KB"; 2048 gives "2.00",
  // which is trimmed to "2 KB". Sizes beyond the last unit stay in TB.
  static constexpr std::array<std::string_view, 5> k_units = {"B", "KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes);
  size_t unit = 0;
  while (value >= 1024 && unit + 1 < k_units.size()) {
    value /= 1024;
    ++unit;
  }
  // Below 1024 the exact byte count is shown, without decimals.
  if (unit == 0)
    return fmt::format("{} B", bytes);
  std::string text = fmt::format("{:.2f}", value);
  while (text.ends_with('0')) text.pop_back();
  if (text.ends_with('.'))
    text.pop_back();
  return fmt::format("{} {}", text, k_units[unit]);
}

std::string lower_hex(std::string text) {
  for (char& c : text) c = platform::ascii_lower(c);
  return text;
}

}  // namespace

std::string model_save_failure(std::string_view os_error) {
  return fmt::format("Could not save the model: {}", os_error);
}

std::expected<void, std::string> PartialModel::prepare() {
  // The size of the file already there is where the download resumes; a new file gives zero.
  auto status = platform::regular_file_status(file_.get());
  if (!status)
    return refuse(model_save_failure(status.error()));
  held_ = status->size;
  // The hash is made before the held bytes are looked at, so rehash_held can feed them into it.
  if (request_.sha256) {
    auto hash = platform::BackgroundSha256::create();
    if (!hash)
      return refuse(hash.error());
    hash_ = std::move(*hash);
  }
  if (held_ > 0) {
    // Up to the header size is read; a shorter file gives fewer bytes, and that short header is
    // completed later by write.
    std::array<char, k_gguf_header_bytes> first{};
    auto got = platform::read_at(file_.get(), first, 0);
    if (!got)
      return refuse(model_save_failure(got.error()));
    header_.assign(first.data(), *got);
    // The file is emptied when it is longer than the expected size, or when a full header is
    // present and is not GGUF; a partial header is kept for write to finish.
    bool longer_than_expected = request_.size && held_ > *request_.size;
    bool stale = header_.size() == k_gguf_header_bytes && !is_gguf_header(header_);
    if (longer_than_expected || stale) {
      if (auto dropped = drop_held(); !dropped)
        return dropped;
    } else if (auto rehashed = rehash_held(); !rehashed) {
      return rehashed;
    }
    // Only a full header counts as checked here: after dropping, header_ is empty, and otherwise a
    // full header has just passed the GGUF test.
    header_checked_ = header_.size() == k_gguf_header_bytes;
  }
  if (auto moved = platform::seek_to(file_.get(), held_); !moved)
    return refuse(model_save_failure(moved.error()));
  // The meter starts at the held count, so the speed counts only new bytes.
  meter_.restart(settings_.clock->now(), held_);
  // Without an expected size the room is checked later, in begin, once the server gives a total.
  if (request_.size) {
    if (auto room = check_room(*request_.size); !room)
      return room;
  }
  report(true);
  return {};
}

// The hash of a download that goes on in the same run is kept; after a restart it is gone, and
// the part already here is read once to make it again.
std::expected<void, std::string> PartialModel::rehash_held() {
  if (!hash_)
    return {};
  // Reading starts from the beginning; prepare seeks back to the end afterwards.
  if (auto moved = platform::seek_to(file_.get(), 0); !moved)
    return refuse(model_save_failure(moved.error()));
  std::uint64_t read = 0;
  auto reading = platform::read_pieces(file_.get(), [&](std::string_view piece) {
    read += piece.size();
    return hash_->update(piece);
  });
  if (!reading)
    return refuse(model_save_failure(reading.error()));
  // held_ becomes the number of bytes actually read and hashed.
  held_ = read;
  return {};
}

std::expected<void, std::string> PartialModel::drop_held() {
  if (auto emptied = platform::empty_file(file_.get()); !emptied)
    return refuse(model_save_failure(emptied.error()));
  held_ = 0;
  flushed_ = 0;
  header_.clear();
  header_checked_ = false;
  if (hash_) {
    // The digest from finish is thrown away; only a failure stops the download.
    if (auto restarted = hash_->finish(); !restarted)
      return refuse(restarted.error());
  }
  return {};
}

std::expected<void, std::string> PartialModel::check_room(std::uint64_t whole) {
  // Example: whole 100 with 30 held needs 70; when more than whole is already held, zero is
  // needed.
  std::uint64_t needed = whole > held_ ? whole - held_ : 0;
  auto free = settings_.free_space(models_);
  // When the free space cannot be read, the writes themselves will tell.
  if (!free || *free >= needed)
    return {};
  return refuse(fmt::format(
      "There is not enough free disk space for this model: it needs {} more, and only {} is free.",
      readable_size(needed), readable_size(*free)));
}

std::expected<void, std::string> PartialModel::begin(std::uint64_t offset,
                                                     std::optional<std::uint64_t> total) {
  // Example: with 500 held, offset 500 continues, offset 0 means the server ignored the range so
  // the part is dropped and the meter restarted, and offset 200 is refused.
  if (offset != held_) {
    if (offset != 0)
      return refuse("The server sent a part of the file that does not follow what is here.");
    if (auto dropped = drop_held(); !dropped)
      return dropped;
    meter_.restart(settings_.clock->now(), 0);
  }
  if (total) {
    // A total that differs from the requested size marks the bytes as wrong.
    if (request_.size && *total != *request_.size) {
      return refuse_wrong(
          fmt::format("The file at this address has {} bytes, but {} were expected, so it was not "
                      "downloaded.",
                      *total, *request_.size));
    }
    if (*total < held_)
      return refuse_wrong("The file at this address is shorter than the part already here.");
    // With a requested size, prepare already checked the room for it, so only an unknown size is
    // checked here.
    bool checked = request_.size.has_value();
    total_ = total;
    if (!checked) {
      if (auto room = check_room(*total); !room)
        return room;
    }
  }
  report(true);
  return {};
}

std::expected<void, std::string> PartialModel::write(std::string_view bytes) {
  if (!header_checked_) {
    // Only enough bytes to complete the header are appended, so header_ never grows past the
    // header size.
    header_.append(bytes.substr(0, k_gguf_header_bytes - header_.size()));
    if (header_.size() == k_gguf_header_bytes) {
      if (!is_gguf_header(header_))
        return refuse_wrong(std::string(k_not_gguf));
      header_checked_ = true;
    }
  }
  // The bound is checked before writing, so an oversized piece never reaches the file. Example:
  // total 100, 90 held, and a 20-byte piece is refused.
  if (total_ && bytes.size() > *total_ - held_) {
    return refuse_wrong(fmt::format(
        "The file at this address is larger than the {} bytes expected, so it was deleted.",
        *total_));
  }
  if (auto written = platform::write_all(file_.get(), bytes); !written) {
    return refuse(
        fmt::format("Could not save the model ({}). Check that the disk has enough free space.",
                    written.error()));
  }
  // Only bytes that were written are hashed, keeping the hash in step with the file.
  if (hash_) {
    if (auto hashed = hash_->update(bytes); !hashed)
      return refuse(hashed.error());
  }
  held_ += bytes.size();
  // Writing back starts a stretch at a time while the bytes arrive, so the sync before the file
  // is named has little left to do.
  if (held_ - flushed_ >= k_write_back_stretch) {
    platform::start_write_back(file_.get(), flushed_, held_ - flushed_);
    flushed_ = held_;
  }
  report(false);
  return {};
}

std::expected<void, std::string> PartialModel::verify() {
  // A file shorter than the header never passed the header check, so it counts as not a model.
  if (!header_checked_)
    return refuse_wrong(std::string(k_not_gguf));
  if (total_ && held_ != *total_) {
    return refuse_wrong(
        fmt::format("The downloaded file has {} bytes, but {} were expected, so it was deleted.",
                    held_, *total_));
  }
  if (hash_) {
    auto digest = hash_->finish();
    if (!digest)
      return refuse(digest.error());
    // The requested checksum is lower-cased before it is compared with the digest text.
    if (*digest != lower_hex(*request_.sha256))
      return refuse_wrong(std::string(k_wrong_checksum));
  }
  return {};
}

std::expected<ModelInfo, std::string> PartialModel::publish() {
  // The bytes are synced before the rename, so the file is on disk before it appears under its
  // library name.
  if (auto synced = platform::sync_file(file_.get()); !synced)
    return std::unexpected(model_save_failure(synced.error()));
  auto destination = ReservedName::reserve(models_, request_.file_name);
  if (!destination)
    return std::unexpected(too_many_copies(request_.file_name));
  auto name = publish_under_free_name(
      models_, request_.file_name, *destination,
      [&](const std::string& candidate) -> std::expected<bool, std::string> {
        // rename_without_replacing returns false when the name exists, so publish_under_free_name
        // then moves on to the next free name.
        auto renamed = platform::rename_without_replacing(folder_fd_, partial_name_, candidate);
        if (!renamed)
          return std::unexpected(model_save_failure(renamed.error()));
        return renamed;
      });
  if (!name)
    return std::unexpected(name.error());
  // Marking the file published keeps discard from deleting it.
  published_ = true;
  platform::sync_folder(folder_fd_);
  // The total is set to the bytes held, so the last event shows the download as complete.
  total_ = held_;
  report(true);
  return ModelInfo{*name, platform::path_text((models_ / *name)), held_};
}

void PartialModel::discard() {
  if (!published_)
    (void)platform::remove_entry_at(folder_fd_, partial_name_);
}

void PartialModel::report(bool now) {
  platform::TimePoint time = settings_.clock->now();
  meter_.record(time, held_);
  // The meter records every call; pacing decides whether an event is due, and now forces one.
  bool due = pacing_.due(time, held_, total_);
  if (!now && !due)
    return;
  Json payload = Json::object();
  payload["address"] = request_.address;
  payload["name"] = request_.file_name;
  payload["bytes"] = held_;
  payload["total"] = total_ ? Json(*total_) : Json(nullptr);
  payload["speed"] = meter_.bytes_per_second();
  auto left = meter_.seconds_left(total_);
  payload["seconds_left"] = left ? Json(*left) : Json(nullptr);
  events_.emit("download_progress", payload);
}

}  // namespace pennowl::runtime
