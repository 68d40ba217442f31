#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "web/url.hpp"

// Turning a fetched answer into the compact plain text the companion reads: the visible text of
// an HTML page, the headlines of a feed, or any other text cut to size. No DOM is built; every
// step is a linear scan or an RE2 pattern, so hostile markup costs no more than an ordinary page.

namespace pennowl::web {

struct FetchedPage;

inline constexpr size_t k_page_text_limit = 3000;
inline constexpr size_t k_feed_text_limit = 3600;

// Which part of an HTML page the text rules read: its main content when one can be told apart
// from the page's furniture (menus, link lists, sidebars, footers), or the whole page.
enum class PageScope { main_content, whole_page };

// The text of an HTML page: its title line and visible lines, links with long texts followed by
// their absolute targets (resolved against `final_address`), cut to the page limit.
std::string html_page_text(std::string_view body, const Url& final_address,
                           PageScope scope = PageScope::main_content);

// The numbered headlines of an RSS or Atom feed, or nothing when no item has a title.
std::optional<std::string> feed_text(std::string_view body);

// What the page reader gives for a fetched page: "Page: {address}\n{text}", or the
// no-readable-text error.
std::expected<std::string, std::string> text_of_page(const FetchedPage& page);

}  // namespace pennowl::web
