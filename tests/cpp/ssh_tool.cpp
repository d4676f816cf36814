// The SSH client and the device workers as a process for the Python tests. One JSON request on
// standard input (the password travels there, never on the command line); one JSON line per
// report on standard output.
//
//   ssh_tool client   {"target": {"host", "port", "login", "password"}, "known_hosts_dir": ...,
//                      "log_dir": <the diagnostics log's folder, optional>,
//                      "steps": [{"op": "connect"} | {"op": "exec", "command", "timeout_ms"} |
//                                {"op": "sftp_write", "path", "b64", "mode"} |
//                                {"op": "sftp_read", "path"} | {"op": "sftp_list", "path"} |
//                                {"op": "sftp_remove", "path"} | {"op": "accept"} |
//                                {"op": "forward_ping", "host", "port", "timeout_ms",
//                                 "token"} |
//                                {"op": "idle", "ms"}]}
//       each step: {"op", "ok": true, ...} or {"op", "ok": false, "kind", "text", "sftp_status",
//       "offer"}; last {"trace": [...]}. Steps after a failed connect are not run.
//   ssh_tool worker   {"worker": "exec" | "deploy" | "readback" | "log_delete" | "log_clear",
//                      "host", "port", "login", "password", "language", "known_hosts_dir", ...}
//                      deploy: "project" or "script", "modules" ({name: {project, facade}}),
//                      "store_step_timeout_ms"; log_delete: "file"
//       each signal: {"signal", "t", "args": [...]} in emission order, then {"signal": "ended",
//       "max_rss_kib": the process's peak resident size}.
//   ssh_tool local    {"op": "texts", "home"} | {"op": "snapshot", "project", "modules"}
#include <sys/resource.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QThread>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>

#include "core/embedded_python.hpp"
#include "io/device_ssh_worker.hpp"
#include "io/player_debug_stream.hpp"
#include "io/ssh_client.hpp"
#include "models/pytext.hpp"
#include "models/qt_text.hpp"
#include "ssh_tool_workers.hpp"
#include "storage/paths.hpp"

