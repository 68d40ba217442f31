/*
 * Tests child process handling, streamed output with cancelling, the cancel signal and its wakeup
 * descriptor, private folders, and resident memory figures. Most children run /bin/sleep 30, built
 * by sleeper, so a test passes quickly only if the code under test ends them. end_within polls
 * try_wait every 10 ms until a deadline. CancelSignal ties the streaming tests together:
 * run_process_streaming kills its child when the signal fires, and starts nothing if it has
 * already fired.
 */
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "platform/cancel.hpp"
#include "platform/private_folder.hpp"
#include "platform/process.hpp"
#include "temp_folder.hpp"

namespace pennowl::platform {
namespace {

using namespace std::chrono_literals;
using testing::TemporaryFolder;
using testing::write_file;

// Waits up to `limit` for the child to end.
std::optional<ProcessEnd> end_within(ChildProcess& child, std::chrono::milliseconds limit) {
  // Polling with a deadline means a child that never ends fails the test after the limit instead
  // of hanging it.
  for (auto deadline = std::chrono::steady_clock::now() + limit;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(10ms)) {
    if (auto end = child.try_wait())
      return end;
  }
  return std::nullopt;
}

ProcessOptions sleeper(bool end_with_thread) {
  ProcessOptions options;
  options.program = "/bin/sleep";
  options.arguments = {"30"};
  // Output is discarded, so nothing has to be read from the sleeping child.
  options.standard_output = OutputHandling::discard;
  options.end_with_starting_thread = end_with_thread;
  return options;
}

// ---- children and the thread that started them

TEST(ChildProcess, EndsWithTheThreadThatStartedItWhenAsked) {
  for (bool end_with_thread : {true, false}) {
    std::optional<ChildProcess> child;
    // The child is started on a thread that is joined at once, so that thread has already ended
    // when the wait begins. Asked to end with it, the child must be gone within 3 s; otherwise it
    // must still be running after 300 ms.
    std::thread([&] {
      auto started = ChildProcess::start(sleeper(end_with_thread));
      ASSERT_TRUE(started) << started.error();
      child.emplace(std::move(*started));
    }).join();
    ASSERT_TRUE(child);
    auto end = end_within(*child, end_with_thread ? 3000ms : 300ms);
    if (end_with_thread) {
      ASSERT_TRUE(end) << "the child outlived the thread that started it";
      EXPECT_EQ(end->exit_code, std::nullopt);  // killed by a signal
    } else {
      EXPECT_FALSE(end) << "without the request the child keeps running";
    }
  }
}

TEST(ChildProcess, DestroyingARunningChildKillsAndReapsIt) {
  pid_t pid = 0;
  {
    auto child = ChildProcess::start(sleeper(false));
    ASSERT_TRUE(child) << child.error();
    // Only the pid outlives the scope, so the child's destructor alone must kill and reap the
    // running sleeper.
    pid = child->pid();
  }
  // Reaped: the id no longer names any process of ours.
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST(ChildProcess, ReportsWhyAProgramCouldNotStart) {
  TemporaryFolder folder;
  ProcessOptions options;
  // A missing program must give ENOENT in the os_error_text form, not a started child that fails
  // later.
  options.program = folder / "missing";
  auto child = ChildProcess::start(options);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error(), "No such file or directory (os error 2)");

  write_file(folder / "plain", "#!/bin/sh\n");
  ::chmod((folder / "plain").c_str(), 0644);
  // The script has an interpreter line but mode 0644, so only the missing execute permission can
  // stop it, giving EACCES.
  options.program = folder / "plain";
  child = ChildProcess::start(options);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error(), "Permission denied (os error 13)");
}

TEST(ChildProcess, WithholdsTheNamedEnvironment) {
  ::setenv("PENNOWL_TEST_DROP_A", "1", 1);
  ::setenv("PENNOWL_TEST_DROP_B", "1", 1);
  ::setenv("PENNOWL_TEST_EXACT", "1", 1);
  ::setenv("PENNOWL_TEST_KEEP", "kept", 1);
  ProcessOptions options;
  options.program = "/usr/bin/env";
  // The variables are set in this process so the child would inherit them. A name ending in *
  // withholds every name with that prefix, while an exact name withholds only itself.
  options.withheld_environment = {"PENNOWL_TEST_DROP_*", "PENNOWL_TEST_EXACT"};
  auto finished = run_process(options);
  // The variables are removed before the assertions, so a failing assertion cannot leave them set
  // for other tests.
  for (const char* name :
       {"PENNOWL_TEST_DROP_A", "PENNOWL_TEST_DROP_B", "PENNOWL_TEST_EXACT", "PENNOWL_TEST_KEEP"}) {
    ::unsetenv(name);
  }
  ASSERT_TRUE(finished) << finished.error();
  // One search for the shared prefix covers both DROP_A and DROP_B. The kept variable must appear
  // with its value as env prints it.
  EXPECT_EQ(finished->standard_output.find("PENNOWL_TEST_DROP"), std::string::npos);
  EXPECT_EQ(finished->standard_output.find("PENNOWL_TEST_EXACT"), std::string::npos);
  EXPECT_NE(finished->standard_output.find("PENNOWL_TEST_KEEP=kept\n"), std::string::npos);
}

// ---- streamed output and cancelling

TEST(RunProcessStreaming, HandsOutOutputAsItArrivesAndKillsOnCancel) {
  ProcessOptions options;
  options.program = "/bin/sh";
  // The shell becomes the sleeper, so killing it leaves nothing behind.
  options.arguments = {"-c", "printf 'first line\\n'; exec sleep 30"};
  CancelSignal cancel;
  std::string seen;
  std::thread canceller;
  auto started = std::chrono::steady_clock::now();
  auto finished = run_process_streaming(
      options,
      [&](std::string_view piece) {
        seen.append(piece);
        // joinable() turns true once the canceller exists, so at most one cancelling thread starts
        // however many pieces follow.
        if (seen.find('\n') != std::string::npos && !canceller.joinable())
          canceller = std::thread([&cancel] { cancel.cancel(); });
      },
      cancel);
  canceller.join();
  ASSERT_TRUE(finished) << finished.error();
  // Ending well under the 30 s sleep shows the cancel killed the child. A child killed by a signal
  // has no exit code.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(seen, "first line\n");
  EXPECT_EQ(finished->standard_output, "first line\n");
  EXPECT_EQ(finished->exit_code, std::nullopt);
}

TEST(RunProcessStreaming, ACancelledSignalStartsNothing) {
  TemporaryFolder folder;
  ProcessOptions options;
  options.program = "/bin/sh";
  options.arguments = {"-c", "touch '" + (folder / "ran").string() + "'"};
  CancelSignal cancel;
  // The signal fires before the call, so the shell that would create the file must never start,
  // yet the call still reports success.
  cancel.cancel();
  auto finished = run_process_streaming(
      options, [](std::string_view) {}, cancel);
  ASSERT_TRUE(finished);
  EXPECT_FALSE(std::filesystem::exists(folder / "ran"));
}

TEST(RunProcessStreaming, AFinishedChildGivesItsExitAndWholeOutput) {
  ProcessOptions options;
  options.program = "/bin/sh";
  // Two printf calls and exit 4: the pieces given to the callback must join to exactly the
  // collected output, however the bytes were split.
  options.arguments = {"-c", "printf abc; printf def; exit 4"};
  CancelSignal cancel;
  std::string seen;
  auto finished = run_process_streaming(
      options, [&](std::string_view piece) { seen.append(piece); }, cancel);
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->exit_code, 4);
  EXPECT_EQ(finished->standard_output, "abcdef");
  EXPECT_EQ(seen, "abcdef");
}

