/*
 * Keeps one saved slot state per model file in a private folder, as a pair of files named from the
 * model's path and stamp: the state, and a JSON note with its byte count and Checksum. keep turns
 * a state the host wrote under a new_state_name into such a pair, note first, and then prunes the
 * folder. take_out checks a pair and hard-links its state under a reading- name for the host to
 * read, and release removes that link afterwards. Temporary names carry the process id, so prune
 * can remove those left by processes that no longer run.
 */
#include "runtime/host/saved_reading.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "core/json.hpp"
#include "platform/file_descriptor.hpp"
#include "platform/file_io.hpp"
#include "platform/files.hpp"
#include "platform/path_text.hpp"
#include "platform/private_folder.hpp"
#include "platform/process.hpp"
#include "platform/user_folders.hpp"
#include "platform/utf8.hpp"

namespace pennowl::runtime {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view k_state_suffix = ".state";
constexpr std::string_view k_note_suffix = ".note";
// Names of states on their way in (the host writes them) and out (the host reads them):
// "{prefix}{pid}-{n}.state", removed by any process once that process no longer runs.
constexpr std::string_view k_saving_prefix = "saving-";
constexpr std::string_view k_reading_prefix = "reading-";
// Kept pairs are this prefix plus sixteen hex digits from reading_name, which never match the
// temporary prefixes, so prune can tell them apart.
constexpr std::string_view k_kept_prefix = "chat-";

// bits must lie between 1 and 63; only 31 is used.
std::uint64_t rotate_left(std::uint64_t value, int bits) {
  return (value << bits) | (value >> (64 - bits));
}

// Always sixteen lowercase digits, zero-padded, the form parse_hex requires.
std::string hex(std::uint64_t value) {
  return fmt::format("{:016x}", value);
}

// Accepts exactly sixteen hex digits and nothing else, so "ff" or a trailing space gives absent.
std::optional<std::uint64_t> parse_hex(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (error != std::errc() || end != text.data() + text.size() || text.size() != 16)
    return std::nullopt;
  return value;
}

// The atomic counter makes names unique within the process and the id makes them unique across
// processes, for example "saving-4242-0.state" and then "saving-4242-1.state". Both prefixes share
// one counter.
std::string temporary_name(std::string_view prefix) {
  static std::atomic<unsigned> counter{0};
  return fmt::format("{}{}-{}{}", prefix, platform::current_process_id(), counter++,
                     k_state_suffix);
}

// The process that holds a temporary name of ours, absent for any other name.
std::optional<platform::ProcessId> holder_of(std::string_view name) {
  // The id is the digits right after the prefix, up to the '-': "reading-17-3.state" gives 17. A
  // name without digits or with a non-positive id gives absent, and prune then leaves it alone.
  for (std::string_view prefix : {k_saving_prefix, k_reading_prefix}) {
    if (!name.starts_with(prefix) || !name.ends_with(k_state_suffix))
      continue;
    name.remove_prefix(prefix.size());
    platform::ProcessId pid = 0;
    auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (error != std::errc() || *end != '-' || pid <= 0)
      return std::nullopt;
    return pid;
  }
  return std::nullopt;
}

// The checksum and size of a file, read through the descriptor it was opened with.
std::optional<std::pair<std::uint64_t, std::uint64_t>> sum_of(const fs::path& file) {
  // Opening refuses a symbolic link, so a link in the folder is not followed. The size counts the
  // bytes actually summed rather than coming from metadata.
  auto fd = platform::open_for_reading(file, platform::AtLink::refuse);
  if (!fd)
    return std::nullopt;
  Checksum sum;
  std::uint64_t bytes = 0;
  auto read = platform::read_pieces(fd->get(), [&](std::string_view piece) {
    sum.add(piece);
    bytes += piece.size();
    return std::expected<void, std::string>{};
  });
  if (!read)
    return std::nullopt;
  return std::pair{sum.value(), bytes};
}

std::optional<ReadingNote> read_note(const fs::path& file) {
  auto text = platform::read_regular_file(file);
  if (!text)
    return std::nullopt;
  return parse_note(*text);
}

// Failures are ignored, since either file may already be missing.
void remove_pair(const fs::path& folder, const std::string& base) {
  (void)platform::remove_file(folder / (base + std::string(k_state_suffix)));
  (void)platform::remove_file(folder / (base + std::string(k_note_suffix)));
}

}  // namespace

