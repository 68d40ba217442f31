/*
 * Draws the owl with cairo fills inside a saved and restored state, so the caller's scale and
 * source colour are left as they were.
 */
#include "shell/owl_drawing.hpp"

#include <cmath>

namespace pennowl::shell {

void draw_owl(cairo_t* cr, double size) {
  cairo_save(cr);
  // Drawn on a 32-unit grid.
  cairo_scale(cr, size / 32.0, size / 32.0);
  cairo_set_source_rgb(cr, 0.545, 0.361, 0.965);
  cairo_arc(cr, 16, 17, 14, 0, 2 * M_PI);
  cairo_fill(cr);
  // Both ear triangles go into one path and are filled together; the fill closes each open
  // subpath.
  cairo_move_to(cr, 5, 9);
  cairo_line_to(cr, 9, 1);
  cairo_line_to(cr, 13, 6);
  cairo_move_to(cr, 27, 9);
  cairo_line_to(cr, 23, 1);
  cairo_line_to(cr, 19, 6);
  cairo_fill(cr);
  for (double x : {10.5, 21.5}) {
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_arc(cr, x, 15, 5.5, 0, 2 * M_PI);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 0.06, 0.06, 0.14);
    cairo_arc(cr, x, 15, 2.5, 0, 2 * M_PI);
    cairo_fill(cr);
  }
  cairo_set_source_rgb(cr, 0.98, 0.75, 0.14);
  cairo_move_to(cr, 14, 21);
  cairo_line_to(cr, 18, 21);
  cairo_line_to(cr, 16, 25);
  cairo_fill(cr);
  cairo_restore(cr);
}

}  // namespace pennowl::shell
