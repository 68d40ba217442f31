#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "shell/glib_handles.hpp"

namespace pennowl::shell {

// The program's icon, a small owl face, drawn rather than shipped as a file: `size` pixels
// square.
GObjectPtr<GdkPixbuf> draw_window_icon(int size);

}  // namespace pennowl::shell
