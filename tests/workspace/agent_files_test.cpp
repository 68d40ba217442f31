/*
 * Tests the agent's read, list and write tools against a temporary root that holds Work, the only
 * folder in scope, and Outside, which must stay untouched. SetUp builds a FolderScope for Work,
 * and writes go through a fixed clock so backup names are predictable. Errors are compared as
 * exact strings, including OS messages with their error numbers. Two tests resolve a path, then
 * swap a folder or file for a link, and call the detail:: functions directly to show the later
 * file work refuses the swap. A last test runs the tools in a folder whose name is not valid
 * UTF-8.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include <gtest/gtest.h>

#include "doubles.hpp"
#include "platform/utf8.hpp"
#include "temp_folder.hpp"
#include "workspace/resolved_files.hpp"
#include "workspace/workspace.hpp"

namespace pennowl::workspace {
namespace {

namespace fs = std::filesystem;
using testing::TemporaryFolder;

// This is the expected error for any path that resolves outside the scope.
constexpr std::string_view k_outside = "that location is outside the folders I was given";

// File000.txt, file001.txt, ...: mixed letter case that a byte-wise sort would separate.
std::string fmt_name(int i) {
  // Pads the number to three digits, so for i = 7, "7" becomes "007" and the name is "file007.txt"
  // because 7 is odd.
  std::string digits = std::to_string(i);
  return std::string(i % 2 == 0 ? "File" : "file") + std::string(3 - digits.size(), '0') + digits +
         ".txt";
}

// Always 09:05:12 local time on 7 March 2025.
platform::TimePoint fixed_moment() {
  return testing::local_time(2025, 3, 7, 9, 5, 12);
}

// Work is the one allowed folder and the current one; Outside must never be read or written.
class AgentFiles : public ::testing::Test {
 protected:
  // Outside is created beside Work under the same root, and the scope lists only Work.
  void SetUp() override {
    fs::create_directory(work());
    testing::write_file(root_ / "Outside/secret.txt", "secret");
    scope_ = build_folder_scope(std::vector<std::string>{work().string()}, std::nullopt);
  }
  fs::path work() const { return root_ / "Work"; }
  // The write tool is expected to put its backups in this folder inside Work.
  fs::path backups() const { return work() / ".pennowl-backup"; }
  // Sorted byte-wise, so a "-2" name comes before the plain one because '-' sorts before '.'.
  std::vector<std::string> backup_names() const {
    std::vector<std::string> names;
    if (fs::exists(backups())) {
      for (const auto& entry : fs::directory_iterator(backups()))
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  TemporaryFolder root_;
  FolderScope scope_;
  // Every write in a test sees the same second, which forces the numbered backup names.
  testing::FixedClock clock_{fixed_moment()};
};

// Each "\xc3\xa5" is one character in two bytes, so the text has 10000 characters in 15000 bytes.
// The read must end after 6000 characters and never inside a pair, which starts_with confirms.
TEST_F(AgentFiles, ReadsTheFirst6000Characters) {
  std::string text;
  for (int i = 0; i < 10000; ++i) text += (i % 2 == 0) ? "\xc3\xa5" : "b";
  testing::write_file(work() / "long.md", text);
  auto read = agent_read_file("long.md", scope_);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->display_path, (work() / "long.md").string());
  EXPECT_EQ(platform::count_chars(read->text), 6000u);
  EXPECT_TRUE(text.starts_with(read->text));
}

TEST_F(AgentFiles, ReadRefusals) {
  testing::write_file(work() / "photo.png", "x");
  // The file starts with the UTF-16 little-endian byte order mark, which is not valid UTF-8.
  testing::write_file(work() / "utf16.txt", std::string("\xff\xfeh\0", 4));
  // A link inside Work that points Outside must be refused like a direct ../ path.
  fs::create_symlink(root_ / "Outside/secret.txt", work() / "escape.txt");
  // A FIFO must be refused as not a regular file rather than read.
  ASSERT_EQ(::mkfifo((work() / "pipe.txt").c_str(), 0600), 0);
  struct Case {
    std::string tag;
    std::string error;
  } cases[] = {
      {"photo.png", "I can only read text files"},
      {"utf16.txt", "stream did not contain valid UTF-8"},
      {"missing.txt", "No such file or directory (os error 2)"},
      {"escape.txt", std::string(k_outside)},
      {"../Outside/secret.txt", std::string(k_outside)},
      {"pipe.txt", "not a regular file"},
      {"", "no path was given"},
  };
  for (const Case& c : cases) EXPECT_EQ(agent_read_file(c.tag, scope_).error(), c.error) << c.tag;
}

// There are 100 files, two folders and a link to a folder, 103 entries in all, but only 80 lines
// are listed. The expected names show folders and the link marked with '/', and letter case does
// not split File from file as a byte-wise sort would. With 3 directory lines first, the 77 files
// run from File000 to File076.
TEST_F(AgentFiles, ListsEightyNamesInOrderWithFoldersMarked) {
  for (int i = 0; i < 100; ++i) testing::write_file(work() / fmt_name(i), "");
  fs::create_directory(work() / "docs");
  fs::create_directory(work() / "Docs.d");
  fs::create_directory_symlink(root_ / "Outside", work() / "a_link");
  auto listed = agent_list_folder("", scope_);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->display_path, work().string());
  std::vector<std::string> lines;
  std::string_view rest = listed->listing;
  // Splits the listing on newlines; a final newline would not add an empty line.
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    lines.emplace_back(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  ASSERT_EQ(lines.size(), 80u);
  EXPECT_EQ(lines[0], "a_link/");
  EXPECT_EQ(lines[1], "Docs.d/");
  EXPECT_EQ(lines[2], "docs/");
  EXPECT_EQ(lines[3], "File000.txt");
  EXPECT_EQ(lines[4], "file001.txt");
  EXPECT_EQ(lines[79], "File076.txt");
}

TEST_F(AgentFiles, ListsSubfoldersAndMarksBadNames) {
  testing::write_file(work() / "sub/b.txt", "");
  testing::write_file(work() / "sub/A.txt", "");
  fs::create_directory(work() / "sub/bad\xff");
  // Spaces around the path are trimmed.
  auto listed = agent_list_folder(" sub ", scope_);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->display_path, (work() / "sub").string());
  // The 0xFF byte, invalid UTF-8, is shown as U+FFFD (EF BF BD), and A.txt comes before b.txt.
  EXPECT_EQ(listed->listing, "A.txt\nb.txt\nbad\xef\xbf\xbd/");

  fs::create_directory(work() / "empty");
  EXPECT_EQ(agent_list_folder("empty", scope_).value().listing, "");
  EXPECT_EQ(agent_list_folder("sub/b.txt", scope_).error(), "Not a directory (os error 20)");
  EXPECT_EQ(agent_list_folder("nothing", scope_).error(), "No such file or directory (os error 2)");
  EXPECT_EQ(agent_list_folder("../Outside", scope_).error(), k_outside);
  // With no folder in scope, the error names that whatever path is given.
  EXPECT_EQ(agent_list_folder("  ", FolderScope{}).error(), "no folder is selected");
}

// Trailing blank lines and whitespace are stripped, so "new\n\n\n \t\n" is written as "new". The
// backup name adds the clock's date and time to the file name.
TEST_F(AgentFiles, BacksUpTheReplacedFileWithTheTimeStamp) {
  testing::write_file(work() / "report.md", "old");
  ::chmod((work() / "report.md").c_str(), 0640);
  auto written = agent_write_file("report.md", "new\n\n\n \t\n", scope_, clock_);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(*written, (work() / "report.md").string());
  EXPECT_EQ(testing::read_file(work() / "report.md"), "new");
  ASSERT_EQ(backup_names(), std::vector<std::string>{"report.md.20250307-090512.bak"});
  fs::path backup = backups() / "report.md.20250307-090512.bak";
  EXPECT_EQ(testing::read_file(backup), "old");
  // A private file's backup is as private as the file.
  EXPECT_EQ(fs::status(backup).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

// Within one second the first backup takes the plain name and later ones add -2 and -3. Rewriting
// the same content still makes a backup, so two "second" backups exist.
TEST_F(AgentFiles, TwoReplacementsWithinOneSecondKeepBothBackups) {
  testing::write_file(work() / "notes.md", "first");
  ASSERT_TRUE(agent_write_file("notes.md", "second", scope_, clock_));
  ASSERT_TRUE(agent_write_file("notes.md", "second", scope_, clock_));
  ASSERT_TRUE(agent_write_file("notes.md", "third", scope_, clock_));
  EXPECT_EQ(testing::read_file(work() / "notes.md"), "third");
  ASSERT_EQ(backup_names(), (std::vector<std::string>{"notes.md.20250307-090512-2.bak",
                                                      "notes.md.20250307-090512-3.bak",
                                                      "notes.md.20250307-090512.bak"}));
  EXPECT_EQ(testing::read_file(backups() / "notes.md.20250307-090512.bak"), "first");
  EXPECT_EQ(testing::read_file(backups() / "notes.md.20250307-090512-2.bak"), "second");
  EXPECT_EQ(testing::read_file(backups() / "notes.md.20250307-090512-3.bak"), "second");
}

// Creating a new file replaces nothing, so no backup folder is made. Writing over a directory
// fails with the OS error and makes none either.
TEST_F(AgentFiles, NewFilesAndFoldersGetNoBackup) {
  ASSERT_TRUE(agent_write_file("fresh.txt", "hello", scope_, clock_));
  EXPECT_EQ(testing::read_file(work() / "fresh.txt"), "hello");
  fs::create_directory(work() / "folder.txt");
  EXPECT_EQ(agent_write_file("folder.txt", "x", scope_, clock_).error(),
            "Is a directory (os error 21)");
  EXPECT_FALSE(fs::exists(backups()));
}

// The limit counts characters, not bytes. 40000 two-byte characters pass once the trailing "  \n"
// is stripped, while one more character fails.
TEST_F(AgentFiles, WriteLimitsAndRefusals) {
  testing::write_file(work() / "keep.md", "unchanged");
  std::string at_limit;
  for (int i = 0; i < 40000; ++i) at_limit += "\xc3\xa5";
  ASSERT_TRUE(agent_write_file("limit.md", at_limit + "  \n", scope_, clock_));
  EXPECT_EQ(testing::read_file(work() / "limit.md"), at_limit);
  EXPECT_EQ(agent_write_file("keep.md", at_limit + "x", scope_, clock_).error(),
            "that file is too long for me to write at once");
  EXPECT_EQ(agent_write_file("script.exe", "x", scope_, clock_).error(),
            "I can only write text files like .txt or .md.");
  EXPECT_EQ(agent_write_file("new/deeper.txt", "x", scope_, clock_).error(),
            "that folder does not exist");
  EXPECT_EQ(agent_write_file("../Outside/secret.txt", "x", scope_, clock_).error(), k_outside);
  // The 5004-byte name passes the extension check and reaches the OS, which rejects it.
  EXPECT_EQ(agent_write_file(std::string(5000, 'a') + ".txt", "x", scope_, clock_).error(),
            "File name too long (os error 36)");
  ASSERT_EQ(::mkfifo((work() / "pipe.txt").c_str(), 0600), 0);
  EXPECT_EQ(agent_write_file("pipe.txt", "x", scope_, clock_).error(), "not a regular file");
  // None of the refusals above changed a file or created a backup.
  EXPECT_EQ(testing::read_file(work() / "keep.md"), "unchanged");
  EXPECT_EQ(testing::read_file(root_ / "Outside/secret.txt"), "secret");
  EXPECT_FALSE(fs::exists(backups()));
}

// A link is followed when its target stays in Work: alias.md writes real.md and is backed up under
// real.md's name, and a dangling link inside creates its target. A dangling link that points
// Outside is refused and creates nothing there.
TEST_F(AgentFiles, WritesThroughALinkOnlyToItsTargetInside) {
  testing::write_file(work() / "real.md", "old");
  fs::create_symlink("real.md", work() / "alias.md");
  fs::create_symlink("later.md", work() / "dangling_in.md");
  fs::create_symlink(root_ / "Outside/planted.md", work() / "dangling_out.md");
  ASSERT_EQ(agent_write_file("alias.md", "new", scope_, clock_).value(),
            (work() / "real.md").string());
  EXPECT_EQ(testing::read_file(work() / "real.md"), "new");
  EXPECT_EQ(backup_names(), std::vector<std::string>{"real.md.20250307-090512.bak"});
  ASSERT_EQ(agent_write_file("dangling_in.md", "later", scope_, clock_).value(),
            (work() / "later.md").string());
  EXPECT_EQ(testing::read_file(work() / "later.md"), "later");
  EXPECT_EQ(agent_write_file("dangling_out.md", "x", scope_, clock_).error(), k_outside);
  EXPECT_FALSE(fs::exists(root_ / "Outside/planted.md"));
}

// Writing in place keeps both hard-link names on the new content, and the 0750 mode survives.
TEST_F(AgentFiles, AHardLinkedFileIsWrittenInPlaceAndPermissionsAreKept) {
  testing::write_file(work() / "shared.md", "old");
  fs::create_hard_link(work() / "shared.md", work() / "other.md");
  testing::write_file(work() / "script.py", "old");
  ::chmod((work() / "script.py").c_str(), 0750);
  ASSERT_TRUE(agent_write_file("shared.md", "new", scope_, clock_));
  ASSERT_TRUE(agent_write_file("script.py", "new", scope_, clock_));
  EXPECT_EQ(testing::read_file(work() / "other.md"), "new");
  EXPECT_EQ(fs::hard_link_count(work() / "shared.md"), 2u);
  EXPECT_EQ(fs::status(work() / "script.py").permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(work()), fs::directory_iterator()), 4);
}

// A backup folder that is a link makes the write fail with an OS error before the file changes,
// and nothing new appears in Outside.
TEST_F(AgentFiles, ABackupFolderThatIsALinkIsRefusedAndNothingIsWritten) {
  testing::write_file(work() / "notes.md", "old");
  fs::create_directory_symlink(root_ / "Outside", backups());
  auto written = agent_write_file("notes.md", "new", scope_, clock_);
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().find("(os error "), std::string::npos) << written.error();
  EXPECT_EQ(testing::read_file(work() / "notes.md"), "old");
  EXPECT_EQ(fs::directory_iterator(root_ / "Outside")->path().filename(), "secret.txt");
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "Outside"), fs::directory_iterator()), 1);
}

// The sandbox checks a path, then the file work uses it: swapping a folder or the file itself
// for a link in between must not lead the read or write outside.
TEST_F(AgentFiles, AFolderSwappedForALinkAfterTheCheckIsRefused) {
  testing::write_file(work() / "sub/notes.md", "inside");
  testing::write_file(root_ / "Outside/notes.md", "outside");
  // Both paths are resolved while sub is still a real folder inside Work.
  auto write_path = resolve_agent_path("sub/new.md", scope_);
  auto read_path = resolve_agent_path("sub/notes.md", scope_);
  ASSERT_TRUE(write_path && read_path);
  // Sub is swapped for a link to Outside after the check and before the use.
  fs::rename(work() / "sub", work() / "sub_old");
  fs::create_directory_symlink(root_ / "Outside", work() / "sub");

  EXPECT_FALSE(detail::write_resolved_file(*write_path, "planted", clock_));
  EXPECT_FALSE(fs::exists(root_ / "Outside/new.md"));
  auto read = detail::read_resolved_text(*read_path);
  EXPECT_FALSE(read) << *read;
  // Listing through the swapped folder fails as well.
  EXPECT_FALSE(detail::list_resolved_folder(work() / "sub"));
}

TEST_F(AgentFiles, AFileSwappedForALinkAfterTheCheckIsNeitherReadNorWritten) {
  testing::write_file(work() / "notes.md", "inside");
  auto path = resolve_agent_path("notes.md", scope_);
  ASSERT_TRUE(path);
  fs::remove(work() / "notes.md");
  fs::create_symlink(root_ / "Outside/secret.txt", work() / "notes.md");

  // Both calls fail with ELOOP, error 40, at the final link, so the secret is neither overwritten
  // nor read.
  EXPECT_EQ(detail::write_resolved_file(*path, "planted", clock_).error(),
            "Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(detail::read_resolved_text(*path).error(),
            "Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(testing::read_file(root_ / "Outside/secret.txt"), "secret");
  EXPECT_FALSE(fs::exists(backups()));
}

}  // namespace
}  // namespace pennowl::workspace

namespace pennowl::workspace {
namespace {

// With a folder name that holds byte 0xFF, files are written and read at the real bytes on disk,
// while every shown path has U+FFFD instead.
TEST(AgentFilesInAFolderWithABadName, WorkOnTheBytesAndShowTheReplacementCharacter) {
  TemporaryFolder root;
  std::filesystem::path folder = root / "bad\xff";
  std::filesystem::create_directory(folder);
  FolderScope scope = build_folder_scope(std::vector<std::string>{folder.string()}, std::nullopt);
  // In the expected display form, the 0xFF byte becomes EF BF BD.
  std::string shown = root.path().string() + "/bad\xef\xbf\xbd";
  testing::FixedClock clock{fixed_moment()};
  EXPECT_EQ(agent_write_file("a.txt", "text", scope, clock).value(), shown + "/a.txt");
  EXPECT_EQ(testing::read_file(folder / "a.txt"), "text");
  auto listed = agent_list_folder("", scope);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->display_path, shown);
  EXPECT_EQ(listed->listing, "a.txt");
  EXPECT_EQ(agent_read_file("a.txt", scope).value().display_path, shown + "/a.txt");
}

}  // namespace
}  // namespace pennowl::workspace
