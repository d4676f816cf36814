#pragma once

// The widget in which the user sees and edits the active sheet of the canvas: zoom with Ctrl and
// the wheel, panning with the middle button, scrolling at the edges while a link is dragged,
// fitting and centring, the annotation drawing mode, the mouse, keys, drops, the port marquee,
// the background grid and the context menu. It decides what a gesture means; the scene and the
// window's callbacks do the work.

#include <QColor>
#include <QGraphicsView>
#include <QLineF>
#include <QMap>
#include <QPointF>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "canvas/canvas_host.hpp"
#include "canvas/canvas_scene.hpp"

class QGraphicsRectItem;
class QMenu;
class QSinglePointEvent;

namespace orvs {

// A developer trace of the annotation tools, "annotation: " and the message, as a Qt debug
// message (the application writes those to the diagnostics log at DEBUG).
void annotation_debug_log(const QString& message);

// An event's position as a whole-number point.
QPoint _mouse_event_pos(const QSinglePointEvent* event);

struct CanvasGridLines {
    std::vector<QLineF> fine;
    std::vector<QLineF> bold;
};

// Fitting never zooms out further: below it Qt's transforms lose their inverse, and every
// coordinate on screen stays finite.
inline constexpr double FIT_ZOOM_FLOOR = 1e-5;

// Grid lines closer than this are drawn at five times the step instead.
inline constexpr double GRID_MIN_LINE_GAP_PX = 4.0;
// At most this many lines each way, whatever the rectangle.
inline constexpr double GRID_MAX_LINES = 1000.0;

// The grid lines over an exposed scene rectangle: every 24 units from the multiple of 24 at or
// below the truncated edge, bold on multiples of 120; fine lines only at a scale of 0.45 or more
// and not while panning. Far out the bold step grows by fives, so that the lines keep a few
// pixels apart and their number stays bounded.
CanvasGridLines canvas_grid_lines(const QRectF& exposed, double scale, bool panning,
                                  int grid_size = 24);

// The context-menu texts: the key and the view's own text, used when the window gives none.
struct ContextMenuText {
    const char* key;
    const char* builtin;
};
const std::vector<ContextMenuText>& context_menu_builtin_texts();

enum class AnnotationMode { none, rect, text };

class CanvasView : public QGraphicsView {
    Q_OBJECT

public:
    using CursorPosFn = std::function<QPoint()>;
    using MouseButtonsFn = std::function<Qt::MouseButtons()>;

    // The host outlives the view; a null host is refused with std::invalid_argument.
    CanvasView(CanvasScene* scene, CanvasHost* host, QWidget* parent = nullptr);
    ~CanvasView() override;

    int grid_size = 24;
    QColor grid_color{QStringLiteral("#14253F")};
    QColor grid_bold_color{QStringLiteral("#1C3255")};
    double _zoom_min = 0.02;
    double _zoom_max = 3.0;
    int _link_edge_pan_margin = 48;
    int _link_edge_pan_max_speed = 24;

    // "rect", "text", or anything else for none.
    void set_annotation_mode(const QString& mode);
    AnnotationMode annotation_mode() const { return annotation_mode_; }
    void _apply_annotation_cursor(bool active);
    void set_context_menu_labels(const QMap<QString, QString>& labels);
    QString _ctx(std::string_view key) const;

    void center_content_in_view();
    void fit_nodes_in_view();
    void show_scene_origin_top_left();
    void focus_on_node(const std::string& node_id);

    // Where the pan and edge timers read the cursor (global position) and the buttons.
    void set_cursor_source(CursorPosFn position, MouseButtonsFn buttons);

    // The context menu for a viewport point, built and unopened; its entries run deferred.
    QMenu* build_context_menu(const QPoint& viewport_pos);

    void _apply_zoom(double factor, std::optional<QPoint> anchor = std::nullopt);
    void _middle_pan_begin(const QPoint& viewport_pos);
    void _middle_pan_poll();
    void _middle_pan_move(const QPoint& viewport_pos);
    void _middle_pan_end();
    static int _link_edge_pan_speed(int inset, int margin = 48, int max_speed = 24);
    void _link_edge_pan_step();
    void _start_link_drag_navigation();
    void _stop_link_drag_navigation();
    void _update_active_link_drag(std::optional<QPoint> viewport_pos = std::nullopt);

    bool _viewport_ready_for_fit() const;
    static bool _rect_ready_for_fit(const std::optional<QRectF>& rect);
    void _set_scene_rect_for_fit(const QRectF& rect);
    void _fit_rect_in_view(const QRectF& rect);
    // centerOn, with the point brought within the pixels a scroll position can reach.
    void center_on(const QPointF& scene_point);

