// Writes a PNG of every window, page and picture of the application into the folder given as
// the argument, in both languages where a window has texts, and checks each against its pixel
// probes. Exits with 1 when a shot cannot be written or a probe fails.

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QSettings>
#include <QStyleFactory>
#include <QTemporaryDir>
#include <cstdio>
#include <cstdlib>

#include "core/diagnostics.hpp"
#include "core/embedded_python.hpp"
#include "gallery.hpp"
#include "help/help_panel.hpp"
#include "storage/paths.hpp"
#include "ui/theme.hpp"
#include "ui/window_texts.hpp"

namespace gallery {

QImage grab_shown(QWidget& widget, QSize size) {
    widget.resize(size);
    widget.show();
    settle(150);
    return widget.grab().toImage();
}

void settle(int ms) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

void fresh_window_settings(const char* language) {
    static QTemporaryDir folder;
    static const bool redirected = [] {
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, folder.path());
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, folder.path());
        return true;
    }();
    (void)redirected;
    QSettings settings(QStringLiteral("ORVS"), QStringLiteral("Desktop"));
    settings.clear();
    settings.setValue(QStringLiteral("ui_language"), QString::fromLatin1(language));
}

}  // namespace gallery

int main(int argc, char** argv) {
    // The block editor checks code in the one embedded interpreter, started before Qt.
    orvs::EmbeddedPython python;
    QApplication app(argc, argv);
    orvs::install_window_help();
    const QString folder =
        argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(ORVS_GALLERY_DIR);
    QTemporaryDir logs;
    orvs::set_storage_roots(orvs::StorageRoots{ORVS_RESOURCES_DIR, logs.path().toStdString()});
    orvs::setup_qt_diagnostics();
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    app.setStyleSheet(orvs::build_stylesheet());
    QDir().mkpath(folder);

    int failures = 0;
    for (const auto& shots :
         {gallery::shell_shots, gallery::help_shots, gallery::sidebar_shots, gallery::library_shots,
          gallery::link_monitor_shots, gallery::explorer_shots, gallery::bottom_log_shots,
          gallery::window_shots, gallery::documents_shots, gallery::save_shots,
          gallery::modules_shots, gallery::open_shots, gallery::library_window_shots,
          gallery::run_shots, gallery::links_shots, gallery::device_dialog_shots,
          gallery::device_settings_shots, gallery::devices_shots, gallery::device_ops_shots}) {
        for (const gallery::Shot& shot : shots()) {
            const QImage image = shot.render();
            const QString path = QDir(folder).filePath(shot.file_name);
            if (image.isNull() || !image.save(path)) {
                std::fprintf(stderr, "%s: could not be written\n", qPrintable(path));
                ++failures;
                continue;
            }
            for (const gallery::PixelProbe& probe : shot.probes) {
                const QColor seen = image.pixelColor(probe.at);
                const bool close =
                    std::abs(seen.red() - probe.colour.red()) <= probe.tolerance &&
                    std::abs(seen.green() - probe.colour.green()) <= probe.tolerance &&
                    std::abs(seen.blue() - probe.colour.blue()) <= probe.tolerance;
                if (!close) {
                    std::fprintf(stderr, "%s: %s at (%d, %d) is %s, not %s\n",
                                 qPrintable(shot.file_name), qPrintable(probe.what), probe.at.x(),
                                 probe.at.y(), qPrintable(seen.name()),
                                 qPrintable(probe.colour.name()));
                    ++failures;
                }
            }
            std::printf("%s\n", qPrintable(path));
        }
    }
    failures += gallery::write_help_pages(folder);
    for (const std::string& key : orvs::missed_window_text_keys()) {
        std::fprintf(stderr, "window text missing: %s\n", key.c_str());
        ++failures;
    }
    return failures == 0 ? 0 : 1;
}
