// Figures of a device test in the shown window (run it under xvfb-run) against a test device of
// its own (scripts/device_lab.py), one a line:
//   device_value_delay_median_ms, device_value_delay_p99_ms   from a value made on the device's
//       player (its monotonic clock, which the device shares with this machine) to its line in
//       the link monitor, while the player sends 2,000 link values a second for 5 s
//   device_values_shown_per_s   the values the monitor showed meanwhile
//   device_stall_max_ms         the longest stall of the interface thread meanwhile
//   f12_validation_5000_ms      the validation before deployment of a 5,000-block project
// Run outside a lab session, it starts one for itself; where devices cannot run it prints
// "skipped: " and the reason.
#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QMessageBox>
#include <QStyleFactory>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "bench_grid_project.hpp"
#include "bench_lab.hpp"
#include "bench_support_qt.hpp"
#include "canvas/canvas_scene.hpp"
#include "canvas/connection_item.hpp"
#include "canvas/project_state.hpp"
#include "core/app_state.hpp"
#include "core/block_function_check.hpp"
#include "core/embedded_python.hpp"
#include "io/deploy.hpp"
#include "io/remote_player_test.hpp"
#include "player/codegen.hpp"
#include "ui/bottom_log.hpp"
#include "ui/incoming_log_view.hpp"
#include "ui/link_data_monitor.hpp"
#include "ui/main_window.hpp"
#include "ui/right_sidebar.hpp"
#include "ui/theme.hpp"
#include "ui/window/device_operations_controller.hpp"
#include "ui/window/documents_controller.hpp"
#include "ui/window/panels_controller.hpp"
#include "ui/window/run_controller.hpp"

