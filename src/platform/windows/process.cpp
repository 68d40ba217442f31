/*
 * Starts child processes on Windows with chosen standard streams, waits for or kills them, and
 * offers small checks on other processes and on pipe readiness. ChildProcess::start opens the
 * child's input, wires each output to the null device or a pipe, names exactly those three handles
 * for inheritance, and creates the child suspended so it can join a kill-on-close job before it
 * runs. The parent keeps only the pipes' read ends and the process handle. run_process and
 * run_process_streaming drain both pipes until they end, then wait for the exit code. A
 * ChildProcess still holding its process when destroyed or overwritten kills and reaps it.
 */
#include "platform/process.hpp"

#include <windows.h>
// After windows.h, which it needs.
#include <psapi.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cwctype>
#include <thread>

#include "platform/command_line.hpp"
#include "platform/os_error.hpp"
#include "platform/windows/text.hpp"

namespace pennowl::platform {

namespace {

constexpr DWORD k_no_window = 0x08000000;  // CREATE_NO_WINDOW: no console window flashes up

// The job every child joins: closing its last handle, which the system does when this process
// ends in any way, kills every child still in it. Null when the system would not make one.
HANDLE children_job() {
  // Built once on first use, as a function-local static, and never closed here, so the handle
  // lives until this process ends; that end is what triggers the kill.
  static const HANDLE job = [] {
    HANDLE made = ::CreateJobObjectW(nullptr, nullptr);
    if (made == nullptr)
      return made;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    // If the kill-on-close limit cannot be set, the job is closed and null is kept for every later
    // call, so start skips the assignment.
    if (!::SetInformationJobObject(made, JobObjectExtendedLimitInformation, &limits,
                                   sizeof limits)) {
      ::CloseHandle(made);
      return HANDLE{nullptr};
    }
    return made;
  }();
  return job;
}

// Marks a handle as eligible for inheritance only; which handles a child really gets is narrowed
// by the InheritedHandles list.
SECURITY_ATTRIBUTES inheritable() {
  SECURITY_ATTRIBUTES attributes{};
  attributes.nLength = sizeof attributes;
  attributes.bInheritHandle = TRUE;
  return attributes;
}

// Uses OPEN_EXISTING, so a missing input file makes start fail instead of creating the file.
std::expected<FileDescriptor, std::string> open_for_child(const std::filesystem::path& path,
                                                          DWORD access) {
  SECURITY_ATTRIBUTES attributes = inheritable();
  FileDescriptor file(::CreateFileW(extended_path(path).c_str(), access,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    &attributes, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid())
    return system_failure();
  return file;
}

std::expected<FileDescriptor, std::string> null_device(DWORD access) {
  SECURITY_ATTRIBUTES attributes = inheritable();
  FileDescriptor file(::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &attributes,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid())
    return system_failure();
  return file;
}

// Where one output stream of the child goes: the null device, or the write end of a new pipe
// whose read end the parent keeps (and the child never inherits).
struct OutputWiring {
  FileDescriptor child_end;
  FileDescriptor parent_end;
};

// For discard the parent gets an empty parent_end; for capture the parent_end is the pipe's read
// end.
std::expected<OutputWiring, std::string> wire_output(OutputHandling handling) {
  if (handling == OutputHandling::discard) {
    auto null = null_device(GENERIC_WRITE);
    if (!null)
      return std::unexpected(null.error());
    return OutputWiring{std::move(*null), FileDescriptor()};
  }
  // Both pipe ends start inheritable, and then the read end is turned back, so only the write end
  // can reach the child.
  SECURITY_ATTRIBUTES attributes = inheritable();
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  if (!::CreatePipe(&read, &write, &attributes, 0))
    return system_failure();
  // Wrapped before the next check so that, if it fails, both pipe handles are closed when wiring
  // is destroyed.
  OutputWiring wiring{FileDescriptor(write), FileDescriptor(read)};
  if (!::SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0))
    return system_failure();
  return wiring;
}

// Compares the towupper of each wide character and needs equal lengths: "Path" and "PATH" match,
// "PATH" and "PATHS" do not.
bool same_name(std::wstring_view a, std::wstring_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](wchar_t x, wchar_t y) { return std::towupper(x) == std::towupper(y); });
}

