/*
 * Tests the file helpers: whole-file replacement, folder creation with a requested mode, reading
 * only regular files, and error texts built from errno. Several tests pin the umask to 022 with
 * ScopedUmask so the expected modes are fixed, and they read modes back with lstat through
 * mode_of. Error strings are compared exactly: English text with the errno number appended, which
 * os_error_text must produce whatever the locale.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "temp_folder.hpp"

namespace pennowl::platform {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TemporaryFolder;
using testing::write_file;

TEST(OsError, EnglishTextWithCodeWhateverTheLocale) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  // The locale is switched between the two checks, so the second shows the text does not follow
  // it.
  setlocale(LC_ALL, "C.UTF-8");
  EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
}

TEST(ReplaceFileContents, NewAndOrdinaryFilesAreReplacedWhole) {
  TemporaryFolder folder;
  fs::path target = folder / "notes.md";
  ASSERT_TRUE(replace_file_contents(target, "first"));
  EXPECT_EQ(read_file(target), "first");
  ::chmod(target.c_str(), 0640);
  // The 0640 set before this second write must survive the replacement; owner read, owner write
  // and group read together are 0640.
  ASSERT_TRUE(replace_file_contents(target, "second, longer"));
  EXPECT_EQ(read_file(target), "second, longer");
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 1);
}

// Keeps the low twelve bits: permission bits plus setuid, setgid and sticky, without the file
// type. lstat reports a link itself, not its target.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// Restores the process's umask when it ends.
class ScopedUmask {
 public:
  // umask returns the mask it replaces; the constructor keeps it and the destructor puts it back.
  // Copying is disabled so the restore happens only once.
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t previous_;
};

// A new file made private is private from its creation on; the umask still takes bits away,
// and a file there already keeps its own.
TEST(ReplaceFileContents, ANewFileGetsTheModeAskedFor) {
  ScopedUmask umask(022);
  TemporaryFolder folder;
  // Each pair is (mode asked, mode expected under umask 022). 0666 loses group and other write,
  // giving 0644, while 0600 and 0640 have no such bits to lose.
  const std::pair<mode_t, mode_t> cases[] = {{0666, 0644}, {0600, 0600}, {0640, 0640}};
  for (auto [asked, expected] : cases) {
    // The file is named after the asked mode in octal, such as 666.md, so a failure shows its
    // case.
    fs::path file = folder / fmt::format("{:o}.md", asked);
    ASSERT_TRUE(replace_file_contents(file, "text", asked)) << file;
    EXPECT_EQ(mode_of(file), expected) << file;
  }
  fs::path kept = folder / "kept.md";
  write_file(kept, "old");
  ::chmod(kept.c_str(), 0640);
  ASSERT_TRUE(replace_file_contents(kept, "new", 0600));
  EXPECT_EQ(mode_of(kept), 0640u);
}

TEST(CreateFolders, TheFolderMadeGetsTheModeAskedForAndItsParentsTheUsualOne) {
  ScopedUmask umask(022);
  TemporaryFolder folder;
  fs::path made = folder / "parent" / "private";
  // Only the last folder gets the mode asked for. The parent made on the way ends at 0755, which
  // is 0777 under umask 022.
  ASSERT_TRUE(create_folders(made, 0700));
  EXPECT_EQ(mode_of(made), 0700u);
  EXPECT_EQ(mode_of(folder / "parent"), 0755u);
  // There already: left as it is.
  ::chmod(made.c_str(), 0750);
  ASSERT_TRUE(create_folders(made, 0700));
  EXPECT_EQ(mode_of(made), 0750u);
  // A trailing slash still names the folder; 0777 asked becomes 0755 under the umask.
  ASSERT_TRUE(create_folders(folder / "usual/", 0777));
  EXPECT_EQ(mode_of(folder / "usual"), 0755u);
  write_file(folder / "a-file", "x");
  // A regular file in the way fails with errno 20 instead of counting as an existing folder.
  auto onto_file = create_folders(folder / "a-file", 0700);
  ASSERT_FALSE(onto_file);
  EXPECT_EQ(onto_file.error(), "Not a directory (os error 20)");
}

TEST(ReplaceFileContents, FailuresCarryTheSystemText) {
  TemporaryFolder folder;
  auto missing_folder = replace_file_contents(folder / "no" / "such.txt", "x");
  ASSERT_FALSE(missing_folder);
  EXPECT_EQ(missing_folder.error(), "No such file or directory (os error 2)");

  // Only the errno part of the message is checked for the write onto a folder.
  auto onto_folder = replace_file_contents(folder.path(), "x");
  ASSERT_FALSE(onto_folder);
  EXPECT_NE(onto_folder.error().find("(os error 21)"), std::string::npos);
}

TEST(ReadRegularFile, RefusesWhatIsNotARegularFileWithoutBlocking) {
  TemporaryFolder folder;
  fs::path fifo = folder / "pipe";
  // Opening a FIFO with no writer for reading would block, so the reader must refuse it with its
  // own message instead.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto from_fifo = read_regular_file(fifo);
  ASSERT_FALSE(from_fifo);
  EXPECT_EQ(from_fifo.error(), "not a regular file");

  auto from_folder = read_regular_file(folder.path());
  ASSERT_FALSE(from_folder);
  EXPECT_EQ(from_folder.error(), "Is a directory (os error 21)");

  // The lone byte 0xE9 is kept unchanged by the raw reader, while the text reader rejects it as
  // invalid UTF-8.
  write_file(folder / "latin1.txt", "caf\xe9");
  EXPECT_EQ(read_regular_file(folder / "latin1.txt").value(), "caf\xe9");
  EXPECT_EQ(read_text_file(folder / "latin1.txt").error(), "stream did not contain valid UTF-8");
}

}  // namespace
}  // namespace pennowl::platform
