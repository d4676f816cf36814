// Figures of saving in the shown window: the longest stall of the interface thread while a
// 5,000-block, 5,000-link document is saved (not blocking) and while it is autosaved. Median of
// five runs each.

#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

#include "bench_grid_project.hpp"
#include "bench_support_qt.hpp"
#include "canvas/canvas_scene.hpp"
#include "canvas/project_state.hpp"
#include "core/app_state.hpp"
#include "core/embedded_python.hpp"
#include "ui/main_window.hpp"
#include "ui/window/documents_controller.hpp"
#include "ui/window/save_controller.hpp"

namespace {

constexpr int RUNS = 5;
constexpr int BLOCKS = 5000;

// The longest time between two turns of the event loop from `start` until `done` holds.
double longest_stall_ms(const std::function<void()>& start, const std::function<bool()>& done) {
    QElapsedTimer clock;
    qint64 last = 0;
    qint64 longest = 0;
    QTimer ticks;
    ticks.setTimerType(Qt::PreciseTimer);
    ticks.setInterval(1);
    QObject::connect(&ticks, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        longest = std::max(longest, now - last);
        last = now;
    });
    ticks.start();
    clock.start();
    start();
    while (!done()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    // The stretch from the last tick to the end counts too.
    longest = std::max(longest, clock.nsecsElapsed() - last);
    return double(longest) / 1e6;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    orvs_bench::prefer_offscreen();
    orvs_bench::PrivateFolders folders;
    orvs::EmbeddedPython python;
    QApplication app(argc, argv);
    QTemporaryDir files;

    orvs::MainWindow window;
    window.resize(1520, 920);
    window.show();
    window.app_state->set_screen(orvs::Screen::WORKSPACE);
    orvs::ProjectState* state = window.documents()->project_state();
    const QString path = files.filePath(QStringLiteral("big.lorv"));
    state->set_project(orvs_bench::grid_project(BLOCKS), path);
    window.scene->reload();
    QCoreApplication::processEvents();

    std::vector<double> save_stalls;
    std::vector<double> autosave_stalls;
    for (int run = 0; run < RUNS; ++run) {
        state->set_dirty(true);
        save_stalls.push_back(longest_stall_ms(
            [&] { window.saves()->_save_to_path(path, false); },
            [&] { return !state->dirty() && !window.saves()->_interactive_save_in_progress(); }));
        state->set_dirty(true);
        autosave_stalls.push_back(
            longest_stall_ms([&] { window.saves()->autosave(); },
                             [&] { return window.saves()->autosave_threads().empty(); }));
    }
    std::printf("save_stall_ms: %.1f\n", median(save_stalls));
    std::printf("autosave_stall_ms: %.1f\n", median(autosave_stalls));
    return 0;
}
