#include "agent/agent.hpp"

namespace pennowl::agent {

std::expected<std::string, std::string> ask_agent(const AskAgentRequest&, core::EventSink&) {
  return std::unexpected(std::string("This part of Pennowl is not built yet"));
}

}  // namespace pennowl::agent
