/*
 * Opens folders as O_PATH descriptors held in FolderHandle and works on single names inside them
 * with the *at calls, so each step stays inside the opened folder instead of walking a path again.
 * Handles come from open, from open_without_links, which refuses a link at every step from the
 * root, or from create_folder on an existing handle. list_folder, entry_status,
 * read_regular_file_at, replace_file_contents_at and copy_file_to_new_name then work inside a
 * handle, and each name they are given is first checked to be one component.
 */
#include "platform/folder_handle.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "platform/file_descriptor.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/pending_file.hpp"
#include "platform/release_with.hpp"

namespace pennowl::platform {

namespace {

// Every opened folder is an O_PATH descriptor: it needs only search permission, like walking a
// path does, and a listing or sync opens the folder itself when it needs to read it.
constexpr int k_folder_flags = O_PATH | O_DIRECTORY | O_CLOEXEC;

// Names handed to the *at calls must be single components: a separator would walk further.
bool is_single_component(std::string_view name) {
  // For example "a/b", "." and "" are refused; the two-character view puts the NUL byte in the
  // search, since it would end the C string early.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

EntryKind kind_of(mode_t mode) {
  if (S_ISREG(mode))
    return EntryKind::regular_file;
  if (S_ISDIR(mode))
    return EntryKind::folder;
  return EntryKind::other;
}

}  // namespace

// The descriptor a handle owns; FolderHandle reaches it only through native_.
struct FolderHandle::Native {
  FileDescriptor fd;
};

FolderHandle::FolderHandle(std::unique_ptr<Native> native) : native_(std::move(native)) {}
FolderHandle::FolderHandle(FolderHandle&&) noexcept = default;
FolderHandle& FolderHandle::operator=(FolderHandle&&) noexcept = default;
FolderHandle::~FolderHandle() = default;

namespace {

// Borrows the raw descriptor; the handle keeps ownership.
int descriptor_of(const FolderHandle& folder) {
  return folder.native().fd.get();
}

}  // namespace

std::expected<FolderHandle, std::string> FolderHandle::open(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), k_folder_flags);
  if (fd < 0)
    return os_failure();
  return FolderHandle(std::make_unique<Native>(FileDescriptor(fd)));
}

std::expected<FolderHandle, std::string> FolderHandle::open_without_links(
    const std::filesystem::path& absolute_path) {
  // A relative path is refused with EINVAL because the walk starts at the root.
  if (!absolute_path.is_absolute())
    return os_failure(EINVAL);
  FileDescriptor current(::open("/", k_folder_flags));
  if (!current.valid())
    return os_failure();
  // Each component is opened relative to the one before, so a link anywhere on the way fails the
  // open: "/a/b" opens "/", then "a", then "b".
  for (const auto& component : absolute_path.relative_path()) {
    const std::string& name = component.native();
    if (name.empty() || name == ".")
      continue;
    // O_NOFOLLOW with O_DIRECTORY refuses a link in place of a folder.
    FileDescriptor next(::openat(current.get(), name.c_str(), k_folder_flags | O_NOFOLLOW));
    if (!next.valid())
      return os_failure();
    current.reset(next.release());
  }
  return FolderHandle(std::make_unique<Native>(std::move(current)));
}

std::expected<FolderHandle, std::string> FolderHandle::create_folder(std::string_view name) const {
  if (!is_single_component(name))
    return os_failure(EINVAL);
  std::string name_text(name);
  // An existing entry is accepted here, and the open below then fails unless it is a real folder
  // rather than a link to one. The mode 0777 is narrowed by the process umask.
  if (::mkdirat(native_->fd.get(), name_text.c_str(), 0777) != 0 && errno != EEXIST)
    return os_failure();
  int fd = ::openat(native_->fd.get(), name_text.c_str(), k_folder_flags | O_NOFOLLOW);
  if (fd < 0)
    return os_failure();
  return FolderHandle(std::make_unique<Native>(FileDescriptor(fd)));
}

