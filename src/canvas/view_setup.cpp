/*
 * Applies one fixed set of drawing, selection, drop and focus settings to a view the caller owns.
 */
#include "canvas/view_setup.hpp"

#include <QColor>
#include <QGraphicsView>

namespace orvs {

void configure_canvas_view(QGraphicsView& view) {
    view.setRenderHint(QPainter::Antialiasing, true);
    view.setBackgroundBrush(canvas_background_color());
    view.setDragMode(QGraphicsView::RubberBandDrag);
    view.setViewportUpdateMode(QGraphicsView::SmartViewportUpdate);
    // The view no longer restores the painter, so each item must undo its own painter changes.
    view.setOptimizationFlag(QGraphicsView::DontSavePainterState, true);
    view.setAcceptDrops(true);
    view.setFrameShape(QFrame::NoFrame);
    view.setFocusPolicy(Qt::StrongFocus);
}

}  // namespace orvs
