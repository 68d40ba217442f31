/*
 * Builds the partial reply the page shows while a model call is still writing, and sends it at a
 * limited rate. reply_so_far holds back any end of the output that could begin a speaker label,
 * the end marker, a tag, a prompt echo or the rule marker. It then cleans the rest like the final
 * reply and joins it after the earlier calls' visible reply. ProgressReporter remembers the last
 * text and time it sent: update drops unchanged text and changes inside the interval, while settle
 * sends any change at once.
 */
#include "agent/progress.hpp"

#include <array>

#include <fmt/format.h>

#include "agent/tags.hpp"
#include "platform/white_space.hpp"
#include "runtime/runner/runner.hpp"

namespace pennowl::agent {

namespace {

// Drops an end of the text that could be the beginning of one of the markers.
std::string_view without_marker_start(std::string_view text,
                                      std::initializer_list<std::string_view> markers) {
  size_t keep = text.size();
  for (std::string_view marker : markers) {
    // Only lengths below the whole marker are tried, longest first; with "User:" and text ending
    // "Us", length 2 matches, so two bytes are dropped. Across markers the smallest keep wins.
    for (size_t length = std::min(marker.size() - 1, text.size()); length > 0; --length) {
      if (text.ends_with(marker.substr(0, length))) {
        keep = std::min(keep, text.size() - length);
        break;
      }
    }
  }
  return text.substr(0, keep);
}

// Drops a tag whose "[" has come but whose "]" has not.
std::string_view without_open_tag(std::string_view text) {
  // Only the last "[" is checked; a "]" after it means that tag is closed and the text stays
  // whole.
  size_t open = text.rfind('[');
  if (open == std::string_view::npos || text.find(']', open) != std::string_view::npos)
    return text;
  std::string_view rest = text.substr(open + 1);
  for (std::string_view opening : k_tag_openings) {
    // Either the text after "[" is still a start of an opening, as "WRI", or it already runs past
    // a whole opening.
    if (rest.starts_with(opening) || opening.starts_with(rest))
      return text.substr(0, open);
  }
  return text;
}

}  // namespace

std::string reply_so_far(std::string_view earlier, std::string_view output,
                         std::string_view assistant_name) {
  std::string speaker = fmt::format("\n{}:", assistant_name);
  std::string prefix = fmt::format("{}:", assistant_name);
  std::string_view held = without_marker_start(
      output,
      {"User:", "\nUser:", std::string_view(speaker), std::string_view(prefix), "[end of text]"});
  std::string cleaned = runtime::clean_runner_output(held, assistant_name);
  std::string_view open_held = without_open_tag(cleaned);
  std::string_view marker_held = open_held;
  // Each echo marker trims the result of the one before it.
  for (std::string_view marker : k_prompt_echo_markers) {
    marker_held = without_marker_start(marker_held, {marker});
  }
  marker_held = without_marker_start(marker_held, {k_rule_marker});
  std::string visible = shown_text(clean_model_text(marker_held));
  // With no earlier reply the new text stands alone; with no new text the earlier reply stays;
  // otherwise a blank line joins them.
  if (earlier.empty())
    return visible;
  if (visible.empty())
    return std::string(earlier);
  return std::string(platform::trim(fmt::format("{}\n\n{}", earlier, visible)));
}

ProgressReporter::ProgressReporter(core::EventSink& events, std::optional<std::string> request_id,
                                   platform::Clock& clock, std::chrono::milliseconds interval)
    : events_(events), request_id_(std::move(request_id)), clock_(clock), interval_(interval) {}

void ProgressReporter::update(const std::string& text) {
  if (text == shown_)
    return;
  platform::TimePoint now = clock_.now();
  // With 50 ms, a change at 130 ms after a send at 100 ms is dropped, and one at 150 ms is sent.
  if (too_soon(now))
    return;
  send(text, now);
}

void ProgressReporter::settle(const std::string& text) {
  if (text != shown_)
    send(text, clock_.now());
}

bool ProgressReporter::too_soon(platform::TimePoint now) const {
  // Before the first send there is no time, so the first update is never held back.
  return last_sent_ && now - *last_sent_ < interval_;
}

void ProgressReporter::send(const std::string& text, platform::TimePoint now) {
  Json payload = Json::object();
  payload["requestId"] = request_id_ ? Json(*request_id_) : Json(nullptr);
  payload["text"] = text;
  events_.emit("reply_progress", payload);
  shown_ = text;
  last_sent_ = now;
}

}  // namespace pennowl::agent
