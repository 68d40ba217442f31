/*
 * Turns chat storage results into the JSON shapes the page reads, and runs agent requests whose
 * lines are stored in a chat. ask_agent_in_chat first writes or checks the chat and then calls the
 * agent through a FigureRecorder. The recorder forwards every status event and copies each
 * "model_call" payload, so those figures can be saved with the assistant's line. The other answer
 * functions call the matching chats function and pass its error text through unchanged.
 */
#include "app/chat_commands.hpp"

#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "chats/chats.hpp"
#include "memory/memory.hpp"

namespace pennowl::app {

namespace {

// Passes every event on, and keeps the figures of the request's model calls for its line.
class FigureRecorder final : public core::EventSink {
 public:
  // A null next sink is allowed: events are then only recorded, never forwarded.
  explicit FigureRecorder(std::shared_ptr<core::EventSink> next) : next_(std::move(next)) {}

  void emit(std::string_view name, const Json& payload) override {
    if (name == "model_call") {
      // The lock lets emit and calls run on different threads without racing on the list.
      std::lock_guard lock(mutex_);
      calls_.push_back(payload);
    }
    if (next_)
      next_->emit(name, payload);
  }

  Json calls() const {
    std::lock_guard lock(mutex_);
    // Returns a copy taken under the lock, so the caller's JSON does not change if more events
    // arrive later.
    return calls_;
  }

 private:
  std::shared_ptr<core::EventSink> next_;
  mutable std::mutex mutex_;
  Json calls_ = Json::array();
};

Json to_json(const chats::ChatInfo& info) {
  return Json{{"id", info.id}, {"title", info.title}, {"created", info.created}};
}

Json to_json(const chats::ChatLine& line) {
  Json object{{"role", line.role}, {"text", line.text}, {"time", line.time}};
  // A line without recorded figures leaves out the "calls" key entirely, rather than sending null.
  if (!line.calls.is_null())
    object["calls"] = line.calls;
  return object;
}

// Shared by the commands whose chats result converts directly with to_json. The error string is
// moved through untouched.
template <typename T>
std::expected<Json, std::string> encoded(std::expected<T, std::string> result) {
  if (!result)
    return std::unexpected(std::move(result.error()));
  return to_json(*result);
}

chats::Speakers speakers() {
  // The person's name is capitalised for the export heading, and the assistant's name is used as
  // stored.
  return {memory::capitalised_name(memory::current_user_name()), memory::current_assistant_name()};
}

}  // namespace

std::expected<std::string, std::string> ask_agent_in_chat(agent::AskAgentRequest request,
                                                          const std::string& chat_id,
                                                          const std::optional<std::string>& line,
                                                          core::EventSink& events) {
  if (line) {
    // Adding the person's line also shows that the chat exists and can be written. Without a line,
    // check_chat is the only test before the model runs.
    if (auto kept = chats::add_chat_line(chat_id, "user", *line); !kept)
      return std::unexpected(std::move(kept.error()));
  } else if (auto exists = chats::check_chat(chat_id); !exists) {
    return std::unexpected(std::move(exists.error()));
  }
  // Wraps the caller's status sink so that its events still arrive while the figures are collected
  // for this one request.
  auto figures = std::make_shared<FigureRecorder>(request.status_events);
  request.status_events = figures;
  auto reply = agent::ask_agent(request, events);
  // A failed agent call is returned as it is, and nothing is added to the chat.
  if (!reply)
    return reply;
  if (auto saved = chats::add_chat_line(chat_id, "assistant", *reply, figures->calls()); !saved) {
    // The person still gets to read the reply.
    return std::unexpected(fmt::format(
        "The reply could not be kept in the chat ({}). It read:\n\n{}", saved.error(), *reply));
  }
  // Every page hears of it: one that was reloaded while the reply was written shows it now.
  events.emit("chat_updated", Json{{"id", chat_id}});
  return reply;
}

std::expected<Json, std::string> new_chat_answer(const std::optional<std::string>& title) {
  return encoded(chats::new_chat(title));
}

std::expected<Json, std::string> list_chats_answer() {
  auto listed = chats::list_chats();
  if (!listed)
    return std::unexpected(std::move(listed.error()));
  Json answer = Json::array();
  // Keeps the order that list_chats returns.
  for (const chats::ChatSummary& chat : *listed) answer.push_back(chats::summary_json(chat));
  return answer;
}

std::expected<Json, std::string> open_chat_answer(const std::string& id) {
  auto chat = chats::open_chat(id);
  if (!chat)
    return std::unexpected(std::move(chat.error()));
  Json lines = Json::array();
  for (const chats::ChatLine& line : chat->lines) lines.push_back(to_json(line));
  // The chat's id, title and created fields form the top level, and the lines and the skipped
  // count are added next to them.
  Json answer = to_json(chat->info);
  answer["lines"] = std::move(lines);
  answer["skipped"] = chat->skipped;
  return answer;
}

std::expected<Json, std::string> add_chat_line_answer(const std::string& id,
                                                      const std::string& role,
                                                      const std::string& text) {
  return encoded(chats::add_chat_line(id, role, text));
}

std::expected<Json, std::string> rename_chat_answer(const std::string& id,
                                                    const std::string& title) {
  return encoded(chats::rename_chat(id, title));
}

std::expected<Json, std::string> search_chats_answer(const std::string& query) {
  auto found = chats::search_chats(query);
  if (!found)
    return std::unexpected(std::move(found.error()));
  Json answer = Json::array();
  for (const chats::SearchMatch& match : *found) {
    // The keys are snake_case, unlike the "dataDir" style used elsewhere.
    answer.push_back(Json{{"chat_id", match.chat_id},
                          {"chat_title", match.chat_title},
                          {"line", match.line},
                          {"role", match.role},
                          {"time", match.time},
                          {"before", match.before},
                          {"match", match.match},
                          {"after", match.after}});
  }
  return answer;
}

std::expected<Json, std::string> export_chat_answer(const std::string& id,
                                                    const std::optional<std::string>& path) {
  if (path) {
    auto written = chats::export_chat(id, *path, speakers());
    if (!written)
      return std::unexpected(std::move(written.error()));
    return Json(nullptr);
  }
  // Without a path, nothing is written to disk; the page gets the suggested file name and the
  // text.
  auto exported = chats::chat_markdown(id, speakers());
  if (!exported)
    return std::unexpected(std::move(exported.error()));
  return Json{{"name", exported->file_name}, {"markdown", exported->markdown}};
}

void allow_export_path(const std::filesystem::path& path) {
  chats::allow_export_path(path);
}

}  // namespace pennowl::app