// Environment names are compared without regard to case, as Windows does.
bool is_withheld(std::wstring_view entry, const std::vector<std::wstring>& withheld) {
  // The name ends at the first '=' after the first character, so an entry such as "=C:=C:\dir"
  // keeps "=C:" as its name; an entry with no '=' is all name.
  std::wstring_view name = entry.substr(0, entry.find(L'=', 1));
  for (std::wstring_view rule : withheld) {
    // A rule ending in '*' matches every name beginning with the rest of it, e.g. "APP_*"
    // withholds "app_token" and "APP_" itself; any other rule must equal the whole name.
    if (rule.ends_with(L'*')) {
      std::wstring_view prefix = rule.substr(0, rule.size() - 1);
      if (name.size() >= prefix.size() && same_name(name.substr(0, prefix.size()), prefix))
        return true;
    } else if (same_name(name, rule)) {
      return true;
    }
  }
  return false;
}

// This process's environment without the withheld variables, as CreateProcessW takes it.
std::wstring child_environment(const std::vector<std::string>& withheld_names) {
  std::vector<std::wstring> withheld;
  for (const std::string& name : withheld_names) withheld.push_back(wide_text(name));
  std::wstring block;
  // Each entry is NUL-terminated and the list ends at an empty entry, hence stepping by wcslen + 1
  // until a leading NUL.
  wchar_t* strings = ::GetEnvironmentStringsW();
  if (strings != nullptr) {
    for (const wchar_t* entry = strings; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
      if (!is_withheld(entry, withheld)) {
        block.append(entry);
        block.push_back(L'\0');
      }
    }
    ::FreeEnvironmentStringsW(strings);
  }
  // The block always ends in two NULs: the last entry's own NUL plus one more, or, when every
  // variable is withheld, two NULs alone.
  if (block.empty())
    block.push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

// The handles a child inherits, named one by one so that a child started meanwhile by another
// thread never gets ours.
class InheritedHandles {
 public:
  // Sizes, initializes and fills a one-attribute list naming the three handles. The first sizing
  // call is made without a list and only reports the size needed.
  static std::expected<InheritedHandles, std::string> create(std::array<HANDLE, 3> handles) {
    InheritedHandles list;
    list.handles_ = handles;
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    list.storage_.resize(size);
    auto* attributes = list.attributes();
    if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &size))
      return system_failure();
    // Set as soon as initialization succeeds, so the destructor deletes the list even when the
    // update below fails.
    list.initialized_ = true;
    if (!::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                     list.handles_.data(), sizeof(HANDLE) * list.handles_.size(),
                                     nullptr, nullptr)) {
      return system_failure();
    }
    return list;
  }
  // The source gives up deletion by clearing its flag; move assignment is deleted.
  InheritedHandles(InheritedHandles&& other) noexcept
      : handles_(other.handles_),
        storage_(std::move(other.storage_)),
        initialized_(std::exchange(other.initialized_, false)) {}
  InheritedHandles& operator=(InheritedHandles&&) = delete;
  ~InheritedHandles() {
    if (initialized_)
      ::DeleteProcThreadAttributeList(attributes());
  }
  // The list lives in storage_'s bytes, which CreateProcessW reads through STARTUPINFOEXW.
  LPPROC_THREAD_ATTRIBUTE_LIST attributes() {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
  }

 private:
  InheritedHandles() = default;
  std::array<HANDLE, 3> handles_{};
  std::vector<char> storage_;
  bool initialized_ = false;
};

