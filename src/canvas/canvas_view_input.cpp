// The canvas view's mouse, keys, drag and drop, port marquee, background grid and context menu.

#include <QAction>
#include <QContextMenuEvent>
#include <QGraphicsRectItem>
#include <QKeyEvent>
#include <QMainWindow>
#include <QMenu>
#include <QMimeData>
#include <QPainter>
#include <QStatusBar>
#include <QTextEdit>
#include <QUndoStack>
#include <algorithm>

#include "canvas/canvas_view.hpp"
#include "canvas/undo_commands.hpp"
#include "storage/project_file_drop.hpp"

namespace orvs {

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

QString point_text(const QPoint& p) { return QStringLiteral("(%1, %2)").arg(p.x()).arg(p.y()); }

QString drag_mode_text(QGraphicsView::DragMode mode) {
    switch (mode) {
        case QGraphicsView::RubberBandDrag:
            return QStringLiteral("RubberBandDrag");
        case QGraphicsView::ScrollHandDrag:
            return QStringLiteral("ScrollHandDrag");
        default:
            return QStringLiteral("NoDrag");
    }
}

// The three-string arg() call fills %1 to %3 in one pass; the coordinates then take the two places
// left, so a hit reads as node, side, port and the port centre in scene units.
QString hit_text(const PortHit& hit) {
    return QStringLiteral("(%1, %2, %3, (%4, %5))")
        .arg(q(hit.node_id), QLatin1String(port_side_name(hit.side).data()), q(hit.port))
        .arg(hit.scene_center.x())
        .arg(hit.scene_center.y());
}

// The size is passed along with the data, so the conversion does not depend on a terminating zero
// behind MIME_TYPE.
const QString BLOCK_MIME =
    QString::fromLatin1(CanvasScene::MIME_TYPE.data(), CanvasScene::MIME_TYPE.size());

// The keys that event() claims while a text box is edited. They match the canvas commands in
// keyPressEvent apart from Escape, so a command key added there needs adding here too if the
// window also has a shortcut for it.
bool is_canvas_edit_key(const QKeyEvent* event) {
    return event->matches(QKeySequence::Copy) || event->matches(QKeySequence::Paste) ||
           event->key() == Qt::Key_Delete || event->key() == Qt::Key_F2 ||
           event->key() == Qt::Key_F3;
}

// "{summary}" filled in the way str.format would; nothing when the text has other fields or
// stray braces.
std::optional<QString> format_summary(const QString& text, const QString& summary) {
    // One pass from left to right, with the output built separately. With the summary "A",
    // "{{{summary}}}" gives "{" from the first two braces, "A" from the field up to index 10, and
    // "}" from the last two: "{A}".
    QString out;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c == u'{') {
            if (i + 1 < text.size() && text[i + 1] == u'{') {
                out += u'{';
                ++i;
                continue;
            }
            const qsizetype end = text.indexOf(u'}', i);
            // An unclosed brace is tested first, because mid() needs a real end. The name must
            // match exactly, so "{}", "{id}" and "{summary!r}" are all turned down and the caller
            // has to choose its own fallback.
            if (end < 0 || text.mid(i + 1, end - i - 1) != QLatin1String("summary"))
                return std::nullopt;
            // The summary goes straight to the output and is not scanned again, so braces inside
            // an endpoint name stay as they are.
            out += summary;
            // Stops on the closing brace; the loop's own increment then steps past it. Otherwise
            // that brace would be read as a stray one and the whole text refused.
            i = end;
        } else if (c == u'}') {
            if (i + 1 < text.size() && text[i + 1] == u'}') {
                out += u'}';
                ++i;
                continue;
            }
            return std::nullopt;
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

// ---- positions and picking ----

QPoint CanvasView::_viewport_pos_from_event(const QPointF& position, bool from_viewport) const {
    // Events that arrive through the viewport already carry its coordinates. A position in the
    // view's own coordinates differs by the frame and any viewport margins, which mapFrom takes
    // off.
    const QPoint p = position.toPoint();
    return from_viewport ? p : viewport()->mapFrom(this, p);
}

QPointF CanvasView::_viewport_to_scene(const QPoint& viewport_pos) const {
    return mapToScene(viewport_pos);
}

std::optional<PortHit> CanvasView::port_at(const QPoint& viewport_pos) const {
    // scene_ is a QPointer and turns null when the scene is destroyed, so the view can outlive its
    // scene. Callers then simply see no port.
    if (!scene_) return std::nullopt;
    return scene_->find_port_hit(mapToScene(viewport_pos));
}

QGraphicsItem* CanvasView::_top_item_for_canvas_interaction(const QPoint& viewport_pos) const {
    // items() lists the topmost item first, so the first one that is not skipped is the one the
    // user sees. Rectangle annotations are looked through, which keeps the blocks and links inside
    // a frame reachable. A text annotation ends the search with null even if a block lies beneath
    // it, the same answer as for bare canvas.
    for (QGraphicsItem* item : items(viewport_pos)) {
        if (dynamic_cast<ResizableRectAnnotation*>(item)) continue;
        if (dynamic_cast<ResizableTextAnnotation*>(item)) return nullptr;
        return item;
    }
    return nullptr;
}

ConnectionItem* CanvasView::_pick_connection_at_viewport(const QPoint& viewport_pos, bool cycle) {
    if (!scene_) return nullptr;
    const QPointF point = mapToScene(viewport_pos);
    const std::vector<ConnectionItem*> links = scene_->find_links_at(point);
    if (links.empty()) return nullptr;
    // The bucket, order and index of the last pick go in and the new ones are stored below, so a
    // later call with cycle set can carry on from the link chosen here. When no link is found the
    // remembered pick stays untouched.
    const std::optional<LinkPick> pick =
        pick_link_at(point, links, _link_pick_bucket, _link_pick_order, _link_pick_index, cycle);
    if (!pick) return nullptr;
    _link_pick_bucket = pick->bucket;
    _link_pick_order = pick->order;
    _link_pick_index = pick->index;
    return pick->link;
}

ResizableTextAnnotation* CanvasView::_editing_text_annotation() const {
    return scene_ ? scene_->annotations().editing_text_annotation() : nullptr;
}

bool CanvasView::_is_free_canvas_area(const QPoint& viewport_pos) const {
    // A drawing mode or a port rules the point out before the items are looked at.
    if (annotation_mode_ != AnnotationMode::none || port_at(viewport_pos)) return false;
    const QList<QGraphicsItem*> under = items(viewport_pos);
    // An empty list passes as well, so bare canvas and the inside of a rectangle annotation both
    // count as free. A text annotation, a block or a link does not.
    return std::all_of(under.begin(), under.end(), [](QGraphicsItem* item) {
        return dynamic_cast<ResizableRectAnnotation*>(item) != nullptr;
    });
}

// ---- gestures that end early ----

void CanvasView::cancel_link_drag() {
    // The temporary link is removed from the scene first, then the flag that sends mouse moves and
    // the release to the drag is cleared, and the navigation is stopped last. The last two steps
    // also run without a scene, so the view cannot stay stuck in a drag.
    if (scene_) scene_->link_drag().cancel_temp_link();
    _link_drag_active = false;
    _stop_link_drag_navigation();
}

void CanvasView::drop_port_marquee() {
    // The flag and the three points are cleared together, since a leftover start or press point
    // would outlive its gesture. The update then wipes the dashed rectangle, which paintEvent
    // draws only while the flag is set.
    _ctrl_port_marquee_active = false;
    _ctrl_port_marquee_press_vp.reset();
    _ctrl_port_marquee_start.reset();
    _ctrl_port_marquee_cur.reset();
    viewport()->update();
}

// ---- mouse ----

bool CanvasView::viewportEvent(QEvent* event) {
    // In a drawing mode the events are seen here before QGraphicsView hands them to
    // mousePressEvent and its siblings. Returning true ends the delivery; a case that breaks falls
    // through to the normal handlers.
    if (annotation_mode_ != AnnotationMode::none) {
        _ensure_no_rubber_band_in_annotation_mode();
        // Both parts are needed: the origin says where the drawing began and the preview item is
        // what gets resized. With either missing, moves and releases take the normal path.
        const bool drawing = _ann_rect_origin && _ann_preview_item;
        switch (event->type()) {
            case QEvent::MouseButtonPress: {
                auto* mouse = static_cast<QMouseEvent*>(event);
                // A press with Ctrl is left for mousePressEvent, where it may toggle a port. The
                // start attempt is last in the condition because it has effects; when it fails,
                // the press also goes on to mousePressEvent, which looks for a port.
                if (mouse->button() == Qt::LeftButton &&
                    !(mouse->modifiers() & Qt::ControlModifier) &&
                    _try_start_annotation_drag_at_viewport(_mouse_event_pos(mouse))) {
                    event->accept();
                    return true;
                }
                break;
            }
            case QEvent::MouseMove:
                if (drawing) {
                    _update_ann_rect_preview_at_viewport(
                        _mouse_event_pos(static_cast<QMouseEvent*>(event)));
                    event->accept();
                    return true;
                }
                break;
            case QEvent::MouseButtonRelease: {
                auto* mouse = static_cast<QMouseEvent*>(event);
                if (drawing && mouse->button() == Qt::LeftButton) {
                    annotation_debug_log(
                        QStringLiteral("mouseReleaseEvent: finish annotation drag mode=%1 "
                                       "(viewport)")
                            .arg(annotation_mode_ == AnnotationMode::text ? "text" : "rect"));
                    _finish_annotation_drag(_mouse_event_pos(mouse));
                    event->accept();
                    return true;
                }
                break;
            }
            default:
                break;
        }
    }
    return QGraphicsView::viewportEvent(event);
}

void CanvasView::mousePressEvent(QMouseEvent* event) {
    const QPoint vp = _mouse_event_pos(event);
    const bool in_mode = annotation_mode_ != AnnotationMode::none;
    // Panning comes before every other test, so it works in the drawing modes, over any item and
    // without a scene.
    if (event->button() == Qt::MiddleButton) {
        _middle_pan_begin(vp);
        event->accept();
        return;
    }
    if (event->button() == Qt::RightButton) {
        // Swallowed, so that a right press while drawing neither reaches the scene nor changes the
        // selection.
        if (in_mode) {
            event->accept();
            return;
        }
        // A right press on a port goes to the base class, and so to the scene, before a link that
        // ends at the port can claim it.
        if (port_at(vp)) {
            QGraphicsView::mousePressEvent(event);
            return;
        }
        if (ConnectionItem* link = _pick_connection_at_viewport(vp, false)) {
            // A link that is already selected leaves the selection alone, so the menu can act on
            // several links at once. An unselected one becomes the whole selection.
            if (!link->isSelected()) {
                scene_->clearSelection();
                link->setSelected(true);
            }
            event->accept();
            return;
        }
        // With links selected, a right press elsewhere is kept from the base class, where a press
        // can clear the selection. The menu built afterwards then still finds those links.
        if (scene_ && !scene_->selected_link_ids().empty()) {
            event->accept();
            return;
        }
        QGraphicsView::mousePressEvent(event);
        return;
    }
    if (event->button() == Qt::LeftButton && scene_) {
        const bool ctrl = event->modifiers() & Qt::ControlModifier;
        if (in_mode) {
            _ensure_no_rubber_band_in_annotation_mode();
            annotation_debug_log(
                QStringLiteral("mousePressEvent LMB pos_vp=%1 mode=%2 dragMode=%3")
                    .arg(point_text(vp), annotation_mode_ == AnnotationMode::text ? "text" : "rect",
                         drag_mode_text(dragMode())));
        }
        // Ports are tested before drawing, links and the marquee, so a link can be pulled from a
        // port even in a drawing mode.
        const std::optional<PortHit> hit = port_at(vp);
        if (hit)
            annotation_debug_log(
                QStringLiteral("mousePressEvent: port hit -> link/port handling hit=") +
                hit_text(*hit));
        // A plain press away from the ports drops the port multi-selection. A press on a port
        // keeps it, so it is still in place when the bundle for the drag is prepared below.
        if (!hit && !ctrl) scene_->link_drag().clear_port_multi_selection();
        // Ctrl on a port adds it to or takes it from the multi-selection of its side and ends
        // there; no link drag begins.
        if (hit && ctrl) {
            if (hit->side == PortSide::out) {
                scene_->link_drag().toggle_multi_output_port(hit->node_id, hit->port);
            } else {
                scene_->link_drag().toggle_multi_input_port(hit->node_id, hit->port);
            }
            event->accept();
            return;
        }
        if (hit) {
            // From here mouseMoveEvent and mouseReleaseEvent send the left-button gesture to the
            // link drag. The flag must be cleared together with the navigation started below, as
            // the release and cancel_link_drag do.
            _link_drag_active = true;
            if (hit->side == PortSide::out) {
                const std::vector<std::string> bundle =
                    scene_->link_drag().prepare_output_drag_bundle(hit->node_id, hit->port);
                scene_->link_drag().start_temp_link(hit->node_id, hit->port, hit->scene_center,
                                                    bundle);
            } else {
                const std::vector<std::string> bundle =
                    scene_->link_drag().prepare_input_drag_bundle(hit->node_id, hit->port);
                // The bundle of input ports is the fifth argument; the fourth, which carries the
                // output bundle in the other branch, is explicitly left empty. Swapping them would
                // treat inputs as outputs.
                scene_->link_drag().start_temp_link(hit->node_id, hit->port, hit->scene_center,
                                                    std::nullopt, bundle);
            }
            _start_link_drag_navigation();
            event->accept();
            return;
        }
        if (in_mode) {
            // Reached with Ctrl held: the viewport handler starts drawings without it.
            _try_start_annotation_drag_at_viewport(vp);
            // Accepted whether or not a drawing began, so that a press in a drawing mode never
            // selects or moves a block.
            event->accept();
            return;
        }
        QGraphicsItem* top = _top_item_for_canvas_interaction(vp);
        if (!ctrl) {
            // Links are picked by hand only on bare canvas or when a link is on top. A block lying
            // over a link keeps the press, which then reaches the base class at the end.
            if (!top || dynamic_cast<ConnectionItem*>(top)) {
                // Alt asks the picker to move on among links that overlap at this point, rather
                // than choose afresh.
                const bool cycle = event->modifiers() & Qt::AltModifier;
                if (ConnectionItem* link = _pick_connection_at_viewport(vp, cycle)) {
                    scene_->clearSelection();
                    link->setSelected(true);
                    event->accept();
                    return;
                }
            }
        } else if (!top) {
            // Ctrl and a press where no interactive item lies starts the port marquee. The press
            // is kept twice: in viewport pixels to tell a click from a drag at the release, and in
            // scene units so that the corner stays on its place in the canvas if the view scrolls
            // or zooms.
            _ctrl_port_marquee_active = true;
            _ctrl_port_marquee_press_vp = vp;
            _ctrl_port_marquee_start = mapToScene(vp);
            _ctrl_port_marquee_cur = _ctrl_port_marquee_start;
            viewport()->update();
            event->accept();
            return;
        }
    }
    // With a scene, every left press in a drawing mode has returned above, so this catches the
    // case without one.
    if (in_mode && event->button() == Qt::LeftButton) {
        event->accept();
        return;
    }
    // What is left, such as a press on a block or a Ctrl press on an item, gets the normal
    // handling of QGraphicsView and the scene.
    QGraphicsView::mousePressEvent(event);
}

void CanvasView::mouseMoveEvent(QMouseEvent* event) {
    const QPoint vp = _mouse_event_pos(event);
    // A link drag goes first, then the marquee, then a drawing; the first one active takes the
    // move and the scene does not see it. A middle-button pan has no branch here, because a timer
    // follows the cursor for it.
    if (_link_drag_active) {
        _update_active_link_drag(vp);
        event->accept();
        return;
    }
    if (_ctrl_port_marquee_active) {
        _ctrl_port_marquee_cur = mapToScene(vp);
        viewport()->update();
        event->accept();
        return;
    }
    if (_ann_rect_origin && _ann_preview_item) {
        _update_ann_rect_preview_at_viewport(vp);
        event->accept();
        return;
    }
    QGraphicsView::mouseMoveEvent(event);
}

void CanvasView::mouseReleaseEvent(QMouseEvent* event) {
    const QPoint vp = _mouse_event_pos(event);
    // A middle release without a running pan falls through to the base class, as happens when the
    // pan has already been ended by a double click.
    if (event->button() == Qt::MiddleButton && _panning) {
        _middle_pan_end();
        event->accept();
        return;
    }
    if (event->button() == Qt::LeftButton && _ctrl_port_marquee_active) {
        const QPoint press = _ctrl_port_marquee_press_vp.value_or(vp);
        const QPointF start = _ctrl_port_marquee_start.value_or(mapToScene(vp));
        // The far corner is the point of the last move, not of the release. Without any move it
        // equals the start, as set by the press.
        const QPointF current = _ctrl_port_marquee_cur.value_or(start);
        // Turned off before the scene is called, so a repaint caused by the selection change no
        // longer draws the marquee.
        _ctrl_port_marquee_active = false;
        if (scene_) {
            // Up to 4 pixels of travel, counted as horizontal plus vertical, is a click and clears
            // the port selection. From (100, 100) a release at (102, 102) gives 4 and is a click;
            // one at (103, 102) gives 5 and selects.
            if ((vp - press).manhattanLength() <= 4) {
                scene_->link_drag().clear_port_multi_selection();
            } else {
                // A drag up or to the left gives a negative size, which normalized() turns round:
                // a start of (50, 80) and a current point of (10, 20) become the rectangle at (10,
                // 20) sized 40 by 60.
                scene_->link_drag().apply_ctrl_marquee_port_selection(
                    QRectF(start, current).normalized());
            }
        }
        drop_port_marquee();
        event->accept();
        return;
    }
    if (event->button() == Qt::LeftButton && _ann_rect_origin && _ann_preview_item) {
        annotation_debug_log(QStringLiteral("mouseReleaseEvent: finish annotation drag"));
        _finish_annotation_drag(vp);
        event->accept();
        return;
    }
    if (event->button() == Qt::LeftButton && _link_drag_active) {
        if (scene_) {
            // The port is looked up afresh at the release point. Bare canvas and a port that the
            // drag does not accept both cancel the temporary link, so none is left behind in the
            // scene.
            const std::optional<PortHit> hit = port_at(vp);
            if (hit && scene_->link_drag().temp_link_drop_valid(hit)) {
                scene_->link_drag().commit_temp_link(hit->node_id, hit->port);
            } else {
                scene_->link_drag().cancel_temp_link();
            }
        }
        // Cleared after a commit, after a cancel and without a scene alike; otherwise later moves
        // would go on feeding a finished drag.
        _link_drag_active = false;
        _stop_link_drag_navigation();
        event->accept();
        return;
    }
    QGraphicsView::mouseReleaseEvent(event);
}

void CanvasView::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() == Qt::MiddleButton) {
        // A pan still running is ended before the fit, so it cannot shift the freshly fitted view.
        _middle_pan_end();
        fit_nodes_in_view();
        event->accept();
        return;
    }
    // Items, ports and the drawing modes are excluded here, so a double click on a block or a text
    // annotation goes on to the base class and can reach the item.
    if (event->button() == Qt::LeftButton && _is_free_canvas_area(_mouse_event_pos(event))) {
        center_content_in_view();
        event->accept();
        return;
    }
    QGraphicsView::mouseDoubleClickEvent(event);
}

