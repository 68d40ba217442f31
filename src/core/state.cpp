/*
 * Keeps the two persona names process-wide behind one mutex, with fallbacks while they are unset.
 */
#include "core/state.hpp"

namespace pennowl::core {

// Both names change under one lock, so a reader never sees one old name and one new.
void PersonaNames::set(std::string assistant, std::string user) {
  std::lock_guard lock(mutex_);
  assistant_ = std::move(assistant);
  user_ = std::move(user);
}

std::string PersonaNames::assistant() const {
  std::lock_guard lock(mutex_);
  // The name is returned by value, so no caller keeps a reference into the guarded state.
  return assistant_.value_or("Dod");
}

std::string PersonaNames::user() const {
  std::lock_guard lock(mutex_);
  return user_.value_or("you");
}

void PersonaNames::reset() {
  std::lock_guard lock(mutex_);
  assistant_.reset();
  user_.reset();
}

PersonaNames& persona_names() {
  // A function-local static is built on first use, and that construction is thread-safe.
  static PersonaNames names;
  return names;
}

std::string current_assistant_name() {
  return persona_names().assistant();
}
std::string current_user_name() {
  return persona_names().user();
}

std::atomic<std::uint64_t>& heartbeat_generation() {
  static std::atomic<std::uint64_t> generation{0};
  return generation;
}

}  // namespace pennowl::core
