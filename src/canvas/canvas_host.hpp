#pragma once

// What the canvas needs of the window that hosts it: a log sink for the scene and the callbacks
// through which the view hands user commands over. The canvas builds and is tested without the
// window; the tests give it recording stand-ins.

#include <QPointF>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace orvs {

// A message and its named values. A message beginning with "log_" is a key of the interface log
// catalogue whose placeholders the values fill; any other message is a finished line.
using SceneLogFn = std::function<void(const QString& message, const QVariantMap& values)>;

using CanvasIds = std::vector<std::string>;

// One callable per command the view hands to the window. The first nine are required; an empty
// one of the others leaves its feature out.
struct CanvasCallbacks {
    std::function<void()> on_delete_selected;
    std::function<void(const QString& library_name, const QPointF& scene_point)> on_drop_block;
    std::function<void()> on_copy_selected;
    std::function<void(const QPointF& scene_point)> on_paste_nodes;
    std::function<void(bool lock)> on_toggle_lock_selected;
    std::function<void(bool comment_out)> on_toggle_comment_selected;
    std::function<bool(const CanvasIds& node_ids)> port_log_menu_eligible;
    std::function<bool(const CanvasIds& node_ids)> port_log_menu_checked;
    std::function<void(const CanvasIds& node_ids)> on_toggle_port_log;

    std::function<void(bool on)> on_set_all_port_logs;
    std::function<void(const std::string& node_id)> on_add_node_to_library;
    std::function<void(const std::string& node_id)> on_update_node_from_library;
    std::function<bool(const CanvasIds& node_ids)> library_update_menu_eligible;
    std::function<void()> on_update_all_nodes_from_library;
    std::function<bool(const CanvasIds& node_ids)> all_library_update_menu_eligible;
    std::function<void(const QStringList& paths)> on_external_project_urls_dropped;
    std::function<void(const std::string& link_id)> on_open_link_inject;
    std::function<void(const std::string& node_id)> on_show_linked_blocks;
    std::function<void(const CanvasIds& link_ids, bool comment_out)> on_toggle_link_comment;
    std::function<void()> on_quick_toggle_comment;

    // Whether every required callable is set.
    bool has_required() const { return missing_required() == nullptr; }
    // The name of the first required callable that is not set, or null.
    const char* missing_required() const {
        const std::pair<bool, const char*> required[] = {
            {bool(on_delete_selected), "on_delete_selected"},
            {bool(on_drop_block), "on_drop_block"},
            {bool(on_copy_selected), "on_copy_selected"},
            {bool(on_paste_nodes), "on_paste_nodes"},
            {bool(on_toggle_lock_selected), "on_toggle_lock_selected"},
            {bool(on_toggle_comment_selected), "on_toggle_comment_selected"},
            {bool(port_log_menu_eligible), "port_log_menu_eligible"},
            {bool(port_log_menu_checked), "port_log_menu_checked"},
            {bool(on_toggle_port_log), "on_toggle_port_log"}};
        for (const auto& [set, name] : required)
            if (!set) return name;
        return nullptr;
    }
};

}  // namespace orvs
