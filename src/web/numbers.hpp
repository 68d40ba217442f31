#pragma once

#include <string_view>

// The number grounding check; the rest of the program reaches it through web/web.hpp.

namespace pennowl::web {

// True when the reply states a number with a unit mark (°, º, ø, %, "degrees") or a currency sign
// ($, £, €) whose exact text occurs nowhere among the numbers of the web text.
bool has_ungrounded_numbers(std::string_view reply, std::string_view web_text);

}  // namespace pennowl::web
