/*
 * Exercises the chat store through its public calls against a scoped data folder: creating chats,
 * appending role-tagged lines, reopening, listing, renaming, deleting, searching and exporting,
 * plus the pass that makes the data folder private. The fixture's helpers create a chat and return
 * its id, map an id to its .jsonl file under the chats folder, read permission bits, and fork
 * child processes so that two programs can write to one chat at once. Several tests change the
 * files directly, leaving half a line, a stale index or a torn index, to check that later reads go
 * by what the files hold rather than by earlier state.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "chats/chat_format.hpp"
#include "chats/chats.hpp"
#include "doubles.hpp"
#include "temp_folder.hpp"

namespace pennowl::chats {
namespace {

using testing::read_file;
using testing::write_file;

class ChatStoreTest : public ::testing::Test {
 protected:
  // Creates a chat and returns its id; on failure it records a non-fatal failure with the store's
  // message and returns an empty string, so the test can go on.
  std::string made(const std::optional<std::string>& title = std::nullopt) {
    auto chat = new_chat(title);
    EXPECT_TRUE(chat) << chat.error();
    return chat ? chat->id : "";
  }

  std::filesystem::path file_of(const std::string& id) const {
    // Mirrors the layout these tests rely on: one <id>.jsonl file per chat inside the chats folder
    // of the data directory.
    return data_.path() / "chats" / (id + ".jsonl");
  }

  static mode_t mode_of(const std::filesystem::path& path) {
    // Zero-initialised, so a failed stat yields mode 0, which also fails the caller's comparison.
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    // Masking with 07777 drops the file-type bits and keeps the permission, setuid, setgid and
    // sticky bits, so a directory at 0700 compares equal to 0700u.
    return info.st_mode & 07777;
  }

  // Runs `work` in a child process, as a second program would.
  static pid_t in_child(const std::function<bool()>& work) {
    // fork copies the whole test process, so the child sees the same data folder as the parent and
    // writes into the same chats folder.
    pid_t child = ::fork();
    // _exit skips the cleanup a normal exit would run, such as global destructors and flushing
    // stdio buffers copied from the parent; the exit status 0 or 1 carries the result of work.
    if (child == 0)
      ::_exit(work() ? 0 : 1);
    return child;
  }

  static bool finished_well(pid_t child) {
    int status = 0;
    // Succeeds only when waitpid reaps exactly this child and the child exited normally with
    // status 0; a death by signal or a failed wait counts as failure.
    return ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  // The data directory that every store call in these tests resolves to; data_.path() is its root.
  testing::ScopedDataDir data_;
};

TEST_F(ChatStoreTest, LinesAreAppendedAndReadBack) {
  auto chat = new_chat(std::nullopt);
  ASSERT_TRUE(chat) << chat.error();
  EXPECT_EQ(chat->title, "New chat");
  EXPECT_TRUE(detail::is_chat_id(chat->id));
  ASSERT_TRUE(add_chat_line(chat->id, "user", "Hello there, owl"));
  // Per-call token figures attach to a line as arbitrary JSON and must come back equal.
  Json figures = Json::parse(R"([{"index": 0, "read_tokens": 40, "generated_tokens": 9}])");
  ASSERT_TRUE(add_chat_line(chat->id, "assistant", "Hoo! Hello.", figures));
  ASSERT_TRUE(add_chat_line(chat->id, "system", "🫀 Dod woke up at 09:00"));

  auto opened = open_chat(chat->id);
  ASSERT_TRUE(opened) << opened.error();
  // A chat without a title of its own is shown under its first user line.
  EXPECT_EQ(opened->info.title, "Hello there, owl");
  // skipped counts lines that could not be decoded; a clean file has none.
  EXPECT_EQ(opened->skipped, 0u);
  ASSERT_EQ(opened->lines.size(), 3u);
  EXPECT_EQ(opened->lines[0].text, "Hello there, owl");
  EXPECT_EQ(opened->lines[1].calls, figures);
  EXPECT_EQ(opened->lines[2].role, "system");
}

TEST_F(ChatStoreTest, FilesAndFoldersArePrivate) {
  std::string id = made("Secrets");
  // The chats folder and the data folder itself are both owner-only, and each chat file is
  // readable and writable by the owner alone.
  EXPECT_EQ(mode_of(data_.path() / "chats"), 0700u);
  EXPECT_EQ(mode_of(data_.path()), 0700u);
  EXPECT_EQ(mode_of(file_of(id)), 0600u);
  ASSERT_TRUE(add_chat_line(id, "user", "x"));
  // Neither an append nor a rename may widen the chat file's mode.
  ASSERT_TRUE(rename_chat(id, "Still secret"));
  EXPECT_EQ(mode_of(file_of(id)), 0600u);
  // Listing writes index.json, which must be private as well.
  ASSERT_TRUE(list_chats());
  EXPECT_EQ(mode_of(data_.path() / "chats" / "index.json"), 0600u);
}

// What a kill halfway through a write leaves: half a line at the end. It is skipped, and the
// next line starts on a line of its own.
TEST_F(ChatStoreTest, ATornLastLineIsSkippedAndNeverSwallowsTheNextOne) {
  std::string id = made();
  ASSERT_TRUE(add_chat_line(id, "user", "kept"));
  // encode_line produces one complete line of the file; appending only its first half imitates a
  // write cut short by a kill.
  std::string half = detail::encode_line({"assistant", "never finished", 5, Json(nullptr)});
  write_file(file_of(id), read_file(file_of(id)) + half.substr(0, half.size() / 2));

  auto torn = open_chat(id);
  ASSERT_TRUE(torn);
  // Only the whole line survives, and the fragment counts as one skipped line.
  EXPECT_EQ(torn->lines.size(), 1u);
  EXPECT_EQ(torn->skipped, 1u);

  // The next append must begin on a fresh line; glued onto the fragment, it would be lost with it
  // as part of one bad line.
  ASSERT_TRUE(add_chat_line(id, "assistant", "written after the crash"));
  auto after = open_chat(id);
  ASSERT_EQ(after->lines.size(), 2u);
  EXPECT_EQ(after->lines[1].text, "written after the crash");
  // The fragment stays in the file and is still skipped, and the list counts only the lines that
  // can be read.
  EXPECT_EQ(after->skipped, 1u);
  auto listed = list_chats();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].lines, 2u);
}

TEST_F(ChatStoreTest, TwoProcessesAppendingToOneChatLoseNothing) {
  std::string id = made();
  // With 500 lines per writer, the two children's appends are likely to interleave.
  constexpr int k_each = 500;
  auto writer = [&id](const char* who) {
    return [&id, who] {
      for (int i = 0; i < k_each; ++i) {
        if (!add_chat_line(id, "user", fmt::format("{} {}", who, i)))
          return false;
      }
      return true;
    };
  };
  // Both children run at the same time, each appending its own numbered lines.
  pid_t first = in_child(writer("first"));
  pid_t second = in_child(writer("second"));
  ASSERT_TRUE(finished_well(first));
  ASSERT_TRUE(finished_well(second));

  auto chat = open_chat(id);
  ASSERT_TRUE(chat);
  // No line may be torn or merged with another: nothing is skipped and exactly 1000 lines are read
  // back.
  EXPECT_EQ(chat->skipped, 0u);
  ASSERT_EQ(chat->lines.size(), 2u * k_each);
  // Each writer's lines are all there, whole, and in the order it wrote them.
  int next_first = 0;
  int next_second = 0;
  for (const ChatLine& line : chat->lines) {
    // One writer's lines may fall between the other's, but within each writer the numbers must run
    // 0, 1, 2 and on without gaps, which the two counters check.
    if (line.text.starts_with("first "))
      EXPECT_EQ(line.text, fmt::format("first {}", next_first++));
    else
      EXPECT_EQ(line.text, fmt::format("second {}", next_second++));
  }
  EXPECT_EQ(next_first, k_each);
  EXPECT_EQ(next_second, k_each);
}

TEST_F(ChatStoreTest, ARenameWhileLinesAreAddedKeepsEveryLine) {
  std::string id = made();
  constexpr int k_lines = 300;
  // The child appends while the parent renames 50 times, so renames and appends overlap.
  pid_t appender = in_child([&id] {
    for (int i = 0; i < k_lines; ++i) {
      if (!add_chat_line(id, "user", fmt::format("line {}", i)))
        return false;
    }
    return true;
  });
  for (int i = 0; i < 50; ++i) {
    auto renamed = rename_chat(id, fmt::format("Title {}", i));
    ASSERT_TRUE(renamed) << renamed.error();
  }
  ASSERT_TRUE(finished_well(appender));
  auto chat = open_chat(id);
  ASSERT_TRUE(chat);
  // The last rename wins, and no appended line is lost or torn by a rename.
  EXPECT_EQ(chat->info.title, "Title 49");
  EXPECT_EQ(chat->lines.size(), static_cast<size_t>(k_lines));
  EXPECT_EQ(chat->skipped, 0u);
}

TEST_F(ChatStoreTest, TheListIsNewestFirstAndFollowsEveryChange) {
  // The stepped clock gives creations and appends times that advance in one-second steps, so the
  // order of events is unambiguous.
  testing::SteppedClock clock(std::chrono::system_clock::now(), std::chrono::seconds(1));
  std::string older = new_chat("Older", clock)->id;
  std::string newer = new_chat(std::nullopt, clock)->id;
  // Ids sort in creation order, so the older chat's id compares lower.
  EXPECT_LT(older, newer);
  ASSERT_TRUE(add_chat_line(newer, "user", "What is the capital of France?", nullptr, clock));
  // The older chat receives the latest line, so it must move ahead of the newer chat in the list.
  ASSERT_TRUE(add_chat_line(older, "assistant", "Paris is the capital of France, in fact.", nullptr,
                            clock));
  auto listed = list_chats();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].id, older);  // its last line is the latest
  EXPECT_EQ((*listed)[0].title, "Older");
  EXPECT_EQ((*listed)[0].last_words, "Paris is the capital of France, in fact.");
  // The untitled chat is listed under its first user line.
  EXPECT_EQ((*listed)[1].title, "What is the capital of France?");

  ASSERT_TRUE(rename_chat(newer, "Capitals"));
  ASSERT_TRUE(delete_chat(older));
  listed = list_chats();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].title, "Capitals");
  // After the older chat is deleted, only the renamed one remains, with its single line.
  EXPECT_EQ((*listed)[0].lines, 1u);
}

// An index left behind by a kill (or written by hand) that disagrees with the files: phantom
// chats, wrong counts and titles. The list reads the files again.
TEST_F(ChatStoreTest, AnIndexThatDisagreesWithTheFilesIsRebuilt) {
  std::string id = made();
  ASSERT_TRUE(add_chat_line(id, "user", "real line"));
  // Listing writes the index, which is then saved as it stands.
  ASSERT_TRUE(list_chats());
  std::filesystem::path index = data_.path() / "chats" / "index.json";
  std::string stale = read_file(index);
  ASSERT_TRUE(add_chat_line(id, "assistant", "added after the index was written"));
  write_file(index, stale);  // as if the process died before it wrote the new one
  auto listed = list_chats();
  ASSERT_EQ(listed->size(), 1u);
  // The stale index still records one line; the list must read the file again to see two.
  EXPECT_EQ((*listed)[0].lines, 2u);
  EXPECT_EQ((*listed)[0].last_words, "added after the index was written");

  Json phantom = Json::parse(stale);
  // With its id changed, the index names a chat that has no file; the list must drop that entry
  // and show the real chat.
  phantom["chats"][0]["id"] = "1000000000000-00000000";
  write_file(index, phantom.dump());
  listed = list_chats();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].id, id);

  // An index that is not valid JSON is ignored, and the list is rebuilt from the files.
  write_file(index, "{ torn");
  listed = list_chats();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].lines, 2u);
}

TEST_F(ChatStoreTest, RefusalsAreSentences) {
  std::string id = made();
  // A well-formed id with no file behind it.
  const std::string gone = "1765000000000-0000abcd";
  struct Refusal {
    std::expected<void, std::string> outcome;
    std::string text;
  };
  // Reduces any expected<T, string> to expected<void, string>, so results of different calls fit
  // in one table.
  auto only_error = [](auto result) -> std::expected<void, std::string> {
    if (!result)
      return std::unexpected(result.error());
    return {};
  };
  // Each entry pairs a refused call with the exact sentence the person sees: an unknown chat, ids
  // that try to climb out of the chats folder, an unknown role, a line one character over 200,000,
  // titles one character over 120, and an export to a path no save dialog allowed.
  const Refusal refusals[] = {
      {only_error(open_chat(gone)), "That chat no longer exists"},
      {only_error(add_chat_line(gone, "user", "x")), "That chat no longer exists"},
      {only_error(rename_chat(gone, "x")), "That chat no longer exists"},
      {delete_chat(gone), "That chat no longer exists"},
      {only_error(open_chat("../../soul")), "That is not the id of a chat."},
      {only_error(add_chat_line("../x", "user", "x")), "That is not the id of a chat."},
      {delete_chat("1765000000000-0000abcd/../../x"), "That is not the id of a chat."},
      {only_error(add_chat_line(id, "robot", "x")),
       "A chat line's role must be user, assistant or system."},
      {only_error(add_chat_line(id, "user", std::string(200'001, 'a'))),
       "This line is too long to keep in the chat: a line holds at most 200,000 characters."},
      {only_error(rename_chat(id, std::string(121, 't'))),
       "A chat's title can be at most 120 characters long."},
      {only_error(new_chat(std::string(121, 't'))),
       "A chat's title can be at most 120 characters long."},
      {export_chat(id, data_.path() / "out.md", {"you", "Dod"}),
       "Choose where to save the chat in the save dialog."},
  };
  for (const Refusal& refusal : refusals) {
    ASSERT_FALSE(refusal.outcome) << refusal.text;
    EXPECT_EQ(refusal.outcome.error(), refusal.text);
  }
  EXPECT_EQ(open_chat(id)->lines.size(), 0u);  // nothing refused was written
  // The refused export created no file.
  EXPECT_FALSE(std::filesystem::exists(data_.path() / "out.md"));
}

TEST_F(ChatStoreTest, DeletingAChatOrAllOfThem) {
  std::string first = made();
  std::string second = made();
  ASSERT_TRUE(delete_chat(first));
  EXPECT_FALSE(std::filesystem::exists(file_of(first)));
  // Deleting the same chat a second time reports that it is gone instead of succeeding.
  EXPECT_EQ(delete_chat(first).error(), "That chat no longer exists");
  made();
  // Listing writes an index first, so the delete-all below must remove the index as well as the
  // chat files.
  ASSERT_TRUE(list_chats());
  // Two chats remain, second and the one just made, so the count is 2.
  EXPECT_EQ(*delete_all_chats(), 2u);
  EXPECT_TRUE(list_chats()->empty());
  EXPECT_FALSE(std::filesystem::exists(data_.path() / "chats" / "index.json"));
  // With nothing left, a second delete-all counts 0.
  EXPECT_EQ(*delete_all_chats(), 0u);
  EXPECT_TRUE(std::filesystem::exists(file_of(second)) == false);
}

TEST_F(ChatStoreTest, SearchFindsLinesAcrossChatsAndScripts) {
  std::string greek = made("Greek");
  ASSERT_TRUE(add_chat_line(greek, "user", "Τι είναι η ΣΟΦΊΑ;"));
  std::string mixed = made();
  ASSERT_TRUE(add_chat_line(mixed, "user", "nothing here"));
  ASSERT_TRUE(add_chat_line(mixed, "assistant", "В Москве идёт снег. Un CAFÉ?"));
  ASSERT_TRUE(add_chat_line(mixed, "system", "Dod read café.md"));

  // Lowercase Greek finds the uppercase, accented word; match keeps the text as the line wrote it,
  // and before and after hold the rest of that line.
  auto sophia = search_chats("σοφία");
  ASSERT_TRUE(sophia);
  ASSERT_EQ(sophia->size(), 1u);
  EXPECT_EQ((*sophia)[0].chat_id, greek);
  EXPECT_EQ((*sophia)[0].chat_title, "Greek");
  EXPECT_EQ((*sophia)[0].line, 0u);
  EXPECT_EQ((*sophia)[0].match, "ΣΟΦΊΑ");
  EXPECT_EQ((*sophia)[0].before, "Τι είναι η ");
  EXPECT_EQ((*sophia)[0].after, ";");

  // Café finds CAFÉ in the assistant line and café in the system line of the same chat, and
  // nothing in the Greek chat.
  auto cafe = search_chats("Café");
  ASSERT_EQ(cafe->size(), 2u);
  EXPECT_EQ((*cafe)[0].chat_id, mixed);
  EXPECT_EQ((*cafe)[0].line, 1u);  // the line as open_chat numbers it
  EXPECT_EQ((*cafe)[1].line, 2u);
  EXPECT_EQ(search_chats("МОСКВЕ")->size(), 1u);
  EXPECT_TRUE(search_chats("absent")->empty());
  // A query made only of spaces finds nothing instead of matching every line.
  EXPECT_TRUE(search_chats("   ")->empty());
}

// A word that is also a member's name or a role in the chat files finds only the lines whose
// text says it.
TEST_F(ChatStoreTest, SearchForAWordThatNamesAMemberFindsOnlyTexts) {
  // The figures carry member names such as requestId and reused_tokens, which are stored in the
  // file but appear in no line's text.
  Json figures = Json::array({Json{{"requestId", "r1"}, {"reused_tokens", 12}}});
  std::string id = made("Role play");
  ASSERT_TRUE(add_chat_line(id, "user", "hello"));
  ASSERT_TRUE(add_chat_line(id, "assistant", "hi there", figures));
  ASSERT_TRUE(add_chat_line(id, "system", "Dod read a.md"));
  std::string other = made();
  ASSERT_TRUE(add_chat_line(other, "user", "Which ROLE does the text give the user?"));
  ASSERT_TRUE(add_chat_line(other, "assistant", "None.", figures));

  struct Case {
    const char* word;
    std::vector<size_t> lines;  // of `other`
  };
  // role, text and user match only the one line of other whose text contains them; member names,
  // the roles of the other lines and words from a title find nothing, so search looks at line
  // texts alone.
  const Case cases[] = {{"role", {0}}, {"text", {0}},         {"user", {0}},
                        {"time", {}},  {"assistant", {}},     {"system", {}},
                        {"title", {}}, {"reused_tokens", {}}, {"calls", {}}};
  for (const Case& c : cases) {
    auto found = search_chats(c.word);
    ASSERT_TRUE(found) << c.word;
    std::vector<size_t> lines;
    for (const SearchMatch& match : *found) {
      // Every match must come from other: the Role play chat holds these words only as roles,
      // members or its title.
      EXPECT_EQ(match.chat_id, other) << c.word;
      lines.push_back(match.line);
    }
    EXPECT_EQ(lines, c.lines) << c.word;
  }
}

TEST_F(ChatStoreTest, SearchStopsAtTwoHundredMatches) {
  std::string id = made();
  // 210 matching lines, more than the cap allows.
  for (int i = 0; i < 210; ++i) ASSERT_TRUE(add_chat_line(id, "user", fmt::format("owl {}", i)));
  auto found = search_chats("OWL");
  ASSERT_EQ(found->size(), k_max_matches);
  EXPECT_EQ(found->back().line, k_max_matches - 1);
}

TEST_F(ChatStoreTest, ExportWritesMarkdownOnlyWhereThePersonChose) {
  std::string id = made("Trip to Rome");
  ASSERT_TRUE(add_chat_line(id, "user", "Where should we eat?"));
  ASSERT_TRUE(add_chat_line(id, "assistant", "Try **Trastevere**."));
  // chat_markdown builds the text, and a file name taken from the title, without writing anything.
  auto markdown = chat_markdown(id, {"Sam", "Dod"});
  ASSERT_TRUE(markdown);
  EXPECT_EQ(markdown->file_name, "Trip to Rome.md");
  EXPECT_TRUE(markdown->markdown.starts_with("# Trip to Rome\n"));

  testing::TemporaryFolder elsewhere;
  std::filesystem::path chosen = elsewhere / "rome.md";
  // Only a path allowed beforehand, as a save dialog would allow it, may be written.
  allow_export_path(chosen);
  ASSERT_TRUE(export_chat(id, chosen, {"Sam", "Dod"}));
  EXPECT_EQ(read_file(chosen), markdown->markdown);
  // A choice serves one export: the path is not open for writing from then on.
  EXPECT_FALSE(export_chat(id, chosen, {"Sam", "Dod"}));
  allow_export_path(elsewhere / "other.md");
  // Neither a different file in the same folder, reached through sub/.., nor a relative path
  // carrying the allowed file's name is accepted.
  EXPECT_FALSE(export_chat(id, elsewhere / "sub" / ".." / "third.md", {"Sam", "Dod"}));
  EXPECT_FALSE(export_chat(id, "other.md", {"Sam", "Dod"}));
  EXPECT_FALSE(std::filesystem::exists(elsewhere / "third.md"));
}

TEST_F(ChatStoreTest, TheResetRemovesTheChatsFolder) {
  // With no chats folder yet, the reset removes nothing and reports 0.
  EXPECT_EQ(*remove_chats(), 0u);
  made();
  EXPECT_EQ(*remove_chats(), 1u);
  EXPECT_FALSE(std::filesystem::exists(data_.path() / "chats"));
  // After the reset, listing still works and finds nothing.
  EXPECT_TRUE(list_chats()->empty());
}

}  // namespace
}  // namespace pennowl::chats

namespace pennowl::chats {
namespace {

// What an earlier version left: a data folder and memory files others could read.
TEST(DataFolderPrivacyTest, AnEarlierVersionsFilesAreMadePrivate) {
  testing::ScopedDataDir data;
  EXPECT_EQ(make_data_folder_private(), std::nullopt);  // nothing there yet: nothing made
  EXPECT_FALSE(std::filesystem::exists(data.path()));

  // Builds a data folder whose files and folders others can read, with a chat file and a model
  // file inside.
  testing::write_file(data.path() / "soul.md", "# Soul\n");
  testing::write_file(data.path() / "chats" / "1765000000000-00000001.jsonl", "");
  testing::write_file(data.path() / "models" / "owl.gguf", "GGUF");
  ::chmod(data.path().c_str(), 0755);
  ::chmod((data.path() / "soul.md").c_str(), 0644);
  ::chmod((data.path() / "chats").c_str(), 0755);
  ::chmod((data.path() / "chats" / "1765000000000-00000001.jsonl").c_str(), 0664);
  // A symlink to a system file checks that the pass does not follow links.
  std::filesystem::create_symlink("/etc/hostname", data.path() / "link");

  EXPECT_EQ(make_data_folder_private(), std::nullopt);
  // lstat reads the link itself, not its target.
  auto mode_of = [](const std::filesystem::path& path) {
    struct stat info {};
    ::lstat(path.c_str(), &info);
    return info.st_mode & 07777;
  };
  EXPECT_EQ(mode_of(data.path()), 0700u);
  EXPECT_EQ(mode_of(data.path() / "soul.md"), 0600u);
  EXPECT_EQ(mode_of(data.path() / "chats"), 0700u);
  EXPECT_EQ(mode_of(data.path() / "chats" / "1765000000000-00000001.jsonl"), 0600u);
  // What a link points at is not ours to change.
  EXPECT_NE(mode_of("/etc/hostname") & 0044, 0u);
}

}  // namespace
}  // namespace pennowl::chats
