#pragma once

// Geometry of wires (paths of a few line and cubic segments) whose cost does not grow with their
// length: the distance to a point or rectangle, and the parts that lie in a visible rectangle.
// Curves are split in halves only where they come near what is asked about, so a wire of any
// length costs a few dozen splits.

#include <QPainterPath>
#include <QPointF>
#include <QPolygonF>
#include <QRectF>
#include <vector>

namespace orvs {

// The least distance from the wire to the rectangle (0 when they meet), when it is at most
// within; +infinity otherwise and for an empty path. A point is a rectangle of no size. Accurate
// to a few hundredths of a unit.
double wire_distance_to_rect(const QPainterPath& wire, const QRectF& rect, double within);

// The pieces of the wire that may reach into the rectangle, as one path whose subpaths follow
// the wire; each piece is at most a few times the rectangle's size.
QPainterPath wire_within(const QPainterPath& wire, const QRectF& visible);

// The wire as polylines with points at most tolerance off the curve, only where it may reach
// into the rectangle.
std::vector<QPolygonF> wire_polylines_within(const QPainterPath& wire, const QRectF& visible,
                                             double tolerance);

}  // namespace orvs
