/*
 * Supplies the program's arguments as UTF-8, read from the wide command line so that text in any
 * script arrives whole, and puts the standard streams in binary mode so no newline translation
 * happens.
 */
#include "platform/startup.hpp"

#include <fcntl.h>
#include <io.h>
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <cstdio>
#include <initializer_list>

#include "platform/windows/text.hpp"

namespace pennowl::platform {

std::vector<std::string> program_arguments(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  // If the wide command line cannot be split, the narrow argv is used as given.
  if (wide == nullptr)
    return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> arguments;
  for (int i = 0; i < count; ++i) arguments.push_back(lossy_utf8_text(wide[i]));
  ::LocalFree(wide);
  return arguments;
}

void use_binary_standard_streams() {
  for (std::FILE* stream : {stdin, stdout, stderr}) _setmode(_fileno(stream), _O_BINARY);
}

}  // namespace pennowl::platform
