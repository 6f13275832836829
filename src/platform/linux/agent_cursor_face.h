// The agent cursor's face, drawn the same by every desktop's cursor overlay: a disc in the
// accent colour (0x3584e4) inset 3 pixels, two white eyes and a white smile, on a
// transparent square of kAgentCursorSize pixels. Pure drawing; any thread.
#pragma once

typedef struct _cairo cairo_t;

namespace quibex {

inline constexpr int kAgentCursorSize = 38;

/// Paints the whole square (clearing it first); `translucent` adds a soft shadow under the
/// disc, for surfaces with an alpha channel.
void drawAgentCursorFace(cairo_t* cr, bool translucent);

}  // namespace quibex
