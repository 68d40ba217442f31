#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

// What the model host and the app say to each other: the completion request, the stream of
// server-sent events that answers it, and the figures the last event carries. Pure functions.

namespace pennowl::runtime {

// The host's two slots, one per kind of request, so that a task run never takes the place of
// the chat's reading.
enum class HostSlot { chat = 0, tasks = 1 };

struct CompletionOptions {
  HostSlot slot = HostSlot::chat;
  // No chunk reuse: text that only moved is read again (reused text keeps the attention it was
  // read with, which is close to but not the same as reading it again).
  bool exact = false;
  // Read the prompt and write no reply (a read-ahead).
  bool read_only = false;
};

// The body of one completion request: the whole prompt, the runner's fixed prediction limit
// and stop text, prompt reuse on, streamed, on the options' slot, and the text taken as it is,
// whatever bytes the model writes. Sampling is left to the host, whose defaults are the one-shot
// runner's (both read the same defaults and the model's own recommendations).
Json completion_request(const std::string& prompt, const CompletionOptions& options = {});

// Splits a server-sent event stream into the data of its events, however the bytes are cut.
// Comment lines (the host's keep-alive pings) and fields other than "data" are skipped.
class EventStreamParser {
 public:
  // The data of each event that the new bytes complete, in order.
  std::vector<std::string> feed(std::string_view bytes);

 private:
  std::string pending_;
  std::string data_;
  bool has_data_ = false;
};

// Prompt figures of one finished completion, as the host measured them.
struct CompletionFigures {
  std::int64_t read_tokens = 0;    // prompt tokens read in this call
  std::int64_t reused_tokens = 0;  // tokens taken over from the previous call's prompt
  double prompt_ms = 0;
  double predicted_ms = 0;
  std::int64_t generated_tokens = 0;
  // Where the call ran ("llvmpipe · 23 of 23 layers", "CPU"): not in the host's answer, the
  // model host adds it from what its load logged.
  std::string placement;
};

// One streamed event: the next piece of text, whether it was the last, the figures of the last.
struct CompletionEvent {
  std::string content;
  bool last = false;
  std::optional<CompletionFigures> figures;
};

// The event, or the host's own error message when the event reports an error (or is not what a
// completion stream sends).
std::expected<CompletionEvent, std::string> parse_completion_event(std::string_view data);

// The message of an error answer body ({"error": {"message": …}}), or the body itself cut short.
std::string error_answer_message(std::string_view body);

}  // namespace pennowl::runtime
