// The cost of one page call in process: read the request, decode and run a trivial main command,
// write the answer. The baseline does the reading and writing alone.
#include <benchmark/benchmark.h>

#include <string>

#include "app/commands.hpp"
#include "core/events.hpp"
#include "core/json.hpp"

namespace {

using namespace pennowl;

const std::string k_request = R"({"command":"stop_heartbeat","args":{}})";

std::string answer_text(const app::CommandResult& result) {
  Json answer = Json::object();
  if (result) {
    answer["ok"] = *result;
  } else {
    answer["error"] = result.error();
  }
  return encode_json(answer);
}

// Runs posted work at once, so the measurement is the call and not a thread hop.
class InlineExecutor final : public app::Executor {
 public:
  void post(std::function<void()> work) override { work(); }
};

void BM_ReadAndWriteOnly(benchmark::State& state) {
  for (auto _ : state) {
    Json request = Json::parse(k_request);
    Json answer = Json::object();
    answer["ok"] = request["command"];
    benchmark::DoNotOptimize(encode_json(answer));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadAndWriteOnly);

void BM_RunCommand(benchmark::State& state) {
  auto events = std::make_shared<core::NullEventSink>();
  for (auto _ : state) {
    Json request = Json::parse(k_request);
    const app::Command* command = app::find_command(request["command"].get<std::string>());
    std::string text = answer_text(app::run_command(*command, request["args"], events));
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RunCommand);

void BM_Dispatch(benchmark::State& state) {
  auto events = std::make_shared<core::NullEventSink>();
  InlineExecutor main;
  for (auto _ : state) {
    Json request = Json::parse(k_request);
    std::string text;
    app::dispatch(request["command"].get<std::string>(), std::move(request["args"]), main, events,
                  [&text](app::CommandResult result) { text = answer_text(result); });
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Dispatch);

}  // namespace

BENCHMARK_MAIN();
