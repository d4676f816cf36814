// The Custom library from the window: adding, editing and deleting entries, module editing.

#include "ui/main_window.hpp"

namespace orvs {

void MainWindow::add_block_from_right_library(const QString&) {}
void MainWindow::_on_library_block_edit_from_panel(const QString&) {}
void MainWindow::_on_library_block_delete_from_panel(const QStringList&) {}
void MainWindow::_on_custom_blocks_library_changed() {}
void MainWindow::_on_custom_library_replaced_on_import(const ReplacedLibraryEntries&) {}
void MainWindow::_open_module_library_editor(const QString&) {}
void MainWindow::_on_add_node_to_library_request(const std::string&) {}

}  // namespace orvs
