// Chat messages through the real program with the model kept loaded: the real llama-server and
// runner and the scripted test model, whose every call prints
// "Let me look at that file for you. [READ_FILE: notes.txt]".
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "batch_run.hpp"
#include "real_runtime.hpp"
#include "runtime/host/saved_reading.hpp"
#include "temp_folder.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using pennowl::testing::RealRuntime;
using pennowl::testing::ScopedDataDir;
using pennowl::testing::TemporaryFolder;
using pennowl::testing::write_file;

// The text the scripted model prints before its tag. A finished reply is this line twice with a
// blank line between them, because the continuation after the read prints it again.
const std::string k_reply_line = "Let me look at that file for you.";

// Each output line must be one JSON object; json::parse throws on any other line, and that fails
// the test.
std::vector<json> parse_lines(const std::string& output) {
  std::vector<json> lines;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
  return lines;
}

// The payloads of the named events in output order. Answer lines carry "line" rather than "event",
// so they are skipped.
std::vector<json> events_named(const std::vector<json>& lines, const std::string& name) {
  std::vector<json> found;
  for (const json& line : lines) {
    if (line.contains("event") && line["event"] == name)
      found.push_back(line["payload"]);
  }
  return found;
}

// The index of the answer line of input line `number`.
size_t answer_index(const std::vector<json>& lines, int number) {
  // Input lines count from 1. The lines.size() result when there is no answer makes callers
  // ASSERT_LT before they index.
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].contains("line") && lines[i]["line"] == number)
      return i;
  }
  return lines.size();
}

// A process that has ended but was not reaped yet (its new parent may be slow to) counts as gone.
bool process_gone(pid_t pid) {
  // The state letter follows the last ')' and one space, because the command name inside the
  // parentheses may itself contain ')'. For example, in "123 (llama-server) Z 1 ..." close+2 is
  // 'Z'. An empty text means the /proc entry could not be read.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  return text.empty() || close == std::string::npos || text.compare(close + 2, 1, "Z") == 0;
}

class HostEndToEnd : public ::testing::Test {
 protected:
  // The runner and host are optional, so the test is skipped without them, but a missing test
  // model fails. notes.txt is the file the model's READ_FILE tag reads.
  void SetUp() override {
    runtime_ = RealRuntime::find();
    if (!runtime_.has_programs())
      GTEST_SKIP() << "the runner and host are not built; run scripts/build-runner";
    ASSERT_TRUE(runtime_.has_models()) << "run scripts/make-test-model";
    write_file(work_ / "notes.txt", "Buy owl food.");
  }

  // The request id tags this request's progress and model_call events. The work folder is the only
  // allowed folder, so notes.txt resolves inside it.
  json ask(const std::string& request_id, const std::string& prompt,
           const std::filesystem::path& runner) const {
    return {{"command", "ask_agent"},
            {"args",
             {{"prompt", prompt},
              {"modelPath", runtime_.tiny_model.string()},
              {"llamaPath", runner.string()},
              {"allowedFolders", json::array({work_.path().string()})},
              {"webEnabled", false},
              {"requestId", request_id}}}};
  }

  json chat_message(int number) const;

  // Runs `pennowl batch` on the given command lines and gives its output lines.
  std::vector<json> batch(const std::vector<json>& commands) {
    // Each command becomes one input line, and every output line is parsed.
    return parse_lines(pennowl::testing::run_batch(
        std::filesystem::path(PENNOWL_BINARY_DIR) / "pennowl", io_.path(), commands));
  }

  RealRuntime runtime_;
  ScopedDataDir data_;
  TemporaryFolder work_;
  TemporaryFolder io_;
};

