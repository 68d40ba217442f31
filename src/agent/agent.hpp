#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/events.hpp"

namespace pennowl::agent {

// The arguments of one chat request, as the page sends them.
struct AskAgentRequest {
  std::string prompt;
  std::optional<std::string> model_path;
  std::optional<std::string> llama_path;
  std::optional<std::vector<std::string>> allowed_folders;
  std::optional<std::string> active_folder;
  std::optional<bool> web_enabled;
  std::optional<std::int32_t> gpu_layers;
};

// Runs one chat request to the companion's finished reply.
std::expected<std::string, std::string> ask_agent(const AskAgentRequest& request,
                                                  core::EventSink& events);

}  // namespace pennowl::agent
