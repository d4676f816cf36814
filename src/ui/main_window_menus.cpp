// Menu bar, toolbar, docks, application-wide shortcuts and the initial dock sizes.

#include "ui/main_window.hpp"

namespace orvs {

void MainWindow::setup_menu() {}
void MainWindow::setup_docks() {}
void MainWindow::setup_toolbar() {}
void MainWindow::_setup_runtime_shortcuts() {}
void MainWindow::_apply_initial_layout() {}

}  // namespace orvs
