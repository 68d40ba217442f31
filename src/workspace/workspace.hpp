#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace pennowl::workspace {

// One file of a folder listing for the page (sent with the keys in this order).
struct FileInfo {
  std::string name;
  std::string path;
  std::string file_type;
  std::uint64_t size = 0;
  bool is_readable = false;
};

// Page commands.
std::expected<std::string, std::string> add_folder(const std::string& path);
std::expected<void, std::string> save_folders(const std::vector<std::string>& folders);
std::vector<std::string> load_saved_folders();
std::expected<std::vector<FileInfo>, std::string> get_folder_contents(const std::string& path);
std::expected<std::string, std::string> read_file(const std::string& path);
std::expected<void, std::string> write_file(const std::string& path, const std::string& content);
std::expected<std::vector<std::string>, std::string> find_task_files(const std::string& path);

}  // namespace pennowl::workspace
