#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

// Which of a fixed list of patterns occur in the texts scanned so far. The patterns are compiled
// into one automaton (Aho-Corasick), so scanning a text costs time linear in the text whatever
// the number of patterns, and each pattern is marked once however often it occurs.

namespace pennowl::web::detail {

class PatternOccurrences {
 public:
  // The patterns must outlive nothing: they are copied into the automaton.
  explicit PatternOccurrences(const std::vector<std::string_view>& patterns);

  // Marks every pattern that occurs in `text` (compared byte by byte).
  void scan(std::string_view text);

  // True when pattern number `index` occurred in a text scanned so far.
  bool occurred(size_t index) const;

 private:
  static constexpr std::uint32_t k_none = UINT32_MAX;

  struct Node {
    std::uint32_t first_child = k_none;
    std::uint32_t next_sibling = k_none;
    // The longest proper suffix of this node's text that is a node, and the longest that ends
    // a pattern.
    std::uint32_t fallback = 0;
    std::uint32_t pattern_suffix = k_none;
    unsigned char byte = 0;
    bool ends_pattern = false;
    bool seen = false;
  };

  std::uint32_t child(std::uint32_t node, unsigned char byte) const;
  std::uint32_t add_child(std::uint32_t node, unsigned char byte);
  std::uint32_t next(std::uint32_t node, unsigned char byte) const;
  void link_fallbacks();
  void mark_seen(std::uint32_t node);

  std::vector<Node> nodes_;
  std::array<std::uint32_t, 256> root_children_;
  std::vector<std::uint32_t> pattern_nodes_;
};

}  // namespace pennowl::web::detail
