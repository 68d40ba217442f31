/*
 * Starts child processes with fork and execve and collects their output. start builds everything
 * in a ChildPlan before the fork, so the child only makes system calls. If exec fails, the child
 * reports the error number through a close-on-exec pipe, which the parent reads until end of file.
 * ChildProcess owns the pid and the parent ends of captured pipes; destroying or move-assigning it
 * kills and reaps a child that is still running. run_process and run_process_streaming poll the
 * pipes until all close, the streaming one also watching a wake-up descriptor tied to a cancel
 * signal, then wait for the exit code.
 */
#include "platform/process.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <fstream>

#include "platform/file_descriptor.hpp"
#include "platform/os_error.hpp"

extern char** environ;

namespace pennowl::platform {

namespace {

struct Pipe {
  FileDescriptor read;
  FileDescriptor write;
};

// Close-on-exec from the start, so a process started concurrently by another thread never
// inherits our end and keeps it open.
std::expected<Pipe, std::string> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return os_failure();
  return Pipe{FileDescriptor(fds[0]), FileDescriptor(fds[1])};
}

std::expected<FileDescriptor, std::string> open_for_child(const char* path, int flags) {
  FileDescriptor fd(::open(path, flags | O_CLOEXEC));
  if (!fd.valid())
    return os_failure();
  return fd;
}

// Where one output stream of the child goes: the null device, or the write end of a new pipe
// whose read end the parent keeps.
struct OutputWiring {
  FileDescriptor child_end;
  FileDescriptor parent_end;
};

std::expected<OutputWiring, std::string> wire_output(OutputHandling handling) {
  if (handling == OutputHandling::discard) {
    auto null_device = open_for_child("/dev/null", O_WRONLY);
    if (!null_device)
      return std::unexpected(null_device.error());
    return OutputWiring{std::move(*null_device), FileDescriptor()};
  }
  auto pipe = make_pipe();
  if (!pipe)
    return std::unexpected(pipe.error());
  return OutputWiring{std::move(pipe->write), std::move(pipe->read)};
}

bool is_withheld(std::string_view entry, const std::vector<std::string>& withheld) {
  // The name is everything before the first '='. An entry without '=' is compared whole, since
  // find returns npos and substr then takes everything.
  std::string_view name = entry.substr(0, entry.find('='));
  for (std::string_view rule : withheld) {
    // A rule ending in '*' matches by prefix, so "SSH_*" withholds SSH_AUTH_SOCK. Any other rule
    // must equal the name exactly.
    if (rule.ends_with('*') ? name.starts_with(rule.substr(0, rule.size() - 1)) : name == rule)
      return true;
  }
  return false;
}

// Everything the child needs, built before the fork: after it, the child may only make system
// calls, because another thread of this process may have held a lock (of the allocator, say)
// at the moment of the fork.
struct ChildPlan {
  std::string program;
  std::vector<std::string> arguments;
  // argv and envp hold raw pointers into program, arguments and environ. The plan must stay alive
  // and unchanged until the exec.
  std::vector<char*> argv;
  std::vector<char*> envp;
  int input = -1;
  int output = -1;
  int error = -1;
  // Write end of the pipe on which the child sends errno as a raw int when dup2 or execve fails.
  int report = -1;
  bool end_with_parent = false;
  // Recorded before the fork, so the child can tell whether it has already been reparented.
  pid_t parent = 0;
};

[[noreturn]] void run_child(const ChildPlan& plan) {
  // The death signal is tied to the thread that forked, matching the option
  // end_with_starting_thread.
  if (plan.end_with_parent) {
    // The parent may have ended before the request was made; then nobody would send the signal.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != plan.parent)
      ::_exit(127);
  }
  // The copies made by dup2 on descriptors 0, 1 and 2 do not carry close-on-exec, so they survive
  // execve. The originals were opened with O_CLOEXEC and close at exec.
  if (::dup2(plan.input, STDIN_FILENO) < 0 || ::dup2(plan.output, STDOUT_FILENO) < 0 ||
      ::dup2(plan.error, STDERR_FILENO) < 0) {
    int code = errno;
    [[maybe_unused]] ssize_t written = ::write(plan.report, &code, sizeof code);
    ::_exit(127);
  }
  // Libraries of this process may block or ignore signals for themselves; the child starts
  // with nothing blocked and SIGPIPE at its default. Descriptors that some library opened
  // without close-on-exec are not handed on either.
  sigset_t empty;
  sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &default_action, nullptr);
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  ::execve(plan.program.c_str(), plan.argv.data(), plan.envp.data());
  // Reached only when execve fails. The error number goes to the parent, and 127 becomes the exit
  // status.
  int code = errno;
  [[maybe_unused]] ssize_t written = ::write(plan.report, &code, sizeof code);
  ::_exit(127);
}

