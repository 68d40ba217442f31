/*
 * Helpers for agent tests. activity() builds an expected file activity payload, and
 * OfflineServices keeps the real services but answers web searches and page reads from tables the
 * test fills in. It records each query and address asked for, and it gives a fixed time.
 */
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "agent/loop.hpp"
#include "core/events.hpp"
#include "doubles.hpp"

namespace pennowl::agent::testing {

using pennowl::testing::RecordingSink;

// The same four keys as the program's file activity payload, so that an expected event compares
// equal to an emitted one.
inline Json activity(std::string kind, std::string path, bool ok, std::string detail) {
  Json payload = Json::object();
  payload["kind"] = std::move(kind);
  payload["path"] = std::move(path);
  payload["ok"] = ok;
  payload["detail"] = std::move(detail);
  return payload;
}

// The real file and memory operations and model runner, with the web answered from tables and
// a fixed clock, so that no test reaches the network.
class OfflineServices : public AgentServices {
 public:
  std::map<std::string, std::expected<std::string, std::string>> search_answers;
  std::map<std::string, std::expected<std::string, std::string>> page_answers;
  std::vector<std::string> searched;
  std::vector<std::string> opened;

  // Records the query even when it is missing from the table, so a test can check what was
  // searched for either way.
  std::expected<std::string, std::string> web_search(const std::string& query) override {
    searched.push_back(query);
    auto found = search_answers.find(query);
    if (found == search_answers.end())
      return std::unexpected(std::string("no results came back"));
    return found->second;
  }
  std::expected<std::string, std::string> read_web_page(const std::string& address) override {
    opened.push_back(address);
    auto found = page_answers.find(address);
    if (found == page_answers.end())
      return std::unexpected(std::string("the page was not found"));
    return found->second;
  }
  // A fixed instant that is the same on every call, so anything stamped with the time comes out
  // alike in every run.
  platform::TimePoint now() override { return std::chrono::system_clock::from_time_t(1797000000); }
};

}  // namespace pennowl::agent::testing
