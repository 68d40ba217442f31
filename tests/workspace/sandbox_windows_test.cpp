#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "doubles.hpp"
#include "platform/paths.hpp"
#include "temp_folder.hpp"
#include "workspace/workspace.hpp"

// The sandbox on Windows paths: drive letters, the extended-length and network forms, names
// that differ only by case, and junctions or symbolic links that lead out of a folder.

namespace pennowl::workspace {
namespace {

namespace fs = std::filesystem;
using testing::TemporaryFolder;

// The refusal text, compared exactly.
constexpr std::string_view k_outside = "that location is outside the folders I was given";

// Only ASCII letters change, by subtracting 32, so 'a' (97) becomes 'A' (65). Any other byte,
// including those of non-ASCII names, is left as it is.
std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; });
  return text;
}

// Makes `link` a junction to the folder `target`, as mklink /J does; false when the system
// cannot (Wine 8 has no junctions).
bool make_junction(const fs::path& link, const fs::path& target) {
  // The junction starts as an empty folder. Opening it needs FILE_FLAG_BACKUP_SEMANTICS to get a
  // handle to a directory, and FILE_FLAG_OPEN_REPARSE_POINT so the handle refers to the folder
  // itself.
  fs::create_directory(link);
  HANDLE handle = CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE)
    return false;
  std::wstring substitute = L"\\??\\" + target.native();
  std::wstring print = target.native();
  std::size_t names = (substitute.size() + 1 + print.size() + 1) * sizeof(wchar_t);
  // The first 16 bytes hold the tag, the data length, two reserved bytes and four 2-byte name
  // fields. The vector starts zeroed, so the reserved bytes stay 0.
  std::vector<unsigned char> data(16 + names);
  DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
  // The data length leaves out the 8-byte header, which gives 36 in the C:\T example.
  auto length = static_cast<USHORT>(data.size() - 8);
  // The four fields are the substitute offset and length, then the print offset and length, in
  // bytes from the start of the names. Lengths leave out the NUL and the print offset skips the
  // substitute's NUL, giving {0, 16, 18, 8} for C:\T.
  USHORT offsets[4] = {0, static_cast<USHORT>(substitute.size() * sizeof(wchar_t)),
                       static_cast<USHORT>((substitute.size() + 1) * sizeof(wchar_t)),
                       static_cast<USHORT>(print.size() * sizeof(wchar_t))};
  std::memcpy(data.data(), &tag, 4);
  std::memcpy(data.data() + 4, &length, 2);
  std::memcpy(data.data() + 8, offsets, 8);
  std::memcpy(data.data() + 16, substitute.c_str(), (substitute.size() + 1) * sizeof(wchar_t));
  std::memcpy(data.data() + 16 + (substitute.size() + 1) * sizeof(wchar_t), print.c_str(),
              (print.size() + 1) * sizeof(wchar_t));
  DWORD returned = 0;
  BOOL made = DeviceIoControl(handle, FSCTL_SET_REPARSE_POINT, data.data(),
                              static_cast<DWORD>(data.size()), nullptr, 0, &returned, nullptr);
  // The handle is closed whether or not the control call succeeded, and made is nonzero only on
  // success.
  CloseHandle(handle);
  return made;
}

