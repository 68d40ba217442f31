#include "agent/loop.hpp"

#include <optional>

#include <fmt/format.h>

#include "agent/tags.hpp"
#include "agent/tools.hpp"
#include "platform/utf8.hpp"
#include "platform/white_space.hpp"
#include "web/web.hpp"

namespace pennowl::agent {

namespace {

constexpr int k_max_continuations = 3;
constexpr size_t k_earlier_note_limit = 1500;
constexpr size_t k_continuation_limit = 19001;

constexpr std::string_view k_grounding_notice =
    "\n\n(Heads up: some numbers above do not appear in anything I actually read from the web, "
    "so I may have made them up. Please do not rely on them. Ask me to try again, or check the "
    "links yourself.)";

// True, and marks the run, once the request was asked to stop.
bool stop_requested(AgentRun& run) {
  if (run.request.cancel == nullptr || !run.request.cancel->cancelled())
    return false;
  run.state.stopped = true;
  return true;
}

std::string_view memory_name_of(std::string_view kind) {
  if (kind == "UPDATE_GROWTH")
    return "growth";
  if (kind == "UPDATE_SOUL")
    return "soul";
  return "thoughts";
}

// One model call's text as the loop reads it.
struct ModelText {
  std::string cleaned;
  // What the user may see of it.
  std::string visible;
};

ModelText read_model_text(const std::string& text) {
  std::string cleaned = clean_model_text(text);
  std::string visible = shown_text(cleaned);
  return {std::move(cleaned), std::move(visible)};
}

// Runs the tags of one call while the page shows `reply`, and lets the companion open the
// addresses they gave. None when the request was stopped before or while they ran.
std::optional<ToolOutcome> run_call_tags(AgentRun& run, const std::string& cleaned,
                                         const std::string& reply,
                                         const TagPermissions& permissions, AgentServices& services,
                                         core::EventSink& events) {
  // While the tags run, the page shows this call's finished part of the reply.
  if (run.request.progress != nullptr && (has_tool_marker(cleaned) || has_write_marker(cleaned)))
    run.request.progress->settle(reply);
  if (stop_requested(run))
    return std::nullopt;
  ToolOutcome outcome = run_tags(cleaned, run.request.scope, permissions,
                                 run.state.allowed_addresses, services, events);
  if (stop_requested(run))
    return std::nullopt;
  for (std::string& address : web::extract_web_addresses(outcome.note)) {
    run.state.allowed_addresses.push_back(std::move(address));
  }
  return outcome;
}

// The text of the next model call, given the outcome of the last one; none when the loop ends
// here (nothing ran, no continuation is left, the prompt is too long, or the request stopped).
std::expected<std::optional<std::string>, std::string> continue_model(AgentRun& run,
                                                                      const ToolOutcome& last,
                                                                      AgentServices& services) {
  RunState& state = run.state;
  if (!last.ran || state.continuations >= k_max_continuations)
    return std::nullopt;
  ++state.continuations;
  state.notes.push_back(last.note);
  std::string prompt = continuation_prompt(run);
  if (platform::count_chars(prompt) >= k_continuation_limit)
    return std::nullopt;
  auto next = services.run_model(run, prompt);
  if (!next) {
    if (stop_requested(run))
      return std::nullopt;
    return std::unexpected(next.error());
  }
  return std::move(*next);
}

}  // namespace

std::string continuation_prompt(const AgentRun& run) {
  const std::vector<std::string>& notes = run.state.notes;
  std::string prompt = run.request.base_prompt + run.state.reply;
  for (size_t i = 0; i < notes.size(); ++i) {
    std::string_view note = platform::trim(notes[i]);
    if (i + 1 < notes.size()) {
      prompt +=
          fmt::format("\n[System note: {}]", platform::first_chars(note, k_earlier_note_limit));
    } else {
      prompt += fmt::format(
          "\n[System note: {}\nContinue my reply to my friend using this. I do not repeat tags "
          "that already ran.]",
          note);
    }
  }
  prompt += fmt::format("\n{}:", run.request.assistant_name);
  return prompt;
}

std::expected<void, std::string> run_tool_loop(AgentRun& run, const std::string& first_text,
                                               AgentServices& services, core::EventSink& events) {
  RunState& state = run.state;
  // The first call may read and list; it writes only when it reads nothing first.
  ModelText first = read_model_text(first_text);
  TagPermissions first_permissions{.first_call = true,
                                   .writes_allowed = !has_tool_marker(first.cleaned),
                                   .web_allowed = run.request.web_enabled};
  auto outcome =
      run_call_tags(run, first.cleaned, first.visible, first_permissions, services, events);
  if (!outcome)
    return {};
  state.web_used = outcome->web_read;
  state.raw_text = first.cleaned;
  state.reply = first.visible;
  state.last_note = outcome->note;
  state.notes.clear();
  state.continuations = 0;

  for (;;) {
    auto next = continue_model(run, *outcome, services);
    if (!next)
      return std::unexpected(next.error());
    if (!*next)
      return {};
    // A continuation writes nothing once the web was read, and the last one opens no page.
    ModelText text = read_model_text(**next);
    std::string reply = text.visible.empty()
                            ? state.reply
                            : std::string(platform::trim(state.reply + "\n\n" + text.visible));
    TagPermissions permissions{
        .first_call = false,
        .writes_allowed = !state.web_used,
        .web_allowed = run.request.web_enabled && state.continuations < k_max_continuations};
    outcome = run_call_tags(run, text.cleaned, reply, permissions, services, events);
    if (!outcome)
      return {};
    state.web_used = state.web_used || outcome->web_read;
    state.raw_text += "\n" + text.cleaned;
    state.reply = std::move(reply);
    state.last_note = outcome->note;
  }
}

std::string finish_reply(RunState& state, AgentServices& services, core::EventSink& events) {
  const RE2& memory = tag_patterns().memory;
  re2::StringPiece input(state.raw_text);
  std::string kind;
  std::string note;
  while (RE2::FindAndConsume(&input, memory, &kind, &note)) {
    std::string name(memory_name_of(kind));
    std::string cleaned(platform::trim(note));
    if (services.append_memory_note(name, cleaned)) {
      Json payload = Json::object();
      payload["name"] = name;
      payload["note"] = cleaned;
      events.emit("memory_updated", payload);
    }
  }
  if (state.web_used) {
    std::string web_text;
    for (size_t i = 0; i < state.notes.size(); ++i) {
      if (i > 0)
        web_text += "\n";
      web_text += state.notes[i];
    }
    web_text += state.last_note;
    if (web::has_ungrounded_numbers(state.reply, web_text))
      state.reply += k_grounding_notice;
  }
  return state.reply;
}

}  // namespace pennowl::agent
