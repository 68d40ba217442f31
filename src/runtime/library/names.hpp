#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// The names new models get in the models folder, for imports and downloads alike: the file's own
// name when it is free, else "{stem} ({n}).gguf" for the first free n from 2 to 999. No model is
// ever replaced, and a name chosen by this process stays its own until the file has it.

namespace pennowl::runtime {

// A name chosen for a file that is not there yet; no other import or download of this process
// chooses it while the object lives.
class ReservedName {
 public:
  ReservedName(const ReservedName&) = delete;
  ReservedName& operator=(const ReservedName&) = delete;
  ReservedName(ReservedName&& other) noexcept;
  ReservedName& operator=(ReservedName&&) = delete;
  ~ReservedName();

  // The first free name for `file_name` in the folder; nothing when all are taken.
  static std::optional<ReservedName> reserve(const std::filesystem::path& models,
                                             const std::string& file_name);

  const std::string& name() const { return name_; }
  // Lets go of this name and holds the other's instead.
  void take_over(ReservedName&& other);

 private:
  explicit ReservedName(std::string name) : name_(std::move(name)) {}
  void release();
  std::string name_;
};

// The name without every trailing ".gguf", then without every trailing ".GGUF"; copies are
// stored as "{stem} ({n}).gguf".
std::string model_stem(std::string_view name);

// The error when every name for `file_name` is taken.
std::string too_many_copies(const std::string& file_name);

// Gives a finished file its name: the reserved one, or the next free one when something outside
// this process took that name meanwhile. `publish` names the file unless the name is taken
// (false then, and nothing changed); its failure text is passed on unchanged. The name given.
std::expected<std::string, std::string> publish_under_free_name(
    const std::filesystem::path& models, const std::string& file_name, ReservedName& destination,
    const std::function<std::expected<bool, std::string>(const std::string& name)>& publish);

}  // namespace pennowl::runtime