namespace {

using orvs_bench::percentile;
using orvs_bench::settle_until;

constexpr int MEASURE_MS = 5000;
constexpr int STALL_TICK_MS = 5;
const QString LOGIN = QStringLiteral("orv");

// Seconds of the monotonic clock, which the device's player reads too.
double monotonic_s() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The interface thread's event loop for `ms`, as the application runs it: idle, it sleeps until
// its next event. (settle_until polls without sleeping; on a loaded machine the scheduler then
// treats the interface thread as one that never yields, and its stalls are the bench's own.)
void run_event_loop_for(int ms) {
    QEventLoop loop;
    // A coarse timer may end the measurement 5% early or late.
    QTimer::singleShot(ms, Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
}

// The one device row the window asks for, selected.
class OneRow : public orvs::RightSidebar {
public:
    using RightSidebar::RightSidebar;
    orvs::DeviceSshParams ssh;
    std::optional<orvs::DeviceSshParams> device_ssh_connect_params(
        const QString& id) const override {
        if (id != QStringLiteral("row")) return std::nullopt;
        return ssh;
    }
    std::optional<QString> selected_device_row_id() const override { return QStringLiteral("row"); }
};

// A block sending its monotonic time on link "v" 2,000 times a second.
orvs::Project value_project() {
    orvs::Node source;
    source.id = "src";
    source.title = "src";
    source.outputs = {"out_1"};
    source.code =
        "import asyncio, time\n"
        "start = time.monotonic()\n"
        "n = 0\n"
        "while True:\n"
        "    ctx.outputs['out_1'] = time.monotonic()\n"
        "    await ctx.push_outputs()\n"
        "    n += 1\n"
        "    pause = start + n / 2000.0 - time.monotonic()\n"
        "    await asyncio.sleep(pause if pause > 0 else 0)\n";
    orvs::Node sink;
    sink.id = "sink";
    sink.title = "sink";
    sink.x = 400;
    sink.inputs = {"in_1"};
    sink.code = "pass";
    orvs::Link link;
    link.id = "v";
    link.source_node_id = "src";
    link.source_port = "out_1";
    link.target_node_id = "sink";
    link.target_port = "in_1";
    orvs::Project project;
    project.name = "Device values";
    project.nodes = {source, sink};
    project.links = {link};
    project.meta["sheet_names"] = std::vector<std::string>{"List_1"};
    project.meta["sheet_name"] = "List_1";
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

void deploy(const orvs::DeviceSshParams& ssh, const orvs::Project& project) {
    auto store = std::make_shared<orvs::EmptyModuleStore>();
    orvs::DeployOptions options{
        .module_store = store,
        .generate_script = [store](const orvs::Project& p, orvs::Language language) {
            return orvs::generate_expanded_deploy_script(
                p, *store, orvs::embedded_block_function_check(), language);
        }};
    orvs::OrvDeviceDeployWorker worker(ssh.host, ssh.port, ssh.login, ssh.password, std::nullopt,
                                       project, "en", options);
    std::string failure;
    QObject::connect(&worker, &orvs::OrvDeviceDeployWorker::failed, &worker,
                     [&](const QString& text) { failure = text.toStdString(); });
    worker.run();
    if (!failure.empty()) throw std::runtime_error("deployment failed: " + failure);
}

int run_bench(int argc, char** argv) {
    orvs::test::DeviceLab lab;
    const std::optional<orvs::test::LabDevice> booted = orvs_bench::device_or_skip(lab, "wdev");
    if (!booted) return 0;
    const orvs::test::LabDevice& device = *booted;
    struct Down {
        orvs::test::DeviceLab& lab;
        std::string name;
        ~Down() { lab.down(name); }
    } down{lab, device.name};

    orvs_bench::prefer_offscreen();
    orvs_bench::PrivateFolders folders;
    QApplication app(argc, argv);
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    app.setStyleSheet(orvs::build_stylesheet());
    QTemporaryDir keys;
    std::ofstream(keys.filePath("known_hosts").toStdString()) << device.known_hosts;
    orvs::KnownHostsStore::set_folder_override(keys.path().toStdString());

    const orvs::DeviceSshParams ssh{QString::fromStdString(device.address), device.port, LOGIN,
                                    QString::fromStdString(device.password(LOGIN.toStdString()))};
    const orvs::Project project = value_project();
    deploy(ssh, project);
    const auto listen_by = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (lab.shell(device.name, "ss -Htln").out.find("127.0.0.1:9799") == std::string::npos) {
        if (std::chrono::steady_clock::now() > listen_by)
            throw std::runtime_error("the player never listened");
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }

    OneRow* row = nullptr;
    orvs::MainWindow::set_right_sidebar_factory([&](QWidget* parent) {
        row = new OneRow(parent);
        row->ssh = ssh;
        return row;
    });
    orvs::MainWindow window;
    orvs::MainWindow::set_right_sidebar_factory({});
    window.show();
    window.app_state->set_screen(orvs::Screen::WORKSPACE);
    window.panels()->_set_panel_visible(QStringLiteral("bottom"), true);
    settle_until([] { return false; }, 300);
    load(window, project);
    if (auto* link = window.scene->link_items().at("v")) link->setSelected(true);
    settle_until([] { return false; }, 200);

    // Each value's line in the link monitor: the value is the device's time it was made.
    std::vector<double> delay_ms;
    bool measuring = false;
    QTextDocument* document = window.right_panel->link_monitor()->log_view()->document();
    QObject::connect(
        document, &QTextDocument::contentsChange, &window, [&](int position, int, int added) {
            if (!measuring || added <= 0) return;
            const double now = monotonic_s();
            QTextCursor cursor(document);
            cursor.setPosition(position);
            cursor.setPosition(std::min(position + added, document->characterCount() - 1),
                               QTextCursor::KeepAnchor);
            for (const QString& line : cursor.selectedText().split(QChar::ParagraphSeparator)) {
                bool ok = false;
                const double made = line.section(' ', -1).toDouble(&ok);
                if (ok && made > 0) delay_ms.push_back((now - made) * 1000.0);
            }
        });
    // The interface thread's stalls: how late a short timer fires.
    double stall_max_ms = 0;
    QElapsedTimer since_tick;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    ticker.setInterval(STALL_TICK_MS);
    QObject::connect(&ticker, &QTimer::timeout, &window, [&] {
        if (measuring && since_tick.isValid())
            stall_max_ms = std::max(
                stall_max_ms, static_cast<double>(since_tick.nsecsElapsed()) / 1e6 - STALL_TICK_MS);
        since_tick.start();
    });
    ticker.start();

    window.runs()->test_project();
    bool connected = false;
    if (orvs::RemotePlayerTestWorker* worker = window.runs()->remote_test_worker())
        QObject::connect(worker, &orvs::RemotePlayerTestWorker::connected, &window,
                         [&] { connected = true; });
    settle_until([&] { return connected || !window.runs()->remote_test_thread(); }, 60000);
    if (!connected) {
        std::cerr << "bench_window_device: the device test did not connect:\n"
                  << window.bottom_log->log_output->toPlainText().toStdString() << "\n";
        window.runs()->stop_project();
        settle_until([&] { return window.runs()->remote_test_thread() == nullptr; }, 20000);
        return 1;
    }
    run_event_loop_for(1000);
    measuring = true;
    run_event_loop_for(MEASURE_MS);
    measuring = false;
    ticker.stop();
    std::printf("device_value_delay_median_ms: %.1f\n", percentile(delay_ms, 0.5));
    std::printf("device_value_delay_p99_ms: %.1f\n", percentile(delay_ms, 0.99));
    std::printf("device_values_shown_per_s: %.0f\n", delay_ms.size() * 1000.0 / MEASURE_MS);
    std::printf("device_stall_max_ms: %.1f\n", stall_max_ms);
    std::fflush(stdout);
    window.runs()->stop_project();
    settle_until([&] { return window.runs()->remote_test_thread() == nullptr; }, 20000);

    // The validation that F12 runs in the interface thread, on 5,000 blocks.
    load(window, orvs_bench::grid_project(5000));
    settle_until([] { return false; }, 300);
    // An invalid project would show its box: it is closed at once.
    QTimer closer;
    QObject::connect(&closer, &QTimer::timeout, &window, [] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()))
            box->reject();
    });
    closer.start(50);
    QElapsedTimer validation;
    validation.start();
    const bool valid = window.devices()->_validate_before_deploy();
    std::printf("f12_validation_5000_ms: %.0f\n", static_cast<double>(validation.elapsed()));
    if (!valid) std::printf("f12_validation_5000_valid: 0\n");
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    orvs::test::run_under_lab_session(argc, argv);
    orvs::EmbeddedPython python;
    try {
        return run_bench(argc, argv);
    } catch (const std::exception& error) {
        std::cerr << "bench_window_device: " << error.what() << "\n";
        return 1;
    }
}
