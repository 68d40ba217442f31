#pragma once

#include <cairo.h>

#include <memory>

#include "shell/glib_handles.hpp"

namespace pennowl::shell {

using CairoSurfacePtr = std::unique_ptr<cairo_surface_t, ReleaseWith<cairo_surface_destroy>>;
using CairoPtr = std::unique_ptr<cairo_t, ReleaseWith<cairo_destroy>>;

// The program's owl face, drawn into a square of `size` units at the context's origin. The
// window icon and the icon files of the desktop entry are both drawn with it, so they always
// show the same owl.
void draw_owl(cairo_t* cr, double size);

}  // namespace pennowl::shell
