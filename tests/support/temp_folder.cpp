/*
 * Gives each test scratch space of its own. TemporaryFolder makes a uniquely named, owner-only
 * folder under the system temp directory and deletes it with everything inside when destroyed.
 * ScopedDataDir points the user data and cache variables into such a folder and restores their old
 * values afterwards. write_file and read_file move whole files as raw bytes.
 */
#include "temp_folder.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/path_text.hpp"
#include "platform/random.hpp"
#include "platform/user_folders.hpp"

namespace pennowl::testing {

namespace {

// A name no other folder has yet: a random suffix, in lower-case hexadecimal.
std::string random_folder_name() {
  // 8 bytes become 16 hex characters, high nibble first: byte 0x3a adds "3a".
  auto bytes = platform::random_bytes(8);
  if (!bytes)
    throw std::runtime_error("no random bytes: " + bytes.error());
  std::string name = "pennowl-test-";
  for (unsigned char byte : *bytes) {
    name += "0123456789abcdef"[byte >> 4];
    name += "0123456789abcdef"[byte & 0xf];
  }
  return name;
}

}  // namespace

TemporaryFolder::TemporaryFolder() {
  std::filesystem::path base = std::filesystem::temp_directory_path();
  // Tries up to 100 random names before giving up.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::filesystem::path candidate = base / random_folder_name();
    // Made here, by this call, or the name was taken: another test's folder is never shared.
    if (std::filesystem::create_directory(candidate)) {
      // replace leaves read, write and execute for the owner only.
      std::filesystem::permissions(candidate, std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::replace);
      // Stored in canonical form, with any symlinks in the temp directory's path resolved.
      path_ = std::filesystem::canonical(candidate);
      return;
    }
  }
  throw std::runtime_error("could not make a temporary folder");
}

TemporaryFolder::~TemporaryFolder() {
  std::error_code ignored;
  // Tests may leave read-only folders behind; make them writable so removal succeeds.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    // Symlinks are skipped, because changing permissions through one would touch its target
    // outside the folder.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ignored);
    }
  }
  // Errors are collected in `ignored`, so the destructor never throws.
  std::filesystem::remove_all(path_, ignored);
}

// The old values are kept as optionals, and a variable that was unset is stored as empty. The
// cache folder lies inside the data folder, so both go away with base_.
ScopedDataDir::ScopedDataDir() {
  auto variables = platform::user_folder_variables();
  previous_ = platform::environment_variable(variables.data);
  platform::set_environment_variable(variables.data, platform::path_bytes(base_.path()));
  // The cache too: what the program keeps there (saved model readings) stays with the test.
  previous_cache_ = platform::environment_variable(variables.cache);
  platform::set_environment_variable(variables.cache, platform::path_bytes(base_.path() / "cache"));
}

ScopedDataDir::~ScopedDataDir() {
  auto variables = platform::user_folder_variables();
  // An empty previous value unsets the variable again instead of leaving the test's path behind.
  platform::set_environment_variable(variables.data, previous_);
  platform::set_environment_variable(variables.cache, previous_cache_);
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  if (path.has_parent_path())
    std::filesystem::create_directories(path.parent_path());
  // trunc replaces any earlier contents, and binary keeps the bytes unchanged on platforms with a
  // text mode.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out)
    throw std::runtime_error("could not write " + path.string());
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  // A missing or unreadable file yields an empty string, not an error.
  content << in.rdbuf();
  return content.str();
}

}  // namespace pennowl::testing
