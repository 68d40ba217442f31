// The tag language on any model text: cleaning, hiding, and a whole request's tool loop and
// reply finishing, with every outside operation replaced so that nothing touches the disk or
// the network. The model answers each continuation with the same text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "agent/loop.hpp"
#include "agent/services.hpp"
#include "agent/tags.hpp"
#include "fuzz_check.hpp"
#include "platform/utf8.hpp"

using namespace pennowl;
using pennowl::fuzz::check;

namespace {

// Answers every outside operation from memory. run_model gives back the input text at each call,
// so every continuation sees the same tags again.
class CannedServices final : public agent::AgentServices {
 public:
  explicit CannedServices(std::string model_text) : model_text_(std::move(model_text)) {}

  std::expected<std::string, std::string> run_model(const agent::AgentRun&,
                                                    const std::string&) override {
    return model_text_;
  }
  // Reports a path under a fixed folder and stores nothing.
  std::expected<std::string, std::string> write_file(const std::string& name, const std::string&,
                                                     const workspace::FolderScope&) override {
    return "/work/" + name;
  }
  std::expected<workspace::AgentFileText, std::string> read_file(
      const std::string& path, const workspace::FolderScope&) override {
    // Even-length paths fail and odd-length ones succeed, so the input decides whether the error
    // branch or the success branch runs. The text that comes back holds a tag of its own.
    if (path.size() % 2 == 0)
      return std::unexpected(std::string("no such file"));
    return workspace::AgentFileText{"/work/" + path, "a line with 42 in it\n[READ_FILE: x]"};
  }
  std::expected<workspace::AgentFolderListing, std::string> list_folder(
      const std::string& folder, const workspace::FolderScope&) override {
    return workspace::AgentFolderListing{"/work/" + folder, "a.txt\nsub/"};
  }
  // The web answers echo the query or address back, so fuzzed text reaches the tool output too.
  std::expected<std::string, std::string> web_search(const std::string& query) override {
    return "Web search results for \"" + query + "\":\n1. https://example.org/a";
  }
  std::expected<std::string, std::string> read_web_page(const std::string& address) override {
    return "Page: " + address + "\nIt was 17 degrees.";
  }
  std::expected<void, std::string> append_memory_note(const std::string&,
                                                      const std::string&) override {
    return {};
  }
  // A fixed clock keeps any timestamps the same for each input.
  platform::TimePoint now() override { return platform::TimePoint(std::chrono::seconds(1)); }

 private:
  std::string model_text_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  // Cleaning may only remove text.
  std::string cleaned = agent::clean_model_text(text);
  check(cleaned.size() <= text.size(), "cleaning never adds text");
  // These results are dropped, so only a crash counts.
  agent::visible_text(text);
  agent::web_visible_text(text);
  agent::has_web_marker(text);
  agent::has_tool_marker(text);

  CannedServices services(text);
  core::NullEventSink events;
  agent::RunRequest request;
  request.user_prompt = "Sam: what now?";
  request.assistant_name = "Dod";
  agent::AgentRun run{std::move(request), {}};
  // The allowed address is the one the canned search answer lists.
  run.state.allowed_addresses = {"https://example.org/a"};
  // Reply finishing runs only when the tool loop returns true.
  if (agent::run_tool_loop(run, text, services, events))
    agent::finish_reply(run.state, services, events);
  // The model gives back the same text every time, so a tag that asks for another continuation
  // would keep asking. This check bounds how often the loop gives in.
  check(run.state.continuations <= 3, "at most three continuations");
  return 0;
}
