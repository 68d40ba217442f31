#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Where a model runs: the graphics devices the runner lists, and what the runner or the host
// reports about them while it loads a model. Pure functions over the programs' texts.

namespace pennowl::runtime {

// One line of a "--list-devices" listing: "  Vulkan0: NVIDIA GeForce RTX 3060 (12288 MiB,
// 11034 MiB free)".
struct GraphicsDevice {
  std::string name;         // "Vulkan0"; empty when the line names none
  std::string description;  // "NVIDIA GeForce RTX 3060"
  std::uint64_t total_mib = 0;
  std::uint64_t free_mib = 0;
  bool operator==(const GraphicsDevice&) const = default;
};

// Every device line of a listing, in order. A line is one with "(N MiB, M MiB free)"; a figure
// that is not a number (too large, or digits of another script) drops its line.
std::vector<GraphicsDevice> parse_device_listing(std::string_view listing);

// A device that draws on the processor (Mesa's llvmpipe, SwiftShader). The listing does not say
// a device's type, so such a device is known by its name. It is only listed when the user makes
// it visible on purpose, and it is far slower than the CPU backend for a model.
bool is_software_device(const GraphicsDevice& device);

// The largest free memory of the devices that are worth layers, absent when there is none.
std::optional<std::uint64_t> free_memory_for_layers(const std::vector<GraphicsDevice>& devices);

// Where a loaded model runs, as its load reported it.
struct Placement {
  std::vector<std::string> devices;  // the short names of the graphics devices in use
  int offloaded_layers = 0;
  int total_layers = 0;
  bool operator==(const Placement&) const = default;
};

// "llvmpipe · 23 of 23 layers", "NVIDIA GeForce RTX 3060 · 12 of 33 layers", or "CPU" when no
// layer is on a graphics device.
std::string placement_text(const Placement& placement);

// Reads a runner's or host's log as it arrives, however the bytes are cut, and keeps what it says
// about the devices: "using device Vulkan0 (llvmpipe (LLVM 15.0.6, 256 bits)) (…) - N MiB free"
// and "offloaded 23/23 layers to GPU". A build or a machine without graphics devices prints
// neither, which means the CPU.
class LoadLogReader {
 public:
  void feed(std::string_view bytes);
  // A graphics device was named for the model: the load may compile shaders for it.
  bool uses_graphics_device() const { return !placement_.devices.empty(); }
  const Placement& placement() const { return placement_; }

 private:
  void read_line(std::string_view line);

  std::string pending_;
  Placement placement_;
};

// The short name of a device description: the text before its first " (", which holds driver
// details ("llvmpipe (LLVM 15.0.6, 256 bits)" is "llvmpipe").
std::string short_device_name(std::string_view description);

}  // namespace pennowl::runtime
