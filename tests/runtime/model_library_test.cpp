/*
 * Tests for the model library. It lists .gguf files in the data directory's models folder, imports
 * a file by copying it there under a free name, and removes models by name. gtest builds a fresh
 * fixture for each test, holding a ScopedDataDir and a downloads TemporaryFolder. Helpers build
 * GGUF-headed byte strings and pull names out of listings. The tests pin name and header rules,
 * sort order, refusal texts, progress events per whole percent, cleanup after a copy that fails
 * partway, and separate numbered files for imports racing in threads or forked processes.
 */
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "doubles.hpp"
#include "runtime/library/model_library.hpp"
#include "runtime/library/names.hpp"
#include "temp_folder.hpp"

namespace pennowl::runtime {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::ScopedDataDir;
using testing::TemporaryFolder;
using testing::write_file;

using testing::RecordingSink;

// A GGUF-looking file of the given size.
std::string model_bytes(size_t size) {
  // Fills each byte with i * 7 + 3 truncated to char, so a copy with a dropped or shifted chunk
  // compares unequal. For example, i = 0 gives 3, i = 1 gives 10, and i = 37 gives 262, which
  // wraps to 6.
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + 3);
  // Sizes under 4 keep no magic, so such files fail the header check.
  if (size >= 4)
    bytes.replace(0, 4, "GGUF");
  return bytes;
}

// Keeps listing order, so one vector comparison checks both the content and the order.
std::vector<std::string> names(const std::vector<ModelInfo>& models) {
  std::vector<std::string> result;
  for (const auto& model : models) result.push_back(model.name);
  return result;
}

// models() is the folder the library writes into. source() writes a GGUF-headed file of the given
// size, 64 by default, into downloads and returns its path as a string.
class ModelLibrary : public ::testing::Test {
 protected:
  fs::path models() const { return data.path() / "models"; }
  std::string source(std::string_view name, size_t size = 64) {
    fs::path path = downloads / name;
    write_file(path, model_bytes(size));
    return path.string();
  }
  ScopedDataDir data;
  TemporaryFolder downloads;
  // Used by imports whose progress events the test does not inspect.
  core::NullEventSink no_events;
};

// Pins the name rules. Only an all-lower or all-upper suffix counts, so "x.Gguf" is not a model.
// Repeated suffixes strip differently: "double.gguf.gguf" loses both, but "other.gguf.GGUF" only
// its last. ".gguf" is a model with an empty stem. Invalid UTF-8 is never a model, though it still
// has a stem.
TEST(ModelNames, CountAndStem) {
  struct Case {
    std::string name;
    bool is_model;
    std::string stem;
  };
  const Case cases[] = {
      {"chat-7b.Q4_K_M.gguf", true, "chat-7b.Q4_K_M"},
      {"A.GGUF", true, "A"},
      {"x.Gguf", true, "x.Gguf"},
      {"double.gguf.gguf", true, "double"},
      {"mixed.GGUF.gguf", true, "mixed"},
      {"other.gguf.GGUF", true, "other.gguf"},
      {".gguf", true, ""},
      {"gguf", false, "gguf"},
      {"x.gguf.part", false, "x.gguf.part"},
      {"model.bin", false, "model.bin"},
      {"Ünïcode.GGUF", true, "Ünïcode"},
      {"bad\xff.gguf", false, "bad\xff"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_model_name(c.name), c.is_model) << c.name;
    EXPECT_EQ(model_stem(c.name), c.stem) << c.name;
  }
}

// Only an exact "GGUF" in the first four bytes passes. Lower case, a leading byte or a short file
// fails, and so do a missing path and a directory.
TEST(ModelNames, HeaderTest) {
  TemporaryFolder folder;
  struct Case {
    std::string bytes;
    bool passes;
  };
  const Case cases[] = {
      {"GGUF", true},      {"GGUF\x03\0\0\0rest", true}, {"GGU", false},    {"", false},
      {"gguf1234", false}, {"%PDF-1.7 .....", false},    {"\0GGUF", false},
  };
  // Numbers the files so that each case gets its own path.
  int n = 0;
  for (const Case& c : cases) {
    fs::path path = folder / std::to_string(n++);
    write_file(path, c.bytes);
    EXPECT_EQ(has_gguf_header(path), c.passes) << c.bytes;
  }
  EXPECT_FALSE(has_gguf_header(folder / "missing"));
  EXPECT_FALSE(has_gguf_header(folder.path()));
}

