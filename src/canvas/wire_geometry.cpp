/*
 * Answers distance and visibility questions about wires by turning each path into cubic segments
 * and halving them only where needed. The walk template drives this: its callers pass keep to drop
 * pieces by their bounding box, split to ask for another halving and visit to take the final
 * pieces. The distance query lowers one shared best value as it goes, which prunes later pieces.
 * The two visibility functions share visible_runs, which joins adjoining pieces into runs. No
 * state outlives a call.
 */
#include "canvas/wire_geometry.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace orvs {

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();
// Splits stop here whatever the curve: far from the origin doubles cannot resolve finer.
constexpr int MAX_DEPTH = 48;
// A bound on the pieces looked at for one question, whatever the input.
constexpr int MAX_PIECES = 4096;
// Distances are measured on chords of curve pieces this flat.
constexpr double DISTANCE_FLATNESS = 0.02;

// Bezier segment with ends p[0] and p[3] and control points p[1] and p[2]. Its bounds cover all
// four points, so they contain the curve but may be larger than it.
struct Cubic {
    std::array<QPointF, 4> p;

    QRectF bounds() const {
        const auto [min_x, max_x] = std::minmax({p[0].x(), p[1].x(), p[2].x(), p[3].x()});
        const auto [min_y, max_y] = std::minmax({p[0].y(), p[1].y(), p[2].y(), p[3].y()});
        return QRectF(QPointF(min_x, min_y), QPointF(max_x, max_y));
    }

    // De Casteljau's construction at the middle of the curve: averaging neighbours three times
    // gives the shared midpoint. Control values 0, 0, 8, 8 average to 0, 4, 8, then 2, 6, then 4,
    // so the halves are 0, 0, 2, 4 and 4, 6, 8, 8.
    std::pair<Cubic, Cubic> halves() const {
        const QPointF a = (p[0] + p[1]) / 2;
        const QPointF b = (p[1] + p[2]) / 2;
        const QPointF c = (p[2] + p[3]) / 2;
        const QPointF ab = (a + b) / 2;
        const QPointF bc = (b + c) / 2;
        const QPointF mid = (ab + bc) / 2;
        return {Cubic{{p[0], a, ab, mid}}, Cubic{{mid, bc, c, p[3]}}};
    }

    // How far the inner control points stray from the chord, which bounds how far the curve
    // does (it lies in their hull).
    double flatness() const;
};

// A wire's segments: lines are cubics whose control points lie on them.
std::vector<Cubic> segments_of(const QPainterPath& wire) {
    std::vector<Cubic> segments;
    const int count = wire.elementCount();
    QPointF current;
    for (int i = 0; i < count; ++i) {
        const QPainterPath::Element e = wire.elementAt(i);
        const QPointF at(e.x, e.y);
        if (e.type == QPainterPath::MoveToElement) {
            current = at;
        } else if (e.type == QPainterPath::LineToElement) {
            segments.push_back(Cubic{{current, current, at, at}});
            current = at;
        } else if (e.type == QPainterPath::CurveToElement && i + 2 < count) {
            // QPainterPath stores a cubic as three elements: first control point, second control
            // point, end. The index skips the last two, and a curve without them is ignored.
            const QPainterPath::Element c2 = wire.elementAt(i + 1);
            const QPainterPath::Element end = wire.elementAt(i + 2);
            const QPointF last(end.x, end.y);
            segments.push_back(Cubic{{current, at, QPointF(c2.x, c2.y), last}});
            current = last;
            i += 2;
        }
    }
    return segments;
}

bool finite_point(const QPointF& p) { return std::isfinite(p.x()) && std::isfinite(p.y()); }

// Distance between two axis-aligned rectangles (0 when they meet).
double rect_gap(const QRectF& a, const QRectF& b) {
    // At most one difference per axis is positive: spans 0 to 2 and 5 to 9 give a gap of 3.
    const double dx = std::max({0.0, b.left() - a.right(), a.left() - b.right()});
    const double dy = std::max({0.0, b.top() - a.bottom(), a.top() - b.bottom()});
    return std::hypot(dx, dy);
}

