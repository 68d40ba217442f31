// The device listing and the load log, read from real outputs of the Vulkan build and from
// made-up lines for the cases this machine cannot show (a graphics card, a cut listing).
#include "runtime/runner/devices.hpp"

#include <gtest/gtest.h>

#include "temp_folder.hpp"

namespace pennowl::runtime {

// Readable failures.
void PrintTo(const GraphicsDevice& device, std::ostream* out) {
  *out << "{" << device.name << ", " << device.description << ", " << device.total_mib << ", "
       << device.free_mib << "}";
}

namespace {

std::string fixture(const std::string& name) {
  return testing::read_file(std::filesystem::path(PENNOWL_SOURCE_DIR) / "tests/runtime/fixtures" /
                            name);
}

TEST(DeviceListing, ReadsEachDeviceLine) {
  struct Case {
    std::string listing;
    std::vector<GraphicsDevice> expected;
  };
  const Case cases[] = {
      {fixture("list_devices_vulkan.txt"),
       {{"Vulkan0", "NVIDIA GeForce RTX 3060", 12288, 11034},
        {"Vulkan1", "Intel(R) UHD Graphics 770", 15923, 7961}}},
      {fixture("list_devices_lavapipe.txt"),
       {{"Vulkan0", "llvmpipe (LLVM 15.0.6, 256 bits)", 2048, 2048}}},
      {fixture("list_devices_cpu.txt"), {}},
      {"", {}},
      // Only the figures are required; a line without a name is a description alone.
      {"(5 MiB, 4 MiB free)\nA card (7 MiB, 6 MiB free)", {{"", "", 5, 4}, {"", "A card", 7, 6}}},
      // A figure too large for 64 bits drops its line, the others still count.
      {"Vulkan0: big (1 MiB, 99999999999999999999999 MiB free)\nVulkan1: ok (5 MiB, 4 MiB free)",
       {{"Vulkan1", "ok", 5, 4}}},
      // Digits of other scripts match the pattern but are not numbers.
      {"Vulkan0: x (1 MiB, \xd9\xa3 MiB free)", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_device_listing(c.listing), c.expected) << c.listing;
  }
}

TEST(DeviceListing, OnlyHardwareDevicesCountForLayers) {
  struct Case {
    std::string description;
    bool software;
  };
  const Case cases[] = {
      {"llvmpipe (LLVM 15.0.6, 256 bits)", true},
      {"LLVMPIPE (LLVM 19)", true},
      {"Lavapipe", true},
      {"SwiftShader Device (Subzero)", true},
      {"NVIDIA GeForce RTX 3060", false},
      {"AMD Radeon RX 6600 (RADV NAVI23)", false},
      {"Intel(R) UHD Graphics 770", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_software_device({"Vulkan0", c.description, 1, 1}), c.software) << c.description;
  }
  GraphicsDevice lavapipe{"Vulkan0", "llvmpipe (LLVM 15.0.6, 256 bits)", 64000, 64000};
  GraphicsDevice card{"Vulkan1", "NVIDIA GeForce GTX 1650", 4096, 3900};
  EXPECT_EQ(free_memory_for_layers({lavapipe}), std::nullopt);
  EXPECT_EQ(free_memory_for_layers({lavapipe, card}), 3900u);
  EXPECT_EQ(free_memory_for_layers({}), std::nullopt);
}

TEST(LoadLog, NamesTheDeviceAndTheLayersOnIt) {
  struct Case {
    std::string log;
    std::string expected;
  };
  const Case cases[] = {
      {fixture("host_load_lavapipe.txt"), "llvmpipe · 2 of 2 layers"},
      {fixture("host_load_cpu.txt"), "CPU"},
      // A device was named but the layers stayed on the processor.
      {"llama_model_load_from_file_impl: using device Vulkan0 (AMD Radeon RX 6600 (RADV NAVI23)) "
       "(0000:03:00.0) - 7800 MiB free\nload_tensors: offloaded 0/33 layers to GPU\n",
       "CPU"},
      {"llama_model_load_from_file_impl: using device Vulkan0 (AMD Radeon RX 6600 (RADV NAVI23)) "
       "(0000:03:00.0) - 7800 MiB free\nload_tensors: offloaded 12/33 layers to GPU\n",
       "AMD Radeon RX 6600 · 12 of 33 layers"},
      {"x: using device Vulkan0 (A) (unknown id) - 1 MiB free\n"
       "x: using device Vulkan1 (B) (unknown id) - 1 MiB free\n"
       "load_tensors: offloaded 33/33 layers to GPU\n",
       "A + B · 33 of 33 layers"},
      // A line still being written says nothing yet.
      {"load_tensors: offloaded 2/2 layers to GPU", "CPU"},
  };
  for (const auto& c : cases) {
    LoadLogReader whole;
    whole.feed(c.log);
    EXPECT_EQ(placement_text(whole.placement()), c.expected) << c.log;
    // The same bytes in pieces of every small size give the same answer.
    for (size_t size = 1; size <= 7; ++size) {
      LoadLogReader pieces;
      for (size_t at = 0; at < c.log.size(); at += size) pieces.feed(c.log.substr(at, size));
      EXPECT_EQ(pieces.placement(), whole.placement()) << size;
    }
  }
}

TEST(LoadLog, AnOverlongLineIsCutNotKept) {
  LoadLogReader reader;
  reader.feed(std::string(1 << 20, 'x'));
  reader.feed(" offloaded 2/2 layers to GPU\nload_tensors: offloaded 3/4 layers to GPU\n");
  EXPECT_EQ(reader.placement().offloaded_layers, 3);
  EXPECT_FALSE(reader.uses_graphics_device());
}

TEST(DeviceNames, AreTheDescriptionWithoutItsDriverDetails) {
  EXPECT_EQ(short_device_name("llvmpipe (LLVM 15.0.6, 256 bits)"), "llvmpipe");
  EXPECT_EQ(short_device_name("NVIDIA GeForce RTX 3060"), "NVIDIA GeForce RTX 3060");
  EXPECT_EQ(short_device_name("Intel(R) UHD Graphics 770"), "Intel(R) UHD Graphics 770");
  EXPECT_EQ(short_device_name(" (odd)"), "(odd)");
}

}  // namespace
}  // namespace pennowl::runtime
