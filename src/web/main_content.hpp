#pragma once

#include <optional>
#include <string>
#include <string_view>

// Choosing the part of an HTML page that a reader reads: the article, not the menus, link lists,
// sidebars and footers around it.

namespace pennowl::web::detail {

// The markup of the page's main content, with the furniture inside it left out (navigation,
// sidebars, forms, hidden parts, blocks that are mostly links). `html` is the page with its
// comments and hidden elements (scripts, styles, ...) already removed. Nothing when no part of
// the page stands out (a short page, a list of links, a results page): the whole page is read
// then.
std::optional<std::string> main_content(std::string_view html);

}  // namespace pennowl::web::detail
