/*
 * Keeps the two persona names in one process-wide object guarded by a mutex. set_names cleans what
 * the page sends and stores it there. The prompt and the default texts read copies through
 * current_assistant_name and current_user_name, which give the defaults until something is set.
 */
#include "memory/memory.hpp"

namespace pennowl::memory {

void PersonaNames::set(std::string assistant, std::string user) {
  std::lock_guard lock(mutex_);
  assistant_ = std::move(assistant);
  user_ = std::move(user);
}

std::string PersonaNames::assistant() const {
  std::lock_guard lock(mutex_);
  // The copy is made while the lock is held, so a later set cannot change what a reader already
  // has.
  return assistant_.value_or(std::string(k_default_assistant_name));
}

std::string PersonaNames::user() const {
  std::lock_guard lock(mutex_);
  return user_.value_or(std::string(k_default_user_name));
}

void PersonaNames::reset() {
  std::lock_guard lock(mutex_);
  assistant_.reset();
  user_.reset();
}

PersonaNames& persona_names() {
  static PersonaNames names;
  return names;
}

std::string current_assistant_name() {
  return persona_names().assistant();
}
std::string current_user_name() {
  return persona_names().user();
}

void set_names(const std::string& assistant, const std::string& user) {
  // A name that cleans down to nothing brings its default back.
  std::string assistant_name = clean_persona_name(assistant);
  std::string user_name = clean_persona_name(user);
  // With the defaults filled in here, set never stores an empty name, and "unset" only ever comes
  // from reset.
  if (assistant_name.empty())
    assistant_name = k_default_assistant_name;
  if (user_name.empty())
    user_name = k_default_user_name;
  persona_names().set(std::move(assistant_name), std::move(user_name));
}

}  // namespace pennowl::memory
