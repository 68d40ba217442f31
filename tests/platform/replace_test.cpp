#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "platform/file_descriptor.hpp"
#include "platform/files.hpp"
#include "temp_folder.hpp"

namespace pennowl::platform {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TemporaryFolder;
using testing::write_file;

ino_t inode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_ino;
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ReplaceFileContents, AnOrdinaryFileIsReplacedByANewOne) {
  TemporaryFolder folder;
  fs::path file = folder / "notes.md";
  write_file(file, "old");
  ino_t before = inode_of(file);
  ASSERT_TRUE(replace_file_contents(file, "new"));
  EXPECT_EQ(read_file(file), "new");
  EXPECT_NE(inode_of(file), before);
  EXPECT_EQ(names_in(folder.path()), std::vector<std::string>{"notes.md"});
}

TEST(ReplaceFileContents, ALinkIsReplacedAtItsTarget) {
  TemporaryFolder folder;
  fs::create_directories(folder / "elsewhere");
  fs::path real = folder / "elsewhere/real.txt";
  write_file(real, "old");
  fs::create_symlink(real, folder / "link.txt");
  fs::create_symlink("link.txt", folder / "chain.txt");
  ino_t before = inode_of(real);
  ASSERT_TRUE(replace_file_contents(folder / "chain.txt", "through two links"));
  EXPECT_TRUE(fs::is_symlink(folder / "link.txt"));
  EXPECT_TRUE(fs::is_symlink(folder / "chain.txt"));
  EXPECT_EQ(read_file(real), "through two links");
  // The target was replaced whole, beside itself: nothing was written into the old file.
  EXPECT_NE(inode_of(real), before);
  EXPECT_EQ(names_in(folder / "elsewhere"), std::vector<std::string>{"real.txt"});

  // A dangling link gets its target created.
  fs::create_symlink(folder / "elsewhere/new.txt", folder / "dangling.txt");
  ASSERT_TRUE(replace_file_contents(folder / "dangling.txt", "created"));
  EXPECT_EQ(read_file(folder / "elsewhere/new.txt"), "created");

  fs::create_symlink("loop_b.txt", folder / "loop_a.txt");
  fs::create_symlink("loop_a.txt", folder / "loop_b.txt");
  EXPECT_EQ(replace_file_contents(folder / "loop_a.txt", "x").error(),
            "Too many levels of symbolic links (os error 40)");
}

TEST(ReplaceFileContents, WhatARenameWouldLoseIsWrittenInPlace) {
  TemporaryFolder folder;
  fs::path real = folder / "real.txt";
  write_file(real, "old");
  fs::create_hard_link(real, folder / "hard.txt");
  ASSERT_TRUE(replace_file_contents(folder / "hard.txt", "both names"));
  EXPECT_EQ(read_file(real), "both names");
  EXPECT_EQ(fs::hard_link_count(real), 2u);
  // The copy of the old content is gone once the new content is safe.
  EXPECT_EQ(names_in(folder.path()), (std::vector<std::string>{"hard.txt", "real.txt"}));

  // Someone else's file keeps its owner (the tests run as root, which may give files away).
  fs::path shared = folder / "shared.txt";
  write_file(shared, "old");
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(shared.c_str(), 65534, 65534), 0);
    ino_t before = inode_of(shared);
    ASSERT_TRUE(replace_file_contents(shared, "new"));
    struct stat info {};
    ASSERT_EQ(::stat(shared.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 65534u);
    EXPECT_EQ(info.st_ino, before);
    EXPECT_EQ(read_file(shared), "new");
  }

  // A file with extended attributes (an ACL is one) keeps them.
  fs::path tagged = folder / "tagged.txt";
  write_file(tagged, "old");
  if (::setxattr(tagged.c_str(), "user.pennowl-test", "kept", 4, 0) != 0)
    GTEST_SKIP() << "this file system has no user attributes";
  ASSERT_TRUE(replace_file_contents(tagged, "new"));
  char value[8] = {};
  EXPECT_EQ(::getxattr(tagged.c_str(), "user.pennowl-test", value, sizeof value), 4);
  EXPECT_STREQ(value, "kept");
  EXPECT_EQ(read_file(tagged), "new");
}

