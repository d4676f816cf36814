#include "app/app.hpp"

#include <QApplication>
#include <QDir>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QImageReader>
#include <QPixmap>
#include <QSplashScreen>
#include <QStyleFactory>
#include <QTimer>
#include <algorithm>
#include <future>
#include <memory>

#ifdef ORVS_FONTCONFIG
#include <fontconfig/fontconfig.h>
#endif

#include "app/argv_paths.hpp"
#include "app/single_instance.hpp"
#include "app/win_taskbar.hpp"
#include "app/window_end_watch.hpp"
#include "branding.hpp"
#include "canvas/annotation_icons.hpp"
#include "canvas/node_item.hpp"
#include "core/diagnostics.hpp"
#include "help/help_panel.hpp"
#include "storage/library_templates.hpp"
#include "ui/main_window.hpp"
#include "ui/splash.hpp"
#include "ui/theme.hpp"
#include "ui/window/open_controller.hpp"

namespace orvs {
namespace {

QStringList assets_icons(const QString& folder) {
    const QDir assets(QDir(folder).filePath(QStringLiteral("assets")));
    return {assets.filePath(QStringLiteral("orvs.ico")),
            assets.filePath(QStringLiteral("orvs.png"))};
}

}  // namespace

QStringList _icon_file_candidates(const ExecutableContext& context) {
    QStringList candidates;
    if (context.packaged) {
        if (!context.unpack_dir.isEmpty()) candidates << assets_icons(context.unpack_dir);
        candidates << assets_icons(QFileInfo(context.executable_path).absolutePath());
    }
    candidates << assets_icons(context.resource_root);
    return candidates;
}

QString _bundled_ico_path(const ExecutableContext& context) {
    for (const QString& candidate : _icon_file_candidates(context)) {
        if (QFileInfo(candidate).suffix().compare(QStringLiteral("ico"), Qt::CaseInsensitive) ==
                0 &&
            QFileInfo(candidate).isFile()) {
            return candidate;
        }
    }
    return {};
}

QString _bundled_ico_path() { return _bundled_ico_path(current_executable_context()); }

IconFileImages _first_loadable_icon_file(const ExecutableContext& context) {
    for (const QString& candidate : _icon_file_candidates(context)) {
        if (!QFileInfo(candidate).isFile()) continue;
        QImageReader reader(candidate);
        IconFileImages file{candidate, {}};
        // Counted: some formats start over after their last image.
        const int count = std::max(1, reader.imageCount());
        for (int index = 0; index < count; ++index) {
            QImage image;
            if ((index > 0 && !reader.jumpToImage(index)) || !reader.read(&image)) break;
            file.images << image;
        }
        if (!file.images.isEmpty()) return file;
    }
    return {};
}

QIcon _application_icon(const ExecutableContext& context, std::optional<IconFileImages> loaded) {
    if (!loaded) loaded = _first_loadable_icon_file(context);
    if (!loaded->images.isEmpty()) {
        QIcon icon;
        for (const QImage& image : loaded->images) icon.addPixmap(QPixmap::fromImage(image));
        return icon;
    }
    const QFileInfo exe(context.executable_path);
    if (context.windows && context.packaged &&
        exe.fileName().endsWith(QStringLiteral(".exe"), Qt::CaseInsensitive)) {
        const QIcon icon = QFileIconProvider().icon(exe);
        if (!icon.isNull()) return icon;
    }
    return {};
}

int run(int argc, char** argv) {
    set_app_user_model_id();
    setup_diagnostics();
    // The splash's first text needs the font configuration: it is read meanwhile, while the
    // application mostly waits for the display's answers.
    std::future<void> font_configuration =
        std::async(std::launch::async | std::launch::deferred, [] {
#ifdef ORVS_FONTCONFIG
            FcInit();
#endif
        });
    QApplication app(argc, argv);
    font_configuration.wait();
    install_canvas_font_substitutes();
    QApplication::setApplicationName(QString::fromUtf8(APP_DISPLAY_NAME));
    QApplication::setOrganizationName(QStringLiteral("ORVS"));
    // Taking the single-instance lock waits for its file to reach the disk: it is taken beside
    // the splash and the style, and a start without files waits for it only once its window is
    // shown.
    std::future<std::unique_ptr<SingleInstanceLock>> taking_lock =
        std::async(std::launch::async | std::launch::deferred,
                   [] { return std::make_unique<SingleInstanceLock>(); });
    // The window's library comes from disk; it is read beside the splash and the style, and so
    // is the icon file; the toolbar's pictures are painted meanwhile.
    begin_start_up_library_reload();
    begin_painting_icons_ahead();
    const ExecutableContext executable = current_executable_context();
    std::future<IconFileImages> icon_file =
        std::async(std::launch::async | std::launch::deferred,
                   [executable] { return _first_loadable_icon_file(executable); });
    std::unique_ptr<QSplashScreen> splash(show_startup_splash(app));
    setup_qt_diagnostics();
    splash_set_message(splash.get(), &app, QStringLiteral("Loading…"));
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    app.setStyleSheet(build_stylesheet());
    const QIcon icon = _application_icon(executable, icon_file.get());
    if (!icon.isNull()) QApplication::setWindowIcon(icon);
    splash_set_message(splash.get(), &app, QStringLiteral("Starting…"));

    const QStringList paths = orvs_openable_paths_from_argv();
    // The first start of the session holds the lock and opens its files at once; an instance
    // that runs without the lock (it started while another held it) still answers the one
    // attempt made then. Only a start that finds the lock held waits for the instance to answer.
    std::unique_ptr<SingleInstanceLock> first_instance;
    if (!paths.isEmpty()) {
        first_instance = taking_lock.get();
        append_log_line(first_instance->held()
                            ? "Single instance: first of this session, files opened here"
                            : "Single instance: the session lock is held, handing the files over");
        if (send_paths_to_running_instance(paths, first_instance->held() ? 0 : 5000)) {
            append_log_line("Single instance: a running instance took the files");
            splash->close();
            wait_for_start_up_library_reload();
            return 0;
        }
    }

    install_window_help();
    MainWindow window(/*skip_initial_blank_project=*/!paths.isEmpty());
    if (!icon.isNull()) window.setWindowIcon(icon);
    auto* server = new OrvsSingleInstanceServer(&window);
    QObject::connect(server, &OrvsSingleInstanceServer::open_projects_requested, window.opens(),
                     &OpenController::open_external_lorv_paths);
    // Shutdown ends the event loop, whatever other window, popup or thread is still about.
    QObject::connect(&window, &MainWindow::shutdown_finished, &app, &QCoreApplication::quit,
                     Qt::QueuedConnection);
    const WindowEndWatch end_watch(&window);
    window.show();
    // The next turn comes while the splash waits for the window's first paint: the files are
    // read meanwhile, and the window is first painted with its busy cover over it.
    if (!paths.isEmpty()) {
        QTimer::singleShot(0, &window,
                           [&window, paths] { window.opens()->open_external_lorv_paths(paths); });
    }
    splash->finish(&window);
    // Closed now; its window and picture need not stay for the life of the process.
    splash.reset();
    WindowsShell* shell = platform_windows_shell();
    const QString ico = _bundled_ico_path();
    if (shell != nullptr && !ico.isEmpty()) {
        QTimer::singleShot(0, &window, [&window, shell, ico] {
            const auto handle = static_cast<NativeHandle>(window.winId());
            if (handle != 0) set_native_window_icons_from_ico(shell, handle, ico);
        });
    }
    // Held before the first event is handled.
    if (taking_lock.valid()) taking_lock.wait();
    return app.exec();
}

}  // namespace orvs