// ---- keys ----

bool CanvasView::event(QEvent* event) {
    // While a text box is edited, its editor keeps the keys the window would take as shortcuts.
    if (event->type() == QEvent::ShortcutOverride && _editing_text_annotation() &&
        is_canvas_edit_key(static_cast<QKeyEvent*>(event))) {
        // Accepting a ShortcutOverride makes Qt deliver the key as an ordinary press instead of
        // firing the matching shortcut. The press then arrives in keyPressEvent, which passes it
        // on to the editor.
        event->accept();
        return true;
    }
    return QGraphicsView::event(event);
}

void CanvasView::keyPressEvent(QKeyEvent* event) {
    ResizableTextAnnotation* editing = _editing_text_annotation();
    const int key = event->key();
    // Every key but Escape belongs to the text being edited. This test has to stay ahead of the
    // commands below, or Delete in a text box would delete the selected blocks.
    if (editing && key != Qt::Key_Escape) {
        QGraphicsView::keyPressEvent(event);
        return;
    }
    if (event->matches(QKeySequence::Copy)) {
        host_->copy_selected();
        event->accept();
        return;
    }
    if (event->matches(QKeySequence::Paste)) {
        // A key press has no position of its own, so the paste goes to the scene point at the
        // middle of what is visible.
        host_->paste_nodes(mapToScene(viewport()->rect().center()));
        event->accept();
        return;
    }
    if (key == Qt::Key_Delete) {
        // The drag is cancelled at once, ahead of the deferred deletion, so that no temporary link
        // still hangs on a block when the block goes.
        if (_link_drag_active) cancel_link_drag();
        defer([this] { host_->delete_selected(); });
        event->accept();
        return;
    }
    // When the host does not offer the command, the key is not swallowed but runs on to the base
    // class.
    if (key == Qt::Key_F3 && host_->offers(CanvasHostGroup::quick_comment)) {
        defer([this] { host_->quick_toggle_comment(); });
        event->accept();
        return;
    }
    if (key == Qt::Key_F2 && host_->offers(CanvasHostGroup::linked_blocks) && scene_) {
        const std::vector<std::string> ids = scene_->selected_node_ids();
        // Exactly one block is needed. With none or several selected, F2 falls through to the base
        // class.
        if (ids.size() == 1) {
            // Captured by value, because the list it comes from is gone by the time a deferred
            // call runs.
            const std::string id = ids.front();
            defer([this, id] { host_->show_linked_blocks(id); });
            event->accept();
            return;
        }
    }
    // Each Escape undoes one thing, the innermost first. A link drag begun in a drawing mode takes
    // two presses: the first cancels the drag, the second leaves the mode. The key is accepted
    // even when there was nothing to end.
    if (key == Qt::Key_Escape) {
        if (editing) {
            editing->stop_editing();
        } else if (_link_drag_active) {
            cancel_link_drag();
        } else if (_ctrl_port_marquee_active) {
            drop_port_marquee();
        } else if (annotation_mode_ != AnnotationMode::none) {
            // Any text other than "rect" or "text" means no mode. The signal follows the change,
            // so its receivers already find the mode off.
            set_annotation_mode(QString());
            emit annotation_exited();
        } else if (scene_) {
            scene_->link_drag().clear_port_multi_selection();
        }
        event->accept();
        return;
    }
    QGraphicsView::keyPressEvent(event);
}

