#pragma once

// The canvas item of one block: a rounded card with a header, one row per port pair, port dots
// and labels, badges and the live marks of a run. It answers which port lies under a point,
// where each port sits for link routing, and reports finished moves and edit requests.

#include <QColor>
#include <QFont>
#include <QGraphicsItem>
#include <QGraphicsObject>
#include <QPainterPath>
#include <QPen>
#include <QPointF>
#include <QStaticText>
#include <QString>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "models/project.hpp"

namespace orvs {

enum class PortSide { in, out };

// Blocks are drawn in "Segoe UI"; where it is missing, DejaVu Sans stands in, so that metrics and
// shortened labels are the same on every such machine. Called once after the application exists.
void install_canvas_font_substitutes();

// "in" or "out".
std::string_view port_side_name(PortSide side);

struct NodePalette {
    QColor fill;
    QColor border;
    QColor header;
    QColor in_port;
    QColor out_port;
};

// A port under a point: its side, name and centre in scene coordinates.
struct NodePortHit {
    PortSide side;
    std::string port;
    QPointF scene_center;
};

// One line of label text. It is measured when its bounds are first asked for and laid out for
// painting when first painted, so that building thousands of blocks shapes no text.
class CanvasTextItem : public QGraphicsItem {
public:
    explicit CanvasTextItem(QGraphicsItem* parent = nullptr);
    void set_label(const QString& text);
    void set_label_font(const QFont& font);
    void set_label_color(const QColor& color);
    const QString& text() const { return text_; }
    const QFont& font() const { return font_; }
    QBrush brush() const { return QBrush(color_); }
    // Whether the text lies within the rectangle of the parent's coordinates; measures only
    // when a rough bound cannot tell.
    bool lies_within(const QRectF& parent_rect) const;
    QRectF boundingRect() const override;
    void paint(QPainter* painter, const QStyleOptionGraphicsItem* option, QWidget* widget) override;
    // Draws the text where the item sits, in its parent's coordinates.
    void draw_in_parent(QPainter* painter) const;

private:
    const QStaticText& static_text() const;

    QString text_;
    QFont font_;
    QColor color_{Qt::black};
    mutable std::optional<QRectF> bounds_;
    mutable std::optional<QStaticText> static_text_;
};

class NodeItem : public QGraphicsObject {
    Q_OBJECT

public:
    static constexpr double WIDTH = 240.0;
    static constexpr double HEADER_H = 30.0;
    static constexpr double ROW_H = 22.0;
    static constexpr double PADDING = 8.0;
    static constexpr double SOURCE_LABEL_MAX_WIDTH = 108.0;
    static constexpr double SOURCE_LABEL_RIGHT_MARGIN = 12.0;
    static constexpr double PORT_LABEL_MAX_WIDTH = 96.0;
    static constexpr double PORT_R = 4.5;
    // Below this scale text would be a few pixels high: the card is drawn in simpler shapes.
    static constexpr double LOW_DETAIL_SCALE = 0.25;
    // Below this scale port dots and text bars would be under a pixel: the card is its outline
    // and header line only, drawn straight into the view, as a cached copy would cost more.
    static constexpr double TINY_DETAIL_SCALE = 0.1;
    static const QColor PORT_CONNECTED_COLOR;
    static const QColor PORT_DISCONNECTED_COLOR;
    // Palette name to colours: network, logic, database, init, custom, default, commented.
    static const std::map<std::string, NodePalette, std::less<>>& TYPE_PALETTES();

    NodeItem(std::string node_id, const std::string& title, const std::string& block_type,
             const std::vector<std::string>& inputs, const std::vector<std::string>& outputs,
             const Json& alias_inputs, const Json& alias_outputs,
             const std::vector<std::string>& store_in_db, bool locked = false,
             const std::string& source_label = "Custom", bool commented = false,
             QGraphicsItem* parent = nullptr);

    void refresh(const std::string& title, const std::string& block_type,
                 const std::vector<std::string>& inputs, const std::vector<std::string>& outputs,
                 const Json& alias_inputs, const Json& alias_outputs,
                 const std::vector<std::string>& store_in_db, bool locked = false,
                 const std::string& source_label = "Custom", bool commented = false);

    QRectF boundingRect() const override;
    void paint(QPainter* painter, const QStyleOptionGraphicsItem* option, QWidget* widget) override;

    // Moves the item without reporting the move.
    void set_pos_silently(const QPointF& pos);
    // Centre of a port in item coordinates; the origin for a name that is not a port of that side.
    QPointF port_center(PortSide side, std::string_view port) const;
    std::optional<NodePortHit> port_hit_test(const QPointF& scene_point,
                                             double tolerance = 8.0) const;

