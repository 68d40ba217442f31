/*
 * Checks how the folder list is accepted, saved and reloaded. add_folder checks one path.
 * save_folders writes folders.saved.json into the data directory that ScopedDataDir sets up, and
 * load_saved_folders reads it back. Each test makes its own ScopedDataDir, so the saved file
 * starts absent and no save carries over to another test.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "temp_folder.hpp"
#include "workspace/workspace.hpp"

namespace pennowl::workspace {
namespace {

using testing::ScopedDataDir;
using testing::TemporaryFolder;

TEST(AddFolder, AcceptsOnlyAnExistingFolder) {
  TemporaryFolder root;
  testing::write_file(root / "file.txt", "x");
  // A symbolic link to a folder is accepted, and the message echoes the link path as given, not
  // its target.
  std::filesystem::create_directory_symlink(root.path(), root / "link");
  EXPECT_EQ(add_folder(root.path().string()).value(), "Folder added: " + root.path().string());
  EXPECT_EQ(add_folder((root / "link").string()).value(),
            "Folder added: " + (root / "link").string());
  // Every one of these gets the same refusal: a regular file, a missing path, the empty string,
  // and a path with an embedded NUL, which is built with the two-argument constructor because a
  // literal would end at the NUL.
  for (const std::string& path : {(root / "file.txt").string(), (root / "missing").string(),
                                  std::string(), root.path().string() + std::string("\0x", 2)}) {
    auto added = add_folder(path);
    ASSERT_FALSE(added) << path;
    EXPECT_EQ(added.error(), "That is not a folder that exists");
  }
}

TEST(SaveFolders, WritesTheExactFileAndCreatesTheDataDirectory) {
  ScopedDataDir data;
  ASSERT_TRUE(save_folders({"C:\\A", "D:\\B"}));
  // The expected text is JSON indented by two spaces, with each backslash doubled and no trailing
  // line feed.
  EXPECT_EQ(testing::read_file(data.path() / "folders.saved.json"),
            "[\n  \"C:\\\\A\",\n  \"D:\\\\B\"\n]");
  ASSERT_TRUE(save_folders({}));
  EXPECT_EQ(testing::read_file(data.path() / "folders.saved.json"), "[]");
  // Written as received: not checked, sorted or made unique.
  ASSERT_TRUE(save_folders({"/z", "/a", "/z", "/\xc3\xa5"}));
  EXPECT_EQ(testing::read_file(data.path() / "folders.saved.json"),
            "[\n  \"/z\",\n  \"/a\",\n  \"/z\",\n  \"/\xc3\xa5\"\n]");
}

// Which folders the companion works in is for this user alone, from the first save on.
TEST(SaveFolders, TheListAndTheDataDirectoryAreMadePrivate) {
  ScopedDataDir data;
  // A umask of 022 would let a new folder be read by group and others, so the 0700 and 0600 modes
  // checked below show that save_folders sets them itself. The old mask is restored before any
  // assertion can return.
  mode_t previous = ::umask(022);
  auto saved = save_folders({"/a"});
  ::umask(previous);
  ASSERT_TRUE(saved) << saved.error();
  struct stat folder {
  }, list{};
  ASSERT_EQ(::stat(data.path().c_str(), &folder), 0);
  ASSERT_EQ(::stat((data.path() / "folders.saved.json").c_str(), &list), 0);
  // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the
  // file-type bits.
  EXPECT_EQ(folder.st_mode & 07777, 0700u);
  EXPECT_EQ(list.st_mode & 07777, 0600u);
}

TEST(SaveFolders, ReportsTheSystemErrorWhenTheDataDirectoryCannotBeMade) {
  ScopedDataDir data;
  // A regular file at the data directory's path makes creating that directory fail.
  testing::write_file(data.path(), "a file where the folder should be");
  auto saved = save_folders({"/a"});
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().find("(os error "), std::string::npos) << saved.error();
}

TEST(LoadSavedFolders, KeepsExistingFoldersInOrderWithDuplicates) {
  ScopedDataDir data;
  TemporaryFolder root;
  std::filesystem::create_directory(root / "A");
  std::filesystem::create_directory(root / "B");
  std::string a = (root / "A").string(), b = (root / "B").string();
  std::string gone = (root / "Gone").string();
  testing::write_file(root / "file.txt", "x");
  // Of these five entries, the missing Gone and the regular file.txt are dropped on load, which
  // leaves b, a, b in saved order.
  ASSERT_TRUE(save_folders({b, gone, a, b, (root / "file.txt").string()}));
  EXPECT_EQ(load_saved_folders(), (std::vector<std::string>{b, a, b}));
}

TEST(LoadSavedFolders, GivesTheEmptyListForAnythingButAnArrayOfStrings) {
  ScopedDataDir data;
  TemporaryFolder root;
  std::string folder = root.path().string();
  EXPECT_TRUE(load_saved_folders().empty());  // no file yet
  struct Case {
    std::string content;
    bool loads;
  } cases[] = {
      {"\xEF\xBB\xBF[\"" + folder + "\"]", true},    {"[\"" + folder + "\"]", true},
      {"{\"folders\":[\"" + folder + "\"]}", false}, {"[\"" + folder + "\", 1]", false},
      {"\xff[\"" + folder + "\"]", false},           {"not json", false},
  };
  // Each case overwrites the file. Only a plain array of strings loads, with or without a leading
  // UTF-8 byte-order mark. An object, a mixed array, a leading invalid byte and non-JSON all give
  // the empty list rather than an error.
  for (const Case& c : cases) {
    testing::write_file(data.path() / "folders.saved.json", c.content);
    EXPECT_EQ(load_saved_folders(),
              c.loads ? std::vector<std::string>{folder} : std::vector<std::string>{})
        << c.content;
  }
}

}  // namespace
}  // namespace pennowl::workspace