void Checksum::mix(std::uint64_t word) {
  // Folds one 64-bit word into the running state by a multiply, a rotate and a multiply.
  state_ = rotate_left(state_ ^ (word * 0x87c37b91114253d5), 31) * 0x4cf5ad432745937f;
}

// Words are built little-endian whatever the platform, and leftover bytes carry across calls in
// pending_, so add("abc") followed by add("defgh") mixes the same word as add("abcdefgh").
void Checksum::add(std::string_view bytes) {
  length_ += bytes.size();
  // Bytes left over from the last piece first, then whole words, then what is left.
  while (pending_bytes_ != 0 && !bytes.empty()) {
    pending_ |= std::uint64_t{static_cast<unsigned char>(bytes.front())} << (8 * pending_bytes_);
    bytes.remove_prefix(1);
    if (++pending_bytes_ == 8) {
      mix(pending_);
      pending_ = 0;
      pending_bytes_ = 0;
    }
  }
  while (bytes.size() >= 8) {
    std::uint64_t word = 0;
    for (unsigned i = 0; i < 8; ++i)
      word |= std::uint64_t{static_cast<unsigned char>(bytes[i])} << (8 * i);
    mix(word);
    bytes.remove_prefix(8);
  }
  for (char c : bytes)
    pending_ |= std::uint64_t{static_cast<unsigned char>(c)} << (8 * pending_bytes_++);
}

// Leaves the object unchanged: a trailing partial word is mixed into a copy. The total length is
// folded in, so "a" and "a\0" differ even though their pending words are equal; the shifts and
// multiplies then spread the bits.
std::uint64_t Checksum::value() const {
  std::uint64_t value = state_;
  if (pending_bytes_ != 0)
    value = rotate_left(value ^ (pending_ * 0x87c37b91114253d5), 31) * 0x4cf5ad432745937f;
  value ^= length_;
  value ^= value >> 33;
  value *= 0xff51afd7ed558ccd;
  value ^= value >> 33;
  value *= 0xc4ceb9fe1a85ec53;
  value ^= value >> 33;
  return value;
}

std::string encode_note(const ReadingNote& note) {
  Json value = Json::object();
  value["model"] = note.model;
  value["device"] = static_cast<std::uint64_t>(note.stamp.device);
  value["inode"] = static_cast<std::uint64_t>(note.stamp.inode);
  value["size"] = static_cast<std::int64_t>(note.stamp.size);
  value["modified_ns"] = note.stamp.modified_ns;
  value["bytes"] = note.bytes;
  value["sum"] = hex(note.sum);
  value["prompt"] = note.prompt;
  return encode_json(value);
}

// The note is refused whole unless every field is present with its type. Nonnegative JSON numbers
// parse as unsigned, so a negative device, inode, size or byte count is refused, while modified_ns
// may be negative.
std::optional<ReadingNote> parse_note(std::string_view text) {
  auto value = parse_json(text);
  if (!value || !value->is_object())
    return std::nullopt;
  const Json& object = *value;
  auto unsigned_of = [&object](const char* key) -> std::optional<std::uint64_t> {
    if (!object.contains(key) || !object[key].is_number_unsigned())
      return std::nullopt;
    return object[key].get<std::uint64_t>();
  };
  auto device = unsigned_of("device");
  auto inode = unsigned_of("inode");
  auto size = unsigned_of("size");
  auto bytes = unsigned_of("bytes");
  bool texts = object.contains("model") && object["model"].is_string() && object.contains("sum") &&
               object["sum"].is_string() && object.contains("prompt") &&
               object["prompt"].is_string() && object.contains("modified_ns") &&
               object["modified_ns"].is_number_integer();
  if (!device || !inode || !size || !bytes || !texts)
    return std::nullopt;
  auto sum = parse_hex(object["sum"].get<std::string>());
  if (!sum)
    return std::nullopt;
  ReadingNote note;
  note.model = object["model"].get<std::string>();
  note.stamp.device = static_cast<dev_t>(*device);
  note.stamp.inode = static_cast<ino_t>(*inode);
  note.stamp.size = static_cast<off_t>(*size);
  note.stamp.modified_ns = object["modified_ns"].get<std::int64_t>();
  note.bytes = *bytes;
  note.sum = *sum;
  note.prompt = object["prompt"].get<std::string>();
  return note;
}

