#pragma once

// The annotation items of the canvas: a framed rectangle and a framed text box typed in place.
// Both are moved with the mouse, resized by a corner of a selected item, and report each finished
// change through their persist callback; the scene turns those reports into undo steps.

#include <QColor>
#include <QGraphicsObject>
#include <QPainterPath>
#include <QPen>
#include <QPointF>
#include <QRectF>
#include <QString>
#include <QTextCursor>
#include <functional>
#include <optional>
#include <string>

#include "models/pytext.hpp"

class QGraphicsProxyWidget;
class QTextDocument;
class QTextEdit;

namespace orvs {

inline constexpr int ANNOTATION_SHEET_KEY = Qt::UserRole + 71;
inline constexpr double HANDLE = 9.0;
inline constexpr double HANDLE_HIT = HANDLE + 4.0;
inline constexpr double BORDER_HIT = 10.0;
inline constexpr double MIN_ANN_SIZE = 12.0;
// A corner is grabbed within this distance of it.
inline constexpr double CORNER_HIT_RADIUS = HANDLE_HIT * 0.65;
// The bounding rectangle's margin around the box, so that the handles lie inside it.
inline constexpr double ANNOTATION_BOUNDS_MARGIN = HANDLE_HIT * 0.5 + 2.0;
const QColor& annotation_fill_color();
const QPen& annotation_border_pen();

inline constexpr double TEXT_INNER_PAD = 4.0;
inline constexpr int TEXT_MIN_FONT_PX = 6;
inline constexpr int TEXT_MAX_FONT_PX = 96;
inline constexpr double TEXT_FONT_BOX_RATIO = 0.52;
inline constexpr double TEXT_EDIT_Z = 10000.0;
inline constexpr double TEXT_CLICK_DRAG_THRESHOLD = 4.0;

// Reports a finished change: the annotation id and a map of the changed entry fields.
using AnnotationPersistFn =
    std::function<void(const std::string& annotation_id, const Json& updates)>;

// A coordinate or size of an entry: a JSON number, or a text that reads wholly as a decimal
// number once trimmed; booleans do not count, and the value must be finite.
std::optional<double> annotation_number(const Json& value);
// A "text" or "sheet" value: a text unchanged, anything else in its printed form.
std::string annotation_text(const Json& value);

// Corners: 0 top-left, 1 top-right, 2 bottom-right, 3 bottom-left.
QPointF _corner_point(const QRectF& rect, int corner);
int _corner_opposite(int corner);
// The box minus its interior inset by BORDER_HIT (a small box stays solid), plus a circle
// around each corner when selected.
QPainterPath _annotation_border_shape(const QRectF& rect, bool selected);

// What both kinds share: id, sheet, the local rectangle at the item's position, the corner
// resize and the press position a release compares with.
class CanvasAnnotationItem : public QGraphicsObject {
    Q_OBJECT

public:
    const std::string& sheet_name() const { return sheet_name_; }
    void set_sheet_name(std::string sheet_name);
    const std::string& ann_id() const { return ann_id_; }
    const QRectF& local_rect() const { return rect_; }
    QRectF scene_rect() const;
    virtual void apply_scene_rect(const QRectF& rect);
    virtual bool is_editing() const { return false; }
    virtual void stop_editing() {}
    // "rect" or "text".
    virtual const char* kind() const = 0;

    QRectF boundingRect() const override;

protected:
    CanvasAnnotationItem(const QRectF& scene_rect, std::string annotation_id,
                         std::string sheet_name, AnnotationPersistFn persist);

    std::optional<int> _hit_corner(const QPointF& local_point) const;
    void begin_resize(int corner);
    bool resizing() const { return resize_corner_.has_value(); }
    // Follows the pointer during a resize; false when the box would fall below MIN_ANN_SIZE.
    bool resize_to(const QPointF& scene_pos);
    void end_resize() { resize_corner_.reset(); }
    void remember_press_position() { press_pos_ = pos(); }
    void forget_press_position() { press_pos_.reset(); }
    bool moved_since_press() const { return press_pos_ && *press_pos_ != pos(); }
    // The scene rectangle as "x", "y", "w" and "h".
    Json geometry_fields() const;
    void persist(const Json& updates) const;
    // After a drag of the selection ended on this item: the scene records the rest of it.
    void selection_drag_finished();
    // Moves and sizes the item to the normalised rectangle.
    void take_rect(const QRectF& scene_rect);
    void paint_frame(QPainter* painter) const;
    void paint_handles(QPainter* painter) const;