    void set_hover_input_port(const std::optional<std::string>& port);
    void set_hover_output_port(const std::optional<std::string>& port);
    void set_runtime_active(bool active);
    void set_port_runtime_values(const std::optional<std::map<std::string, QString>>& values);
    void set_port_runtime_color(const std::string& port, const std::optional<QColor>& color);
    void clear_port_runtime_colors();
    void set_commented(bool commented);
    void set_locked(bool locked);

    // The text shortened with "…" by bisection so that it fits the width in that font.
    static QString _ellipsis_text(const QString& text, const QFont& font, double width_limit);
    // The palette a block of this type and title is drawn with.
    static std::string palette_name_for(std::string_view block_type, std::string_view title,
                                        bool commented);

    const std::string& node_id() const { return node_id_; }
    const std::string& title() const { return title_; }
    const std::string& block_type() const { return block_type_; }
    const std::vector<std::string>& inputs() const { return inputs_; }
    const std::vector<std::string>& outputs() const { return outputs_; }
    const std::set<std::string>& store_in_db() const { return store_in_db_; }
    bool locked() const { return locked_; }
    bool commented() const { return commented_; }
    const std::optional<std::string>& hover_in_port() const { return hover_in_port_; }
    const std::optional<std::string>& hover_out_port() const { return hover_out_port_; }
    bool runtime_active() const { return runtime_active_; }
    const std::map<std::string, QString>& port_runtime_values() const {
        return port_runtime_values_;
    }
    std::optional<QColor> port_runtime_color(const std::string& port) const;
    bool has_port_runtime_colors() const { return !port_runtime_colors_.empty(); }
    const std::string& palette_name() const { return palette_name_; }
    // "L", "//" or empty.
    QString badge_text() const;
    // The port label drawn in a row (after shortening), empty where the row has none.
    QString shown_input_label(std::size_t row) const;
    QString shown_output_label(std::size_t row) const;
    CanvasTextItem* title_item() const { return title_item_; }
    CanvasTextItem* type_item() const { return type_item_; }
    QRectF body_rect() const;
    int row_count() const;

signals:
    void moved(const QString& node_id, const QPointF& old_pos, const QPointF& new_pos);
    void position_changed(const QString& node_id);
    void edit_requested(const QString& node_id);

protected:
    void mousePressEvent(QGraphicsSceneMouseEvent* event) override;
    void mouseReleaseEvent(QGraphicsSceneMouseEvent* event) override;
    void mouseDoubleClickEvent(QGraphicsSceneMouseEvent* event) override;
    QVariant itemChange(GraphicsItemChange change, const QVariant& value) override;

private:
    // An empty text shared by every label that shows none.
    static const QStaticText& blank_static_text();

    struct Label {
        QStaticText text = blank_static_text();
        QPointF top_left;
        double width = 0.0;
        bool shown = false;
    };
    struct Row {
        Label in_label;
        Label out_label;
        Label value_badge;
        bool input_port = false;   // the row carries the dot of its input
        bool output_port = false;  // the row carries the dot of its output
        bool in_db = false;
    };

    void paint_low_detail(QPainter* painter, const QPen& border, bool highlighted,
                          const QBrush& fill, const QPen& header, const QBrush& in_port,
                          const QBrush& out_port, bool tiny) const;
    void apply_fields(const std::string& title, const std::string& block_type,
                      const std::vector<std::string>& inputs,
                      const std::vector<std::string>& outputs, const Json& alias_inputs,
                      const Json& alias_outputs, const std::vector<std::string>& store_in_db);
    void show_source_label(const std::string& label);
    // The port rows with their labels, each port named by its alias where it has one.
    void layout_rows(const Json& alias_inputs, const Json& alias_outputs);
    void layout_value_badges();
    void apply_text_colors();
    void notify_scene_geometry();
    void place_text_items();
    double row_center_y(std::size_t row) const;

    std::string node_id_;
    std::string title_;
    std::string block_type_;
    std::vector<std::string> inputs_;
    std::vector<std::string> outputs_;
    std::set<std::string> store_in_db_;
    bool locked_ = false;
    bool commented_ = false;
    std::optional<std::string> hover_in_port_;
    std::optional<std::string> hover_out_port_;
    bool runtime_active_ = false;
    std::map<std::string, QString> port_runtime_values_;
    std::map<std::string, QBrush, std::less<>> port_runtime_colors_;
    QPointF _drag_start_pos;
    bool _suppress_move_event = false;
    CanvasTextItem* title_item_ = nullptr;
    CanvasTextItem* type_item_ = nullptr;

    std::string palette_name_;
    std::vector<Row> rows_;
    QPainterPath body_path_;
};

}  // namespace orvs
