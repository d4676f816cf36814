// New and open: the Open dialog, files from outside and drops, the one project or module load.

#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>

#include "ui/main_window.hpp"

namespace orvs {

void MainWindow::new_project() {}
void MainWindow::open_project_dialog() {}
bool MainWindow::open_project(const QString&) { return false; }
void MainWindow::open_external_lorv_paths(const QStringList&) {}
void MainWindow::_open_dropped_external_project_paths(const QStringList&) {}
void MainWindow::_start_project_load(const QString&, const QString&) {}
void MainWindow::_start_morv_load(const QString&, const QString&) {}

void MainWindow::dragEnterEvent(QDragEnterEvent* event) { QMainWindow::dragEnterEvent(event); }
void MainWindow::dragMoveEvent(QDragMoveEvent* event) { QMainWindow::dragMoveEvent(event); }
void MainWindow::dropEvent(QDropEvent* event) { QMainWindow::dropEvent(event); }

}  // namespace orvs
