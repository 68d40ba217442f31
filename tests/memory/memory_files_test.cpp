/*
 * Checks the stored memory files: first-load defaults, refusal of unknown names, byte-exact saves,
 * private file modes, error texts taken from the system, note formatting and trimming, and notes
 * added at once from many threads and processes. Each test gets a scoped data folder that starts
 * absent and a fixed clock. SetUp pins the time zone so note stamps come out the same on every
 * machine. The persona names are process-wide state, so SetUp and TearDown both reset them, and
 * one test's names never reach the next. Expected default texts come from fixture files in the
 * source tree.
 */
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "doubles.hpp"
#include "memory/memory.hpp"
#include "temp_folder.hpp"

namespace pennowl::memory {
namespace {

using testing::read_file;
using testing::ScopedDataDir;
using testing::write_file;

// Reads an expected text from tests/memory/fixtures, under the source folder the build passes in
// PENNOWL_SOURCE_DIR.
std::string fixture(std::string_view name) {
  return read_file(std::filesystem::path(PENNOWL_SOURCE_DIR) / "tests/memory/fixtures" / name);
}

// The default thoughts text for the assistant name that DefaultsUseTheNamesCurrentWhenWritten and
// the note tests set.
const std::string k_thoughts_ada =
    "# Ada's quiet corner\n\nMy private thoughts, so I can think out loud without crowding our "
    "conversation.\n\n";

class MemoryFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // tzset makes the C library read TZ again, so the new value applies to the next time it
    // formats.
    setenv("TZ", "UTC0", 1);
    tzset();
    // Resetting here puts the default names in force even if an earlier test in the process left
    // others.
    persona_names().reset();
  }
  void TearDown() override { persona_names().reset(); }
  std::filesystem::path file(std::string_view name) const { return data.path() / name; }

  ScopedDataDir data;
  // Always 2025-03-07 09:05:30 UTC (the tests run with TZ=UTC).
  testing::FixedClock clock{platform::TimePoint(std::chrono::seconds(1741338330))};
};

// The data folder does not exist yet, so this load must create both the folder and soul.md.
TEST_F(MemoryFiles, DefaultsAreWrittenOnFirstLoadByteForByte) {
  EXPECT_FALSE(std::filesystem::exists(data.path()));
  auto soul = load_memory("soul");
  ASSERT_TRUE(soul) << soul.error();
  EXPECT_EQ(*soul, fixture("soul_default_names.md"));
  EXPECT_EQ(read_file(file("soul.md")), *soul);

  // The growth default is empty, but loading it still creates a file of zero bytes.
  auto growth = load_memory("growth");
  ASSERT_TRUE(growth);
  EXPECT_EQ(*growth, "");
  EXPECT_TRUE(std::filesystem::is_regular_file(file("growth.md")));
  EXPECT_EQ(std::filesystem::file_size(file("growth.md")), 0u);
}

TEST_F(MemoryFiles, DefaultsUseTheNamesCurrentWhenWritten) {
  set_names("Ada", "james");
  // read_memory_file writes the default as well, which the check on thoughts.md just below proves.
  EXPECT_EQ(read_memory_file("soul"), fixture("soul_ada_james.md"));
  EXPECT_EQ(read_memory_file("thoughts"), k_thoughts_ada);
  EXPECT_EQ(read_file(file("thoughts.md")), k_thoughts_ada);

  // Once written, the file keeps the names it was written with.
  set_names("Atlas", "Sam");
  EXPECT_EQ(*load_memory("soul"), fixture("soul_ada_james.md"));
  // Emptying the file and then deleting it makes the next read write a fresh default with the
  // names now set. Only the first 28 bytes are compared, enough to show the new name.
  ASSERT_TRUE(save_memory("thoughts", ""));
  std::filesystem::remove(file("thoughts.md"));
  EXPECT_EQ(read_memory_file("thoughts").substr(0, 28), "# Atlas's quiet corner\n\nMy p");
}

