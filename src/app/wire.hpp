#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "app/commands.hpp"
#include "core/json.hpp"

// The JSON shapes in which a command is called and answered, and in which events travel, on
// every channel: `pennowl call` and `batch`, the `serve` requests and event socket, and the
// messages of the window's page.
//
//   a call      {"command": NAME, "args": {…}}      "args" may be left out or null
//   an answer   {"ok": VALUE}  or  {"error": TEXT}
//   an event    {"event": NAME, "payload": {…}}
//
// A channel may carry more members beside these (the window's "id" and "kind", batch's "line").
// Every refusal names what was read, as the channel calls it ("the line", "the request", "the
// message"), so the same fault reads the same wherever it came in.
namespace pennowl::app {

struct Call {
  std::string command;
  Json arguments;  // always an object
};

// Reads the JSON text of a call's envelope: the object, or "{what} is not valid JSON" (or
// nested too deeply), or "{what} must be a JSON object".
std::expected<Json, std::string> parse_envelope(std::string_view text, std::string_view what);

// Takes the call out of an envelope already read: the arguments are moved, never copied. Refused
// with "{what} needs a \"command\" text" or "the arguments must be a JSON object".
std::expected<Call, std::string> take_call(Json& envelope, std::string_view what);

// Both of the above.
std::expected<Call, std::string> parse_call(std::string_view text, std::string_view what);

// Reads arguments given as a JSON text of their own (`pennowl call NAME JSON`): refused with
// "the arguments are not valid JSON" (or nested too deeply) or "the arguments must be a JSON
// object", as in a call.
std::expected<Json, std::string> parse_arguments(std::string_view text);

// Adds the answer's "ok" or "error" member to `envelope`, after the members it has.
void put_answer(Json& envelope, CommandResult result);

// {"ok": VALUE} or {"error": TEXT}.
Json answer_envelope(CommandResult result);

// {"event": NAME, "payload": PAYLOAD}.
Json event_envelope(std::string_view name, const Json& payload);

}  // namespace pennowl::app
