#pragma once

#include <string>
#include <string_view>
#include <vector>

// A Windows program gets its arguments as one command line, which its C runtime splits again.
// These build that line so that every argument arrives exactly as given: pure text work, here so
// that it can be checked on any system.

namespace pennowl::platform {

// One argument quoted for the rules of the Microsoft C runtime (and CommandLineToArgvW): left
// as it is when it has no space, tab, line feed, vertical tab or quote and is not empty; else in
// quotes, where a quote is escaped with a backslash and backslashes are doubled only where they
// come before a quote (also the closing one).
std::string quote_windows_argument(std::string_view argument);

// The whole command line: the program in quotes (the runtime takes the first word verbatim up to
// the closing quote; a path cannot hold a quote), then each argument quoted as above.
std::string windows_command_line(std::string_view program,
                                 const std::vector<std::string>& arguments);

// The arguments the Microsoft C runtime (since 2008) reads from a command line, the program
// included: what a child would see. For checking the quoting against the reading rules.
std::vector<std::string> split_windows_command_line(std::string_view line);

}  // namespace pennowl::platform
