#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/path_forms.hpp"

// The path rules of both systems, tested on either: the sandbox joins, compares and shows
// canonical paths with them.

namespace pennowl::platform {
namespace {

// Short aliases keep each table row on one line.
constexpr PathStyle posix = PathStyle::posix;
constexpr PathStyle windows = PathStyle::windows;

TEST(PathForms, RootLengthOfEveryForm) {
  struct Case {
    const char* path;
    PathStyle style;
    std::size_t root;
  };
  const Case cases[] = {
      {"/w/Work", posix, 1},
      {"w/Work", posix, 0},
      {"\\w", posix, 0},
      {"C:\\Work", windows, 3},
      {"c:/Work", windows, 3},
      {"C:Work", windows, 0},  // relative to the drive's current folder
      {"\\Work", windows, 0},  // relative to the current drive
      {"Work\\a", windows, 0},
      {"\\\\?\\C:\\Work", windows, 7},
      {"\\\\?\\C:", windows, 6},
      {"\\\\?\\UNC\\server\\share\\x", windows, 21},
      {"\\\\?\\unc\\server\\share", windows, 20},
      {"\\\\server\\share\\x", windows, 15},
      {"\\\\server\\share", windows, 14},
      {"\\\\server", windows, 8},  // a network path without a share: all root, no folder
      {"\\\\?\\Volume{1234}\\a", windows, 17},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(root_length(c.path, c.style), c.root) << c.path;
    // A path is absolute exactly when its root is non-empty, which makes "C:Work" and "\Work"
    // relative.
    EXPECT_EQ(is_absolute_path(c.path, c.style), c.root > 0) << c.path;
  }
}

TEST(PathForms, JoinsRelativePathsNeverAboveTheRoot) {
  struct Case {
    const char* folder;
    const char* relative;
    const char* joined;
  };
  const Case cases[] = {
      {"\\\\?\\C:\\Work", "notes.txt", "\\\\?\\C:\\Work\\notes.txt"},
      {"\\\\?\\C:\\Work\\sub", "..\\secret.txt", "\\\\?\\C:\\Work\\secret.txt"},
      {"\\\\?\\C:\\Work", "..\\..\\..\\x", "\\\\?\\C:\\x"},
      {"\\\\?\\C:\\", "..", "\\\\?\\C:\\"},
      {"\\\\?\\C:\\Work", ".\\a\\.\\b\\", "\\\\?\\C:\\Work\\a\\b"},
      {"\\\\?\\UNC\\server\\share\\docs", "..\\..\\x", "\\\\?\\UNC\\server\\share\\x"},
      {"\\\\?\\UNC\\server\\share", "x", "\\\\?\\UNC\\server\\share\\x"},
      {"C:\\Work", "a/b", "C:\\Work\\a\\b"},
      {"c:/Work", "a", "c:\\Work\\a"},
      {"//server/share/docs", "..", "\\\\server\\share\\"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(join_relative(c.folder, c.relative, windows), c.joined) << c.relative;
  // On POSIX a backslash is part of a name unless the companion's separators were made native.
  EXPECT_EQ(join_relative("/w", "a\\b", posix), "/w/a\\b");
  // The native-separator form "../a/b" climbs once from /w and reaches /a/b.
  EXPECT_EQ(join_relative("/w", with_native_separators("..\\a\\b", posix), posix), "/a/b");
}

TEST(PathForms, WindowsComparesWholeComponentsWithoutRegardToCase) {
  struct Case {
    const char* path;
    const char* folder;
    bool inside;
  };
  const Case cases[] = {
      {"\\\\?\\C:\\Work\\a.txt", "\\\\?\\C:\\Work", true},
      {"\\\\?\\c:\\WORK\\a.txt", "\\\\?\\C:\\Work", true},
      {"\\\\?\\C:\\Work", "\\\\?\\C:\\work", true},
      {"\\\\?\\C:\\Work2\\a.txt", "\\\\?\\C:\\Work", false},
      {"\\\\?\\C:\\Wor", "\\\\?\\C:\\Work", false},
      {"\\\\?\\D:\\Work\\a.txt", "\\\\?\\C:\\Work", false},
      {"\\\\?\\C:\\x", "\\\\?\\C:\\", true},
      {"\\\\?\\C:\\\xC3\x84RGER\\x", "\\\\?\\C:\\\xC3\xA4rger", true},  // Ärger, ärger
      // NTFS maps each character alone: ß has no single upper-case character.
      {"\\\\?\\C:\\STRASSE",
       "\\\\?\\C:\\stra\xC3\x9F"
       "e",
       false},
      {"\\\\?\\UNC\\Server\\Share\\a", "\\\\?\\UNC\\server\\share", true},
      {"\\\\?\\UNC\\server\\share2\\a", "\\\\?\\UNC\\server\\share", false},
  };
  // On Windows each component compares without regard to case, and the drive or share belongs to
  // the root, so D: and share2 are outside.
  for (const Case& c : cases)
    EXPECT_EQ(is_within(c.path, c.folder, windows), c.inside) << c.path << " in " << c.folder;
  // POSIX names differ by case.
  EXPECT_FALSE(is_within("/w/Work/a", "/w/work", posix));
  EXPECT_TRUE(is_within("/w/work/a", "/w/work", posix));
}

TEST(PathForms, SplitsTheLastComponentOffItsParent) {
  struct Case {
    const char* path;
    std::optional<PathParts> parts;
  };
  const Case cases[] = {
      {"\\\\?\\C:\\Work\\new.txt", PathParts{"\\\\?\\C:\\Work", "new.txt"}},
      {"\\\\?\\C:\\new.txt", PathParts{"\\\\?\\C:\\", "new.txt"}},
      {"C:\\Work\\x\\", PathParts{"C:\\Work", "x"}},
      {"\\\\?\\UNC\\server\\share\\a", PathParts{"\\\\?\\UNC\\server\\share\\", "a"}},
      {"\\\\?\\C:\\", std::nullopt},
      {"\\\\?\\C:", std::nullopt},
      {"\\\\?\\C:\\Work\\..", std::nullopt},
      {"\\\\?\\UNC\\server\\share\\", std::nullopt},
      {"\\\\server", std::nullopt},
  };
  for (const Case& c : cases) {
    // A name directly under a root keeps the root's trailing separator in its parent, as in
    // \\?\C:\, while under a folder the separator is dropped. A trailing separator on the input is
    // ignored. A bare root, a final "..", or a network path with no share gives nullopt.
    std::optional<PathParts> parts = split_last_component(c.path, windows);
    ASSERT_EQ(parts.has_value(), c.parts.has_value()) << c.path;
    if (parts) {
      EXPECT_EQ(parts->parent, c.parts->parent) << c.path;
      EXPECT_EQ(parts->name, c.parts->name) << c.path;
    }
  }
}

TEST(PathForms, ShowsWindowsPathsWithoutTheExtendedPrefixOnly) {
  struct Case {
    const char* path;
    PathStyle style;
    const char* shown;
  };
  const Case cases[] = {
      {"\\\\?\\C:\\Work\\a.txt", windows, "C:\\Work\\a.txt"},
      {"\\\\?\\UNC\\server\\share\\x", windows, "UNC\\server\\share\\x"},
      {"\\\\?\\\\\\?\\C:\\x", windows, "C:\\x"},
      {"\\\\server\\share\\x", windows, "\\\\server\\share\\x"},
      {"C:\\x", windows, "C:\\x"},
      {"\\\\?\\x", posix, "\\\\?\\x"},
      {"/w/a.txt", posix, "/w/a.txt"},
  };
  // Only the extended prefix is removed, repeated prefixes included. For the UNC form the "UNC\"
  // keyword stays in the text. POSIX style returns the text as given.
  for (const Case& c : cases) EXPECT_EQ(display_form(c.path, c.style), c.shown) << c.path;
}

TEST(PathForms, SystemFormAppliesDotsOnWindowsOnly) {
  // On Windows, dots are applied to the text and a trailing separator is dropped, and ".." never
  // leaves the drive root.
  EXPECT_EQ(system_form("C:\\Work\\..\\secret.txt", windows), "C:\\secret.txt");
  EXPECT_EQ(system_form("\\\\?\\C:\\Work\\.\\a\\", windows), "\\\\?\\C:\\Work\\a");
  EXPECT_EQ(system_form("\\\\?\\C:\\..\\..", windows), "\\\\?\\C:\\");
  // POSIX resolves ".." after links, so the text stays for the system.
  EXPECT_EQ(system_form("/w/link/../x", posix), "/w/link/../x");
}

TEST(PathForms, ExtendedLengthFormsOfWindowsPaths) {
  struct Case {
    const char* path;
    const char* extended;
  };
  const Case cases[] = {
      {"C:\\Work\\notes.txt", "\\\\?\\C:\\Work\\notes.txt"},
      {"c:/Work/./sub/../a.txt", "\\\\?\\c:\\Work\\a.txt"},
      {"\\\\server\\share\\x", "\\\\?\\UNC\\server\\share\\x"},
      {"\\\\?\\C:\\Work\\..\\x", "\\\\?\\C:\\Work\\..\\x"},  // already extended: as written
      {"\\\\.\\pipe\\x", "\\\\.\\pipe\\x"},
      {"Work\\notes.txt", "Work\\notes.txt"},  // relative: nothing to extend
  };
  for (const Case& c : cases) EXPECT_EQ(extended_length_form(c.path), c.extended) << c.path;
}

TEST(PathForms, SeparatorsAndFinalComponents) {
  EXPECT_EQ(with_native_separators("sub\\notes.txt", posix), "sub/notes.txt");
  EXPECT_EQ(with_native_separators("sub/notes.txt", windows), "sub\\notes.txt");
  // A trailing separator is ignored, and dots in parent folders are never taken for the name's
  // extension.
  EXPECT_EQ(final_component("C:\\Work\\notes.txt", windows), "notes.txt");
  EXPECT_EQ(final_component("C:\\a.b\\README", windows), "README");
  EXPECT_EQ(final_component("C:/Work/x.md/", windows), "x.md");
  EXPECT_EQ(final_component("/w/a\\b.md", posix), "a\\b.md");
}

TEST(PathForms, NamesCompareAsNtfsComparesThem) {
  // Names fold one character at a time and must have the same length. A letter whose upper case is
  // two letters does not match that pair.
  EXPECT_TRUE(same_name_ignoring_case("Notes.TXT", "notes.txt"));
  EXPECT_TRUE(same_name_ignoring_case("\xC3\x84rger", "\xC3\xA4rger"));
  EXPECT_FALSE(same_name_ignoring_case("a", "ab"));
  EXPECT_FALSE(same_name_ignoring_case("ab", "a"));
  EXPECT_FALSE(same_name_ignoring_case("\xC3\x9F", "SS"));
  // Invalid bytes compare as bytes.
  EXPECT_TRUE(same_name_ignoring_case("a\xFF", "A\xFF"));
  // Two different invalid bytes still differ.
  EXPECT_FALSE(same_name_ignoring_case("a\xFF", "a\xFE"));
}

}  // namespace
}  // namespace pennowl::platform
