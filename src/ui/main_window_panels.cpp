// Screens, docks and the Panels menu, panel lock and layout reset, About, language and context
// help.

#include "ui/main_window.hpp"

namespace orvs {

void MainWindow::on_screen_changed(const QString&) {}
void MainWindow::set_workspace_docks_visible(bool) {}
void MainWindow::_set_panel_visible(const QString&, bool) {}
void MainWindow::_sync_panel_menu_from_left_dock(bool) {}
void MainWindow::_sync_panel_menu_from_right_dock(bool) {}
void MainWindow::_sync_panel_menu_from_bottom_dock(bool) {}
void MainWindow::_schedule_panel_menu_sync_from_dock(const QString&, bool) {}
void MainWindow::_present_workspace_panels() {}
void MainWindow::_schedule_fit_workspace_canvas() {}
void MainWindow::_schedule_center_canvas_on_sheet() {}
void MainWindow::return_from_about() {}
void MainWindow::set_panels_locked(bool locked) { _panels_locked = locked; }
void MainWindow::_sync_panel_lock_actions() {}
void MainWindow::reset_panel_layout() {}
void MainWindow::show_about_dialog() {}
void MainWindow::apply_language(const QString& language) {
    current_language = language == QLatin1String("en") ? QStringLiteral("en") : QStringLiteral("ru");
}
QString MainWindow::_help_topic_for_selection() const { return QStringLiteral("app:shortcuts"); }
void MainWindow::_show_help(const std::optional<QString>&, const std::optional<Node>&) {}
void MainWindow::_refresh_help_panel_tree() {}
void MainWindow::_show_help_for_node(const Node&) {}
void MainWindow::_on_menu_help_triggered() {}
void MainWindow::_on_shortcut_f1_help() {}

}  // namespace orvs
