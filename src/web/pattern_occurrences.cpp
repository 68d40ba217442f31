#include "web/pattern_occurrences.hpp"

#include <deque>

namespace pennowl::web::detail {

PatternOccurrences::PatternOccurrences(const std::vector<std::string_view>& patterns) {
  root_children_.fill(k_none);
  size_t bytes = 0;
  for (std::string_view pattern : patterns) bytes += pattern.size();
  nodes_.reserve(bytes + 1);
  nodes_.emplace_back();
  pattern_nodes_.reserve(patterns.size());
  for (std::string_view pattern : patterns) {
    std::uint32_t node = 0;
    for (char c : pattern) {
      auto byte = static_cast<unsigned char>(c);
      std::uint32_t existing = child(node, byte);
      node = existing != k_none ? existing : add_child(node, byte);
    }
    // An empty pattern ends at the root and occurs in every text, scanned or not.
    nodes_[node].ends_pattern = true;
    nodes_[node].seen = nodes_[node].seen || node == 0;
    pattern_nodes_.push_back(node);
  }
  link_fallbacks();
}

std::uint32_t PatternOccurrences::child(std::uint32_t node, unsigned char byte) const {
  if (node == 0)
    return root_children_[byte];
  for (std::uint32_t c = nodes_[node].first_child; c != k_none; c = nodes_[c].next_sibling) {
    if (nodes_[c].byte == byte)
      return c;
  }
  return k_none;
}

std::uint32_t PatternOccurrences::add_child(std::uint32_t node, unsigned char byte) {
  auto added = static_cast<std::uint32_t>(nodes_.size());
  Node fresh;
  fresh.byte = byte;
  fresh.next_sibling = nodes_[node].first_child;
  nodes_.push_back(fresh);
  nodes_[node].first_child = added;
  if (node == 0)
    root_children_[byte] = added;
  return added;
}

// The node reached from `node` by one more byte, falling back to shorter suffixes as needed.
std::uint32_t PatternOccurrences::next(std::uint32_t node, unsigned char byte) const {
  while (true) {
    std::uint32_t found = child(node, byte);
    if (found != k_none)
      return found;
    if (node == 0)
      return 0;
    node = nodes_[node].fallback;
  }
}

// Breadth first, so every shorter suffix is linked before the nodes that fall back to it.
void PatternOccurrences::link_fallbacks() {
  std::deque<std::uint32_t> queue;
  for (std::uint32_t c = nodes_[0].first_child; c != k_none; c = nodes_[c].next_sibling)
    queue.push_back(c);
  while (!queue.empty()) {
    std::uint32_t node = queue.front();
    queue.pop_front();
    for (std::uint32_t c = nodes_[node].first_child; c != k_none; c = nodes_[c].next_sibling) {
      std::uint32_t fallback = next(nodes_[node].fallback, nodes_[c].byte);
      nodes_[c].fallback = fallback;
      nodes_[c].pattern_suffix =
          nodes_[fallback].ends_pattern ? fallback : nodes_[fallback].pattern_suffix;
      queue.push_back(c);
    }
  }
}

// Marks the patterns ending at `node`: its own and those of its suffixes. A node already seen
// has had its suffixes marked too, so each node is marked once over all scans.
void PatternOccurrences::mark_seen(std::uint32_t node) {
  if (!nodes_[node].ends_pattern)
    node = nodes_[node].pattern_suffix;
  while (node != k_none && node != 0 && !nodes_[node].seen) {
    nodes_[node].seen = true;
    node = nodes_[node].pattern_suffix;
  }
}

void PatternOccurrences::scan(std::string_view text) {
  std::uint32_t node = 0;
  for (char c : text) {
    node = next(node, static_cast<unsigned char>(c));
    mark_seen(node);
  }
}

bool PatternOccurrences::occurred(size_t index) const {
  return nodes_[pattern_nodes_[index]].seen;
}

}  // namespace pennowl::web::detail