TEST_F(HostEndToEnd, TwoMessagesInOneBatchStreamAndReuseThePrompt) {
  std::string earlier = "Sam: hello\nHoot: hi there\n";
  auto lines = batch({
      {{"command", "set_names"}, {"args", {{"assistant", "Hoot"}, {"user", "Sam"}}}},
      ask("first", earlier + "Sam: what is in notes.txt?\nHoot:", runtime_.runner),
      ask("second",
          earlier + "Sam: what is in notes.txt?\nHoot: " + k_reply_line +
              "\nSam: and again?\nHoot:",
          runtime_.runner),
      {{"command", "unload_model"}, {"args", json::object()}},
      {{"command", "model_status"}, {"args", json::object()}},
  });
  std::string expected_reply = k_reply_line + "\n\n" + k_reply_line;
  size_t first = answer_index(lines, 2);
  size_t second = answer_index(lines, 3);
  ASSERT_LT(second, lines.size());
  EXPECT_EQ(lines[first]["ok"], expected_reply);
  EXPECT_EQ(lines[second]["ok"], expected_reply);

  // Progress events carry their request's id and come before its answer.
  bool first_progress = false;
  bool second_progress = false;
  // Each progress text must be a prefix of the final reply. The events of "first" must come before
  // its answer, and those of "second" must come between the two answers.
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!lines[i].contains("event") || lines[i]["event"] != "reply_progress")
      continue;
    const json& payload = lines[i]["payload"];
    EXPECT_TRUE(expected_reply.starts_with(payload["text"].get<std::string>())) << payload;
    if (payload["requestId"] == "first") {
      first_progress = true;
      EXPECT_LT(i, first);
    } else {
      EXPECT_EQ(payload["requestId"], "second");
      second_progress = true;
      EXPECT_GT(i, first);
      EXPECT_LT(i, second);
    }
  }
  EXPECT_TRUE(first_progress);
  EXPECT_TRUE(second_progress);

  // The host loaded once; the second message's first call took over the first message's
  // prompt as far as they agree.
  auto statuses = events_named(lines, "model_status");
  // Counting "loading" states shows how often the host loaded. The largest reused_tokens of any
  // last call shows that the second message reused the first one's prompt.
  int loads = 0;
  std::int64_t most_reused = 0;
  for (const json& status : statuses) {
    loads += status["state"] == "loading";
    if (!status["last_call"].is_null())
      most_reused = std::max(most_reused, status["last_call"]["reused_tokens"].get<std::int64_t>());
  }
  EXPECT_EQ(loads, 1);
  EXPECT_GT(most_reused, 100);
  // After unload_model the status reports not_loaded.
  EXPECT_EQ(lines[answer_index(lines, 4)]["ok"], nullptr);
  EXPECT_EQ(lines[answer_index(lines, 5)]["ok"]["state"], "not_loaded");
}

// A chat long enough to pass the prompt cap: exchanges `from` to `from + count - 1`, then the
// person's new line (as much of it as `typed` keeps).
std::string long_chat(int from, int count, const std::string& typed) {
  // Sixty exchanges starting at `from`. Raising `from` by one drops the oldest exchange and
  // appends a new one, so two consecutive messages share everything but the ends.
  std::string chat;
  for (int i = from; i < from + count; ++i) {
    chat += "Sam: tell me about owl number " + std::to_string(i) +
            ", where it sleeps, what it eats and how far it flies at night\n";
    chat += "Hoot: Owl number " + std::to_string(i) +
            " sleeps in a hollow oak, eats beetles and mice, and flies about two miles "
            "between the river and the old barn before the sun comes up\n";
  }
  return chat + "Sam: " + typed;
}

// The share of its prompt that the first model call of request `id` read; -1 when none came.
double first_call_read_share(const std::vector<json>& lines, const std::string& id) {
  // Only the call with index 0 of the request counts. For example, read 250 and reused 2250 give
  // 250 / 2500 = 0.1.
  for (const json& call : events_named(lines, "model_call")) {
    if (call["requestId"] != id || call["index"] != 0)
      continue;
    double read = call["read_tokens"].get<double>();
    double reused = call["reused_tokens"].get<double>();
    EXPECT_GT(read + reused, 2500) << "the prompt is at the cap";
    EXPECT_GE(call["prompt_ms"].get<double>(), 0.0);
    EXPECT_GE(call["generated_tokens"].get<std::int64_t>(), 1);
    EXPECT_EQ(call["device"], "CPU") << "the tests run the host on the processor";
    return read / (read + reused);
  }
  return -1;
}

