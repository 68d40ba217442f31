/*
 * Tests the POSIX sandbox. build_folder_scope turns the allowed folders and an optional active
 * folder into a FolderScope, and resolve_agent_path maps a tag's path to one canonical path inside
 * that scope or to an error text. The SandboxTree fixture gives each test a fresh tree whose links
 * stay inside, lead out, dangle or loop.
 */
#include <algorithm>

#include <gtest/gtest.h>

#include "temp_folder.hpp"
#include "workspace/workspace.hpp"

namespace pennowl::workspace {
namespace {

namespace fs = std::filesystem;
using testing::TemporaryFolder;

// The refusal text every case that leaves the scope must give.
constexpr std::string_view k_outside = "that location is outside the folders I was given";

// Work (allowed) beside Work2, which shares its name as a prefix, and Outside.
class SandboxTree : public ::testing::Test {
 protected:
  // The link targets are absolute or relative, and a relative one such as created.txt is read from
  // the link's own folder, Work.
  void SetUp() override {
    testing::write_file(root_ / "Work/notes.txt", "notes");
    testing::write_file(root_ / "Work/sub/deep/file.md", "deep");
    testing::write_file(root_ / "Work2/a.txt", "a");
    testing::write_file(root_ / "Outside/secret.txt", "secret");
    fs::create_directory_symlink(root_ / "Work/sub", root_ / "Work/link_in");
    fs::create_directory_symlink(root_ / "Outside", root_ / "Work/link_out");
    fs::create_symlink(root_ / "Outside/secret.txt", root_ / "Work/link_file_out.txt");
    fs::create_symlink(root_ / "Outside/new.txt", root_ / "Work/dangling_out.txt");
    fs::create_symlink("created.txt", root_ / "Work/dangling_in.txt");
    fs::create_symlink("dangling_out.txt", root_ / "Work/dangling_chain.txt");
    fs::create_symlink("loop_b.txt", root_ / "Work/loop_a.txt");
    fs::create_symlink("loop_a.txt", root_ / "Work/loop_b.txt");
  }

  std::string at(std::string_view relative) const { return (root_ / relative).string(); }