TEST_F(MemoryFiles, UnknownNamesAreRefusedAndTouchNothing) {
  // Case changes, a path step, the empty name, the file extension and a trailing space are all
  // refused, so only exact names pass.
  for (std::string name : {"Soul", "notes", "../soul", "", "soul.md", "GROWTH", "thoughts "}) {
    auto loaded = load_memory(name);
    ASSERT_FALSE(loaded) << name;
    EXPECT_EQ(loaded.error(), "Unknown memory file");
    EXPECT_EQ(save_memory(name, "x").error(), "Unknown memory file");
    EXPECT_EQ(append_memory_note(name, "x", clock).error(), "Unknown memory file");
    EXPECT_EQ(read_memory_file(name), "");
  }
  // A refusal happens before the data folder is made.
  EXPECT_FALSE(std::filesystem::exists(data.path()));
}

TEST_F(MemoryFiles, SaveStoresTheTextByteForByte) {
  // A CR LF, a lone CR, no final line feed and a multibyte character all survive unchanged, so
  // saving does not touch line endings.
  const std::string text = "line one\r\nline two\rno final line feed \xe2\x80\x94 ok";
  ASSERT_TRUE(save_memory("growth", text));
  EXPECT_EQ(read_file(file("growth.md")), text);
  EXPECT_EQ(*load_memory("growth"), text);
  ASSERT_TRUE(save_memory("growth", ""));
  EXPECT_EQ(*load_memory("growth"), "");
}

// The companion's notes are for this user alone from the moment each file is made, not only
// after the next start tightens them: the data folder 0700, every memory file 0600, whichever
// way it was first written and whatever the umask leaves to others.
TEST_F(MemoryFiles, FilesAreMadePrivateFromTheStart) {
  // A umask of 022 would leave new files readable by group and others. The modes must be private
  // anyway. The umask is put back before the checks run.
  mode_t previous = ::umask(022);
  ASSERT_FALSE(std::filesystem::exists(data.path()));
  ASSERT_TRUE(load_memory("soul"));  // the default written
  ASSERT_TRUE(save_memory("growth", "saved from the page"));
  ASSERT_TRUE(append_memory_note("thoughts", "a note of the companion's", clock));
  ::umask(previous);
  auto mode_of = [](const std::filesystem::path& path) {
    // lstat does not follow a symlink. The 07777 mask keeps the permission and special bits and
    // drops the file type.
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
  };
  EXPECT_EQ(mode_of(data.path()), 0700u);
  for (const char* name : {"soul.md", "growth.md", "thoughts.md"})
    EXPECT_EQ(mode_of(file(name)), 0600u) << name;
}

TEST_F(MemoryFiles, SaveOverAFolderFailsWithTheSystemText) {
  std::filesystem::create_directories(file("soul.md"));
  auto saved = save_memory("soul", "text");
  ASSERT_FALSE(saved);
  // Failure texts are the system message followed by the errno number.
  EXPECT_EQ(saved.error(), "Is a directory (os error 21)");
  EXPECT_TRUE(std::filesystem::is_directory(file("soul.md")));
}

// A file that exists but is not UTF-8 is never replaced by a default, and the page is told.
TEST_F(MemoryFiles, UnreadableFileIsNeverReplaced) {
  const std::string latin1 = "Caf\xe9 notes I care about\n";
  write_file(file("soul.md"), latin1);
  auto loaded = load_memory("soul");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), "soul.md could not be read: stream did not contain valid UTF-8");
  // The prompt still gets a text: the default, without writing it.
  EXPECT_EQ(read_memory_file("soul"), fixture("soul_default_names.md"));
  // An append to a file that cannot be read fails with the load's own text, and the file keeps its
  // bytes.
  auto noted = append_memory_note("soul", "a thought", clock);
  ASSERT_FALSE(noted);
  EXPECT_EQ(noted.error(), loaded.error());
  EXPECT_EQ(read_file(file("soul.md")), latin1);

  // With a folder at growth.md, loading fails, the read falls back to the empty default, appending
  // fails, and the folder stays.
  std::filesystem::create_directories(file("growth.md"));
  EXPECT_EQ(load_memory("growth").error(),
            "growth.md could not be read: Is a directory (os error 21)");
  EXPECT_EQ(read_memory_file("growth"), "");
  EXPECT_FALSE(append_memory_note("growth", "x", clock));
  EXPECT_TRUE(std::filesystem::is_directory(file("growth.md")));
}