// Waits for the child's exec: its report pipe closes without a word when the exec succeeded,
// and carries the error number when it did not.
std::optional<int> exec_failure(FileDescriptor& report) {
  int code = 0;
  for (;;) {
    // Returns 0 (end of file) once every write end is gone. This works only because the parent has
    // already closed its own copy of the write end.
    ssize_t got = ::read(report.get(), &code, sizeof code);
    if (got < 0 && errno == EINTR)
      continue;
    if (got == static_cast<ssize_t>(sizeof code))
      return code;
    // End of file, a short read or any other read error counts as a successful exec.
    return std::nullopt;
  }
}

// A child ended by a signal leaves exit_code at its default.
ProcessEnd end_from_status(int status) {
  ProcessEnd end;
  if (WIFEXITED(status))
    end.exit_code = WEXITSTATUS(status);
  return end;
}

// Reads every captured stream until all reach end of file, whichever the child writes to
// first. A wake-up descriptor, when given, ends the reading early once it turns readable.
enum class DrainEnd { finished, woken };

DrainEnd drain(ChildProcess& child, ProcessExit& result,
               const std::function<void(std::string_view)>* on_output, int wake_fd) {
  std::array<char, 65536> buffer;
  // Index 0 is standard output and 1 is standard error in both arrays. which maps each poll slot
  // back to that index.
  std::array<FileDescriptor*, 2> sources{&child.standard_output(), &child.standard_error()};
  std::array<std::string*, 2> targets{&result.standard_output, &result.standard_error};
  for (;;) {
    std::array<pollfd, 3> polls{};
    std::array<size_t, 3> which{};
    nfds_t count = 0;
    for (size_t i = 0; i < sources.size(); ++i) {
      if (sources[i]->valid()) {
        polls[count] = pollfd{sources[i]->get(), POLLIN, 0};
        which[count++] = i;
      }
    }
    if (count == 0)
      return DrainEnd::finished;
    // The wake descriptor goes after the pipes and is polled only while some pipe is still open.
    if (wake_fd >= 0)
      polls[count++] = pollfd{wake_fd, POLLIN, 0};
    if (::poll(polls.data(), count, -1) < 0) {
      if (errno == EINTR)
        continue;
      return DrainEnd::finished;
    }
    for (nfds_t k = 0; k < count; ++k) {
      if (polls[k].revents == 0)
        continue;
      // Returns at once when reached. Data already read from pipes earlier in this round stays in
      // result.
      if (polls[k].fd == wake_fd)
        return DrainEnd::woken;
      size_t i = which[k];
      // One read of at most 64 KiB per readiness, then the loop polls again.
      ssize_t got = ::read(sources[i]->get(), buffer.data(), buffer.size());
      if (got > 0) {
        targets[i]->append(buffer.data(), static_cast<size_t>(got));
        // Only standard output is passed to on_output; standard error is only captured.
        if (i == 0 && on_output != nullptr)
          (*on_output)(std::string_view(buffer.data(), static_cast<size_t>(got)));
      } else if (got == 0 || errno != EINTR) {
        sources[i]->reset();
      }
    }
  }
}

}  // namespace

