#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "app/diag.hpp"

// The scripting subcommands of the `pennowl` program: one command, a batch of commands, or a
// diag function, each answering in JSON lines.

namespace pennowl::app {

// `pennowl call NAME [JSON]`: event lines, then {"ok":…} (0) or {"error":…} (1); a usage error
// is one line on `err` and exit 2. `stay_seconds` keeps printing events after the answer.
int run_call(const std::string& name, const std::optional<std::string>& arguments_text,
             double stay_seconds, std::ostream& out, std::ostream& err);

// `pennowl batch`: one command per input line, each awaited before the next.
int run_batch(std::istream& in, std::ostream& out);

// `pennowl diag FUNCTION`: one answer line per input line; exit 2 when a line was not a JSON
// object with an "args" list, or the function is unknown.
int run_diag(const std::string& function, const std::vector<DiagFunction>& functions,
             std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace pennowl::app
