#pragma once

// What block, link and annotation items, the link drag tool and the annotation boxes ask of the
// canvas scene they sit in. The canvas scene implements it; they reach the scene only through
// it, so that they do not depend on the scene's own module.

#include <QGraphicsScene>
#include <QPointF>
#include <QString>
#include <string>
#include <string_view>
#include <unordered_map>

#include "canvas/canvas_host.hpp"

class QUndoStack;

namespace orvs {

class ConnectionItem;
class LinkDragTool;
class NodeItem;
class ProjectState;

class CanvasSceneBase : public QGraphicsScene {
    Q_OBJECT

public:
    using QGraphicsScene::QGraphicsScene;

    // Asked by the items.
    virtual bool is_gate_partner_highlight(std::string_view node_id) const = 0;
    virtual bool is_multi_selected_output(std::string_view node_id,
                                          std::string_view port) const = 0;
    virtual bool is_multi_selected_input(std::string_view node_id, std::string_view port) const = 0;
    virtual void refresh_links_for_selected_nodes() = 0;
    // A block or annotation item's place, size or visibility changed, or it leaves the scene.
    virtual void _content_item_changed(QGraphicsItem* item) = 0;
    virtual void _content_item_removed(QGraphicsItem* item) = 0;
    // Emits link_double_clicked after the item's event handler has returned.
    virtual void _emit_link_double_clicked(const std::string& link_id) = 0;
    // A drag of the selection ended on this annotation item, which has stored its own change;
    // the scene records what else the drag moved.
    virtual void _selection_drag_finished(QGraphicsItem* grabbed) = 0;
    // A block item was dragged from one place to another, or asks for its editor; the items
    // call these rather than each holding connections of its own.
    virtual void _node_item_moved(const QString& node_id, const QPointF& old_pos,
                                  const QPointF& new_pos) = 0;
    virtual void _node_item_edit_requested(const QString& node_id) = 0;

    // Asked by the link drag tool and the annotation boxes.
    virtual ProjectState* project_state() const = 0;
    virtual QUndoStack* undo_stack() const = 0;
    virtual const SceneLogFn& logger() const = 0;
    virtual const std::unordered_map<std::string, NodeItem*>& node_items() const = 0;
    virtual const std::unordered_map<std::string, ConnectionItem*>& link_items() const = 0;
    virtual const QString& active_sheet_name() const = 0;
    virtual bool _qt_alive() const = 0;
    virtual void _apply_sheet_visibility() = 0;
    virtual LinkDragTool& link_drag() = 0;
};

}  // namespace orvs