// Listing an absent folder gives an empty result and does not create the data directory. Every
// entry written below except "A.GGUF" and "b.gguf" is skipped: a non-model name, a .part file,
// invalid UTF-8, a directory, and symlinks to both a file and a folder. Sizes are byte counts:
// "GGUF-AAAA" is 9 and "GGUF-b" is 6.
TEST_F(ModelLibrary, ListingSkipsWhatIsNotAModel) {
  EXPECT_TRUE(list_models().empty());
  EXPECT_FALSE(fs::exists(data.path()));

  write_file(models() / "b.gguf", "GGUF-b");
  write_file(models() / "A.GGUF", "GGUF-AAAA");
  write_file(models() / "notes.txt", "x");
  write_file(models() / "x.gguf.part", "GGUF");
  write_file(models() / "bad\xff.gguf", "GGUF");
  fs::create_directories(models() / "y.gguf");
  fs::create_symlink(models() / "b.gguf", models() / "link.gguf");
  fs::create_symlink(models() / "y.gguf", models() / "folder-link.gguf");
  auto listed = list_models();
  ASSERT_EQ(names(listed), (std::vector<std::string>{"A.GGUF", "b.gguf"}));
  EXPECT_EQ(listed[0].path, (models() / "A.GGUF").string());
  EXPECT_EQ(listed[0].size, 9u);
  EXPECT_EQ(listed[1].size, 6u);
}

// Names equal after lower-casing ("A.gguf" and "a.gguf") fall back to the raw bytes, where 'A'
// (0x41) sorts before 'a' (0x61).
TEST_F(ModelLibrary, ListingOrderIsByLowerCasedBytesThenByName) {
  for (auto name : {"b.gguf", "a.gguf", "A.gguf", "Ä.gguf", "ä2.gguf", "a (2).gguf", "Z.gguf"}) {
    write_file(models() / name, "GGUF");
  }
  // Lower-cased: "a (2)", "a", "a", "b", "z", "ä", "ä2" byte by byte (space < dot < letters < ä).
  EXPECT_EQ(names(list_models()),
            (std::vector<std::string>{"a (2).gguf", "A.gguf", "a.gguf", "b.gguf", "Z.gguf",
                                      "Ä.gguf", "ä2.gguf"}));
}

// The name check runs before the header check: "model.bin" is refused for its name although its
// bytes start with GGUF. Every refusal here leaves the data directory uncreated.
TEST_F(ModelLibrary, ImportRefusesWhatIsNotAModelFile) {
  fs::create_directories(downloads / "folder.gguf");
  fs::create_symlink(downloads / "folder.gguf", downloads / "folder-link.gguf");
  write_file(downloads / "model.bin", model_bytes(64));
  write_file(downloads / "paper.gguf", "%PDF-1.7\n" + std::string(100, 'x'));
  write_file(downloads / "empty.gguf", "");
  write_file(downloads / "short.gguf", "GGU");
  const std::string header_error =
      " does not look like a real GGUF model (the file header is wrong). It may be damaged or "
      "only partly downloaded.";
  struct Case {
    std::string path;
    std::string error;
  };
  // The final case is built with an explicit length of 12, so the embedded NUL stays in the path
  // instead of ending the string.
  const Case cases[] = {
      {"", "That is not a file"},
      {(downloads / "folder.gguf").string(), "That is not a file"},
      {(downloads / "folder.gguf").string() + "/", "That is not a file"},
      {(downloads / "folder-link.gguf").string(), "That is not a file"},
      {(downloads / "missing.gguf").string(), "That is not a file"},
      {(downloads / "folder.gguf/..").string(), "That is not a file"},
      {"/", "That is not a file"},
      {"C:\\Downloads\\model.gguf", "That is not a file"},
      {(downloads / "model.bin").string(), "\"model.bin\" is not a .gguf model file."},
      {(downloads / "paper.gguf").string(), "\"paper.gguf\"" + header_error},
      {(downloads / "empty.gguf").string(), "\"empty.gguf\"" + header_error},
      {(downloads / "short.gguf").string(), "\"short.gguf\"" + header_error},
      {std::string("/tmp/x\0.gguf", 12), "That is not a file"},
  };
  for (const Case& c : cases) {
    auto imported = import_model(c.path, no_events);
    ASSERT_FALSE(imported) << c.path;
    EXPECT_EQ(imported.error(), c.error) << c.path;
  }
  EXPECT_FALSE(fs::exists(data.path()));
}

