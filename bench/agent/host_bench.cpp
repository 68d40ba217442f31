// The kept-loaded model host against the one-shot runner, in one run, through the same command
// table the page uses, with a model of realistic size (scripts/make-test-model --realistic):
// a chat of 20 exchanges that fills the prompt to its 14,000-character cap, and the second
// message of a conversation, whose reply uses one file tag (two model calls).
//   - the whole message, and the continuation call alone (from the file tag's activity event to
//     the answer), host time over one-shot time;
//   - the time to the first visible reply text against the one-shot time to the whole reply;
//   - from stop_reply to ask_agent's answer;
//   - this process's resident memory after the host is unloaded against before it was loaded.
// usage: host_bench MODEL RUNNER [STOPS]
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/commands.hpp"
#include "app/executor.hpp"
#include "platform/process.hpp"
#include "runtime/host/model_host.hpp"
#include "runtime/runtime.hpp"
#include "temp_folder.hpp"

namespace {

using namespace pennowl;
using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

// Every event with the time it came, and a way to wait for one.
class TimedEvents final : public core::EventSink {
 public:
  struct Event {
    std::string name;
    Json payload;
    Clock::time_point at;
  };

  void emit(std::string_view name, const Json& payload) override {
    {
      std::lock_guard lock(mutex_);
      events_.push_back({std::string(name), payload, Clock::now()});
    }
    changed_.notify_all();
  }

  size_t mark() {
    std::lock_guard lock(mutex_);
    return events_.size();
  }

  // The first event from `from` on that satisfies `wanted`, waiting for it.
  template <typename Wanted>
  Event wait_for(size_t from, Wanted wanted) {
    std::unique_lock lock(mutex_);
    for (;;) {
      for (size_t i = from; i < events_.size(); ++i) {
        if (wanted(events_[i]))
          return events_[i];
      }
      changed_.wait(lock);
    }
  }

  template <typename Wanted>
  std::optional<Event> find(size_t from, Wanted wanted) {
    std::lock_guard lock(mutex_);
    for (size_t i = from; i < events_.size(); ++i) {
      if (wanted(events_[i]))
        return events_[i];
    }
    return std::nullopt;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
};

struct Answer {
  app::CommandResult result;
  Clock::time_point at;
};

class App {
 public:
  std::future<Answer> send(std::string name, Json arguments) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    app::dispatch(name, std::move(arguments), main_, events_, [promise](app::CommandResult result) {
      promise->set_value(Answer{std::move(result), Clock::now()});
    });
    return future;
  }
  Answer call(std::string name, Json arguments) {
    return send(std::move(name), std::move(arguments)).get();
  }
  TimedEvents& events() { return *events_; }

 private:
  app::SerialExecutor main_;
  std::shared_ptr<TimedEvents> events_ = std::make_shared<TimedEvents>();
};

// The page's prompt: `exchanges` earlier exchanges of about 700 characters, then the question.
std::string chat_prompt(int exchanges, const std::string& question) {
  std::string prompt;
  for (int i = 0; i < exchanges; ++i) {
    prompt += fmt::format(
        "Sam: Here is note {} of my garden diary. The tomatoes along the south fence grew another "
        "hand's width this week, the beans need a second trellis, and the pumpkin leaves show a "
        "few pale spots after the rain. I moved the basil into the shade and watered the herbs "
        "twice. What should I keep an eye on?\nDod: Keep watching the pale spots on the pumpkin "
        "leaves for a few days, because mildew likes damp weather; water at the roots in the "
        "morning, give the beans their trellis soon, and note how fast the tomatoes grow so we "
        "can compare with last year.\n",
        i + 1);
  }
  return prompt + "Sam: " + question + "\nDod:";
}

struct Message {
  double whole = 0;         // dispatch to answer
  double continuation = 0;  // file activity to answer
  double first_text = -1;   // dispatch to the first non-empty reply_progress
  std::string answer;
};

Message ask(App& app, const Json& base, const std::string& prompt, int keep_minutes,
            const std::string& id) {
  Json arguments = base;
  arguments["prompt"] = prompt;
  arguments["keepLoadedMinutes"] = keep_minutes;
  arguments["requestId"] = id;
  size_t mark = app.events().mark();
  auto start = Clock::now();
  Answer answer = app.call("ask_agent", arguments);
  Message message;
  message.whole = Seconds(answer.at - start).count();
  message.answer = answer.result ? answer.result->dump() : "error: " + answer.result.error();
  if (auto activity = app.events().find(
          mark, [](const TimedEvents::Event& e) { return e.name == "file_activity"; })) {
    message.continuation = Seconds(answer.at - activity->at).count();
  }
  if (auto text = app.events().find(mark, [&](const TimedEvents::Event& e) {
        return e.name == "reply_progress" && e.payload["requestId"] == id &&
               !e.payload["text"].get<std::string>().empty();
      })) {
    message.first_text = Seconds(text->at - start).count();
  }
  return message;
}

std::uint64_t own_resident_bytes() {
  return platform::resident_memory_bytes(::getpid()).value_or(0);
}

void report(const char* what, double value, double baseline, const char* target) {
  std::printf("%-44s %9.2f s against %9.2f s   ratio %.3f %s\n", what, value, baseline,
              value / baseline, target);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: host_bench MODEL RUNNER [STOPS]\n");
    return 2;
  }
  int stops = argc > 3 ? std::atoi(argv[3]) : 5;
  testing::ScopedDataDir data;
  testing::TemporaryFolder work;
  testing::write_file(work / "notes.txt", "Water the pumpkins at dawn.\n");
  runtime::enable_model_host();
  App app;
  app.call("set_names", Json{{"assistant", "Dod"}, {"user", "Sam"}});
  Json base{{"modelPath", argv[1]},
            {"llamaPath", argv[2]},
            {"allowedFolders", Json::array({work.path().string()})},
            {"webEnabled", false}};

