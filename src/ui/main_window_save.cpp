// Save, Save as, the save workers, autosave and the recent projects.

#include "ui/main_window.hpp"

namespace orvs {

void MainWindow::save_project() {}
bool MainWindow::save_project_as(bool) { return false; }
bool MainWindow::_save_to_path(const QString&, bool) { return false; }
void MainWindow::autosave() {}
void MainWindow::push_recent_project(const QString&) {}
void MainWindow::refresh_recent_projects_menu() {}
void MainWindow::_refresh_start_screen_recent_projects() {}
void MainWindow::open_recent_project(const QString&) {}

}  // namespace orvs