// The first import keeps the source name and later ones add " (n)" counting from 2. A numbered
// name always ends in lower-case ".gguf", so "Model.GGUF" becomes "Model (2).gguf".
TEST_F(ModelLibrary, ImportNamesCopiesOneAfterAnother) {
  std::string path = source("model.gguf", 1000);
  std::vector<std::string> imported;
  for (int i = 0; i < 3; ++i) {
    auto model = import_model(path, no_events);
    ASSERT_TRUE(model) << model.error();
    imported.push_back(model->name);
    EXPECT_EQ(model->path, (models() / model->name).string());
    EXPECT_EQ(model->size, 1000u);
    EXPECT_EQ(read_file(models() / model->name), model_bytes(1000));
  }
  EXPECT_EQ(imported, (std::vector<std::string>{"model.gguf", "model (2).gguf", "model (3).gguf"}));
  EXPECT_EQ(read_file(path), model_bytes(1000));  // the source is never changed

  std::string upper = source("Model.GGUF");
  EXPECT_EQ(import_model(upper, no_events)->name, "Model.GGUF");
  EXPECT_EQ(import_model(upper, no_events)->name, "Model (2).gguf");
  // A folder or a partial copy by that name also counts as taken.
  fs::create_directories(models() / "dir.gguf");
  EXPECT_EQ(import_model(source("dir.gguf"), no_events)->name, "dir (2).gguf");
  // A source reached through a link and a path with ".." in it work like any other.
  fs::create_symlink(path, downloads / "linked.gguf");
  EXPECT_EQ(import_model((downloads / "linked.gguf").string(), no_events)->name, "linked.gguf");
  // The ".." path fails while "sub" does not exist, because the OS resolves each component. It
  // succeeds once "sub" has been created.
  EXPECT_EQ(import_model((downloads / "sub/../model.gguf").string(), no_events).error(),
            "That is not a file");
  fs::create_directories(downloads / "sub");
  EXPECT_EQ(import_model((downloads / "sub/../model.gguf").string(), no_events)->name,
            "model (4).gguf");
  // The folder that took "dir.gguf" stays empty, and no .part file is left after any import.
  EXPECT_TRUE(fs::is_empty(models() / "dir.gguf"));
  for (const auto& entry : fs::directory_iterator(models())) {
    EXPECT_FALSE(entry.path().string().ends_with(".part")) << entry.path();
  }
}

// The kernel copy may refuse between file systems; the import then copies through its buffer.
TEST_F(ModelLibrary, ImportFromAnotherFileSystem) {
  if (!fs::is_directory("/dev/shm"))
    GTEST_SKIP() << "no /dev/shm";
  // The process id in the name keeps test runs going at the same time from sharing a file.
  fs::path path = fs::path("/dev/shm") / ("pennowl-test-" + std::to_string(::getpid()) + ".gguf");
  write_file(path, model_bytes(100000));
  auto model = import_model_with(path.string(), no_events, ImportOptions{4096});
  // Removed before the assertions, so a failed import still leaves nothing in /dev/shm.
  fs::remove(path);
  ASSERT_TRUE(model) << model.error();
  EXPECT_EQ(read_file(models() / model->name), model_bytes(100000));
}

// Fills "m.gguf" and numbers 2 through 999, so no free name remains. The error counts 998 copies,
// the original is unchanged, and the folder still holds exactly 999 entries.
TEST_F(ModelLibrary, ImportNeverReplacesAModelWhenAllNumbersAreTaken) {
  write_file(models() / "m.gguf", "original");
  for (int n = 2; n <= 999; ++n) write_file(models() / ("m (" + std::to_string(n) + ").gguf"), "");
  auto imported = import_model(source("m.gguf"), no_events);
  ASSERT_FALSE(imported);
  EXPECT_EQ(imported.error(),
            "The models folder already holds \"m.gguf\" and 998 numbered copies of it. Remove "
            "some of them first.");
  EXPECT_EQ(read_file(models() / "m.gguf"), "original");
  EXPECT_EQ(std::distance(fs::directory_iterator(models()), fs::directory_iterator()), 999);
}