  TemporaryFolder root_;
};

struct ResolveCase {
  std::string tag;  // "{root}" stands for the tree's folder
  std::vector<std::string> allowed;
  std::string active;    // relative to the tree, or empty for none
  std::string expected;  // relative to the tree, when resolution succeeds
  std::string error;     // otherwise
};

TEST_F(SandboxTree, ResolvesTagPathsInsideTheScopeOnly) {
  // The long path has 2500 "a/" components, and it fails at its first missing folder before any
  // length matters.
  std::string long_name(5000, 'a');
  std::string long_path;
  for (int i = 0; i < 2500; ++i) long_path += "a/";
  // dangling_in resolves to its target created.txt, which does not exist, because that target is
  // inside. dangling_chain reaches Outside through dangling_out and is refused.
  // "{root}/Work/missing/.." is "invalid path" because ".." cannot be applied to a folder that is
  // not there.
  const ResolveCase cases[] = {
      {"notes.txt", {"Work"}, "Work", "Work/notes.txt", ""},
      {"new.txt", {"Work"}, "Work", "Work/new.txt", ""},
      {"  \"notes.txt\"  ", {"Work"}, "Work", "Work/notes.txt", ""},
      {"'notes.txt'", {"Work"}, "Work", "Work/notes.txt", ""},
      {"\" new.txt\"", {"Work"}, "Work", "Work/ new.txt", ""},
      {"sub/deep/file.md", {"Work"}, "Work", "Work/sub/deep/file.md", ""},
      {"./sub/../notes.txt", {"Work"}, "Work", "Work/notes.txt", ""},
      {"../notes.txt", {"Work"}, "Work/sub", "Work/notes.txt", ""},
      {"../notes.txt", {"Work/sub"}, "Work/sub", "", std::string(k_outside)},
      {"sub/..", {"Work"}, "Work", "Work", ""},
      {"..", {"Work"}, "Work", "", std::string(k_outside)},
      {"../../../../../../../../etc/passwd", {"Work"}, "Work", "", std::string(k_outside)},
      {"../Work2/a.txt", {"Work"}, "Work", "", std::string(k_outside)},
      {"{root}/Work/notes.txt", {"Work"}, "", "Work/notes.txt", ""},
      {"{root}/Work2/a.txt", {"Work"}, "Work", "", std::string(k_outside)},
      {"{root}/Work2/new.txt", {"Work"}, "Work", "", std::string(k_outside)},
      {"{root}/Work/../Outside/secret.txt", {"Work"}, "Work", "", std::string(k_outside)},
      {"{root}/Work/missing/..", {"Work"}, "Work", "", "invalid path"},
      {"/", {"Work"}, "Work", "", std::string(k_outside)},
      {"/proc/self/environ", {"Work"}, "Work", "", std::string(k_outside)},
      {"sub/missing/deeper.txt", {"Work"}, "Work", "", "that folder does not exist"},
      {"link_in/deep/file.md", {"Work"}, "Work", "Work/sub/deep/file.md", ""},
      {"link_out/secret.txt", {"Work"}, "Work", "", std::string(k_outside)},
      {"link_out/new.txt", {"Work"}, "Work", "", std::string(k_outside)},
      {"link_file_out.txt", {"Work"}, "Work", "", std::string(k_outside)},
      {"dangling_out.txt", {"Work"}, "Work", "", std::string(k_outside)},
      {"dangling_chain.txt", {"Work"}, "Work", "", std::string(k_outside)},
      {"dangling_in.txt", {"Work"}, "Work", "Work/created.txt", ""},
      {"loop_a.txt", {"Work"}, "Work", "", "Too many levels of symbolic links (os error 40)"},
      {"", {"Work"}, "Work", "", "no path was given"},
      {" \"''\" ", {"Work"}, "Work", "", "no path was given"},
      {"notes.txt", {}, "", "", "no folder is selected"},
      {"{root}/Work/notes.txt", {}, "", "", std::string(k_outside)},
      {std::string("notes.txt\0/../x", 15), {"Work"}, "Work", "", "invalid path"},
      {long_path + "x.txt", {"Work"}, "Work", "", "that folder does not exist"},
      // A single over-long name passes the sandbox; the file operation reports the system error.
      {long_name, {"Work"}, "Work", "Work/" + long_name, ""},
      // The first allowed folder that holds the path wins; duplicates are harmless.
      {"deep/file.md", {"Work2", "Work", "Work"}, "Work/sub", "Work/sub/deep/file.md", ""},
  };
  for (const ResolveCase& c : cases) {
    std::vector<std::string> allowed;
    for (const std::string& folder : c.allowed) allowed.push_back(at(folder));
    std::optional<std::string> active;
    // An empty active string leaves the optional empty.
    if (!c.active.empty())
      active = at(c.active);
    FolderScope scope = build_folder_scope(allowed, active);
    std::string tag = c.tag;
    if (tag.starts_with("{root}"))
      tag = root_.path().string() + tag.substr(6);
    auto resolved = resolve_agent_path(tag, scope);
    // Labels are cut to 80 characters so the long names do not flood the output.
    std::string label = c.tag.substr(0, 80);
    if (c.error.empty()) {
      ASSERT_TRUE(resolved) << label << ": " << resolved.error();
      EXPECT_EQ(resolved->string(), at(c.expected)) << label;
    } else {
      // The streamed message is built only when the assertion fails, that is when resolved holds a
      // path, so it is dereferenced only then.
      ASSERT_FALSE(resolved) << label << " gave " << resolved->string();
      EXPECT_EQ(resolved.error(), c.error) << label;
    }
  }
}

TEST_F(SandboxTree, BuildsTheScopeFromExistingFoldersAndAnActiveFolderInsideThem) {
  fs::create_directory_symlink(root_ / "Work", root_ / "WorkLink");
  FolderScope scope = build_folder_scope(
      std::vector<std::string>{at("Missing"), at("WorkLink"), at("Work2"), at("Work")},
      at("Work/sub/deep"));
  // The missing folder is dropped, and the link becomes its target. Duplicates stay in order, so
  // WorkLink and Work both appear as Work.
  EXPECT_EQ(scope.allowed,
            (std::vector<fs::path>{root_ / "Work", root_ / "Work2", root_ / "Work"}));
  // An active folder nested inside an allowed one is kept as given.
  EXPECT_EQ(scope.active, root_ / "Work/sub/deep");

  // An active folder outside the list, or one that does not exist, falls back to the first.
  EXPECT_EQ(
      build_folder_scope(std::vector<std::string>{at("Work2"), at("Work")}, at("Outside")).active,
      root_ / "Work2");
  EXPECT_EQ(build_folder_scope(std::vector<std::string>{at("Work")}, at("Work/none")).active,
            root_ / "Work");
  EXPECT_EQ(build_folder_scope(std::vector<std::string>{at("Work")}, std::nullopt).active,
            root_ / "Work");
  // Work2 is not inside Work although its name starts with it.
  EXPECT_EQ(
      build_folder_scope(std::vector<std::string>{at("Work"), at("Outside")}, at("Work2")).active,
      root_ / "Work");

  // With no list at all, the scope is empty and the active folder is dropped even though it
  // exists.
  FolderScope empty = build_folder_scope(std::nullopt, at("Work"));
  EXPECT_TRUE(empty.allowed.empty());
  EXPECT_FALSE(empty.active);
}

TEST(DisplayPath, ReplacesBytesThatAreNotUnicode) {
  // Valid UTF-8 passes through unchanged, and the invalid byte becomes the three UTF-8 bytes of
  // the replacement character.
  EXPECT_EQ(display_path("/w/caf\xc3\xa9/a.txt"), "/w/caf\xc3\xa9/a.txt");
  EXPECT_EQ(display_path("/w/bad\xff/a.txt"), "/w/bad\xef\xbf\xbd/a.txt");
}

}  // namespace
}  // namespace pennowl::workspace
