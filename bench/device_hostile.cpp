// The device side against a hostile host on the LAN and a hostile device, one figure a line, in
// a test-device lab session of its own (scripts/device_lab.py):
//   discovery_flood_10000_scan_ms         a host answers the scan as fast as it can for 8 s (tens
//                                         of thousands of replies, half of them too large to
//                                         keep): the discovery worker's run, start to result
//   discovery_flood_ui_stall_max_ms       a host answering each scan for 10,000 devices, met by
//                                         Refresh in the real main window twice: the longest the
//                                         interface thread worked without coming back to its
//                                         event loop (its own CPU time)
//   discovery_flood_ui_stall_wall_max_ms  the same by the wall clock, waits for a core included
//   readback_bomb_peak_rss_mb             the read-back of a 180 MB prog1.py whose project has
//                                         45 million empty blocks: the process's peak resident
//                                         size while it runs
//   readback_bomb_ms                      and how long it takes to be refused
//   device_test_stop_during_blocked_read_ms  a device test whose fetch of prog1.py (a FIFO)
//                                         never returns: request_stop to finished
// The process may use at most 4 GiB of address space, so that a read-back without bounds fails
// instead of taking the machine's memory; a figure that could not be taken says why.
// Where devices cannot run it prints "skipped: " and the reason.
#include <sys/resource.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QPushButton>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "bench_lab.hpp"
#include "bench_support_qt.hpp"
#include "core/embedded_python.hpp"
#include "interface_stall_meter.hpp"
#include "io/credential_store.hpp"
#include "io/deploy.hpp"
#include "io/discovery.hpp"
#include "io/remote_player_test.hpp"
#include "lab_responder.hpp"
#include "ui/devices_panel.hpp"
#include "ui/main_window.hpp"
#include "ui/right_sidebar.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using orvs::Json;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Runs the event loop until `done`, at most `ms`; whether it came.
bool run_until(const std::function<bool()>& done, int ms) {
    orvs_bench::settle_until(done, ms);
    return done();
}

// Replies without a pause for 8 s, for ever new devices.
const Json FLOOD = {{"replies", {{{"delay", 0.0}, {"flood", 8.0}, {"size", 16000}}}}};
// 10,000 devices in one scan, at loopback addresses (so that the probe of each is refused at
// once and a Refresh lasts as long as its scan).
const Json MANY = {
    {"replies", {{{"delay", 0.0}, {"many", 10000}, {"spacing", 0.0001}, {"ip_prefix", "127.1"}}}}};

double scan_ms() {
    auto* worker = new orvs::OrvUdpDiscoveryWorker(orvs::Language::EN);
    QThread thread;
    worker->moveToThread(&thread);
    bool ended = false;
    QObject::connect(&thread, &QThread::started, worker, &orvs::OrvUdpDiscoveryWorker::run);
    QObject::connect(worker, &orvs::OrvUdpDiscoveryWorker::finished, &thread, &QThread::quit);
    QObject::connect(worker, &orvs::OrvUdpDiscoveryWorker::failed, &thread, &QThread::quit);
    QObject::connect(&thread, &QThread::finished, [&] { ended = true; });
    const Clock::time_point start = Clock::now();
    thread.start();
    run_until([&] { return ended; }, 120000);
    const double took = ms_since(start);
    thread.wait();
    delete worker;
    return took;
}

// Two Refreshes of the real window's Devices tab; the longest stall, by CPU time and by the
// wall clock.
std::pair<double, double> window_stall_ms() {
    orvs_bench::PrivateFolders folders;
    orvs::DevicesPanel::set_credential_store_factory(
        [] { return std::make_unique<orvs::MemoryCredentialStore>(); });
    double busy = -1, gap = -1;
    {
        orvs::MainWindow window;
        window.resize(1200, 800);
        window.show();
        orvs::DevicesPanel* panel = window.right_panel->devices_tab();
        orvs::test::InterfaceStallMeter stalls;
        for (int refresh = 0; refresh < 2; ++refresh) {
            if (!run_until([&] { return panel->refresh_button()->isEnabled(); }, 30000)) break;
            stalls.start();
            panel->refresh_button()->click();
            run_until([&] { return panel->refresh_button()->isEnabled(); }, 120000);
            run_until([] { return false; }, 200);  // the rebuild and the list's write after it
            stalls.stop();
            busy = std::max(busy, stalls.longest_busy_ms());
            gap = std::max(gap, static_cast<double>(stalls.longest_gap_ms()));
        }
        window.setAttribute(Qt::WA_DeleteOnClose, false);
        window.close();
    }
    orvs::DevicesPanel::set_credential_store_factory({});
    return {busy, gap};
}

long peak_rss_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

