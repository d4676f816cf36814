// Figures of local runs in the shown window on the real engine (run it under xvfb-run):
// the interface thread's time per drain tick and the delay of log lines over 5 s of a chatty
// graph (one block sending 10,000 values a second on ten links and logging 1,000 lines a
// second, with one of its links selected and its inject dialog open), the longest queue seen,
// F10 to the first running block in a 5,000-block project, and Stop to the controls restored.
#include <QAction>
#include <QApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QStyleFactory>
#include <QTextBlock>
#include <QTextDocument>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_grid_project.hpp"
#include "bench_support_qt.hpp"
#include "canvas/canvas_scene.hpp"
#include "canvas/connection_item.hpp"
#include "canvas/project_state.hpp"
#include "canvas/run_marks.hpp"
#include "core/app_state.hpp"
#include "core/embedded_python.hpp"
#include "core/runtime_events.hpp"
#include "core/runtime_worker.hpp"
#include "ui/bottom_log.hpp"
#include "ui/main_window.hpp"
#include "ui/theme.hpp"
#include "ui/window/documents_controller.hpp"
#include "ui/window/links_controller.hpp"
#include "ui/window/panels_controller.hpp"
#include "ui/window/run_controller.hpp"

namespace {

using orvs_bench::percentile;
using orvs_bench::settle_until;

constexpr int LINKS = 10;
constexpr int CHATTY_MS = 5000;

// One block sending a value on each of its ten outputs and one log line with the wall time,
// 1,000 times a second.
orvs::Project chatty_project() {
    orvs::Project project;
    orvs::Node source;
    source.id = "src";
    source.title = "src";
    source.code =
        "import asyncio, time\n"
        "start = time.monotonic()\n"
        "n = 0\n"
        "while True:\n"
        "    for k in range(10):\n"
        "        ctx.outputs['out_%d' % k] = n\n"
        "    await ctx.push_outputs()\n"
        "    n += 1\n"
        "    ctx.log('t=%.6f n=%d' % (time.time(), n))\n"
        "    pause = start + n / 1000.0 - time.monotonic()\n"
        "    await asyncio.sleep(pause if pause > 0 else 0)\n";
    for (int k = 0; k < LINKS; ++k) {
        source.outputs.push_back("out_" + std::to_string(k));
        orvs::Node sink;
        sink.id = "s" + std::to_string(k);
        sink.title = sink.id;
        sink.x = 400;
        sink.y = 120.0 * k;
        sink.inputs = {"in_1"};
        project.nodes.push_back(sink);
        orvs::Link link;
        link.id = "l" + std::to_string(k);
        link.source_node_id = "src";
        link.source_port = "out_" + std::to_string(k);
        link.target_node_id = sink.id;
        link.target_port = "in_1";
        project.links.push_back(link);
    }
    project.nodes.insert(project.nodes.begin(), source);
    return project;
}

void load(orvs::MainWindow& window, orvs::Project project) {
    project.meta["sheet_names"] = std::vector<std::string>{"List_1"};
    project.meta["sheet_name"] = "List_1";
    window.documents()->project_state()->set_project(std::move(project));
    window.scene->reload();
    window.documents()->project_state()->set_dirty(false);
    QCoreApplication::processEvents();
}

void stop_and_wait(orvs::MainWindow& window) {
    if (window.runs()->runtime_worker()) window.runs()->stop_project();
    settle_until([&] { return window.runs()->runtime_thread() == nullptr; }, 20000);
}

}  // namespace

