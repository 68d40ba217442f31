#include "memory/memory.hpp"

#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "core/data_dir.hpp"
#include "memory/file_locks.hpp"
#include "platform/files.hpp"

namespace pennowl::memory {

namespace detail {

bool is_memory_name(std::string_view name) {
  for (std::string_view known : k_memory_names) {
    if (name == known)
      return true;
  }
  return false;
}

namespace {

std::mutex& memory_file_mutex(std::string_view name) {
  static std::mutex mutexes[std::size(k_memory_names)];
  for (size_t i = 0; i < std::size(k_memory_names); ++i) {
    if (name == k_memory_names[i])
      return mutexes[i];
  }
  return mutexes[0];
}

}  // namespace

MemoryFileLock::MemoryFileLock(std::string_view name, core::MissingDataDir missing)
    : in_process_(memory_file_mutex(name)), across_processes_(core::lock_data_dir(missing)) {}

}  // namespace detail

namespace {

// The companion's notes are for this user alone, from the moment a file is made.
constexpr platform::FileMode k_private_file = 0600;

std::unexpected<std::string> unknown_memory_file() {
  return std::unexpected(std::string("Unknown memory file"));
}

std::string file_name(std::string_view name) {
  return fmt::format("{}.md", name);
}

std::filesystem::path memory_path(std::string_view name) {
  return core::data_dir() / file_name(name);
}

std::unexpected<std::string> unreadable(std::string_view name, std::string_view error) {
  return std::unexpected(fmt::format("{} could not be read: {}", file_name(name), error));
}

// The file's text, nothing when it does not exist, or why an existing file cannot be read.
std::expected<std::optional<std::string>, std::string> read_existing(std::string_view name) {
  std::filesystem::path path = memory_path(name);
  std::error_code error;
  std::filesystem::file_status status = std::filesystem::status(path, error);
  if (status.type() == std::filesystem::file_type::not_found)
    return std::nullopt;
  if (error)
    return unreadable(name, platform::error_code_text(error));
  auto text = platform::read_text_file(path);
  if (!text)
    return unreadable(name, text.error());
  return std::move(*text);
}

std::string current_default(std::string_view name) {
  return default_memory_text(name, current_assistant_name(), current_user_name());
}

std::expected<void, std::string> write_memory_file(std::string_view name, std::string_view text) {
  if (auto created = core::create_data_dir(); !created)
    return created;
  return platform::replace_file_contents(memory_path(name), text, k_private_file);
}

// Reads a memory file, writing its default first when it is missing. Call with the file's lock
// held, so that a default is never written over a note added meanwhile.
std::expected<std::string, std::string> load_locked(std::string_view name) {
  auto existing = read_existing(name);
  if (!existing)
    return std::unexpected(existing.error());
  if (*existing)
    return std::move(**existing);
  std::string text = current_default(name);
  // A failed write is tried again at the next load; the default serves meanwhile.
  (void)write_memory_file(name, text);
  return text;
}

}  // namespace

std::expected<std::string, std::string> load_memory(const std::string& name) {
  if (!detail::is_memory_name(name))
    return unknown_memory_file();
  detail::MemoryFileLock lock(name);
  return load_locked(name);
}

std::string read_memory_file(const std::string& name) {
  if (!detail::is_memory_name(name))
    return {};
  detail::MemoryFileLock lock(name);
  auto text = load_locked(name);
  // An unreadable file is left as it is; the prompt gets the default instead.
  if (!text)
    return current_default(name);
  return std::move(*text);
}

std::expected<void, std::string> save_memory(const std::string& name, const std::string& content) {
  if (!detail::is_memory_name(name))
    return unknown_memory_file();
  detail::MemoryFileLock lock(name);
  return write_memory_file(name, content);
}

std::expected<void, std::string> append_memory_note(const std::string& name,
                                                    const std::string& note,
                                                    platform::Clock& clock) {
  if (!detail::is_memory_name(name))
    return unknown_memory_file();
  detail::MemoryFileLock lock(name);
  auto current = load_locked(name);
  if (!current)
    return std::unexpected(current.error());
  std::string timestamp = platform::format_local_time("%Y-%m-%d %H:%M", clock.now());
  std::string text =
      text_with_note(name, *current, clean_note(note), timestamp, current_assistant_name());
  return write_memory_file(name, text);
}

}  // namespace pennowl::memory