// ---- drag and drop ----

void CanvasView::dragEnterEvent(QDragEnterEvent* event) {
    const QMimeData* data = event->mimeData();
    // This judges the kind of data alone. Whether the host takes project files, and whether a
    // block payload is readable, is settled in dropEvent.
    if (data && (data->hasFormat(BLOCK_MIME) || mime_data_has_acceptable_project_file(data))) {
        event->acceptProposedAction();
        return;
    }
    QGraphicsView::dragEnterEvent(event);
}

void CanvasView::dragMoveEvent(QDragMoveEvent* event) {
    const QMimeData* data = event->mimeData();
    // Qt asks again as the drag moves, and the base class would leave the answer to the scene
    // items under the cursor. The test therefore has to match the one in dragEnterEvent.
    if (data && (data->hasFormat(BLOCK_MIME) || mime_data_has_acceptable_project_file(data))) {
        event->acceptProposedAction();
        return;
    }
    QGraphicsView::dragMoveEvent(event);
}

void CanvasView::dropEvent(QDropEvent* event) {
    const QMimeData* data = event->mimeData();
    const QStringList paths = project_file_paths_from_mime_data(data);
    // Project files come before a block payload when the data holds both. If the host does not
    // take them, the drop can still be used as a block.
    if (!paths.isEmpty() && host_->offers(CanvasHostGroup::project_drop)) {
        event->acceptProposedAction();
        host_->external_project_urls_dropped(paths);
        return;
    }
    if (data && data->hasFormat(BLOCK_MIME)) {
        const QByteArray payload = data->data(BLOCK_MIME);
        // QString::fromUtf8 replaces malformed bytes with a substitute character instead of
        // failing, so a damaged payload would reach the host as a different text. It is refused
        // here while the bytes are still the originals.
        if (!py::is_valid_utf8(std::string_view(payload.constData(), payload.size()))) {
            event->ignore();
            return;
        }
        // A drop on a scroll area is reported in viewport coordinates, which is what mapToScene
        // expects.
        const QPointF point = mapToScene(event->position().toPoint());
        host_->drop_block(QString::fromUtf8(payload), point);
        event->acceptProposedAction();
        return;
    }
    QGraphicsView::dropEvent(event);
}

