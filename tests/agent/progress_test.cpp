/*
 * Tests three pieces of reply streaming. reply_so_far takes the text already shown, a partial
 * model output and the speaker's name, and returns only what the finished reply is sure to show.
 * ProgressReporter turns successive texts into throttled "reply_progress" payloads on a sink,
 * timed by a stepped clock. RunningRequests hands out a handle per request, optionally named, and
 * stop cancels the matching handles' signals.
 */
#include "agent/progress.hpp"

#include <gtest/gtest.h>

#include "agent/requests.hpp"
#include "agent/tags.hpp"
#include "agent_test_support.hpp"
#include "runtime/runner/runner.hpp"

namespace pennowl::agent {
namespace {

using pennowl::testing::SteppedClock;
using testing::RecordingSink;

// What the finished reply of one model call shows.
std::string final_reply(std::string_view output) {
  // The finished reply is built by cleaning runner output for the speaker "Dod" first and model
  // text second; the growing-reply test compares every prefix against this.
  std::string cleaned = clean_model_text(runtime::clean_runner_output(output, "Dod"));
  // Text carrying a web marker is made visible through the web-specific path; everything else goes
  // through visible_text.
  return has_web_marker(cleaned) ? web_visible_text(cleaned) : visible_text(cleaned);
}

TEST(ReplySoFar, ShowsWhatTheFinishedReplyWouldAndHoldsBackWhatHasBegun) {
  struct Case {
    std::string earlier;
    std::string output;
    std::string expected;
  };
  // Unfinished tags, a partial speaker name, the start of another speaker's line and a partial
  // "---" separator are all held back. A non-empty earlier text is joined to new text by one blank
  // line.
  const Case cases[] = {
      {"", "Dod: Let me look", "Let me look"},
      {"", "Do", ""},  // may become the speaker's name
      {"", "\x1b[1mBold\x1b[0m so far", "Bold so far"},
      {"", "Hello. [READ_FI", "Hello."},
      {"", "Hello. [READ_FILE: notes", "Hello."},
      {"", "Hello. [READ_FILE: notes.txt]", "Hello."},
      {"", "Hello. [see below", "Hello. [see below"},  // not a tag
      {"", "Sure [THOUGHT: a nice", "Sure"},
      {"", "Sure [THOUGHT: a nice day]", "Sure"},
      {"", "Saving. [WRITE_FILE: a.txt]\nhello wor", "Saving."},
      {"", "Hi there.\nUse", "Hi there."},
      {"", "Hi there.\nUser: next", "Hi there."},
      {"", "Fine.\nDo", "Fine."},
      {"", "Fine.\nDod: and more", "Fine."},
      {"", "Answer.\n--", "Answer."},
      {"", "Answer.\n---\nnotes", "Answer."},
      {"", "Let me check. [SEARCH: weather in", "Let me check."},
      {"Let me look.", "Dod: It says hi", "Let me look.\n\nIt says hi"},
      {"Let me look.", "", "Let me look."},
      {"Let me look.", "[READ_FILE: a", "Let me look."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reply_so_far(c.earlier, c.output, "Dod"), c.expected)
        << "earlier: " << c.earlier << "\noutput: " << c.output;
  }
}

TEST(ReplySoFar, NeverShowsMoreThanTheFinishedReplyWhileItGrows) {
  const std::string outputs[] = {
      "Let me look at that file for you. [READ_FILE: notes.txt]",
      "Here it is. [WRITE_FILE: list.md]\n- milk\n- [ ] eggs\n[END_FILE] Saved. [THOUGHT: done]",
      "Dod: Sure thing!\nUser: thanks\nDod: welcome",
      "Noted. [UPDATE_GROWTH: Sam likes owls] [UPDATE_SOUL: I am careful]",
  };
  for (const std::string& output : outputs) {
    std::string finished = final_reply(output);
    // Lengths run from 0 through the full size inclusive, so every byte-prefix of the output, even
    // one ending inside a tag, must show a prefix of the finished reply.
    for (size_t length = 0; length <= output.size(); ++length) {
      std::string shown = reply_so_far("", output.substr(0, length), "Dod");
      EXPECT_TRUE(finished.starts_with(shown)) << "after " << length << " bytes of\n"
                                               << output << "\nshows\n"
                                               << shown;
    }
    EXPECT_EQ(reply_so_far("", output, "Dod"), finished);
  }
}

TEST(ProgressReporter, SendsOnlyChangesAtMostOneUpdatePerIntervalAndSettlesAtOnce) {
  RecordingSink sink;
  SteppedClock clock;
  ProgressReporter reporter(sink, std::string("r1"), clock);
  reporter.update("");  // nothing shown yet: nothing to send
  reporter.update("Hel");
  clock.sleep_for(std::chrono::milliseconds(20));
  // At 20 ms this is rejected, while 50 ms (the next update) passes, so the interval lies between
  // those. The rejected "Hello" is not queued for later.
  reporter.update("Hello");  // too soon
  EXPECT_EQ(reporter.shown(), "Hel");
  clock.sleep_for(std::chrono::milliseconds(30));
  reporter.update("Hello there");
  // Same text at the same instant: it is neither a change nor past the interval.
  reporter.update("Hello there");
  clock.sleep_for(std::chrono::milliseconds(100));
  reporter.update("Hello there");  // unchanged
  std::vector<Json> expected{Json::parse(R"({"requestId":"r1","text":"Hel"})"),
                             Json::parse(R"({"requestId":"r1","text":"Hello there"})")};
  EXPECT_EQ(sink.payloads("reply_progress"), expected);
  EXPECT_EQ(reporter.shown(), "Hello there");

  // A settled text goes out at once, inside the interval too, and the reply never waits for it;
  // the interval then counts from it.
  clock.sleep_for(std::chrono::milliseconds(100));
  // 100 ms after the last send this goes out as a normal update, so the settle 10 ms later falls
  // inside the interval.
  reporter.update("Hello there, Sam");
  clock.sleep_for(std::chrono::milliseconds(10));
  // The test's own sleeps were recorded too; clearing them leaves only pauses taken by the
  // reporter for the check below.
  clock.pauses.clear();
  reporter.settle("Hello there, Sam. Let me look.");
  reporter.settle("Hello there, Sam. Let me look.");       // unchanged
  reporter.update("Hello there, Sam. Let me look. Done");  // too soon after the settled text
  EXPECT_TRUE(clock.pauses.empty()) << "the reporter held up the reply";
  expected.push_back(Json::parse(R"({"requestId":"r1","text":"Hello there, Sam"})"));
  expected.push_back(Json::parse(R"({"requestId":"r1","text":"Hello there, Sam. Let me look."})"));
  EXPECT_EQ(sink.payloads("reply_progress"), expected);

  RecordingSink anonymous;
  // Without an id the payload still carries requestId, as JSON null.
  ProgressReporter without_id(anonymous, std::nullopt, clock);
  without_id.update("x");
  EXPECT_EQ(anonymous.payloads("reply_progress"),
            std::vector<Json>{Json::parse(R"({"requestId":null,"text":"x"})")});
}

TEST(RunningRequests, StopReachesTheNamedRequestsOrAll) {
  RunningRequests requests;
  auto a = requests.begin(std::string("a"));
  // Two handles may share an id, and stopping that id cancels both.
  auto a_again = requests.begin(std::string("a"));
  auto b = requests.begin(std::string("b"));
  auto unnamed = requests.begin(std::nullopt);

  ASSERT_TRUE(requests.stop(std::string("a")));
  ASSERT_TRUE(requests.stop(std::string("a")));  // twice is harmless
  EXPECT_TRUE(a->signal().cancelled());
  EXPECT_TRUE(a_again->signal().cancelled());
  EXPECT_FALSE(b->signal().cancelled());
  EXPECT_FALSE(unnamed->signal().cancelled());

  auto unknown = requests.stop(std::string("zzz"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(),
            "No reply with that id is being written; it may have finished already.");
  // Dropping the handle ends the request, so its id is no longer found by stop.
  b.reset();  // finished
  EXPECT_FALSE(requests.stop(std::string("b")));

  // With no id, stop cancels every running request, unnamed ones included. It succeeds even when
  // none remain.
  ASSERT_TRUE(requests.stop(std::nullopt));
  EXPECT_TRUE(unnamed->signal().cancelled());
  unnamed.reset();
  a.reset();
  a_again.reset();
  EXPECT_TRUE(requests.stop(std::nullopt));  // nothing running: nothing to do
}

}  // namespace
}  // namespace pennowl::agent
