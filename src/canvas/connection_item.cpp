/*
 * Draws a link between two points of a canvas scene as a cubic curve and answers hit tests for it.
 * The path is the one source of geometry: the bounds, the hit band and the flattened polygons are
 * computed from it on first use and kept until set_path replaces it. Hover, selection and
 * commented state feed a shared pen and a stacking height as they change, so painting only reads
 * them. Painting picks a cheap or a full drawing by zoom, and cuts wires that are far larger than
 * the view.
 */
#include "canvas/connection_item.hpp"

#include <QGraphicsSceneMouseEvent>
#include <QPainter>
#include <QPainterPathStroker>
#include <QStyleOptionGraphicsItem>
#include <algorithm>
#include <cmath>
#include <map>
#include <tuple>

#include "canvas/node_item.hpp"
#include "canvas/scene_base.hpp"
#include "canvas/view_setup.hpp"
#include "canvas/wire_geometry.hpp"

namespace orvs {

const QColor ConnectionItem::COLOR_ACTIVE{0x6A, 0xA8, 0xFF};
const QColor ConnectionItem::COLOR_COMMENTED{0x6B, 0x72, 0x80};
const QColor ConnectionItem::COLOR_HOVER{0x8B, 0xC3, 0xFF};
const QColor ConnectionItem::COLOR_COMMENTED_HOVER{0x9C, 0xA3, 0xAF};
const QColor ConnectionItem::SELECTED_COLOR{0xFF, 0xD1, 0x66};

namespace {

// Wires share their pens: one made anew for each wire would hold data of its own.
const QPen& wire_pen(const QColor& color, double width, bool dashed) {
    static std::map<std::tuple<QRgb, double, bool>, QPen> pens;
    const std::tuple<QRgb, double, bool> key{color.rgba(), width, dashed};
    if (const auto found = pens.find(key); found != pens.end()) return found->second;
    // At 256 entries the map is emptied, not trimmed, which ends every reference handed out
    // earlier. A caller must copy the pen, as setPen does, before it asks for another.
    if (pens.size() >= 256) pens.clear();
    QPen pen(color, width);
    if (dashed) pen.setStyle(Qt::DashLine);
    return pens.emplace(key, pen).first->second;
}

}  // namespace

QPointF _same_node_link_bulge(const QPointF& start, const QPointF& end) {
    // Each offset has a floor, so ends that are close together still give an open loop. For ends
    // 100 across and 50 down, the vertical part is max(72, 32.5 + 48) = 80.5.
    const double b =
        std::max({0.42 * std::abs(end.x() - start.x()) + 40, 0.45 * NodeItem::WIDTH + 40, 96.0});
    // Both control points move by the same signed height, so the loop bows below the ends when the
    // end is level with or lower than the start, and above them otherwise.
    const double s = end.y() >= start.y() ? 1.0 : -1.0;
    const double a = s * std::max(72.0, 0.65 * std::abs(end.y() - start.y()) + 48);
    return QPointF(b, a);
}

QPainterPath _build_path(const QPointF& start, const QPointF& end, bool same_node) {
    QPainterPath path(start);
    if (same_node) {
        const QPointF bulge = _same_node_link_bulge(start, end);
        path.cubicTo(QPointF(start.x() + bulge.x(), start.y() + bulge.y()),
                     QPointF(end.x() - bulge.x(), end.y() + bulge.y()), end);
    } else {
        // The handles leave the start rightwards and reach the end from the left, even when the
        // end lies to the left. A gap of 300 gives handles of 150; a gap of 100 would give 50 and
        // is raised to 60.
        const double d = std::max(0.5 * std::abs(end.x() - start.x()), 60.0);
        path.cubicTo(QPointF(start.x() + d, start.y()), QPointF(end.x() - d, end.y()), end);
    }
    return path;
}

ConnectionItem::ConnectionItem(std::string link_id, const QColor& color, QGraphicsItem* parent)
    : QGraphicsPathItem(parent),
      link_id_(std::move(link_id)),
      base_color_(color),
      selected_color_(SELECTED_COLOR) {
    setPen(wire_pen(color, 2.0, false));
    setBrush(Qt::NoBrush);
    _apply_base_z();
    setFlag(ItemIsSelectable, true);
    setFlag(ItemIsMovable, false);
    setAcceptHoverEvents(true);
}

void ConnectionItem::_sync_pen(bool selected) {
    // Selection overrides the dashes as well as the colour: a commented wire is drawn solid while
    // selected and gets its dashes back afterwards.
    const QPen& pen = wire_pen(selected ? selected_color_ : base_color_, selected ? 2.6 : 2.0,
                               _commented && !selected);
    if (pen != this->pen()) setPen(pen);
}

// Heights rise from rest to hover to selected within each kind, but the kinds don't overlap: a
// selected ordinary wire at 0.8 still lies under a same-node wire at rest at 1.0.
void ConnectionItem::_apply_base_z() { setZValue(_same_node ? 1.0 : -1.0); }
double ConnectionItem::_z_for_hover() const { return _same_node ? 1.4 : 0.2; }
double ConnectionItem::_z_for_selected() const { return _same_node ? 1.8 : 0.8; }

void ConnectionItem::set_commented(bool commented) {
    _commented = commented;
    base_color_ = commented ? COLOR_COMMENTED : COLOR_ACTIVE;
    _sync_pen(isSelected());
    update();
}

void ConnectionItem::set_same_node(bool same_node) {
    // Only the stacking follows the flag here. The curve keeps its shape until a new one is handed
    // to set_path.
    _same_node = same_node;
    if (isSelected()) {
        setZValue(_z_for_selected());
    } else if (_hover_boost) {
        setZValue(_z_for_hover());
    } else {
        _apply_base_z();
    }
}

void ConnectionItem::set_base_color(const QColor& color) {
    base_color_ = color;
    _sync_pen(isSelected());
    update();
}

// Replace the curve through this method: a bare setPath would leave the hit band, bounds and
// polygons of the old curve in the caches.
void ConnectionItem::set_path(const QPainterPath& path) {
    // Qt asks for the old bounds while it takes the new path, which fills the caches again.
    setPath(path);
    _shape_cache.reset();
    bounds_cache_.reset();
    flattened_.reset();
}

QRectF ConnectionItem::boundingRect() const {
    // Covers the whole hit band, so the scene's index finds the wire wherever its band is hit.
    if (!bounds_cache_) {
        constexpr double margin = HIT_WIDTH / 2;  // wider than every pen the wire is drawn with
        bounds_cache_ = path().boundingRect().adjusted(-margin, -margin, margin, margin);
    }
    return *bounds_cache_;
}

QPainterPath ConnectionItem::shape() const {
    if (!_shape_cache) {
        if (path().isEmpty()) {
            _shape_cache = path();
        } else {
            QPainterPathStroker stroker;
            stroker.setWidth(HIT_WIDTH);
            stroker.setCapStyle(Qt::RoundCap);
            stroker.setJoinStyle(Qt::RoundJoin);
            _shape_cache = stroker.createStroke(path());
        }
    }
    return *_shape_cache;
}

bool ConnectionItem::contains(const QPointF& point) const {
    if (path().isEmpty()) return false;
    // The point becomes a rectangle of no size, and a finite distance counts as a hit. This avoids
    // building the stroked outline that shape() needs.
    return std::isfinite(wire_distance_to_rect(path(), QRectF(point, point), HIT_WIDTH / 2));
}

namespace {

// The rectangle a path traces, when it is one: four axis-parallel lines back to the start.
std::optional<QRectF> rectangle_of(const QPainterPath& path) {
    const int count = path.elementCount();
    // A closed rectangle has a move and four lines; with four elements the last side is left
    // implicit.
    if (count != 5 && count != 4) return std::nullopt;
    for (int i = 1; i < count; ++i) {
        if (path.elementAt(i).type != QPainterPath::LineToElement) return std::nullopt;
    }
    const QRectF box = path.boundingRect();
    for (int i = 0; i < count; ++i) {
        const QPainterPath::Element e = path.elementAt(i);
        const bool on_x = e.x == box.left() || e.x == box.right();
        const bool on_y = e.y == box.top() || e.y == box.bottom();
        // Each corner must sit on a corner of the bounding box. A diamond through (5,0), (10,5),
        // (5,10) and (0,5) fails at its first point, as x = 5 is neither 0 nor 10, and the caller
        // falls back to the general test.
        if (!on_x || !on_y) return std::nullopt;
    }
    return box;
}

}  // namespace

bool ConnectionItem::collidesWithPath(const QPainterPath& path, Qt::ItemSelectionMode mode) const {
    const QPainterPath& wire = this->path();
    // Tests run from cheap to costly, and the stroked shape is the last resort. The empty path
    // must leave first, because elementAt(0) below needs an element.
    if (wire.isEmpty()) return QGraphicsPathItem::collidesWithPath(path, mode);
    // A path that covers the bounds covers the whole band too, so the answer is the same for
    // touching and for containing.
    if ((mode == Qt::IntersectsItemShape || mode == Qt::ContainsItemShape) &&
        path.contains(boundingRect()))
        return true;
    if (mode != Qt::IntersectsItemShape) return QGraphicsPathItem::collidesWithPath(path, mode);
    // Both ends lie inside the band, so a path over either end meets it.
    if (path.contains(QPointF(wire.elementAt(0))) || path.contains(wire.currentPosition()))
        return true;
    if (const std::optional<QRectF> rect = rectangle_of(path))
        return std::isfinite(wire_distance_to_rect(wire, *rect, HIT_WIDTH / 2));
    return QGraphicsPathItem::collidesWithPath(path, mode);
}

// Far out the wire is less than a pixel wide: an aliased line in the colour its antialiased
// stroke blends to over the canvas, along the flattened curve, draws the same at a fraction of
// the cost.
void ConnectionItem::paint_low_detail(QPainter* painter, double scale,
                                      const QRectF* visible) const {
    const QColor full = pen().color();
    const QColor ground = canvas_background_color();
    // Coverage is the pen's width in pixels. A 2.0 pen at scale 0.25 covers 0.5, so a channel of
    // 100 over a ground of 20 becomes 60. The floor of 0.2 keeps the wire visible however far out
    // the view is.
    const double coverage = std::clamp(pen().widthF() * scale, 0.2, 1.0);
    auto mix = [&](int a, int b) { return static_cast<int>(std::lround(b + (a - b) * coverage)); };
    const QColor blended(mix(full.red(), ground.red()), mix(full.green(), ground.green()),
                         mix(full.blue(), ground.blue()));
    painter->setRenderHint(QPainter::Antialiasing, false);
    // A pen of width 0 is cosmetic: it stays one pixel wide at any zoom.
    painter->setPen(QPen(blended, 0));
    painter->setBrush(Qt::NoBrush);
    if (visible) {
        // Flattened to half a pixel, where it shows only.
        for (const QPolygonF& line : wire_polylines_within(path(), *visible, 0.5 / scale))
            painter->drawPolyline(line);
        return;
    }
    // These polygons are flattened in item units, independent of zoom, so one set serves every
    // later repaint until the path changes.
    if (!flattened_) flattened_ = path().toSubpathPolygons();
    for (const QPolygonF& line : *flattened_) painter->drawPolyline(line);
}

std::optional<QRectF> ConnectionItem::visible_part(const QPainter* painter) const {
    bool invertible = false;
    const QTransform to_item = painter->worldTransform().inverted(&invertible);
    // No value means the wire is to be drawn whole, both here and for wires of moderate size
    // below.
    if (!invertible) return std::nullopt;
    const double margin = HIT_WIDTH / 2;
    QRectF area = to_item.mapRect(QRectF(painter->viewport()));
    area.adjust(-margin, -margin, margin, margin);
    const QRectF bounds = boundingRect();
    // Cutting starts once the wire exceeds four times the view in either direction. With 1000
    // units in view across, a wire 4000 wide and no taller than four views is still drawn whole.
    if (bounds.width() <= 4 * area.width() && bounds.height() <= 4 * area.height())
        return std::nullopt;
    return area;
}

void ConnectionItem::paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) {
    const double scale =
        QStyleOptionGraphicsItem::levelOfDetailFromTransform(painter->worldTransform());
    // A wire much longer than the view is drawn where it shows only: the painter would flatten
    // all of it.
    const std::optional<QRectF> visible = visible_part(painter);
    if (scale < NodeItem::LOW_DETAIL_SCALE) {
        paint_low_detail(painter, scale, visible ? &*visible : nullptr);
        return;
    }
    // The pen already is what this state draws with (_sync_pen), so painting builds none.
    painter->setRenderHint(QPainter::Antialiasing, true);
    painter->setPen(pen());
    painter->setBrush(Qt::NoBrush);
    painter->drawPath(visible ? wire_within(path(), *visible) : path());
}

