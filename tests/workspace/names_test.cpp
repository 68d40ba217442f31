/*
 * Tests the helpers behind the workspace: cleaning a tag's path, choosing text files, joining and
 * containing paths, naming backups, sorting listings, and writing and parsing the folder list as
 * JSON. Most of them sit in the detail namespace and are driven by tables of cases. Each case
 * streams its input into the failure message, so a failing row names itself.
 */
#include "workspace/names.hpp"

#include <gtest/gtest.h>

#include "workspace/workspace.hpp"

namespace pennowl::workspace {
namespace {

TEST(CleanTagPath, RemovesWhiteSpaceThenDoubleQuotesThenApostrophes) {
  struct Case {
    std::string_view input;
    std::string_view expected;
  } cases[] = {
      {"notes.txt", "notes.txt"},
      {"  notes.txt\t\n", "notes.txt"},
      {"\"notes.txt\"", "notes.txt"},
      {"'notes.txt'", "notes.txt"},
      {"\"\"'notes.txt'\"", "notes.txt"},
      // White space uncovered by removing quotes stays.
      {"\" notes.txt \"", " notes.txt "},
      // Apostrophes go after double quotes, so double quotes inside apostrophes stay.
      {"'\"notes.txt\"'", "\"notes.txt\""},
      {"\u00a0notes.txt\u3000", "notes.txt"},
      {"  \"\"  ", ""},
      {"", ""},
      {"it's.txt", "it's.txt"},
  };
  // Each pass strips only from both ends. For the input "\"\"'notes.txt'\"", no white space goes,
  // the two leading double quotes and the trailing one go, and then the apostrophes go. The inner
  // apostrophe of "it's.txt" is never at an end, so it stays.
  for (const Case& c : cases) EXPECT_EQ(detail::clean_tag_path(c.input), c.expected) << c.input;
}

TEST(IsTextFile, UsesTheLowerCasedExtensionOfTheLastComponent) {
  struct Case {
    std::string_view path;
    bool expected;
  } cases[] = {
      {"Notes.MD", true},     {"data.Json", true},
      {"a.txt", true},        {"x.yaml", true},
      {"x.yml", true},        {"x.html", true},
      {"x.css", true},        {"x.js", true},
      {"x.ts", true},         {"x.py", true},
      {"x.rs", true},         {"x.csv", true},
      {"photo.png", false},   {"README", false},
      {".txt", false},        {"archive.tar.gz", false},
      {"notes.", false},      {"/w/dir.md/file", false},
      {"/w/notes.txt", true}, {"/w.txt/notes", false},
      {"..txt", true},        {"x.T\xC3\x8BXT", false},
      {"bad.\xff", false},    {"..", false},
  };
  // Only the text after the last dot of the final component counts. ".txt" has no extension while
  // "..txt" has "txt", and "notes." and ".." have an empty one. The non-ASCII letter in
  // "x.T\xC3\x8BXT" is not folded into a match.
  for (const Case& c : cases) EXPECT_EQ(is_text_file(c.path), c.expected) << c.path;
}

TEST(FileType, IsTheExtensionAsWrittenOrUnknown) {
  // Unlike is_text_file, the case is kept here. A trailing dot gives the empty string, while no
  // dot, or only a leading one, gives "unknown".
  EXPECT_EQ(detail::file_type_of("c.PNG"), "PNG");
  EXPECT_EQ(detail::file_type_of("Makefile"), "unknown");
  EXPECT_EQ(detail::file_type_of(".profile"), "unknown");
  EXPECT_EQ(detail::file_type_of("notes."), "");
  EXPECT_EQ(detail::file_type_of("a.tar.gz"), "gz");
}

TEST(JoinRelative, AppliesDotSegmentsAtOnceAndStopsAtTheRoot) {
  struct Case {
    std::string_view folder;
    std::string_view relative;
    std::string_view expected;
  } cases[] = {
      {"/w", "notes.txt", "/w/notes.txt"},
      {"/w/sub", "../notes.txt", "/w/notes.txt"},
      {"/w", "./a/./b/../c.txt", "/w/a/c.txt"},
      {"/w", "../../../../x", "/x"},
      {"/w", "..", "/"},
      {"/w", "a//b/", "/w/a/b"},
      {"/", "a", "/a"},
  };
  // Segments are applied left to right, and ".." at the root stays at the root, so four levels up
  // from /w end at /x. Empty segments and a trailing separator vanish.
  for (const Case& c : cases)
    EXPECT_EQ(detail::join_relative(c.folder, c.relative), c.expected) << c.relative;
}

TEST(IsWithin, ComparesWholeComponents) {
  // /w/Work2 shares the text prefix of /w/Work but is outside it, and a folder counts as within
  // itself.
  EXPECT_TRUE(detail::is_within("/w/Work/a.txt", "/w/Work"));
  EXPECT_TRUE(detail::is_within("/w/Work", "/w/Work"));
  EXPECT_FALSE(detail::is_within("/w/Work2/a.txt", "/w/Work"));
  EXPECT_FALSE(detail::is_within("/w/Wor", "/w/Work"));
  EXPECT_TRUE(detail::is_within("/anything", "/"));
}

TEST(SplitLastComponent, RefusesPathsWithoutParentOrName) {
  auto parts = detail::split_last_component("/w/sub/new.txt");
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->parent, "/w/sub");
  EXPECT_EQ(parts->name, "new.txt");
  auto top = detail::split_last_component("/new.txt");
  ASSERT_TRUE(top);
  EXPECT_EQ(top->parent, "/");
  // When the last component is the root, ".." or ".", there is no name to split off, so no parts
  // are returned.
  EXPECT_FALSE(detail::split_last_component("/"));
  EXPECT_FALSE(detail::split_last_component("/w/.."));
  EXPECT_FALSE(detail::split_last_component("/w/."));
}

TEST(BackupName, AddsACounterOnlyFromTheSecondBackupOfASecond) {
  // The first backup in a second has no counter, and from 2 on the counter follows a hyphen.
  EXPECT_EQ(detail::backup_name("notes.md", "20250307-090512", 1), "notes.md.20250307-090512.bak");
  EXPECT_EQ(detail::backup_name("notes.md", "20250307-090512", 2),
            "notes.md.20250307-090512-2.bak");
}

TEST(SortedNames, OrdersCaseInsensitivelyWithTiesByBytesAndKeepsTheLimit) {
  std::vector<detail::SortableName> names = {
      {"b.txt", "b.txt"},       {"A.md", "A.md"},
      {"a.md", "a.md"},         {"docs/", "docs"},
      {"Docs.txt", "Docs.txt"}, {"\xc3\x89t\xc3\xa9.txt", "\xc3\x89t\xc3\xa9.txt"},
      {"z.txt", "z.txt"}};
  // In this case the order follows the first, shown field. Folded, '.' (0x2E) sorts before '/'
  // (0x2F), so Docs.txt comes before docs/. The non-ASCII name comes last because its leading byte
  // is above every ASCII letter. Ties such as A.md and a.md fall back to bytes.
  EXPECT_EQ(detail::sorted_names(names, 100),
            (std::vector<std::string>{"A.md", "a.md", "b.txt", "Docs.txt", "docs/", "z.txt",
                                      "\xc3\x89t\xc3\xa9.txt"}));
  EXPECT_EQ(detail::sorted_names(names, 2), (std::vector<std::string>{"A.md", "a.md"}));
  EXPECT_TRUE(detail::sorted_names({}, 80).empty());
}

TEST(FolderListText, IsPrettyPrintedWithTwoSpacesAndNoTrailingLineFeed) {
  // The empty list is "[]" on one line. A double quote in a name is escaped and non-ASCII UTF-8 is
  // written as it is, while a name holding an invalid byte fails with a message instead of being
  // written.
  EXPECT_EQ(detail::folder_list_text({}).value(), "[]");
  EXPECT_EQ(detail::folder_list_text({"C:\\A", "D:\\B"}).value(),
            "[\n  \"C:\\\\A\",\n  \"D:\\\\B\"\n]");
  EXPECT_EQ(detail::folder_list_text({"/home/\xc3\x85sa \"q\""}).value(),
            "[\n  \"/home/\xc3\x85sa \\\"q\\\"\"\n]");
  auto invalid = detail::folder_list_text({"bad \xff"});
  ASSERT_FALSE(invalid);
  EXPECT_FALSE(invalid.error().empty());
}

TEST(ParseFolderList, AcceptsOnlyAnArrayOfStrings) {
  // Leading byte-order marks, two here, are skipped and duplicates are kept. An object, a
  // non-string element, a cut-off array and empty input give no value at all.
  EXPECT_EQ(detail::parse_folder_list("\xEF\xBB\xBF\xEF\xBB\xBF[\"/a\",\"/a\"]"),
            (std::vector<std::string>{"/a", "/a"}));
  EXPECT_EQ(detail::parse_folder_list("[]"), std::vector<std::string>{});
  EXPECT_FALSE(detail::parse_folder_list("{\"a\":\"/a\"}"));
  EXPECT_FALSE(detail::parse_folder_list("[\"/a\", 3]"));
  EXPECT_FALSE(detail::parse_folder_list("[\"/a\""));
  EXPECT_FALSE(detail::parse_folder_list(""));
}

}  // namespace
}  // namespace pennowl::workspace
