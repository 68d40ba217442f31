/*
 * Exercises the store of saved model readings, in which a state file the host writes under a name
 * from new_state_name is handed to keep, filed beside a JSON note recording the model path, its
 * file stamp (device, inode, size, modification time), the byte count, a checksum and the prompt,
 * and later handed back by take_out. The Readings fixture creates a model file and a prepared
 * folder under a temporary base, and builds a fresh SavedReadings value for every call, so each
 * check rests only on what is on disk. Tests cover file modes, replacement, refusal and removal of
 * spoiled pairs, pruning under a byte limit, and removal by model or of everything.
 */
#include "runtime/host/saved_reading.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "temp_folder.hpp"

namespace pennowl::runtime {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TemporaryFolder;
using testing::write_file;

// Checksum must be incremental, so value() depends only on the byte sequence and never on how the
// calls to add split it.
TEST(Checksum, IsTheSameHoweverTheBytesAreCutAndSeesAnyChange) {
  std::string bytes;
  // i * 7 cast to char wraps around, giving varied bytes that include zero and values above 127.
  for (int i = 0; i < 1000; ++i) bytes.push_back(static_cast<char>(i * 7));
  Checksum whole;
  whole.add(bytes);
  for (size_t piece : {1u, 3u, 8u, 13u, 999u}) {
    Checksum cut;
    // substr clamps the last piece; with piece 13 the final call gets 1000 - 76 * 13 = 12 bytes,
    // and with 999 it gets a single byte.
    for (size_t at = 0; at < bytes.size(); at += piece)
      cut.add(std::string_view(bytes).substr(at, piece));
    EXPECT_EQ(cut.value(), whole.value()) << piece;
  }
  std::string flipped = bytes;
  flipped[500] ^= 1;
  std::string longer = bytes + '\0';
  // Three near misses: one bit flipped at offset 500, a trailing zero byte, and the last byte
  // dropped, so a sum that ignored position or length would fail here.
  for (const std::string& other : {flipped, longer, bytes.substr(0, 999)}) {
    Checksum changed;
    changed.add(other);
    EXPECT_NE(changed.value(), whole.value());
  }
}

// encode_note and parse_note must round-trip every field, including a sum above 2^63 and a prompt
// with a newline in it.
TEST(ReadingNote, ReadsBackWhatWasWrittenAndRefusesAnythingElse) {
  ReadingNote note{"/m/a.gguf", FileStamp{1, 2, 3, 4}, 5, 0xfedcba9876543210, "User: hi\nDod:"};
  EXPECT_EQ(parse_note(encode_note(note)), note);
  // Each of these must be refused: empty text, a non-object, an object missing fields, text that
  // is not JSON, a sum that is not hexadecimal, and a negative device number.
  for (
      std::string_view bad :
      {"", "[]", "{\"model\":\"/m/a.gguf\"}", "not json",
       R"({"model":"/m","device":1,"inode":2,"size":3,"modified_ns":4,"bytes":5,"sum":"xyz","prompt":""})",
       R"({"model":"/m","device":-1,"inode":2,"size":3,"modified_ns":4,"bytes":5,"sum":"0000000000000001","prompt":""})"}) {
    EXPECT_FALSE(parse_note(bad)) << bad;
  }
}

class Readings : public ::testing::Test {
 protected:
  void SetUp() override {
    model_ = base_ / "models" / "a.gguf";
    write_file(model_, "GGUF a");
    // prepare must succeed before anything is written; the first test below checks that it leaves
    // both the folder and its parent at mode 0700.
    ASSERT_TRUE(readings().prepare());
  }

  // The default limit is 1 << 20 = 1,048,576 bytes, far above anything these tests store, so only
  // the pruning test, which passes its own limit, is affected by it.
  SavedReadings readings(std::uint64_t limit = 1 << 20) const {
    return SavedReadings(base_ / "cache" / "Pennowl" / "readings", limit);
  }
  fs::path folder() const { return readings().folder(); }