TEST_F(MemoryFiles, NoteFormats) {
  struct Case {
    std::string name;
    std::string before;
    std::string note;
    std::string after;
  };
  // The note is trimmed. A stamp to the minute, with the clock's seconds dropped, comes before it,
  // then two spaces. A final line feed is added to earlier text that lacks one. Soul notes go
  // under a heading with the assistant name, after a blank line. For example, "- old" plus "new"
  // gives "- old\n", then the stamped "new" line.
  const Case cases[] = {
      {"growth", "", "  learned to bake  ", "- 2025-03-07 09:05  learned to bake\n"},
      {"growth", "- old", "new", "- old\n- 2025-03-07 09:05  new\n"},
      {"thoughts", "x\n", "two\nlines", "x\n- 2025-03-07 09:05  two\nlines\n"},
      {"soul", "# Ada", "I like tea", "# Ada\n\n## Added by Ada, 2025-03-07 09:05\nI like tea\n"},
      {"soul", "# Ada\n", "\t\n", "# Ada\n\n## Added by Ada, 2025-03-07 09:05\n\n"},
  };
  set_names("Ada", "james");
  for (const Case& c : cases) {
    ASSERT_TRUE(save_memory(c.name, c.before));
    ASSERT_TRUE(append_memory_note(c.name, c.note, clock)) << c.note;
    EXPECT_EQ(read_file(file(c.name + ".md")), c.after) << c.note;
  }
}

TEST_F(MemoryFiles, NoteKeepsTheFirstFiveHundredCharacters) {
  std::string note;
  // The cut counts characters, not bytes. 500 characters are 250 pairs, or 1500 bytes, so no
  // multibyte sequence is split.
  for (int i = 0; i < 300; ++i) note += "é🦉";  // 600 characters, 1800 bytes
  std::string kept;
  for (int i = 0; i < 250; ++i) kept += "é🦉";
  ASSERT_TRUE(save_memory("growth", ""));
  ASSERT_TRUE(append_memory_note("growth", note, clock));
  EXPECT_EQ(read_file(file("growth.md")), "- 2025-03-07 09:05  " + kept + "\n");
}

TEST_F(MemoryFiles, NoteOnAMissingFileFollowsTheDefault) {
  set_names("Ada", "james");
  // A note on a file that is not there first writes the default, then adds the note under it.
  ASSERT_TRUE(append_memory_note("thoughts", "quiet", clock));
  EXPECT_EQ(read_file(file("thoughts.md")), k_thoughts_ada + "- 2025-03-07 09:05  quiet\n");
  ASSERT_TRUE(append_memory_note("soul", "hello", clock));
  EXPECT_EQ(read_file(file("soul.md")),
            fixture("soul_ada_james.md") + "\n## Added by Ada, 2025-03-07 09:05\nhello\n");
}