int main(int argc, char** argv) {
    orvs_bench::prefer_offscreen();
    orvs_bench::PrivateFolders folders;
    orvs::EmbeddedPython python;
    QApplication app(argc, argv);
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    app.setStyleSheet(orvs::build_stylesheet());

    orvs::MainWindow window;
    window.settings->setValue(QStringLiteral("debug_keep_alive_on_finish"), false);
    window.show();
    window.app_state->set_screen(orvs::Screen::WORKSPACE);
    window.panels()->_set_panel_visible(QStringLiteral("bottom"), true);
    settle_until([] { return false; }, 300);

    // The drain's ticks, timed as the timer runs them.
    std::vector<double> tick_ms;
    std::size_t queue_max = 0;
    bool measuring = false;
    QObject::disconnect(window.runs()->runtime_ui_timer(), &QTimer::timeout, window.runs(),
                        &orvs::RunController::_process_runtime_ui_queue);
    QObject::connect(window.runs()->runtime_ui_timer(), &QTimer::timeout, &window, [&] {
        if (measuring) queue_max = std::max(queue_max, window.runs()->runtime_ui_queue()->size());
        QElapsedTimer clock;
        clock.start();
        window.runs()->_process_runtime_ui_queue();
        if (measuring) tick_ms.push_back(static_cast<double>(clock.nsecsElapsed()) / 1e6);
    });

    // The delay of each block line from the engine's log call to the panel.
    std::vector<double> log_delay_ms;
    QTextDocument* document = window.bottom_log->log_output->document();
    QObject::connect(document, &QTextDocument::contentsChange, &window, [&](int, int, int) {
        if (!measuring) return;
        const QString text = document->lastBlock().text();
        const qsizetype at = text.indexOf(QStringLiteral("t="));
        if (at < 0) return;
        bool ok = false;
        const double sent = text.mid(at + 2, text.indexOf(' ', at) - at - 2).toDouble(&ok);
        if (!ok) return;
        log_delay_ms.push_back(static_cast<double>(QDateTime::currentMSecsSinceEpoch()) -
                               sent * 1000.0);
    });

    // The chatty graph with one link selected and its inject dialog open.
    load(window, chatty_project());
    window.runs()->run_project();
    settle_until([&] { return window.run_marks->runtime_active_node().has_value(); }, 30000);
    if (auto* link = window.scene->link_items().at("l0")) link->setSelected(true);
    window.links()->open_link_inject_dialog("l0");
    settle_until([] { return false; }, 500);
    const std::int64_t sent_before = window.runs()->runtime_worker()->peek_link_wire_emit_seq("l0");
    measuring = true;
    settle_until([] { return false; }, CHATTY_MS);
    measuring = false;
    const std::int64_t sent =
        window.runs()->runtime_worker()->peek_link_wire_emit_seq("l0") - sent_before;
    std::printf("tick_median_ms: %.2f\n", percentile(tick_ms, 0.5));
    std::printf("tick_max_ms: %.2f\n", percentile(tick_ms, 1.0));
    std::printf("log_delay_median_ms: %.1f\n", percentile(log_delay_ms, 0.5));
    std::printf("log_delay_p99_ms: %.1f\n", percentile(log_delay_ms, 0.99));
    std::printf("values_sent_per_s: %.0f\n", sent * LINKS * 1000.0 / CHATTY_MS);
    std::printf("log_lines_shown_per_s: %.0f\n", log_delay_ms.size() * 1000.0 / CHATTY_MS);
    std::printf("queue_max_len: %zu\n", queue_max);

    QElapsedTimer stop_clock;
    stop_clock.start();
    window.action_stop->trigger();
    settle_until([&] { return window.action_run->isEnabled(); }, 20000);
    std::printf("stop_ms: %.0f\n", static_cast<double>(stop_clock.elapsed()));
    std::fflush(stdout);
    stop_and_wait(window);

    // F10 to the first running block in 5,000 blocks, the first of which waits.
    orvs::Project big = orvs_bench::grid_project(5000);
    orvs::Node start;
    start.id = "start";
    start.title = "start";
    start.x = -300;
    start.code = "await wait(30)";
    big.nodes.push_back(start);
    load(window, std::move(big));
    settle_until([] { return false; }, 300);
    QElapsedTimer play_clock;
    play_clock.start();
    window.runs()->_on_shortcut_f10_local_play();
    settle_until([&] { return window.run_marks->runtime_active_node().has_value(); }, 60000);
    std::printf("play_5000_ms: %.0f\n", static_cast<double>(play_clock.elapsed()));
    std::fflush(stdout);
    stop_and_wait(window);
    return 0;
}
