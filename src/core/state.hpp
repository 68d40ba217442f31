#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace pennowl::core {

// The two persona names, process-wide. Unset until the page sends them; readers get a copy.
class PersonaNames {
 public:
  void set(std::string assistant, std::string user);
  std::string assistant() const;  // "Dod" while unset
  std::string user() const;       // "you" while unset
  void reset();                   // back to unset (tests)

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> assistant_;
  std::optional<std::string> user_;
};

PersonaNames& persona_names();
std::string current_assistant_name();
std::string current_user_name();

// Advanced by every heartbeat start, stop and factory reset; only the timer task whose own
// generation equals it may pulse. Every access is sequentially consistent.
std::atomic<std::uint64_t>& heartbeat_generation();

}  // namespace pennowl::core