double point_to_rect(const QPointF& p, const QRectF& r) { return rect_gap(QRectF(p, p), r); }

double point_to_segment(const QPointF& p, const QPointF& a, const QPointF& b) {
    const QPointF d = b - a;
    const double length2 = d.x() * d.x() + d.y() * d.y();
    double t = 0;
    // A segment of no length leaves t at 0, so the distance is taken to a and nothing divides by
    // zero.
    if (length2 > 0)
        t = std::clamp(((p - a).x() * d.x() + (p - a).y() * d.y()) / length2, 0.0, 1.0);
    const QPointF nearest = a + d * t;
    return std::hypot(p.x() - nearest.x(), p.y() - nearest.y());
}

double Cubic::flatness() const {
    return std::max(point_to_segment(p[1], p[0], p[3]), point_to_segment(p[2], p[0], p[3]));
}

// Whether the segment crosses the rectangle (Liang-Barsky).
bool segment_meets_rect(const QPointF& a, const QPointF& b, const QRectF& r) {
    // t0 and t1 bound the part of the segment inside the edges tested so far. From x = -1 to 3
    // against a left edge at 0, p is -4 and q is -1, so the segment enters at t = 0.25.
    double t0 = 0;
    double t1 = 1;
    const double dx = b.x() - a.x();
    const double dy = b.y() - a.y();
    const std::array<std::pair<double, double>, 4> edges = {{{-dx, a.x() - r.left()},
                                                             {dx, r.right() - a.x()},
                                                             {-dy, a.y() - r.top()},
                                                             {dy, r.bottom() - a.y()}}};
    for (const auto& [p, q] : edges) {
        // A segment parallel to this edge is ruled out only by lying beyond it; going on here also
        // avoids dividing by zero.
        if (p == 0) {
            if (q < 0) return false;
            continue;
        }
        const double t = q / p;
        if (p < 0) {
            t0 = std::max(t0, t);
        } else {
            t1 = std::min(t1, t);
        }
        if (t0 > t1) return false;
    }
    return true;
}

double segment_to_rect(const QPointF& a, const QPointF& b, const QRectF& r) {
    if (segment_meets_rect(a, b, r)) return 0;
    // When the two do not meet, the nearest pair includes an end of the segment or a corner of the
    // rectangle, so these six distances are enough.
    double best = std::min(point_to_rect(a, r), point_to_rect(b, r));
    for (const QPointF& corner : {r.topLeft(), r.topRight(), r.bottomLeft(), r.bottomRight()})
        best = std::min(best, point_to_segment(corner, a, b));
    return best;
}

// Walks the curve's pieces that pass keep, splitting a piece while split says so; visit sees the
// pieces that are split no further, in order along the curve.
template <class Keep, class Split, class Visit>
void walk(const Cubic& curve, Keep keep, Split split, Visit visit) {
    struct Piece {
        Cubic curve;
        int depth;
    };
    std::vector<Piece> stack{{curve, 0}};
    int pieces = 0;
    while (!stack.empty()) {
        const Piece piece = stack.back();
        stack.pop_back();
        // Pieces that keep drops count too. At the bound the walk just ends, and what is left on
        // the stack is not visited.
        if (++pieces > MAX_PIECES) return;
        // Asked when the piece is taken off the stack, not when it is pushed, so keep can use what
        // earlier pieces have found.
        if (!keep(piece.curve)) continue;
        if (piece.depth < MAX_DEPTH && split(piece.curve)) {
            const auto [first, second] = piece.curve.halves();
            // The second half goes on first so that the first half comes off first, which keeps
            // the visits in order.
            stack.push_back({second, piece.depth + 1});
            stack.push_back({first, piece.depth + 1});
            continue;
        }
        visit(piece.curve);
    }
}

}  // namespace