// Hashes the path's bytes and every stamp field, so a changed or replaced file gets another name,
// and its old pair is found only by prune or remove_model.
std::string reading_name(const fs::path& model, const FileStamp& stamp) {
  Checksum sum;
  sum.add(platform::path_bytes(model));
  sum.add(fmt::format("\n{}\n{}\n{}\n{}", static_cast<std::uint64_t>(stamp.device),
                      static_cast<std::uint64_t>(stamp.inode),
                      static_cast<std::int64_t>(stamp.size), stamp.modified_ns));
  return std::string(k_kept_prefix) + hex(sum.value());
}

std::optional<fs::path> SavedReadings::default_folder() {
  std::optional<fs::path> cache = platform::user_cache_folder("Pennowl");
  if (!cache)
    return std::nullopt;
  return *cache / "readings";
}

std::unique_lock<std::mutex> SavedReadings::hold() {
  // One mutex for the whole process, shared by every SavedReadings object.
  static std::mutex folder_mutex;
  return std::unique_lock(folder_mutex);
}

// The parent folder is made private first; a failure there returns before the folder itself is
// touched.
std::expected<void, std::string> SavedReadings::prepare() const {
  // The folder above holds nothing of anyone else's either.
  if (auto made = platform::ensure_private_folder(folder_.parent_path()); !made)
    return made;
  return platform::ensure_private_folder(folder_);
}

std::string SavedReadings::new_state_name() {
  return temporary_name(k_saving_prefix);
}

std::expected<void, std::string> SavedReadings::keep(const std::string& written,
                                                     const fs::path& model, const FileStamp& stamp,
                                                     const std::string& prompt) const {
  fs::path state = folder_ / written;
  // The host writes with the umask's permissions.
  if (auto made_private = platform::set_permissions(state, 0600); !made_private) {
    (void)platform::remove_file(state);
    return made_private;
  }
  // On failure the written state is removed, so no unsummed file stays under a temporary name.
  auto sum = sum_of(state);
  if (!sum) {
    (void)platform::remove_file(state);
    return std::unexpected(std::string("the saved state could not be read"));
  }
  // Fields go in ReadingNote's order (model, stamp, bytes, sum, prompt); sum_of gives the pair
  // (sum, bytes), hence second before first.
  ReadingNote note{model.string(), stamp, sum->second, sum->first, prompt};
  std::string base = reading_name(model, stamp);
  // If the folder cannot be opened, its error stands for the note's and nothing is renamed.
  auto folder = platform::open_folder(folder_);
  // The note first: a state is never in place without the note that checks it.
  auto noted = folder
                   ? platform::write_by_rename_at(folder->get(), base + std::string(k_note_suffix),
                                                  encode_note(note), 0600)
                   : std::unexpected(folder.error());
  std::error_code renaming;
  // The state takes its kept name only after the note is written. Stopping between the two leaves
  // a note beside an old state or none, and take_out then refuses it.
  if (noted)
    fs::rename(state, folder_ / (base + std::string(k_state_suffix)), renaming);
  if (!noted || renaming) {
    (void)platform::remove_file(state);
    // The error is the rename's when the note was written, else the note's.
    return std::unexpected(noted ? platform::error_code_text(renaming) : noted.error());
  }
  // Prunes after every keep, so the size limit also counts the state just kept.
  prune();
  return {};
}