// A killed child's code is the 1 passed to TerminateProcess, so it is not reported and exit_code
// keeps ProcessEnd's default; a failed query also leaves the default.
ProcessEnd end_of(HANDLE process, bool killed) {
  ProcessEnd end;
  DWORD code = 0;
  if (!killed && ::GetExitCodeProcess(process, &code))
    end.exit_code = static_cast<int>(code);
  return end;
}

// Reads a captured stream to its end into `target`, handing each piece to `on_piece` as well.
void read_to_end(FileDescriptor& stream, std::string& target,
                 const std::function<void(std::string_view)>* on_piece) {
  // Each ReadFile takes up to 64 KiB; a failed read or zero bytes is taken as the end, and
  // resetting the stream stops the loop.
  std::array<char, 65536> buffer;
  while (stream.valid()) {
    DWORD got = 0;
    if (!::ReadFile(stream.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &got,
                    nullptr) ||
        got == 0) {
      stream.reset();
      return;
    }
    target.append(buffer.data(), got);
    if (on_piece != nullptr)
      (*on_piece)(std::string_view(buffer.data(), got));
  }
}

// Reads both captured streams until both end, each on a thread of its own, so that a child
// that fills one pipe while nobody reads it never blocks.
void drain(ChildProcess& child, ProcessExit& result,
           const std::function<void(std::string_view)>* on_output) {
  // Standard error is read on its own thread and without a callback, so only standard output
  // pieces reach on_output; with no error pipe no thread is made.
  std::thread errors;
  if (child.standard_error().valid()) {
    errors =
        std::thread([&] { read_to_end(child.standard_error(), result.standard_error, nullptr); });
  }
  read_to_end(child.standard_output(), result.standard_output, on_output);
  if (errors.joinable())
    errors.join();
}

}  // namespace

std::expected<ChildProcess, std::string> ChildProcess::start(const ProcessOptions& options) {
  // Without an input file the child reads from the null device, so it sees immediate end of input.
  auto input = options.standard_input_file
                   ? open_for_child(*options.standard_input_file, GENERIC_READ)
                   : null_device(GENERIC_READ);
  if (!input)
    return std::unexpected(input.error());
  auto output = wire_output(options.standard_output);
  if (!output)
    return std::unexpected(output.error());
  auto error = wire_output(options.standard_error);
  if (!error)
    return std::unexpected(error.error());
  // Exactly the child's three standard handles are listed for inheritance; the parent's read ends
  // are not among them.
  auto inherited =
      InheritedHandles::create({input->get(), output->child_end.get(), error->child_end.get()});
  if (!inherited)
    return std::unexpected(inherited.error());

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  // STARTF_USESTDHANDLES makes the child use the three handles set below.
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input->get();
  startup.StartupInfo.hStdOutput = output->child_end.get();
  startup.StartupInfo.hStdError = error->child_end.get();
  startup.lpAttributeList = inherited->attributes();

  // The program path is given as the application name, so CreateProcessW does not search PATH for
  // it; the command line is rebuilt from it and the arguments.
  std::wstring program = options.program.native();
  std::wstring command_line =
      wide_text(windows_command_line(lossy_utf8_text(program), options.arguments));
  std::wstring environment;
  // With no withheld names, environment stays empty and null is passed, so the child gets this
  // process's environment unchanged.
  if (!options.withheld_environment.empty())
    environment = child_environment(options.withheld_environment);
  // Suspended until it is in the job, so that not even its first child escapes it.
  DWORD flags =
      k_no_window | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED;
  PROCESS_INFORMATION started{};
  // bInheritHandles must be TRUE for the handle list to take effect; command_line is passed as
  // writable data because CreateProcessW may modify it.
  if (!::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE, flags,
                        environment.empty() ? nullptr : environment.data(), nullptr,
                        &startup.StartupInfo, &started)) {
    return system_failure();
  }
  // Owning the primary thread handle here closes it on every return, after ResumeThread has used
  // it.
  FileDescriptor thread(started.hThread);
  ChildProcess child;
  child.pid_ = static_cast<ProcessId>(started.dwProcessId);
  child.process_ = FileDescriptor(started.hProcess);
  child.output_ = std::move(output->parent_end);
  child.error_ = std::move(error->parent_end);
  // A failed assignment is ignored: the child still runs, only outside the job.
  if (HANDLE job = children_job(); job != nullptr)
    ::AssignProcessToJobObject(job, started.hProcess);
  // ResumeThread reports failure as (DWORD)-1; the child, still suspended, is then killed and
  // reaped.
  if (::ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
    auto failure = system_failure();
    child.kill_and_reap();
    return failure;
  }
  // Returning destroys input, output and error, closing the parent's copies of the child's ends;
  // only then can the parent's reads see a pipe end once the child exits.
  return child;
}

