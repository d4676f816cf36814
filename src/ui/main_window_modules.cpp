// Module documents: Save block, Save block as, write-back, opening module files.

#include "ui/main_window.hpp"

namespace orvs {

void MainWindow::_on_save_module_block() {}
void MainWindow::_on_save_module_block_as() {}
void MainWindow::_open_morv_file(const QString&) {}
const OpenProjectDocument* MainWindow::_open_module_project_document(const Project&) {
    return nullptr;
}
const OpenProjectDocument* MainWindow::_find_open_library_module_doc(const QString&) const {
    return nullptr;
}
void MainWindow::_bind_active_document_to_saved_module(const QString&) {}
void MainWindow::_sync_save_actions_for_active_document() {}
bool MainWindow::_confirm_and_persist_module_edit_on_close(const OpenProjectDocument&) {
    return true;
}

}  // namespace orvs
