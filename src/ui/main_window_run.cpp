// The shell's side of the local run: the forwards to the run controller, Run and Stop, and the
// auxiliary windows a shutdown closes.

#include <QAction>

#include "core/ui_log_i18n.hpp"
#include "models/language.hpp"
#include "models/qt_text.hpp"
#include "ui/main_window.hpp"
#include "ui/window/device_operations_controller.hpp"
#include "ui/window/links_controller.hpp"
#include "ui/window/run_controller.hpp"
#include "ui/window/search_controller.hpp"

namespace orvs {

void MainWindow::run_project() { _runs->run_project(); }

void MainWindow::stop_project() { _runs->stop_project(); }

void MainWindow::_on_shortcut_f10_local_play() { _runs->_on_shortcut_f10_local_play(); }

void MainWindow::_set_runtime_controls(bool running) {
    // The device test's action follows once its controller is in place.
    if (action_run) action_run->setEnabled(!running);
    if (action_stop) action_stop->setEnabled(running);
}

void MainWindow::_close_transient_dialogs() {
    _links->_close_link_inject_dialogs();
    _devices->close_settings_dialog();
    _search->close_dialogs();
}

QString MainWindow::_localize_log_message(const QString& text) const {
    return to_qstring(translate_log_line(language_from_setting(to_std_string(current_language)),
                                         to_std_string(text)));
}

}  // namespace orvs