void readback_bomb(orvs::test::DeviceLab& lab, const orvs::test::LabDevice& device) {
    const auto made = lab.shell(
        device.name,
        "mkdir -p /com/programms && { printf '_ORVS_PROJECT_B64 = \"'; { printf '{\"nodes\": ['; "
        "yes '{},' | tr -d '\\n' | head -c 135000000; printf '{}]}'; } | base64 -w0; "
        "printf '\"\\n'; } > /com/programms/prog1.py",
        {}, 300);
    if (made.status != 0) {
        std::printf("readback_bomb_peak_rss_mb: failed (%s)\n", made.err.c_str());
        return;
    }
    orvs::OrvDeviceDeployedProjectWorker worker(QString::fromStdString(device.address), device.port,
                                                "root",
                                                QString::fromStdString(device.password("root")));
    std::string outcome;
    QObject::connect(&worker, &orvs::DeviceSshWorker::failed,
                     [&](const QString& text) { outcome = text.toStdString(); });
    QObject::connect(&worker, &orvs::OrvDeviceDeployedProjectWorker::snapshot_ready,
                     [&](const orvs::DeployedBlocksSnapshot&) { outcome = "a snapshot"; });
    reset_peak_rss();
    const long before = peak_rss_kib();
    const Clock::time_point start = Clock::now();
    try {
        worker.run();
    } catch (const std::exception& error) {
        outcome = std::string("thrown: ") + error.what();
    }
    const double took = ms_since(start);
    std::printf("readback_bomb_peak_rss_mb: %.0f\n", peak_rss_kib() / 1024.0);
    std::printf("readback_bomb_ms: %.0f\n", took);
    std::cerr << "read-back of the bomb: " << outcome << " (resident before: " << before / 1024
              << " MB)\n";
}

void stop_during_blocked_read(orvs::test::DeviceLab& lab, const orvs::test::LabDevice& device) {
    lab.shell(device.name,
              "rm -f /com/programms/prog1.py && mkfifo -m 644 /com/programms/prog1.py");
    const orvs::Project project = orvs::Project::from_dict(Json::parse(
        R"({"nodes": [{"id": "start", "block_type": "init", "title": "Start",
            "outputs": ["out_1"]}]})"));
    auto* worker =
        new orvs::RemotePlayerTestWorker(QString::fromStdString(device.address), device.port, "orv",
                                         QString::fromStdString(device.password("orv")), project,
                                         orvs::DEFAULT_PLAYER_DEBUG_PORT, "en");
    QThread thread;
    worker->moveToThread(&thread);
    bool finished = false;
    std::string failure;
    QObject::connect(&thread, &QThread::started, worker, &orvs::RemotePlayerTestWorker::run);
    QObject::connect(worker, &orvs::RemotePlayerTestWorker::failed,
                     [&](const QString& text) { failure = text.toStdString(); });
    QObject::connect(worker, &orvs::RemotePlayerTestWorker::finished, &thread, &QThread::quit);
    QObject::connect(&thread, &QThread::finished, [&] { finished = true; });
    thread.start();
    // The device's SFTP server waits in the open of the FIFO for a writer.
    const auto blocked = [&] {
        return lab.shell(device.name,
                         "for p in $(pgrep -u orv sftp-server); do cat /proc/$p/wchan; echo; done")
                   .out.find("wait_for_partner") != std::string::npos;
    };
    bool waiting = false;
    for (int i = 0; i < 300 && !finished && !(waiting = blocked()); ++i) {
        run_until([] { return false; }, 100);
    }
    if (!waiting) {
        std::printf(
            "device_test_stop_during_blocked_read_ms: failed (the fetch never blocked: %s)\n",
            failure.c_str());
    } else {
        const Clock::time_point stop = Clock::now();
        worker->request_stop();
        if (run_until([&] { return finished; }, 60000)) {
            std::printf("device_test_stop_during_blocked_read_ms: %.0f\n", ms_since(stop));
        } else {
            std::printf("device_test_stop_during_blocked_read_ms: > 60000\n");
        }
    }
    // A writer frees whatever still waits.
    lab.shell(device.name, "timeout 5 sh -c ': > /com/programms/prog1.py'; true");
    run_until([&] { return finished; }, 60000);
    thread.quit();
    thread.wait();
    delete worker;
}

int run_bench(int argc, char** argv) {
    orvs_bench::prefer_offscreen();
    QApplication app(argc, argv);
    orvs::test::DeviceLab lab;
    if (!lab.unavailable().empty()) {
        std::cout << "skipped: " << lab.unavailable() << "\n";
        return 0;
    }
    QTemporaryDir scripts;
    const orvs::test::LabDevice flooder = lab.up_namespace("flood");
    {
        orvs::test::LabResponder flood(flooder, FLOOD, scripts);
        if (!flood.ready()) {
            std::cerr << "the flooding host did not start\n";
            return 1;
        }
        std::printf("discovery_flood_10000_scan_ms: %.0f\n", scan_ms());
    }
    {
        orvs::test::LabResponder many(flooder, MANY, scripts);
        if (!many.ready()) {
            std::cerr << "the host of 10,000 devices did not start\n";
            return 1;
        }
        const auto [busy, gap] = window_stall_ms();
        std::printf("discovery_flood_ui_stall_max_ms: %.1f\n", busy);
        std::printf("discovery_flood_ui_stall_wall_max_ms: %.0f\n", gap);
    }
    lab.down(flooder.name);
    std::fflush(stdout);
    const std::optional<orvs::test::LabDevice> device = orvs_bench::device_or_skip(lab, "hostile");
    if (!device) return 0;
    QTemporaryDir known;
    orvs_bench::trust_device(*device, known.path());
    readback_bomb(lab, *device);
    std::fflush(stdout);
    stop_during_blocked_read(lab, *device);
    lab.down(device->name);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    orvs::test::run_under_lab_session(argc, argv);
    const rlimit address_space{4ull << 30, 4ull << 30};
    setrlimit(RLIMIT_AS, &address_space);
    orvs::EmbeddedPython python;
    try {
        return run_bench(argc, argv);
    } catch (const std::exception& error) {
        std::cerr << "bench_device_hostile: " << error.what() << "\n";
        return 1;
    }
}
