#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "core/events.hpp"
#include "runtime/host/status.hpp"

// The model runtime as the page's commands use it: the library of imported model files (list,
// import, remove) and the resident model host (its status, unloading it). Model calls themselves
// go through model_call.hpp. The rest is the runtime's own business, in four areas: runner/ (the
// one-shot llama-completion and the graphics devices), host/ (the resident llama-server: its
// state, keeper, client, files and saved readings), remote/ (a model server on another
// computer) and library/ (imports, names and downloads); only the program's entry reaches into
// host/model_host.hpp, to enable and shut down the process-wide host.

namespace pennowl::runtime {

// One model file of the library (sent with the keys in this order).
struct ModelInfo {
  std::string name;
  std::string path;
  std::uint64_t size = 0;
};

// Page commands.
std::vector<ModelInfo> list_models();
std::expected<ModelInfo, std::string> import_model(const std::string& path,
                                                   core::EventSink& events);
std::expected<void, std::string> remove_model(const std::string& name);

// The model host of this process as the page shows it (not loaded when the process keeps none).
ModelStatus model_status();
// Stops the model host of this process, if one runs: "Unload now", and the factory reset, which
// drops what the host read of the chat instead of saving it for the next start.
enum class ChatReading { save, drop };
void unload_model(ChatReading reading = ChatReading::save);

// For the factory reset, after unload_model(ChatReading::drop): deletes every reading saved
// across restarts, waiting for a save under way; "Could not remove the saved readings: {error}"
// on failure.
std::expected<void, std::string> forget_saved_readings();

// For the factory reset: deletes the models folder with everything in it; 1 when it was there,
// 0 when not; "Could not remove the models: {error}" on failure.
std::expected<unsigned, std::string> remove_models_folder();

}  // namespace pennowl::runtime
