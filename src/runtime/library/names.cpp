/*
 * Chooses and holds the names that new model files get in the models folder. A process-wide set,
 * guarded by one mutex, records every name handed out by ReservedName::reserve. reserve tries the
 * plain file name first and then numbered copies. A ReservedName takes its entry out of the set
 * when it is destroyed, when another name takes its place through take_over, or when it is
 * released. publish_under_free_name publishes under the reserved name. When the callback reports
 * that name as taken, it reserves the next free name and tries again, so a name taken meanwhile by
 * another program never leads to replacing a file.
 */
#include "runtime/library/names.hpp"

#include <mutex>
#include <set>

#include <fmt/format.h>

namespace pennowl::runtime {

namespace {

namespace fs = std::filesystem;

// Copies are numbered from 2 to this value, so there are 998 numbered names besides the plain one;
// too_many_copies reports 998.
constexpr int k_last_copy_number = 999;

// Names chosen by imports and downloads of this process whose files are not named yet.
class Reservations {
 public:
  std::mutex mutex;
  std::set<std::string> names;
};

Reservations& reservations() {
  static Reservations instance;
  return instance;
}

// symlink_status makes a dangling symlink count as taken; an error while reading the status leaves
// a status that exists() treats as absent.
bool entry_exists(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

}  // namespace

// The moved-from object is cleared so its destructor does not erase a name that is now held here.
ReservedName::ReservedName(ReservedName&& other) noexcept : name_(std::move(other.name_)) {
  other.name_.clear();
}

ReservedName::~ReservedName() {
  release();
}

// The old name goes back to the set first, and the other object is cleared so its destructor
// leaves the new name reserved.
void ReservedName::take_over(ReservedName&& other) {
  release();
  name_ = std::move(other.name_);
  other.name_.clear();
}

// An empty name means nothing is held: the object was moved from or already released.
void ReservedName::release() {
  if (name_.empty())
    return;
  std::lock_guard lock(reservations().mutex);
  reservations().names.erase(name_);
  name_.clear();
}

std::optional<ReservedName> ReservedName::reserve(const fs::path& models,
                                                  const std::string& file_name) {
  // The lock covers both the checks and the insert, so two threads of this process cannot choose
  // the same name; other processes are only caught by the existence check.
  std::lock_guard lock(reservations().mutex);
  auto is_free = [&](const std::string& candidate) {
    return !reservations().names.contains(candidate) && !entry_exists(models / candidate);
  };
  std::optional<std::string> chosen;
  if (is_free(file_name)) {
    chosen = file_name;
  } else {
    std::string stem = model_stem(file_name);
    // Example: if "llama.gguf" is taken, then "llama (2).gguf", "llama (3).gguf" and so on up to
    // 999 are tried in order.
    for (int n = 2; n <= k_last_copy_number && !chosen; ++n) {
      std::string candidate = fmt::format("{} ({}).gguf", stem, n);
      if (is_free(candidate))
        chosen = std::move(candidate);
    }
  }
  if (!chosen)
    return std::nullopt;
  reservations().names.insert(*chosen);
  return ReservedName(std::move(*chosen));
}

// Example: "model.GGUF" becomes "model", and "a.gguf.gguf" becomes "a"; other mixes of case are
// kept as they are.
std::string model_stem(std::string_view name) {
  while (name.ends_with(".gguf")) name.remove_suffix(5);
  while (name.ends_with(".GGUF")) name.remove_suffix(5);
  return std::string(name);
}

std::string too_many_copies(const std::string& file_name) {
  return fmt::format(
      "The models folder already holds \"{}\" and {} numbered copies of it. Remove some of "
      "them first.",
      file_name, k_last_copy_number - 1);
}

std::expected<std::string, std::string> publish_under_free_name(
    const fs::path& models, const std::string& file_name, ReservedName& destination,
    const std::function<std::expected<bool, std::string>(const std::string& name)>& publish) {
  while (true) {
    auto published = publish(destination.name());
    if (!published)
      return std::unexpected(std::move(published.error()));
    if (*published)
      return destination.name();
    // reserve runs while destination still holds its name in the set, so the same name cannot come
    // back; take_over then releases it.
    auto next = ReservedName::reserve(models, file_name);
    if (!next)
      return std::unexpected(too_many_copies(file_name));
    destination.take_over(std::move(*next));
  }
}

}  // namespace pennowl::runtime
