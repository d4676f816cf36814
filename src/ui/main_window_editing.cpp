// Canvas editing commands of the window and the library updates of blocks on the canvas.

#include "ui/main_window.hpp"

namespace orvs {

// The command bodies here are empty and the queries answer with constants, so calling one leaves
// the canvas, the selection and the undo history as they were. Eligibility checks answer false and
// the list of eligible ids comes back empty, whatever selection is passed in.
void MainWindow::delete_selected_entities() {}
void MainWindow::copy_selected_nodes() {}
void MainWindow::paste_nodes(const std::optional<QPointF>&) {}
void MainWindow::set_selected_blocks_locked(bool) {}
void MainWindow::set_selected_blocks_commented(bool) {}
void MainWindow::toggle_selection_commented() {}
void MainWindow::set_selected_links_commented(const CanvasIds&, bool) {}
bool MainWindow::canvas_port_log_menu_eligible(const CanvasIds&) { return false; }
bool MainWindow::canvas_port_log_menu_checked(const CanvasIds&) { return false; }
void MainWindow::toggle_selected_nodes_port_log(const CanvasIds&) {}
void MainWindow::set_all_project_port_logs(bool) {}
void MainWindow::_sync_running_worker_port_log(const std::string&) {}
// The same sheet name comes back for any list of nodes, an empty one included.
QString MainWindow::_nodes_sheet_name(const std::vector<Node>&) const {
    return QStringLiteral("List_1");
}
// A zero pair is the neutral offset: a node at (40, 25) moved by it stays at (40, 25).
std::pair<double, double> MainWindow::_paste_translation(const QString&) const { return {0, 0}; }
CanvasIds MainWindow::_port_log_eligible_node_ids(const CanvasIds&) const { return {}; }
bool MainWindow::_node_has_any_port_log(const Node&) { return false; }
// An empty optional is not a node with its flags off, so a caller has to test the result before it
// reads a Node from it.
std::optional<Node> MainWindow::_node_with_port_log_flags(const Node&, bool) {
    return std::nullopt;
}

void MainWindow::add_block_from_library(const QString&, const QPointF&) {}
bool MainWindow::canvas_library_update_menu_eligible(const CanvasIds&) { return false; }
bool MainWindow::canvas_all_library_update_menu_eligible(const CanvasIds&) { return false; }
void MainWindow::_on_update_node_from_library_request(const std::string&) {}
void MainWindow::_on_update_all_nodes_from_library_request() {}
void MainWindow::_on_add_node_to_library_request(const std::string&) {}

void MainWindow::edit_node(const QString&) {}
void MainWindow::on_properties_changed(const QVariantMap&) {}
void MainWindow::on_canvas_selection_changed() {}

}  // namespace orvs
