#pragma once

// The canvas item of one link: a curved wire from an output port to an input port, with colours
// and z layers per state, a wide hit band, and a loop for a link from a block to itself.

#include <QColor>
#include <QGraphicsPathItem>
#include <QList>
#include <QPainterPath>
#include <QPointF>
#include <QPolygonF>
#include <optional>
#include <string>
#include <string_view>

namespace orvs {

inline constexpr std::string_view TEMP_LINK_ID = "__temp__";

// The wire from an output at start to an input at end; a loop when both lie on one block.
QPainterPath _build_path(const QPointF& start, const QPointF& end, bool same_node);
// Horizontal and vertical swing of a self-link's control points.
QPointF _same_node_link_bulge(const QPointF& start, const QPointF& end);

class ConnectionItem : public QGraphicsPathItem {
public:
    static constexpr double HIT_WIDTH = 14.0;
    static const QColor COLOR_ACTIVE;
    static const QColor COLOR_COMMENTED;
    static const QColor COLOR_HOVER;
    static const QColor COLOR_COMMENTED_HOVER;
    static const QColor SELECTED_COLOR;

    ConnectionItem(std::string link_id, const QColor& color, QGraphicsItem* parent = nullptr);

    const std::string& link_id() const { return link_id_; }
    bool commented() const { return _commented; }
    bool same_node() const { return _same_node; }
    bool hovered() const { return _hover_boost; }
    const QColor& base_color() const { return base_color_; }
    const QColor& selected_color() const { return selected_color_; }
    // Creation order among the scene's links, for ties between equally near links.
    quint64 sequence() const { return sequence_; }
    void set_sequence(quint64 sequence) { sequence_ = sequence; }

    void set_commented(bool commented);
    void set_same_node(bool same_node);
    // Sets the wire and drops the cached hit band; the only way the path is set.
    void set_path(const QPainterPath& path);
    // The colour of the wire while it is not selected (the temporary wire sets its own).
    void set_base_color(const QColor& color);

    QRectF boundingRect() const override;
    QPainterPath shape() const override;
    // Whether the point lies in the hit band, measured on the curve, whatever its length.
    bool contains(const QPointF& point) const override;
    // A path holding the whole hit band, or either end of the wire, meets the wire without the
    // band being stroked; so does a rectangle (a click or a rubber band) near enough the curve.
    bool collidesWithPath(const QPainterPath& path,
                          Qt::ItemSelectionMode mode = Qt::IntersectsItemShape) const override;
    void paint(QPainter* painter, const QStyleOptionGraphicsItem* option, QWidget* widget) override;

protected:
    QVariant itemChange(GraphicsItemChange change, const QVariant& value) override;
    void hoverEnterEvent(QGraphicsSceneHoverEvent* event) override;
    void hoverLeaveEvent(QGraphicsSceneHoverEvent* event) override;
    void mouseDoubleClickEvent(QGraphicsSceneMouseEvent* event) override;

private:
    void _apply_base_z();
    double _z_for_hover() const;
    double _z_for_selected() const;
    void _sync_pen(bool selected);
    void paint_low_detail(QPainter* painter, double scale, const QRectF* visible) const;
    // The part of the item's area the painter can reach, or null when the whole wire fits in a
    // few times that area.
    std::optional<QRectF> visible_part(const QPainter* painter) const;

    std::string link_id_;
    bool _commented = false;
    QColor base_color_;
    QColor selected_color_;
    bool _same_node = false;
    bool _hover_boost = false;
    quint64 sequence_ = 0;
    mutable std::optional<QPainterPath> _shape_cache;
    mutable std::optional<QRectF> bounds_cache_;
    mutable std::optional<QList<QPolygonF>> flattened_;
};

}  // namespace orvs
