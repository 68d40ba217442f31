#pragma once

#include <array>
#include <cstdint>
#include <string_view>

// What the page outline knows about HTML elements: the names it treats alike (inline, block,
// void, never read) and the few attributes that hide an element or give it a role.

namespace pennowl::web::detail {

enum TagTrait : std::uint16_t {
  k_void = 1 << 0,              // has no content and no end tag
  k_inline = 1 << 1,            // its text flows on in the surrounding line
  k_closes_paragraph = 1 << 2,  // its start tag ends an open paragraph
  k_furniture = 1 << 3,         // never read: navigation, sidebars, controls, inert content
};

struct TagInfo {
  std::string_view name;
  std::uint16_t traits;
};

inline constexpr std::uint16_t k_block = k_closes_paragraph;

// Elements missing here are containers: their text forms lines of its own.
inline constexpr std::array k_tags = std::to_array<TagInfo>({
    {"a", k_inline},
    {"abbr", k_inline},
    {"acronym", k_inline},
    {"address", k_block},
    {"area", k_void},
    {"article", k_block},
    {"aside", k_block | k_furniture},
    {"b", k_inline},
    {"base", k_void},
    {"bdi", k_inline},
    {"bdo", k_inline},
    {"big", k_inline},
    {"blockquote", k_block},
    {"br", k_void | k_inline},
    {"button", k_furniture},
    {"center", k_block},
    {"cite", k_inline},
    {"code", k_inline},
    {"col", k_void},
    {"data", k_inline},
    {"dd", k_block},
    {"del", k_inline},
    {"details", k_block},
    {"dfn", k_inline},
    {"dialog", k_block | k_furniture},
    {"dir", k_block},
    {"div", k_block},
    {"dl", k_block},
    {"dt", k_block},
    {"em", k_inline},
    {"embed", k_void},
    {"fieldset", k_block},
    {"figcaption", k_block},
    {"figure", k_block},
    {"font", k_inline},
    {"footer", k_block},
    {"form", k_block},
    {"h1", k_block},
    {"h2", k_block},
    {"h3", k_block},
    {"h4", k_block},
    {"h5", k_block},
    {"h6", k_block},
    {"header", k_block},
    {"hgroup", k_block},
    {"hr", k_void | k_block},
    {"i", k_inline},
    {"iframe", k_furniture},
    {"img", k_void | k_inline},
    {"input", k_void},
    {"ins", k_inline},
    {"kbd", k_inline},
    {"keygen", k_void},
    {"label", k_inline},
    {"li", k_block},
    {"link", k_void},
    {"main", k_block},
    {"mark", k_inline},
    {"menu", k_block | k_furniture},
    {"meta", k_void},
    {"nav", k_block | k_furniture},
    {"nobr", k_inline},
    {"ol", k_block},
    {"p", k_block},
    {"param", k_void},
    {"pre", k_block},
    {"q", k_inline},
    {"rp", k_inline},
    {"rt", k_inline},
    {"ruby", k_inline},
    {"s", k_inline},
    {"samp", k_inline},
    {"script", k_furniture},
    {"section", k_block},
    {"select", k_furniture},
    {"small", k_inline},
    {"source", k_void},
    {"span", k_inline},
    {"strike", k_inline},
    {"style", k_furniture},
    {"strong", k_inline},
    {"sub", k_inline},
    {"sup", k_inline},
    {"table", k_block},
    {"tbody", 0},
    {"td", 0},
    {"template", k_furniture},
    {"textarea", k_furniture},
    {"tfoot", 0},
    {"th", 0},
    {"thead", 0},
    {"time", k_inline},
    {"tr", 0},
    {"track", k_void},
    {"tt", k_inline},
    {"u", k_inline},
    {"ul", k_block},
    {"var", k_inline},
    {"wbr", k_void | k_inline},
});

// Name ids: the known names by their place in the table, from 1; other names get ids after them
// as a page uses them.
constexpr std::uint32_t tag_id(std::string_view name) {
  for (size_t i = 0; i < k_tags.size(); ++i) {
    if (k_tags[i].name == name)
      return static_cast<std::uint32_t>(i + 1);
  }
  return 0;
}

// The ids of the names the outline treats specially.
namespace tags {
inline constexpr std::uint32_t a = tag_id("a");
inline constexpr std::uint32_t article = tag_id("article");
inline constexpr std::uint32_t button = tag_id("button");
inline constexpr std::uint32_t dd = tag_id("dd");
inline constexpr std::uint32_t dl = tag_id("dl");
inline constexpr std::uint32_t dt = tag_id("dt");
inline constexpr std::uint32_t footer = tag_id("footer");
inline constexpr std::uint32_t form = tag_id("form");
inline constexpr std::uint32_t header = tag_id("header");
inline constexpr std::uint32_t li = tag_id("li");
inline constexpr std::uint32_t main = tag_id("main");
inline constexpr std::uint32_t menu = tag_id("menu");
inline constexpr std::uint32_t ol = tag_id("ol");
inline constexpr std::uint32_t p = tag_id("p");
inline constexpr std::uint32_t script = tag_id("script");
inline constexpr std::uint32_t section = tag_id("section");
inline constexpr std::uint32_t style = tag_id("style");
inline constexpr std::uint32_t table = tag_id("table");
inline constexpr std::uint32_t td = tag_id("td");
inline constexpr std::uint32_t th = tag_id("th");
inline constexpr std::uint32_t tr = tag_id("tr");
inline constexpr std::uint32_t ul = tag_id("ul");
}  // namespace tags

static_assert(tags::a != 0 && tags::article != 0 && tags::button != 0 && tags::dd != 0 &&
              tags::dl != 0 && tags::dt != 0 && tags::footer != 0 && tags::form != 0 &&
              tags::header != 0 && tags::li != 0 && tags::main != 0 && tags::menu != 0 &&
              tags::ol != 0 && tags::p != 0 && tags::script != 0 && tags::section != 0 &&
              tags::style != 0 && tags::table != 0 && tags::td != 0 && tags::th != 0 &&
              tags::tr != 0 && tags::ul != 0);

inline constexpr std::uint32_t k_known_names = static_cast<std::uint32_t>(k_tags.size()) + 1;

constexpr std::uint16_t traits_of(std::uint32_t id) {
  return id > 0 && id < k_known_names ? k_tags[id - 1].traits : 0;
}

// The id of a known name given in lower case, or 0 for any other name.
std::uint32_t known_tag_id(std::string_view lower);

// The parts of a start tag the outline looks at.
struct StartTag {
  std::string_view name;
  bool has_href = false;
  bool hidden = false;  // hidden, aria-hidden="true", display:none or visibility:hidden
  std::string_view role;
};

// The start tag whose inside (between '<' and '>') is given.
StartTag read_start_tag(std::string_view inside);

// Roles that mark navigation, banners, page footers and sidebars; the role of the main part.
bool is_furniture_role(std::string_view role);
bool is_main_role(std::string_view role);

}  // namespace pennowl::web::detail