// ---- painting ----

void CanvasView::paintEvent(QPaintEvent* event) {
    // Set before the base class paints, so this very frame already uses the setting that fits its
    // zoom. The horizontal scale stands for the zoom.
    if (scene_) scene_->set_node_caching(transform().m11() >= NodeItem::TINY_DETAIL_SCALE);
    QGraphicsView::paintEvent(event);
    if (!_ctrl_port_marquee_active || !_ctrl_port_marquee_start || !_ctrl_port_marquee_cur) return;
    // Opened after the scene has been painted, so the marquee lies on top. It works in viewport
    // pixels, and the dashes keep their width at any zoom.
    QPainter painter(viewport());
    painter.setPen(QPen(QColor(QStringLiteral("#F7B955")), 1, Qt::DashLine));
    painter.setBrush(Qt::NoBrush);
    // A zoom during the marquee may carry its start far off: the corners are held within a
    // range of whole pixels before they are rounded.
    const QTransform to_viewport = viewportTransform();
    auto pixel = [&](const QPointF& scene_point) {
        const QPointF p = to_viewport.map(scene_point);
        constexpr double limit = 1e6;
        // A corner mapped to x = 3e9 does not fit an int; clamped, it is drawn at 1000000, still
        // far outside the window, so the visible edges look the same.
        return QPoint(qRound(std::clamp(p.x(), -limit, limit)),
                      qRound(std::clamp(p.y(), -limit, limit)));
    };
    painter.drawRect(
        QRect(pixel(*_ctrl_port_marquee_start), pixel(*_ctrl_port_marquee_cur)).normalized());
}