namespace {

using orvs::Json;

// Steady clock, so only differences between two readings mean anything; wall clock changes do not
// affect them.
double now_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Command output and file contents may hold bytes that are not valid UTF-8, which a JSON string
// cannot carry, so they travel as base64.
std::string b64(const std::string& bytes) {
    return QByteArray::fromStdString(bytes).toBase64().toStdString();
}

std::string unb64(const std::string& text) {
    return QByteArray::fromBase64(QByteArray::fromStdString(text)).toStdString();
}

// The indent of -1 keeps each report on a single line, and the replace handler swaps invalid UTF-8
// for a replacement character where dump would otherwise throw. The flush lets the reading test
// see a report while the tool is still running.
void print(const Json& line) {
    std::cout << line.dump(-1, ' ', false, Json::error_handler_t::replace) << "\n" << std::flush;
}

Json offer_json(const orvs::HostKeyOffer& offer) {
    return {{"host", offer.host},
            {"port", offer.port},
            {"key_type", offer.key_type},
            {"fingerprint", offer.fingerprint},
            {"entry", offer.entry}};
}

const char* type_name(orvs::SftpEntry::Type type) {
    switch (type) {
        case orvs::SftpEntry::Type::Regular:
            return "regular";
        case orvs::SftpEntry::Type::Directory:
            return "directory";
        case orvs::SftpEntry::Type::Symlink:
            return "symlink";
        case orvs::SftpEntry::Type::Special:
            return "special";
        default:
            return "unknown";
    }
}

// Runs a debug stream client over a forwarded channel on the calling thread until a log line holds
// "pong", the client ends by itself, or the watchdog stops it. The outcome is in the returned
// fields, not in an exception: without an answer, "pong" stays false and "pong_s" is absent.
Json forward_ping(orvs::SshConnection& ssh, const Json& step) {
    Json out = {{"logs", Json::array()}, {"connected", false}, {"pong", false}};
    // Taken before the channel is opened, so "pong_s" includes the time to open it.
    const double started = now_seconds();
    // The handlers must be able to stop the client, yet the client's constructor takes the
    // handlers. The pointer breaks that circle and is filled in before run().
    orvs::PlayerDebugStreamClient* client_ptr = nullptr;
    orvs::PlayerDebugHandlers handlers;
    handlers.log_plain = [&](const std::string& text) {
        out["logs"].push_back(text);
        if (text.find("pong") != std::string::npos) {
            out["pong"] = true;
            out["pong_s"] = now_seconds() - started;
            client_ptr->request_stop();
        }
    };
    handlers.connected = [&] { out["connected"] = true; };
    handlers.connection_failed = [&](const std::string& error) {
        out["connection_failed"] = error;
    };
    orvs::PlayerDebugStreamClient client(
        ssh.open_forward_stream(step.value("host", "127.0.0.1"), step.value("port", 9799)),
        step.value("host", "127.0.0.1"), step.value("port", 9799), orvs::Language::EN, handlers,
        step.value("token", ""));
    client_ptr = &client;
    // A watchdog ends a stream that never answers.
    const auto limit = std::chrono::milliseconds(step.value("timeout_ms", 20000));
    std::mutex mutex;
    std::condition_variable done_changed;
    bool done = false;
    std::thread watchdog([&] {
        std::unique_lock lock(mutex);
        // The predicate covers both spurious wakeups and a client that finished before this wait
        // began. With a limit of 20000 ms and a pong after 300 ms, the watchdog wakes as soon as
        // run() has returned instead of holding the step for the remaining time.
        done_changed.wait_for(lock, limit, [&] { return done; });
        client.request_stop();
    });
    client.run();
    {
        // Changed under the mutex, so the watchdog cannot miss it between testing done and going
        // to sleep.
        std::lock_guard lock(mutex);
        done = true;
    }
    done_changed.notify_all();
    // The watchdog uses this function's locals by reference, so it has to end before they go away.
    watchdog.join();
    return out;
}

// Runs the steps in order over one SshConnection. A failing step is reported in its own line and
// the loop goes on, so the return value is 0 even then and the test must read "ok".
int run_client(const Json& request) {
    const Json& t = request.at("target");
    if (request.contains("known_hosts_dir")) {
        orvs::KnownHostsStore::set_folder_override(request["known_hosts_dir"].get<std::string>());
    }
    orvs::SshConnection ssh(
        {t.value("host", ""), t.value("port", 22), t.value("login", ""), t.value("password", "")});
    // Outlives the step that set it: in the sequence connect, accept, connect, the first connect
    // fails with an unknown host key and leaves its offer here, accept stores it, and the second
    // connect can find it.
    std::optional<orvs::HostKeyOffer> offer;
    bool connected = false;
    for (const Json& step : request.at("steps")) {
        const std::string op = step.at("op");
        Json line = {{"op", op}, {"ok", true}};
        const double started = now_seconds();
        try {
            if (op == "connect") {
                ssh.connect();
                connected = true;
            } else if (op == "accept") {
                // Handled ahead of the connected check, since accepting a key is needed just when
                // connect has failed.
                if (!offer) throw std::runtime_error("no offer to accept");
                orvs::KnownHostsStore().accept(*offer);
            } else if (!connected) {
                // Skips the print below as well, so such a step leaves no line. A failed connect
                // followed by an exec gives one step line and then the trace.
                continue;
            } else if (op == "exec") {
                const auto result =
                    ssh.exec(step.at("command").get<std::string>(),
                             std::chrono::milliseconds(step.value("timeout_ms", 60000)));
                line["out_b64"] = b64(result.out);
                line["err_b64"] = b64(result.err);
                // Counts the raw bytes, not the base64 text: 3 bytes of output give 3 here and 4
                // characters in "out_b64".
                line["out_size"] = result.out.size();
                // A missing status or signal becomes null, which keeps it apart from an exit
                // status of 0.
                line["exit_status"] = result.exit_status ? Json(*result.exit_status) : Json();
                line["exit_signal"] = result.exit_signal ? Json(*result.exit_signal) : Json();
                line["succeeded"] = result.succeeded();
            } else if (op == "sftp_write") {
                // The default is octal, but JSON numbers are decimal, so a request for 0644 must
                // send 420.
                ssh.sftp_write(step.at("path"), unb64(step.value("b64", "")),
                               step.value("mode", 0644));
            } else if (op == "sftp_read") {
                line["b64"] = b64(ssh.sftp_read(step.at("path")));
            } else if (op == "sftp_list") {
                Json entries = Json::array();
                for (const auto& entry : ssh.sftp_list(step.at("path"))) {
                    entries.push_back(
                        {{"name", entry.name},
                         {"type", type_name(entry.type)},
                         {"size", entry.size ? Json(*entry.size) : Json()},
                         {"permissions", entry.permissions ? Json(*entry.permissions) : Json()}});
                }
                line["entries"] = entries;
            } else if (op == "sftp_remove") {
                ssh.sftp_remove(step.at("path"));
            } else if (op == "idle") {
                std::this_thread::sleep_for(std::chrono::milliseconds(step.value("ms", 0)));
            } else if (op == "forward_ping") {
                // Merges the ping's fields into the step's line. "ok" stays true unless something
                // throws, so a missing pong shows only in "pong".
                line.update(forward_ping(ssh, step));
            } else {
                throw std::runtime_error("unknown op " + op);
            }
        } catch (const orvs::SshError& error) {
            line["ok"] = false;
            line["kind"] = error.kind_name();
            line["text"] = error.what();
            if (const auto* sftp = dynamic_cast<const orvs::SftpError*>(&error)) {
                line["sftp_status"] = sftp->status();
            }
            if (const auto* unknown = dynamic_cast<const orvs::SshHostKeyUnknownError*>(&error)) {
                offer = unknown->offer();
                line["offer"] = offer_json(*offer);
            }
        } catch (const std::exception& error) {
            line["ok"] = false;
            line["kind"] = "Error";
            line["text"] = error.what();
        }
        line["seconds"] = now_seconds() - started;
        print(line);
    }
    print({{"trace", ssh.trace()}});
    return 0;
}

// Runs one device worker on its own thread while this thread serves the event loop. An unknown
// worker name returns 2 before any thread is started.
int run_worker(int argc, char** argv, const Json& request) {
    QCoreApplication app(argc, argv);
    if (request.contains("known_hosts_dir")) {
        orvs::KnownHostsStore::set_folder_override(request["known_hosts_dir"].get<std::string>());
    }
    QThread thread;
    orvs::DeviceSshWorker* worker = ssh_tool::make_worker(request);
    if (worker == nullptr) {
        print({{"signal", "error"}, {"text", "unknown worker"}});
        return 2;
    }
    worker->moveToThread(&thread);
    // The slots have the worker as their context object, so signals it emits from its own thread
    // are printed there directly, in the order of emission.
    ssh_tool::connect_signals(worker, [](const std::string& signal, Json args) {
        print({{"signal", signal}, {"t", now_seconds()}, {"args", std::move(args)}});
    });
    // Control passes along a chain: started calls run(), a result or failure quits the thread, and
    // the finished thread quits the application. The last signal comes from the other thread and
    // is therefore queued, so a worker that is done before exec() starts still ends the loop.
    QObject::connect(&thread, &QThread::started, worker, &orvs::DeviceSshWorker::run);
    QObject::connect(worker, &orvs::DeviceSshWorker::failed, &thread, &QThread::quit);
    ssh_tool::connect_result(worker, &thread);
    QObject::connect(&thread, &QThread::finished, &app, &QCoreApplication::quit);
    thread.start();
    app.exec();
    // The finished signal is emitted shortly before the thread is really gone; the worker is
    // deleted only after this join.
    thread.wait();
    delete worker;
    rusage usage{};
    // Linux gives ru_maxrss in KiB. It is the peak of the whole process, the embedded interpreter
    // included.
    getrusage(RUSAGE_SELF, &usage);
    print({{"signal", "ended"}, {"t", now_seconds()}, {"max_rss_kib", usage.ru_maxrss}});
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: ssh_tool client|worker < request.json\n";
        return 2;
    }
    // Reads to the end of input, so nothing starts until the writer closes its side.
    const std::string input((std::istreambuf_iterator<char>(std::cin)),
                            std::istreambuf_iterator<char>());
    const Json request = Json::parse(input);
    const std::string mode = argv[1];
    if (request.contains("log_dir")) {
        // The diagnostics log (libssh's warnings among its lines) goes to the test's folder.
        const std::string folder = request["log_dir"];
        orvs::set_storage_roots(orvs::StorageRoots{orvs::orvs_repo_root(), folder});
    }
    if (mode == "client") return run_client(request);
    if (mode == "worker") {
        // The player generator checks block functions with the embedded interpreter.
        orvs::EmbeddedPython python;
        // The interpreter lives in this block, so it is there until run_worker has joined its
        // thread.
        return run_worker(argc, argv, request);
    }
    if (mode == "local") {
        print(ssh_tool::local(request));
        return 0;
    }
    std::cerr << "unknown mode " << mode << "\n";
    return 2;
}