// Whether `path` really is a reparse point now (Wine 8 reports symbolic links made that are
// not there).
bool is_reparse_point(const fs::path& path) {
  // A missing path yields INVALID_FILE_ATTRIBUTES and counts as no reparse point.
  DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// Wine 8's GetFinalPathNameByHandleW fails for paths longer than MAX_PATH (ERROR_MORE_DATA
// whatever the buffer), where Windows answers at any length.
bool runs_under_wine() {
  // GetModuleHandleW takes no reference, so there is nothing to free.
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Work (allowed) beside Work2, which shares its name as a prefix, and Outside.
class WindowsSandbox : public ::testing::Test {
 protected:
  // Work is made canonical once to give the expected form of every accepted path. A failed ASSERT
  // here stops the test before its body runs.
  void SetUp() override {
    testing::write_file(root_ / "Work/notes.txt", "notes");
    testing::write_file(root_ / "Work/sub/deep/file.md", "deep");
    testing::write_file(root_ / "Work2/a.txt", "a");
    testing::write_file(root_ / "Outside/secret.txt", "secret");
    auto work = platform::canonical_path(at("Work"));
    ASSERT_TRUE(work.has_value()) << work.error();
    work_ = *work;
  }

  // The tree's path in the form the page sends: C:\...\{relative}.
  std::string at(std::string_view relative) const {
    // Forward slashes in relative become backslashes, so the tables can use either separator.
    std::string path = platform::path_bytes(root_.path());
    if (!relative.empty())
      path += "\\" + std::string(relative);
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
  }

  TemporaryFolder root_;
  std::string work_;  // the canonical Work folder
};

TEST_F(WindowsSandbox, EveryFormOfAFolderHasOneCanonicalPath) {
  // The canonical form carries the extended prefix, yet display_path shows the page's form.
  ASSERT_TRUE(work_.starts_with("\\\\?\\")) << work_;
  EXPECT_EQ(display_path(platform::path_from_text(work_)), at("Work"));
  // Six spellings: as sent, upper case, with a trailing separator, with a ".." or "." segment, and
  // already extended. Each must collapse to the one canonical path.
  const std::string forms[] = {
      at("Work"),        upper(at("Work")),      at("Work") + "\\",
      at("Work/sub/.."), "\\\\?\\" + at("Work"), at("Work/./"),
  };
  for (const std::string& form : forms) {
    FolderScope scope = build_folder_scope(std::vector<std::string>{form}, std::nullopt);
    ASSERT_EQ(scope.allowed.size(), 1u) << form;
    EXPECT_EQ(platform::path_bytes(scope.allowed.front()), work_) << form;
  }
}

TEST_F(WindowsSandbox, ResolvesTagPathsInsideTheScopeOnly) {
  struct Case {
    std::string tag;
    std::string active;    // relative to the tree
    std::string expected;  // relative to the tree, when the path is accepted
    std::string error;     // otherwise
  };
  const Case cases[] = {
      {"notes.txt", "Work", "Work/notes.txt", ""},
      {"sub\\deep\\file.md", "Work", "Work/sub/deep/file.md", ""},
      {"sub/deep/file.md", "Work", "Work/sub/deep/file.md", ""},
      {"..\\notes.txt", "Work/sub", "Work/notes.txt", ""},
      {"..\\Work2\\a.txt", "Work", "", std::string(k_outside)},
      {"..\\..\\..\\..\\..\\..\\..\\..\\x.txt", "Work", "", std::string(k_outside)},
      {at("Work/notes.txt"), "Work", "Work/notes.txt", ""},
      {upper(at("Work/NOTES.TXT")), "Work", "Work/notes.txt", ""},
      {"\\\\?\\" + at("Work/notes.txt"), "Work", "Work/notes.txt", ""},
      {at("Work/sub/../notes.txt"), "Work", "Work/notes.txt", ""},
      {at("Work/../Work2/a.txt"), "Work", "", std::string(k_outside)},
      {at("Work2/a.txt"), "Work", "", std::string(k_outside)},
      {at("Work/new.txt"), "Work", "Work/new.txt", ""},
      {at("Work/new/deeper.txt"), "Work", "", "that folder does not exist"},
      {"\\\\?\\" + at("Work/new/deeper.txt"), "Work", "", "that folder does not exist"},
  };
  for (const Case& c : cases) {
    // Work is the only allowed folder in every case, and relative tags resolve from the case's
    // active folder.
    FolderScope scope = build_folder_scope(std::vector<std::string>{at("Work")}, at(c.active));
    auto resolved = resolve_agent_path(c.tag, scope);
    if (c.error.empty()) {
      ASSERT_TRUE(resolved.has_value()) << c.tag << ": " << resolved.error();
      // Accepted paths are canonical: the extended form with the names' real case.
      EXPECT_EQ(platform::path_bytes(*resolved), "\\\\?\\" + at(c.expected)) << c.tag;
      EXPECT_EQ(display_path(*resolved), at(c.expected)) << c.tag;
    } else {
      ASSERT_FALSE(resolved.has_value()) << c.tag << " gave " << platform::path_bytes(*resolved);
      EXPECT_EQ(resolved.error(), c.error) << c.tag;
    }
  }
}

TEST_F(WindowsSandbox, AFolderPastTheOldPathLimitWorksInEveryForm) {
  if (runs_under_wine())
    GTEST_SKIP() << "Wine 8 cannot give the final path of a file past MAX_PATH";
  // Folders with 40-character names are added until the page path reaches at least 300 characters,
  // past MAX_PATH's 260. They are created through the extended form, which lets CreateDirectoryW
  // go past that limit.
  std::string deep = at("Work");
  std::wstring extended = L"\\\\?\\" + platform::path_from_text(deep).native();
  while (deep.size() < 300) {
    deep += "\\" + std::string(40, 'd');
    extended += L"\\" + std::wstring(40, L'd');
    ASSERT_TRUE(CreateDirectoryW(extended.c_str(), nullptr)) << GetLastError();
  }
  FolderScope scope = build_folder_scope(std::vector<std::string>{deep}, std::nullopt);
  ASSERT_EQ(scope.allowed.size(), 1u);
  EXPECT_EQ(display_path(scope.allowed.front()), deep);
  auto written = agent_write_file("long.md", "far down", scope);
  ASSERT_TRUE(written.has_value()) << written.error();
  // The written path comes back in display form, and reading it back uses that same absolute form.
  EXPECT_EQ(*written, deep + "\\long.md");
  EXPECT_EQ(agent_read_file(deep + "\\long.md", scope)->text, "far down");
}

TEST_F(WindowsSandbox, TheDriveRootIsOutsideAndTheCurrentFolderIsCaseBlind) {
  FolderScope scope =
      build_folder_scope(std::vector<std::string>{at("Work")}, upper(at("Work/sub")));
  ASSERT_TRUE(scope.active.has_value());
  // An active folder given in upper case is kept and shown with the names' real case.
  EXPECT_EQ(display_path(*scope.active), at("Work/sub"));
  std::string drive = at("").substr(0, 3);  // C:\ .
  // The drive root holds Work, but it is not within Work, so it is refused.
  EXPECT_EQ(resolve_agent_path(drive, scope).error(), k_outside);
}

TEST_F(WindowsSandbox, ListingsEndFoldersWithABackslashAndJoinNamesWithOne) {
  FolderScope scope = build_folder_scope(std::vector<std::string>{at("Work")}, std::nullopt);
  // An empty path lists the active folder, which falls back to Work. The folder entry ends with a
  // backslash, and entries are joined by line feeds with none at the end.
  auto listed = agent_list_folder("", scope);
  ASSERT_TRUE(listed.has_value()) << listed.error();
  EXPECT_EQ(listed->display_path, at("Work"));
  EXPECT_EQ(listed->listing, "notes.txt\nsub\\");
  // With or without a trailing backslash, the page listing holds only notes.txt joined by one
  // backslash, since sub is not a regular file.
  for (const std::string& folder : {at("Work"), at("Work") + "\\"}) {
    auto files = get_folder_contents(folder);
    ASSERT_TRUE(files.has_value()) << files.error();
    ASSERT_EQ(files->size(), 1u);
    EXPECT_EQ(files->front().path, at("Work/notes.txt"));
  }
  auto task_files = find_task_files(at("Work"));
  ASSERT_TRUE(task_files.has_value());
  EXPECT_TRUE(task_files->empty());
}

TEST_F(WindowsSandbox, ReadsAndWritesThroughTheExtendedForm) {
  FolderScope scope = build_folder_scope(std::vector<std::string>{at("Work")}, std::nullopt);
  // NOTES.txt opens notes.txt, and the shown path uses the name's real case.
  auto read = agent_read_file("NOTES.txt", scope);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->text, "notes");
  EXPECT_EQ(read->display_path, at("Work/notes.txt"));
  auto written = agent_write_file("sub\\new.md", "text\n\n", scope);
  ASSERT_TRUE(written.has_value()) << written.error();
  EXPECT_EQ(*written, at("Work/sub/new.md"));
  // The trailing line feeds of the agent's text are not written, so "text\n\n" lands as "text".
  EXPECT_EQ(testing::read_file(root_ / "Work/sub/new.md"), "text");
  // Writing a folder fails with the system's text for it.
  EXPECT_EQ(write_file(at("Work/sub.txt"), "x").has_value(), true);
  fs::create_directory(root_ / "Work/folder.md");
  // Error 5 is ERROR_ACCESS_DENIED, which is what opening a folder for writing gives here.
  EXPECT_TRUE(write_file(at("Work/folder.md"), "x").error().ends_with("(os error 5)"));
}

TEST_F(WindowsSandbox, EveryReplacementKeepsItsOwnBackupBesideTheFile) {
  FolderScope scope = build_folder_scope(std::vector<std::string>{at("Work")}, std::nullopt);
  // Both writes fall in the same second: the second backup gets a name of its own.
  testing::FixedClock clock(std::chrono::system_clock::now());
  ASSERT_TRUE(agent_write_file("notes.txt", "second", scope, clock).has_value());
  ASSERT_TRUE(agent_write_file("notes.txt", "third", scope, clock).has_value());
  EXPECT_EQ(testing::read_file(root_ / "Work/notes.txt"), "third");
  std::vector<std::string> backups;
  // Directory order is not fixed, so the backups are sorted before comparing. They hold the text
  // before each write: "notes" and "second".
  for (const auto& entry : fs::directory_iterator(root_ / "Work/.pennowl-backup"))
    backups.push_back(testing::read_file(entry.path()));
  std::sort(backups.begin(), backups.end());
  EXPECT_EQ(backups, (std::vector<std::string>{"notes", "second"}));
}

TEST_F(WindowsSandbox, AJunctionLeadingOutIsRefused) {
  // is_reparse_point runs only when make_junction reported success.
  if (!make_junction(root_ / "Work/out", root_ / "Outside") ||
      !is_reparse_point(root_ / "Work/out"))
    GTEST_SKIP() << "this system cannot make junctions (Wine 8 cannot)";
  FolderScope scope = build_folder_scope(std::vector<std::string>{at("Work")}, std::nullopt);
  // An existing file and a new name under the junction are both refused, and reading and listing
  // refuse the same way.
  EXPECT_EQ(resolve_agent_path("out\\secret.txt", scope).error(), k_outside);
  EXPECT_EQ(resolve_agent_path("out\\new.txt", scope).error(), k_outside);
  EXPECT_EQ(agent_read_file("out\\secret.txt", scope).error(), k_outside);
  EXPECT_EQ(agent_list_folder("out", scope).error(), k_outside);
  // A junction to a folder inside is followed to where it leads.
  ASSERT_TRUE(make_junction(root_ / "Work/in", root_ / "Work/sub"));
  auto inside = resolve_agent_path("in\\deep\\file.md", scope);
  ASSERT_TRUE(inside.has_value()) << inside.error();
  EXPECT_EQ(display_path(*inside), at("Work/sub/deep/file.md"));
  // Listed, the junction is the folder it leads to.
  EXPECT_NE(agent_list_folder("", scope)->listing.find("in\\\n"), std::string::npos);
}

TEST_F(WindowsSandbox, ASymbolicLinkLeadingOutIsRefused) {
  constexpr DWORD k_unprivileged = 0x2;  // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
  fs::path file_link = root_ / "Work/secret-link.txt";
  fs::path folder_link = root_ / "Work/outside-link";
  // The return values are ignored here, and whether the links exist is checked just below.
  CreateSymbolicLinkW(file_link.c_str(), (root_ / "Outside/secret.txt").c_str(), k_unprivileged);
  CreateSymbolicLinkW(folder_link.c_str(), (root_ / "Outside").c_str(),
                      SYMBOLIC_LINK_FLAG_DIRECTORY | k_unprivileged);
  if (!is_reparse_point(file_link) || !is_reparse_point(folder_link))
    GTEST_SKIP() << "this system cannot make symbolic links here (Wine 8 cannot; Windows "
                    "needs developer mode)";
  FolderScope scope = build_folder_scope(std::vector<std::string>{at("Work")}, std::nullopt);
  EXPECT_EQ(agent_read_file("secret-link.txt", scope).error(), k_outside);
  EXPECT_EQ(agent_write_file("outside-link\\new.txt", "x", scope).error(), k_outside);
  // The refused write leaves no file in Outside.
  EXPECT_FALSE(fs::exists(root_ / "Outside/new.txt"));
}

}  // namespace
}  // namespace pennowl::workspace