std::optional<SavedReadings::Restorable> SavedReadings::take_out(const fs::path& model,
                                                                 const FileStamp& stamp) const {
  std::string base = reading_name(model, stamp);
  fs::path state = folder_ / (base + std::string(k_state_suffix));
  auto note = read_note(folder_ / (base + std::string(k_note_suffix)));
  if (!note) {
    // Without a readable note the state cannot be checked, so it is removed; symlink_status finds
    // it even when it is a link.
    if (fs::exists(fs::symlink_status(state)))
      remove_pair(folder_, base);
    return std::nullopt;
  }
  // A matching name is not enough: the note must give the same path and stamp, else the pair goes.
  if (note->model != model.string() || note->stamp != stamp) {
    remove_pair(folder_, base);
    return std::nullopt;
  }
  // A name of its own, so a state put in its place meanwhile by another process is not read
  // half-checked: states are only ever replaced whole, by a rename.
  std::string name = temporary_name(k_reading_prefix);
  fs::path taken = folder_ / name;
  std::error_code linking;
  // The link holds the state's data as it is now, and a later rename over the kept name leaves the
  // link on the old data, so the sum and the host read the same bytes. If the link cannot be made,
  // as when no state exists, this returns absent and leaves the note in place.
  fs::create_hard_link(state, taken, linking);
  if (linking)
    return std::nullopt;
  auto sum = sum_of(taken);
  // A wrong sum or size removes both the link and the pair.
  if (!sum || sum->first != note->sum || sum->second != note->bytes) {
    (void)platform::remove_file(taken);
    remove_pair(folder_, base);
    return std::nullopt;
  }
  return Restorable{std::move(name), std::move(note->prompt)};
}

// Only the link goes; the kept pair stays for the next restart.
void SavedReadings::release(const Restorable& taken) const {
  (void)platform::remove_file(folder_ / taken.name);
}

void SavedReadings::discard(const fs::path& model, const FileStamp& stamp) const {
  remove_pair(folder_, reading_name(model, stamp));
}

// Goes by the notes rather than the names, so it finds the pairs of every stamp the file has had.
// Paths are compared after lexical normalisation only, and a missing folder simply yields no
// entries.
void SavedReadings::remove_model(const fs::path& model) const {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder_, error)) {
    std::string name = entry.path().filename().string();
    if (!name.ends_with(k_note_suffix))
      continue;
    auto note = read_note(entry.path());
    if (note && fs::path(note->model).lexically_normal() == model.lexically_normal())
      remove_pair(folder_, name.substr(0, name.size() - k_note_suffix.size()));
  }
}

// A folder that does not exist is not an error here.
std::expected<void, std::string> SavedReadings::remove_all() const {
  std::error_code error;
  fs::remove_all(folder_, error);
  if (error)
    return std::unexpected(error.message());
  return {};
}

// One pass over the folder: temporary files of processes that are gone are removed, and each kept
// state is checked against its note, against the model file's stamp now, and against the name that
// both should give. Survivors are collected with their size and write time for the limit.
void SavedReadings::prune() const {
  struct Kept {
    std::string base;
    std::uint64_t bytes = 0;
    fs::file_time_type written;
  };
  std::vector<Kept> kept;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder_, error)) {
    std::string name = entry.path().filename().string();
    // Temporary files of a running process, this one included, may still be in use by a host, so
    // they stay.
    if (auto holder = holder_of(name)) {
      if (!platform::process_is_running(*holder))
        (void)platform::remove_file(entry.path());
      continue;
    }
    if (!name.starts_with(k_kept_prefix) || !name.ends_with(k_state_suffix))
      continue;
    std::string base = name.substr(0, name.size() - k_state_suffix.size());
    auto note = read_note(folder_ / (base + std::string(k_note_suffix)));
    // stamp_of reads the model file as it is now, so a file that was changed or removed gives
    // another stamp and its pair goes.
    if (!note || stamp_of(note->model) != note->stamp ||
        base != reading_name(note->model, note->stamp)) {
      remove_pair(folder_, base);
      continue;
    }
    std::error_code ignored;
    kept.push_back({base, entry.file_size(ignored), entry.last_write_time(ignored)});
  }
  // The newest first; whatever passes the limit goes.
  std::sort(kept.begin(), kept.end(),
            [](const Kept& a, const Kept& b) { return a.written > b.written; });
  // Sizes add up from the newest. Once the running total passes limit_, that state and every older
  // one are removed: with a 2 GiB limit and states of 1.5, 0.4 and 0.3 GiB, newest first, only the
  // 0.3 GiB one goes.
  std::uint64_t total = 0;
  for (const Kept& state : kept) {
    total += state.bytes;
    if (total > limit_)
      remove_pair(folder_, state.base);
  }
}

}  // namespace pennowl::runtime
