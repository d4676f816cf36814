// Figures of opening a file in the window: a 5,000-block, 5,000-link .lorv from open_project to
// its canvas painted with the explorer rebuilt. Needs a display (run it under xvfb-run).

#include <QApplication>
#include <QElapsedTimer>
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

namespace {

constexpr int BLOCKS = 5000;
constexpr int RUNS = 5;

bool shown(const orvs::MainWindow& window, const QString& path) {
    const orvs::OpenProjectDocument* active = window._active_document();
    return window._project_load_thread == nullptr && active != nullptr &&
           active->state->file_path == path &&
           window.scene->node_items().size() == static_cast<std::size_t>(BLOCKS);
}

}  // namespace

int main(int argc, char** argv) {
    orvs_bench::PrivateFolders folders;
    orvs::EmbeddedPython python;
    QApplication app(argc, argv);
    QTemporaryDir work;

    orvs::MainWindow window;
    window.resize(1520, 920);
    window.show();
    QCoreApplication::processEvents();

    const orvs::Project project = orvs_bench::grid_project(BLOCKS);
    QStringList paths;
    for (int run = 0; run < RUNS; ++run) {
        const QString path = work.path() + QStringLiteral("/big_%1.lorv").arg(run);
        orvs::JsonProjectRepository().save(project, path.toStdString(), orvs::FileModuleStore());
        paths << path;
    }

    int run = 0;
    bool complete = true;
    const double open_ms = orvs_bench::median_ms(RUNS, [&] {
        const QString path = paths[run++];
        window.open_project(path);
        QElapsedTimer limit;
        limit.start();
        while (!shown(window, path) && limit.elapsed() < 60000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        complete = complete && shown(window, path);
        window.canvas->viewport()->repaint();
    });
    std::printf("open_5000_ms: %.1f\n", open_ms);
    if (!complete) std::printf("open_5000_complete: 0\n");
    return 0;
}
