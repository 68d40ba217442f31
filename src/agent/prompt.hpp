#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/local_time.hpp"

// The fixed texts that teach the model its tools, and the assembly of the request's prompt.

namespace pennowl::agent {

// The guide to the memory tags; always part of the prompt.
std::string memory_tools_section();

// The guide to the file tags: the short "no folders" form when `folders` is empty, else the
// full form naming the folders and the current folder (all already in display form).
std::string file_tools_section(const std::vector<std::string>& folders,
                               std::string_view current_folder);

// The guide to the web tags. Its example addresses also seed the addresses the companion may
// open, whether or not the section is part of the prompt.
std::string web_tools_section();

// "Friday, December 11, 2026, 07:05 PM", in English whatever the locale.
std::string prompt_date_time(platform::TimePoint when);

struct PromptParts {
  std::string soul;
  std::string growth;
  std::string thoughts;
  std::vector<std::string> folders;  // display paths of the allowed folders
  std::string current_folder;        // display path of the active folder, or empty
  bool web_enabled = true;
  std::string date_time;
  std::string user_prompt;
};

// The prompt of the request, before shortening. The date and time stand right before the
// person's newest line ("\nUser: " last in `user_prompt`), else before the whole prompt. The
// thoughts shown are the last 1200 characters of the file from their first word start.
std::string assemble_base_prompt(const PromptParts& parts);

// A prompt of more than 14000 characters keeps its first 4000 and last 10000, joined by a mark.
// The last 10000 begin at their first line start when it lies within 1000 characters, else at
// their first space within 1000 characters (kept), else where the count cuts them.
// A prompt within the limit is cut too when `last_reading`, the prompt the model host's slot
// read last, was cut and the text it kept after the mark is still in the prompt after the
// head: it then keeps its first 4000 characters and everything from where that text begins,
// so the host reads only what changed. A prompt over the limit whose last 10000 characters begin
// with text that reading did not keep starts them instead at their first line start that it
// kept, when one lies within 3000 characters.
std::string shorten_prompt(std::string prompt, std::string_view last_reading = {});

}  // namespace pennowl::agent
