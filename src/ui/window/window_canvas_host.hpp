#pragma once

// The window's side of the canvas host: what the view asks for goes to the editing controller;
// the commands another concern owns (the library, link inject, linked blocks, dropped project
// files) go out as signals the shell connects.

#include <QObject>

#include "canvas/canvas_host.hpp"

namespace orvs {

class EditingController;

class WindowCanvasHost : public QObject, public CanvasHost {
    Q_OBJECT

public:
    WindowCanvasHost(EditingController* editing, QObject* parent);

    void delete_selected() override;
    void copy_selected() override;
    void paste_nodes(const QPointF& scene_point) override;
    void drop_block(const QString& library_name, const QPointF& scene_point) override;
    void toggle_lock_selected(bool lock) override;
    void toggle_comment_selected(bool comment_out) override;
    void quick_toggle_comment() override;
    void toggle_link_comment(const CanvasIds& link_ids, bool comment_out) override;
    bool port_log_menu_eligible(const CanvasIds& node_ids) const override;
    bool port_log_menu_checked(const CanvasIds& node_ids) const override;
    void toggle_port_log(const CanvasIds& node_ids) override;
    void set_all_port_logs(bool on) override;
    void add_node_to_library(const std::string& node_id) override;
    bool library_update_menu_eligible(const CanvasIds& node_ids) const override;
    void update_node_from_library(const std::string& node_id) override;
    bool all_library_update_menu_eligible(const CanvasIds& node_ids) const override;
    void update_all_nodes_from_library() override;
    void open_link_inject(const std::string& link_id) override;
    void show_linked_blocks(const std::string& node_id) override;
    void external_project_urls_dropped(const QStringList& paths) override;

signals:
    void add_to_library_requested(const std::string& node_id);
    void link_inject_requested(const std::string& link_id);
    void linked_blocks_requested(const std::string& node_id);
    void project_files_dropped(const QStringList& paths);

private:
    EditingController* editing_;
};

}  // namespace orvs
