// Chat messages in this process with the model kept loaded by the real llama-server and the
// scripted test model, with the clock in the test's hands: how much of each prompt the host reads
// again when the conversation slides past the prompt cap or the minute turns. The host reuses
// what it read only from the first place where the new prompt matches it, so text that changes
// in front of the conversation, or a kept end that starts with tokens the host never saw, costs
// a reading of everything after it.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent/agent.hpp"
#include "agent/services.hpp"
#include "doubles.hpp"
#include "platform/utf8.hpp"
#include "real_runtime.hpp"
#include "runtime/host/model_host.hpp"
#include "temp_folder.hpp"

namespace pennowl::agent {
namespace {

using pennowl::testing::RealRuntime;
using pennowl::testing::RecordingSink;
using pennowl::testing::ScopedDataDir;

// The real operations, but the time is the test's.
class ClockedServices final : public AgentServices {
 public:
  platform::TimePoint now() override { return now_; }
  platform::TimePoint now_;
};

constexpr std::string_view k_words[] = {"the", "river", "owls", "sleep", "in",    "a",
                                        "oak", "and",   "hunt", "near",  "barn",  "moon",
                                        "low", "over",  "mice", "run",   "under", "wings"};

// The next of a run of numbers that never repeats within a paragraph, from a seed.
std::uint32_t next_number(std::uint32_t& state) {
  state = state * 1664525u + 1013904223u;
  return state >> 16;
}

// A paragraph of `length` characters of plain words, different for every `seed` and never
// repeating itself (so the host cannot reuse it from another place), as a pasted text.
std::string paragraph(int seed, size_t length) {
  std::string text = fmt::format("Owl number {} said", seed);
  std::uint32_t state = 2654435761u * static_cast<std::uint32_t>(seed);
  while (text.size() < length)
    text += fmt::format(" {}", k_words[next_number(state) % std::size(k_words)]);
  text.resize(length);
  return text;
}

// One "word" of `length` letters with no space, different for every `seed` (a long address or
// name pasted into the chat): syllables, so that it takes about as many tokens as prose.
std::string long_word(int seed, size_t length) {
  constexpr std::string_view k_syllables[] = {"ka", "lo", "mi", "ne", "ru", "ta", "vo", "shi"};
  std::string text;
  std::uint32_t state = 2166136261u ^ static_cast<std::uint32_t>(seed);
  while (text.size() < length) text += k_syllables[next_number(state) % std::size(k_syllables)];
  return text;
}

// The prompt of message `number` of a chat that slides by one exchange a message, as the page
// builds it: the last twelve lines, the person's newest one last, then the companion's label.
// The person's lines are `line(i)`, the companion's what the scripted model answered.
std::string chat_prompt(int number, const std::function<std::string(int)>& line) {
  std::string prompt =
      "Continue this conversation with one reply from Dod. Only write Dod's reply.\n\n";
  for (int i = 2 * number + 1; i <= 2 * number + 12; ++i) {
    prompt += i % 2 == 0 ? fmt::format("User: {}\n", line(i))
                         : "Dod: Let me look at that file for you.\n";
  }
  return prompt + "Dod:";
}

// One host for the whole suite, as in the app: the process-wide host is enabled once.
class HostPrompt : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    data_ = std::make_unique<ScopedDataDir>();
    runtime::enable_model_host();
  }
  static void TearDownTestSuite() {
    runtime::shut_down_model_host();
    data_.reset();
  }

  void SetUp() override {
    runtime_ = RealRuntime::find();
    if (!runtime_.has_programs())
      GTEST_SKIP() << "the runner and host are not built; run scripts/build-runner";
    ASSERT_TRUE(runtime_.has_models()) << "run scripts/make-test-model";
    services_.now_ = pennowl::testing::local_time(2026, 12, 11, 19, 5, 10);
  }

  // Sends one message and gives the share of its prompt that the first model call read.
  double first_call_read_share(const std::string& prompt, bool web_enabled = true,
                               bool at_the_cap = true) {
    auto figures = std::make_shared<RecordingSink>();
    AskAgentRequest request;
    request.prompt = prompt;
    request.model_path = runtime_.tiny_model.string();
    request.llama_path = runtime_.runner.string();
    request.request_id = fmt::format("m{}", ++sent_);
    request.status_events = figures;
    request.web_enabled = web_enabled;
    RecordingSink events;
    auto reply = ask_agent(request, events, services_);
    EXPECT_TRUE(reply) << reply.error();
    for (const Json& call : figures->payloads("model_call")) {
      if (call["index"] != 0)
        continue;
      EXPECT_EQ(call["device"], "CPU") << "the tests run the host on the processor";
      double read = call["read_tokens"].get<double>();
      double reused = call["reused_tokens"].get<double>();
      if (at_the_cap) {
        EXPECT_GT(read + reused, 2500) << "the prompt is at the cap";
      }
      return read / (read + reused);
    }
    ADD_FAILURE() << "no model_call event";
    return 1;
  }

