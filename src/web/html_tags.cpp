/*
 * Classifies HTML start tags for the page outline. known_tag_id builds a small open-addressed
 * table over k_tags on its first call and maps a lower-case name to the same id tag_id gives.
 * read_start_tag scans the inside of a tag for its name and attributes, and note_attribute turns
 * the few that matter into flags and a role.
 */
#include "web/html_tags.hpp"

#include <algorithm>
#include <string>

#include "platform/ascii.hpp"
#include "platform/utf8.hpp"

namespace pennowl::web::detail {

namespace {

using platform::equals_ignoring_ascii_case;
using platform::is_ascii_space;

// The known names in a small open-addressed table: looking a tag name up is the most frequent
// step on a page, and a hash of the length and the outer letters spreads them well enough.
class KnownNames {
 public:
  // Uses linear probing. A slot holds the table index plus one, so 0 marks an empty slot and a
  // stored value is the name's id.
  KnownNames() {
    for (size_t i = 0; i < k_tags.size(); ++i) {
      size_t slot = hash(k_tags[i].name);
      while (slots_[slot] != 0) slot = (slot + 1) % k_slots;
      slots_[slot] = static_cast<std::uint8_t>(i + 1);
    }
  }

  // The name's id, or 0 when it is not a known name (`name` in lower case).
  std::uint32_t find(std::string_view name) const {
    // hash reads front() and back(), so it needs at least one byte.
    if (name.empty())
      return 0;
    // Probing stops at the first empty slot. The table is less than a quarter full, so an empty
    // slot is always found. The comparison is exact, so the name must already be lower case.
    for (size_t slot = hash(name); slots_[slot] != 0; slot = (slot + 1) % k_slots) {
      if (same_name(k_tags[slots_[slot] - 1].name, name))
        return slots_[slot];
    }
    return 0;
  }

 private:
  static constexpr size_t k_slots = 512;
  // Every id must fit in a byte, with 0 kept for an empty slot.
  static_assert(k_tags.size() < 255 && k_tags.size() * 4 < k_slots);

  // Names are a few bytes long: comparing them in place beats a library call for each tag.
  static bool same_name(std::string_view known, std::string_view name) {
    if (known.size() != name.size())
      return false;
    for (size_t i = 0; i < name.size(); ++i) {
      if (known[i] != name[i])
        return false;
    }
    return true;
  }

  static size_t hash(std::string_view name) {
    auto first = static_cast<unsigned char>(name.front());
    auto last = static_cast<unsigned char>(name.back());
    // For "p": 1*131 + 112*31 + 112 = 3715, and 3715 % 512 = 131.
    return (name.size() * 131 + first * 31 + last) % k_slots;
  }

  std::array<std::uint8_t, k_slots> slots_{};
};

std::string lower_without_spaces(std::string_view text) {
  std::string out = platform::ascii_lower(text);
  // This lets "Display: None" match "display:none".
  std::erase_if(out, is_ascii_space);
  return out;
}

void note_attribute(StartTag& tag, std::string_view name, std::string_view value) {
  // Most attributes are none of these; their first letter tells.
  char first = platform::ascii_lower(name.front());
  // Callers pass only non-empty names, and these four letters start every attribute checked below.
  if (first != 'h' && first != 'a' && first != 'r' && first != 's')
    return;
  if (equals_ignoring_ascii_case(name, "href")) {
    tag.has_href = true;
  } else if (equals_ignoring_ascii_case(name, "hidden")) {
    tag.hidden = true;
  } else if (equals_ignoring_ascii_case(name, "aria-hidden")) {
    // Only "true" hides the element, and this never clears a hidden flag set earlier.
    tag.hidden = tag.hidden || equals_ignoring_ascii_case(value, "true");
  } else if (equals_ignoring_ascii_case(name, "role")) {
    // A later role attribute replaces an earlier one, and the role is a view into the tag's text.
    tag.role = value;
  } else if (equals_ignoring_ascii_case(name, "style")) {
    std::string style = lower_without_spaces(value);
    tag.hidden = tag.hidden || style.find("display:none") != std::string::npos ||
                 style.find("visibility:hidden") != std::string::npos;
  }
}

}  // namespace

std::uint32_t known_tag_id(std::string_view lower) {
  static const KnownNames known;
  return known.find(lower);
}

StartTag read_start_tag(std::string_view inside) {
  StartTag tag;
  size_t position = 0;
  // The name runs to the first space or '/', so "br/" gives "br". The name keeps its case.
  while (position < inside.size() && !is_ascii_space(inside[position]) && inside[position] != '/') {
    ++position;
  }
  tag.name = inside.substr(0, position);
  // Each pass consumes at least one character, so the loop ends.
  while (position < inside.size()) {
    while (position < inside.size() &&
           (is_ascii_space(inside[position]) || inside[position] == '/'))
      ++position;
    size_t name_start = position;
    while (position < inside.size() && !is_ascii_space(inside[position]) &&
           inside[position] != '=' && inside[position] != '/') {
      ++position;
    }
    std::string_view name = inside.substr(name_start, position - name_start);
    while (position < inside.size() && is_ascii_space(inside[position])) ++position;
    std::string_view value;
    if (position < inside.size() && inside[position] == '=') {
      ++position;
      while (position < inside.size() && is_ascii_space(inside[position])) ++position;
      if (position < inside.size() && (inside[position] == '"' || inside[position] == '\'')) {
        char quote = inside[position++];
        // An unclosed quote takes the rest as the value. Position then passes the end, which ends
        // the loop.
        size_t close = std::min(inside.find(quote, position), inside.size());
        value = inside.substr(position, close - position);
        position = close + 1;
      } else {
        size_t value_start = position;
        while (position < inside.size() && !is_ascii_space(inside[position])) ++position;
        value = inside.substr(value_start, position - value_start);
      }
    }
    // A value without a name, as in "a =x", is dropped.
    if (!name.empty())
      note_attribute(tag, name, value);
  }
  return tag;
}

bool is_furniture_role(std::string_view role) {
  return equals_ignoring_ascii_case(role, "navigation") ||
         equals_ignoring_ascii_case(role, "banner") ||
         equals_ignoring_ascii_case(role, "contentinfo") ||
         equals_ignoring_ascii_case(role, "complementary");
}

bool is_main_role(std::string_view role) {
  return equals_ignoring_ascii_case(role, "main");
}

}  // namespace pennowl::web::detail