TEST_F(HostEndToEnd, AChatAtTheCapReadsOnlyWhatIsNew) {
  // The same four sliding messages run once with exactPrompt off and once with it on. Only
  // messages 2 and 3 have their share checked, and the earlier ones only need an answer and a
  // first call.
  for (bool exact : {false, true}) {
    std::vector<json> commands;
    for (int message = 0; message < 4; ++message) {
      json asked = ask("m" + std::to_string(message),
                       long_chat(message, 60, "and the next one?\nHoot:"), runtime_.runner);
      asked["args"]["exactPrompt"] = exact;
      // With the web guide the kept beginning is persona and tools only, as in the app by
      // default: the conversation slides in the kept end alone.
      asked["args"]["webEnabled"] = true;
      commands.push_back(asked);
    }
    auto lines = batch(commands);
    for (int message = 0; message < 4; ++message) {
      std::string id = "m" + std::to_string(message);
      ASSERT_LT(answer_index(lines, message + 1), lines.size());
      EXPECT_EQ(lines[answer_index(lines, message + 1)]["ok"],
                k_reply_line + "\n\n" + k_reply_line);
      double share = first_call_read_share(lines, id);
      ASSERT_GE(share, 0) << id << ": no model_call event";
      if (message < 2)
        continue;
      if (exact) {
        // Only the unchanged beginning is kept: the shifted conversation is read again.
        EXPECT_GT(share, 0.5) << id;
      } else {
        EXPECT_LE(share, 0.2) << id;
      }
    }
  }
}

TEST_F(HostEndToEnd, ReadingAheadLeavesOnlyTheRestOfTheLineToRead) {
  std::string line = "what does owl number seventy eat when the river freezes?";
  // The read-ahead carries the first half of the typed line. The sent message carries the whole
  // line and "Hoot:", so only the second half and the ending should be new.
  json ahead = ask("ahead", long_chat(0, 60, line.substr(0, line.size() / 2)), runtime_.runner);
  ahead["command"] = "read_ahead";
  auto lines = batch({
      ahead, ask("sent", long_chat(0, 60, line + "\nHoot:"), runtime_.runner),
      ahead,  // read before: nothing to do
  });
  ASSERT_LT(answer_index(lines, 3), lines.size());
  EXPECT_EQ(lines[answer_index(lines, 1)]["ok"], nullptr);
  EXPECT_EQ(lines[answer_index(lines, 2)]["ok"], k_reply_line + "\n\n" + k_reply_line);
  EXPECT_EQ(lines[answer_index(lines, 3)]["ok"], nullptr);
  double share = first_call_read_share(lines, "sent");
  ASSERT_GE(share, 0);
  EXPECT_LE(share, 0.1);
  // A read-ahead is no reply: it sends no figures of its own.
  for (const json& call : events_named(lines, "model_call")) EXPECT_EQ(call["requestId"], "sent");
}

// A message of a chat at the cap that has slid by `number` exchanges.
json HostEndToEnd::chat_message(int number) const {
  // The web guide is on, as in AChatAtTheCapReadsOnlyWhatIsNew, so this message uses the same kept
  // beginning.
  json asked = ask("m" + std::to_string(number), long_chat(number, 60, "and the next one?\nHoot:"),
                   runtime_.runner);
  asked["args"]["webEnabled"] = true;
  return asked;
}

// The error_code form of the iterator yields nothing for a missing folder instead of throwing.
std::vector<std::filesystem::path> files_in(const std::filesystem::path& folder,
                                            std::string_view suffix) {
  std::vector<std::filesystem::path> found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    if (entry.path().native().ends_with(suffix))
      found.push_back(entry.path());
  }
  return found;
}