  // As the host does: a state written under the name it was given, with the umask's mode.
  std::string host_writes(std::string_view bytes) const {
    std::string name = SavedReadings::new_state_name();
    write_file(folder() / name, bytes);
    return name;
  }

  // value() throws when the model cannot be stamped, which fails the test instead of comparing
  // against nothing.
  FileStamp stamp(const fs::path& model) const { return stamp_of(model).value(); }

  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder()))
      names.push_back(entry.path().filename().string());
    // Sorted so that comparisons do not depend on the order the directory lists its entries.
    std::sort(names.begin(), names.end());
    return names;
  }

  TemporaryFolder base_;
  fs::path model_;
};

TEST_F(Readings, AKeptStateComesBackCheckedUnderANameOfItsOwnAndPrivate) {
  // The name is derived from the model path and its stamp, and keep stores the pair as that name
  // plus .note and .state.
  std::string base = reading_name(model_, stamp(model_));
  ASSERT_TRUE(readings().keep(host_writes("state bytes"), model_, stamp(model_), "User: hi"));
  EXPECT_EQ(entries(), (std::vector<std::string>{base + ".note", base + ".state"}));
  struct stat status {};
  ASSERT_EQ(::stat(folder().c_str(), &status), 0);
  // The modes are checked exactly, whatever the umask gave the host's write, so keep must set them
  // itself.
  EXPECT_EQ(status.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(folder().parent_path().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);
  for (const char* suffix : {".note", ".state"}) {
    ASSERT_EQ(::stat((folder() / (base + suffix)).c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u) << suffix;
  }

  // take_out hands back the prompt and a name in the folder under which the checked state can be
  // read; release then leaves the kept pair in place.
  auto taken = readings().take_out(model_, stamp(model_));
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->prompt, "User: hi");
  EXPECT_EQ(read_file(folder() / taken->name), "state bytes");
  readings().release(*taken);
  EXPECT_EQ(entries().size(), 2u) << "the state stays for the next restart";
  // Saving again replaces it.
  ASSERT_TRUE(readings().keep(host_writes("newer"), model_, stamp(model_), "User: again"));
  taken = readings().take_out(model_, stamp(model_));
  ASSERT_TRUE(taken);
  EXPECT_EQ(read_file(folder() / taken->name), "newer");
  EXPECT_EQ(taken->prompt, "User: again");
}

TEST_F(Readings, ADamagedCutShortOrForeignStateIsNeverGivenOutAndIsRemoved) {
  fs::path other = base_ / "models" / "b.gguf";
  write_file(other, "GGUF b");
  std::string base = reading_name(model_, stamp(model_));
  std::string other_base = reading_name(other, stamp(other));
  struct Case {
    const char* name;
    std::function<void()> spoil;
  };
  // Every case starts from a freshly kept pair, spoils it one way, and expects take_out to refuse
  // and the folder to end up empty, so a refused reading is deleted rather than left for a later
  // try.
  const std::vector<Case> cases{
      {"a byte changed", [&] { write_file(folder() / (base + ".state"), "stbte bytes"); }},
      {"cut short", [&] { write_file(folder() / (base + ".state"), "state"); }},
      {"longer", [&] { write_file(folder() / (base + ".state"), "state bytes!"); }},
      {"the note damaged", [&] { write_file(folder() / (base + ".note"), "{\"model\":"); }},
      {"the note gone", [&] { fs::remove(folder() / (base + ".note")); }},
      {"another model's pair under its name",
       [&] {
         // The other model's pair is intact, with a matching checksum, but its note records
         // b.gguf, so only the check of the model itself can refuse it.
         ASSERT_TRUE(readings().keep(host_writes("state bytes"), other, stamp(other), "x"));
         fs::rename(folder() / (other_base + ".state"), folder() / (base + ".state"));
         fs::rename(folder() / (other_base + ".note"), folder() / (base + ".note"));
       }},
  };
  for (const Case& spoiled : cases) {
    ASSERT_TRUE(readings().keep(host_writes("state bytes"), model_, stamp(model_), "p"));
    spoiled.spoil();
    EXPECT_FALSE(readings().take_out(model_, stamp(model_))) << spoiled.name;
    EXPECT_EQ(entries(), std::vector<std::string>{}) << spoiled.name;
  }
  // The model file changed since: its state is not for it any more.
  ASSERT_TRUE(readings().keep(host_writes("state bytes"), model_, stamp(model_), "p"));
  FileStamp before = stamp(model_);
  // The pause lets the modification time move; the rewrite also changes the size, so the new stamp
  // differs in two fields.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  write_file(model_, "GGUF a, replaced");
  EXPECT_FALSE(readings().take_out(model_, stamp(model_)));
  // prune removes pairs whose model no longer carries the stamp they were kept under.
  readings().prune();
  EXPECT_EQ(entries(), std::vector<std::string>{}) << "pruned with its model changed";
  // Because the name depends on the stamp, take_out after the change looks under a different name
  // altogether.
  EXPECT_NE(reading_name(model_, before), reading_name(model_, stamp(model_)));
}

TEST_F(Readings, PruningKeepsTheNewestWithinTheLimitAndClearsWhatIsLeftOver) {
  std::vector<fs::path> models;
  for (const char* name : {"old.gguf", "mid.gguf", "new.gguf", "gone.gguf"}) {
    models.push_back(base_ / "models" / name);
    write_file(models.back(), name);
  }
  // Four 100-byte states against a 350-byte limit: gone.gguf is deleted below, and prune keeps mid
  // and new, dropping old, the oldest, to stay within the limit.
  SavedReadings limited = readings(350);
  for (const fs::path& model : models) {
    ASSERT_TRUE(limited.keep(host_writes(std::string(100, 'x')), model, stamp(model), ""));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // distinct write times
  }
  fs::remove(models[3]);
  // Left by processes that no longer run, and by this one (still in use).
  pid_t ended = ::fork();
  if (ended == 0)
    ::_exit(0);
  ::waitpid(ended, nullptr, 0);
  std::string dead = "saving-" + std::to_string(ended) + "-0.state";
  std::string ours = SavedReadings::new_state_name();
  write_file(folder() / dead, "x");
  write_file(folder() / ("reading-" + std::to_string(ended) + "-3.state"), "x");
  // ours is named for this running process and must survive, as it could still be in use.
  write_file(folder() / ours, "x");
  // A state with no note beside it is removed.
  write_file(folder() / "chat-0000000000000000.state", "no note");
  limited.prune();
  std::vector<std::string> expected{ours};
  for (const fs::path& model : {models[1], models[2]}) {
    expected.push_back(reading_name(model, stamp(model)) + ".note");
    expected.push_back(reading_name(model, stamp(model)) + ".state");
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(entries(), expected);
}

TEST_F(Readings, AModelsReadingsGoWithItAndEverythingGoesAtOnce) {
  fs::path other = base_ / "models" / "b.gguf";
  write_file(other, "GGUF b");
  ASSERT_TRUE(readings().keep(host_writes("a"), model_, stamp(model_), ""));
  ASSERT_TRUE(readings().keep(host_writes("b"), other, stamp(other), ""));
  // The path has a '.' component and still matches a.gguf, so remove_model compares the path in
  // normalised form.
  readings().remove_model(base_ / "models" / "." / "a.gguf");
  std::string kept = reading_name(other, stamp(other));
  EXPECT_EQ(entries(), (std::vector<std::string>{kept + ".note", kept + ".state"}));
  // remove_all deletes the folder itself, and a second call on the missing folder still reports
  // success.
  ASSERT_TRUE(readings().remove_all());
  EXPECT_FALSE(fs::exists(folder()));
  EXPECT_TRUE(readings().remove_all()) << "nothing to remove is no failure";
}

}  // namespace
}  // namespace pennowl::runtime
