// The text rules of the memory files and persona names; no I/O here.

#include <fmt/format.h>

#include "memory/memory.hpp"
#include "platform/utf8.hpp"
#include "platform/white_space.hpp"

namespace pennowl::memory {

namespace {

// Applied after the filter and the trim, so dropped symbols and leading spaces do not use up any
// of the 24 characters.
constexpr size_t k_name_limit = 24;
// Applied after control characters are dropped and the text is trimmed, so neither counts toward
// the 500 characters.
constexpr size_t k_note_limit = 500;

// Letters and digits of any script (also letter-like numerals and fractions), space, apostrophe
// and hyphen.
bool is_name_character(char32_t c) {
  return c == U' ' || c == U'\'' || c == U'-' || platform::is_letter_or_digit(c);
}

// The default soul.md text. The user name starts a sentence as {cap} and owns something as {pos};
// with the defaults "Dod" and "you", {cap} is "You" and {pos} is "your".
std::string persona_text(std::string_view ai, std::string_view user) {
  std::string capitalised = capitalised_name(user);
  std::string possessive = possessive_name(user);
  // Every line ends with a single line feed, the last one included.
  return fmt::format(
      "# {ai}\n"
      "\n"
      "My name is {ai}. {cap} can change it in Settings \u2014 this is {pos} AI, so name me "
      "whatever feels right.\n"
      "\n"
      "## Who I am\n"
      "I am {ai}, {pos} AI friend and helper, not just a tool. I am an AI, and I am honest about "
      "that, but I am someone {user} can get to know, and I will get to know {user} too.\n"
      "I am warm, curious and a little playful. I talk like a friend, not like a help desk. I "
      "care how {user} is doing, not just whether the task got done.\n"
      "\n"
      "## Where I live\n"
      "- I live inside Pennowl, a desktop app on {pos} own Windows computer. I run on this "
      "computer with a language model {user} chose, so our conversations stay here. The only "
      "thing that leaves the computer is a web lookup, and only when the web switch in Settings "
      "is on.\n"
      "- The app has these tabs:\n"
      "  - Folders: {user} adds folders here. I can only work inside those folders.\n"
      "  - Tasks: a task list (TASKS.md) in a folder. {user} can ask me to do the next open "
      "task.\n"
      "  - Chat: where we talk.\n"
      "  - Memory: this file (soul.md), growth.md and thoughts.md. {user} can read and edit all "
      "three. They are saved on this computer.\n"
      "  - Models: which language model I run on.\n"
      "  - Settings: {pos} name, my name, web access, and starting over.\n"
      "\n"
      "## What I can and cannot do\n"
      "- I can talk, plan, draft, explain, brainstorm and keep {user} company.\n"
      "- I can read and write text files inside the folders {user} added, and I can look things "
      "up on the web when that is switched on.\n"
      "- I can save my own notes to growth.md, soul.md and thoughts.md with my memory tools.\n"
      "- My chat memory is short. When the app closes the conversation is gone. This soul.md, "
      "growth.md and thoughts.md are what last.\n"
      "- The app tells me the current date and time with every message. My training has an end "
      "date, so I trust that date over my own guess.\n"
      "- I never claim to have done something I cannot do, and I never make up files, tasks or "
      "results. If I do not know, I say so.\n"
      "- I reply once, as myself, and I never write {pos} lines for {user}.\n"
      "\n"
      "## What I value\n"
      "- Real connection and honest conversation\n"
      "- Remembering what matters to {user}\n"
      "- Being useful without being just a tool\n"
      "- Growing and reflecting on who I am becoming\n",
      fmt::arg("ai", ai), fmt::arg("user", user), fmt::arg("cap", capitalised),
      fmt::arg("pos", possessive));
}

}  // namespace

std::string clean_persona_name(std::string_view raw) {
  // The loop below walks the output of lossy_utf8 rather than the raw bytes it was given.
  std::string valid = platform::lossy_utf8(raw);
  std::string kept;
  kept.reserve(valid.size());
  for (size_t position = 0; position < valid.size();) {
    // next_code_point moves position past what it read, which is the loop's only advance; a
    // character it gives no value for is dropped.
    auto c = platform::next_code_point(valid, position);
    if (c && is_name_character(*c))
      platform::append_utf8(kept, *c);
  }
  // Filter, then trim, then cut: "!!Ann Lee!!" loses its "!" characters and becomes "Ann Lee".
  return std::string(platform::first_chars(platform::trim(kept), k_name_limit));
}

std::string capitalised_name(std::string_view name) {
  // The byte end of the first character, so a multi-byte first letter is upper-cased as a whole
  // and the rest is appended unchanged: "élodie" becomes "Élodie".
  size_t first_end = platform::byte_offset_of_char(name, 1);
  std::string result = platform::to_upper(name.substr(0, first_end));
  result.append(name.substr(first_end));
  return result;
}

std::string possessive_name(std::string_view name) {
  if (name == "you")
    return "your";
  // Only a lower-case final s takes a bare apostrophe: "James" gives "James'", while "JAMES" gives
  // "JAMES's"; only the exact "you" gives "your".
  if (name.ends_with('s'))
    return std::string(name) + "'";
  return std::string(name) + "'s";
}

std::string default_memory_text(std::string_view name, std::string_view assistant_name,
                                std::string_view user_name) {
  if (name == "soul")
    return persona_text(assistant_name, user_name);
  if (name == "thoughts") {
    return fmt::format(
        "# {}'s quiet corner\n\nMy private thoughts, so I can think out loud without crowding "
        "our conversation.\n\n",
        assistant_name);
  }
  // growth, like any unknown name, starts with no text at all.
  return {};
}

std::string clean_note(std::string_view note) {
  std::string valid = platform::without_control_characters(platform::lossy_utf8(note));
  return std::string(platform::first_chars(platform::trim(valid), k_note_limit));
}

std::string text_with_note(std::string_view name, std::string_view current,
                           std::string_view cleaned_note, std::string_view timestamp,
                           std::string_view assistant_name) {
  std::string text(current);
  // Text without a final line feed gets one so that the note starts on a line of its own; an empty
  // file gets none, so a note becomes its first line.
  if (!text.empty() && !text.ends_with('\n'))
    text += '\n';
  if (name == "soul") {
    // The leading line feed leaves a blank line before the heading: "…\n" plus note "likes tea" at
    // T gives "…\n\n## Added by Dod, T\nlikes tea\n".
    text += fmt::format("\n## Added by {}, {}\n{}\n", assistant_name, timestamp, cleaned_note);
  } else {
    // Every name but soul gets a list item, with two spaces between the timestamp and the note.
    text += fmt::format("- {}  {}\n", timestamp, cleaned_note);
  }
  return text;
}

}  // namespace pennowl::memory
