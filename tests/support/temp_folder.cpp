#include "temp_folder.hpp"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace pennowl::testing {

TemporaryFolder::TemporaryFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "pennowl-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error("mkdtemp failed");
  path_ = std::filesystem::canonical(pattern);
}

TemporaryFolder::~TemporaryFolder() {
  std::error_code ignored;
  // Tests may leave read-only folders behind; make them writable so removal succeeds.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ignored);
    }
  }
  std::filesystem::remove_all(path_, ignored);
}

ScopedDataDir::ScopedDataDir() {
  if (const char* old = std::getenv("XDG_DATA_HOME"))
    previous_ = old;
  setenv("XDG_DATA_HOME", base_.path().c_str(), 1);
  // The cache too: what the program keeps there (saved model readings) stays with the test.
  if (const char* old = std::getenv("XDG_CACHE_HOME"))
    previous_cache_ = old;
  setenv("XDG_CACHE_HOME", (base_.path() / "cache").c_str(), 1);
}

ScopedDataDir::~ScopedDataDir() {
  if (previous_) {
    setenv("XDG_DATA_HOME", previous_->c_str(), 1);
  } else {
    unsetenv("XDG_DATA_HOME");
  }
  if (previous_cache_) {
    setenv("XDG_CACHE_HOME", previous_cache_->c_str(), 1);
  } else {
    unsetenv("XDG_CACHE_HOME");
  }
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  if (path.has_parent_path())
    std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out)
    throw std::runtime_error("could not write " + path.string());
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

}  // namespace pennowl::testing