    bool _try_start_annotation_drag_at_viewport(const QPoint& viewport_pos);
    void _update_ann_rect_preview_at_viewport(const QPoint& viewport_pos);
    void _finish_annotation_drag(const QPoint& viewport_pos);
    void _cancel_ann_rect_preview();

    QPoint _viewport_pos_from_event(const QPointF& position, bool from_viewport) const;
    QPointF _viewport_to_scene(const QPoint& viewport_pos) const;
    QGraphicsItem* _top_item_for_canvas_interaction(const QPoint& viewport_pos) const;
    ConnectionItem* _pick_connection_at_viewport(const QPoint& viewport_pos, bool cycle);
    ResizableTextAnnotation* _editing_text_annotation() const;
    bool _is_free_canvas_area(const QPoint& viewport_pos) const;

    // State, as tests and the window read it.
    CanvasScene* canvas_scene() const { return scene_; }
    bool panning() const { return _panning; }
    bool pan_moved() const { return _pan_moved; }
    bool link_drag_active() const { return _link_drag_active; }
    bool port_marquee_active() const { return _ctrl_port_marquee_active; }
    QGraphicsRectItem* annotation_preview() const { return _ann_preview_item; }
    std::optional<QGraphicsView::DragMode> saved_drag_mode() const { return _ann_saved_drag_mode; }
    int fit_retries() const { return fit_retries_; }
    bool fit_pending() const { return bool(fit_request_); }
    const QTimer& pan_timer() const { return pan_timer_; }
    const QTimer& link_edge_timer() const { return link_edge_timer_; }

signals:
    void annotation_exited();

protected:
    bool event(QEvent* event) override;
    bool viewportEvent(QEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void drawBackground(QPainter* painter, const QRectF& rect) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    QPoint cursor_viewport_pos() const;
    Qt::MouseButtons mouse_buttons() const;
    // Runs the request once the viewport has a usable size, retrying every 50 ms at most 40
    // times; a new request replaces a pending one.
    void when_viewport_ready(std::function<void()> request);
    void retry_pending_fit();
    void _ensure_no_rubber_band_in_annotation_mode();
    void cancel_link_drag();
    void drop_port_marquee();
    void on_scene_items_about_to_clear();
    void on_undo_index_changed();
    void defer(std::function<void()> action);
    void show_link_status(const std::string& link_id);
    void push_delete_links(const std::vector<std::string>& link_ids);

    // The context menu's table: one row per entry, shown when its test passes.
    struct ContextMenuState {
        QPointF scene_point;
        std::vector<std::string> node_ids;
        std::vector<std::string> link_ids;
        bool on_item = false;             // an item lies under the point
        bool any_block_unlocked = false;  // among the selected blocks
        bool any_block_active = false;    // not commented out
        bool any_link_active = false;
    };
    enum class ContextMenuGroup { edit, port_logs, blocks, linked_blocks, library, links };
    struct ContextMenuEntry {
        const char* key;
        ContextMenuGroup group;
        std::function<bool(const CanvasHost&, const ContextMenuState&)> shown;
        // Set for a checkable entry: whether it shows checked.
        std::function<bool(const CanvasHost&, const ContextMenuState&)> checked;
        std::function<void(CanvasView&, const ContextMenuState&)> run;
    };
    static const std::vector<ContextMenuEntry>& context_menu_entries();
    // Selects what lies under the point as the menu does and reads the selection.
    ContextMenuState context_menu_state(const QPoint& viewport_pos);
    std::optional<PortHit> port_at(const QPoint& viewport_pos) const;

    QPointer<CanvasScene> scene_;
    CanvasHost* host_;
    CursorPosFn cursor_pos_fn_;
    MouseButtonsFn mouse_buttons_fn_;

    bool _panning = false;
    std::optional<QPoint> _last_pan_pos;
    bool _pan_moved = false;
    QTimer pan_timer_;
    bool _link_drag_active = false;
    QTimer link_edge_timer_;
    QMap<QString, QString> _ctx_labels;

    bool _ctrl_port_marquee_active = false;
    std::optional<QPoint> _ctrl_port_marquee_press_vp;
    std::optional<QPointF> _ctrl_port_marquee_start;
    std::optional<QPointF> _ctrl_port_marquee_cur;

    AnnotationMode annotation_mode_ = AnnotationMode::none;
    std::optional<QPointF> _ann_rect_origin;
    QGraphicsRectItem* _ann_preview_item = nullptr;
    std::optional<QGraphicsView::DragMode> _ann_saved_drag_mode;
    bool _ann_preview_traced = false;

    std::optional<LinkBucket> _link_pick_bucket;
    std::vector<std::string> _link_pick_order;
    int _link_pick_index = 0;

    std::function<void()> fit_request_;
    int fit_retries_ = 0;
    QTimer fit_retry_timer_;
};

}  // namespace orvs