// ---- the signal itself

TEST(CancelSignal, WakesEachSubscriberOnceAndNeverAfterItsSubscriptionEnds) {
  CancelSignal signal;
  int first = 0;
  int dropped = 0;
  auto kept = signal.on_cancel([&] { ++first; });
  auto gone = signal.on_cancel([&] { ++dropped; });
  // Resetting a subscription before the cancel means its callback must never run.
  gone.reset();
  EXPECT_FALSE(signal.cancelled());
  signal.cancel();
  // The second cancel must not wake anyone again, so first stays at 1.
  signal.cancel();
  EXPECT_TRUE(signal.cancelled());
  EXPECT_EQ(first, 1);
  EXPECT_EQ(dropped, 0);
  int late = 0;
  auto after = signal.on_cancel([&] { ++late; });
  EXPECT_EQ(late, 1);  // a subscriber that comes too late is woken at once
}

TEST(Wakeup, IsReadableAfterNotifyUntilCleared) {
  auto wakeup = Wakeup::create();
  ASSERT_TRUE(wakeup) << wakeup.error();
  // Polls with a zero timeout, so the check never blocks. The test shows two notifies are undone
  // by one clear.
  auto readable = [&] {
    pollfd ready{wakeup->fd(), POLLIN, 0};
    return ::poll(&ready, 1, 0) == 1;
  };
  EXPECT_FALSE(readable());
  wakeup->notify();
  wakeup->notify();
  EXPECT_TRUE(readable());
  wakeup->clear();
  EXPECT_FALSE(readable());
}

// ---- private folders and process figures

TEST(PrivateFolder, IsMadeOrTightenedAndRefusedWhenNotAFolderOfOurs) {
  TemporaryFolder folder;
  auto mode = [](const std::filesystem::path& path) {
    struct stat status {};
    ::lstat(path.c_str(), &status);
    return status.st_mode & 0777;
  };
  // The missing parents a and b are made along the way, and the last folder must end at 0700.
  auto fresh = folder / "a" / "b" / "private";
  ASSERT_TRUE(ensure_private_folder(fresh));
  EXPECT_EQ(mode(fresh), 0700u);
  ASSERT_TRUE(ensure_private_folder(fresh));  // again: nothing changes

  auto loose = folder / "loose";
  std::filesystem::create_directory(loose);
  ::chmod(loose.c_str(), 0755);
  // An existing folder with mode 0755 is tightened to 0700 rather than refused.
  ASSERT_TRUE(ensure_private_folder(loose));
  EXPECT_EQ(mode(loose), 0700u);

  std::filesystem::create_directory_symlink(fresh, folder / "link");
  // A link to a folder that already qualifies is still refused, with the same text as a regular
  // file.
  auto link = ensure_private_folder(folder / "link");
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error(), "it is not a folder");

  write_file(folder / "file", "x");
  EXPECT_EQ(ensure_private_folder(folder / "file").error(), "it is not a folder");
  // A path below a regular file fails in the system call with errno 20, not with the helper's own
  // message.
  EXPECT_EQ(ensure_private_folder(folder / "file" / "below").error(),
            "Not a directory (os error 20)");
}

TEST(ResidentMemory, IsReadForALiveProcessOnly) {
  auto own = resident_memory_bytes(::getpid());
  ASSERT_TRUE(own);
  // The running test process must hold more than 1 MiB (1 << 20 bytes). The child below is reaped
  // when its scope ends, so its pid yields no figure.
  EXPECT_GT(*own, 1u << 20);
  pid_t gone = 0;
  {
    auto child = ChildProcess::start(sleeper(false));
    ASSERT_TRUE(child);
    gone = child->pid();
  }
  EXPECT_EQ(resident_memory_bytes(gone), std::nullopt);
}

}  // namespace
}  // namespace pennowl::platform
