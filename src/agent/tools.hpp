#pragma once

#include <string>
#include <vector>

#include "agent/services.hpp"
#include "core/events.hpp"

// The file and web tags of one model call: running them and the note they give the model.

namespace pennowl::agent {

// The payload of the "file_activity" event the agent loop sends for every file or web action.
// kind: "read", "write", "list", "search" or "web"; path: the display path on success of a file
// action, else the trimmed tag text (the query for "search", the address for "web"); detail:
// "read", "saved", "listed", "searched" or "opened" on success, else the error text.
inline constexpr std::string_view k_file_activity_event = "file_activity";

struct FileActivity {
  std::string kind;
  std::string path;
  bool ok = false;
  std::string detail;
};

// The event's JSON object, keys in the order kind, path, ok, detail.
Json file_activity_json(const FileActivity& activity);

// What running the tags of one model call gave.
struct ToolOutcome {
  std::string note;
  bool ran = false;
  bool web_read = false;
};

struct TagPermissions {
  bool first_call = true;
  bool writes_allowed = true;
  bool web_allowed = true;
};

// Runs the file and web tags of one cleaned model text, sending a file_activity event as each
// action finishes.
ToolOutcome run_tags(const std::string& cleaned, const workspace::FolderScope& scope,
                     const TagPermissions& permissions,
                     const std::vector<std::string>& allowed_addresses, AgentServices& services,
                     core::EventSink& events);

// The refusal's list of openable addresses: the last 8, newest first.
std::string address_list_text(const std::vector<std::string>& allowed_addresses);

}  // namespace pennowl::agent
