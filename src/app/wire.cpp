/*
 * Reads call envelopes and writes answer and event envelopes for every channel. parse_object
 * parses the text and requires an object, and each refusal starts with the caller's name for the
 * text. take_call then pulls out the command text and moves the args out, using an empty object
 * when they are absent. put_answer and answer_envelope turn a command result into its ok or error
 * member.
 */
#include "app/wire.hpp"

#include <fmt/format.h>

namespace pennowl::app {

namespace {

constexpr std::string_view k_arguments = "the arguments";

std::string not_an_object(std::string_view what) {
  return fmt::format("{} must be a JSON object", what);
}

// The object a JSON text holds, or why it holds none; `what` starts each refusal and `verb`
// agrees with it ("the line is …", "the arguments are …").
std::expected<Json, std::string> parse_object(std::string_view text, std::string_view what,
                                              std::string_view verb) {
  auto parsed = parse_json(text);
  // For example, what "the line" and verb "is" give "the line is " followed by the parser's own
  // error text.
  if (!parsed)
    return std::unexpected(fmt::format("{} {} {}", what, verb, parsed.error()));
  if (!parsed->is_object())
    return std::unexpected(not_an_object(what));
  return std::move(*parsed);
}

}  // namespace

std::expected<Json, std::string> parse_envelope(std::string_view text, std::string_view what) {
  return parse_object(text, what, "is");
}

std::expected<Call, std::string> take_call(Json& envelope, std::string_view what) {
  auto command = envelope.find("command");  // end() unless an object
  if (command == envelope.end() || !command->is_string())
    return std::unexpected(fmt::format("{} needs a \"command\" text", what));
  Call call{command->get<std::string>(), Json::object()};
  auto arguments = envelope.find("args");
  // A missing or null args leaves the empty object, so a call's arguments are always an object.
  if (arguments == envelope.end() || arguments->is_null())
    return call;
  if (!arguments->is_object())
    return std::unexpected(not_an_object(k_arguments));
  // Moved, not copied, so the envelope's args member should not be read after this.
  call.arguments = std::move(*arguments);
  return call;
}

std::expected<Call, std::string> parse_call(std::string_view text, std::string_view what) {
  auto envelope = parse_envelope(text, what);
  if (!envelope)
    return std::unexpected(std::move(envelope.error()));
  return take_call(*envelope, what);
}

std::expected<Json, std::string> parse_arguments(std::string_view text) {
  return parse_object(text, k_arguments, "are");
}

void put_answer(Json& envelope, CommandResult result) {
  if (result) {
    envelope["ok"] = std::move(*result);
  } else {
    envelope["error"] = std::move(result.error());
  }
}

Json answer_envelope(CommandResult result) {
  Json envelope = Json::object();
  put_answer(envelope, std::move(result));
  return envelope;
}

Json event_envelope(std::string_view name, const Json& payload) {
  Json envelope = Json::object();
  envelope["event"] = name;
  envelope["payload"] = payload;
  return envelope;
}

}  // namespace pennowl::app
