#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pennowl::testing {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TemporaryFolder {
 public:
  TemporaryFolder();
  ~TemporaryFolder();
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Points the data directory and the cache at a fresh temporary folder for the lifetime of the
// object (through XDG_DATA_HOME and XDG_CACHE_HOME), restoring the previous environment
// afterwards.
class ScopedDataDir {
 public:
  ScopedDataDir();
  ~ScopedDataDir();
  ScopedDataDir(const ScopedDataDir&) = delete;
  ScopedDataDir& operator=(const ScopedDataDir&) = delete;

  // The data directory itself (base/Pennowl), which does not exist until something writes it.
  std::filesystem::path path() const { return base_.path() / "Pennowl"; }
  // The cache's folder of the program (base/cache/Pennowl).
  std::filesystem::path cache() const { return base_.path() / "cache" / "Pennowl"; }

 private:
  TemporaryFolder base_;
  std::optional<std::string> previous_;
  std::optional<std::string> previous_cache_;
};

// Writes bytes to a file, creating missing folders; for fixtures.
void write_file(const std::filesystem::path& path, std::string_view bytes);
std::string read_file(const std::filesystem::path& path);

}  // namespace pennowl::testing
