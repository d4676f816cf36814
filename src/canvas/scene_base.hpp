#pragma once

// What block and link items ask of the canvas scene they sit in, and what the undo commands
// call on it. The canvas scene implements it; items and commands reach the scene only through
// it, so that neither depends on the scene's own module.

#include <QGraphicsScene>
#include <QPointF>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "canvas/project_state.hpp"
#include "models/project.hpp"

namespace orvs {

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

    // Called by the undo commands.
    virtual ProjectState* project_state() const = 0;
    virtual void add_node_from_model(const Node& node) = 0;
    // As add_node_from_model for each block in turn; the document announces the change once.
    virtual void add_nodes_from_models(const std::vector<Node>& nodes) = 0;
    virtual std::optional<Node> remove_node_by_id(const std::string& node_id) = 0;
    virtual std::vector<Node> remove_nodes_by_ids(const std::vector<std::string>& node_ids) = 0;
    virtual void set_node_position(const std::string& node_id, const QPointF& point) = 0;
    virtual void add_link_from_model(const Link& link) = 0;
    // As add_link_from_model for each link in turn; the document announces the change once.
    virtual void add_links_from_models(const std::vector<Link>& links) = 0;
    virtual void remove_links_by_ids(const std::vector<std::string>& link_ids) = 0;
    virtual void apply_link_update(const Link& link) = 0;
    // Returns the links the update dropped, with their positions in the link list before it.
    virtual std::vector<PlacedLink> apply_node_update(const Node& node,
                                                      bool from_library_template = false) = 0;
    // Puts dropped links back at their positions, unless the project holds their ids.
    virtual void restore_dropped_links(const std::vector<PlacedLink>& links) = 0;

    virtual std::optional<std::string> add_annotation_from_entry(const Json& entry,
                                                                 bool select = false) = 0;
    virtual std::vector<Json> remove_annotations_by_ids(const std::vector<std::string>& ids) = 0;
    virtual void apply_annotation_update(const std::string& annotation_id, const Json& updates) = 0;

    // Whether a command's redo or undo is running; changes reported meanwhile are applied
    // without pushing, as a push from inside the stack's undo or redo would corrupt it.
    bool _command_running() const { return commands_running_ > 0; }

    // Marks a command's redo or undo for its life.
    class CommandRun {
    public:
        explicit CommandRun(CanvasSceneBase* scene) : scene_(scene) {
            if (scene_) ++scene_->commands_running_;
        }
        ~CommandRun() {
            if (scene_) --scene_->commands_running_;
        }
        CommandRun(const CommandRun&) = delete;
        CommandRun& operator=(const CommandRun&) = delete;

    private:
        CanvasSceneBase* scene_;
    };

private:
    int commands_running_ = 0;
};

}  // namespace orvs
