// Entry points of open and save, runs and device tests, device operations, module documents and
// live link values: empty until those parts are in place (their menu entries are disabled).

#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>

#include "core/runtime_worker.hpp"
#include "ui/main_window.hpp"

namespace orvs {

bool MainWindow::open_project(const QString&) { return false; }
void MainWindow::open_external_lorv_paths(const QStringList&) {}
bool MainWindow::save_project_as(bool) { return false; }
bool MainWindow::_save_to_path(const QString&, bool) { return false; }
void MainWindow::refresh_recent_projects_menu() {}
void MainWindow::_refresh_start_screen_recent_projects() {}
void MainWindow::_close_transient_dialogs() {}
void MainWindow::_request_stop_runtime_sessions() {
    if (runtime_worker) runtime_worker->request_stop();
}
QString MainWindow::_localize_log_message(const QString& text) const { return text; }
void MainWindow::_set_runtime_controls(bool) {}
void MainWindow::_sync_save_actions_for_active_document() {}
bool MainWindow::_confirm_and_persist_module_edit_on_close(const OpenProjectDocument&) {
    return true;
}
void MainWindow::open_link_inject_dialog(const std::string&) {}

void MainWindow::new_project() {}
void MainWindow::open_project_dialog() {}
void MainWindow::_open_dropped_external_project_paths(const QStringList&) {}
void MainWindow::open_recent_project(const QString&) {}
void MainWindow::save_project() {}
void MainWindow::autosave() {}
void MainWindow::run_project() {}
void MainWindow::stop_project() {}
void MainWindow::test_project() {}
void MainWindow::_on_shortcut_f10_local_play() {}
void MainWindow::_on_shortcut_f11_device_test() {}
void MainWindow::_on_shortcut_f12_deploy() {}
void MainWindow::_on_debug_keep_alive_toggled(bool) {}
void MainWindow::_process_runtime_ui_queue() {}
void MainWindow::_on_save_module_block() {}
void MainWindow::_on_save_module_block_as() {}
void MainWindow::add_block_from_right_library(const QString&) {}
void MainWindow::_on_library_block_edit_from_panel(const QString&) {}
void MainWindow::_on_library_block_delete_from_panel(const QStringList&) {}
void MainWindow::_on_custom_blocks_library_changed() {}
void MainWindow::_on_custom_library_replaced_on_import(
    const std::vector<LibraryTemplateReplacement>&) {}
void MainWindow::_on_device_deploy_requested(const QString&) {}
void MainWindow::_on_device_network_interfaces_requested(const QString&) {}
void MainWindow::_on_device_reboot_requested(const QString&) {}
void MainWindow::_on_device_program_stop_requested(const QString&) {}
void MainWindow::_on_device_program_restart_requested(const QString&) {}
void MainWindow::on_link_double_clicked(const QString&) {}
void MainWindow::_sync_inject_dialogs_after_panel_clear(const QString&) {}

void MainWindow::dragEnterEvent(QDragEnterEvent* event) { QMainWindow::dragEnterEvent(event); }
void MainWindow::dragMoveEvent(QDragMoveEvent* event) { QMainWindow::dragMoveEvent(event); }
void MainWindow::dropEvent(QDropEvent* event) { QMainWindow::dropEvent(event); }

}  // namespace orvs
