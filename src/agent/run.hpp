#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/progress.hpp"
#include "core/events.hpp"
#include "platform/cancel.hpp"
#include "runtime/model_call.hpp"
#include "workspace/workspace.hpp"

// One chat request as the loop carries it: what was asked, settled before the first model call,
// and what the loop has gathered since.

namespace pennowl::agent {

// What the request asked for, with everything looked up once at its start (the runner, the
// folders, the companion's name, the prompt). Nothing changes it afterwards.
struct RunRequest {
  std::string user_prompt;
  // The model server that takes every call while one is saved; the model path, layers and
  // runner are then unused.
  std::optional<runtime::ModelServer> server;
  std::string model_path;
  std::optional<std::int32_t> gpu_layers;
  std::filesystem::path runner;
  workspace::FolderScope scope;
  std::string assistant_name;
  bool web_enabled = true;
  std::string base_prompt;
  std::chrono::minutes keep_loaded = runtime::k_default_keep_loaded;
  std::shared_ptr<core::EventSink> status_events;
  std::optional<std::string> request_id;
  runtime::HostSlot slot = runtime::HostSlot::chat;
  bool exact_prompt = false;
  // The request's stop signal and the reply it shows while it runs; absent in some tests.
  platform::CancelSignal* cancel = nullptr;
  ProgressReporter* progress = nullptr;
};

// What the loop has gathered so far.
struct RunState {
  // The addresses the companion may open: seeded from the prompt, extended by what tags read.
  std::vector<std::string> allowed_addresses;
  // The cleaned texts of every model call, tags included, joined by line feeds.
  std::string raw_text;
  // What the user sees of every model call so far.
  std::string reply;
  // The notes of the calls that were continued, and the note of the last call.
  std::vector<std::string> notes;
  std::string last_note;
  bool web_used = false;
  int continuations = 0;
  // Set when the loop ended because the request was stopped.
  bool stopped = false;
};

// The state of one chat request.
struct AgentRun {
  const RunRequest request;
  RunState state;
};

}  // namespace pennowl::agent