void CanvasView::drawBackground(QPainter* painter, const QRectF& rect) {
    painter->fillRect(rect, backgroundBrush());
    QGraphicsView::drawBackground(painter, rect);
    // The grid covers just the exposed rectangle and depends on the zoom: at a scale of 0.3 the
    // fine lines are left out and the bold ones, 120 units apart, stand 36 pixels from each other.
    // While panning the fine lines are dropped too.
    const CanvasGridLines lines = canvas_grid_lines(rect, transform().m11(), _panning, grid_size);
    QPen pen(grid_color, 1);
    // A cosmetic pen is one device pixel wide at any zoom; otherwise the lines would thicken as
    // the user zooms in.
    pen.setCosmetic(true);
    painter->setPen(pen);
    if (!lines.fine.empty()) painter->drawLines(lines.fine.data(), int(lines.fine.size()));
    // The bold lines come second, so they stay unbroken where fine lines cross them.
    pen.setColor(grid_bold_color);
    painter->setPen(pen);
    if (!lines.bold.empty()) painter->drawLines(lines.bold.data(), int(lines.bold.size()));
}

// ---- context menu ----

void CanvasView::contextMenuEvent(QContextMenuEvent* event) {
    // The position is already in viewport coordinates. popup() returns at once and the menu
    // deletes itself on closing, so the pointer must not be kept beyond this handler.
    QMenu* menu = build_context_menu(event->pos());
    menu->popup(event->globalPos());
    event->accept();
}

