#pragma once

// The set-up of a view that shows the canvas: antialiasing, the dark background, rubber-band
// selection, smart updates, no saved painter state between items, drops, no frame, strong focus.

class QGraphicsView;

namespace orvs {

void configure_canvas_view(QGraphicsView& view);

}  // namespace orvs