TEST_F(ModelLibrary, ImportOfAFileAlreadyInTheLibraryCopiesNothing) {
  write_file(models() / "here.gguf", model_bytes(50));
  RecordingSink sink;
  // The "." puts the path inside the models folder without matching it textually. The import still
  // finds it there, returns the path unchanged, emits no event and copies nothing.
  std::string path = (models() / "." / "here.gguf").string();
  auto model = import_model(path, sink);
  ASSERT_TRUE(model) << model.error();
  EXPECT_EQ(model->name, "here.gguf");
  EXPECT_EQ(model->path, path);
  EXPECT_EQ(model->size, 50u);
  EXPECT_EQ(sink.count(), 0u);
  EXPECT_EQ(std::distance(fs::directory_iterator(models()), fs::directory_iterator()), 1);
}

TEST_F(ModelLibrary, ProgressOnlyWhenTheWholePercentageChanges) {
  for (CopyMethod method : {CopyMethod::kernel, CopyMethod::buffer}) {
    SCOPED_TRACE(method == CopyMethod::kernel ? "kernel" : "buffer");
    std::string path = source("big.gguf", 10000);
    RecordingSink sink;
    // Steps of 30 bytes: 0 % after the first step, 1 % at 120 bytes, ..., 100 % at the end.
    auto model = import_model_with(path, sink, ImportOptions{30, method});
    ASSERT_TRUE(model) << model.error();
    EXPECT_EQ(read_file(models() / model->name), model_bytes(10000));
    auto events = sink.events();
    // One event for each percent from 0 to 100. At 30-byte steps of 10000 bytes, 1 % is 100 bytes.
    // 30 reports 0 %, 120 reports 1 %, and the last step, from 9990 to 10000, reports 100 %.
    ASSERT_EQ(events.size(), 101u);
    std::uint64_t previous_copied = 0;
    for (size_t i = 0; i < events.size(); ++i) {
      const auto& [name, payload] = events[i];
      EXPECT_EQ(name, "model_import_progress");
      // Keys are checked in their stored order: name, copied, total.
      ASSERT_EQ(payload.size(), 3u);
      auto key = payload.begin();
      EXPECT_EQ(key.key(), "name");
      EXPECT_EQ(key->get<std::string>(), model->name);
      EXPECT_EQ((++key).key(), "copied");
      EXPECT_EQ((++key).key(), "total");
      EXPECT_EQ(payload["total"], 10000);
      std::uint64_t copied = payload["copied"];
      // Every step moves 30 bytes except the final partial one, since 10000 is not a multiple of
      // 30.
      EXPECT_EQ(copied % 30 == 0 || copied == 10000, true) << copied;
      // The first step at or past each whole percent.
      EXPECT_EQ(copied * 100 / 10000, i);
      if (i > 0) {
        // The step before this event was still under i percent, so no percentage is reported a
        // step late. For i = 1, copied is 120 and 120 - 30 = 90 < 100.
        EXPECT_LT(copied - 30, i * 100) << "a later step than needed: " << copied;
      }
      EXPECT_GT(copied, previous_copied);
      previous_copied = copied;
    }
    EXPECT_EQ(events.front().payload["copied"], 30);
    EXPECT_EQ(events.back().payload["copied"], 10000);
  }
}

// With 2500-byte steps each step jumps 25 %, so there are four events and none at 0 %.
TEST_F(ModelLibrary, FewerEventsForFewerPercentSteps) {
  RecordingSink sink;
  auto model = import_model_with(source("m.gguf", 10000), sink, ImportOptions{2500});
  ASSERT_TRUE(model);
  std::vector<std::uint64_t> copied;
  for (const auto& event : sink.events()) copied.push_back(event.payload["copied"]);
  EXPECT_EQ(copied, (std::vector<std::uint64_t>{2500, 5000, 7500, 10000}));
}

