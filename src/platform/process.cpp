/*
 * Runs a program with posix_spawn and collects its output. SpawnActions and SpawnAttributes own
 * the spawn structures. The file actions send standard input from a file or /dev/null, and
 * standard output and error to /dev/null or new pipes. After the spawn the parent closes its write
 * ends, reads both pipes until end of file, then waits for the exit status. The child inherits
 * environ unchanged.
 */
#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>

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
    return std::unexpected(last_os_error_text());
  return Pipe{FileDescriptor(fds[0]), FileDescriptor(fds[1])};
}

class SpawnActions {
 public:
  // valid_ records whether init succeeded, so the destructor destroys only an initialised
  // structure.
  SpawnActions() { valid_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
  ~SpawnActions() {
    if (valid_)
      ::posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  bool valid() const { return valid_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
  bool valid_ = false;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { valid_ = ::posix_spawnattr_init(&attributes_) == 0; }
  ~SpawnAttributes() {
    if (valid_)
      ::posix_spawnattr_destroy(&attributes_);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  bool valid() const { return valid_; }
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
  bool valid_ = false;
};

// Wires one output stream of the child: to the null device, or to the write end of a new pipe.
std::expected<std::optional<Pipe>, std::string> prepare_output(
    OutputHandling handling, int target_fd, posix_spawn_file_actions_t* actions) {
  if (handling == OutputHandling::discard) {
    // The null device is opened onto target_fd in the child, during the spawn.
    int rc = ::posix_spawn_file_actions_addopen(actions, target_fd, "/dev/null", O_WRONLY, 0);
    if (rc != 0)
      return std::unexpected(os_error_text(rc));
    return std::optional<Pipe>();
  }
  auto pipe = make_pipe();
  if (!pipe)
    return std::unexpected(pipe.error());
  // The copy on target_fd survives exec; the original write end closes there because it is
  // close-on-exec.
  int rc = ::posix_spawn_file_actions_adddup2(actions, pipe->write.get(), target_fd);
  if (rc != 0)
    return std::unexpected(os_error_text(rc));
  return std::optional<Pipe>(std::move(*pipe));
}

// Reads every open pipe until all reach end of file, whichever the child writes to first.
void drain(std::array<FileDescriptor*, 2> sources, std::array<std::string*, 2> targets) {
  std::array<char, 65536> buffer;
  for (;;) {
    std::array<pollfd, 2> polls{};
    std::array<size_t, 2> which{};
    nfds_t count = 0;
    for (size_t i = 0; i < sources.size(); ++i) {
      // A null source, or one already closed (negative descriptor), is skipped.
      if (sources[i] != nullptr && sources[i]->get() >= 0) {
        polls[count] = pollfd{sources[i]->get(), POLLIN, 0};
        which[count] = i;
        ++count;
      }
    }
    if (count == 0)
      return;
    // No timeout: poll blocks until a pipe is readable or hung up, and EINTR retries.
    if (::poll(polls.data(), count, -1) < 0) {
      if (errno == EINTR)
        continue;
      return;
    }
    for (nfds_t k = 0; k < count; ++k) {
      if (polls[k].revents == 0)
        continue;
      size_t i = which[k];
      ssize_t got = ::read(sources[i]->get(), buffer.data(), buffer.size());
      if (got > 0) {
        targets[i]->append(buffer.data(), static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        // End of file or a read error closes the end, so the loop finishes once both are closed.
        sources[i]->reset();
      }
    }
  }
}

}  // namespace

std::expected<ProcessExit, std::string> run_process(const ProcessOptions& options) {
  SpawnActions actions;
  SpawnAttributes attributes;
  // A failed init of either structure is reported as ENOMEM.
  if (!actions.valid() || !attributes.valid())
    return std::unexpected(os_error_text(ENOMEM));

  std::string input =
      options.standard_input_file ? options.standard_input_file->string() : "/dev/null";
  int rc =
      ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, input.c_str(), O_RDONLY, 0);
  if (rc != 0)
    return std::unexpected(os_error_text(rc));
  auto out_pipe = prepare_output(options.standard_output, STDOUT_FILENO, actions.get());
  if (!out_pipe)
    return std::unexpected(out_pipe.error());
  auto err_pipe = prepare_output(options.standard_error, STDERR_FILENO, actions.get());
  if (!err_pipe)
    return std::unexpected(err_pipe.error());

  // The child starts with default signal handling for SIGPIPE and nothing blocked, whatever
  // the libraries of this process have set for themselves.
  sigset_t defaults;
  sigemptyset(&defaults);
  // SIGPIPE goes back to its default action in the child, and its signal mask starts empty.
  sigaddset(&defaults, SIGPIPE);
  sigset_t empty;
  sigemptyset(&empty);
  ::posix_spawnattr_setsigdefault(attributes.get(), &defaults);
  ::posix_spawnattr_setsigmask(attributes.get(), &empty);
  ::posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::string program = options.program.string();
  std::vector<char*> argv;
  argv.reserve(options.arguments.size() + 2);
  argv.push_back(program.data());
  // Copied so argv can hold non-const pointers. Both vectors must stay alive through posix_spawn.
  std::vector<std::string> arguments = options.arguments;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  // posix_spawn returns its error number instead of setting errno.
  rc = ::posix_spawn(&pid, program.c_str(), actions.get(), attributes.get(), argv.data(), environ);
  if (rc != 0)
    return std::unexpected(os_error_text(rc));

  ProcessExit result;
  FileDescriptor out_read;
  FileDescriptor err_read;
  if (*out_pipe) {
    (*out_pipe)->write.reset();
    out_read = std::move((*out_pipe)->read);
  }
  if (*err_pipe) {
    (*err_pipe)->write.reset();
    err_read = std::move((*err_pipe)->read);
  }
  // A discarded stream leaves its read end invalid, and drain skips it.
  drain({&out_read, &err_read}, {&result.standard_output, &result.standard_error});

  int status = 0;
  // Retries on EINTR. Any other wait error becomes the error text, and the captured output is
  // dropped.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR)
      return std::unexpected(last_os_error_text());
  }
  // A child ended by a signal leaves exit_code at its default.
  if (WIFEXITED(status))
    result.exit_code = WEXITSTATUS(status);
  return result;
}

}  // namespace pennowl::platform