// The entries in menu order. A group with a separator starts with one when it shows an entry;
// the state is the selection as it stood when the menu opened.
const std::vector<CanvasView::ContextMenuEntry>& CanvasView::context_menu_entries() {
    using State = ContextMenuState;
    using Calls = CanvasHost;
    using G = CanvasHostGroup;
    using Group = ContextMenuGroup;
    // Rows that use this test capture a copy of it, since the table is static and lives on after
    // this local is gone. It also guards those rows' node_ids.front(), which needs a non-empty
    // list.
    auto one_block = [](const Calls&, const State& s) { return s.node_ids.size() == 1; };
    // Built on the first call and shared by all views, so a row must capture no view or host and
    // take both as arguments. Opposite rows exclude each other: with three blocks selected and one
    // of them unlocked, the lock row shows and the unlock row does not; it appears once none is
    // unlocked.
    static const std::vector<ContextMenuEntry> entries = {
        {"ctx_copy", Group::edit, [](const Calls&, const State&) { return true; }, nullptr,
         [](CanvasView& v, const State&) { v.host_->copy_selected(); }},
        {"ctx_paste", Group::edit, [](const Calls&, const State&) { return true; }, nullptr,
         [](CanvasView& v, const State& s) { v.host_->paste_nodes(s.scene_point); }},
        {"ctx_clear_all_link_logs", Group::port_logs,
         [](const Calls& c, const State& s) { return !s.on_item && c.offers(G::all_port_logs); },
         nullptr, [](CanvasView& v, const State&) { v.host_->set_all_port_logs(false); }},
        {"ctx_enable_all_link_logs", Group::port_logs,
         [](const Calls& c, const State& s) { return !s.on_item && c.offers(G::all_port_logs); },
         nullptr, [](CanvasView& v, const State&) { v.host_->set_all_port_logs(true); }},
        {"ctx_lock_blocks", Group::blocks,
         [](const Calls&, const State& s) { return !s.node_ids.empty() && s.any_block_unlocked; },
         nullptr, [](CanvasView& v, const State&) { v.host_->toggle_lock_selected(true); }},
        {"ctx_unlock_blocks", Group::blocks,
         [](const Calls&, const State& s) { return !s.node_ids.empty() && !s.any_block_unlocked; },
         nullptr, [](CanvasView& v, const State&) { v.host_->toggle_lock_selected(false); }},
        {"ctx_comment_blocks", Group::blocks,
         [](const Calls&, const State& s) { return !s.node_ids.empty() && s.any_block_active; },
         nullptr, [](CanvasView& v, const State&) { v.host_->toggle_comment_selected(true); }},
        {"ctx_uncomment_blocks", Group::blocks,
         [](const Calls&, const State& s) { return !s.node_ids.empty() && !s.any_block_active; },
         nullptr, [](CanvasView& v, const State&) { v.host_->toggle_comment_selected(false); }},
        {"ctx_port_log", Group::blocks,
         [](const Calls& c, const State& s) {
             // The empty selection is ruled out before the host is asked, so the host gets at
             // least one block id.
             return !s.node_ids.empty() && c.port_log_menu_eligible(s.node_ids);
         },
         [](const Calls& c, const State& s) { return c.port_log_menu_checked(s.node_ids); },
         [](CanvasView& v, const State& s) { v.host_->toggle_port_log(s.node_ids); }},
        {"ctx_delete_blocks", Group::blocks,
         [](const Calls&, const State& s) { return !s.node_ids.empty(); }, nullptr,
         [](CanvasView& v, const State&) { v.host_->delete_selected(); }},
        {"ctx_link_blocks", Group::linked_blocks,
         [=](const Calls& c, const State& s) {
             return c.offers(G::linked_blocks) && one_block(c, s);
         },
         nullptr,
         [](CanvasView& v, const State& s) { v.host_->show_linked_blocks(s.node_ids.front()); }},
        {"ctx_add_to_library", Group::library,
         [=](const Calls& c, const State& s) { return c.offers(G::library) && one_block(c, s); },
         nullptr,
         [](CanvasView& v, const State& s) { v.host_->add_node_to_library(s.node_ids.front()); }},
        {"ctx_update_from_library", Group::library,
         [=](const Calls& c, const State& s) {
             // The host is asked about eligibility last, once it is known to offer the library and
             // a single block is selected.
             return c.offers(G::library) && one_block(c, s) &&
                    c.library_update_menu_eligible(s.node_ids);
         },
         nullptr,
         [](CanvasView& v, const State& s) {
             v.host_->update_node_from_library(s.node_ids.front());
         }},
        {"ctx_update_all_from_library", Group::library,
         [](const Calls& c, const State& s) {
             return c.offers(G::library) && !s.node_ids.empty() &&
                    c.all_library_update_menu_eligible(s.node_ids);
         },
         nullptr, [](CanvasView& v, const State&) { v.host_->update_all_nodes_from_library(); }},
        {"ctx_comment_link", Group::links,
         [](const Calls& c, const State& s) {
             // One active link is enough to offer commenting out. With three links selected and
             // two already commented out, the plural row shows and passes all three ids with true;
             // the uncomment rows wait until none is active.
             return c.offers(G::link_comment) && s.link_ids.size() == 1 && s.any_link_active;
         },
         nullptr,
         [](CanvasView& v, const State& s) { v.host_->toggle_link_comment(s.link_ids, true); }},
        {"ctx_comment_links", Group::links,
         [](const Calls& c, const State& s) {
             return c.offers(G::link_comment) && s.link_ids.size() > 1 && s.any_link_active;
         },
         nullptr,
         [](CanvasView& v, const State& s) { v.host_->toggle_link_comment(s.link_ids, true); }},
        {"ctx_uncomment_link", Group::links,
         [](const Calls& c, const State& s) {
             return c.offers(G::link_comment) && s.link_ids.size() == 1 && !s.any_link_active;
         },
         nullptr,
         [](CanvasView& v, const State& s) { v.host_->toggle_link_comment(s.link_ids, false); }},
        {"ctx_uncomment_links", Group::links,
         [](const Calls& c, const State& s) {
             return c.offers(G::link_comment) && s.link_ids.size() > 1 && !s.any_link_active;
         },
         nullptr,
         [](CanvasView& v, const State& s) { v.host_->toggle_link_comment(s.link_ids, false); }},
        {"ctx_link_inject", Group::links,
         [](const Calls& c, const State& s) {
             // Exactly one link, because the action opens the first id of the list and would
             // silently pass over the others.
             return c.offers(G::link_inject) && s.link_ids.size() == 1;
         },
         nullptr,
         [](CanvasView& v, const State& s) { v.host_->open_link_inject(s.link_ids.front()); }},
        {"ctx_link_info", Group::links,
         [](const Calls&, const State& s) { return !s.link_ids.empty(); }, nullptr,
         [](CanvasView& v, const State& s) { v.show_link_status(s.link_ids.front()); }},
        {"ctx_delete_link", Group::links,
         [](const Calls&, const State& s) { return s.link_ids.size() == 1; }, nullptr,
         [](CanvasView& v, const State& s) { v.push_delete_links(s.link_ids); }},
        {"ctx_delete_links", Group::links,
         [](const Calls&, const State& s) { return s.link_ids.size() > 1; }, nullptr,
         [](CanvasView& v, const State& s) { v.push_delete_links(s.link_ids); }},
    };
    return entries;
}

