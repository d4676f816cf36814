// The window's log facade: every window line goes through here to the bottom log panel.

#include "ui/bottom_log.hpp"
#include "ui/main_window.hpp"

namespace orvs {

void MainWindow::log(const QString& text, std::optional<LogCategory> category) {
    if (bottom_log) bottom_log->log(text, category);
}

void MainWindow::log_tr(std::string_view key, std::optional<LogCategory> category,
                        const QVariantMap&) {
    log(tr_text(key), category);
}

void MainWindow::_scene_log(const QString&, const QVariantMap&) {}
void MainWindow::_file_log(const QString&, DiagnosticsLevel) {}
void MainWindow::log_status(const QString& text) { log(text, LogCategory::STATUS); }
void MainWindow::_log_discovery_system(const QString& text) { log(text, LogCategory::SYSTEM); }

}  // namespace orvs
