#pragma once

#include <gtk/gtk.h>

#include <functional>

#include "core/json.hpp"
#include "shell/page_bridge.hpp"

namespace pennowl::shell {

// Shows the desktop's own file chooser for a page request, modal to `parent`. `done` is called
// once, on the main thread, with the chosen paths as a JSON array, or null when cancelled.
void show_file_dialog(GtkWindow* parent, const DialogRequest& request,
                      std::function<void(Json chosen)> done);

}  // namespace pennowl::shell
