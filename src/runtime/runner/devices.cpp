/*
 * Reads the text that llama.cpp tools print about graphics devices and model loading.
 * parse_device_listing pulls each device's name, description and memory out of a device listing,
 * and free_memory_for_layers takes the most free memory among the non-software devices.
 * LoadLogReader is fed a load log in pieces, rebuilds whole lines, and collects into a Placement
 * which devices were used and how many layers were offloaded; placement_text turns that into a
 * short label.
 */
#include "runtime/runner/devices.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include <fmt/format.h>
#include <re2/re2.h>

#include "platform/utf8.hpp"
#include "platform/white_space.hpp"

namespace pennowl::runtime {

namespace {

// A log line longer than this is not one of the lines read here; only its start is kept.
constexpr size_t k_line_limit = 4096;

constexpr std::array<std::string_view, 3> k_software_devices = {"llvmpipe", "lavapipe",
                                                                "swiftshader"};

// Empty text, any trailing non-digit and a value too big for 64 bits all give nullopt.
std::optional<std::uint64_t> parse_count(const std::string& digits) {
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size())
    return std::nullopt;
  return value;
}

// "Vulkan0: NVIDIA GeForce RTX 3060" is the name and the description; a text without a name
// (no colon, or white space before it) is the description alone.
void split_name(std::string_view text, GraphicsDevice& device) {
  text = platform::trim(text);
  size_t colon = text.find(": ");
  std::string_view name = colon == std::string_view::npos ? "" : text.substr(0, colon);
  // A name holding white space is really the start of a description: "NVIDIA GeForce: x" keeps all
  // of it as the description.
  if (name.empty() || name.find_first_of(" \t") != std::string_view::npos) {
    device.description = std::string(text);
    return;
  }
  device.name = std::string(name);
  device.description = std::string(platform::trim(text.substr(colon + 2)));
}

void read_device_line(std::string_view line, std::vector<GraphicsDevice>& devices) {
  // \p{Nd} also matches non-ASCII digits, which from_chars then rejects, so such a device is
  // dropped rather than given a wrong size.
  static const RE2 k_memory(R"((\((\p{Nd}+) MiB, (\p{Nd}+) MiB free\)))");
  re2::StringPiece input(line.data(), line.size());
  re2::StringPiece match;
  std::string total;
  std::string free;
  const char* before = line.data();
  // One line may list several devices. Each match's name is the text between the previous match's
  // end and this match. In "Vulkan0: RTX 3060 (12288 MiB, 11000 MiB free)", the name is Vulkan0,
  // the description is "RTX 3060", total_mib is 12288 and free_mib is 11000.
  while (RE2::PartialMatch(input, k_memory, &match, &total, &free)) {
    GraphicsDevice device;
    split_name(std::string_view(before, static_cast<size_t>(match.data() - before)), device);
    auto total_mib = parse_count(total);
    auto free_mib = parse_count(free);
    if (total_mib && free_mib) {
      device.total_mib = *total_mib;
      device.free_mib = *free_mib;
      devices.push_back(std::move(device));
    }
    before = match.data() + match.size();
    input = re2::StringPiece(before, static_cast<size_t>(line.data() + line.size() - before));
  }
}

}  // namespace

std::vector<GraphicsDevice> parse_device_listing(std::string_view listing) {
  std::vector<GraphicsDevice> devices;
  // A last line without '\n' is still read, because find gives npos and the rest is taken.
  while (!listing.empty()) {
    size_t end = listing.find('\n');
    read_device_line(listing.substr(0, end), devices);
    listing.remove_prefix(end == std::string_view::npos ? listing.size() : end + 1);
  }
  return devices;
}

bool is_software_device(const GraphicsDevice& device) {
  std::string description = platform::to_lower(platform::lossy_utf8(device.description));
  return std::any_of(
      k_software_devices.begin(), k_software_devices.end(),
      [&](std::string_view name) { return description.find(name) != std::string::npos; });
}

std::optional<std::uint64_t> free_memory_for_layers(const std::vector<GraphicsDevice>& devices) {
  std::optional<std::uint64_t> largest;
  for (const GraphicsDevice& device : devices) {
    // Software renderers are skipped, so devices of 8000, 3000 and llvmpipe 16000 MiB free give
    // 8000; nullopt when no hardware device is listed.
    if (!is_software_device(device) && (!largest || device.free_mib > *largest))
      largest = device.free_mib;
  }
  return largest;
}

std::string short_device_name(std::string_view description) {
  description = platform::trim(description);
  // "RTX 3060 (PCI 01:00)" becomes "RTX 3060". When the text starts with " (", the name is empty
  // and the whole description is kept.
  size_t details = description.find(" (");
  std::string_view name = platform::trim(description.substr(0, details));
  return platform::lossy_utf8(name.empty() ? description : name);
}

std::string placement_text(const Placement& placement) {
  if (placement.offloaded_layers <= 0 || placement.devices.empty())
    return "CPU";
  // A placement on two devices with 20 of 33 layers offloaded reads "A + B · 20 of 33 layers".
  return fmt::format("{} · {} of {} layers", fmt::join(placement.devices, " + "),
                     placement.offloaded_layers, placement.total_layers);
}

void LoadLogReader::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    size_t end = bytes.find('\n');
    std::string_view piece = bytes.substr(0, end);
    // Each line keeps only its first 4096 bytes, so one huge line cannot grow pending_ without
    // bound; the rest up to '\n' is dropped.
    if (pending_.size() < k_line_limit)
      pending_.append(piece.substr(0, k_line_limit - pending_.size()));
    // A piece without '\n' stays in pending_ until a later feed ends the line, so a line split
    // across reads is matched whole.
    if (end == std::string_view::npos)
      return;
    read_line(pending_);
    pending_.clear();
    bytes.remove_prefix(end + 1);
  }
}

void LoadLogReader::read_line(std::string_view line) {
  // The device's id in the last parentheses has none of its own; the description may have some.
  static const RE2 k_device(R"(using device (\S+) \((.*)\) \([^()]*\) - \p{Nd}+ MiB free)");
  static const RE2 k_offloaded(R"(offloaded (\d+)/(\d+) layers to GPU)");
  re2::StringPiece input(line.data(), line.size());
  std::string name;
  std::string description;
  if (RE2::PartialMatch(input, k_device, &name, &description)) {
    std::string shown = short_device_name(description);
    // Several lines may name the same device, and its short name is listed once.
    if (std::find(placement_.devices.begin(), placement_.devices.end(), shown) ==
        placement_.devices.end()) {
      placement_.devices.push_back(std::move(shown));
    }
    return;
  }
  int offloaded = 0;
  int total = 0;
  if (RE2::PartialMatch(input, k_offloaded, &offloaded, &total)) {
    // A later "offloaded" line replaces the earlier counts.
    placement_.offloaded_layers = offloaded;
    placement_.total_layers = total;
  }
}

}  // namespace pennowl::runtime
