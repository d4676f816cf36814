// The device test worker as a process for the Python tests. The request is the first line on
// standard input (the password travels there); commands follow, one JSON line each; every report
// is one JSON line on standard output, in the order the worker emitted it.
//
//   remote_test_tool < {"host", "port", "login", "password", "language", "project", "modules",
//                       "known_hosts_dir", "log_dir", "stop_on": <text>}
//
// Reports: {"event": "log_plain" | "log" | "link_wire" | "port_output" | "connected" |
// "host_key_unknown" | "failed" | "finished" | "inject_result" | "stop_requested" | "ended"
// (with "max_rss_kib", the process's peak resident size), "t": <monotonic seconds>, ...}; values as
// debug_stream_tool gives them. With "stop_on", the worker is stopped from its own thread right
// after the first log_plain line holding that text. Commands: {"cmd": "inject", "node", "port",
// "value", "pulse", "gap", "test_mode"} and
// {"cmd": "stop"}.
#include <QCoreApplication>
#include <QThread>
#include <chrono>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "core/embedded_python.hpp"
#include "debug_value_json.hpp"
#include "io/remote_player_test.hpp"
#include "models/qt_text.hpp"
#include "ssh_tool_workers.hpp"
#include "storage/paths.hpp"

namespace {

using orvs::Json;
using orvs::RemotePlayerTestWorker;
using orvs::RuntimeValue;
using orvs::test::b64;
using orvs::test::report;
using orvs::test::value_json;

std::string text(const QString& value) { return orvs::to_std_string(value); }

void connect_reports(RemotePlayerTestWorker* worker, const std::string& stop_on) {
    constexpr auto direct = Qt::DirectConnection;
    QObject::connect(
        worker, &RemotePlayerTestWorker::log_plain, worker,
        [worker, stop_on](const QString& line) {
            report({{"event", "log_plain"}, {"text_b64", b64(text(line))}});
            if (!stop_on.empty() && text(line).find(stop_on) != std::string::npos) {
                worker->request_stop();
                report({{"event", "stop_requested"}});
            }
        },
        direct);
    QObject::connect(
        worker, &RemotePlayerTestWorker::log_category, worker,
        [](const QString& message, const QString& category) {
            report({{"event", "log"}, {"msg_b64", b64(text(message))}, {"cat", text(category)}});
        },
        direct);
    QObject::connect(
        worker, &RemotePlayerTestWorker::link_wire_updated, worker,
        [](const QString& link_id, const RuntimeValue& value) {
            report(
                {{"event", "link_wire"}, {"link_id", text(link_id)}, {"value", value_json(value)}});
        },
        direct);
    QObject::connect(
        worker, &RemotePlayerTestWorker::port_output_updated, worker,
        [](const QString& node_id, const QString& port, const RuntimeValue& value) {
            report({{"event", "port_output"},
                    {"node_id", text(node_id)},
                    {"port", text(port)},
                    {"value", value_json(value)}});
        },
        direct);
    QObject::connect(
        worker, &RemotePlayerTestWorker::connected, worker,
        [] {
            report({{"event", "connected"}});
        },
        direct);
    QObject::connect(
        worker, &RemotePlayerTestWorker::host_key_unknown, worker,
        [](const orvs::HostKeyOffer& offer) {
            report({{"event", "host_key_unknown"}, {"offer", ssh_tool::offer_args(offer)[0]}});
        },
        direct);
    QObject::connect(
        worker, &RemotePlayerTestWorker::failed, worker,
        [](const QString& line) {
            report({{"event", "failed"}, {"text_b64", b64(text(line))}});
        },
        direct);
    QObject::connect(
        worker, &RemotePlayerTestWorker::finished, worker,
        [] {
            report({{"event", "finished"}});
        },
        direct);
}

}  // namespace

int main(int argc, char** argv) {
    std::string first;
    if (!std::getline(std::cin, first)) {
        std::cerr << "usage: remote_test_tool < request line, then commands\n";
        return 2;
    }
    const Json request = Json::parse(first);
    if (request.contains("log_dir")) {
        orvs::set_storage_roots(
            orvs::StorageRoots{orvs::orvs_repo_root(), request["log_dir"].get<std::string>()});
    }
    if (request.contains("known_hosts_dir")) {
        orvs::KnownHostsStore::set_folder_override(request["known_hosts_dir"].get<std::string>());
    }
    orvs::EmbeddedPython python;
    QCoreApplication app(argc, argv);
    auto* worker = new RemotePlayerTestWorker(
        orvs::to_qstring(request.value("host", "")), request.value("port", 22),
        orvs::to_qstring(request.value("login", "")),
        orvs::to_qstring(request.value("password", "")),
        orvs::Project::from_dict(request.value("project", Json::object())),
        request.value("debug_port", orvs::DEFAULT_PLAYER_DEBUG_PORT),
        orvs::to_qstring(request.value("language", "ru")), ssh_tool::module_store(request));
    connect_reports(worker, request.value("stop_on", ""));
    QThread thread;
    worker->moveToThread(&thread);
    QObject::connect(&thread, &QThread::started, worker, &RemotePlayerTestWorker::run);
    QObject::connect(worker, &RemotePlayerTestWorker::finished, &thread, &QThread::quit,
                     Qt::DirectConnection);
    QObject::connect(&thread, &QThread::finished, &app, &QCoreApplication::quit);

    // Commands come from a thread of their own, as the window's calls come from its thread.
    std::thread commands([worker] {
        orvs::test::serve_commands(
            [worker] { worker->request_stop(); },
            [worker](const std::string& node, const std::string& port, const RuntimeValue& value,
                     bool pulse, double gap, bool test_mode) {
                return worker->send_inject_link(orvs::to_qstring(node), orvs::to_qstring(port),
                                                value, pulse, gap, test_mode);
            },
            false);
    });
    thread.start();
    app.exec();
    thread.wait();
    report({{"event", "ended"}, {"max_rss_kib", orvs::test::max_rss_kib()}});
    // The command thread ends with standard input; the test closes it after "ended".
    commands.join();
    delete worker;
    return 0;
}
