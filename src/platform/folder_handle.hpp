#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pennowl::platform {

// An open folder. Work done through it stays in that very folder even when its path is renamed
// or swapped for a link meanwhile, which is what keeps a checked path from being redirected
// between the check and the use. On POSIX it holds a descriptor of the folder; on Windows,
// whose calls take paths, it holds the folder (and the folders on the way to it) open so that
// none of them can be renamed or replaced while it lives.
class FolderHandle {
 public:
  // Opens a folder by path, following links (for paths the user chose).
  static std::expected<FolderHandle, std::string> open(const std::filesystem::path& path);

  // Opens an absolute folder path one component at a time and refuses a link anywhere on the
  // way, so a path that was made canonical earlier cannot lead somewhere else now.
  static std::expected<FolderHandle, std::string> open_without_links(
      const std::filesystem::path& absolute_path);

  // Opens (creating when missing) the folder `name` directly inside this one; a link in its
  // place is refused.
  std::expected<FolderHandle, std::string> create_folder(std::string_view name) const;

  FolderHandle(FolderHandle&&) noexcept;
  FolderHandle& operator=(FolderHandle&&) noexcept;
  ~FolderHandle();

  // What each system's home keeps of an open folder.
  struct Native;
  const Native& native() const { return *native_; }

 private:
  explicit FolderHandle(std::unique_ptr<Native> native);
  std::unique_ptr<Native> native_;
};

enum class EntryKind { regular_file, folder, other };

// One entry of a folder listing. `kind` and `size` describe what a link points to; an entry
// whose target cannot be examined (a dangling link) is `other` with size 0.
struct FolderEntry {
  std::string name;
  EntryKind kind = EntryKind::other;
  std::uint64_t size = 0;
};

enum class EntrySizes { skip, read };

// The entries of an open folder in the order the system returns them, without "." and "..".
// Reading sizes costs one status call per regular file.
std::expected<std::vector<FolderEntry>, std::string> list_folder(const FolderHandle& folder,
                                                                 EntrySizes sizes);

// Status of the entry `name` in the folder, not following a final link; nullopt when missing.
struct EntryStatus {
  bool is_link = false;
  bool is_regular_file = false;
  bool is_folder = false;
};
std::expected<std::optional<EntryStatus>, std::string> entry_status(const FolderHandle& folder,
                                                                    std::string_view name);

// read_regular_file for the entry `name` of the folder; a link there is refused.
std::expected<std::string, std::string> read_regular_file_at(const FolderHandle& folder,
                                                             std::string_view name);

// replace_file_contents for the entry `name` of the folder, except that a link there is
// refused rather than written through, and anything other than a regular file is refused
// without being opened for writing.
std::expected<void, std::string> replace_file_contents_at(const FolderHandle& folder,
                                                          std::string_view name,
                                                          std::string_view bytes);

// Copies the regular file `name` of `source` into `target` under the first of
// `target_name(1)`, `target_name(2)`, ... that does not exist yet (never replacing a file) and
// returns the name used. Links are refused on both sides; the copy keeps the permission bits.
std::expected<std::string, std::string> copy_file_to_new_name(
    const FolderHandle& source, std::string_view name, const FolderHandle& target,
    const std::function<std::string(int attempt)>& target_name);

}  // namespace pennowl::platform
