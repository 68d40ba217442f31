#pragma once

#include <string>
#include <vector>

// What a program sets up at its start: its arguments and its standard streams.

namespace pennowl::platform {

// The program's arguments as UTF-8, the program name first. POSIX hands them over as they
// are; Windows hands `main` the arguments in the system's legacy code page, so there they are
// read again from the UTF-16 command line.
std::vector<std::string> program_arguments(int argc, char** argv);

// Makes the standard streams pass bytes as they are: Windows' C runtime would otherwise write a
// line feed as carriage return and line feed, and read a Ctrl-Z as the end of the input. POSIX
// streams are like that already.
void use_binary_standard_streams();

}  // namespace pennowl::platform