std::expected<std::vector<FolderEntry>, std::string> list_folder(const FolderHandle& folder,
                                                                 EntrySizes sizes) {
  // The handle's O_PATH descriptor cannot be read, so the folder is opened again for reading.
  FileDescriptor readable(::openat(descriptor_of(folder), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!readable.valid())
    return os_failure();
  Owned<DIR, ::closedir> stream(::fdopendir(readable.get()));
  if (!stream)
    return os_failure();
  // Once fdopendir succeeds, the stream owns the descriptor and closedir closes it, so the
  // FileDescriptor lets go. fd stays usable for fstatat while the stream lives.
  int fd = readable.release();
  std::vector<FolderEntry> entries;
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(stream.get());
    if (entry == nullptr)
      break;
    std::string_view name(entry->d_name);
    if (name == "." || name == "..")
      continue;
    FolderEntry item{std::string(name), EntryKind::other, 0};
    // Links and unknown types are stated to learn what they lead to. A regular file is stated only
    // when its size is asked for; other entries keep readdir's type with size 0.
    bool need_status = entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN ||
                       (entry->d_type == DT_REG && sizes == EntrySizes::read);
    if (need_status) {
      struct stat info {};
      // Flags 0 follows links, so a link to a folder lists as a folder. A failed stat, as for a
      // dangling link, leaves the entry as other with size 0.
      if (::fstatat(fd, entry->d_name, &info, 0) == 0) {
        item.kind = kind_of(info.st_mode);
        if (item.kind == EntryKind::regular_file)
          item.size = static_cast<std::uint64_t>(info.st_size);
      }
    } else if (entry->d_type == DT_REG) {
      item.kind = EntryKind::regular_file;
    } else if (entry->d_type == DT_DIR) {
      item.kind = EntryKind::folder;
    }
    entries.push_back(std::move(item));
  }
  return entries;
}

std::expected<std::optional<EntryStatus>, std::string> entry_status(const FolderHandle& folder,
                                                                    std::string_view name) {
  if (!is_single_component(name))
    return os_failure(EINVAL);
  struct stat info {};
  // AT_SYMLINK_NOFOLLOW reports a link as a link, not as what it points to.
  if (::fstatat(descriptor_of(folder), std::string(name).c_str(), &info, AT_SYMLINK_NOFOLLOW) !=
      0) {
    // A missing entry gives an empty optional, not an error.
    if (errno == ENOENT)
      return std::optional<EntryStatus>();
    return os_failure();
  }
  return EntryStatus{S_ISLNK(info.st_mode), S_ISREG(info.st_mode), S_ISDIR(info.st_mode)};
}

std::expected<std::string, std::string> read_regular_file_at(const FolderHandle& folder,
                                                             std::string_view name) {
  if (!is_single_component(name))
    return os_failure(EINVAL);
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer.
  FileDescriptor file(::openat(descriptor_of(folder), std::string(name).c_str(),
                               O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
  // O_NOFOLLOW makes a link under this name fail to open; read_open_regular_file refuses a folder
  // or any other non-regular file.
  if (!file.valid())
    return os_failure();
  return read_open_regular_file(file.get());
}

std::expected<void, std::string> replace_file_contents_at(const FolderHandle& folder,
                                                          std::string_view name,
                                                          std::string_view bytes) {
  if (!is_single_component(name))
    return os_failure(EINVAL);
  // A hard link may lead out of the folder: the other names keep their content.
  return replace_file_contents_in(descriptor_of(folder), std::string(name), bytes,
                                  SharedFile::detach);
}

std::expected<std::string, std::string> copy_file_to_new_name(
    const FolderHandle& source, std::string_view name, const FolderHandle& target,
    const std::function<std::string(int attempt)>& target_name) {
  if (!is_single_component(name))
    return os_failure(EINVAL);
  FileDescriptor input(::openat(descriptor_of(source), std::string(name).c_str(),
                                O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
  if (!input.valid())
    return os_failure();
  // The source must be a regular file. Its permission bits, without set-id or sticky bits, become
  // the copy's.
  auto info = regular_file_status(input.get());
  if (!info)
    return std::unexpected(std::move(info.error()));
  mode_t mode = info->mode & 0777;

  // The copy gets its name only once it is complete, so a copy under that name is never short.
  auto copy = PendingFile::create(descriptor_of(target), mode);
  if (!copy)
    return std::unexpected(std::move(copy.error()));
  // fchmod sets exactly these bits, whatever creation left.
  if (::fchmod(copy->descriptor(), mode) != 0)
    return os_failure();
  auto copied = read_pieces(
      input.get(), [&](std::string_view piece) { return write_all(copy->descriptor(), piece); });
  if (!copied)
    return std::unexpected(std::move(copied.error()));
  constexpr int k_attempts = 1000;
  // target_name is asked for names from attempt 1 to 1000, stopping at the first one not yet
  // taken, and each name must be a single component. When every name is taken the result is
  // EEXIST.
  for (int attempt = 1; attempt <= k_attempts; ++attempt) {
    std::string copy_name = target_name(attempt);
    if (!is_single_component(copy_name))
      return os_failure(EINVAL);
    // An earlier copy under this name is never replaced.
    auto published = copy->publish_as_new(copy_name);
    if (!published)
      return std::unexpected(std::move(published.error()));
    if (*published)
      return copy_name;
  }
  return os_failure(EEXIST);
}

}  // namespace pennowl::platform
