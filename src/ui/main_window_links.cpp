// Live link values, the link monitor's refill and the inject dialogs.

#include "ui/main_window.hpp"

namespace orvs {

void MainWindow::_on_link_wire_updated(const QString&, const RuntimeValue&,
                                       std::optional<std::int64_t>) {}
void MainWindow::_refresh_link_incoming_from_cache(const QString&) {}
void MainWindow::open_link_inject_dialog(const std::string&) {}
void MainWindow::on_link_double_clicked(const QString&) {}
void MainWindow::_sync_inject_dialogs_after_panel_clear(const QString&) {}

}  // namespace orvs
