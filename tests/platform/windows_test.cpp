// What the Windows home of the platform layer must do that the POSIX tests cannot show: the
// quoting of a child's arguments as the child's runtime reads them, publishing while another
// process reads, a lock between two processes, and the data folders from the environment.
#include <windows.h>

#include <array>
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/file_io.hpp"
#include "platform/file_lock.hpp"
#include "platform/files.hpp"
#include "platform/pending_file.hpp"
#include "platform/process.hpp"
#include "platform/user_folders.hpp"

namespace pennowl::platform {
namespace {

using namespace std::chrono_literals;

// The helper program beside the tests (windows_helper.cpp).
const std::filesystem::path k_helper = PENNOWL_WINDOWS_HELPER;

// Gives each test its own empty folder under the system temporary folder and removes it, with
// everything in it, when the test ends.
class Folder {
 public:
  Folder() {
    // The process id keeps test processes that run at the same time apart, and the counter keeps
    // folders within one process apart: the second Folder of process 4242 ends in "-4242-2".
    static int count = 0;
    path_ =
        std::filesystem::temp_directory_path() /
        ("pennowl-test-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(++count));
    // Clearing first drops anything an earlier run with the same process id and count left behind,
    // so the test starts from an empty folder.
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~Folder() {
    // The error_code overload keeps a failed removal, such as a file a child still holds open,
    // from throwing out of a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Writes two lowercase hexadecimal digits per byte, high half first, the same form the helper
// prints with "%02x". A lone quote (0x22) gives "22", and "ü" in UTF-8 (c3 bc) gives "c3bc".
std::string hex_of(const std::string& bytes) {
  std::string hex;
  for (unsigned char c : bytes) {
    static constexpr char k_digits[] = "0123456789abcdef";
    hex.push_back(k_digits[c >> 4]);
    hex.push_back(k_digits[c & 0x0f]);
  }
  return hex;
}

// Sets an environment variable for as long as the object lives, then puts back the earlier value,
// or deletes the variable if it had none. A null value deletes it for that span.
class EnvironmentVariable {
 public:
  EnvironmentVariable(const wchar_t* name, const wchar_t* value) : name_(name) {
    // Called with no buffer, this returns the size needed including the closing null. Zero means
    // the variable is not set, so old_ stays empty and the destructor deletes the variable.
    DWORD size = ::GetEnvironmentVariableW(name, nullptr, 0);
    if (size > 0) {
      std::wstring old(size, L'\0');
      // The second call returns the length without the closing null, so the resize drops it. For
      // "7" the first call gives 2 and the second gives 1.
      old.resize(::GetEnvironmentVariableW(name, old.data(), size));
      old_ = old;
    }
    ::SetEnvironmentVariableW(name, value);
  }
  ~EnvironmentVariable() { ::SetEnvironmentVariableW(name_, old_ ? old_->c_str() : nullptr); }

 private:
  // Only the pointer is kept, so the name must outlive the object. Every use here passes a
  // literal.
  const wchar_t* name_;
  std::optional<std::wstring> old_;
};

// Runs the helper and captures both of its streams. If it cannot run, the failure is recorded
// without stopping the test, and an empty ProcessExit comes back for the caller's own checks.
ProcessExit run_helper(const std::vector<std::string>& arguments) {
  ProcessOptions options;
  options.program = k_helper;
  options.arguments = arguments;
  options.standard_error = OutputHandling::capture;
  auto exit = run_process(options);
  EXPECT_TRUE(exit) << (exit ? "" : exit.error());
  return exit ? *exit : ProcessExit{};
}

// The first argument picks the helper's mode. The rest cover empty text, spaces, a lone quote,
// backslashes before a quote or at the end, control characters, non-ASCII text and shell signs.
// Each must reach the child byte for byte.
TEST(WindowsProcess, HostileArgumentsReachTheChildUnchanged) {
  const std::vector<std::string> arguments = {
      "arguments",
      "",
      "two words",
      "\"",
      "say \"hi\" now",
      "trailing\\",
      "C:\\Program Files\\Pennowl\\",
      "back\\\"quote",
      "back\\\\\"quote",
      "\\\"\\\\\"",
      "tab\tand\nline",
      "ü ö 日本語 🦉",
      "%PATH% ^& | < >",
  };
  ProcessExit exit = run_helper(arguments);
  ASSERT_EQ(exit.exit_code, 0) << exit.standard_error;
  std::string expected;
  // The loop starts at 1 because the helper does not print its mode word.
  for (size_t i = 1; i < arguments.size(); ++i) expected += hex_of(arguments[i]) + "\n";
  // The C runtime writes a line feed to a pipe as it is.
  std::string printed = exit.standard_output;
  // Dropping carriage returns keeps the comparison valid whether or not the child's output is
  // translated.
  std::erase(printed, '\r');
  EXPECT_EQ(printed, expected);
}

// run_process must read standard output and standard error at the same time.
TEST(WindowsProcess, DrainsBothStreamsTogether) {
  // Far more than a pipe holds: a child that fills one pipe while nobody reads it would block.
  constexpr long long k_bytes = 4 << 20;
  // 4 << 20 is 4 MiB. The helper writes it in 4096-byte pieces, so each stream gets exactly 1024
  // pieces.
  ProcessExit exit = run_helper({"flood", std::to_string(k_bytes)});
  ASSERT_EQ(exit.exit_code, 0);
  // Exact sizes on both streams show that no piece was lost.
  EXPECT_EQ(exit.standard_output.size(), static_cast<size_t>(k_bytes));
  EXPECT_EQ(exit.standard_error.size(), static_cast<size_t>(k_bytes));
  EXPECT_EQ(exit.standard_output.find_first_not_of('o'), std::string::npos);
  EXPECT_EQ(exit.standard_error.find_first_not_of('e'), std::string::npos);
}

// A withheld name matches whatever its letter case, and a name ending in * matches every variable
// that starts with the part before it. The kept variable must still reach the child, with its
// non-ASCII value intact.
TEST(WindowsProcess, WithholdsTheNamedEnvironmentWhateverItsCase) {
  EnvironmentVariable secret(L"PENNOWL_SECRET_TOKEN", L"hidden");
  EnvironmentVariable prefixed(L"LLAMA_ARG_THREADS", L"7");
  EnvironmentVariable kept(L"PENNOWL_KEPT", L"Zoë");
  ProcessOptions options;
  options.program = k_helper;
  options.arguments = {"environment", "PENNOWL_SECRET_TOKEN", "LLAMA_ARG_THREADS", "PENNOWL_KEPT"};
  options.withheld_environment = {"pennowl_secret_token", "LLAMA_*"};
  auto exit = run_process(options);
  ASSERT_TRUE(exit) << exit.error();
  std::string printed = exit->standard_output;
  std::erase(printed, '\r');
  EXPECT_EQ(printed, "PENNOWL_SECRET_TOKEN unset\nLLAMA_ARG_THREADS unset\nPENNOWL_KEPT=Zoë\n");
}

TEST(WindowsProcess, ReportsAProgramThatCannotStart) {
  ProcessOptions options;
  options.program = "C:\\no\\such\\program.exe";
  auto started = ChildProcess::start(options);
  ASSERT_FALSE(started);
  // The message must carry the system's error number.
  EXPECT_NE(started.error().find("(os error "), std::string::npos) << started.error();
}

// Left alone, the helper would hold the lock for 60 s. Cancelling at 300 ms must end it well
// within 10 s.
TEST(WindowsProcess, CancellingKillsTheChild) {
  Folder folder;
  std::filesystem::path lock = folder / "held.lock";
  CancelSignal cancel;
  ProcessOptions options;
  options.program = k_helper;
  options.arguments = {"lock", lock.string(), "60000"};
  auto started = std::chrono::steady_clock::now();
  std::thread canceller([&] {
    std::this_thread::sleep_for(300ms);
    cancel.cancel();
  });
  auto exit = run_process_streaming(
      options, [](std::string_view) {}, cancel);
  // The thread is joined before any ASSERT, so a failed assertion never leaves a joinable
  // std::thread, whose destructor would end the program.
  canceller.join();
  ASSERT_TRUE(exit) << exit.error();
  EXPECT_FALSE(exit->exit_code) << "a killed child has no exit code of its own";
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST(WindowsFiles, PublishingNeverShowsAReaderAHalfWrittenFile) {
  Folder folder;
  std::filesystem::path file = folder / "shared.txt";
  // The file must exist before the reader starts, because the helper reports a failed read as
  // torn.
  ASSERT_TRUE(replace_file_contents(file, std::string(100'000, 'a')));
  ProcessOptions options;
  options.program = k_helper;
  options.arguments = {"read", file.string(), "300"};
  auto reader = ChildProcess::start(options);
  ASSERT_TRUE(reader) << reader.error();
  int replaced = 0;
  // Replacing goes on until the reader exits, so writes overlap its reads the whole time.
  while (!reader->try_wait()) {
    // Each version uses the next letter and is one byte longer, so a read that mixes two versions
    // finds two letters. Round 27 writes 100027 bytes of 'b'.
    char letter = static_cast<char>('a' + replaced % 26);
    auto written = replace_file_contents(file, std::string(100'000 + replaced, letter));
    ASSERT_TRUE(written) << written.error();
    ++replaced;
  }
  std::string printed;
  std::array<char, 256> buffer;
  // The child has ended, so this takes what is left in the pipe and stops at an error or at a read
  // that returns nothing.
  while (auto got = read_available(reader->standard_output(), buffer)) {
    if (*got == 0)
      break;
    printed.append(buffer.data(), *got);
  }
  EXPECT_TRUE(printed.starts_with("whole 300")) << printed;
  // With no replacement at all, the reads would prove nothing.
  EXPECT_GT(replaced, 0);
}

// A refused name must leave both the existing file and the pending file as they were, so the same
// pending file can then take a free name.
TEST(WindowsFiles, PublishingAsNewNeverReplaces) {
  Folder folder;
  auto handle = open_folder(folder.path());
  ASSERT_TRUE(handle) << handle.error();
  ASSERT_TRUE(replace_file_contents(folder / "taken.txt", "first"));
  auto pending = PendingFile::create(handle->get(), 0600);
  ASSERT_TRUE(pending) << pending.error();
  ASSERT_TRUE(write_all(pending->descriptor(), "second"));
  auto taken = pending->publish_as_new("taken.txt");
  ASSERT_TRUE(taken) << taken.error();
  // False here means the name was taken, not that the call failed.
  EXPECT_FALSE(*taken);
  auto free = pending->publish_as_new("free.txt");
  ASSERT_TRUE(free) << free.error();
  EXPECT_TRUE(*free);
  EXPECT_EQ(read_regular_file(folder / "taken.txt").value_or(""), "first");
  EXPECT_EQ(read_regular_file(folder / "free.txt").value_or(""), "second");
  // Nothing is left under a temporary name.
  int entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder.path()))
    ++entries;
  EXPECT_EQ(entries, 2);
}

TEST(WindowsFiles, ALockHeldByAnotherProcessKeepsUsOutUntilItEnds) {
  Folder folder;
  ProcessOptions options;
  options.program = k_helper;
  options.arguments = {"lock", (folder / "data.lock").string(), "1500"};
  auto holder = ChildProcess::start(options);
  ASSERT_TRUE(holder) << holder.error();
  std::string printed;
  std::array<char, 64> buffer;
  // Polls in steps of 100 ms, for up to 10 s, until "locked" appears. The word may arrive in
  // pieces, so output is collected before it is searched.
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       printed.find("locked") == std::string::npos &&
       std::chrono::steady_clock::now() < deadline;) {
    NativeHandle output = holder->standard_output().get();
    wait_until_readable(std::span(&output, 1), 100);
    auto got = read_available(holder->standard_output(), buffer);
    // A read error ends the wait early, and the ASSERT below then shows whatever was printed.
    if (!got)
      break;
    printed.append(buffer.data(), *got);
  }
  ASSERT_NE(printed.find("locked"), std::string::npos) << printed;

  auto handle = open_folder(folder.path());
  ASSERT_TRUE(handle) << handle.error();
  // The outer result is the call's success. The inner false means another process holds the lock,
  // found without waiting.
  auto tried = open_locked_file(handle->get(), "data.lock", 0600);
  ASSERT_TRUE(tried) << tried.error();
  EXPECT_FALSE(*tried) << "the other process holds the lock";

  auto waiting_since = std::chrono::steady_clock::now();
  // acquire waits, so it can return only once the holder's 1500 ms are over.
  auto lock = FileLock::acquire(folder / "data.lock");
  ASSERT_TRUE(lock) << lock.error();
  // Either the holder has already exited, or the wait took over 500 ms. Both show that acquire
  // waited for the lock.
  EXPECT_TRUE(holder->try_wait() || std::chrono::steady_clock::now() - waiting_since > 500ms)
      << "the lock came only once the holder let go";
}

// The name is joined to APPDATA only when APPDATA is an absolute path that converts to a path.
// Unset, empty, relative or lone-surrogate values all fall back to "." joined with the name.
TEST(WindowsUserFolders, FollowAppDataWithItsFallback) {
  struct Case {
    const wchar_t* app_data;
    std::filesystem::path expected;
  };
  const Case cases[] = {
      {L"C:\\Users\\Zoë\\AppData\\Roaming", L"C:\\Users\\Zoë\\AppData\\Roaming\\Pennowl"},
      {L"D:\\用户\\数据", L"D:\\用户\\数据\\Pennowl"},
      {nullptr, std::filesystem::path(L".") / L"Pennowl"},
      {L"", std::filesystem::path(L".") / L"Pennowl"},
      {L"relative\\folder", std::filesystem::path(L".") / L"Pennowl"},
      {L"C:\\broken\xD800name", std::filesystem::path(L".") / L"Pennowl"},  // a lone surrogate
  };
  for (const Case& c : cases) {
    // Each case sets and restores APPDATA inside the loop body, so no case sees another's value.
    EnvironmentVariable app_data(L"APPDATA", c.app_data);
    EXPECT_EQ(user_data_folder("Pennowl"), c.expected)
        << (c.app_data != nullptr ? std::filesystem::path(c.app_data).string() : "unset");
  }
}

TEST(WindowsUserFolders, KeepTheReadingsInLocalAppData) {
  {
    // The inner scope restores LOCALAPPDATA before the unset case below.
    EnvironmentVariable local(L"LOCALAPPDATA", L"C:\\Users\\Zoë\\AppData\\Local");
    EXPECT_EQ(user_cache_folder("Pennowl"),
              std::filesystem::path(L"C:\\Users\\Zoë\\AppData\\Local\\Pennowl"));
  }
  EnvironmentVariable unset(L"LOCALAPPDATA", nullptr);
  // Unlike the data folder, the cache folder has no "." fallback.
  EXPECT_EQ(user_cache_folder("Pennowl"), std::nullopt);
  EXPECT_EQ(user_runtime_folder(), std::nullopt);
}

// Values must come back as UTF-8, even with non-Latin letters and characters outside the basic
// plane.
TEST(WindowsUserFolders, ReadTheEnvironmentInAnyScript) {
  EnvironmentVariable named(L"PENNOWL_TEST_NAME", L"Zoë 日本 🦉");
  EXPECT_EQ(environment_variable("PENNOWL_TEST_NAME"), "Zoë 日本 🦉");
  EXPECT_EQ(environment_variable("PENNOWL_TEST_UNSET_NAME"), std::nullopt);
}

}  // namespace
}  // namespace pennowl::platform