TEST_F(HostEndToEnd, ANewProcessGoesOnFromTheSavedReadingUnlessItIsSpoiled) {
  namespace fs = std::filesystem;
  // The first process's host saves its chat reading as the process ends.
  auto first = batch({chat_message(0)});
  // Exactly one state file and its note remain after the first process ends.
  ASSERT_LT(answer_index(first, 1), first.size());
  fs::path readings = data_.cache() / "readings";
  auto states = files_in(readings, ".state");
  ASSERT_EQ(states.size(), 1u);
  ASSERT_EQ(files_in(readings, ".note").size(), 1u);
  for (const fs::path& file : {readings, states[0]}) {
    struct stat status {};
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    // No group or other permission bits may be set on the folder or the state file.
    EXPECT_EQ(status.st_mode & 077, 0u) << file << " is private";
  }
  fs::path saved = work_ / "saved";
  // A copy of the saved reading, so each spoiling case below starts from the same files.
  fs::copy(readings, saved);

  // Each call runs message 1 in a fresh process and gives its first call's read share. It gives -1
  // after recording a failure when no answer came.
  auto next = [&](const std::string& name) {
    auto lines = batch({chat_message(1)});
    if (answer_index(lines, 1) >= lines.size()) {
      ADD_FAILURE() << name << ": no answer";
      return -1.0;
    }
    EXPECT_EQ(lines[answer_index(lines, 1)]["ok"], k_reply_line + "\n\n" + k_reply_line) << name;
    return first_call_read_share(lines, "m1");
  };
  // The unspoiled reading is taken up, so little is read again.
  EXPECT_LE(next("as saved"), 0.2);

  // A state of the other test model, given a note that claims it for this one.
  json other = ask("other", "Sam: hi", runtime_.runner);
  other["command"] = "read_ahead";
  other["args"]["modelPath"] = runtime_.looping_model.string();
  fs::path foreign = work_ / "foreign";
  fs::create_directories(foreign);
  batch({other});
  for (const fs::path& state : files_in(readings, ".state")) {
    auto note = pennowl::runtime::parse_note(
        pennowl::testing::read_file(fs::path(state).replace_extension(".note")));
    if (note && note->model == runtime_.looping_model.string())
      fs::copy_file(state, foreign / "state");
  }
  ASSERT_TRUE(fs::exists(foreign / "state"));

  // Each case spoils the restored state or note in one way. The next process must then ignore the
  // reading.
  struct Spoiling {
    const char* name;
    std::function<void(const fs::path& state, const fs::path& note)> spoil;
  };
  const std::vector<Spoiling> cases{
      {"damaged",
       [](const fs::path& state, const fs::path&) {
         // Overwrites 64 bytes in the middle of the state and leaves the note as it was.
         std::fstream file(state, std::ios::in | std::ios::out | std::ios::binary);
         file.seekp(static_cast<std::streamoff>(fs::file_size(state) / 2));
         file.write(std::string(64, '\x5a').data(), 64);
       }},
      {"truncated", [](const fs::path& state,
                       const fs::path&) { fs::resize_file(state, fs::file_size(state) / 2); }},
      {"another model's",
       [&](const fs::path& state, const fs::path& note) {
         fs::copy_file(foreign / "state", state, fs::copy_options::overwrite_existing);
         auto claimed = pennowl::runtime::parse_note(pennowl::testing::read_file(note));
         ASSERT_TRUE(claimed);
         pennowl::runtime::Checksum sum;
         std::string bytes = pennowl::testing::read_file(state);
         sum.add(bytes);
         claimed->sum = sum.value();
         claimed->bytes = bytes.size();
         write_file(note, pennowl::runtime::encode_note(*claimed));
       }},
  };
  // The readings folder is replaced by the saved copy before each case. A share above 0.5 shows
  // that the prompt was read again in full.
  for (const Spoiling& spoiling : cases) {
    fs::remove_all(readings);
    fs::copy(saved, readings);
    spoiling.spoil(files_in(readings, ".state")[0], files_in(readings, ".note")[0]);
    // Read again in full, as if nothing had been saved, and the reply is the right one.
    EXPECT_GT(next(spoiling.name), 0.5) << spoiling.name;
  }
}

// Both scripts only append "started" to the record file and exit 1. With keepLoadedMinutes 0, a
// read-ahead that started either of them would create that file.
TEST_F(HostEndToEnd, ReadingAheadNeverStartsTheRunner) {
  // A runner and host that only record that they were started.
  auto folder = work_ / "recording" / "llama-vulkan";
  std::filesystem::create_directories(folder);
  auto record = work_ / "starts";
  for (const char* name : {"llama-completion", "llama-server"}) {
    write_file(folder / name, "#!/bin/sh\necho started >> '" + record.string() + "'\nexit 1\n");
    ::chmod((folder / name).c_str(), 0755);
  }
  json ahead = ask("ahead", "Sam: hi", folder / "llama-completion");
  ahead["command"] = "read_ahead";
  ahead["args"]["keepLoadedMinutes"] = 0;
  auto lines = batch({ahead});
  ASSERT_LT(answer_index(lines, 1), lines.size());
  EXPECT_EQ(lines[answer_index(lines, 1)]["ok"], nullptr);
  EXPECT_TRUE(events_named(lines, "model_status").empty()) << "no host was loaded";
  EXPECT_FALSE(std::filesystem::exists(record)) << "nothing was started";
}