CanvasView::ContextMenuState CanvasView::context_menu_state(const QPoint& viewport_pos) {
    ContextMenuState state;
    // Taken before the scene is checked, so a paste from the menu has its place in the returned
    // state even when the rest is empty.
    state.scene_point = mapToScene(viewport_pos);
    CanvasScene* scene = scene_;
    if (!scene) return state;
    // Both lists are copies. Whatever changes the selection below must read the affected list
    // again, or the menu would act on the old one.
    state.link_ids = scene->selected_link_ids();
    state.node_ids = scene->selected_node_ids();
    QGraphicsItem* under = scene->itemAt(state.scene_point, transform());
    // itemAt may return a child, such as a part drawn inside a block. Its top-level item is what
    // the casts below have to see.
    if (under) under = under->topLevelItem();
    if (ConnectionItem* picked = _pick_connection_at_viewport(viewport_pos, false)) {
        // A selected link keeps the whole selection, blocks included; an unselected one replaces
        // it, which is why both lists are read again.
        if (!picked->isSelected()) {
            scene->clearSelection();
            picked->setSelected(true);
            state.link_ids = scene->selected_link_ids();
            state.node_ids = scene->selected_node_ids();
        }
        // The picked link takes the place of whatever itemAt found, so a block at the same point
        // is not selected as well.
        under = picked;
    } else if (auto* link = dynamic_cast<ConnectionItem*>(under); link && !link->isSelected()) {
        link->setSelected(true);
        state.link_ids = scene->selected_link_ids();
    }
    if (auto* block = dynamic_cast<NodeItem*>(under); block && !block->isSelected()) {
        // The block joins the selection and replaces nothing, so links and other blocks already
        // selected remain in the state.
        block->setSelected(true);
        state.node_ids = scene->selected_node_ids();
    }
    // Any item counts, annotations included; the entries for all port logs appear over bare canvas
    // alone.
    state.on_item = under != nullptr;
    const ProjectState* document = scene->project_state();
    // Lock state is read from the block items, comment state from the project. Ids not found there
    // count as neither unlocked nor active, and an empty selection leaves all three flags false,
    // which is why the rows test for emptiness themselves.
    state.any_block_unlocked =
        std::any_of(state.node_ids.begin(), state.node_ids.end(), [&](const std::string& id) {
            const auto it = scene->node_items().find(id);
            return it != scene->node_items().end() && !it->second->locked();
        });
    state.any_block_active =
        std::any_of(state.node_ids.begin(), state.node_ids.end(), [&](const std::string& id) {
            const Node* node = document ? document->get_node(id) : nullptr;
            return node && !node->commented;
        });
    state.any_link_active =
        std::any_of(state.link_ids.begin(), state.link_ids.end(), [&](const std::string& id) {
            const Link* link = document ? document->get_link(id) : nullptr;
            return link && !link->commented;
        });
    return state;
}