TEST_F(MemoryFiles, ConcurrentNotesAreAllKept) {
  constexpr int k_threads = 8;
  constexpr int k_notes = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < k_threads; ++t) {
    // 8 threads times 25 notes make 200 one-line notes. The growth default is empty, so the read
    // in between adds no lines.
    threads.emplace_back([t, this] {
      for (int n = 0; n < k_notes; ++n) {
        EXPECT_TRUE(append_memory_note("growth", fmt::format("note {}-{}", t, n), clock));
        // A load that writes the default must not undo a note either.
        (void)read_memory_file("growth");
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::string text = read_file(file("growth.md"));
  for (int t = 0; t < k_threads; ++t) {
    for (int n = 0; n < k_notes; ++n) {
      // The two leading spaces and the final line feed make each search match one note only.
      // Without them, "note 1-2" would also match inside "note 1-20".
      EXPECT_NE(text.find(fmt::format("  note {}-{}\n", t, n)), std::string::npos) << t << n;
    }
  }
  // Exactly 200 line feeds shows that no note was lost, doubled or merged.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), k_threads * k_notes);
}

// A window, `pennowl call` and batches may write one memory file at the same moment.
TEST_F(MemoryFiles, NotesFromManyProcessesAreAllKept) {
  constexpr int k_processes = 20;
  constexpr int k_notes = 10;
  std::vector<pid_t> children;
  for (int p = 0; p < k_processes; ++p) {
    // A child's gtest failures never reach the parent, so each child reports through its exit
    // status.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      bool all = true;
      for (int n = 0; n < k_notes; ++n)
        all = append_memory_note("growth", fmt::format("note {}-{}", p, n), clock) && all;
      ::_exit(all ? 0 : 1);
    }
    children.push_back(child);
  }
  for (pid_t child : children) {
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child that crashed, or whose append failed, fails the test here.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::string text = read_file(file("growth.md"));
  for (int p = 0; p < k_processes; ++p) {
    for (int n = 0; n < k_notes; ++n) {
      EXPECT_NE(text.find(fmt::format("  note {}-{}\n", p, n)), std::string::npos) << p << n;
    }
  }
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), k_processes * k_notes);
}

// A note is text the model wrote: a NUL in it would cut every later prompt short at that point.
TEST_F(MemoryFiles, ControlCharactersNeverReachAMemoryFile) {
  std::string note = "before";
  note += '\0';
  note += "after\x1b[2J\r\tend";
  ASSERT_TRUE(append_memory_note("growth", note, clock));
  // The NUL, ESC and CR bytes are dropped and the tab is kept. The rest of the escape sequence
  // stays, because only the control byte goes.
  EXPECT_EQ(read_file(file("growth.md")), "- 2025-03-07 09:05  beforeafter[2J\tend\n");
}

TEST_F(MemoryFiles, DataDirectoryThatCannotBeCreated) {
  // A plain file stands where the data folder belongs. Loads still serve the default from memory,
  // writes fail with the not-a-directory text, and the file is left untouched.
  write_file(data.path(), "a file where the folder belongs");
  set_names("Ada", "james");
  // The default still serves, and is tried again at the next load.
  EXPECT_EQ(load_memory("thoughts").value(), k_thoughts_ada);
  EXPECT_EQ(read_memory_file("thoughts"), k_thoughts_ada);
  auto noted = append_memory_note("thoughts", "x", clock);
  ASSERT_FALSE(noted);
  EXPECT_EQ(noted.error(), "Not a directory (os error 20)");
  EXPECT_EQ(save_memory("growth", "x").error(), "Not a directory (os error 20)");
  EXPECT_EQ(read_file(data.path()), "a file where the folder belongs");
}

TEST_F(MemoryFiles, FailedWriteKeepsTheEarlierContent) {
  ASSERT_TRUE(save_memory("growth", "kept\n"));
  // A file size limit makes every write beyond 8 bytes fail, as a full disk would.
  struct rlimit previous {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
  // With SIGXFSZ ignored, a write past the limit fails with an error instead of killing the test
  // process.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = previous;
  // Only the soft limit is lowered, so it can be raised back to the old value afterwards.
  small.rlim_cur = 8;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // "kept\n" plus a stamped line, and the 13-byte text, both pass 8 bytes, so both writes fail.
  auto noted = append_memory_note("growth", "lost", clock);
  auto saved = save_memory("growth", "a longer text");
  ::setrlimit(RLIMIT_FSIZE, &previous);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(noted);
  EXPECT_EQ(noted.error(), "File too large (os error 27)");
  EXPECT_FALSE(saved);
  EXPECT_EQ(read_file(file("growth.md")), "kept\n");
  // Nothing is left behind beside it (the lock file of the data directory stays).
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(data.path()))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  // The sorted listing is compared whole, so any extra file left in the folder fails.
  EXPECT_EQ(names, (std::vector<std::string>{".lock", "growth.md"}));
}

}  // namespace
}  // namespace pennowl::memory
