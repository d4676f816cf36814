// Local runs: Play, the event drain, Stop, F10, the clean-up and the runtime controls.

#include "core/runtime_worker.hpp"
#include "ui/main_window.hpp"

namespace orvs {

void MainWindow::run_project() {}
void MainWindow::stop_project() {}
void MainWindow::_on_shortcut_f10_local_play() {}
void MainWindow::_on_debug_keep_alive_toggled(bool) {}
void MainWindow::_process_runtime_ui_queue() {}
void MainWindow::_close_transient_dialogs() {}
void MainWindow::_request_stop_runtime_sessions() {
    if (runtime_worker) runtime_worker->request_stop();
}
QString MainWindow::_localize_log_message(const QString& text) const { return text; }
void MainWindow::_set_runtime_controls(bool) {}

}  // namespace orvs
