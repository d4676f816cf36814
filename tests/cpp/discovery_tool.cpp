// The discovery and probe workers as a process for the LAN tests, which run it inside a network
// namespace. Each worker runs as the devices panel runs it: moved to a thread of its own, its
// signals connected queued to this thread's event loop. Prints one JSON line per signal.
//
//   discovery_tool discover [language]
//   discovery_tool probe <port> [language] -- <host>...
//
// Lines: {"log": text}, then {"finished": [replies] | {host: reachable}, "elapsed": seconds,
// "max_rss_kib": the process's peak resident size so far} or {"failed": text, "elapsed":
// seconds}; "elapsed" runs from the thread's start to the signal.
#include <sys/resource.h>

#include <QCoreApplication>
#include <QThread>
#include <chrono>
#include <cstring>
#include <iostream>
#include <string>

#include "io/discovery.hpp"
#include "models/json_writer.hpp"
#include "models/qt_text.hpp"

namespace {

using orvs::Json;

std::chrono::steady_clock::time_point started;

double elapsed() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

long max_rss_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

void print(const Json& line) { std::cout << orvs::py::json_dumps_compact(line) << std::endl; }

template <typename Worker>
int run_in_thread(QCoreApplication& app, Worker* worker) {
    QThread thread;
    worker->moveToThread(&thread);
    QObject::connect(&thread, &QThread::started, worker, &Worker::run);
    QObject::connect(worker, &Worker::log_message, &app, [](const QString& text) {
        print({{"log", orvs::to_std_string(text)}});
    });
    QObject::connect(&thread, &QThread::finished, &app, &QCoreApplication::quit);
    started = std::chrono::steady_clock::now();
    thread.start();
    const int status = app.exec();
    thread.wait();
    delete worker;
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        std::cerr << "usage: discovery_tool discover [language] | probe <port> [language] -- "
                     "<host>...\n";
        return 2;
    }
    const std::string mode = argv[1];
    if (mode == "discover") {
        const auto language = orvs::language_from_setting(argc > 2 ? argv[2] : "ru");
        auto* worker = new orvs::OrvUdpDiscoveryWorker(language);
        QObject::connect(
            worker, &orvs::OrvUdpDiscoveryWorker::finished, &app,
            [&](const orvs::DiscoveryReplies& replies) {
                const double at = elapsed();
                Json list = Json::array();
                for (const Json& reply : replies) list.push_back(reply);
                print({{"finished", list}, {"elapsed", at}, {"max_rss_kib", max_rss_kib()}});
                worker->thread()->quit();
            });
        QObject::connect(
            worker, &orvs::OrvUdpDiscoveryWorker::failed, &app, [&](const QString& message) {
                print({{"failed", orvs::to_std_string(message)}, {"elapsed", elapsed()}});
                worker->thread()->quit();
            });
        return run_in_thread(app, worker);
    }
    if (mode == "probe" && argc > 2) {
        int first_host = 3;
        std::string language = "ru";
        if (argc > 3 && std::strcmp(argv[3], "--") != 0) language = argv[first_host++];
        if (first_host < argc && std::strcmp(argv[first_host], "--") == 0) ++first_host;
        QStringList hosts;
        for (int i = first_host; i < argc; ++i) hosts << QString::fromLocal8Bit(argv[i]);
        auto* worker = new orvs::DeviceLanTcpProbeWorker(hosts, std::atoi(argv[2]),
                                                         orvs::language_from_setting(language));
        QObject::connect(worker, &orvs::DeviceLanTcpProbeWorker::finished, &app,
                         [&](const orvs::ProbeResults& results) {
                             Json map = Json::object();
                             for (auto it = results.begin(); it != results.end(); ++it) {
                                 map[orvs::to_std_string(it.key())] = it.value();
                             }
                             print({{"finished", map}, {"elapsed", elapsed()}});
                             worker->thread()->quit();
                         });
        return run_in_thread(app, worker);
    }
    std::cerr << "unknown mode\n";
    return 2;
}