    QVariant itemChange(GraphicsItemChange change, const QVariant& value) override;

private:
    void notify_scene_geometry();

    std::string ann_id_;
    std::string sheet_name_;
    AnnotationPersistFn persist_;
    QRectF rect_;
    std::optional<int> resize_corner_;
    QPointF resize_anchor_;
    std::optional<QPointF> press_pos_;
};

class ResizableRectAnnotation : public CanvasAnnotationItem {
    Q_OBJECT

public:
    ResizableRectAnnotation(const QRectF& scene_rect, std::string annotation_id,
                            std::string sheet_name, AnnotationPersistFn persist,
                            QGraphicsItem* parent = nullptr);
    const char* kind() const override { return "rect"; }

    QPainterPath shape() const override;
    void paint(QPainter* painter, const QStyleOptionGraphicsItem* option, QWidget* widget) override;

protected:
    void mousePressEvent(QGraphicsSceneMouseEvent* event) override;
    void mouseMoveEvent(QGraphicsSceneMouseEvent* event) override;
    void mouseReleaseEvent(QGraphicsSceneMouseEvent* event) override;
};

class ResizableTextAnnotation : public CanvasAnnotationItem {
    Q_OBJECT

public:
    ResizableTextAnnotation(const QRectF& scene_rect, std::string annotation_id,
                            std::string sheet_name, const QString& text,
                            AnnotationPersistFn persist, QGraphicsItem* parent = nullptr);
    ~ResizableTextAnnotation() override;
    const char* kind() const override { return "text"; }

    void apply_scene_rect(const QRectF& rect) override;
    // Replaces the text without ending an edit and without the text-changed handling.
    void apply_text(const QString& text);
    bool is_editing() const override { return editing_; }
    void focus_editor(const std::optional<QPointF>& local_point = std::nullopt);
    void stop_editing() override;

    QString text() const;
    QTextEdit* editor() const { return editor_; }
    QGraphicsProxyWidget* proxy() const { return proxy_; }
    int font_px() const { return font_px_; }
    QRectF _inner_rect() const;
    // The starting size of the fit for a text area of that size.
    static int _target_font_px(double inner_width, double inner_height);
    // The size the fit gives for the text in a text area of that size.
    static int fitted_font_px(const QString& text, const QString& family, double inner_width,
                              double inner_height);

    bool eventFilter(QObject* watched, QEvent* event) override;
    QPainterPath shape() const override;
    void paint(QPainter* painter, const QStyleOptionGraphicsItem* option, QWidget* widget) override;

protected:
    void mouseDoubleClickEvent(QGraphicsSceneMouseEvent* event) override;
    void mousePressEvent(QGraphicsSceneMouseEvent* event) override;
    void mouseMoveEvent(QGraphicsSceneMouseEvent* event) override;
    void mouseReleaseEvent(QGraphicsSceneMouseEvent* event) override;

private:
    struct CursorState {
        int anchor = 0;
        int position = 0;
    };

    void _layout_proxy();
    void _set_editing(bool on);
    void _commit_text_edit();
    void _fit_font_to_inner();
    void _apply_editor_font_px(int px);
    void _apply_text_centering();
    QTextCursor _cursor_at_local_point(const QPointF& local_point) const;
    CursorState _save_cursor_state() const;
    void _restore_cursor_state(const CursorState& state);
    bool _hit_border(const QPointF& local_point) const;
    bool _hit_text_body(const QPointF& local_point) const;
    void on_text_changed();
    void check_focus_left();
    void resize_step_done();

    QString font_family_;
    QTextEdit* editor_ = nullptr;
    QGraphicsProxyWidget* proxy_ = nullptr;
    bool editing_ = false;
    std::optional<double> z_before_edit_;
    std::optional<QPointF> pending_edit_point_;
    bool pending_travelled_ = false;
    std::optional<QString> text_before_edit_;
    int font_px_ = 0;
};

// True for a rectangle or a text annotation.
bool is_canvas_annotation_item(const QGraphicsItem* item);

}  // namespace orvs
