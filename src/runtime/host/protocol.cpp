/*
 * Builds the streamed completion request bodies for llama.cpp's own endpoint and for
 * OpenAI-compatible servers, and reads what comes back. Bytes from the connection go through
 * EventStreamParser::feed, which yields the data of each finished server-sent event. Each of those
 * goes to parse_event, which picks the reader for the api and turns it into a piece of text, a
 * last flag and, when present, the timing or usage figures. A failed request's body is turned into
 * a message by error_answer_message. Only EventStreamParser keeps state between calls: its
 * unfinished line and unfinished event.
 */
#include "runtime/host/protocol.hpp"

#include <algorithm>

#include "platform/utf8.hpp"

namespace pennowl::runtime {

namespace {

// Sent as the only stop string in both request shapes, so the server ends the reply before this
// text.
constexpr std::string_view k_stop_text = "User:";
// The most that error_answer_message keeps of a raw body when it finds no JSON message in it,
// counted by first_chars.
constexpr size_t k_message_limit = 200;

// The host reads every completion as a chat message while it streams, and its default reader
// refuses text that is not valid UTF-8, failing the whole request ("The model produced output
// that does not match the expected Content-only format") when a model writes such bytes. The
// reply here is the plain text, never the message, so the request brings a reader that accepts
// anything without reading it: one parser that matches the empty text.
constexpr std::string_view k_accept_any_text =
    R"({"parsers":[{"type":"epsilon"}],"rules":{},"root":0})";

// Absent when the value is not an object or has no "error" member. Otherwise it gives the member's
// "message" string, or the member itself when it is a string, or a fixed text, so even {"error":
// 5} counts as an error.
std::optional<std::string> error_message(const Json& value) {
  if (!value.is_object() || !value.contains("error"))
    return std::nullopt;
  const Json& error = value["error"];
  if (error.is_object() && error.contains("message") && error["message"].is_string())
    return error["message"].get<std::string>();
  if (error.is_string())
    return error.get<std::string>();
  return std::string("the model host reported an error");
}

double number_or_zero(const Json& object, const char* key) {
  return object.contains(key) && object[key].is_number() ? object[key].get<double>() : 0.0;
}

std::int64_t count_or_zero(const Json& object, const char* key) {
  return object.contains(key) && object[key].is_number_integer() ? object[key].get<std::int64_t>()
                                                                 : 0;
}

// prompt_n is what was read in this call, cache_n what was taken over, and predicted_n what was
// generated; the two durations are milliseconds.
CompletionFigures figures_of_timings(const Json& timings) {
  CompletionFigures figures;
  figures.read_tokens = count_or_zero(timings, "prompt_n");
  figures.reused_tokens = count_or_zero(timings, "cache_n");
  figures.prompt_ms = number_or_zero(timings, "prompt_ms");
  figures.predicted_ms = number_or_zero(timings, "predicted_ms");
  figures.generated_tokens = count_or_zero(timings, "predicted_n");
  return figures;
}

// The usage counts of an OpenAI-compatible answer: the whole prompt, of which the cached part
// was taken over.
CompletionFigures figures_of_usage(const Json& usage) {
  // The durations stay 0, since usage carries none.
  CompletionFigures figures;
  std::int64_t prompt = count_or_zero(usage, "prompt_tokens");
  if (usage.contains("prompt_tokens_details") && usage["prompt_tokens_details"].is_object())
    figures.reused_tokens = count_or_zero(usage["prompt_tokens_details"], "cached_tokens");
  // Usage counts the whole prompt, while read_tokens means the part read in this call, so the
  // cached part comes off: prompt_tokens 1000 with cached_tokens 800 gives 200 read and 800
  // reused. The clamp keeps a cached count above the prompt from giving a negative read.
  figures.read_tokens = std::max<std::int64_t>(0, prompt - figures.reused_tokens);
  figures.generated_tokens = count_or_zero(usage, "completion_tokens");
  return figures;
}

// The fault for data that is not a JSON object, or not in the shape this api's stream sends.
std::unexpected<EventFault> not_an_answer() {
  return std::unexpected(EventFault{EventFault::Kind::not_an_answer,
                                    "the model host sent something that is not an answer"});
}

}  // namespace

Json completion_request(const std::string& prompt, const CompletionOptions& options) {
  Json request = Json::object();
  request["prompt"] = prompt;
  // A read-ahead asks for zero predicted tokens, so the host only reads the prompt into the slot.
  request["n_predict"] = options.read_only ? 0 : options.prediction_limit;
  request["stop"] = Json::array({k_stop_text});
  // Keeps the slot's reading, so the next request on the same slot reads only the part of the
  // prompt that differs.
  request["cache_prompt"] = true;
  // The enum's value: 0 for chat, 1 for tasks.
  request["id_slot"] = static_cast<int>(options.slot);
  // Without exact the key is left out, and the host's own reuse setting applies.
  if (options.exact)
    request["n_cache_reuse"] = 0;
  request["stream"] = true;
  // Stored as a JSON string holding the grammar, not as a nested object.
  request["chat_parser"] = k_accept_any_text;
  return request;
}

Json server_completion_request(CompletionApi api, const std::string& prompt,
                               const std::string& model, int prediction_limit) {
  if (api == CompletionApi::llama) {
    // Default options but the limit, so the slot, exactness and read-only fields are the defaults;
    // id_slot is then dropped so the remote server chooses its slot.
    Json request = completion_request(prompt, {.prediction_limit = prediction_limit});
    request.erase("id_slot");
    if (!model.empty())
      request["model"] = model;
    request["return_progress"] = true;
    return request;
  }
  // None of the llama.cpp fields (slot, prompt cache, parser) go to an OpenAI-compatible server;
  // the model name is sent only when given.
  Json request = Json::object();
  if (!model.empty())
    request["model"] = model;
  request["prompt"] = prompt;
  request["max_tokens"] = prediction_limit;
  request["stop"] = Json::array({k_stop_text});
  request["stream"] = true;
  // Makes the server send a final chunk with empty choices and the usage counts, which
  // parse_openai_event turns into figures.
  request["stream_options"] = Json{{"include_usage", true}};
  return request;
}

std::string_view completion_path(CompletionApi api) {
  return api == CompletionApi::llama ? "/completion" : "/v1/completions";
}

// Appends the bytes to what the last call left, then takes each complete line in turn. For "data:
// a\ndata: b\n\n" the two data lines are joined into the one event "a\nb". A line whose newline
// has not arrived yet waits in pending_ for the next call.
std::vector<std::string> EventStreamParser::feed(std::string_view bytes) {
  std::vector<std::string> events;
  pending_.append(bytes);
  size_t start = 0;
  for (size_t end; (end = pending_.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string_view line(pending_.data() + start, end - start);
    // Accepts CRLF line ends as well as LF.
    if (line.ends_with('\r'))
      line.remove_suffix(1);
    if (line.empty()) {
      // An event made only of comments or other fields yields nothing, so keep-alive pings never
      // surface; an empty "data:" line still counts and gives an empty event.
      if (has_data_)
        events.push_back(std::move(data_));
      data_.clear();
      has_data_ = false;
      continue;
    }
    if (line.front() == ':')
      continue;
    size_t colon = line.find(':');
    std::string_view field = line.substr(0, colon);
    // A line with no colon is a field name with an empty value.
    std::string_view value = colon == std::string_view::npos ? "" : line.substr(colon + 1);
    if (value.starts_with(' '))
      value.remove_prefix(1);
    if (field != "data")
      continue;
    if (has_data_)
      data_ += '\n';
    data_.append(value);
    has_data_ = true;
  }
  // Drops only the complete lines used; start is just past the last newline found.
  pending_.erase(0, start);
  return events;
}

// Parsing does not throw; is_discarded marks bad JSON. An error member wins over any content. stop
// marks the last event only when it is the boolean true, and a content that is not a string leaves
// the text empty.
std::expected<CompletionEvent, EventFault> parse_completion_event(std::string_view data) {
  Json value = Json::parse(data, nullptr, false);
  if (value.is_discarded() || !value.is_object())
    return not_an_answer();
  if (auto message = error_message(value))
    return std::unexpected(EventFault{EventFault::Kind::server_error, *message});
  if (!value.contains("content") && !value.contains("stop"))
    return not_an_answer();
  CompletionEvent event;
  if (value.contains("content") && value["content"].is_string())
    event.content = value["content"].get<std::string>();
  event.last = value.contains("stop") && value["stop"].is_boolean() && value["stop"].get<bool>();
  if (value.contains("timings") && value["timings"].is_object())
    event.figures = figures_of_timings(value["timings"]);
  return event;
}

std::expected<CompletionEvent, EventFault> parse_openai_event(std::string_view data) {
  CompletionEvent event;
  // The OpenAI stream's closing marker is not JSON, so it is checked before parsing and gives an
  // empty last event.
  if (data == "[DONE]") {
    event.last = true;
    return event;
  }
  Json value = Json::parse(data, nullptr, false);
  if (value.is_discarded() || !value.is_object())
    return not_an_answer();
  if (auto message = error_message(value))
    return std::unexpected(EventFault{EventFault::Kind::server_error, *message});
  if (!value.contains("choices") || !value["choices"].is_array())
    return not_an_answer();
  // The chunk that carries the usage has no choices.
  const Json& choices = value["choices"];
  // Only the first choice is read. Any finish_reason string, such as "stop" or "length", marks the
  // last piece; a null one does not.
  if (!choices.empty()) {
    const Json& choice = choices[0];
    if (!choice.is_object() || !choice.contains("text") || !choice["text"].is_string())
      return not_an_answer();
    event.content = choice["text"].get<std::string>();
    event.last = choice.contains("finish_reason") && choice["finish_reason"].is_string();
  }
  if (value.contains("timings") && value["timings"].is_object()) {
    event.figures = figures_of_timings(value["timings"]);
  } else if (value.contains("usage") && value["usage"].is_object()) {
    event.figures = figures_of_usage(value["usage"]);
  }
  return event;
}

std::expected<CompletionEvent, EventFault> parse_event(CompletionApi api, std::string_view data) {
  return api == CompletionApi::llama ? parse_completion_event(data) : parse_openai_event(data);
}

// Anything other than a JSON error or message member, including a body that is not JSON at all, is
// shown as text made valid UTF-8 and cut short.
std::string error_answer_message(std::string_view body) {
  Json value = Json::parse(body, nullptr, false);
  if (!value.is_discarded()) {
    if (auto message = error_message(value))
      return *message;
    if (value.is_object() && value.contains("message") && value["message"].is_string())
      return value["message"].get<std::string>();
  }
  return std::string(platform::first_chars(platform::lossy_utf8(body), k_message_limit));
}

}  // namespace pennowl::runtime
