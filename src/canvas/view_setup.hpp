#pragma once

// The set-up of a view that shows the canvas: antialiasing, the dark background, rubber-band
// selection, smart updates, no saved painter state between items, drops, no frame, strong focus.

#include <QColor>

class QGraphicsView;

namespace orvs {

// The canvas background behind every item.
inline QColor canvas_background_color() { return QColor(0x0A, 0x13, 0x24); }

void configure_canvas_view(QGraphicsView& view);

}  // namespace orvs