  // The second message of a conversation: the first message and its reply are part of it.
  std::string first = chat_prompt(19, "What is in notes.txt?");
  std::string second =
      chat_prompt(19, "What is in notes.txt?") +
      " Let me look at that file for you.\nSam: And what should I do tomorrow?\nDod:";

  // The first message also warms the file cache, so both ways read the model from memory.
  std::printf("one-shot runner: first and second message\n");
  ask(app, base, first, 0, "once-1");
  std::uint64_t before_load = own_resident_bytes();
  Message once = ask(app, base, second, 0, "once-2");
  std::printf("model host: first message (loads the model), second message\n");
  ask(app, base, first, 10, "host-1");
  Message host = ask(app, base, second, 10, "host-2");

  std::vector<double> stop_ms;
  for (int i = 0; i < stops; ++i) {
    std::string id = fmt::format("stop-{}", i);
    Json arguments = base;
    arguments["prompt"] = second + fmt::format(" Tell me more, part {}.\nDod:", i);
    arguments["keepLoadedMinutes"] = 10;
    arguments["requestId"] = id;
    size_t mark = app.events().mark();
    auto pending = app.send("ask_agent", arguments);
    app.events().wait_for(mark, [&](const TimedEvents::Event& e) {
      return e.name == "reply_progress" && e.payload["requestId"] == id;
    });
    auto stopped_at = Clock::now();
    app.call("stop_reply", Json{{"requestId", id}});
    Answer answer = pending.get();
    stop_ms.push_back(std::chrono::duration<double, std::milli>(answer.at - stopped_at).count());
  }

  Answer status = app.call("model_status", Json::object());
  app.call("unload_model", Json::object());
  for (int i = 0; i < 100; ++i) {
    if (app.call("model_status", Json::object()).result.value()["state"] == "not_loaded")
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::uint64_t after_unload = own_resident_bytes();

  std::printf("\nanswers: one-shot %s\n         host     %s\n", once.answer.c_str(),
              host.answer.c_str());
  std::printf("host while loaded: %s\n\n", status.result ? status.result->dump().c_str() : "?");
  report("whole second message, host / one-shot", host.whole, once.whole, "(target <= 0.45)");
  report("continuation call alone, host / one-shot", host.continuation, once.continuation,
         "(target <= 0.1)");
  report("first visible text (host) / whole reply", host.first_text, once.whole, "");
  std::printf("%-44s %9.2f s (host), %.2f s (one-shot)\n", "first visible text", host.first_text,
              once.first_text);
  std::sort(stop_ms.begin(), stop_ms.end());
  std::printf("%-44s median %.1f ms, worst %.1f ms of %zu (target <= 300 ms)\n",
              "stop_reply to ask_agent's answer", stop_ms[stop_ms.size() / 2], stop_ms.back(),
              stop_ms.size());
  double difference_mib =
      (static_cast<double>(after_unload) - static_cast<double>(before_load)) / 1048576.0;
  std::printf(
      "%-44s %.1f MiB before loading, %.1f MiB after unloading: %+.1f MiB (target "
      "within 10 MiB)\n",
      "resident memory of the app", before_load / 1048576.0, after_unload / 1048576.0,
      difference_mib);
  runtime::shut_down_model_host();
  std::fflush(stdout);
  _exit(0);
}
