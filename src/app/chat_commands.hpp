#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "agent/agent.hpp"
#include "core/events.hpp"
#include "core/json.hpp"

// The chat commands' side in the app: the answers as the page reads them, and a chat request
// whose lines are kept in a chat by the core itself, so that a reply that finishes after the
// page went away is not lost.

namespace pennowl::app {

// Runs `ask_agent` for the chat `chat_id`: the person's line (when given) is added before the
// model is called, and the reply with its model-call figures before the answer goes back, with a
// `chat_updated` event {"id"}. A chat that cannot be written stops the request before the model
// runs.
std::expected<std::string, std::string> ask_agent_in_chat(agent::AskAgentRequest request,
                                                          const std::string& chat_id,
                                                          const std::optional<std::string>& line,
                                                          core::EventSink& events);

// The answers of the chat commands.
std::expected<Json, std::string> new_chat_answer(const std::optional<std::string>& title);
std::expected<Json, std::string> list_chats_answer();
std::expected<Json, std::string> open_chat_answer(const std::string& id);
std::expected<Json, std::string> add_chat_line_answer(const std::string& id,
                                                      const std::string& role,
                                                      const std::string& text);
std::expected<Json, std::string> rename_chat_answer(const std::string& id,
                                                    const std::string& title);
std::expected<Json, std::string> search_chats_answer(const std::string& query);
// With a path, writes the chat there and answers null; without, answers {name, markdown} for
// the page to offer as a download.
std::expected<Json, std::string> export_chat_answer(const std::string& id,
                                                    const std::optional<std::string>& path);

// Called by the window with the path the person chose in a save dialog.
void allow_export_path(const std::filesystem::path& path);

}  // namespace pennowl::app
