#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "runtime/host/protocol.hpp"

// The model host as the page shows it: whether a model is loaded, which, how much memory it
// holds, where it runs, the figures of the latest call and why it could not be kept loaded
// lately. The host fills it in (model_host.hpp); the page command and the model_status event send
// it as JSON.

namespace pennowl::runtime {

enum class ModelState { not_loaded, loading, loaded };

// The model server on another computer that takes the calls while it is saved.
struct ServerStatus {
  std::string address;
  std::string model;  // empty: the server's own
};

struct ModelStatus {
  // The model host of this computer: whether it keeps a model loaded.
  ModelState state = ModelState::not_loaded;
  std::string model_name;                       // the model's file name; empty when not loaded
  std::optional<std::uint64_t> resident_bytes;  // the host's resident memory while loaded
  std::optional<CompletionFigures> last_call;   // the prompt figures of the latest call
  // Where the loaded model runs: "llvmpipe · 23 of 23 layers", "CPU"; empty when not loaded.
  std::string placement;
  // A load on a graphics device that takes long, as a device's first use does while its shaders
  // are compiled.
  bool preparing_graphics = false;
  std::string problem;  // why the model could not be kept loaded lately; empty when none
  // Set when the loaded host cannot shift text it has read (k_no_shift_note); empty otherwise.
  std::string reading_note;
  // Set while a server is saved: the calls go there, and `last_call` is of its latest call.
  std::optional<ServerStatus> server;
};

inline constexpr std::string_view k_no_shift_note =
    "This model cannot move text it has already read, so each message reads the conversation "
    "again from its first change (slower in a long chat).";

// {"state", "model", "resident_bytes", "last_call", "placement", "preparing_graphics",
// "problem", "reading_note", "server": {"address", "model"}}, absent values as null.
Json to_json(const ModelStatus& status);

}  // namespace pennowl::runtime