// A file size limit makes the copy fail partway, as a full disk would.
class FileSizeLimit {
 public:
  // Saves the current limit and lowers only the soft limit. SIGXFSZ is ignored so that a write
  // past the limit returns an error instead of ending the process.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &previous_);
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = previous_;
    small.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &small);
  }
  // Restores the limit before the handler.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &previous_);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  // The limits in force before the constructor ran, put back by the destructor.
  struct rlimit previous_ {};
  // The SIGXFSZ handler replaced by the constructor.
  void (*old_handler_)(int) = nullptr;
};

// A 300000-byte source under a 100000-byte limit fails after progress has been reported. The
// models folder remains but is empty, so the partial copy is gone, and the source is untouched.
TEST_F(ModelLibrary, FailedCopyLeavesNothingBehind) {
  for (CopyMethod method : {CopyMethod::kernel, CopyMethod::buffer}) {
    SCOPED_TRACE(method == CopyMethod::kernel ? "kernel" : "buffer");
    std::string path = source("large.gguf", 300000);
    RecordingSink sink;
    std::expected<ModelInfo, std::string> imported;
    {
      FileSizeLimit limit(100000);
      imported = import_model_with(path, sink, ImportOptions{4096, method});
    }
    ASSERT_FALSE(imported);
    EXPECT_EQ(imported.error(),
              "Could not finish copying the model (File too large (os error 27)). Check that the "
              "disk has enough free space.");
    EXPECT_NE(sink.count(), 0u);
    EXPECT_TRUE(fs::is_directory(models()));
    EXPECT_TRUE(fs::is_empty(models()));
    EXPECT_EQ(read_file(path), model_bytes(300000));
  }
}

TEST_F(ModelLibrary, CopyFailuresBeforeTheCopyHaveTheirOwnTexts) {
  std::string path = source("m.gguf");
  // Another import's unfinished copy is never removed, replaced or taken over.
  write_file(models() / "m.gguf.part", "someone else's copy");
  fs::create_directories(models() / "m (2).gguf.part/inside");
  ASSERT_EQ(import_model(path, no_events)->name, "m.gguf");
  EXPECT_EQ(read_file(models() / "m.gguf.part"), "someone else's copy");
  EXPECT_TRUE(fs::exists(models() / "m (2).gguf.part/inside"));
  EXPECT_EQ(read_file(models() / "m.gguf"), model_bytes(64));

  // The models folder cannot be created where a file stands.
  fs::remove_all(models());
  write_file(models(), "not a folder");
  // Creating the folder fails because a regular file already sits at its path.
  auto no_folder = import_model(path, no_events);
  ASSERT_FALSE(no_folder);
  // Only the prefix is compared, because the rest is the OS error text.
  EXPECT_EQ(no_folder.error().substr(0, 36), "Could not create the models folder: ");
  EXPECT_EQ(read_file(models()), "not a folder");
}

// Two programs importing one name at once: each must end with its own whole copy.
TEST_F(ModelLibrary, ImportsOfOneNameInSeveralProcessesGetTheirOwnFiles) {
  constexpr int k_processes = 4;
  // 3 << 20 is 3145728 bytes.
  std::string path = source("same.gguf", 3 << 20);
  std::vector<pid_t> children;
  for (int p = 0; p < k_processes; ++p) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit, skipping the gtest teardown and exit handlers it shares with
    // the parent. Its exit status reports whether the import succeeded.
    if (child == 0) {
      core::NullEventSink sink;
      auto imported = import_model_with(path, sink, ImportOptions{4096, CopyMethod::buffer});
      ::_exit(imported ? 0 : 1);
    }
    children.push_back(child);
  }
  for (pid_t child : children) {
    int status = 0;
    ::waitpid(child, &status, 0);
    // Every child must exit normally with status 0.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(models())) {
    names.insert(entry.path().filename().string());
    EXPECT_EQ(read_file(entry.path()), model_bytes(3 << 20)) << entry.path();
  }
  EXPECT_EQ(names, (std::set<std::string>{"same.gguf", "same (2).gguf", "same (3).gguf",
                                          "same (4).gguf"}));
}

