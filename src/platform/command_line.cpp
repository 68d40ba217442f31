#include "platform/command_line.hpp"

namespace pennowl::platform {

namespace {

bool needs_quotes(std::string_view argument) {
  return argument.empty() || argument.find_first_of(" \t\n\v\"") != std::string_view::npos;
}

}  // namespace

std::string quote_windows_argument(std::string_view argument) {
  if (!needs_quotes(argument))
    return std::string(argument);
  std::string quoted = "\"";
  size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Every backslash before a quote is doubled, and one more escapes the quote itself.
      quoted.append(2 * backslashes + 1, '\\');
    } else {
      quoted.append(backslashes, '\\');
    }
    backslashes = 0;
    quoted.push_back(c);
  }
  // Backslashes before the closing quote are doubled, so that it still closes.
  quoted.append(2 * backslashes, '\\');
  quoted.push_back('"');
  return quoted;
}

std::string windows_command_line(std::string_view program,
                                 const std::vector<std::string>& arguments) {
  std::string line = "\"";
  line.append(program);
  line.push_back('"');
  for (const std::string& argument : arguments) {
    line.push_back(' ');
    line.append(quote_windows_argument(argument));
  }
  return line;
}

std::vector<std::string> split_windows_command_line(std::string_view line) {
  std::vector<std::string> arguments;
  size_t at = 0;
  // The program: verbatim up to the closing quote, or up to white space when unquoted.
  std::string program;
  if (at < line.size() && line[at] == '"') {
    ++at;
    while (at < line.size() && line[at] != '"') program.push_back(line[at++]);
    if (at < line.size())
      ++at;
  } else {
    while (at < line.size() && line[at] != ' ' && line[at] != '\t') program.push_back(line[at++]);
  }
  arguments.push_back(std::move(program));
  for (;;) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    if (at >= line.size())
      return arguments;
    std::string argument;
    bool in_quotes = false;
    while (at < line.size() && (in_quotes || (line[at] != ' ' && line[at] != '\t'))) {
      size_t backslashes = 0;
      while (at < line.size() && line[at] == '\\') {
        ++backslashes;
        ++at;
      }
      if (at < line.size() && line[at] == '"') {
        argument.append(backslashes / 2, '\\');
        if (backslashes % 2 == 1) {
          argument.push_back('"');
          ++at;
        } else if (in_quotes && at + 1 < line.size() && line[at + 1] == '"') {
          // "" inside quotes is a literal quote (the runtime's rule since 2008).
          argument.push_back('"');
          at += 2;
        } else {
          in_quotes = !in_quotes;
          ++at;
        }
      } else {
        argument.append(backslashes, '\\');
        if (at < line.size() && (in_quotes || (line[at] != ' ' && line[at] != '\t')))
          argument.push_back(line[at++]);
      }
    }
    arguments.push_back(std::move(argument));
  }
}

}  // namespace pennowl::platform
