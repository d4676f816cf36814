// The window's log facade: every window line goes through `log`, which shows it in the bottom
// log panel, or writes it to the diagnostics log once the window is closing or the panel is gone.

#include <exception>

#include "core/diagnostics.hpp"
#include "core/ui_log_i18n.hpp"
#include "models/language.hpp"
#include "models/qt_text.hpp"
#include "ui/bottom_log.hpp"
#include "ui/main_window.hpp"
#include "ui/window_texts.hpp"

namespace orvs {

void MainWindow::log(const QString& text, std::optional<LogCategory> category) {
    const QString line = to_qstring(translate_log_line(
        language_from_setting(to_std_string(current_language)), to_std_string(text)));
    if (_application_closing || bottom_log == nullptr) {
        append_log_line(to_std_string(line), DiagnosticsLevel::Info);
        return;
    }
    try {
        bottom_log->log(line, category);
    } catch (...) {
        append_log_line(to_std_string(line), DiagnosticsLevel::Info);
    }
}

void MainWindow::log_tr(std::string_view key, std::optional<LogCategory> category,
                        const QVariantMap& values) {
    log(fill_window_text(tr_text(key), values), category);
}

void MainWindow::_scene_log(const QString& message, const QVariantMap& values) {
    // The annotation tools' traces are for the developer: the diagnostics log, not the user's.
    if (message.startsWith(QStringLiteral("annotation: "))) {
        _file_log(fill_window_text(message, values), DiagnosticsLevel::Debug);
        return;
    }
    if (message.startsWith(QStringLiteral("log_"))) {
        log_tr(to_std_string(message), LogCategory::SYSTEM, values);
    } else {
        log(fill_window_text(message, values), LogCategory::SYSTEM);
    }
}

void MainWindow::_file_log(const QString& message, DiagnosticsLevel level) {
    append_log_line(to_std_string(message), level);
}

void MainWindow::log_status(const QString& text) { log(text, LogCategory::STATUS); }

void MainWindow::_log_discovery_system(const QString& text) { log(text, LogCategory::SYSTEM); }

}  // namespace orvs