// Each thread writes only its own slot of results, indexed by i, so no lock is needed. The joins
// come before any read.
TEST_F(ModelLibrary, ConcurrentImportsOfOneNameGetTheirOwnFiles) {
  constexpr int k_imports = 4;
  std::string path = source("same.gguf", 200000);
  std::vector<std::expected<ModelInfo, std::string>> results(k_imports);
  std::vector<std::thread> threads;
  for (int i = 0; i < k_imports; ++i) {
    threads.emplace_back([&, i] {
      core::NullEventSink sink;
      results[i] = import_model_with(path, sink, ImportOptions{512, CopyMethod::buffer});
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::string> chosen;
  for (const auto& result : results) {
    ASSERT_TRUE(result) << result.error();
    chosen.insert(result->name);
    EXPECT_EQ(read_file(models() / result->name), model_bytes(200000));
  }
  EXPECT_EQ(chosen, (std::set<std::string>{"same.gguf", "same (2).gguf", "same (3).gguf",
                                           "same (4).gguf"}));
  EXPECT_EQ(list_models().size(), 4u);
}

// On the first progress event, after "race.gguf" was chosen but before the copy ends, another file
// takes that name. planted keeps it to one write. The import must not overwrite it and instead
// lands on "race (2).gguf".
TEST_F(ModelLibrary, AFileThatAppearsDuringTheCopyIsNotReplaced) {
  RecordingSink sink;
  bool planted = false;
  sink.on_event([&](const RecordingSink::Event&) {
    if (!planted)
      write_file(models() / "race.gguf", "someone else's");
    planted = true;
  });
  auto model = import_model_with(source("race.gguf", 1000), sink, ImportOptions{100});
  ASSERT_TRUE(model) << model.error();
  EXPECT_EQ(model->name, "race (2).gguf");
  EXPECT_EQ(read_file(models() / "race.gguf"), "someone else's");
  EXPECT_EQ(read_file(models() / "race (2).gguf"), model_bytes(1000));
}

// Rejected names include separators, parent references, empty and absolute names, "./", names
// without the suffix such as "notes.txt" and "..\\soul.md", and invalid UTF-8. A model name whose
// file is a folder or is missing is reported as already gone.
TEST_F(ModelLibrary, RemoveChecksTheNameThenTheFile) {
  write_file(models() / "a.gguf", "GGUF");
  write_file(data.path() / "soul.md", "me");
  fs::create_directories(models() / "y.gguf");
  for (std::string name : {"..\\soul.md", "../soul.md", "a/b.gguf", "notes.txt", "", "..",
                           "/abs.gguf", "../models/a.gguf", "./a.gguf", "bad\xff.gguf"}) {
    auto removed = remove_model(name);
    ASSERT_FALSE(removed) << name;
    EXPECT_EQ(removed.error(), "That is not a model in the models list") << name;
  }
  // The explicit length of 21 keeps the NUL, so a valid-looking prefix cannot carry a path past
  // it.
  EXPECT_EQ(remove_model(std::string("a.gguf\0/../../soul.md", 21)).error(),
            "That is not a model in the models list");
  EXPECT_EQ(remove_model("y.gguf").error(), "That model is already gone");
  EXPECT_EQ(remove_model("missing.gguf").error(), "That model is already gone");
  ASSERT_TRUE(remove_model("a.gguf"));
  EXPECT_EQ(remove_model("a.gguf").error(), "That model is already gone");
  EXPECT_TRUE(fs::exists(data.path() / "soul.md"));
  // The refused removals left the file outside the models folder and the "y.gguf" folder in place.
  EXPECT_TRUE(fs::is_directory(models() / "y.gguf"));
}

// Dots and backslashes are ordinary characters in a file name here: such models used to list
// but could never be removed.
TEST_F(ModelLibrary, EveryListedModelCanBeRemoved) {
  // Each name is listable, and each must be removable by its listed name.
  const std::vector<std::string> files = {"v1..final.gguf", "..gguf",  "...GGUF",   "a\\b.gguf",
                                          "..\\up.gguf",    "x..gguf", "plain.gguf"};
  for (const std::string& file : files) write_file(models() / file, "GGUF");
  write_file(data.path() / "up.gguf", "GGUF");
  std::vector<std::string> listed = names(list_models());
  ASSERT_EQ(listed.size(), files.size());
  for (const std::string& name : listed) {
    auto removed = remove_model(name);
    EXPECT_TRUE(removed) << name << ": " << removed.error();
  }
  EXPECT_EQ(list_models().size(), 0u);
  EXPECT_TRUE(fs::exists(data.path() / "up.gguf"));
}

}  // namespace
}  // namespace pennowl::runtime