double wire_distance_to_rect(const QPainterPath& wire, const QRectF& rect, double within) {
    // Written as a negation so that a NaN limit is refused as well.
    if (!(within >= 0) || !finite_point(rect.topLeft()) || !finite_point(rect.bottomRight()))
        return INF;
    const QRectF target = rect.normalized();
    double best = INF;
    for (const Cubic& segment : segments_of(wire)) {
        if (!finite_point(segment.p[0]) || !finite_point(segment.p[3])) continue;
        walk(
            segment,
            [&](const Cubic& piece) {
                // The box contains the whole piece, so its gap is a lower bound: a piece that
                // cannot come within the limit or beat best is dropped.
                const double gap = rect_gap(piece.bounds(), target);
                return gap <= within && gap < best;
            },
            [&](const Cubic& piece) {
                // The ends lie on the curve: they bound the distance from above.
                best = std::min(
                    {best, point_to_rect(piece.p[0], target), point_to_rect(piece.p[3], target)});
                return piece.flatness() > DISTANCE_FLATNESS;
            },
            [&](const Cubic& piece) {
                best = std::min(best, segment_to_rect(piece.p[0], piece.p[3], target));
            });
        if (best == 0) break;
    }
    // An end point may have set best to a distance beyond within, so the limit is checked once
    // more.
    return best <= within ? best : INF;
}

namespace {

// The pieces of each segment that may reach into the rectangle, each at most a few times its
// size; consecutive pieces are handed over as one run.
template <class Run>
void visible_runs(const QPainterPath& wire, const QRectF& visible, Run run) {
    const QRectF area = visible.normalized();
    // For an area of 200 by 100 the limit is 800; pieces with a longer box side are halved.
    const double limit = 4 * std::max(area.width(), area.height());
    std::vector<Cubic> current;
    auto flush = [&] {
        if (!current.empty()) run(current);
        current.clear();
    };
    for (const Cubic& segment : segments_of(wire)) {
        walk(
            segment, [&](const Cubic& piece) { return rect_gap(piece.bounds(), area) == 0; },
            [&](const Cubic& piece) {
                const QRectF box = piece.bounds();
                return std::max(box.width(), box.height()) > limit;
            },
            [&](const Cubic& piece) {
                // Adjoining pieces share a point. A difference means that a dropped piece or a
                // move lies between them, so a new run starts.
                if (!current.empty() && current.back().p[3] != piece.p[0]) flush();
                current.push_back(piece);
            });
    }
    // The last run has no later piece to hand it over.
    flush();
}

}  // namespace

QPainterPath wire_within(const QPainterPath& wire, const QRectF& visible) {
    QPainterPath out;
    visible_runs(wire, visible, [&](const std::vector<Cubic>& run) {
        out.moveTo(run.front().p[0]);
        for (const Cubic& piece : run) out.cubicTo(piece.p[1], piece.p[2], piece.p[3]);
    });
    return out;
}

std::vector<QPolygonF> wire_polylines_within(const QPainterPath& wire, const QRectF& visible,
                                             double tolerance) {
    std::vector<QPolygonF> lines;
    // Zero, negative and NaN tolerances become 0.5; a limit of zero would halve curves down to the
    // bounds of walk.
    const double flat = tolerance > 0 ? tolerance : 0.5;
    visible_runs(wire, visible, [&](const std::vector<Cubic>& run) {
        QPolygonF line;
        line << run.front().p[0];
        for (const Cubic& piece : run) {
            // The run is already cut to the area, so nothing is dropped here. Each part adds only
            // its end, because its start is already in the line.
            walk(
                piece, [](const Cubic&) { return true; },
                [&](const Cubic& part) { return part.flatness() > flat; },
                [&](const Cubic& part) { line << part.p[3]; });
        }
        lines.push_back(std::move(line));
    });
    return lines;
}

}  // namespace orvs
