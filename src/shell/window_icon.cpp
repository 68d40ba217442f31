#include "shell/window_icon.hpp"

#include <gdk/gdk.h>

#include "shell/owl_drawing.hpp"

namespace pennowl::shell {

GObjectPtr<GdkPixbuf> draw_window_icon(int size) {
  CairoSurfacePtr surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size));
  CairoPtr cr(cairo_create(surface.get()));
  draw_owl(cr.get(), size);
  cairo_surface_flush(surface.get());
  return GObjectPtr<GdkPixbuf>(gdk_pixbuf_get_from_surface(surface.get(), 0, 0, size, size));
}

}  // namespace pennowl::shell
