#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cancel.hpp"
#include "platform/file_descriptor.hpp"
#include "platform/system_types.hpp"

namespace pennowl::platform {

// How a child's output stream is handled.
enum class OutputHandling { discard, capture };

// One program to start directly (never through a shell): the arguments reach it unchanged, and
// the working directory and environment are inherited.
struct ProcessOptions {
  std::filesystem::path program;
  std::vector<std::string> arguments;  // without the program name itself
  // Standard input: the null device unless a file to read from is named.
  std::optional<std::filesystem::path> standard_input_file;
  OutputHandling standard_output = OutputHandling::capture;
  OutputHandling standard_error = OutputHandling::discard;
  // The system kills the child when the thread that started it ends, and so when this process
  // ends in any way, SIGKILL included. A child meant to outlive one call must therefore be
  // started from a thread that lives as long as the child may. Windows cannot tie a child to a
  // thread: there every child ends with this process (a job object), whatever this says.
  bool end_with_starting_thread = false;
  // Environment variables the child does not inherit: exact names, or prefixes ending in "*".
  std::vector<std::string> withheld_environment;
};

// How a child ended: its exit code, or absent when a signal ended it (on Windows: when it was
// killed from here).
struct ProcessEnd {
  std::optional<int> exit_code;
};

// How a started process ended and what it printed.
struct ProcessExit {
  // The exit code, or absent when the process was ended by a signal.
  std::optional<int> exit_code;
  std::string standard_output;
  std::string standard_error;

  bool succeeded() const { return exit_code == 0; }
};

// A started child. Captured streams are the read ends of pipes. Destroying the object while the
// child still runs kills it and waits for it, so no child is ever left behind by an early return.
class ChildProcess {
 public:
  // The error text, in the shared OS error form, means the program could not be started at all
  // (missing program, no permission, not an executable).
  static std::expected<ChildProcess, std::string> start(const ProcessOptions& options);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ~ChildProcess();

  ProcessId pid() const { return pid_; }
  FileDescriptor& standard_output() { return output_; }
  FileDescriptor& standard_error() { return error_; }

  // The end once the child has ended, without blocking; absent while it runs.
  std::optional<ProcessEnd> try_wait();
  ProcessEnd wait();
  // Asks the child to end (SIGTERM; Windows has no such request for a program without a
  // window, so there it is killed) while it has not been waited for.
  void ask_to_end() const;
  // Kills the child at once (SIGKILL) while it has not been waited for.
  void kill() const;

 private:
  ChildProcess() = default;
  void kill_and_reap();

  ProcessId pid_ = -1;
  FileDescriptor output_;
  FileDescriptor error_;
#ifdef _WIN32
  FileDescriptor process_;       // the process handle, kept until the child is waited for
  mutable bool killed_ = false;  // ended from here: it has no exit code of its own
#endif
};

// Starts the program, collects its output and waits for it to end. A process that started and
// failed is a ProcessExit with its exit code. Both captured streams are drained together, so a
// child that prints a lot never blocks.
std::expected<ProcessExit, std::string> run_process(const ProcessOptions& options);

// The same, handing each piece of standard output to `on_output` as it arrives. When `cancel`
// fires, the child is killed at once and the result is its end by that signal.
std::expected<ProcessExit, std::string> run_process_streaming(
    const ProcessOptions& options, const std::function<void(std::string_view)>& on_output,
    CancelSignal& cancel);

// The resident memory of a running process in bytes, absent when it cannot be read.
std::optional<std::uint64_t> resident_memory_bytes(ProcessId pid);

// This process's id.
ProcessId current_process_id();

// Whether a process of that id runs (also one of another user, which may not be signalled).
bool process_is_running(ProcessId pid);

// Waits until one of `streams` (captured outputs, wake-ups) has something to read, bytes or
// its end, or `timeout_ms` passed (-1: no limit). True when one has; a wake-up stays readable
// until cleared.
bool wait_until_readable(std::span<const NativeHandle> streams, int timeout_ms);

// Reads what a captured output holds now, without waiting: the bytes read (0 when nothing
// waits), or nothing when the output reached its end or failed, and then it is closed.
std::optional<std::size_t> read_available(FileDescriptor& stream, std::span<char> buffer);

}  // namespace pennowl::platform
