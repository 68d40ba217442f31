#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

// A light outline of an HTML page for telling its main content from its furniture: the elements
// with their byte ranges, nesting and text statistics, built in one forward pass over the markup.
// Browsers' error recovery is followed only where it changes the nesting of common pages
// (paragraphs, list items, table rows and cells close implicitly; stray end tags are ignored).
// Every step is amortised constant work per byte, so hostile markup costs no more than an
// ordinary page, and nothing recurses, so deep nesting cannot exhaust the stack.

namespace pennowl::web::detail {

// The landmark elements a page can mark its content with.
enum class Landmark : std::uint8_t { none, article, main };

struct OutlineElement {
  std::uint32_t parent = 0;
  // The last element of this one's subtree: elements are stored in document order, so the
  // subtree is the index range [own index, last].
  std::uint32_t last = 0;
  // The element's bytes, its tags included. An element closed implicitly ends where the markup
  // that closed it begins; one never closed ends with the page.
  size_t begin = 0;
  size_t end = 0;
  Landmark landmark = Landmark::none;
  // A reader never reads it: navigation, sidebars, forms, controls, hidden parts. Its text
  // counts nowhere.
  bool furniture = false;
  // Text inside it flows on in its parent's line (links, emphasis, spans).
  bool inline_level = false;

  // Visible characters (white space not counted) in the subtree, furniture left out.
  std::uint32_t text = 0;
  // Of those, the characters inside links.
  std::uint32_t link_text = 0;
  // Characters of the subtree's sentence-like text blocks: runs of text between block
  // boundaries long enough to be sentences and not mostly links.
  std::uint32_t prose = 0;
  // Of `text`, what is left once the link blocks inside are left out (see `is_link_block`).
  std::uint32_t kept_text = 0;
};

// A block that is mostly link text and holds little prose: a menu, a list of related stories,
// a row of share buttons.
bool is_link_block(const OutlineElement& element);

struct PageOutline {
  // elements[0] is the document itself, spanning the whole text.
  std::vector<OutlineElement> elements;
};

PageOutline outline_page(std::string_view html);

}  // namespace pennowl::web::detail
