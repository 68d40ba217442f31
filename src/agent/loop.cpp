#include "agent/loop.hpp"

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
  if (run.cancel == nullptr || !run.cancel->cancelled())
    return false;
  run.stopped = true;
  return true;
}

std::string_view memory_name_of(std::string_view kind) {
  if (kind == "UPDATE_GROWTH")
    return "growth";
  if (kind == "UPDATE_SOUL")
    return "soul";
  return "thoughts";
}

}  // namespace

std::string continuation_prompt(const AgentRun& run) {
  std::string prompt = run.base_prompt + run.reply;
  for (size_t i = 0; i < run.notes.size(); ++i) {
    std::string_view note = platform::trim(run.notes[i]);
    if (i + 1 < run.notes.size()) {
      prompt +=
          fmt::format("\n[System note: {}]", platform::first_chars(note, k_earlier_note_limit));
    } else {
      prompt += fmt::format(
          "\n[System note: {}\nContinue my reply to my friend using this. I do not repeat tags "
          "that already ran.]",
          note);
    }
  }
  prompt += fmt::format("\n{}:", run.assistant_name);
  return prompt;
}

std::expected<void, std::string> run_tool_loop(AgentRun& run, const std::string& first_text,
                                               AgentServices& services, core::EventSink& events) {
  std::string text = first_text;
  bool first = true;
  for (;;) {
    std::string cleaned = clean_model_text(text);
    std::string visible =
        has_web_marker(cleaned) ? web_visible_text(cleaned) : visible_text(cleaned);
    std::string reply = visible;
    if (!first)
      reply =
          visible.empty() ? run.reply : std::string(platform::trim(run.reply + "\n\n" + visible));
    // While the tags run, the page shows this call's finished part of the reply.
    if (run.progress != nullptr &&
        (has_tool_marker(cleaned) || cleaned.find("[WRITE_FILE:") != std::string::npos)) {
      run.progress->settle(reply);
    }
    if (stop_requested(run))
      return {};
    TagPermissions permissions;
    if (first) {
      permissions.first_call = true;
      permissions.writes_allowed = !has_tool_marker(cleaned);
      permissions.web_allowed = run.web_enabled;
    } else {
      permissions.first_call = false;
      permissions.writes_allowed = !run.web_used;
      permissions.web_allowed = run.web_enabled && run.continuations < k_max_continuations;
    }
    ToolOutcome outcome =
        run_tags(cleaned, run.scope, permissions, run.allowed_addresses, services, events);
    if (stop_requested(run))
      return {};
    if (first) {
      run.web_used = outcome.web_read;
    } else if (outcome.web_read) {
      run.web_used = true;
    }
    for (std::string& address : web::extract_web_addresses(outcome.note)) {
      run.allowed_addresses.push_back(std::move(address));
    }
    run.raw_text = first ? cleaned : run.raw_text + "\n" + cleaned;
    run.reply = std::move(reply);
    run.last_note = outcome.note;
    if (first) {
      run.notes.clear();
      run.continuations = 0;
    }
    first = false;

    if (!outcome.ran || run.continuations >= k_max_continuations)
      return {};
    ++run.continuations;
    run.notes.push_back(outcome.note);
    std::string prompt = continuation_prompt(run);
    if (platform::count_chars(prompt) >= k_continuation_limit)
      return {};
    auto next = services.run_model(run, prompt);
    if (!next) {
      if (stop_requested(run))
        return {};
      return std::unexpected(next.error());
    }
    text = std::move(*next);
  }
}

std::string finish_reply(AgentRun& run, AgentServices& services, core::EventSink& events) {
  const RE2& memory = tag_patterns().memory;
  re2::StringPiece input(run.raw_text);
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
  if (run.web_used) {
    std::string web_text;
    for (size_t i = 0; i < run.notes.size(); ++i) {
      if (i > 0)
        web_text += "\n";
      web_text += run.notes[i];
    }
    web_text += run.last_note;
    if (web::has_ungrounded_numbers(run.reply, web_text))
      run.reply += k_grounding_notice;
  }
  return run.reply;
}

}  // namespace pennowl::agent
