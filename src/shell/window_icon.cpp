/*
 * Draws the program's icon with cairo on an ARGB image surface `size` pixels square and copies it
 * into a GdkPixbuf, which is the only thing returned; the cairo surface and context are released
 * when the function ends.
 */
#include "shell/window_icon.hpp"

#include <cairo.h>
#include <gdk/gdk.h>

#include <cmath>

namespace pennowl::shell {

namespace {

using CairoSurfacePtr = std::unique_ptr<cairo_surface_t, ReleaseWith<cairo_surface_destroy>>;
using CairoPtr = std::unique_ptr<cairo_t, ReleaseWith<cairo_destroy>>;

}  // namespace

GObjectPtr<GdkPixbuf> draw_window_icon(int size) {
  CairoSurfacePtr surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size));
  CairoPtr cr(cairo_create(surface.get()));
  // Drawn on a 32-unit grid.
  cairo_scale(cr.get(), size / 32.0, size / 32.0);
  cairo_set_source_rgb(cr.get(), 0.545, 0.361, 0.965);
  cairo_arc(cr.get(), 16, 17, 14, 0, 2 * M_PI);
  cairo_fill(cr.get());
  // Two triangles stand above the disc; the second move_to starts a new sub-path so the two are
  // not joined, and the one fill that follows closes and fills both.
  cairo_move_to(cr.get(), 5, 9);
  cairo_line_to(cr.get(), 9, 1);
  cairo_line_to(cr.get(), 13, 6);
  cairo_move_to(cr.get(), 27, 9);
  cairo_line_to(cr.get(), 23, 1);
  cairo_line_to(cr.get(), 19, 6);
  cairo_fill(cr.get());
  for (double x : {10.5, 21.5}) {
    cairo_set_source_rgb(cr.get(), 1, 1, 1);
    cairo_arc(cr.get(), x, 15, 5.5, 0, 2 * M_PI);
    cairo_fill(cr.get());
    cairo_set_source_rgb(cr.get(), 0.06, 0.06, 0.14);
    cairo_arc(cr.get(), x, 15, 2.5, 0, 2 * M_PI);
    cairo_fill(cr.get());
  }
  cairo_set_source_rgb(cr.get(), 0.98, 0.75, 0.14);
  cairo_move_to(cr.get(), 14, 21);
  cairo_line_to(cr.get(), 18, 21);
  cairo_line_to(cr.get(), 16, 25);
  cairo_fill(cr.get());
  // Pending drawing is flushed so that the pixbuf copy reads finished pixels.
  cairo_surface_flush(surface.get());
  return GObjectPtr<GdkPixbuf>(gdk_pixbuf_get_from_surface(surface.get(), 0, 0, size, size));
}

}  // namespace pennowl::shell
