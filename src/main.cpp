#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "app/about.hpp"
#include "app/cli.hpp"
#include "app/diag.hpp"
#include "core/data_dir.hpp"
#include "platform/module.hpp"
#include "platform/open_file_limit.hpp"
#include "platform/startup.hpp"
#include "platform/user_folders.hpp"
#include "runtime/host/model_host.hpp"
#include "web/web.hpp"

namespace {

// Loads a shell module from beside the program and runs its entry point. The window and the
// server hold a descriptor for each connection, file and pipe: they may use as many as the
// system allows this process, not just the usual soft limit of 1024.
int run_module(const std::string& stem, const char* entry, int argument) {
  std::string file_name = pennowl::platform::module_file_name(stem);
  if (auto raised = pennowl::platform::raise_open_file_limit(); !raised) {
    std::fprintf(stderr, "pennowl: could not raise the open file limit: %s\n",
                 raised.error().c_str());
  }
  std::optional<std::filesystem::path> folder = pennowl::core::install_dir();
  if (!folder) {
    std::fprintf(stderr, "pennowl: could not find the program's own folder to load %s\n",
                 file_name.c_str());
    return 1;
  }
  std::filesystem::path path = *folder / file_name;
  auto function = pennowl::platform::load_module_entry(path, entry);
  if (!function) {
    std::fprintf(stderr, "pennowl: could not load %s: %s\n", path.string().c_str(),
                 function.error().c_str());
    return 1;
  }
  return (*function)(argument);
}

int open_window(bool smoke) {
  if (!pennowl::platform::has_desktop_session()) {
    std::fputs(
        "pennowl: no desktop session to open the window in (DISPLAY and WAYLAND_DISPLAY are "
        "unset).\nRun `pennowl serve` and open the address it prints in a browser instead.\n",
        stderr);
    return 1;
  }
  return run_module("pennowl-window", "pennowl_window_main", smoke ? 1 : 0);
}

// Where the person's data is, for --help: the folder in effect now and the rule behind it.
std::string data_footer() {
  return "Data (memory files, saved folders, models) is kept in " +
         pennowl::core::data_dir().string() +
         "\n($XDG_DATA_HOME/Pennowl, or ~/.local/share/Pennowl when XDG_DATA_HOME is unset).";
}

int print_text_answer(const std::expected<std::string, std::string>& answer) {
  if (!answer) {
    std::cerr << answer.error() << '\n';
    return 1;
  }
  std::cout << *answer << '\n';
  return 0;
}

// Background threads (a heartbeat, a chat request) may still run: leave without running static
// destructors under them.
[[noreturn]] void finish(int code) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  // The model host would end with this process anyway; stopping it first also removes its socket.
  pennowl::runtime::shut_down_model_host();
  _exit(code);
}

// A usage error is one line: the stock message adds a second one pointing at --help.
std::string usage_error_line(const CLI::App*, const CLI::Error& error) {
  std::string line = std::string("pennowl: ") + error.what() + " (see pennowl --help)";
  std::replace(line.begin(), line.end(), '\n', ' ');
  return line + '\n';
}

// A number of seconds, 0 or more. The stock range check would print its upper bound, the largest
// double, in 300 digits.
CLI::Validator seconds_validator() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        double value = 0;
        const char* end = text.data() + text.size();
        auto [stop, error] = std::from_chars(text.data(), end, value);
        if (error != std::errc() || stop != end || !std::isfinite(value) || value < 0)
          return "expected a number of seconds, 0 or more, not " + text;
        return {};
      },
      "SECONDS");
}

int run_program(int argc, char** argv) {
  pennowl::platform::use_binary_standard_streams();
  CLI::App app{"Pennowl, a local desktop companion. Without a subcommand it opens its window.",
               "pennowl"};
  app.failure_message(usage_error_line);
  app.set_version_flag("--version", "Pennowl " + std::string(pennowl::app::version()));
  app.footer(data_footer());
  bool smoke = false;
  app.add_flag("--smoke", smoke, "Open the window, wait for one command round trip, exit");

  auto* serve = app.add_subcommand("serve", "Serve the page on 127.0.0.1 for a browser");
  int port = 0;
  serve->add_option("--port", port, "Port to listen on (0 picks a free one)")
      ->check(CLI::Range(0, 65535));

  auto* call = app.add_subcommand("call", "Run one command and print its events and answer");
  std::string call_name;
  std::optional<std::string> call_arguments;
  double stay_seconds = 0;
  call->add_option("name", call_name, "Command name")->required();
  call->add_option("arguments", call_arguments, "Arguments as a JSON object");
  call->add_option("--stay", stay_seconds, "Seconds to keep printing events after the answer")
      ->check(seconds_validator());

  auto* batch = app.add_subcommand("batch", "Run JSON command lines from stdin in order");

  auto* diag = app.add_subcommand("diag", "Run a pure core function on JSON lines from stdin");
  std::string diag_function;
  diag->add_option("function", diag_function, "Function name")->required();

  auto* read_page = app.add_subcommand("read-page", "Print what the companion reads at ADDRESS");
  std::string address;
  read_page->add_option("address", address, "Web address")->required();

  auto* search = app.add_subcommand("search", "Print what the companion finds for QUERY");
  std::string query;
  search->add_option("query", query, "Search words")->required();

  app.require_subcommand(0, 1);
  try {
    std::vector<std::string> arguments = pennowl::platform::program_arguments(argc, argv);
    std::vector<char*> pointers;
    pointers.reserve(arguments.size());
    for (std::string& argument : arguments) pointers.push_back(argument.data());
    app.parse(static_cast<int>(pointers.size()), pointers.data());
  } catch (const CLI::ParseError& error) {
    int code = app.exit(error);
    finish(code == 0 ? 0 : 2);
  }

  // The long-lived ways to run (the window, serve, batch) keep the model loaded between calls;
  // `call` runs the one-shot runner.
  bool window = !(*serve || *call || *batch || *diag || *read_page || *search);
  if (window || *serve || *batch)
    pennowl::runtime::enable_model_host();
  if (*serve)
    finish(run_module("pennowl-serve", "pennowl_serve_main", port));
  if (*call)
    finish(pennowl::app::run_call(call_name, call_arguments, stay_seconds, std::cout, std::cerr));
  if (*batch)
    finish(pennowl::app::run_batch(std::cin, std::cout));
  if (*diag) {
    finish(pennowl::app::run_diag(diag_function, pennowl::app::diag_functions(), std::cin,
                                  std::cout, std::cerr));
  }
  if (*read_page)
    finish(print_text_answer(pennowl::web::read_page_for_user(address)));
  if (*search)
    finish(print_text_answer(pennowl::web::search_for_user(query)));
  finish(open_window(smoke));
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run_program(argc, argv);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "pennowl: %s\n", error.what());
  } catch (...) {
    std::fputs("pennowl: unexpected failure\n", stderr);
  }
  finish(1);
}