QVariant ConnectionItem::itemChange(GraphicsItemChange change, const QVariant& value) {
    if (change == ItemSelectedChange) {
        // Qt sends this change before it takes effect, so isSelected() still gives the old state.
        // The new one comes from value and is passed on to _sync_pen.
        const bool selected = value.toBool();
        if (selected) {
            setZValue(_z_for_selected());
        } else if (_hover_boost) {
            setZValue(_z_for_hover());
        } else {
            _apply_base_z();
        }
        _sync_pen(selected);
    }
    return QGraphicsPathItem::itemChange(change, value);
}

void ConnectionItem::hoverEnterEvent(QGraphicsSceneHoverEvent* event) {
    // The flag is set even on a selected wire, so that deselecting it under the cursor drops it to
    // the hover height and not to the base one.
    _hover_boost = true;
    if (!isSelected()) {
        base_color_ = _commented ? COLOR_COMMENTED_HOVER : COLOR_HOVER;
        _sync_pen(false);
        setZValue(_z_for_hover());
    }
    QGraphicsPathItem::hoverEnterEvent(event);
}

void ConnectionItem::hoverLeaveEvent(QGraphicsSceneHoverEvent* event) {
    _hover_boost = false;
    if (!isSelected()) {
        base_color_ = _commented ? COLOR_COMMENTED : COLOR_ACTIVE;
        _sync_pen(false);
        _apply_base_z();
    }
    QGraphicsPathItem::hoverLeaveEvent(event);
}

void ConnectionItem::mouseDoubleClickEvent(QGraphicsSceneMouseEvent* event) {
    // The temporary link is left to the base class. For other links a left double click is
    // accepted even if the scene is not a CanvasSceneBase and nothing is emitted.
    if (event->button() == Qt::LeftButton && link_id_ != TEMP_LINK_ID) {
        if (auto* scene = qobject_cast<CanvasSceneBase*>(this->scene()))
            scene->_emit_link_double_clicked(link_id_);
        event->accept();
        return;
    }
    QGraphicsPathItem::mouseDoubleClickEvent(event);
}

}  // namespace orvs