  // Has the host read ahead the draft the page sends while the field is empty or being typed.
  void read_ahead_draft(const std::string& prompt) {
    AskAgentRequest request;
    request.prompt = prompt;
    request.model_path = runtime_.tiny_model.string();
    request.llama_path = runtime_.runner.string();
    auto read = read_ahead(request, services_);
    EXPECT_TRUE(read) << read.error();
  }

  static inline std::unique_ptr<ScopedDataDir> data_;
  RealRuntime runtime_;
  ClockedServices services_;
  int sent_ = 0;
};

TEST_F(HostPrompt, AChatOfLongLinesAtTheCapReadsOnlyWhatIsNew) {
  struct Case {
    const char* name;
    std::function<std::string(int)> line;
    double most_read;
  };
  const Case cases[] = {
      // With these lengths the kept end starts more than 1000 characters before a line feed, as
      // it did for the pasted paragraphs of 1750 characters that showed the fault.
      {"lines of 1750 characters", [](int i) { return paragraph(i, 1750); }, 0.2},
      {"lines of 1800 characters", [](int i) { return paragraph(i, 1800); }, 0.2},
      // The new line alone is a quarter of the prompt's tokens.
      {"lines of one 3000-character word", [](int i) { return long_word(i, 3000); }, 0.3},
  };
  for (const Case& c : cases) {
    for (int message = 0; message < 4; ++message) {
      double share = first_call_read_share(chat_prompt(message, c.line));
      if (message >= 2) {
        EXPECT_LE(share, c.most_read) << c.name << ", message " << message;
      }
    }
  }
}

// Right after a reply the page reads ahead the next prompt with the field still empty: without
// the pasted line it lies below the cap, the message itself above it (with lines of 1500
// characters the draft's prompt has about 13500 characters, the message's 15000).
TEST_F(HostPrompt, ADraftBelowTheCapBetweenMessagesAboveItCostsNoFullReading) {
  auto line = [](int i) { return paragraph(i, 1500); };
  for (int message = 0; message < 4; ++message) {
    int newest = 2 * message + 12;
    read_ahead_draft(chat_prompt(message, [&](int i) { return i == newest ? "" : line(i); }));
    double share = first_call_read_share(chat_prompt(message, line));
    if (message >= 2) {
      EXPECT_LE(share, 0.2) << "message " << message;
    }
  }
}

// With lines of 1750 characters the draft read right after a reply lies above the cap as well,
// and its kept end starts earlier than the message's did: the page's window of twelve lines has
// moved on by the reply and the empty line, so the draft keeps less of the conversation and the
// tail reaches back into the text before it, which the host never read after the head. The
// draft is sent as a message here, to see what its reading costs.
TEST_F(HostPrompt, ADraftAboveTheCapAfterEachReplyReadsOnlyWhatIsNew) {
  auto line = [](int i) { return paragraph(i, 1750); };
  for (int message = 0; message < 4; ++message) {
    int newest = 2 * message + 12;
    double draft = first_call_read_share(
        chat_prompt(message, [&](int i) { return i == newest ? "" : line(i); }));
    double sent = first_call_read_share(chat_prompt(message, line));
    if (message >= 2) {
      EXPECT_LE(draft, 0.2) << "the draft before message " << message;
      EXPECT_LE(sent, 0.2) << "message " << message;
    }
  }
}

TEST_F(HostPrompt, ANewMinuteCostsOnlyTheNewestLine) {
  struct Case {
    const char* name;
    size_t line_length;
    bool web_enabled;
    bool at_the_cap;
  };
  // Below the cap the conversation follows the tools; at the cap it is in the kept end.
  const Case cases[] = {
      {"at the cap", 1750, false, true},
      {"below the cap", 740, true, false},
  };
  for (const Case& c : cases) {
    auto ask = [&](int number) {
      auto line = [&](int i) { return paragraph(i, c.line_length); };
      return first_call_read_share(chat_prompt(number, line), c.web_enabled, c.at_the_cap);
    };
    services_.now_ = pennowl::testing::local_time(2026, 12, 11, 19, 5, 10);
    for (int message = 0; message < 2; ++message) ask(message);
    services_.now_ += std::chrono::seconds(10);
    double within_the_minute = ask(2);
    services_.now_ += std::chrono::seconds(10);
    ask(3);
    services_.now_ += std::chrono::seconds(40);  // 19:06:10
    double a_minute_later = ask(4);
    EXPECT_LE(a_minute_later, within_the_minute + 0.1) << c.name;
  }
}

}  // namespace
}  // namespace pennowl::agent