// The source's pid_ becomes -1 and its process_ is emptied, so its destructor's kill_and_reap does
// nothing.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      output_(std::move(other.output_)),
      error_(std::move(other.error_)),
      process_(std::move(other.process_)),
      killed_(other.killed_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The child this object held is killed and reaped before another is taken over.
    kill_and_reap();
    pid_ = std::exchange(other.pid_, -1);
    output_ = std::move(other.output_);
    error_ = std::move(other.error_);
    process_ = std::move(other.process_);
    killed_ = other.killed_;
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  kill_and_reap();
}

// Does nothing once the process handle is gone, whether reaped or moved away.
void ChildProcess::kill_and_reap() {
  if (!process_.valid())
    return;
  kill();
  wait();
}

std::optional<ProcessEnd> ChildProcess::try_wait() {
  if (!process_.valid())
    return ProcessEnd{};
  // A zero timeout only polls: a running child yields nullopt and stays owned.
  if (::WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT)
    return std::nullopt;
  ProcessEnd end = end_of(process_.get(), killed_);
  // Reaping drops the handle and pid, so later calls return a default ProcessEnd rather than the
  // code just given.
  process_.reset();
  pid_ = -1;
  return end;
}

ProcessEnd ChildProcess::wait() {
  if (!process_.valid())
    return ProcessEnd{};
  ::WaitForSingleObject(process_.get(), INFINITE);
  ProcessEnd end = end_of(process_.get(), killed_);
  process_.reset();
  pid_ = -1;
  return end;
}

// Ends the child exactly as kill does, by termination.
void ChildProcess::ask_to_end() const {
  kill();
}

void ChildProcess::kill() const {
  // Only a still-running child is terminated and marked killed, so a child that already exited
  // keeps its real exit code.
  if (process_.valid() && ::WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT) {
    killed_ = true;
    ::TerminateProcess(process_.get(), 1);
  }
}

std::expected<ProcessExit, std::string> run_process(const ProcessOptions& options) {
  auto child = ChildProcess::start(options);
  if (!child)
    return std::unexpected(child.error());
  ProcessExit result;
  // Pipes are drained before waiting, since a child blocked writing into a full pipe would not
  // exit.
  drain(*child, result, nullptr);
  result.exit_code = child->wait().exit_code;
  return result;
}

std::expected<ProcessExit, std::string> run_process_streaming(
    const ProcessOptions& options, const std::function<void(std::string_view)>& on_output,
    CancelSignal& cancel) {
  ProcessExit result;
  // Already cancelled: no child is started and a default result is returned.
  if (cancel.cancelled())
    return result;
  auto child = ChildProcess::start(options);
  if (!child)
    return std::unexpected(child.error());
  {
    // Killing the child ends its pipes, and with them the reading below.
    auto subscription = cancel.on_cancel([&child] { child->kill(); });
    drain(*child, result, &on_output);
  }
  result.exit_code = child->wait().exit_code;
  return result;
}

