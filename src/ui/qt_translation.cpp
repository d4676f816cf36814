/*
 * Keeps Qt's own texts in step with the interface language through two pieces of shared state: the
 * loaded catalogue and whether it is installed. Switching to English only takes the catalogue out,
 * so a later return to Russian doesn't read the file again.
 */
#include "ui/qt_translation.hpp"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QPointer>
#include <QTranslator>

#include "core/diagnostics.hpp"
#include "models/qt_text.hpp"

namespace orvs {
namespace {

// Loaded once, owned by the application; null until Russian was first asked for.
QPointer<QTranslator>& russian_catalogue() {
    static QPointer<QTranslator> translator;
    return translator;
}

bool installed = false;

}  // namespace

void apply_qt_translation(const QString& language) {
    QCoreApplication* application = QCoreApplication::instance();
    if (application == nullptr) return;
    QPointer<QTranslator>& translator = russian_catalogue();
    if (language == QLatin1String("en")) {
        if (translator && installed) QCoreApplication::removeTranslator(translator);
        installed = false;
        return;
    }
    // Both are checked, because the pointer turns null when the application deletes the translator
    // while the flag stays set.
    if (installed && translator) return;
    if (!translator) {
        auto* loaded = new QTranslator(application);
        const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
        if (!loaded->load(QStringLiteral("qtbase_ru"), folder)) {
            append_log_line(to_std_string(QStringLiteral("Qt's Russian texts not found in ") +
                                          folder + QStringLiteral(" (qtbase_ru.qm)")),
                            DiagnosticsLevel::Warning);
            // The shared pointer is still null here, so the next call tries to load again.
            delete loaded;
            return;
        }
        translator = loaded;
    }
    installed = QCoreApplication::installTranslator(translator);
}

bool qt_translation_installed() { return installed && russian_catalogue(); }

}  // namespace orvs
