/*
 * Passes canvas requests on to the rest of the window. Editing actions and the questions that
 * decide menu entries go straight to the editing controller, and the answers come back as its
 * return values. Requests that are handled outside editing leave as signals: adding a block to the
 * library, link injection, linked blocks and dropped project files. The class keeps no state
 * besides the controller pointer.
 */
#include "ui/window/window_canvas_host.hpp"

#include "ui/window/editing_controller.hpp"

namespace orvs {

// The controller is held as a plain pointer and used without a null check, so it must be given and
// must outlive the calls made here.
WindowCanvasHost::WindowCanvasHost(EditingController* editing, QObject* parent)
    : QObject(parent), editing_(editing) {}

// No ids are passed: which entities are selected is left to the controller.
void WindowCanvasHost::delete_selected() { editing_->delete_selected_entities(); }

void WindowCanvasHost::copy_selected() { editing_->copy_selected_nodes(); }

void WindowCanvasHost::paste_nodes(const QPointF& scene_point) {
    editing_->paste_nodes(scene_point);
}

void WindowCanvasHost::drop_block(const QString& library_name, const QPointF& scene_point) {
    editing_->add_block_from_library(library_name, scene_point);
}

void WindowCanvasHost::toggle_lock_selected(bool lock) {
    editing_->set_selected_blocks_locked(lock);
}

void WindowCanvasHost::toggle_comment_selected(bool comment_out) {
    editing_->set_selected_blocks_commented(comment_out);
}

void WindowCanvasHost::quick_toggle_comment() { editing_->toggle_selection_commented(); }

// Unlike the block toggles, this one names its links, so the action applies to the ids given.
void WindowCanvasHost::toggle_link_comment(const CanvasIds& link_ids, bool comment_out) {
    editing_->set_selected_links_commented(link_ids, comment_out);
}

bool WindowCanvasHost::port_log_menu_eligible(const CanvasIds& node_ids) const {
    return editing_->canvas_port_log_menu_eligible(node_ids);
}

bool WindowCanvasHost::port_log_menu_checked(const CanvasIds& node_ids) const {
    return editing_->canvas_port_log_menu_checked(node_ids);
}

// Carries no on or off value, unlike the project-wide call below; the new state is left to the
// controller.
void WindowCanvasHost::toggle_port_log(const CanvasIds& node_ids) {
    editing_->toggle_selected_nodes_port_log(node_ids);
}

void WindowCanvasHost::set_all_port_logs(bool on) { editing_->set_all_project_port_logs(on); }

// Emitted rather than called, so this class needs no knowledge of who handles the library.
void WindowCanvasHost::add_node_to_library(const std::string& node_id) {
    emit add_to_library_requested(node_id);
}

bool WindowCanvasHost::library_update_menu_eligible(const CanvasIds& node_ids) const {
    return editing_->canvas_library_update_menu_eligible(node_ids);
}

void WindowCanvasHost::update_node_from_library(const std::string& node_id) {
    editing_->_on_update_node_from_library_request(node_id);
}

bool WindowCanvasHost::all_library_update_menu_eligible(const CanvasIds& node_ids) const {
    return editing_->canvas_all_library_update_menu_eligible(node_ids);
}

void WindowCanvasHost::update_all_nodes_from_library() {
    editing_->_on_update_all_nodes_from_library_request();
}

void WindowCanvasHost::open_link_inject(const std::string& link_id) {
    emit link_inject_requested(link_id);
}

void WindowCanvasHost::show_linked_blocks(const std::string& node_id) {
    emit linked_blocks_requested(node_id);
}

void WindowCanvasHost::external_project_urls_dropped(const QStringList& paths) {
    emit project_files_dropped(paths);
}

}  // namespace orvs
