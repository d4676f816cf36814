// Figures of opening a file in the window: a 5,000-block, 5,000-link .lorv from open_project to
// its canvas painted with the explorer rebuilt; a 10,000-block one from open_project to the
// canvas fitted to it and painted, as the user sees it: the first such open of the process, the
// later ones (each in a fresh window) and the resident memory after the first. Needs a display
// (run it under xvfb-run).

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QGraphicsView>
#include <QTemporaryDir>
#include <cstdio>
#include <memory>

#include "bench_grid_project.hpp"
#include "bench_support_qt.hpp"
#include "canvas/canvas_scene.hpp"
#include "canvas/canvas_view.hpp"
#include "canvas/project_state.hpp"
#include "core/embedded_python.hpp"
#include "storage/file_module_store.hpp"
#include "storage/project_repository.hpp"
#include "ui/main_window.hpp"
#include "ui/window/documents_controller.hpp"
#include "ui/window/open_controller.hpp"

namespace {

constexpr int BLOCKS = 5000;
constexpr int LARGE_BLOCKS = 10000;
constexpr int RUNS = 5;

bool shown(const orvs::MainWindow& window, const QString& path, int blocks) {
    const orvs::OpenProjectDocument* active = window.documents()->_active_document();
    return window.opens()->project_load_thread() == nullptr && active != nullptr &&
           active->state->file_path == path &&
           window.scene->node_items().size() == static_cast<std::size_t>(blocks);
}

// The resident set of this process in MB, from the kernel's status line.
double resident_mb() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').front().toDouble() / 1024;
    }
    return -1;
}

QString saved_grid(const QTemporaryDir& work, const QString& name, int blocks) {
    const QString path = work.path() + QLatin1Char('/') + name;
    orvs::JsonProjectRepository().save(orvs_bench::grid_project(blocks), path.toStdString(),
                                       orvs::FileModuleStore());
    return path;
}

}  // namespace

int main(int argc, char** argv) {
    orvs_bench::PrivateFolders folders;
    orvs::EmbeddedPython python;
    QApplication app(argc, argv);
    QTemporaryDir work;

    // First, in a fresh window each: a 10,000-block document, the first the process holds, then
    // the same again with the process warm.
    std::vector<double> large;
    double resident = 0;
    for (int i = 0; i < 4; ++i) {
        const QString path = saved_grid(work, QStringLiteral("large_%1.lorv").arg(i), LARGE_BLOCKS);
        auto large_window = std::make_unique<orvs::MainWindow>();
        large_window->resize(1520, 920);
        large_window->show();
        QCoreApplication::processEvents();
        QElapsedTimer timer;
        timer.start();
        large_window->opens()->open_project(path);
        // Shown, and fitted by the window's own step after it.
        while (!(shown(*large_window, path, LARGE_BLOCKS) &&
                 large_window->canvas->transform().m11() != 1.0) &&
               timer.elapsed() < 60000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        large_window->canvas->viewport()->repaint();
        large.push_back(timer.nsecsElapsed() / 1e6);
        QCoreApplication::processEvents();
        // The process has held one such document so far.
        if (i == 0) resident = resident_mb();
    }
    const double first = large.front();
    std::vector<double> warm(large.begin() + 1, large.end());
    std::sort(warm.begin(), warm.end());
    std::printf("window_open_10000_first_ms: %.1f\n", first);
    std::printf("window_open_10000_warm_ms: %.1f\n", warm[warm.size() / 2]);
    std::printf("window_open_10000_first_ratio: %.2f\n", first / warm[warm.size() / 2]);
    std::printf("rss_after_open_10000_mb: %.1f\n", resident);

    orvs::MainWindow window;
    window.resize(1520, 920);
    window.show();
    QCoreApplication::processEvents();

    QStringList paths;
    for (int run = 0; run < RUNS; ++run)
        paths << saved_grid(work, QStringLiteral("big_%1.lorv").arg(run), BLOCKS);

    int run = 0;
    bool complete = true;
    const double open_ms = orvs_bench::median_ms(RUNS, [&] {
        const QString path = paths[run++];
        window.opens()->open_project(path);
        QElapsedTimer limit;
        limit.start();
        while (!shown(window, path, BLOCKS) && limit.elapsed() < 60000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        complete = complete && shown(window, path, BLOCKS);
        window.canvas->viewport()->repaint();
    });
    std::printf("open_5000_ms: %.1f\n", open_ms);
    if (!complete) std::printf("open_5000_complete: 0\n");

    return 0;
}
