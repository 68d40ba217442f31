#pragma once

#include <expected>
#include <string>

#include "agent/run.hpp"
#include "agent/services.hpp"
#include "core/events.hpp"

// The loop over model calls of one chat request and the finishing of its reply.

namespace pennowl::agent {

// The prompt of the next continuation.
std::string continuation_prompt(const AgentRun& run);

// Runs the tags of the first model text and continues the model while tags ran (at most three
// continuations). Fails only with a model call's error text. A stop ends it before the next tag
// round or model call, with `stopped` set.
std::expected<void, std::string> run_tool_loop(AgentRun& run, const std::string& first_text,
                                               AgentServices& services, core::EventSink& events);

// Saves the memory notes the model asked for and adds the grounding notice when due.
std::string finish_reply(RunState& state, AgentServices& services, core::EventSink& events);

}  // namespace pennowl::agent
