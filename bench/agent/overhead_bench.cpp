// The core's own cost of one chat request: a request whose runner answers at once and whose
// four model calls each carry file tags, against starting the same four runner processes with
// the same argument lists directly. The difference is what the request adds around the runner.
#include <stdlib.h>

#include <chrono>

#include <benchmark/benchmark.h>

#include "agent/agent.hpp"
#include "agent/services.hpp"
#include "fake_runner_setup.hpp"
#include "platform/process.hpp"
#include "temp_folder.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
using namespace pennowl;

// Points new temporary folders at another base for its lifetime.
class TemporaryFolderBase {
 public:
  explicit TemporaryFolderBase(const char* base) {
    if (const char* old = std::getenv("TMPDIR"); old != nullptr)
      previous_ = old;
    if (base != nullptr && std::filesystem::is_directory(base))
      setenv("TMPDIR", base, 1);
  }
  ~TemporaryFolderBase() {
    if (previous_) {
      setenv("TMPDIR", previous_->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }

 private:
  std::optional<std::string> previous_;
};

// The real services with the web switched off and the time spent in model calls measured.
class NoWeb final : public agent::AgentServices {
 public:
  double model_seconds = 0;

  std::expected<std::string, std::string> run_model(const agent::AgentRun& run,
                                                    const std::string& prompt) override {
    auto start = Clock::now();
    auto reply = agent::AgentServices::run_model(run, prompt);
    model_seconds += std::chrono::duration<double>(Clock::now() - start).count();
    return reply;
  }
  std::expected<std::string, std::string> web_search(const std::string&) override {
    return std::unexpected(std::string("offline"));
  }
  std::expected<std::string, std::string> read_web_page(const std::string&) override {
    return std::unexpected(std::string("offline"));
  }
};

// Argument 0 keeps the folders in memory (/dev/shm), which measures the core's own work;
// argument 1 uses the system's temporary folder, where every saved file is flushed to disk.
void BM_RequestOverhead(benchmark::State& state) {
  TemporaryFolderBase base(state.range(0) == 0 ? "/dev/shm" : nullptr);
  testing::ScopedDataDir data;
  testing::FakeRunnerSetup runner;
  testing::TemporaryFolder work;
  testing::write_file(work / "a.txt", std::string(3000, 'a'));
  testing::write_file(work / "model.gguf", "model");
  // Every call reads and writes; the first call's write is held back, later calls' writes run,
  // so the request makes all four calls.
  runner.set_rules(json::array(
      {{{"stdout",
         "Working on it. [READ_FILE: a.txt]\n[WRITE_FILE: out.txt]\nresult\n[END_FILE]"}}}));

  agent::AskAgentRequest request;
  request.prompt = "Sam: please tidy a.txt\nDod:";
  request.model_path = (work / "model.gguf").string();
  request.llama_path = runner.cpu_program().string();
  request.allowed_folders = std::vector<std::string>{work.path().string()};
  core::NullEventSink events;
  NoWeb services;

  // One recorded request gives the runner invocations to replay.
  if (!agent::ask_agent(request, events, services)) {
    state.SkipWithError("the request failed");
    return;
  }
  auto calls = runner.calls();
  if (calls.size() != 4) {
    state.SkipWithError("expected four model calls");
    return;
  }
  unsetenv("PENNOWL_FAKE_RUNNER_RECORD");  // neither side pays for recording

  double request_seconds = 0;
  double replay_seconds = 0;
  services.model_seconds = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    auto reply = agent::ask_agent(request, events, services);
    auto middle = Clock::now();
    for (const auto& arguments : calls) {
      platform::ProcessOptions options;
      options.program = testing::FakeRunnerSetup::program();
      options.arguments = arguments;
      auto finished = platform::run_process(options);
      benchmark::DoNotOptimize(finished);
    }
    auto end = Clock::now();
    benchmark::DoNotOptimize(reply);
    request_seconds += std::chrono::duration<double>(middle - start).count();
    replay_seconds += std::chrono::duration<double>(end - middle).count();
    state.SetIterationTime(std::chrono::duration<double>(middle - start).count());
  }
  double n = static_cast<double>(state.iterations());
  state.counters["request_ms"] = request_seconds / n * 1000;
  state.counters["runner_only_ms"] = replay_seconds / n * 1000;
  // Against the replay of the same four runner processes, and, less noisy on a busy machine,
  // the request's time outside its model calls.
  state.counters["overhead_ms"] = (request_seconds - replay_seconds) / n * 1000;
  state.counters["outside_model_calls_ms"] = (request_seconds - services.model_seconds) / n * 1000;
}
BENCHMARK(BM_RequestOverhead)
    ->ArgName("on_disk")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(40);

}  // namespace

BENCHMARK_MAIN();
