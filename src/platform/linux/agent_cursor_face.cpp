#include "platform/linux/agent_cursor_face.h"

#include <cairo.h>

#include <cmath>
#include <initializer_list>

namespace quibex {

namespace {

constexpr int kSize = kAgentCursorSize;
constexpr int kHalf = kSize / 2;

}  // namespace

// The face in the window's own coordinates (origin top-left): a disc in the accent colour
// inset 3 pixels, two white eyes and a white smile.
void drawAgentCursorFace(cairo_t* cr, bool translucent) {
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_rgba(cr, 0, 0, 0, 0);
  cairo_paint(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  if (translucent) {
    // A soft shadow below the disc.
    cairo_set_source_rgba(cr, 0, 0, 0, 0.28);
    cairo_arc(cr, kHalf, kHalf + 1.5, kHalf - 2.0, 0, 2 * M_PI);
    cairo_fill(cr);
  }
  cairo_set_source_rgb(cr, 0x35 / 255.0, 0x84 / 255.0, 0xe4 / 255.0);
  cairo_arc(cr, kHalf, kHalf, kHalf - 3.0, 0, 2 * M_PI);
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 1, 1, 1);
  for (double x : {11.0, 23.0}) {
    cairo_save(cr);
    cairo_translate(cr, x + 2.0, kSize - 21.0 - 2.5);
    cairo_scale(cr, 2.0, 2.5);
    cairo_arc(cr, 0, 0, 1, 0, 2 * M_PI);
    cairo_restore(cr);
    cairo_fill(cr);
  }
  cairo_set_line_width(cr, 2.5);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_move_to(cr, 11, kSize - 15);
  cairo_curve_to(cr, 15, kSize - 9, 23, kSize - 9, 27, kSize - 15);
  cairo_stroke(cr);
}

}  // namespace quibex
