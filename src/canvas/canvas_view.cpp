// Construction, zoom, panning, edge scrolling, fitting and the annotation drawing mode of the
// canvas view; its input, painting and context menu are in canvas_view_input.cpp.

#include "canvas/canvas_view.hpp"

#include <QApplication>
#include <QCursor>
#include <QDebug>
#include <QGraphicsRectItem>
#include <QGuiApplication>
#include <QScrollBar>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "canvas/view_setup.hpp"

namespace orvs {

namespace {

// The text is for the annotation trace lines; a mode other than rect or text prints as "None".
const char* mode_name(AnnotationMode mode) {
    switch (mode) {
        case AnnotationMode::rect:
            return "rect";
        case AnnotationMode::text:
            return "text";
        default:
            return "None";
    }
}

const char* drag_mode_name(QGraphicsView::DragMode mode) {
    switch (mode) {
        case QGraphicsView::RubberBandDrag:
            return "RubberBandDrag";
        case QGraphicsView::ScrollHandDrag:
            return "ScrollHandDrag";
        default:
            return "NoDrag";
    }
}

// A pending fit is tried again after 50 ms, at most 40 times, so a request waits about two seconds
// for a usable viewport before it is dropped.
constexpr int FIT_RETRY_MS = 50;
constexpr int FIT_RETRY_LIMIT = 40;

// Scroll positions and centring targets are kept this many pixels from the ends of int.
constexpr double PIXEL_LIMIT = 1e9;

// Moves a scroll bar by a distance in pixels, within its range.
void scroll_by(QScrollBar* bar, double pixels) {
    // A NaN would come through std::clamp unchanged, and converting it to int is undefined.
    if (!std::isfinite(pixels)) return;
    // The sum is made in double, so a large distance cannot overflow int. Once clamped to the
    // bar's range the target fits int again, and the cast cuts the fraction: 10 plus 2.7 scrolls
    // to 12.
    const double target =
        std::clamp(double(bar->value()) + pixels, double(bar->minimum()), double(bar->maximum()));
    bar->setValue(static_cast<int>(target));
}

}  // namespace

// Through Qt's message handler, which the application points at the diagnostics log.
void annotation_debug_log(const QString& message) {
    qDebug().noquote() << QStringLiteral("annotation: ") + message;
}

QPoint _mouse_event_pos(const QSinglePointEvent* event) { return event->position().toPoint(); }

// Picks one line spacing for both axes, then walks each axis by line index and sorts the lines
// into bold and fine. A grid size of zero or less, a zero or non-finite scale or a non-finite edge
// gives no lines. While panning, the fine lines are left out.
CanvasGridLines canvas_grid_lines(const QRectF& exposed, double scale, bool panning,
                                  int grid_size) {
    CanvasGridLines lines;
    const double pixels = std::abs(scale);
    if (grid_size <= 0 || !std::isfinite(pixels) || !(pixels > 0) ||
        !std::isfinite(exposed.left()) || !std::isfinite(exposed.top()) ||
        !std::isfinite(exposed.right()) || !std::isfinite(exposed.bottom()))
        return lines;
    const double fine_step = grid_size;
    // Bold lines every five fine steps; where they would be closer than a few pixels, every
    // fifth of them, and so on, and never more than a bounded number across the rectangle.
    double bold_step = 5.0 * grid_size;
    const double extent = std::max(exposed.width(), exposed.height());
    // With a grid size of 10 the bold step goes 50, 250, 1250 and so on, until the lines are far
    // enough apart on screen and few enough across the longer side.
    while (bold_step * pixels < GRID_MIN_LINE_GAP_PX || extent / bold_step > GRID_MAX_LINES) {
        bold_step *= 5;
        // Two finite edges can still lie so far apart that the extent overflows to infinity. The
        // count test then never passes, and the loop ends here once the step overflows too.
        if (!std::isfinite(bold_step)) return lines;
    }
    // Fine lines need a bold step that was not coarsened, as five of them must fill one bold step.
    // At the 0.45 limit a grid size of 10 puts them 4.5 pixels apart.
    const bool fine = !panning && pixels >= 0.45 && bold_step == 5.0 * grid_size &&
                      extent / fine_step <= GRID_MAX_LINES;
    const double step = fine ? fine_step : bold_step;
    // Lines start at the multiple of the grid size at or below the edge truncated towards zero
    // (the first multiple of a coarser step from there), counted in floating point: any finite
    // edge gives finite positions.
    auto first = [&](double edge) {
        // Gives a line index, not a position. For an edge at 23.7 and a grid size of 10, the
        // multiple is 20: a step of 10 gives index 2, a step of 50 rounds 0.4 up to index 1, the
        // line at 50. For -23.7 the floor goes down to -30, index -3 at a step of 10.
        return std::ceil(std::floor(std::trunc(edge) / fine_step) * fine_step / step);
    };
    // Without fine lines the step is the bold one, so each line is bold. With them each fifth
    // index is: at a grid size of 10, index -10 is the line at -100 and bold, index 3 the line at
    // 30 and fine.
    auto is_bold = [&](double index) {
        return !fine || std::fmod(std::abs(index), bold_step / fine_step) == 0;
    };
    // Walks one axis from `from` up to but not including `to`; `make` turns a position into a line
    // across the other axis. Each index is counted from the start rather than added to the last
    // position, so rounding does not build up, and the loop count stays bounded whatever the edges
    // are.
    auto add = [&](double from, double to, auto make) {
        const double start = first(from);
        for (int n = 0; n <= static_cast<int>(GRID_MAX_LINES) + 1; ++n) {
            const double i = start + n;
            // Past what doubles resolve the next line would be this one again.
            if (n > 0 && i == start + (n - 1)) break;
            const double at = i * step;
            if (!(at < to)) break;
            (is_bold(i) ? lines.bold : lines.fine).push_back(make(at));
        }
    };
    // Positions along x give the vertical lines, those along y below the horizontal ones.
    add(exposed.left(), exposed.right(),
        [&](double x) { return QLineF(QPointF(x, exposed.top()), QPointF(x, exposed.bottom())); });
    add(exposed.top(), exposed.bottom(),
        [&](double y) { return QLineF(QPointF(exposed.left(), y), QPointF(exposed.right(), y)); });
    return lines;
}

// The fallback texts of the menu, built on the first call and kept for the program's life, so the
// reference stays valid. _ctx searches them by key. A placeholder such as {summary} is returned as
// it stands, for the caller to fill in.
const std::vector<ContextMenuText>& context_menu_builtin_texts() {
    static const std::vector<ContextMenuText> texts = {
        {"ctx_copy", "Копировать"},
        {"ctx_paste", "Вставить"},
        {"ctx_clear_all_link_logs", "Убрать все логи связей"},
        {"ctx_enable_all_link_logs", "Добавить все логи связей"},
        {"ctx_lock_blocks", "Заблокировать блоки"},
        {"ctx_unlock_blocks", "Разблокировать блоки"},
        {"ctx_comment_blocks", "Комментировать"},
        {"ctx_uncomment_blocks", "Раскомментировать"},
        {"ctx_port_log", "Лог"},
        {"ctx_delete_blocks", "Удалить блок(и)"},
        {"ctx_link_blocks", "Связанные блоки"},
        {"ctx_add_to_library", "Добавить блок в библиотеку"},
        {"ctx_update_from_library", "Обновить из библиотеки"},
        {"ctx_update_all_from_library", "Обновить все блоки из библиотеки"},
        {"ctx_comment_link", "Комментировать связь"},
        {"ctx_comment_links", "Комментировать связи"},
        {"ctx_uncomment_link", "Раскомментировать связь"},
        {"ctx_uncomment_links", "Раскомментировать связи"},
        {"ctx_link_inject", "Отправить на вход по связи"},
        {"ctx_link_info", "Информация о связи"},
        {"ctx_delete_link", "Удалить связь"},
        {"ctx_delete_links", "Удалить связи"},
        {"ctx_link_status", "Связь: {summary}"},
    };
    return texts;
}

// The scene may be null, and the methods here that use it check for that; the host may not. The
// two 16 ms timers, for panning and for edge scrolling during a link drag, tick about sixty times
// a second and run only while their gesture does.
CanvasView::CanvasView(CanvasScene* scene, CanvasHost* host, QWidget* parent)
    : QGraphicsView(scene, parent), scene_(scene), host_(host) {
    if (!host_) throw std::invalid_argument("CanvasView: the host is required");
    configure_canvas_view(*this);
    // The timers read the cursor and buttons outside any mouse event, so both come through
    // functions that set_cursor_source can replace.
    cursor_pos_fn_ = [] { return QCursor::pos(); };
    mouse_buttons_fn_ = [] { return QGuiApplication::mouseButtons(); };
    pan_timer_.setInterval(16);
    link_edge_timer_.setInterval(16);
    connect(&pan_timer_, &QTimer::timeout, this, &CanvasView::_middle_pan_poll);
    connect(&link_edge_timer_, &QTimer::timeout, this, &CanvasView::_link_edge_pan_step);
    fit_retry_timer_.setSingleShot(true);
    connect(&fit_retry_timer_, &QTimer::timeout, this, &CanvasView::retry_pending_fit);
    if (scene_) {
        // The view keeps a plain pointer to its preview item, which the scene deletes in a
        // rebuild. This signal comes before that, so the pointer is dropped in time.
        connect(scene_, &CanvasScene::items_about_to_clear, this,
                &CanvasView::on_scene_items_about_to_clear);
        connect(scene_, &CanvasScene::undo_index_changed, this, &CanvasView::on_undo_index_changed);
    }
}

CanvasView::~CanvasView() {
    // The preview belongs to the scene's item list; take it out while both exist.
    if (scene_ && _ann_preview_item) {
        // removeItem hands the item back to the caller, so the delete after it is the only one.
        scene_->removeItem(_ann_preview_item);
        delete _ann_preview_item;
    }
    _ann_preview_item = nullptr;
}

// An empty function is allowed for either: the readers below then ask the system cursor and the
// application's buttons.
void CanvasView::set_cursor_source(CursorPosFn position, MouseButtonsFn buttons) {
    cursor_pos_fn_ = std::move(position);
    mouse_buttons_fn_ = std::move(buttons);
}

QPoint CanvasView::cursor_viewport_pos() const {
    return viewport()->mapFromGlobal(cursor_pos_fn_ ? cursor_pos_fn_() : QCursor::pos());
}

Qt::MouseButtons CanvasView::mouse_buttons() const {
    return mouse_buttons_fn_ ? mouse_buttons_fn_() : QGuiApplication::mouseButtons();
}

// Runs the action on a later pass of the event loop, after the current event is handled. With the
// view as the timer's context, the action is dropped if the view is destroyed first.
void CanvasView::defer(std::function<void()> action) {
    QTimer::singleShot(0, this, std::move(action));
}

// ---- texts ----

void CanvasView::set_context_menu_labels(const QMap<QString, QString>& labels) {
    _ctx_labels = labels;
}

// A label set by set_context_menu_labels wins, even an empty one; then the built-in text; then the
// key itself. Without a label "ctx_copy" gives "Копировать", while a key in neither table shows up
// as its own name.
QString CanvasView::_ctx(std::string_view key) const {
    const QString k = QString::fromUtf8(key.data(), static_cast<qsizetype>(key.size()));
    const auto found = _ctx_labels.constFind(k);
    if (found != _ctx_labels.constEnd()) return *found;
    for (const ContextMenuText& text : context_menu_builtin_texts()) {
        if (key == text.key) return QString::fromUtf8(text.builtin);
    }
    return k;
}

// ---- zoom ----

void CanvasView::wheelEvent(QWheelEvent* event) {
    if (event->modifiers() & Qt::ControlModifier) {
        int step = event->angleDelta().y();
        // Some devices report a scroll in pixels and no angle; the pixels then serve as the step.
        if (step == 0 && !event->pixelDelta().isNull()) step = event->pixelDelta().y();
        if (step != 0) {
            // The factor is exponential in the step, so equal turns up and down cancel out. A
            // common wheel notch of 120 gives about 1.197, and -120 its inverse.
            const double factor = std::pow(1.0015, step);
            if (_link_drag_active) {
                _apply_zoom(factor, cursor_viewport_pos());
                _update_active_link_drag();
            } else {
                _apply_zoom(factor, _mouse_event_pos(event));
            }
        }
        // Accepted even when the step is zero: with Ctrl held the wheel never falls through to
        // scrolling.
        event->accept();
        return;
    }
    QGraphicsView::wheelEvent(event);
    // The scroll moved the scene under the cursor, so the loose end of the link and its target are
    // worked out again.
    if (_link_drag_active) _update_active_link_drag(_mouse_event_pos(event));
}

void CanvasView::_apply_zoom(double factor, std::optional<QPoint> anchor) {
    // The anchor is the viewport point that keeps its place in the scene; without one it is the
    // cursor.
    const QPoint at = anchor.value_or(cursor_viewport_pos());
    const double current = transform().m11();
    if (!(current > 0) || !std::isfinite(factor)) return;
    // The factor is cut so that the zoom lands exactly on the limit. With a minimum of 0.2, a zoom
    // of 0.5 and a factor of 0.1 the factor becomes 0.4. At the limit it becomes 1, and the check
    // below returns without a redraw.
    if (current * factor < _zoom_min) {
        factor = _zoom_min / current;
    } else if (current * factor > _zoom_max) {
        factor = _zoom_max / current;
    }
    if (std::abs(factor - 1.0) <= 1e-09) return;
    // Taken before the scale, as the anchor covers a different scene point after it.
    const QPointF scene_point = mapToScene(at);
    const ViewportUpdateMode previous = viewportUpdateMode();
    setViewportUpdateMode(FullViewportUpdate);
    scale(factor, factor);
    // How far the scale, with whatever scrolling came with it, has carried the anchored point from
    // the anchor. If the anchor is (100, 50) and the point is now drawn at (130, 60), scrolling by
    // 30 and 10 brings it back.
    const QPointF moved = viewportTransform().map(scene_point) - QPointF(at);
    scroll_by(horizontalScrollBar(), std::round(moved.x()));
    scroll_by(verticalScrollBar(), std::round(moved.y()));
    viewport()->update();
    setViewportUpdateMode(previous);
}

// ---- middle-button pan ----

void CanvasView::_middle_pan_begin(const QPoint& viewport_pos) {
    // A second begin during a pan must not reset the last position, or the movement since the last
    // poll would be lost.
    if (_panning) return;
    _panning = true;
    _pan_moved = false;
    _last_pan_pos = viewport_pos;
    setCursor(Qt::OpenHandCursor);
    viewport()->setCursor(Qt::OpenHandCursor);
    // Antialiasing stays off for the length of the pan; _middle_pan_end turns it on again, so each
    // way out of a pan has to go through it.
    setRenderHint(QPainter::Antialiasing, false);
    pan_timer_.start();
}

void CanvasView::_middle_pan_poll() {
    if (!_panning) {
        pan_timer_.stop();
        return;
    }
    // The polled button state ends the pan even when the release event never reaches the view.
    if (!(mouse_buttons() & Qt::MiddleButton)) {
        _middle_pan_end();
        return;
    }
    _middle_pan_move(cursor_viewport_pos());
}

void CanvasView::_middle_pan_move(const QPoint& viewport_pos) {
    if (!_panning) return;
    // Movement is counted from the previous call, not from the start of the pan. A missing last
    // position gives a zero delta and so no jump.
    const QPoint delta = viewport_pos - _last_pan_pos.value_or(viewport_pos);
    _last_pan_pos = viewport_pos;
    if (delta.isNull()) return;
    if (!_pan_moved) {
        _pan_moved = true;
        setCursor(Qt::ClosedHandCursor);
        viewport()->setCursor(Qt::ClosedHandCursor);
    }
    // The bars move against the cursor so that the content follows it: ten pixels to the right
    // lowers the horizontal value by ten.
    scroll_by(horizontalScrollBar(), -delta.x());
    scroll_by(verticalScrollBar(), -delta.y());
    // The scrolling above stops at the ends of the bars, which follow the scene rectangle; the
    // scene gets the raw delta so that it can make room for the pan to go on.
    if (scene_) scene_->expand_scene_rect_for_pan(this, delta.x(), delta.y());
    if (_link_drag_active) _update_active_link_drag();
}

void CanvasView::_middle_pan_end() {
    // Stopped before the check, so a call without a pan under way still silences the timer and is
    // otherwise harmless to repeat.
    pan_timer_.stop();
    if (!_panning) return;
    _panning = false;
    _pan_moved = false;
    _last_pan_pos.reset();
    setRenderHint(QPainter::Antialiasing, true);
    unsetCursor();
    viewport()->unsetCursor();
    viewport()->update();
}

// ---- link edge scrolling ----

int CanvasView::_link_edge_pan_speed(int inset, int margin, int max_speed) {
    // The inset is the distance in pixels from the edge, and the speed rises evenly towards it.
    // With a margin of 40 and a top speed of 20, an inset of 40 gives 0, 10 gives 15 and 0 gives
    // 20. At 39 the result 0.5 is raised to 1, so the scrolling does not stall inside the margin.
    if (inset >= margin) return 0;
    const double speed = max_speed * (1.0 - static_cast<double>(inset) / margin);
    return std::max(1, static_cast<int>(speed));
}

void CanvasView::_start_link_drag_navigation() { link_edge_timer_.start(); }

void CanvasView::_stop_link_drag_navigation() { link_edge_timer_.stop(); }

void CanvasView::_link_edge_pan_step() {
    if (!_link_drag_active) {
        link_edge_timer_.stop();
        return;
    }
    // Without the left button this tick does nothing, but the timer runs on; it stops when the
    // drag is no longer active.
    if (!(mouse_buttons() & Qt::LeftButton)) return;
    const QPoint p = cursor_viewport_pos();
    const int left = p.x();
    // The last pixel column is width - 1, so the inset there is 0, just as at the left edge.
    const int right = viewport()->width() - 1 - p.x();
    const int top = p.y();
    const int bottom = viewport()->height() - 1 - p.y();
    const int margin = _link_edge_pan_margin;
    const int max_speed = _link_edge_pan_max_speed;
    int dx = 0;
    int dy = 0;
    // In a viewport narrower than two margins both sides can apply; the left one wins, and the top
    // one likewise below.
    if (left < margin) {
        dx = -_link_edge_pan_speed(left, margin, max_speed);
    } else if (right < margin) {
        dx = _link_edge_pan_speed(right, margin, max_speed);
    }
    if (top < margin) {
        dy = -_link_edge_pan_speed(top, margin, max_speed);
    } else if (bottom < margin) {
        dy = _link_edge_pan_speed(bottom, margin, max_speed);
    }
    if (dx) scroll_by(horizontalScrollBar(), dx);
    if (dy) scroll_by(verticalScrollBar(), dy);
    // Needed on each tick, as scrolling moves the scene under a cursor that may be at rest and
    // sends no move event.
    _update_active_link_drag(p);
}

// Brings the dragged link in line with a viewport point, or with the cursor when none is given.
// Wheel, pan and edge scrolling all end up here, since each can change what lies under the cursor.
void CanvasView::_update_active_link_drag(std::optional<QPoint> viewport_pos) {
    if (!_link_drag_active || !scene_) return;
    const QPoint p = viewport_pos.value_or(cursor_viewport_pos());
    const QPointF scene_point = mapToScene(p);
    const std::optional<PortHit> hit = scene_->find_port_hit(scene_point);
    // A port counts as a hover target only if the drop is allowed there. `valid` implies a hit,
    // which is why the branch below may read it.
    const bool valid = hit && scene_->link_drag().temp_link_drop_valid(hit);
    if (valid) {
        scene_->link_drag().set_hover_target(std::make_pair(hit->node_id, hit->port), hit->side);
    } else {
        scene_->link_drag().set_hover_target(std::nullopt);
    }
    scene_->link_drag().set_temp_link_valid(valid);
    scene_->link_drag().update_temp_link(scene_point);
}

// ---- fitting and centring ----

bool CanvasView::_viewport_ready_for_fit() const {
    // A viewport not laid out yet can be a few pixels or less in size, and a zoom computed from
    // that would be meaningless.
    return viewport()->width() >= 4 && viewport()->height() >= 4;
}

// The sides become divisors in _fit_rect_in_view, so empty rectangles are refused, and non-finite
// ones, which would give no usable zoom or centre.
bool CanvasView::_rect_ready_for_fit(const std::optional<QRectF>& rect) {
    return rect && rect->isValid() && rect->width() > 0 && rect->height() > 0 &&
           std::isfinite(rect->x()) && std::isfinite(rect->y()) && std::isfinite(rect->width()) &&
           std::isfinite(rect->height());
}

void CanvasView::_set_scene_rect_for_fit(const QRectF& rect) {
    if (!scene_) return;
    // Room around the content lets it be centred. A rectangle of 4000 by 1000 gets 0.35 * 4000 =
    // 1400; one of 1000 by 500 gets the least margin, 600.
    const double margin = std::max({600.0, 0.35 * rect.width(), 0.35 * rect.height()});
    scene_->ensure_scene_rect_covers_nodes(margin);
}

void CanvasView::_fit_rect_in_view(const QRectF& rect) {
    if (!_viewport_ready_for_fit() || !_rect_ready_for_fit(rect)) return;
    // Comes before the centring, which can only scroll as far as the scene rectangle allows.
    _set_scene_rect_for_fit(rect);
    const double width = std::max(1, viewport()->width());
    const double height = std::max(1, viewport()->height());
    // The tighter side decides: 1600 by 600 in a viewport of 800 by 600 gives min(0.5, 1) = 0.5.
    // The lower bound is FIT_ZOOM_FLOOR, not the _zoom_min of the wheel.
    const double factor = std::clamp(std::min(width / rect.width(), height / rect.height()),
                                     FIT_ZOOM_FLOOR, _zoom_max);
    // scale multiplies the current transform, so the old zoom has to go first for the factor to be
    // the final one.
    resetTransform();
    scale(factor, factor);
    center_on(rect.center());
}

void CanvasView::center_on(const QPointF& scene_point) {
    // Qt turns the point's place in pixels into a scroll position of type int.
    const QPointF mapped = transform().map(scene_point);
    // At a zoom of 2 a point at x = 3e9 maps to 6e9 pixels, beyond int. It is held at 1e9 and
    // mapped back, so the view centres on x = 5e8 instead.
    const QPointF reachable(std::clamp(mapped.x(), -PIXEL_LIMIT, PIXEL_LIMIT),
                            std::clamp(mapped.y(), -PIXEL_LIMIT, PIXEL_LIMIT));
    if (reachable == mapped) {
        // A point within reach is passed on as given, without the rounding of a trip through the
        // inverse.
        centerOn(scene_point);
        return;
    }
    bool invertible = false;
    const QTransform back = transform().inverted(&invertible);
    if (invertible) centerOn(back.map(reachable));
}

// Runs the request at once if the viewport is large enough, else keeps it for the retry timer.
// There is room for one request: a newer one replaces the one waiting and starts the count of
// retries anew.
void CanvasView::when_viewport_ready(std::function<void()> request) {
    fit_retry_timer_.stop();
    fit_request_ = std::move(request);
    fit_retries_ = 0;
    retry_pending_fit();
}

void CanvasView::retry_pending_fit() {
    if (!fit_request_) return;
    if (_viewport_ready_for_fit()) {
        // Taken out of the member before it runs, because a request may itself call
        // when_viewport_ready; clearing the member afterwards would wipe the new request. The
        // explicit null is needed, as a moved-from std::function need not be empty.
        const std::function<void()> request = std::move(fit_request_);
        fit_request_ = nullptr;
        request();
        return;
    }
    if (fit_retries_ >= FIT_RETRY_LIMIT) {
        fit_request_ = nullptr;
        return;
    }
    ++fit_retries_;
    fit_retry_timer_.start(FIT_RETRY_MS);
}

// Keeps the zoom, unlike fit_nodes_in_view. The bounds are read when the request runs, so blocks
// added during the wait count too; without usable bounds the view goes to the scene origin.
void CanvasView::center_content_in_view() {
    when_viewport_ready([this] {
        const std::optional<QRectF> target =
            scene_ ? scene_->nodes_bounding_rect() : std::optional<QRectF>();
        if (!_rect_ready_for_fit(target)) {
            center_on(QPointF(0, 0));
            return;
        }
        _set_scene_rect_for_fit(*target);
        center_on(target->center());
    });
}

void CanvasView::fit_nodes_in_view() {
    when_viewport_ready([this] {
        const std::optional<QRectF> target =
            scene_ ? scene_->nodes_bounding_rect() : std::optional<QRectF>();
        if (!_rect_ready_for_fit(target)) {
            show_scene_origin_top_left();
            return;
        }
        _fit_rect_in_view(*target);
    });
}

void CanvasView::show_scene_origin_top_left() {
    resetTransform();
    centerOn(QPointF(0, 0));
    // Centring puts the origin at (400, 300) in a viewport of 800 by 600; scrolling on by 400 and
    // 300 takes it to the top left corner, as far as the bars' ranges allow.
    scroll_by(horizontalScrollBar(), std::max(1, viewport()->width() / 2));
    scroll_by(verticalScrollBar(), std::max(1, viewport()->height() / 2));
}

void CanvasView::focus_on_node(const std::string& node_id) {
    // The id is captured by value and looked up when the request runs, since the block may be gone
    // by then. A missing or hidden block leaves the view as it is.
    when_viewport_ready([this, node_id] {
        if (!scene_) return;
        const auto it = scene_->node_items().find(node_id);
        if (it == scene_->node_items().end() || !it->second->isVisible()) return;
        // The 96 units on each side keep a small block from filling the view: one of 200 by 100 is
        // fitted as 392 by 292.
        _fit_rect_in_view(it->second->sceneBoundingRect().adjusted(-96, -96, 96, 96));
        setFocus();
    });
}

// ---- annotation mode ----

void CanvasView::set_annotation_mode(const QString& mode_text) {
    // Any text other than "rect" and "text" means no mode, so it also serves to leave the mode.
    const AnnotationMode mode = mode_text == QLatin1String("rect")   ? AnnotationMode::rect
                                : mode_text == QLatin1String("text") ? AnnotationMode::text
                                                                     : AnnotationMode::none;
    const AnnotationMode previous = annotation_mode_;
    // Setting the same mode again leaves a box being drawn alone; a change of mode discards it.
    if (mode != previous) _cancel_ann_rect_preview();
    annotation_mode_ = mode;
    if (mode != AnnotationMode::none) {
        // Saved only on the way in from no mode. A switch from rect to text would otherwise save
        // the NoDrag set below and lose the mode to go back to.
        if (previous == AnnotationMode::none) _ann_saved_drag_mode = dragMode();
        setDragMode(NoDrag);
        if (scene_) {
            scene_->clearSelection();
            scene_->annotations().set_annotation_interaction_blocked(true);
        }
        _apply_annotation_cursor(true);
        if (mode == AnnotationMode::rect) setFocus();
    } else {
        if (previous != AnnotationMode::none) {
            if (scene_) scene_->annotations().set_annotation_interaction_blocked(false);
            if (_ann_saved_drag_mode) setDragMode(*_ann_saved_drag_mode);
            _ann_saved_drag_mode.reset();
        }
        _apply_annotation_cursor(false);
    }
    annotation_debug_log(QStringLiteral("set_annotation_mode prev=%1 -> mode=%2 dragMode_after=%3")
                             .arg(QLatin1String(mode_name(previous)),
                                  QLatin1String(mode_name(mode)),
                                  QLatin1String(drag_mode_name(dragMode()))));
}

void CanvasView::_apply_annotation_cursor(bool active) {
    if (active) {
        setCursor(Qt::CrossCursor);
        viewport()->setCursor(Qt::CrossCursor);
        return;
    }
    unsetCursor();
    viewport()->unsetCursor();
    defer([this] {
        unsetCursor();
        viewport()->unsetCursor();
    });
}

void CanvasView::_ensure_no_rubber_band_in_annotation_mode() {
    if (annotation_mode_ == AnnotationMode::none || dragMode() == NoDrag) return;
    // Something may have switched the drag mode back on while annotating. The mode saved on entry
    // is kept; the present one is saved only if there is none.
    if (!_ann_saved_drag_mode) _ann_saved_drag_mode = dragMode();
    setDragMode(NoDrag);
}

bool CanvasView::_try_start_annotation_drag_at_viewport(const QPoint& viewport_pos) {
    if (!scene_ || annotation_mode_ == AnnotationMode::none) return false;
    const QPointF origin = mapToScene(viewport_pos);
    // A press on a port starts no box, and false tells the caller that the press was not used.
    if (scene_->find_port_hit(origin)) return false;
    const bool text = annotation_mode_ == AnnotationMode::text;
    annotation_debug_log(QStringLiteral("annotation drag start mode=%1 (viewport)")
                             .arg(QLatin1String(mode_name(annotation_mode_))));
    _cancel_ann_rect_preview();
    scene_->clearSelection();
    _ann_rect_origin = origin;
    _ann_preview_traced = false;
    auto* preview = new QGraphicsRectItem(QRectF(origin, QSizeF(0, 0)));
    QPen pen(QColor(255, 255, 255), 1, Qt::DashLine);
    // A cosmetic pen stays one pixel wide at any zoom.
    pen.setCosmetic(true);
    preview->setPen(pen);
    preview->setBrush(QColor(140, 150, 165, text ? 40 : 100));
    // Just above the height the next annotation would get, so the preview is drawn over the
    // existing ones.
    preview->setZValue(scene_->annotations().next_annotation_z(text ? "text" : "rect") + 0.005);
    // The scene owns the preview from here on; the view's pointer must be cleared whenever the
    // scene deletes its items.
    scene_->addItem(preview);
    _ann_preview_item = preview;
    return true;
}

void CanvasView::_update_ann_rect_preview_at_viewport(const QPoint& viewport_pos) {
    if (!_ann_rect_origin || !_ann_preview_item) return;
    if (!_ann_preview_traced) {
        _ann_preview_traced = true;
        annotation_debug_log(QStringLiteral("mouseMoveEvent: rect preview update (first)"));
    }
    // normalized allows a drag in any direction: from (100, 100) to (40, 60) gives a box at (40,
    // 60) of 60 by 40.
    _ann_preview_item->setRect(QRectF(*_ann_rect_origin, mapToScene(viewport_pos)).normalized());
}

void CanvasView::_finish_annotation_drag(const QPoint& viewport_pos) {
    if (_ann_rect_origin && _ann_preview_item && scene_ &&
        annotation_mode_ != AnnotationMode::none) {
        // A copy of its own, so it outlasts the preview if the undo stack moves during the commit
        // and on_undo_index_changed cancels the drag.
        const QRectF rect = QRectF(*_ann_rect_origin, mapToScene(viewport_pos)).normalized();
        const QPointF p0 = mapToScene(QPoint(0, 0));
        const QPointF p3 = mapToScene(QPoint(3, 0));
        // Three viewport pixels in scene units, but at least 0.5: 6 units at a zoom of 0.5, and
        // 0.5 instead of 0.3 at a zoom of 10. Both sides must reach it, so a click or a thin
        // stroke leaves no annotation.
        const double least = std::max({0.5, std::abs(p3.x() - p0.x()), std::abs(p3.y() - p0.y())});
        const QString figures = QStringLiteral("mode=%1 w=%2 h=%3 min_scene=%4")
                                    .arg(QLatin1String(mode_name(annotation_mode_)))
                                    .arg(rect.width(), 0, 'f', 1)
                                    .arg(rect.height(), 0, 'f', 1)
                                    .arg(least, 0, 'f', 3);
        if (rect.width() >= least && rect.height() >= least) {
            annotation_debug_log(QStringLiteral("_finish_annotation_drag COMMIT ") + figures);
            if (annotation_mode_ == AnnotationMode::text) {
                scene_->annotations().commit_text_annotation(rect);
            } else {
                scene_->annotations().commit_rect_annotation(rect);
            }
        } else {
            annotation_debug_log(QStringLiteral("_finish_annotation_drag SKIP small ") + figures);
        }
    }
    // Also runs when nothing was committed, so no preview or mouse grab outlives the gesture. The
    // annotation mode stays on for the next box.
    _cancel_ann_rect_preview();
}

void CanvasView::_cancel_ann_rect_preview() {
    bool grabbed = false;
    // Releases the mouse only if this view or its viewport holds it; another widget's grab is left
    // alone.
    if (QWidget* grabber = QWidget::mouseGrabber(); grabber == this || grabber == viewport()) {
        grabber->releaseMouse();
        grabbed = true;
    }
    // Read before the pointer is cleared, as the trace line at the end depends on it.
    const bool had_preview = _ann_preview_item != nullptr;
    if (_ann_preview_item) {
        // Without the scene the preview went with it.
        if (scene_) {
            scene_->removeItem(_ann_preview_item);
            delete _ann_preview_item;
        }
        _ann_preview_item = nullptr;
    }
    _ann_rect_origin.reset();
    if (had_preview || grabbed)
        annotation_debug_log(QStringLiteral("_cancel_ann_rect_preview (had preview or grab)"));
}

void CanvasView::on_scene_items_about_to_clear() {
    // The scene deletes the preview with every other item.
    _ann_preview_item = nullptr;
    _ann_rect_origin.reset();
    _link_drag_active = false;
    _stop_link_drag_navigation();
}

void CanvasView::on_undo_index_changed() {
    // Undo or redo can change what a gesture under way builds on, so each one is ended. The
    // annotation mode itself stays as it is.
    _cancel_ann_rect_preview();
    if (_ctrl_port_marquee_active) drop_port_marquee();
    if (_link_drag_active) cancel_link_drag();
}

}  // namespace orvs
