// Figures of the main window: first paint of the splash and of the window in fresh processes,
// the log facade's speed into the shown bottom log panel, and the panel's line cap. Needs a
// display (run it under xvfb-run).
#include "ui/main_window.hpp"

#include <QApplication>
#include <QDateTime>
#include <QDockWidget>
#include <QElapsedTimer>
#include <QEvent>
#include <QFile>
#include <QPlainTextEdit>
#include <QProcess>
#include <QSplashScreen>
#include <QStyleFactory>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_support_qt.hpp"
#include "canvas/node_item.hpp"
#include "core/embedded_python.hpp"
#include "ui/bottom_log.hpp"
#include "ui/splash.hpp"
#include "ui/theme.hpp"
#include "ui/window/panels_controller.hpp"
#include "ui/window_texts.hpp"

void print_main_window_editing_figures();

namespace {

constexpr int STARTS = 5;
constexpr int BATCH = 10000;
constexpr const char* PAINTED = "painted_at_ms: ";

// Notes the first paint of any widget, or, once a window is named, of a widget of that window.
class FirstPaint : public QObject {
public:
    qint64 painted_at_ms = -1;
    bool any_widget = true;
    QWidget* window = nullptr;
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint && painted_at_ms < 0) {
            auto* widget = qobject_cast<QWidget*>(watched);
            if (any_widget || (widget != nullptr && widget->window() == window)) {
                painted_at_ms = QDateTime::currentMSecsSinceEpoch();
            }
        }
        return QObject::eventFilter(watched, event);
    }
};

// One start in this process, as the program starts, until the first paint of the splash or of
// the window; prints the wall-clock time of that paint and leaves without tearing down.
[[noreturn]] void run_child(int argc, char** argv, bool until_window) {
    orvs_bench::PrivateFolders folders;
    // As the program does: the interpreter first, then Qt.
    orvs::EmbeddedPython python;
    QApplication app(argc, argv);
    FirstPaint first_paint;
    app.installEventFilter(&first_paint);
    orvs::install_canvas_font_substitutes();
    std::unique_ptr<QSplashScreen> splash(orvs::show_startup_splash(app));
    std::unique_ptr<orvs::MainWindow> window;
    if (until_window) {
        first_paint.any_widget = false;
        orvs::splash_set_message(splash.get(), &app, QStringLiteral("Loading…"));
        QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
        app.setStyleSheet(orvs::build_stylesheet());
        orvs::splash_set_message(splash.get(), &app, QStringLiteral("Starting…"));
        window = std::make_unique<orvs::MainWindow>();
        first_paint.window = window.get();
        window->show();
        if (splash) splash->finish(window.get());
    }
    QElapsedTimer clock;
    clock.start();
    while (first_paint.painted_at_ms < 0 && clock.elapsed() < 30000) app.processEvents();
    std::printf("%s%lld\n", PAINTED, static_cast<long long>(first_paint.painted_at_ms));
    std::fflush(stdout);
    std::_Exit(first_paint.painted_at_ms < 0 ? 1 : 0);
}

// Median milliseconds from starting a fresh process to its first paint; -1 when none painted.
double median_first_paint_ms(const QString& mode) {
    std::vector<double> times;
    for (int i = 0; i < STARTS; ++i) {
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        const qint64 started_at = QDateTime::currentMSecsSinceEpoch();
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--child"), mode});
        if (!child.waitForFinished(60000) || child.exitCode() != 0) continue;
        for (const QByteArray& line : child.readAllStandardOutput().split('\n')) {
            if (line.startsWith(PAINTED)) {
                times.push_back(static_cast<double>(
                    line.mid(static_cast<qsizetype>(std::strlen(PAINTED))).toLongLong() -
                    started_at));
            }
        }
    }
    if (times.empty()) return -1;
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// Resident memory of this process in megabytes.
double resident_mb() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:")) {
            return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024.0;
        }
    }
    return 0;
}

const orvs::LogCategory CATEGORIES[] = {
    orvs::LogCategory::USER_PORTS, orvs::LogCategory::CONNECTION, orvs::LogCategory::BLOCK_CODE,
    orvs::LogCategory::SYSTEM, orvs::LogCategory::STATUS};

// Milliseconds for `count` lines through the facade, the panel's repaint included. Half the
// lines are catalogue lines (translated on an English interface), half are not.
double log_lines_ms(orvs::MainWindow& window, int count, int first_number = 0) {
    const QString catalogue_line = orvs::window_text("ru", "log_clipboard_empty");
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < count; ++i) {
        const int n = first_number + i;
        window.panels()->log(
            n % 2 == 0 ? catalogue_line : QStringLiteral("Значение на выходе out_1: %1").arg(n),
            CATEGORIES[n % 5]);
    }
    QCoreApplication::processEvents();
    return static_cast<double>(clock.nsecsElapsed()) / 1e6;
}

void print_log_figures(orvs::MainWindow& window) {
    window.panels()->_set_panel_visible(QStringLiteral("bottom"), true);
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    orvs::BottomLogPanel& panel = *window.bottom_log;

    window.panels()->apply_language(QStringLiteral("ru"));
    panel.clear_log();
    std::printf("log_10k_ru_ms: %.1f\n", log_lines_ms(window, BATCH));
    window.panels()->apply_language(QStringLiteral("en"));
    panel.clear_log();
    std::printf("log_10k_en_ms: %.1f\n", log_lines_ms(window, BATCH));

    window.panels()->apply_language(QStringLiteral("ru"));
    panel.clear_log();
    const double first = log_lines_ms(window, BATCH);
    log_lines_ms(window, orvs::BottomLogPanel::MAX_LOG_LINES - BATCH, BATCH);
    const double full = log_lines_ms(window, BATCH, orvs::BottomLogPanel::MAX_LOG_LINES);
    std::printf("log_flat_ratio: %.2f\n", first > 0 ? full / first : 0.0);

    const double at_full = resident_mb();
    log_lines_ms(window, orvs::BottomLogPanel::MAX_LOG_LINES,
                 orvs::BottomLogPanel::MAX_LOG_LINES + BATCH);
    std::printf("log_memory_growth_mb: %.1f\n", resident_mb() - at_full);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::string(argv[1]) == "--child") {
        run_child(argc, argv, std::string(argv[2]) == "window");
    }
    orvs_bench::prefer_offscreen();
    orvs_bench::PrivateFolders folders;
    orvs::EmbeddedPython python;
    QApplication app(argc, argv);
    std::printf("splash_first_paint_ms: %.0f\n", median_first_paint_ms(QStringLiteral("splash")));
    std::printf("window_first_paint_ms: %.0f\n", median_first_paint_ms(QStringLiteral("window")));
    std::fflush(stdout);

    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    app.setStyleSheet(orvs::build_stylesheet());
    {
        orvs::MainWindow window;
        window.show();
        print_log_figures(window);
    }
    print_main_window_editing_figures();
    return 0;
}
