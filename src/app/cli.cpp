#include "app/cli.hpp"

#include <chrono>
#include <future>
#include <istream>
#include <mutex>
#include <ostream>
#include <thread>

#include "app/commands.hpp"
#include "app/executor.hpp"

namespace pennowl::app {

namespace {

// Prints whole lines from any thread, flushing each so a reader sees events as they happen.
class LinePrinter {
 public:
  explicit LinePrinter(std::ostream& out) : out_(out) {}
  void print(const Json& line) {
    std::lock_guard lock(mutex_);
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
    Json line = Json::object();
    line["event"] = name;
    line["payload"] = payload;
    printer_->print(line);
  }

 private:
  std::shared_ptr<LinePrinter> printer_;
};

CommandResult call_and_wait(std::string_view name, Json arguments, Executor& main,
                            const std::shared_ptr<EventSink>& events) {
  auto answer = std::make_shared<std::promise<CommandResult>>();
  auto done = answer->get_future();
  dispatch(name, std::move(arguments), main, events,
           [answer](CommandResult result) { answer->set_value(std::move(result)); });
  return done.get();
}

Json answer_line(const CommandResult& result) {
  Json line = Json::object();
  if (result) {
    line["ok"] = *result;
  } else {
    line["error"] = result.error();
  }
  return line;
}

std::optional<Json> parse_json(const std::string& text) {
  Json value = Json::parse(text, nullptr, false);
  if (value.is_discarded())
    return std::nullopt;
  return value;
}

}  // namespace

int run_call(const std::string& name, const std::optional<std::string>& arguments_text,
             double stay_seconds, std::ostream& out, std::ostream& err) {
  Json arguments = Json::object();
  if (arguments_text) {
    auto parsed = parse_json(*arguments_text);
    if (!parsed) {
      err << "pennowl call: the arguments are not valid JSON\n";
      return 2;
    }
    if (!parsed->is_object()) {
      err << "pennowl call: the arguments must be a JSON object\n";
      return 2;
    }
    arguments = std::move(*parsed);
  }
  auto printer = std::make_shared<LinePrinter>(out);
  auto events = std::make_shared<PrintingEventSink>(printer);
  SerialExecutor main;
  CommandResult result = call_and_wait(name, std::move(arguments), main, events);
  printer->print(answer_line(result));
  if (stay_seconds > 0) {
    std::this_thread::sleep_for(std::chrono::duration<double>(stay_seconds));
  }
  return result ? 0 : 1;
}

int run_batch(std::istream& in, std::ostream& out) {
  auto printer = std::make_shared<LinePrinter>(out);
  auto events = std::make_shared<PrintingEventSink>(printer);
  SerialExecutor main;
  std::string text;
  for (long line_number = 1; std::getline(in, text); ++line_number) {
    CommandResult result;
    auto parsed = parse_json(text);
    if (!parsed) {
      result = std::unexpected(std::string("the line is not valid JSON"));
    } else if (!parsed->is_object() || !parsed->contains("command") ||
               !(*parsed)["command"].is_string()) {
      result = std::unexpected(std::string("the line needs a \"command\" text"));
    } else {
      Json arguments = parsed->value("args", Json::object());
      if (arguments.is_null())
        arguments = Json::object();
      if (!arguments.is_object()) {
        result = std::unexpected(std::string("\"args\" must be a JSON object"));
      } else {
        result = call_and_wait((*parsed)["command"].get<std::string>(), std::move(arguments), main,
                               events);
      }
    }
    Json line = Json::object();
    line["line"] = line_number;
    if (result) {
      line["ok"] = std::move(*result);
    } else {
      line["error"] = std::move(result.error());
    }
    printer->print(line);
  }
  return 0;
}

int run_diag(const std::string& function, const std::vector<DiagFunction>& functions,
             std::istream& in, std::ostream& out, std::ostream& err) {
  const DiagFunction* chosen = nullptr;
  for (const DiagFunction& candidate : functions) {
    if (candidate.name == function)
      chosen = &candidate;
  }
  if (chosen == nullptr) {
    err << "pennowl diag: unknown function " << function << '\n';
    return 2;
  }
  LinePrinter printer(out);
  std::string text;
  int exit_code = 0;
  while (std::getline(in, text)) {
    if (text.empty())
      continue;
    CommandResult result;
    auto parsed = parse_json(text);
    if (!parsed || !parsed->is_object() || !(*parsed)["args"].is_array()) {
      // The line still gets its answer so the output stays aligned with the input.
      result =
          std::unexpected(std::string("each line must be a JSON object with an \"args\" list"));
      exit_code = 2;
    } else {
      try {
        result = chosen->run((*parsed)["args"]);
      } catch (const std::exception& error) {
        result = std::unexpected(std::string(error.what()));
      }
    }
    printer.print(answer_line(result));
  }
  return exit_code;
}

}  // namespace pennowl::app
