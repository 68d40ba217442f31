#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

// What the app says to a model server, the resident host or one on another computer: the
// completion request, the stream of server-sent events that answers it, and the figures the
// last events carry. Pure functions.

namespace pennowl::runtime {

// How a server is spoken to: llama.cpp's own completion endpoint (the resident host, or a
// llama-server elsewhere), or the completion endpoint of an OpenAI-compatible server.
enum class CompletionApi { llama, openai };

// The prediction limit of a reply, the runner's own.
inline constexpr int k_reply_prediction_limit = 600;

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
  int prediction_limit = k_reply_prediction_limit;
};

// The body of one completion request: the whole prompt, the prediction limit and the runner's
// stop text, prompt reuse on, streamed, on the options' slot, and the text taken as it is,
// whatever bytes the model writes. Sampling is left to the host, whose defaults are the one-shot
// runner's (both read the same defaults and the model's own recommendations).
Json completion_request(const std::string& prompt, const CompletionOptions& options = {});

// The body for a model server on another computer, in its api: for llama.cpp the request above
// on whichever slot the server picks, with the model's name (when given) and prompt progress on, so
// that a long prompt does not look like a server that stopped answering; for an OpenAI-compatible
// server `model`, `prompt`, `max_tokens`, `stop`, `stream` and the usage figures asked for.
Json server_completion_request(CompletionApi api, const std::string& prompt,
                               const std::string& model,
                               int prediction_limit = k_reply_prediction_limit);

// The endpoint of a completion, below the server's address.
std::string_view completion_path(CompletionApi api);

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

// Why an event gave no piece of text.
struct EventFault {
  enum class Kind {
    server_error,   // the server reports an error; `text` is its message
    not_an_answer,  // not what this api's completion stream sends
  };
  Kind kind;
  std::string text;
};

// A llama.cpp event ({"content", "stop", "timings"}).
std::expected<CompletionEvent, EventFault> parse_completion_event(std::string_view data);

// An OpenAI-compatible event ({"choices": [{"text", "finish_reason"}], "usage"} or "[DONE]").
// llama-server's "timings" are read when present, and win over the usage counts.
std::expected<CompletionEvent, EventFault> parse_openai_event(std::string_view data);

std::expected<CompletionEvent, EventFault> parse_event(CompletionApi api, std::string_view data);

// The message of an error answer body ({"error": {"message": …}}, or {"message": …} as some
// OpenAI-compatible servers send it), or the body itself cut short.
std::string error_answer_message(std::string_view body);

}  // namespace pennowl::runtime
