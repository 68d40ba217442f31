#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/host/state.hpp"

// The chat slot's reading kept across host restarts. The host writes the state of its chat slot
// into a private cache folder when it stops, and a new host of the same model file reads it back,
// so the first message after a restart reads only what is new. Beside each state lies a note
// naming the model file it belongs to (path, device, inode, size, modification time), the
// state's size and checksum, and the prompt it holds: a state of another model, a damaged or a
// cut-short one is never given to a host.

namespace pennowl::runtime {

// A checksum of bytes given in pieces, however they are cut: to notice a damaged file, not a
// forged one (the folder is private).
class Checksum {
 public:
  void add(std::string_view bytes);
  std::uint64_t value() const;

 private:
  void mix(std::uint64_t word);

  std::uint64_t state_ = 0x9e3779b97f4a7c15;
  std::uint64_t pending_ = 0;
  unsigned pending_bytes_ = 0;
  std::uint64_t length_ = 0;
};

// What the note beside a saved state says.
struct ReadingNote {
  std::string model;  // the model file's path
  FileStamp stamp;
  std::uint64_t bytes = 0;
  std::uint64_t sum = 0;
  std::string prompt;  // the prompt the slot read last ("" when not known)
  bool operator==(const ReadingNote&) const = default;
};
std::string encode_note(const ReadingNote& note);
std::optional<ReadingNote> parse_note(std::string_view text);

// The base name of the saved state of one model file as it is now: another file, or the same
// file changed, gets another name.
std::string reading_name(const std::filesystem::path& model, const FileStamp& stamp);

// The saved readings in one folder ($XDG_CACHE_HOME/Pennowl/readings), whose states together stay
// under a size limit. Every change of the folder by this process is made under one lock, which
// the host's keeper also holds while the host writes a state into it.
class SavedReadings {
 public:
  SavedReadings(std::filesystem::path folder, std::uint64_t limit_bytes)
      : folder_(std::move(folder)), limit_(limit_bytes) {}

  // The folder for the process's user: $XDG_CACHE_HOME/Pennowl/readings when that is an absolute
  // UTF-8 path, else $HOME/.cache/Pennowl/readings; absent without either.
  static std::optional<std::filesystem::path> default_folder();
  static constexpr std::uint64_t k_default_limit = std::uint64_t{2} << 30;

  const std::filesystem::path& folder() const { return folder_; }
  // Held while a state is written or the folder changed.
  static std::unique_lock<std::mutex> hold();

  // Makes the folder private (0700); the host gets it only when this succeeds.
  std::expected<void, std::string> prepare() const;

  // A name, unique to this call, under which the host writes a new state into the folder.
  static std::string new_state_name();

  // Takes the state the host just wrote under `written` as the reading of this model: made
  // private (0600), summed, and put in place with its note. The folder is then pruned.
  std::expected<void, std::string> keep(const std::string& written,
                                        const std::filesystem::path& model, const FileStamp& stamp,
                                        const std::string& prompt) const;

  // The saved state of this model, checked whole against its note, under a name of its own in
  // the folder for the host to read (give it back with `release`). Absent when there is none;
  // one that fails the check is removed.
  struct Restorable {
    std::string name;    // in the folder
    std::string prompt;  // as the note says
  };
  std::optional<Restorable> take_out(const std::filesystem::path& model,
                                     const FileStamp& stamp) const;
  void release(const Restorable& taken) const;
  // The host could not read it: it is removed.
  void discard(const std::filesystem::path& model, const FileStamp& stamp) const;

  // Removes what was saved for this model file, whatever its state.
  void remove_model(const std::filesystem::path& model) const;
  // Removes the folder with everything in it.
  std::expected<void, std::string> remove_all() const;

  // Removes the states of model files changed or gone since, states without a note, files left
  // by processes that no longer run, and then the oldest states until the rest fit the limit.
  void prune() const;

 private:
  std::filesystem::path folder_;
  std::uint64_t limit_;
};

}  // namespace pennowl::runtime