std::expected<ChildProcess, std::string> ChildProcess::start(const ProcessOptions& options) {
  // With no input file the child reads the null device, so it sees end of file at once.
  std::string input_path =
      options.standard_input_file ? options.standard_input_file->string() : "/dev/null";
  auto input = open_for_child(input_path.c_str(), O_RDONLY);
  if (!input)
    return std::unexpected(input.error());
  auto output = wire_output(options.standard_output);
  if (!output)
    return std::unexpected(output.error());
  auto error = wire_output(options.standard_error);
  if (!error)
    return std::unexpected(error.error());
  auto report = make_pipe();
  if (!report)
    return std::unexpected(report.error());

  ChildPlan plan;
  plan.program = options.program.string();
  // Copied into the plan, so argv points at strings the plan owns.
  plan.arguments = options.arguments;
  plan.argv.push_back(plan.program.data());
  for (std::string& argument : plan.arguments) plan.argv.push_back(argument.data());
  plan.argv.push_back(nullptr);
  // The environment strings are borrowed from environ, not copied.
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!is_withheld(*entry, options.withheld_environment))
      plan.envp.push_back(*entry);
  }
  plan.envp.push_back(nullptr);
  plan.input = input->get();
  plan.output = output->child_end.get();
  plan.error = error->child_end.get();
  plan.report = report->write.get();
  plan.end_with_parent = options.end_with_starting_thread;
  plan.parent = ::getpid();

  pid_t pid = ::fork();
  if (pid < 0)
    return os_failure();
  // run_child never returns: it either execs or exits with 127.
  if (pid == 0)
    run_child(plan);

  ChildProcess child;
  child.pid_ = pid;
  child.output_ = std::move(output->parent_end);
  child.error_ = std::move(error->parent_end);
  // Without closing this copy, exec_failure would never see end of file. The child ends in input,
  // output and error close when start returns.
  report->write.reset();
  // After a failed exec the child exits with 127. Waiting reaps it, and its error number becomes
  // the error text.
  if (std::optional<int> failure = exec_failure(report->read)) {
    child.wait();
    return os_failure(*failure);
  }
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      output_(std::move(other.output_)),
      error_(std::move(other.error_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The object being replaced first kills and reaps its own child.
    kill_and_reap();
    pid_ = std::exchange(other.pid_, -1);
    output_ = std::move(other.output_);
    error_ = std::move(other.error_);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  kill_and_reap();
}

void ChildProcess::kill_and_reap() {
  // A pid of 0 or less means there is no child, or it has already been reaped.
  if (pid_ <= 0)
    return;
  ::kill(pid_, SIGKILL);
  wait();
}

std::optional<ProcessEnd> ChildProcess::try_wait() {
  if (pid_ <= 0)
    return ProcessEnd{};
  int status = 0;
  // With WNOHANG, 0 means the child is still running. Any other result, an error included, drops
  // the pid, so later calls return an empty ProcessEnd.
  pid_t done = ::waitpid(pid_, &status, WNOHANG);
  if (done == 0)
    return std::nullopt;
  pid_ = -1;
  return done < 0 ? ProcessEnd{} : end_from_status(status);
}

ProcessEnd ChildProcess::wait() {
  if (pid_ <= 0)
    return ProcessEnd{};
  int status = 0;
  pid_t done = 0;
  // Retries only when interrupted by a signal. Any other error gives an empty ProcessEnd.
  while ((done = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  return done < 0 ? ProcessEnd{} : end_from_status(status);
}

// SIGTERM lets the child end on its own terms; kill() below sends SIGKILL. Both do nothing once
// the child has been reaped.
void ChildProcess::ask_to_end() const {
  if (pid_ > 0)
    ::kill(pid_, SIGTERM);
}

void ChildProcess::kill() const {
  if (pid_ > 0)
    ::kill(pid_, SIGKILL);
}

std::expected<ProcessExit, std::string> run_process(const ProcessOptions& options) {
  auto child = ChildProcess::start(options);
  if (!child)
    return std::unexpected(child.error());
  ProcessExit result;
  // Drains before waiting, so a child blocked on a full pipe can finish writing and exit.
  drain(*child, result, nullptr, -1);
  result.exit_code = child->wait().exit_code;
  return result;
}

std::expected<ProcessExit, std::string> run_process_streaming(
    const ProcessOptions& options, const std::function<void(std::string_view)>& on_output,
    CancelSignal& cancel) {
  auto wakeup = Wakeup::create();
  if (!wakeup)
    return std::unexpected(wakeup.error());
  // Subscribing before checking cancelled means a cancel that arrives between the check and the
  // drain still wakes the drain.
  auto subscription = cancel.on_cancel([&wakeup] { wakeup->notify(); });
  ProcessExit result;
  // When already cancelled, returns an empty result without starting anything.
  if (cancel.cancelled())
    return result;
  auto child = ChildProcess::start(options);
  if (!child)
    return std::unexpected(child.error());
  // On cancel the child is killed. Output read so far stays in result, and the killed child leaves
  // exit_code at its default.
  if (drain(*child, result, &on_output, wakeup->fd()) == DrainEnd::woken)
    child->kill();
  result.exit_code = child->wait().exit_code;
  return result;
}

std::optional<std::uint64_t> resident_memory_bytes(ProcessId pid) {
  // The second field of statm is resident pages: 2500 pages of 4096 bytes give 10240000 bytes.
  std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
  std::uint64_t size_pages = 0;
  std::uint64_t resident_pages = 0;
  if (!(statm >> size_pages >> resident_pages))
    return std::nullopt;
  long page_size = ::sysconf(_SC_PAGESIZE);
  // If sysconf fails, 4096 is used as the page size.
  return resident_pages * static_cast<std::uint64_t>(page_size > 0 ? page_size : 4096);
}

}  // namespace pennowl::platform

namespace pennowl::platform {

ProcessId current_process_id() {
  return ::getpid();
}

bool process_is_running(ProcessId pid) {
  // Signal 0 only checks for existence. An error other than ESRCH, such as EPERM, still means a
  // process with that pid exists.
  return pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH;
}

bool wait_until_readable(std::span<const NativeHandle> streams, int timeout_ms) {
  // At most eight streams are polled; any beyond that are ignored.
  std::array<pollfd, 8> polls{};
  nfds_t count = 0;
  for (NativeHandle stream : streams) {
    if (count < polls.size())
      polls[count++] = pollfd{stream, POLLIN, 0};
  }
  // True only when some stream is ready before the timeout. A timeout or a poll error gives false.
  return ::poll(polls.data(), count, timeout_ms) > 0;
}

// Returns 0 when nothing is ready right now. Returns nullopt once the stream has hit end of file
// or an error and been closed.
std::optional<std::size_t> read_available(FileDescriptor& stream, std::span<char> buffer) {
  while (stream.valid()) {
    pollfd ready{stream.get(), POLLIN, 0};
    // A zero timeout makes this check never block.
    if (::poll(&ready, 1, 0) <= 0)
      return 0;
    ssize_t got = ::read(stream.get(), buffer.data(), buffer.size());
    if (got > 0)
      return static_cast<std::size_t>(got);
    if (got < 0 && errno == EINTR)
      continue;
    stream.reset();
  }
  return std::nullopt;
}

}  // namespace pennowl::platform
