#pragma once

// What the canvas needs of the window that hosts it: a log sink for the scene and the host
// through which the view hands user commands over. The canvas builds and is tested without the
// window; the tests give it recording stand-ins.

#include <QPointF>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <functional>
#include <string>
#include <vector>

namespace orvs {

// A message and its named values. A message beginning with "log_" is a key of the interface log
// catalogue whose placeholders the values fill; any other message is a finished line.
using SceneLogFn = std::function<void(const QString& message, const QVariantMap& values)>;

using CanvasIds = std::vector<std::string>;

// A group of the host's operations that a host may leave out: its menu entries and keys go.
enum class CanvasHostGroup {
    all_port_logs,  // every block's port logs on or off
    library,        // add to, update from the library
    project_drop,   // project files dropped on the canvas
    link_inject,    // the inject dialog of a link
    linked_blocks,  // the linked-blocks window of a block
    link_comment,   // links commented out or back in
    quick_comment,  // F3 on the selection
};

// What the view hands to the window: commands on the selection, the menu questions it asks
// before it shows an entry, and the drops. The window side implements it; the view keeps a
// pointer and never owns it.
class CanvasHost {
public:
    virtual ~CanvasHost() = default;
    // Whether the host offers that group; all of them unless it says otherwise.
    virtual bool offers(CanvasHostGroup) const { return true; }

    // ---- editing of the selection ----
    virtual void delete_selected() = 0;
    virtual void copy_selected() = 0;
    virtual void paste_nodes(const QPointF& scene_point) = 0;
    virtual void drop_block(const QString& library_name, const QPointF& scene_point) = 0;
    virtual void toggle_lock_selected(bool lock) = 0;
    virtual void toggle_comment_selected(bool comment_out) = 0;
    virtual void quick_toggle_comment() = 0;
    virtual void toggle_link_comment(const CanvasIds& link_ids, bool comment_out) = 0;

    // ---- port logs ----
    virtual bool port_log_menu_eligible(const CanvasIds& node_ids) const = 0;
    virtual bool port_log_menu_checked(const CanvasIds& node_ids) const = 0;
    virtual void toggle_port_log(const CanvasIds& node_ids) = 0;
    virtual void set_all_port_logs(bool on) = 0;

    // ---- library ----
    virtual void add_node_to_library(const std::string& node_id) = 0;
    virtual bool library_update_menu_eligible(const CanvasIds& node_ids) const = 0;
    virtual void update_node_from_library(const std::string& node_id) = 0;
    virtual bool all_library_update_menu_eligible(const CanvasIds& node_ids) const = 0;
    virtual void update_all_nodes_from_library() = 0;

    // ---- links, linked blocks, dropped projects ----
    virtual void open_link_inject(const std::string& link_id) = 0;
    virtual void show_linked_blocks(const std::string& node_id) = 0;
    virtual void external_project_urls_dropped(const QStringList& paths) = 0;
};

}  // namespace orvs
