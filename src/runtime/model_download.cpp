/*
 * Downloads a GGUF model file into the models folder through a hidden partial file that outlives
 * failures, so a later try can resume it. download_model checks the file name and checksum text,
 * registers the address in a process-wide table so cancel_download can signal it, and takes a file
 * lock on the partial file so no other process writes it at the same time. PartialModel is the
 * transfer sink: prepare takes up leftover bytes, begin and write check offset, header, size and
 * free room while hashing, verify checks the size and checksum, and publish renames the file to a
 * free name in the library. Wrong bytes and cancelled downloads are deleted; bytes stopped by a
 * network or disk failure are kept.
 */
#include "runtime/model_download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "platform/ascii.hpp"
#include "platform/file_descriptor.hpp"
#include "platform/file_lock.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/sha256.hpp"
#include "platform/utf8.hpp"
#include "runtime/download_progress.hpp"
#include "runtime/library_names.hpp"
#include "runtime/model_library.hpp"

namespace pennowl::runtime {

namespace {

namespace fs = std::filesystem;
using platform::FileDescriptor;

// A partial name is this prefix, a key made from the address, and the suffix;
// is_partial_download_name matches on prefix and suffix alone, so a sweep finds these files
// without knowing their addresses.
constexpr std::string_view k_partial_prefix = ".download-";
constexpr std::string_view k_partial_suffix = ".part";
// Hexadecimal digits of the address's SHA-256 in a partial file's name.
constexpr size_t k_partial_key_length = 32;
// Longest model file name accepted, in bytes.
constexpr size_t k_longest_file_name = 255;
// Once this many bytes (32 MiB) are written past the last write-back request, write asks the
// system to start writing them to disk.
constexpr std::uint64_t k_write_back_stretch = 32 * 1024 * 1024;

// Texts shown to the user; k_not_gguf and k_wrong_checksum go out through refuse_wrong, so the
// partial file is deleted after them.
constexpr std::string_view k_not_gguf = "This address does not give a GGUF model file.";
constexpr std::string_view k_cancelled = "The download was cancelled.";
constexpr std::string_view k_running_here = "This model is already being downloaded.";
constexpr std::string_view k_running_elsewhere =
    "This model is already being downloaded in another Pennowl window.";
constexpr std::string_view k_wrong_checksum =
    "The downloaded file does not match its SHA-256 checksum, so it was deleted. The address "
    "may give another file than the one expected.";

// A size as the page shows sizes: 1024 to a unit, up to two decimals.
std::string readable_size(std::uint64_t bytes) {
  static constexpr std::array<std::string_view, 5> k_units = {"B", "KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes);
  size_t unit = 0;
  // Divides by 1024 until the value is under 1024 or the unit is TB; e.g. 1,610,612,736 bytes is
  // divided three times to 1.5 and unit GB.
  while (value >= 1024 && unit + 1 < k_units.size()) {
    value /= 1024;
    ++unit;
  }
  // Plain bytes print as a whole number, e.g. "512 B".
  if (unit == 0)
    return fmt::format("{} B", bytes);
  // Trailing zeros and then a bare point are cut, so 1.50 prints as "1.5 GB" and 2.00 as "2 KB".
  std::string text = fmt::format("{:.2f}", value);
  while (text.ends_with('0')) text.pop_back();
  if (text.ends_with('.'))
    text.pop_back();
  return fmt::format("{} {}", text, k_units[unit]);
}

std::string save_failure(std::string_view os_error) {
  return fmt::format("Could not save the model: {}", os_error);
}

// The downloads of this process, by address, so a cancel can reach them.
class RunningDownloads {
 public:
  // While an Entry lives its address is in the table; the destructor removes it, so every return
  // from download_model frees the address for a new download. It cannot be copied, so finish runs
  // once.
  class Entry {
   public:
    Entry(RunningDownloads& owner, std::string address,
          std::shared_ptr<platform::CancelSignal> signal)
        : owner_(owner), address_(std::move(address)), signal_(std::move(signal)) {}
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    ~Entry() { owner_.finish(address_); }
    platform::CancelSignal& signal() const { return *signal_; }

   private:
    RunningDownloads& owner_;
    std::string address_;
    std::shared_ptr<platform::CancelSignal> signal_;
  };

  // Nothing when a download of the address runs already.
  std::unique_ptr<Entry> begin(const std::string& address) {
    auto signal = std::make_shared<platform::CancelSignal>();
    std::lock_guard lock(mutex_);
    // emplace leaves the map unchanged when the address is already there, which is how a second
    // download of the same address gets null.
    if (!running_.emplace(address, signal).second)
      return nullptr;
    return std::make_unique<Entry>(*this, address, std::move(signal));
  }

  // False when no download of the address runs here.
  bool cancel(const std::string& address) {
    // The signal is copied out under the lock and cancel() is called after the lock is released;
    // the shared_ptr keeps the signal alive if the download ends and erases its entry in between.
    std::shared_ptr<platform::CancelSignal> signal;
    {
      std::lock_guard lock(mutex_);
      auto found = running_.find(address);
      if (found == running_.end())
        return false;
      signal = found->second;
    }
    signal->cancel();
    return true;
  }

  // Same pattern for every running download; remove_partial_downloads calls it before it deletes
  // files.
  void cancel_all() {
    std::vector<std::shared_ptr<platform::CancelSignal>> signals;
    {
      std::lock_guard lock(mutex_);
      for (const auto& [address, signal] : running_) signals.push_back(signal);
    }
    for (const auto& signal : signals) signal->cancel();
  }

 private:
  void finish(const std::string& address) {
    std::lock_guard lock(mutex_);
    running_.erase(address);
  }

  std::mutex mutex_;
  // At most one entry per address, holding the cancel signal of the download running for it.
  std::map<std::string, std::shared_ptr<platform::CancelSignal>> running_;
};

RunningDownloads& running_downloads() {
  // Function-local static, built on first use and shared by every caller in the process.
  static RunningDownloads downloads;
  return downloads;
}

// The expected checksum is compared in lower-case letters, whatever case the request gave.
std::string lower_hex(std::string text) {
  for (char& c : text) c = platform::ascii_lower(c);
  return text;
}

// The partial file of one download while it runs: the bytes so far, checked as they arrive.
class PartialModel final : public platform::TransferSink {
 public:
  // Keeps references to request, events and settings, which download_model keeps alive for the
  // whole run. total_ starts as the request's expected size and begin may fill it from the server.
  PartialModel(fs::path models, int folder_fd, std::string partial_name, FileDescriptor file,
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

  // begin accepts only this offset, or a restart at zero.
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
  // The text is recorded so run_download can return it instead of the fetcher's own error.
  std::unexpected<std::string> refuse(std::string text) {
    refusal_ = text;
    return std::unexpected(std::move(text));
  }
  // Marking the bytes wrong makes download_model delete the partial file.
  std::unexpected<std::string> refuse_wrong(std::string text) {
    wrong_ = true;
    return refuse(std::move(text));
  }
  std::expected<void, std::string> drop_held();
  std::expected<void, std::string> rehash_held();
  std::expected<void, std::string> check_room(std::uint64_t whole);
  void report(bool now);

  fs::path models_;
  int folder_fd_;
  std::string partial_name_;
  FileDescriptor file_;
  const DownloadRequest& request_;
  core::EventSink& events_;
  const DownloadSettings& settings_;

  std::uint64_t held_ = 0;
  // Expected whole size, from the request or else from the server's begin; empty while unknown.
  std::optional<std::uint64_t> total_;
  // The file's first bytes, until there are enough to check the header.
  std::string header_;
  bool header_checked_ = false;
  // Present only when the request gives a checksum.
  std::unique_ptr<platform::BackgroundSha256> hash_;
  // Written bytes up to here have been handed to the system to write back.
  std::uint64_t flushed_ = 0;
  bool wrong_ = false;
  // Set after the rename, so discard does not unlink a name that now belongs to the library.
  bool published_ = false;
  std::optional<std::string> refusal_;
  // The meter gives speed and time left; pacing decides when an unforced report is due.
  TransferMeter meter_;
  ProgressPacing pacing_;
};

std::expected<void, std::string> PartialModel::prepare() {
  // The locked file may hold bytes from an earlier run; their count becomes the starting point.
  auto status = platform::regular_file_status(file_.get());
  if (!status)
    return refuse(save_failure(status.error()));
  held_ = static_cast<std::uint64_t>(status->st_size);
  // The hasher exists before leftover bytes are read, since rehash_held feeds them into it.
  if (request_.sha256) {
    auto hash = platform::BackgroundSha256::create();
    if (!hash)
      return refuse(hash.error());
    hash_ = std::move(*hash);
  }
  if (held_ > 0) {
    // Reads up to a header's length from offset 0 without moving the file position.
    std::array<char, k_gguf_header_bytes> first{};
    ssize_t got = ::pread(file_.get(), first.data(), first.size(), 0);
    if (got < 0)
      return refuse(save_failure(platform::last_os_error_text()));
    header_.assign(first.data(), static_cast<size_t>(got));
    // Leftovers are dropped when longer than the expected size, or when a full header is there and
    // it is not GGUF; a leftover too short for a full header is kept and its header completed by
    // write. Kept leftovers are hashed again.
    bool longer_than_expected = request_.size && held_ > *request_.size;
    bool stale = header_.size() == k_gguf_header_bytes && !is_gguf_header(header_);
    if (longer_than_expected || stale) {
      if (auto dropped = drop_held(); !dropped)
        return dropped;
    } else if (auto rehashed = rehash_held(); !rehashed) {
      return rehashed;
    }
    // True only with a full, already checked header; after a drop header_ is empty, so this is
    // false.
    header_checked_ = header_.size() == k_gguf_header_bytes;
  }
  // Whichever path was taken above, writes must append after the held bytes.
  if (::lseek(file_.get(), static_cast<off_t>(held_), SEEK_SET) < 0)
    return refuse(save_failure(platform::last_os_error_text()));
  // Restarting from held_ keeps resumed bytes out of the speed.
  meter_.restart(settings_.clock->now(), held_);
  // Room is checked now only if the size is known in advance; otherwise begin checks it once the
  // server gives a total.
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
  if (::lseek(file_.get(), 0, SEEK_SET) < 0)
    return refuse(save_failure(platform::last_os_error_text()));
  // held_ is set from the bytes actually read, so the hash covers exactly held_ bytes.
  std::uint64_t read = 0;
  auto reading = platform::read_pieces(file_.get(), [&](std::string_view piece) {
    read += piece.size();
    return hash_->update(piece);
  });
  if (!reading)
    return refuse(save_failure(reading.error()));
  held_ = read;
  return {};
}

// Empties the file and resets all state that described its bytes; the hasher's current digest is
// finished and its value left unused.
std::expected<void, std::string> PartialModel::drop_held() {
  if (::ftruncate(file_.get(), 0) != 0 || ::lseek(file_.get(), 0, SEEK_SET) < 0)
    return refuse(save_failure(platform::last_os_error_text()));
  held_ = 0;
  flushed_ = 0;
  header_.clear();
  header_checked_ = false;
  if (hash_) {
    if (auto restarted = hash_->finish(); !restarted)
      return refuse(restarted.error());
  }
  return {};
}

std::expected<void, std::string> PartialModel::check_room(std::uint64_t whole) {
  // What is still to come; e.g. 4 GiB expected with 1 GiB held needs 3 GiB free, and a held size
  // at or past the whole needs nothing.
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
  // A different offset is accepted only as zero, the whole file sent again; the held bytes are
  // dropped and the meter restarted. Any other offset would leave a gap or an overlap.
  if (offset != held_) {
    if (offset != 0)
      return refuse("The server sent a part of the file that does not follow what is here.");
    if (auto dropped = drop_held(); !dropped)
      return dropped;
    meter_.restart(settings_.clock->now(), 0);
  }
  if (total) {
    // Both refusals below count as wrong bytes: a total unlike the requested size, or one below
    // held_, means the leftover cannot belong to this file.
    if (request_.size && *total != *request_.size) {
      return refuse_wrong(
          fmt::format("The file at this address has {} bytes, but {} were expected, so it was not "
                      "downloaded.",
                      *total, *request_.size));
    }
    if (*total < held_)
      return refuse_wrong("The file at this address is shorter than the part already here.");
    // With a requested size, prepare already checked the room; only a total first learnt here is
    // checked now.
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
    // Only the bytes still missing from the header are collected; once it is full, a non-GGUF
    // header stops the download as wrong.
    header_.append(bytes.substr(0, k_gguf_header_bytes - header_.size()));
    if (header_.size() == k_gguf_header_bytes) {
      if (!is_gguf_header(header_))
        return refuse_wrong(std::string(k_not_gguf));
      header_checked_ = true;
    }
  }
  // prepare and begin keep held_ at or below total_, so this subtraction cannot wrap; a chunk that
  // would pass total_ is refused.
  if (total_ && bytes.size() > *total_ - held_) {
    return refuse_wrong(fmt::format(
        "The file at this address is larger than the {} bytes expected, so it was deleted.",
        *total_));
  }
  // A failed write is not wrong bytes, so the partial file is kept for a later try.
  if (auto written = platform::write_all(file_.get(), bytes); !written) {
    return refuse(
        fmt::format("Could not save the model ({}). Check that the disk has enough free space.",
                    written.error()));
  }
  // Hashing follows the write, so the digest covers only bytes that reached the file.
  if (hash_) {
    if (auto hashed = hash_->update(bytes); !hashed)
      return refuse(hashed.error());
  }
  held_ += bytes.size();
  // Writing back starts a stretch at a time while the bytes arrive, so the sync before the file
  // is named has little left to do.
  if (held_ - flushed_ >= k_write_back_stretch) {
    ::sync_file_range(file_.get(), static_cast<off_t>(flushed_),
                      static_cast<off_t>(held_ - flushed_), SYNC_FILE_RANGE_WRITE);
    flushed_ = held_;
  }
  // Unforced: an event goes out only when pacing says one is due.
  report(false);
  return {};
}

std::expected<void, std::string> PartialModel::verify() {
  // A file that never reached a full, valid header, an empty one included, is not a model.
  if (!header_checked_)
    return refuse_wrong(std::string(k_not_gguf));
  // A known size must be met exactly, so a transfer that ended short is caught here.
  if (total_ && held_ != *total_) {
    return refuse_wrong(
        fmt::format("The downloaded file has {} bytes, but {} were expected, so it was deleted.",
                    held_, *total_));
  }
  if (hash_) {
    auto digest = hash_->finish();
    if (!digest)
      return refuse(digest.error());
    if (*digest != lower_hex(*request_.sha256))
      return refuse_wrong(std::string(k_wrong_checksum));
  }
  return {};
}

std::expected<ModelInfo, std::string> PartialModel::publish() {
  // The data reaches the disk before the rename, so the library never shows a name whose bytes are
  // still unwritten.
  if (::fsync(file_.get()) != 0)
    return std::unexpected(save_failure(platform::last_os_error_text()));
  auto destination = ReservedName::reserve(models_, request_.file_name);
  if (!destination)
    return std::unexpected(too_many_copies(request_.file_name));
  // The partial file is renamed to the candidate name offered, by a rename asked not to replace an
  // existing file.
  auto name = publish_under_free_name(
      models_, request_.file_name, *destination,
      [&](const std::string& candidate) -> std::expected<bool, std::string> {
        auto renamed = platform::rename_without_replacing(folder_fd_, partial_name_, candidate);
        if (!renamed)
          return std::unexpected(save_failure(renamed.error()));
        return renamed;
      });
  if (!name)
    return std::unexpected(name.error());
  // The folder sync keeps the rename itself; total_ is set to held_ so the last report has bytes
  // equal to total.
  published_ = true;
  platform::sync_folder(folder_fd_);
  total_ = held_;
  report(true);
  return ModelInfo{*name, platform::lossy_utf8((models_ / *name).native()), held_};
}

void PartialModel::discard() {
  // A published file keeps its new name.
  if (!published_)
    ::unlinkat(folder_fd_, partial_name_.c_str(), 0);
}

void PartialModel::report(bool now) {
  platform::TimePoint time = settings_.clock->now();
  // Every call feeds the meter, even when no event goes out.
  meter_.record(time, held_);
  bool due = pacing_.due(time, held_, total_);
  if (!now && !due)
    return;
  Json payload = Json::object();
  payload["address"] = request_.address;
  payload["name"] = request_.file_name;
  payload["bytes"] = held_;
  // Unknown total and time left go out as JSON null.
  payload["total"] = total_ ? Json(*total_) : Json(nullptr);
  payload["speed"] = meter_.bytes_per_second();
  auto left = meter_.seconds_left(total_);
  payload["seconds_left"] = left ? Json(*left) : Json(nullptr);
  events_.emit("download_progress", payload);
}

std::expected<ModelInfo, std::string> run_download(PartialModel& partial, ModelFetcher& fetcher,
                                                   platform::CancelSignal& cancel) {
  if (auto prepared = partial.prepare(); !prepared)
    return std::unexpected(prepared.error());
  auto fetched = fetcher.fetch(partial, cancel);
  // When the sink stopped the transfer, its own text replaces the fetcher's error.
  if (!fetched)
    return std::unexpected(partial.refusal().value_or(fetched.error()));
  if (auto verified = partial.verify(); !verified)
    return std::unexpected(verified.error());
  // A cancel that came after the last byte still keeps the file from being published.
  if (cancel.cancelled())
    return std::unexpected(std::string(k_cancelled));
  return partial.publish();
}

std::optional<FileDescriptor> open_models_folder(const fs::path& models) {
  // O_PATH opens the folder only as an anchor for the *at calls and the lock, so they act on this
  // folder even if its path changes.
  FileDescriptor folder(::open(models.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid())
    return std::nullopt;
  return folder;
}

bool is_partial_download_name(std::string_view name) {
  return name.starts_with(k_partial_prefix) && name.ends_with(k_partial_suffix);
}

}  // namespace

bool is_plain_model_file_name(std::string_view name) {
  // The two-byte view lets the NUL be searched for alongside the slash; a leading dot is refused,
  // which also keeps partial names out.
  return !name.empty() && name.size() <= k_longest_file_name && !name.starts_with('.') &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos &&
         is_model_name(name);
}

bool is_gguf_header(std::string_view first_bytes) {
  // "GGUF", then a 32-bit little-endian version at bytes 4 to 7 that must be 2 or 3; e.g. bytes 03
  // 00 00 00 give 3.
  if (first_bytes.size() < k_gguf_header_bytes || !first_bytes.starts_with("GGUF"))
    return false;
  std::uint32_t version = 0;
  for (size_t i = 0; i < 4; ++i)
    version |= static_cast<std::uint32_t>(static_cast<unsigned char>(first_bytes[4 + i]))
               << (8 * i);
  return version == 2 || version == 3;
}

std::string partial_download_name(std::string_view address) {
  // A hash failure (the library out of memory) still gives a stable name for the address.
  auto digest = platform::sha256_hex(address);
  // The same address always gives the same name, which lets a later run resume the file and
  // cancel_download find it.
  std::string key = digest ? digest->substr(0, k_partial_key_length)
                           : fmt::format("{:016x}", std::hash<std::string_view>()(address));
  return fmt::format("{}{}{}", k_partial_prefix, key, k_partial_suffix);
}

DownloadSettings default_download_settings() {
  return DownloadSettings{platform::free_disk_space, &platform::system_clock()};
}

std::expected<ModelInfo, std::string> download_model(const DownloadRequest& request,
                                                     ModelFetcher& fetcher, core::EventSink& events,
                                                     const DownloadSettings& settings) {
  if (!is_plain_model_file_name(request.file_name)) {
    return std::unexpected(fmt::format("\"{}\" is not a .gguf model file name.",
                                       platform::lossy_utf8(request.file_name)));
  }
  if (request.sha256 && !platform::is_sha256_hex(*request.sha256)) {
    return std::unexpected(
        std::string("A SHA-256 checksum is 64 characters, each a digit or a letter from a to f."));
  }
  // Registered here first, so a second call in this process for the same address fails before
  // touching the file.
  auto running = running_downloads().begin(request.address);
  if (!running)
    return std::unexpected(std::string(k_running_here));

  fs::path models = models_folder();
  if (auto created = make_models_folder(); !created)
    return std::unexpected("Could not create the models folder: " + created.error());
  auto folder = open_models_folder(models);
  if (!folder)
    return std::unexpected(save_failure(platform::last_os_error_text()));
  std::string partial_name = partial_download_name(request.address);
  // The lock guards across processes: an empty result means another process holds the file.
  auto locked = platform::open_locked_file(folder->get(), partial_name, 0644);
  if (!locked)
    return std::unexpected(save_failure(locked.error()));
  if (!*locked)
    return std::unexpected(std::string(k_running_elsewhere));

  // The partial borrows the folder's descriptor; both live to the end of this function.
  PartialModel partial(models, folder->get(), partial_name, std::move(**locked), request, events,
                       settings);
  platform::CancelSignal& cancel = running->signal();
  auto model = run_download(partial, fetcher, cancel);
  if (model)
    return model;
  // A cancelled download loses its bytes whatever stopped it.
  if (cancel.cancelled()) {
    partial.discard();
    return std::unexpected(std::string(k_cancelled));
  }
  // What the network or the disk stopped is kept for the next try; wrong bytes are not.
  if (partial.is_wrong() || partial.held() == 0)
    partial.discard();
  return model;
}

std::expected<void, std::string> cancel_download(const std::string& address) {
  // A download running here is only signalled; its own download_model call deletes the file.
  // Otherwise a leftover is deleted here, only once its lock is taken.
  if (running_downloads().cancel(address))
    return {};
  auto folder = open_models_folder(models_folder());
  if (!folder)
    return {};
  std::string name = partial_download_name(address);
  struct stat status {};
  if (::fstatat(folder->get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
    return {};  // nothing left behind
  auto locked = platform::open_locked_file(folder->get(), name, 0644);
  if (!locked)
    return std::unexpected("Could not remove the unfinished download: " + locked.error());
  if (!*locked) {
    return std::unexpected(
        std::string("This model is being downloaded in another Pennowl window; cancel it there."));
  }
  // ENOENT is accepted: the file went away between the checks.
  if (::unlinkat(folder->get(), name.c_str(), 0) != 0 && errno != ENOENT) {
    return std::unexpected("Could not remove the unfinished download: " +
                           platform::last_os_error_text());
  }
  return {};
}

std::expected<unsigned, std::string> remove_partial_downloads() {
  // Running downloads here delete their own files as they stop.
  running_downloads().cancel_all();
  fs::path models = models_folder();
  auto folder = open_models_folder(models);
  if (!folder)
    return 0u;
  std::error_code error;
  std::vector<std::string> names;
  // Names are collected first and removed after, so the folder is not changed while it is listed;
  // a read error ends the listing with what was found.
  for (fs::directory_iterator entries(models, error), end; !error && entries != end;
       entries.increment(error)) {
    std::string name = entries->path().filename().native();
    if (is_partial_download_name(name))
      names.push_back(std::move(name));
  }
  unsigned removed = 0;
  for (const std::string& name : names) {
    // A download still holds its file: one of this process that is stopping removes it itself,
    // one of another process goes on.
    auto locked = platform::open_locked_file(folder->get(), name, 0644);
    // A file whose lock fails or is held elsewhere is skipped.
    if (!locked || !*locked)
      continue;
    if (::unlinkat(folder->get(), name.c_str(), 0) == 0)
      ++removed;
  }
  return removed;
}

}  // namespace pennowl::runtime