std::optional<std::uint64_t> resident_memory_bytes(ProcessId pid) {
  // PROCESS_VM_READ is asked for first; if that is refused, limited query rights alone are tried.
  FileDescriptor process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ, FALSE,
                                       static_cast<DWORD>(pid)));
  if (!process.valid())
    process.reset(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  if (!process.valid())
    return std::nullopt;
  DWORD code = 0;
  // An ended process can still be opened, so a size is reported only while the exit code reads
  // STILL_ACTIVE.
  if (!::GetExitCodeProcess(process.get(), &code) || code != STILL_ACTIVE)
    return std::nullopt;
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  if (!::K32GetProcessMemoryInfo(process.get(), &counters, sizeof counters))
    return std::nullopt;
  // The working set size is what is reported as resident bytes.
  return static_cast<std::uint64_t>(counters.WorkingSetSize);
}

ProcessId current_process_id() {
  return static_cast<ProcessId>(::GetCurrentProcessId());
}

bool process_is_running(ProcessId pid) {
  // This process counts as running without opening itself.
  if (pid == current_process_id())
    return true;
  FileDescriptor process(::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
  if (!process.valid())
    return ::GetLastError() == ERROR_ACCESS_DENIED;  // there, but another user's
  return ::WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
}

namespace {

// Something to read in a pipe (bytes, or its end); a set event for anything else.
bool is_readable(HANDLE stream) {
  // PeekNamedPipe failing, as on a broken pipe, counts as readable so that the following read
  // discovers the end.
  if (::GetFileType(stream) == FILE_TYPE_PIPE) {
    DWORD waiting = 0;
    return !::PeekNamedPipe(stream, nullptr, 0, nullptr, &waiting, nullptr) || waiting > 0;
  }
  return ::WaitForSingleObject(stream, 0) == WAIT_OBJECT_0;
}

}  // namespace

// A negative timeout_ms waits without limit. Each round checks every stream, then pauses at most
// 10 ms or the time left: with 25 ms, checks run near 0, 10, 20 and 25 ms, and false follows the
// last.
bool wait_until_readable(std::span<const NativeHandle> streams, int timeout_ms) {
  // Anonymous pipes cannot be waited for: they are looked at every few milliseconds, while the
  // events among the streams are waited for in between.
  constexpr auto k_pipe_look = std::chrono::milliseconds(10);
  std::vector<HANDLE> events;
  // Only non-pipe handles go into the wait set; pipes are found by the polling in each round.
  for (NativeHandle stream : streams) {
    if (::GetFileType(stream) != FILE_TYPE_PIPE)
      events.push_back(stream);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    for (NativeHandle stream : streams) {
      if (is_readable(stream))
        return true;
    }
    auto pause = k_pipe_look;
    if (timeout_ms >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0)
        return false;
      pause = std::min(pause, left);
    }
    DWORD wait = static_cast<DWORD>(pause.count());
    // With no events the pause is a plain sleep; otherwise a signaled event ends it early and the
    // next round's checks report it.
    if (events.empty())
      ::Sleep(wait);
    else
      ::WaitForMultipleObjects(static_cast<DWORD>(events.size()), events.data(), FALSE, wait);
  }
}

// Never blocks: it reads only what PeekNamedPipe reports waiting, capped by the buffer, so 100
// bytes waiting and a 4096-byte buffer read 100. Returns 0 when nothing is waiting yet, and
// nullopt, resetting the stream, once the pipe has ended or failed.
std::optional<std::size_t> read_available(FileDescriptor& stream, std::span<char> buffer) {
  if (!stream.valid())
    return std::nullopt;
  DWORD waiting = 0;
  if (!::PeekNamedPipe(stream.get(), nullptr, 0, nullptr, &waiting, nullptr)) {
    stream.reset();
    return std::nullopt;
  }
  if (waiting == 0)
    return 0;
  DWORD got = 0;
  DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), waiting));
  if (!::ReadFile(stream.get(), buffer.data(), wanted, &got, nullptr) || got == 0) {
    stream.reset();
    return std::nullopt;
  }
  return got;
}

}  // namespace pennowl::platform
