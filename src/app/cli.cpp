/*
 * Runs commands from the command line and prints every event and answer as one JSON line. Each
 * subcommand creates a shared LinePrinter and a PrintingEventSink that share it, so events from
 * any thread and the final answer go out through the same lock and never interleave. call_and_wait
 * sends a command through dispatch on a SerialExecutor and blocks until the completion callback
 * gives its result. run_diag skips dispatch and calls the chosen function directly.
 */
#include "app/cli.hpp"

#include <chrono>
#include <future>
#include <istream>
#include <mutex>
#include <ostream>
#include <thread>

#include "app/commands.hpp"
#include "app/executor.hpp"
#include "app/wire.hpp"

namespace pennowl::app {

namespace {

// Prints whole lines from any thread, flushing each so a reader sees events as they happen.
class LinePrinter {
 public:
  explicit LinePrinter(std::ostream& out) : out_(out) {}
  void print(const Json& line) {
    std::lock_guard lock(mutex_);
    // Each line is flushed at once, so a process reading the pipe sees every event as soon as it
    // is emitted, not when the buffer fills.
    out_ << encode_json(line) << '\n';
    out_.flush();
  }

 private:
  std::mutex mutex_;
  std::ostream& out_;
};

class PrintingEventSink final : public EventSink {
 public:
  explicit PrintingEventSink(std::shared_ptr<LinePrinter> printer) : printer_(std::move(printer)) {}
  void emit(std::string_view name, const Json& payload) override {
    printer_->print(event_envelope(name, payload));
  }

 private:
  std::shared_ptr<LinePrinter> printer_;
};

CommandResult call_and_wait(std::string_view name, Json arguments, Executor& main,
                            const std::shared_ptr<EventSink>& events) {
  // The promise is held by a shared_ptr because a std::promise cannot be copied, and the
  // completion lambda has to capture it.
  auto answer = std::make_shared<std::promise<CommandResult>>();
  auto done = answer->get_future();
  dispatch(name, std::move(arguments), main, events,
           [answer](CommandResult result) { answer->set_value(std::move(result)); });
  // Blocks the calling thread until the completion callback has set the value.
  return done.get();
}

// One line of `batch`: a call.
CommandResult run_batch_line(std::string_view text, Executor& main,
                             const std::shared_ptr<EventSink>& events) {
  // A line that fails to parse becomes that line's error answer, and no command is run.
  auto call = parse_call(text, "the line");
  if (!call)
    return std::unexpected(std::move(call.error()));
  return call_and_wait(call->command, std::move(call->arguments), main, events);
}

// The "args" list of one `diag` line, or why the line has the wrong shape.
std::expected<Json, std::string> diag_arguments(std::string_view text) {
  auto parsed = parse_envelope(text, "the line");
  if (!parsed)
    return std::unexpected(std::move(parsed.error()));
  auto arguments = parsed->find("args");
  if (arguments == parsed->end() || !arguments->is_array())
    return std::unexpected(std::string("the line must be a JSON object with an \"args\" list"));
  return std::move(*arguments);
}

}  // namespace

int run_call(const std::string& name, const std::optional<std::string>& arguments_text,
             double stay_seconds, std::ostream& out, std::ostream& err) {
  Json arguments = Json::object();
  if (arguments_text) {
    auto parsed = parse_arguments(*arguments_text);
    if (!parsed) {
      err << "pennowl call: " << parsed.error() << '\n';
      // Exit 2 means nothing was dispatched and nothing was printed to out.
      return 2;
    }
    arguments = std::move(*parsed);
  }
  auto printer = std::make_shared<LinePrinter>(out);
  auto events = std::make_shared<PrintingEventSink>(printer);
  SerialExecutor main;
  CommandResult result = call_and_wait(name, std::move(arguments), main, events);
  bool succeeded = result.has_value();
  printer->print(answer_envelope(std::move(result)));
  // The printer and the sink are held by shared pointers, so events from work still running after
  // the answer keep printing during the pause.
  if (stay_seconds > 0) {
    std::this_thread::sleep_for(std::chrono::duration<double>(stay_seconds));
  }
  return succeeded ? 0 : 1;
}

int run_batch(std::istream& in, std::ostream& out) {
  auto printer = std::make_shared<LinePrinter>(out);
  auto events = std::make_shared<PrintingEventSink>(printer);
  SerialExecutor main;
  std::string text;
  for (long line_number = 1; std::getline(in, text); ++line_number) {
    Json line = Json::object();
    // Numbering starts at 1 and counts every line read, so each answer can be matched to its input
    // line.
    line["line"] = line_number;
    put_answer(line, run_batch_line(text, main, events));
    printer->print(line);
  }
  // Always exits 0. Failures appear only as error answers on their own lines.
  return 0;
}

int run_diag(const std::string& function, const std::vector<DiagFunction>& functions,
             std::istream& in, std::ostream& out, std::ostream& err) {
  const DiagFunction* chosen = find_diag_function(function, functions);
  if (chosen == nullptr) {
    err << "pennowl diag: unknown function " << function << '\n';
    return 2;
  }
  LinePrinter printer(out);
  std::string text;
  int exit_code = 0;
  while (std::getline(in, text)) {
    // Blank lines get no answer, so answers line up only with the non-empty input lines.
    if (text.empty())
      continue;
    CommandResult result;
    auto arguments = diag_arguments(text);
    if (!arguments) {
      // The line still gets its answer so the output stays aligned with the input.
      result = std::unexpected(std::move(arguments.error()));
      // Once set, the code stays 2 even if later lines succeed. Errors raised by the function
      // itself do not change it.
      exit_code = 2;
    } else {
      try {
        // A std::exception from the function becomes that line's error answer, so the remaining
        // lines are still processed.
        result = chosen->run(*arguments);
      } catch (const std::exception& error) {
        result = std::unexpected(std::string(error.what()));
      }
    }
    printer.print(answer_envelope(std::move(result)));
  }
  return exit_code;
}

}  // namespace pennowl::app