// The link puts the runner in a folder with no llama-server beside it. The answer then comes from
// the runner alone, with no model_status events, and it still streams progress.
TEST_F(HostEndToEnd, WithoutAHostBesideTheRunnerTheRunnerAnswers) {
  auto alone = work_ / "alone" / "llama-completion";
  std::filesystem::create_directories(alone.parent_path());
  std::filesystem::create_symlink(runtime_.runner, alone);
  auto lines = batch({ask("only", "Sam: what is in notes.txt?\nDod:", alone)});
  size_t answer = answer_index(lines, 1);
  ASSERT_LT(answer, lines.size());
  EXPECT_EQ(lines[answer]["ok"], k_reply_line + "\n\n" + k_reply_line);
  EXPECT_TRUE(events_named(lines, "model_status").empty());
  EXPECT_FALSE(events_named(lines, "reply_progress").empty()) << "the runner streams too";
}

// The fake host appends its arguments and exits at once. The test expects two starts, first with
// -ngl 35 from gpuLayers and then with -ngl 0, before the request ends in the error answer.
TEST_F(HostEndToEnd, AHostThatExitsAtOnceMovesDownTheAttempts) {
  auto folder = work_ / "runtime" / "llama-vulkan";
  std::filesystem::create_directories(folder);
  std::filesystem::create_symlink(runtime_.runner, folder / "llama-completion");
  auto record = work_ / "host-starts";
  write_file(folder / "llama-server",
             "#!/bin/sh\necho \"$@\" >> '" + record.string() + "'\nexit 1\n");
  ::chmod((folder / "llama-server").c_str(), 0755);
  json message = ask("gpu", "Sam: hi\nDod:", folder / "llama-completion");
  message["args"]["gpuLayers"] = 35;
  auto lines = batch({message});
  size_t answer = answer_index(lines, 1);
  ASSERT_LT(answer, lines.size());
  EXPECT_EQ(lines[answer]["error"],
            "Dod stopped unexpectedly. The model may be too large for this computer's memory, "
            "damaged, or not a chat model. Try another model in the Models tab.");
  std::ifstream starts(record);
  std::vector<std::string> attempts;
  for (std::string line; std::getline(starts, line);) attempts.push_back(line);
  ASSERT_EQ(attempts.size(), 2u);
  EXPECT_TRUE(attempts[0].ends_with("-ngl 35"));
  EXPECT_TRUE(attempts[1].ends_with("-ngl 0"));
}

TEST_F(HostEndToEnd, NoHostOutlivesTheAppKilledWithSigkill) {
  // O_CLOEXEC keeps the original pipe ends out of the executed program. dup2 gives the child plain
  // descriptors 0 and 1, which do survive the exec.
  int input[2];
  int output[2];
  ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
  std::string program = (std::filesystem::path(PENNOWL_BINARY_DIR) / "pennowl").string();
  pid_t app = ::fork();
  if (app == 0) {
    ::dup2(input[0], STDIN_FILENO);
    ::dup2(output[1], STDOUT_FILENO);
    ::execl(program.c_str(), program.c_str(), "batch", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(input[0]);
  ::close(output[1]);
  std::string line = ask("kill", "Sam: hi\nDod:", runtime_.runner).dump() + "\n";
  ASSERT_EQ(::write(input[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));

  // Read until the answer: the host is loaded then, and the app still waits for more input.
  std::string printed;
  char buffer[4096];
  while (printed.find("{\"line\":1") == std::string::npos) {
    ssize_t got = ::read(output[0], buffer, sizeof buffer);
    ASSERT_GT(got, 0) << printed;
    printed.append(buffer, static_cast<size_t>(got));
  }
  std::vector<pid_t> hosts;
  // Each thread's children file lists the processes it started. Exactly one child is expected, and
  // it is taken as the host.
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(app) + "/task")) {
    std::ifstream children(task.path() / "children");
    for (pid_t child; children >> child;) hosts.push_back(child);
  }
  ASSERT_EQ(hosts.size(), 1u) << "one host runs while the app lives";

  ::kill(app, SIGKILL);
  ::waitpid(app, nullptr, 0);
  ::close(input[1]);
  ::close(output[0]);
  bool gone = false;
  // Polls for up to 250 × 20 ms, about 5 seconds.
  for (int i = 0; i < 250 && !gone; ++i) {
    gone = process_gone(hosts[0]);
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(gone) << "the host outlived the app";
  // Kills a host that is still running so that it does not outlive the test.
  if (!gone)
    ::kill(hosts[0], SIGKILL);
}

}  // namespace
