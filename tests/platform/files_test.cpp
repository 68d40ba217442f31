#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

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
  setlocale(LC_ALL, "C.UTF-8");
  EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
}

TEST(ReplaceFileContents, NewAndOrdinaryFilesAreReplacedWhole) {
  TemporaryFolder folder;
  fs::path target = folder / "notes.md";
  ASSERT_TRUE(replace_file_contents(target, "first"));
  EXPECT_EQ(read_file(target), "first");
  ::chmod(target.c_str(), 0640);
  ASSERT_TRUE(replace_file_contents(target, "second, longer"));
  EXPECT_EQ(read_file(target), "second, longer");
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 1);
}

TEST(ReplaceFileContents, FailuresCarryTheSystemText) {
  TemporaryFolder folder;
  auto missing_folder = replace_file_contents(folder / "no" / "such.txt", "x");
  ASSERT_FALSE(missing_folder);
  EXPECT_EQ(missing_folder.error(), "No such file or directory (os error 2)");

  auto onto_folder = replace_file_contents(folder.path(), "x");
  ASSERT_FALSE(onto_folder);
  EXPECT_NE(onto_folder.error().find("(os error 21)"), std::string::npos);
}

TEST(ReadRegularFile, RefusesWhatIsNotARegularFileWithoutBlocking) {
  TemporaryFolder folder;
  fs::path fifo = folder / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto from_fifo = read_regular_file(fifo);
  ASSERT_FALSE(from_fifo);
  EXPECT_EQ(from_fifo.error(), "not a regular file");

  auto from_folder = read_regular_file(folder.path());
  ASSERT_FALSE(from_folder);
  EXPECT_EQ(from_folder.error(), "Is a directory (os error 21)");

  write_file(folder / "latin1.txt", "caf\xe9");
  EXPECT_EQ(read_regular_file(folder / "latin1.txt").value(), "caf\xe9");
  EXPECT_EQ(read_text_file(folder / "latin1.txt").error(), "stream did not contain valid UTF-8");
}

}  // namespace
}  // namespace pennowl::platform
