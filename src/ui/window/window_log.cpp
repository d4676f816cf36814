/*
 * Words the window's log lines in its language and decides where each one is written. The keyed,
 * status, system and canvas lines end in log(), which translates the line and then picks the panel
 * or the diagnostics log; traces skip both steps. The closing flag is read for each line, so a
 * change takes effect with the next one.
 */
#include "ui/window/window_log.hpp"

#include "core/ui_log_i18n.hpp"
#include "models/language.hpp"
#include "models/qt_text.hpp"
#include "ui/bottom_log.hpp"
#include "ui/window/window_texts_source.hpp"
#include "ui/window_texts.hpp"

namespace orvs {

WindowLog::WindowLog(BottomLogPanel* panel, const WindowTextsSource* texts, QObject* parent)
    : QObject(parent), panel_(panel), texts_(texts) {}

void WindowLog::log(const QString& text, std::optional<LogCategory> category) {
    const QString line = to_qstring(translate_log_line(
        language_from_setting(texts_->language_code()), to_std_string(text)));
    // panel_ is a QPointer, so a panel that Qt has deleted reads as null here.
    if (closing_ || panel_ == nullptr) {
        append_log_line(to_std_string(line), DiagnosticsLevel::Info);
        return;
    }
    try {
        panel_->log(line, category);
    } catch (...) {
        // An exception from the panel stops here, so logging does not break its caller.
        append_log_line(to_std_string(line), DiagnosticsLevel::Info);
    }
}

void WindowLog::log_tr(std::string_view key, std::optional<LogCategory> category,
                       const QVariantMap& values) {
    log(texts_->tr_text(key, values), category);
}

void WindowLog::scene_log(const QString& message, const QVariantMap& values) {
    // The annotation tools' traces are for the developer: the diagnostics log, not the user's.
    if (message.startsWith(QStringLiteral("annotation: "))) {
        trace(fill_window_text(message, values));
        return;
    }
    // A finished line must not begin with "log_", or it is looked up as a key.
    if (message.startsWith(QStringLiteral("log_"))) {
        log_tr(to_std_string(message), LogCategory::SYSTEM, values);
    } else {
        log(fill_window_text(message, values), LogCategory::SYSTEM);
    }
}

void WindowLog::trace(const QString& message, DiagnosticsLevel level) {
    append_log_line(to_std_string(message), level);
}

void WindowLog::log_status(const QString& text) { log(text, LogCategory::STATUS); }

void WindowLog::log_system(const QString& text) { log(text, LogCategory::SYSTEM); }

}  // namespace orvs
