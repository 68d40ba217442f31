#pragma once

#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/local_time.hpp"

// The companion's memory: the three files in the data folder (soul.md, who it is; growth.md,
// what it learned; thoughts.md, its quiet corner), read whole by the page and into every prompt
// and added to a note at a time by the model's memory tags; and the two persona names with the
// default texts they shape.

namespace pennowl::memory {

// Page commands.

// The text of a memory file ("soul", "growth" or "thoughts"); a missing file first receives its
// default text. A file that exists but cannot be read answers "{file} could not be read: {error}"
// so that the page never shows, and later saves, a default over what the file holds.
std::expected<std::string, std::string> load_memory(const std::string& name);
std::expected<void, std::string> save_memory(const std::string& name, const std::string& content);
// Cleans both names (clean_persona_name) and stores them; an empty result means the default.
void set_names(const std::string& assistant, const std::string& user);
// For the factory reset: deletes soul.md, growth.md and thoughts.md where they are regular
// files, and counts what it removed; "Could not remove {file}: {error}" at the first failure.
std::expected<unsigned, std::string> remove_memory_files();

// Operations for the conversation engine.

// Like load_memory, but never fails: empty text for a name that is not a memory name, and the
// default text (with nothing written) for a file that exists but cannot be read.
std::string read_memory_file(const std::string& name);

// Adds one timestamped note at the end of a memory file. The read, the change and the write of
// one file are serialised within the process, so notes added at the same time are all kept.
// Fails with "Unknown memory file", with "{file} could not be read: {error}" (nothing is written
// then), or with the system's error text of the failed write.
std::expected<void, std::string> append_memory_note(
    const std::string& name, const std::string& note,
    platform::Clock& clock = platform::system_clock());

// The two persona names, process-wide: the companion's and the person's. Unset until the page
// sends them; readers get a copy.
inline constexpr std::string_view k_default_assistant_name = "Dod";
inline constexpr std::string_view k_default_user_name = "you";

class PersonaNames {
 public:
  void set(std::string assistant, std::string user);
  std::string assistant() const;  // the default while unset
  std::string user() const;       // the default while unset
  void reset();                   // back to unset (tests)

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> assistant_;
  std::optional<std::string> user_;
};

PersonaNames& persona_names();

// The persona names in effect (the defaults while unset or empty).
std::string current_assistant_name();
std::string current_user_name();

// Pure text rules, also used to build the prompt.

// Keeps letters and digits of any script (Unicode Alphabetic, or a number category), space,
// apostrophe and hyphen; trims white space; keeps at most the first 24 characters.
std::string clean_persona_name(std::string_view raw);

// The name with its first character replaced by its full upper-case mapping ("ß…" -> "SS…").
std::string capitalised_name(std::string_view name);

// "your" for exactly "you"; "James'" for a final lower-case s; "Sam's" otherwise.
std::string possessive_name(std::string_view name);

// The default text of a memory file for the given names ("" for growth or an unknown name).
std::string default_memory_text(std::string_view name, std::string_view assistant_name,
                                std::string_view user_name);

// Trims white space and keeps at most the first 500 characters.
std::string clean_note(std::string_view note);

// The text of a memory file after a note: a line feed when the text does not end with one, then
// "\n## Added by {assistant}, {timestamp}\n{note}\n" for soul, "- {timestamp}  {note}\n" else.
std::string text_with_note(std::string_view name, std::string_view current,
                           std::string_view cleaned_note, std::string_view timestamp,
                           std::string_view assistant_name);

}  // namespace pennowl::memory
