/*
 * Passes the live marks of a run to the block items that draw them, finding each block by id in
 * the scene at the moment of the call. The id of the active block is the one mark remembered here;
 * port values and colours are handed on and not kept, so a call for a block that is not drawn has
 * no effect.
 */
#include "canvas/run_marks.hpp"

#include "canvas/canvas_scene.hpp"

namespace orvs {

namespace {

NodeItem* drawn_block(const CanvasScene* scene, const std::string& node_id) {
    if (!scene) return nullptr;
    const auto it = scene->node_items().find(node_id);
    return it == scene->node_items().end() ? nullptr : it->second;
}

}  // namespace

RunMarks::RunMarks(CanvasScene* scene, QObject* parent) : QObject(parent), scene_(scene) {
    // The id is forgotten when the items go: otherwise naming the same block after a rebuild would
    // return early and leave its new item unmarked.
    if (scene_)
        connect(scene_, &CanvasScene::items_about_to_clear, this,
                [this] { active_node_id_.reset(); });
}

void RunMarks::set_runtime_active_node(const std::optional<std::string>& node_id) {
    if (node_id == active_node_id_) return;
    if (active_node_id_) {
        if (NodeItem* item = drawn_block(scene_, *active_node_id_)) item->set_runtime_active(false);
    }
    active_node_id_ = node_id;
    // An empty id unmarks the old block and marks none.
    if (node_id && !node_id->empty()) {
        if (NodeItem* item = drawn_block(scene_, *node_id)) item->set_runtime_active(true);
    }
}

void RunMarks::set_node_port_runtime_values(const std::string& node_id,
                                            const std::map<std::string, QString>& values) {
    if (NodeItem* item = drawn_block(scene_, node_id)) item->set_port_runtime_values(values);
}

void RunMarks::clear_port_runtime_values() {
    if (!scene_) return;
    for (const auto& [id, item] : scene_->node_items()) item->set_port_runtime_values(std::nullopt);
}

void RunMarks::set_node_port_runtime_color(const std::string& node_id, const std::string& port,
                                           std::optional<bool> connected) {
    NodeItem* item = drawn_block(scene_, node_id);
    if (!item) return;
    // No value removes the colour, while false paints the disconnected one.
    if (!connected) {
        item->set_port_runtime_color(port, std::nullopt);
    } else {
        item->set_port_runtime_color(
            port, *connected ? NodeItem::PORT_CONNECTED_COLOR : NodeItem::PORT_DISCONNECTED_COLOR);
    }
}

void RunMarks::clear_port_runtime_colors() {
    if (!scene_) return;
    for (const auto& [id, item] : scene_->node_items()) item->clear_port_runtime_colors();
}

}  // namespace orvs