QMenu* CanvasView::build_context_menu(const QPoint& viewport_pos) {
    auto* menu = new QMenu(this);
    // The menu frees itself when closed. One that is never opened stays a child of the view and
    // goes with it.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    // Read once for the whole menu, and it may change the selection, so it has to come before any
    // entry is tested.
    const ContextMenuState state = context_menu_state(viewport_pos);
    std::optional<ContextMenuGroup> group;
    for (const ContextMenuEntry& entry : context_menu_entries()) {
        // Without a scene there is nothing to act on but the clipboard.
        if (!scene_ && entry.group != ContextMenuGroup::edit) continue;
        if (!entry.shown(*host_, state)) continue;
        const bool separated = entry.group == ContextMenuGroup::port_logs ||
                               entry.group == ContextMenuGroup::linked_blocks ||
                               entry.group == ContextMenuGroup::links;
        // The group is compared with that of the last entry shown, so hidden rows leave no double
        // separators. For one block with linked blocks offered, the lines after paste run: block
        // entries with no separator, a separator, then the linked-blocks entry.
        if (separated && group != entry.group) menu->addSeparator();
        group = entry.group;
        QAction* action = menu->addAction(_ctx(entry.key));
        // The key identifies the entry whatever text the window has set for it.
        action->setData(QString::fromLatin1(entry.key));
        if (entry.checked) {
            action->setCheckable(true);
            action->setChecked(entry.checked(*host_, state));
        }
        // The row's function and the state are captured by value, because the action may be
        // deleted with its menu before the deferred call runs. Having the view as context drops
        // the connection if the view goes first.
        connect(action, &QAction::triggered, this, [this, run = entry.run, state] {
            defer([this, run, state] { run(*this, state); });
        });
    }
    return menu;
}

void CanvasView::push_delete_links(const std::vector<std::string>& link_ids) {
    // push() takes ownership of the command and runs its redo at once, so the links are deleted
    // here and can be brought back by undo. Without an undo stack nothing is deleted.
    if (scene_ && scene_->undo_stack())
        scene_->undo_stack()->push(
            new DeleteLinksCommand(scene_->project_state(), link_ids, scene_->logger()));
}

void CanvasView::show_link_status(const std::string& link_id) {
    if (!scene_ || !scene_->project_state()) return;
    const QString summary = link_endpoint_summary(*scene_->project_state(), link_id);
    const QString text = _ctx("ctx_link_status");
    // A text that cannot be filled in is shown as it stands with the summary behind it: "Link {x}"
    // and "S" give "Link {x} S". The summary is never lost to a faulty label.
    const QString line = format_summary(text, summary).value_or(text + QLatin1Char(' ') + summary);
    // The this-> is needed: in its own initializer the plain name would mean the new variable. The
    // cast gives null when the view is not inside a main window, and the message is then skipped.
    auto* window = qobject_cast<QMainWindow*>(this->window());
    if (!window) return;
    // Searched for among the direct children, because QMainWindow::statusBar() would create a bar
    // where there is none. The message goes away after five seconds.
    if (auto* bar = window->findChild<QStatusBar*>(QString(), Qt::FindDirectChildrenOnly))
        bar->showMessage(line, 5000);
}

}  // namespace orvs