// A write in place that fails halfway (here: past the process's file size limit, as a full disk
// would) leaves the file cut short, so the copy of the old content must stay and be named.
TEST(ReplaceFileContents, AFailedWriteInPlaceKeepsTheOldContentAndSaysWhere) {
  TemporaryFolder folder;
  fs::path file = folder / "hard.txt";
  write_file(file, "old text");
  fs::create_hard_link(file, folder / "other-name.txt");
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit {
      1024, 1024
    };
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto written = replace_file_contents(file, std::string(4096, 'n'));
    if (written)
      ::_exit(1);
    ::_exit(written.error().ends_with("; the earlier content is kept in .hard.txt.pennowl-old")
                ? 0
                : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the write succeeded, 2: the error names no copy";
  EXPECT_EQ(read_file(folder / ".hard.txt.pennowl-old"), "old text");
}

TEST(ReplaceFileContentsIn, DetachingLeavesTheOtherHardLinksAlone) {
  TemporaryFolder folder;
  fs::create_directories(folder / "outside");
  fs::create_directories(folder / "allowed");
  write_file(folder / "outside/x.txt", "outside's own text");
  fs::create_hard_link(folder / "outside/x.txt", folder / "allowed/hard.txt");
  FileDescriptor allowed(::open((folder / "allowed").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(allowed.valid());
  ASSERT_TRUE(replace_file_contents_in(allowed.get(), "hard.txt", "new", SharedFile::detach));
  EXPECT_EQ(read_file(folder / "outside/x.txt"), "outside's own text");
  EXPECT_EQ(read_file(folder / "allowed/hard.txt"), "new");
  EXPECT_EQ(fs::hard_link_count(folder / "outside/x.txt"), 1u);
}

// Runs `work` in a child process and kills it after `delay` (or lets it finish first).
void kill_after(const std::function<void()>& work, std::chrono::microseconds delay) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    work();
    ::_exit(0);
  }
  std::this_thread::sleep_for(delay);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
}

// Kills writes of 4 MiB at moments spread over a write's length: each must leave the old or
// the new content and no temporary file beside the new content, or (written in place) the old
// content in its copy.
TEST(ReplaceFileContents, AKilledWriteLeavesOldOrNewContent) {
  const std::string old_text(4 << 20, 'o');
  const std::string new_text(4 << 20, 'n');
  struct Case {
    const char* name;
    bool hard_linked;
  };
  for (Case c : {Case{"ordinary", false}, Case{"hard-linked", true}}) {
    SCOPED_TRACE(c.name);
    int cut_short = 0;
    for (int round = 0; round < 24; ++round) {
      TemporaryFolder folder;
      fs::path file = folder / "big.txt";
      write_file(file, old_text);
      if (c.hard_linked)
        fs::create_hard_link(file, folder / "other-name.txt");
      kill_after([&] { (void)replace_file_contents(file, new_text); },
                 std::chrono::microseconds(round * 800));
      std::string now = read_file(file);
      std::vector<std::string> names = names_in(folder.path());
      if (now == old_text || now == new_text) {
        std::vector<std::string> expected{"big.txt"};
        if (c.hard_linked)
          expected.push_back("other-name.txt");
        // A copy kept for an in-place write may remain when the kill came after it was made.
        std::erase(names, ".big.txt.pennowl-old");
        // A kill between naming the finished file and renaming it over the old one leaves that
        // name beside the old content; nothing else may leave a temporary file.
        if (now == old_text)
          std::erase_if(names, [](const std::string& n) { return n.starts_with(".pennowl-"); });
        EXPECT_EQ(names, expected) << "round " << round;
        continue;
      }
      // Only a write in place can be cut short, and then the old content waits beside it.
      ASSERT_TRUE(c.hard_linked) << "round " << round << ": " << now.size() << " bytes";
      ++cut_short;
      EXPECT_EQ(read_file(folder / ".big.txt.pennowl-old"), old_text) << "round " << round;
    }
    if (!c.hard_linked) {
      EXPECT_EQ(cut_short, 0);
    }
  }
}

}  // namespace
}  // namespace pennowl::platform
