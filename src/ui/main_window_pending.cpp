// Device tests and device operations: empty until they are in place (their entries are
// disabled).

#include "ui/main_window.hpp"

namespace orvs {

void MainWindow::test_project() {}
void MainWindow::_on_shortcut_f11_device_test() {}
void MainWindow::_on_shortcut_f12_deploy() {}
void MainWindow::_on_device_deploy_requested(const QString&) {}
void MainWindow::_on_device_network_interfaces_requested(const QString&) {}
void MainWindow::_on_device_reboot_requested(const QString&) {}
void MainWindow::_on_device_program_stop_requested(const QString&) {}
void MainWindow::_on_device_program_restart_requested(const QString&) {}

}  // namespace orvs
