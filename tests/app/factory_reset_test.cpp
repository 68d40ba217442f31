/*
 * Tests factory_reset against a temporary data directory. The tests cover which files and folders
 * it removes, how it counts them in "Reset complete (N items removed)", what it leaves, and that
 * it retires a running heartbeat by advancing the heartbeat generation. The permission tests fork
 * a child that drops root to an unprivileged user so deletions fail, and report through the
 * child's exit code. That is needed because gtest assertions made in a forked child are not seen
 * by the parent.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/factory_reset.hpp"
#include "core/heartbeat.hpp"
#include "memory/memory.hpp"
#include "temp_folder.hpp"

namespace pennowl::app {
namespace {

namespace fs = std::filesystem;
using testing::ScopedDataDir;
using testing::write_file;

class FactoryReset : public ::testing::Test {
 protected:
  // file() places a name in the fixture's data directory. write_all_six writes the six memory and
  // folder-list files, each of which counts as one removed item.
  fs::path file(std::string_view name) const { return data.path() / name; }
  void write_all_six() {
    for (auto name : {"soul.md", "growth.md", "thoughts.md", "folders.saved.json", "folders.json",
                      "folders.imported.json"}) {
      write_file(file(name), "x");
    }
  }
  ScopedDataDir data;
};

// With nothing present, both modes report 0 removed and the data directory is not created.
TEST_F(FactoryReset, FreshDataDirectoryRemovesNothing) {
  EXPECT_EQ(factory_reset(ModelFiles::remove).value(), "Reset complete (0 items removed)");
  EXPECT_EQ(factory_reset(ModelFiles::keep).value(), "Reset complete (0 items removed)");
  EXPECT_FALSE(fs::exists(data.path()));
}

TEST_F(FactoryReset, MemoryFilesAndFolderListWithoutModels) {
  // Four of the six files count 4. With ModelFiles::keep the models stay, and the unrelated
  // notes.txt and backup folder are never touched.
  for (auto name : {"soul.md", "growth.md", "thoughts.md", "folders.saved.json"}) {
    write_file(file(name), "x");
  }
  write_file(file("models/a.gguf"), "GGUF");
  write_file(file("notes.txt"), "mine");
  write_file(file(".pennowl-backup/soul.md"), "backup");
  EXPECT_EQ(factory_reset(ModelFiles::keep).value(), "Reset complete (4 items removed)");
  EXPECT_TRUE(fs::exists(file("models/a.gguf")));
  EXPECT_TRUE(fs::exists(file("notes.txt")));
  EXPECT_TRUE(fs::exists(file(".pennowl-backup/soul.md")));
  for (auto name : {"soul.md", "growth.md", "thoughts.md", "folders.saved.json"}) {
    EXPECT_FALSE(fs::exists(file(name))) << name;
  }
  // Again: nothing left to remove.
  EXPECT_EQ(factory_reset(ModelFiles::keep).value(), "Reset complete (0 items removed)");
}

// The six files, model-server.json and the models folder make 8. The four files inside models,
// including a partial download, do not add to the count.
TEST_F(FactoryReset, AllSixFilesTheModelServerAndTheModelsFolderCountEight) {
  write_all_six();
  write_file(file("model-server.json"), R"({"address":"http://10.0.0.5","api":"llama","key":"k"})");
  for (auto name : {"a.gguf", "b.gguf", "c.gguf", "d.gguf.part"}) {
    write_file(data.path() / "models" / name, "GGUF");
  }
  EXPECT_EQ(factory_reset(ModelFiles::remove).value(), "Reset complete (8 items removed)");
  EXPECT_FALSE(fs::exists(file("models")));
  EXPECT_TRUE(fs::is_directory(data.path()));
  // Only the lock file stays: another process may hold it, and a lock file removed under its
  // holder would let the next writer take a second, unrelated lock.
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(data.path()))
    left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{".lock"});
}

// The chats go with the memory, whether or not the models stay: the folder counts as one item.
TEST_F(FactoryReset, TheChatsFolderGoesAsOneItem) {
  write_file(file("chats/1765000000000-00000001.jsonl"), "{}\n");
  write_file(file("chats/1765000000000-00000002.jsonl"), "{}\n");
  write_file(file("chats/index.json"), "{}");
  write_file(file("soul.md"), "x");
  EXPECT_EQ(factory_reset(ModelFiles::keep).value(), "Reset complete (2 items removed)");
  EXPECT_FALSE(fs::exists(file("chats")));
}

// The cached readings are removed without being counted, so the 1 is soul.md alone.
TEST_F(FactoryReset, TheSavedModelReadingsGoUncounted) {
  write_file(data.cache() / "readings" / "chat-0123456789abcdef.state", "state");
  write_file(data.cache() / "readings" / "chat-0123456789abcdef.note", "{}");
  write_file(file("soul.md"), "x");
  EXPECT_EQ(factory_reset(ModelFiles::keep).value(), "Reset complete (1 items removed)");
  EXPECT_FALSE(fs::exists(data.cache() / "readings"));
}

// A folder named soul.md and a file named models are both left alone. Only the folders.json link
// counts, giving 1.
TEST_F(FactoryReset, FoldersAndLinksAreJudgedByWhatTheyAre) {
  fs::create_directories(file("soul.md"));
  write_file(file("soul.md/inside"), "kept");
  write_file(file("models"), "a file named models");
  // A link to a regular file counts as that file; only the link goes.
  write_file(file("elsewhere.json"), "target");
  fs::create_symlink(file("elsewhere.json"), file("folders.json"));
  EXPECT_EQ(factory_reset(ModelFiles::remove).value(), "Reset complete (1 items removed)");
  EXPECT_TRUE(fs::exists(file("soul.md/inside")));
  EXPECT_TRUE(fs::is_regular_file(file("models")));
  EXPECT_TRUE(fs::exists(file("elsewhere.json")));
  // symlink_status checks the link itself, since exists() on the path would follow it.
  EXPECT_FALSE(fs::exists(fs::symlink_status(file("folders.json"))));
}

TEST_F(FactoryReset, NamesStayAsTheyAre) {
  // The names live in process memory, and reset must not touch them. The final reset() clears them
  // so later tests start without them.
  memory::set_names("Ada", "james");
  write_all_six();
  ASSERT_TRUE(factory_reset(ModelFiles::keep));
  EXPECT_EQ(memory::current_assistant_name(), "Ada");
  EXPECT_EQ(memory::current_user_name(), "james");
  memory::persona_names().reset();
}

// Sleeps a millisecond per one-second step, so a heartbeat task runs freely until retired.
class FastClock final : public platform::Clock {
 public:
  // now() stays fixed, and sleep_for ignores the requested duration so each step takes about a
  // millisecond.
  platform::TimePoint now() override { return platform::TimePoint{}; }
  void sleep_for(std::chrono::milliseconds) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
};

TEST_F(FactoryReset, StopsARunningHeartbeat) {
  core::NullEventSink sink;
  FastClock clock;
  // The task gets a fresh generation of its own. The reset is expected to advance past it, which
  // makes the task end.
  std::uint64_t generation = core::heartbeat_generation().fetch_add(1) + 1;
  std::promise<void> ended;
  std::thread task([&] {
    core::run_heartbeat_task(sink, 1, generation, clock);
    ended.set_value();
  });
  auto finished = ended.get_future();
  // The task must still be running after 50 ms, or the later check would pass without the reset
  // doing anything.
  EXPECT_EQ(finished.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  ASSERT_TRUE(factory_reset(ModelFiles::keep));
  bool stopped = finished.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // If the reset did not stop the task, stop_heartbeat does, so join() cannot hang the suite.
  if (!stopped)
    core::stop_heartbeat();
  task.join();
  EXPECT_TRUE(stopped);
}

// Runs `body` in a child process without the power to delete other users' files, and reports
// its exit code; root drops to the unprivileged user "nobody" there.
int run_unprivileged(const std::function<int()>& body) {
  pid_t child = ::fork();
  if (child == 0) {
    // setgid comes before setuid because once the user id is dropped the process may no longer
    // change its group. Exit code 100 marks a failed drop.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
      ::_exit(100);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // 200 marks a child that ended other than by exiting normally.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

TEST_F(FactoryReset, StopsTheHeartbeatEvenWhenADeletionFails) {
  write_all_six();
  // The parent is opened to everyone so the child can reach the data directory, which only its
  // owner may write, so removing soul.md fails.
  fs::permissions(data.path().parent_path(), fs::perms::all);
  fs::permissions(data.path(), fs::perms::owner_all | fs::perms::group_read |
                                   fs::perms::group_exec | fs::perms::others_read |
                                   fs::perms::others_exec);
  int code = run_unprivileged([] {
    std::uint64_t before = core::heartbeat_generation().load();
    auto result = factory_reset(ModelFiles::remove);
    if (result)
      return 1;
    // The reset stops at the first failed removal and reports it, yet the generation still
    // advances by one.
    if (result.error() != "Could not remove soul.md: Permission denied (os error 13)")
      return 2;
    if (core::heartbeat_generation().load() != before + 1)
      return 3;
    return 0;
  });
  EXPECT_EQ(code, 0);
  // soul.md and folders.imported.json both remain after the failed reset.
  EXPECT_TRUE(fs::exists(file("soul.md")));
  EXPECT_TRUE(fs::exists(file("folders.imported.json")));
}

TEST_F(FactoryReset, ModelsThatCannotBeRemovedAreReported) {
  write_file(file("soul.md"), "x");
  write_file(file("models/a.gguf"), "GGUF");
  fs::permissions(data.path().parent_path(), fs::perms::all);
  fs::permissions(data.path(), fs::perms::all);
  fs::permissions(file("models"),
                  fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  // soul.md is handed to the same user the child becomes, while models stays writable only by its
  // owner, so only the models removal fails.
  ASSERT_EQ(::chown(file("soul.md").c_str(), 65534, 65534), 0);
  int code = run_unprivileged([] {
    auto result = factory_reset(ModelFiles::remove);
    if (result)
      return 1;
    if (result.error() != "Could not remove the models: Permission denied (os error 13)")
      return 2;
    return 0;
  });
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(fs::exists(file("soul.md")));
  EXPECT_TRUE(fs::exists(file("models/a.gguf")));
}

}  // namespace
}  // namespace pennowl::app
