/*
 * Tests the file operations the page calls directly, without a folder scope: listing a folder's
 * regular files, reading and writing whole text files, and finding task files by name. Errors are
 * compared as exact text, and system failures read as the system's message followed by "(os error
 * N)". Each test builds its tree in a TemporaryFolder, using symbolic links and mkfifo.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "temp_folder.hpp"
#include "workspace/workspace.hpp"

namespace pennowl::workspace {
namespace {

namespace fs = std::filesystem;
using testing::TemporaryFolder;

// Keeps only the names, in listing order, so a whole listing compares as one vector.
std::vector<std::string> names_of(const std::vector<FileInfo>& files) {
  std::vector<std::string> names;
  for (const FileInfo& file : files) names.push_back(file.name);
  return names;
}

TEST(GetFolderContents, ListsRegularFilesSortedCaseInsensitively) {
  TemporaryFolder root;
  testing::write_file(root / "Work/b.txt", "bb");
  testing::write_file(root / "Work/A.md", "a");
  testing::write_file(root / "Work/c.PNG", "png!");
  testing::write_file(root / "Work/Makefile", "all:");
  testing::write_file(root / "Work/.hidden.txt", "");
  testing::write_file(root / "Work/sub/inner.txt", "not listed");
  testing::write_file(root / "Work/bad\xff.txt", "skipped: not Unicode");
  testing::write_file(root / "Outside/linked.txt", "12345");
  fs::create_symlink(root / "Outside/linked.txt", root / "Work/link.txt");
  fs::create_symlink(root / "Outside/missing.txt", root / "Work/dangling.txt");
  ASSERT_EQ(::mkfifo((root / "Work/pipe.txt").c_str(), 0600), 0);

  std::string folder = (root / "Work").string();
  auto files = get_folder_contents(folder);
  ASSERT_TRUE(files) << files.error();
  // The subfolder, the non-Unicode name, the dangling link and the FIFO are left out, while the
  // hidden file and the link to a file outside are kept. The order is case-insensitive, with '.'
  // below the letters and Makefile after link.txt.
  EXPECT_EQ(names_of(*files), (std::vector<std::string>{".hidden.txt", "A.md", "b.txt", "c.PNG",
                                                        "link.txt", "Makefile"}));
  // In the sorted list above, index 3 is c.PNG and indexes 2, 4 and 5 are b.txt, link.txt and
  // Makefile.
  const FileInfo& png = (*files)[3];
  EXPECT_EQ(png.path, folder + "/c.PNG");
  EXPECT_EQ(png.file_type, "PNG");
  EXPECT_EQ(png.size, 4u);
  // The PNG is listed but not readable, because readability follows the text extensions.
  EXPECT_FALSE(png.is_readable);
  EXPECT_EQ((*files)[2].file_type, "txt");
  EXPECT_TRUE((*files)[2].is_readable);
  EXPECT_EQ((*files)[4].size, 5u);  // the link's target
  EXPECT_EQ((*files)[5].file_type, "unknown");

  // A folder sent with a trailing separator is joined without doubling it.
  auto trailing = get_folder_contents(folder + "/");
  ASSERT_TRUE(trailing);
  EXPECT_EQ((*trailing)[1].path, folder + "/A.md");
}

TEST(GetFolderContents, ReportsTheSystemErrorForWhatIsNotAFolder) {
  TemporaryFolder root;
  testing::write_file(root / "file.txt", "x");
  // The part before the embedded NUL is an existing folder, so getting EINVAL shows it is refused
  // rather than listed.
  EXPECT_EQ(get_folder_contents((root / "missing").string()).error(),
            "No such file or directory (os error 2)");
  EXPECT_EQ(get_folder_contents((root / "file.txt").string()).error(),
            "Not a directory (os error 20)");
  EXPECT_EQ(get_folder_contents(root.path().string() + std::string("\0/etc", 5)).error(),
            "Invalid argument (os error 22)");
}

TEST(PageReadFile, ReadsWholeTextFilesOnly) {
  TemporaryFolder root;
  std::string big(100000, 'x');
  testing::write_file(root / "big.md", big);
  testing::write_file(root / "notes.docx", "x");
  // The bytes FF FE open a UTF-16 little-endian file, which is not valid UTF-8, so reading it
  // fails.
  testing::write_file(root / "utf16.txt", std::string("\xff\xfeh\0i\0", 6));
  fs::create_directory(root / "folder.txt");
  ASSERT_EQ(::mkfifo((root / "pipe.txt").c_str(), 0600), 0);

  // A 100000-byte file comes back whole.
  EXPECT_EQ(read_file((root / "big.md").string()).value(), big);
  // The extension is judged first. folder.txt passes that check and then fails when opened, as a
  // directory.
  EXPECT_EQ(read_file((root / "notes.docx").string()).error(), "File type not supported by agent");
  EXPECT_EQ(read_file((root / "utf16.txt").string()).error(), "stream did not contain valid UTF-8");
  EXPECT_EQ(read_file((root / "missing.txt").string()).error(),
            "No such file or directory (os error 2)");
  EXPECT_EQ(read_file((root / "folder.txt").string()).error(), "Is a directory (os error 21)");
  // A FIFO is refused at once instead of waiting for a writer.
  EXPECT_EQ(read_file((root / "pipe.txt").string()).error(), "not a regular file");
}

TEST(PageWriteFile, ReplacesTheWholeFileByteForByte) {
  TemporaryFolder root;
  // The old text is longer than the new, so an exact match after the write shows the file was
  // truncated rather than overwritten in place. The CRLF line ending is kept.
  testing::write_file(root / "tasks.md", "- [ ] old task that is longer\r\n");
  ASSERT_TRUE(write_file((root / "tasks.md").string(), "- [x] new\r\n"));
  EXPECT_EQ(testing::read_file(root / "tasks.md"), "- [x] new\r\n");
  ASSERT_TRUE(write_file((root / "fresh.txt").string(), "\xc3\xa5"));
  EXPECT_EQ(testing::read_file(root / "fresh.txt"), "\xc3\xa5");
  // write_file leaves no backup folder beside the file.
  EXPECT_FALSE(fs::exists(root / ".pennowl-backup"));
}

TEST(PageWriteFile, WritesThroughLinksAndRefusesWhatIsNotAFile) {
  TemporaryFolder root;
  testing::write_file(root / "real.md", "old");
  fs::create_symlink(root / "real.md", root / "link.md");
  ASSERT_TRUE(write_file((root / "link.md").string(), "new"));
  // The link stays a link, and the new text lands in its target.
  EXPECT_TRUE(fs::is_symlink(root / "link.md"));
  EXPECT_EQ(testing::read_file(root / "real.md"), "new");

  fs::create_directory(root / "folder.txt");
  ASSERT_EQ(::mkfifo((root / "pipe.txt").c_str(), 0600), 0);
  // photo.png does not exist, yet it gets the extension refusal, so that check comes before any
  // file system access.
  EXPECT_EQ(write_file((root / "photo.png").string(), "x").error(),
            "File type not supported by agent");
  EXPECT_EQ(write_file((root / "missing/a.txt").string(), "x").error(),
            "No such file or directory (os error 2)");
  EXPECT_EQ(write_file((root / "folder.txt").string(), "x").error(),
            "Is a directory (os error 21)");
  EXPECT_EQ(write_file((root / "pipe.txt").string(), "x").error(), "not a regular file");
  EXPECT_EQ(write_file((root / "x.txt").string() + std::string("\0.txt", 5), "x").error(),
            "Invalid argument (os error 22)");
  // No file is made from the part of the path before the NUL.
  EXPECT_FALSE(fs::exists(root / "x.txt"));
}

TEST(FindTaskFiles, MatchesExactNamesInCaseInsensitiveListingOrder) {
  TemporaryFolder root;
  for (const char* name : {"TODO.md", "TASKS.md", "tasks.json", "TASKS.txt", "tasks.md", "Tasks.md",
                           "TODO.MD", "notes.md", "sub/TODO.md"}) {
    testing::write_file(root / name, "- [ ] x");
  }
  fs::create_directory(root / "TODO.txt");
  std::string folder = root.path().string();
  auto found = find_task_files(folder);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, (std::vector<std::string>{folder + "/tasks.json", folder + "/TASKS.md",
                                              folder + "/TASKS.txt", folder + "/TODO.md",
                                              folder + "/TODO.txt"}));
}

TEST(FindTaskFiles, FindsNothingForOtherLetterCaseAndFailsForAFile) {
  TemporaryFolder root;
  testing::write_file(root / "tasks.md", "");
  testing::write_file(root / "todo.txt", "");
  // Lower-case variants find nothing. A regular file or a missing path fails with the system's
  // error text.
  EXPECT_EQ(find_task_files(root.path().string()).value(), std::vector<std::string>{});
  EXPECT_EQ(find_task_files((root / "todo.txt").string()).error(), "Not a directory (os error 20)");
  EXPECT_EQ(find_task_files((root / "missing").string()).error(),
            "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace pennowl::workspace
