// The debug stream's figures, one a line: one graph (an echo block for injects and a block that
// an inject starts and that then pushes 20,000 values onto a link) run as a local player reached
// over loopback TCP, and deployed on a test device of its own (scripts/device_lab.py) reached by
// RemotePlayerTestWorker through SSH.
//   loopback_inject_rtt_median_ms   1,000 injects, send_inject_link to the echo's link value
//   ssh_inject_rtt_median_ms, ssh_inject_rtt_p99_ms   the same through SSH
//   ssh_values_per_s, ssh_dropped   the 20,000 values of one inject through SSH
//   stop_ms                         request_stop to finished while connected
//   probe_24_unreachable_ms         the probe worker on 24 addresses without a host
// Run outside a lab session, it starts one for itself; where devices cannot run it prints
// "skipped: " and the reason.
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_lab.hpp"
#include "core/block_function_check.hpp"
#include "core/embedded_python.hpp"
#include "free_port.hpp"
#include "io/deploy.hpp"
#include "io/discovery.hpp"
#include "io/player_debug_stream.hpp"
#include "io/remote_player_test.hpp"
#include "io/ssh_client.hpp"
#include "player/codegen.hpp"
#include "storage/paths.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using orvs::Json;
using orvs::RuntimeValue;

// One inject is in flight at a time, so this is also the number of samples behind the median and
// the p99.
constexpr int INJECTS = 1000;
// Used twice: as the count injected into the burst block and as the total that ssh_dropped is
// reckoned from, so both stay in step.
constexpr int VALUES = 20000;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The id doubles as the title. The type defaults to "logic"; only the start block of the graph
// below passes another one.
Json block(const std::string& id, const std::vector<std::string>& inputs,
           const std::vector<std::string>& outputs, const std::string& code,
           const std::string& type = "logic") {
    return {{"id", id},         {"block_type", type}, {"title", id},
            {"inputs", inputs}, {"outputs", outputs}, {"code", code}};
}

Json wire(const std::string& id, const std::string& source, const std::string& source_port,
          const std::string& target, const std::string& target_port) {
    return {{"id", id},
            {"source_node_id", source},
            {"source_port", source_port},
            {"target_node_id", target},
            {"target_port", target_port}};
}

// Builds the one graph that both players run. The link ids "echo-out" and "burst-out" are the keys
// Seen::link sorts updates by, and "in_1" is the port the injects name, so renaming any of them
// here means renaming it there too; otherwise the waits run into their timeouts.
orvs::Project stream_graph() {
    // The injected number is the loop count: 20,000 makes the block push 0 to 19,999. The push
    // sits inside the loop so that each number goes out as an update of its own, and `or 0` turns
    // a missing input into no pushes at all.
    const std::string burst =
        "count = int(ctx.inputs.get('in_1') or 0)\n"
        "for i in range(count):\n"
        "    ctx.outputs['out_1'] = i\n"
        "    await ctx.push_outputs()\n";
    // The repeating idle keeps the player running between injects. The block's output "never" is
    // not assigned, which is what leaves the "hold" links empty.
    const std::string quiet = "async def idle():\n    pass\nawait repeat(1.0, idle)\n";
    // The "hold" links never carry a value: they keep the inject targets from being entry nodes.
    Json project = {
        {"version", "1.0"},
        {"name", "Stream bench"},
        {"meta", Json::object()},
        {"nodes",
         {block("start", {}, {"out_1"}, "", "init"), block("quiet", {"in_1"}, {"never"}, quiet),
          block("echo", {"in_1", "hold"}, {"out_1"},
                "ctx.outputs['out_1'] = ctx.inputs.get('in_1')"),
          block("burst", {"in_1", "hold"}, {"out_1"}, burst),
          block("sink", {"echo", "burst"}, {}, "pass")}},
        {"links",
         {wire("start-quiet", "start", "out_1", "quiet", "in_1"),
          wire("hold-echo", "quiet", "never", "echo", "hold"),
          wire("hold-burst", "quiet", "never", "burst", "hold"),
          wire("echo-out", "echo", "out_1", "sink", "echo"),
          wire("burst-out", "burst", "out_1", "sink", "burst")}}};
    return orvs::Project::from_dict(project);
}

// What the figures wait for: the echo's last value and the count of burst values.
struct Seen {
    // Guards the fields below: the thread that runs the stream writes them while the measuring
    // thread waits on them.
    std::mutex mutex;
    std::condition_variable changed;
    // Starts at -1, which no inject sends, so the first wait cannot be met before an echo has
    // arrived.
    std::int64_t echo = -1;
    int burst = 0;
    // Set when a value arrives here, not when the block pushed it; the rate ends at this time, so
    // the idle wait after the last value does not lower it.
    Clock::time_point last_burst;
    bool connected = false;
    bool finished = false;

    // Called on the stream's thread for each link update. An echo that is not an integer is
    // ignored, while a burst update counts whatever its value. Updates of other links change
    // nothing and merely wake the waiter, which tests its condition again.
    void link(const std::string& link_id, const RuntimeValue& value) {
        std::lock_guard lock(mutex);
        if (link_id == "echo-out" && value.kind() == RuntimeValue::Kind::Int) {
            echo = value.as_int();
        } else if (link_id == "burst-out") {
            ++burst;
            last_burst = Clock::now();
        }
        changed.notify_all();
    }
    // Takes a pointer to member, so one function sets either flag under the lock and wakes the
    // waiter.
    void mark(bool Seen::*flag) {
        std::lock_guard lock(mutex);
        this->*flag = true;
        changed.notify_all();
    }
    // Runs `done` with the mutex held, so the condition may read the fields directly but must not
    // call link, mark or wait, which would lock the same mutex again. It is tested before
    // sleeping, so an event that came before the call is not missed. Returns its last result,
    // false after a timeout.
    bool wait(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, done);
    }
};

using Inject = std::function<bool(const std::string& node, const RuntimeValue& value)>;

// Both figures are in milliseconds.
struct Rtt {
    double median = 0;
    double p99 = 0;
};

// Sends 1, 2, 3 and so on, each only after the echo of the one before. As the numbers differ, a
// late update of an earlier inject cannot pass for the current one. A refused inject or 10 s
// without the echo throws, so no figure is made from a partial series.
Rtt measure_rtt(Seen& seen, const Inject& inject) {
    std::vector<double> times;
    for (int i = 1; i <= INJECTS; ++i) {
        const auto start = Clock::now();
        if (!inject("echo", RuntimeValue::from_int(i))) throw std::runtime_error("inject failed");
        if (!seen.wait([&] { return seen.echo == i; }, std::chrono::seconds(10)))
            throw std::runtime_error("no echo of inject " + std::to_string(i));
        times.push_back(ms_since(start));
    }
    std::sort(times.begin(), times.end());
    // Picks from the sorted times without interpolation: with 1,000 samples the median is index
    // 500 and the p99 is index 990, which leaves nine slower samples above it.
    return {times[times.size() / 2], times[times.size() * 99 / 100]};
}

// A local player of the script on a free loopback port; killed by the destructor.
class LocalPlayer {
public:
    LocalPlayer(const std::string& script, int port) {
        // This is the child's whole environment; nothing is inherited from the bench. The pointers
        // in `env` point into these strings, so the vector must not change between here and the
        // spawn.
        std::vector<std::string> env_text{"PATH=/usr/bin:/bin", "PYTHONDONTWRITEBYTECODE=1",
                                          "ORVS_PLAYER_DEBUG_PORT=" + std::to_string(port)};
        std::vector<char*> env;
        for (std::string& entry : env_text) env.push_back(entry.data());
        env.push_back(nullptr);
        std::string python = "/usr/bin/python3";
        std::string path = script;
        char* args[] = {python.data(), path.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        // posix_spawn reports failure by its return value and may leave the pid undefined, so it
        // is set to -1 for the test below.
        if (posix_spawn(&pid_, args[0], &actions, nullptr, args, env.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        // Throwing here means the destructor does not run. That matters because kill with pid -1
        // would signal every process the user may signal.
        if (pid_ < 0) throw std::runtime_error("cannot start the local player");
    }
    ~LocalPlayer() {
        // The wait after the kill reaps the child, so that no zombie is left once the object is
        // gone.
        kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
    }

private:
    pid_t pid_ = -1;
};

// Starts the player and tries to connect until it listens, for about 30 s, then measures over the
// first connection that succeeds. The player outlives each client, since it is declared outside
// the loop.
double loopback_rtt_median(const std::string& script) {
    const int port = orvs::testing_support::free_loopback_port();
    LocalPlayer player(script, port);
    const auto give_up = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < give_up) {
        // Each attempt needs fresh state: a `finished` left over from a refused connection would
        // end the next wait at once.
        Seen seen;
        orvs::PlayerDebugHandlers handlers;
        handlers.connected = [&] { seen.mark(&Seen::connected); };
        handlers.link_wire_updated = [&](const std::string& id, const RuntimeValue& value) {
            seen.link(id, value);
        };
        orvs::PlayerDebugStreamClient client(
            std::make_unique<orvs::TcpDebugByteStream>("127.0.0.1", port), "127.0.0.1", port,
            orvs::Language::EN, handlers);
        // run() holds its thread until the stream ends, so it gets one of its own while this
        // thread injects and waits. Marking `finished` afterwards lets a failed connection end the
        // wait early instead of using up the 10 s.
        std::thread loop([&] {
            client.run();
            seen.mark(&Seen::finished);
        });
        seen.wait([&] { return seen.connected || seen.finished; }, std::chrono::seconds(10));
        if (!seen.connected) {
            loop.join();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        Rtt rtt;
        try {
            rtt = measure_rtt(seen, [&](const std::string& node, const RuntimeValue& value) {
                return client.send_inject_link(node, "in_1", value, false);
            });
        } catch (...) {
            // The thread must be joined before the exception leaves this scope: destroying a
            // joinable std::thread terminates the process.
            client.request_stop();
            loop.join();
            throw;
        }
        client.request_stop();
        loop.join();
        return rtt.median;
    }
    throw std::runtime_error("the local player never listened");
}

// Returns standard output alone and drops the exit status, so a failed command looks like one that
// printed little or nothing.
std::string shell_out(orvs::test::DeviceLab& lab, const orvs::test::LabDevice& device,
                      const std::string& command) {
    return lab.shell(device.name, command).out;
}

int run_bench(int argc, char** argv) {
    orvs::test::DeviceLab lab;
    const std::optional<orvs::test::LabDevice> booted = orvs_bench::device_or_skip(lab, "stream");
    if (!booted) return 0;
    const orvs::test::LabDevice& device = *booted;
    QCoreApplication app(argc, argv);
    QTemporaryDir folder;
    orvs_bench::trust_device(device, folder.path());

    const orvs::Project project = stream_graph();
    auto store = std::make_shared<orvs::EmptyModuleStore>();
    const std::string script = orvs::generate_device_deploy_script(
        project, *store, orvs::embedded_block_function_check(), orvs::Language::EN);
    const std::string script_path = folder.filePath("prog1.py").toStdString();
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the local player opens it.
    std::ofstream(script_path) << script;
    const double loopback_median = loopback_rtt_median(script_path);

    // The same graph deployed on the device by the deployment worker.
    const std::string login = "orv";
    const QString host = QString::fromStdString(device.address);
    const QString password = QString::fromStdString(device.password(login));
    {
        orvs::DeployOptions options{
            .module_store = store,
            .generate_script = [store](const orvs::Project& p, orvs::Language language) {
                return orvs::generate_expanded_deploy_script(
                    p, *store, orvs::embedded_block_function_check(), language);
            }};
        orvs::OrvDeviceDeployWorker deploy(host, device.port, QString::fromStdString(login),
                                           password, std::nullopt, project, "en", options);
        std::string failure;
        QObject::connect(&deploy, &orvs::OrvDeviceDeployWorker::failed, &deploy,
                         [&](const QString& text) { failure = text.toStdString(); });
        // Called directly, so the deployment runs on this thread and the failure text can be
        // tested as soon as it returns.
        deploy.run();
        if (!failure.empty()) throw std::runtime_error("deployment failed: " + failure);
    }
    const auto listen_by = Clock::now() + std::chrono::seconds(60);
    // Polls the device's listening TCP sockets five times a second at most. The port is spelled
    // out in the text searched for, so a player on another port would end in the exception after
    // 60 s.
    while (shell_out(lab, device, "ss -Htln").find("127.0.0.1:9799") == std::string::npos) {
        if (Clock::now() > listen_by) throw std::runtime_error("the player never listened");
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }

    // The slots below write to these two from the worker's thread, so the thread has to end before
    // they go out of scope.
    Seen seen;
    std::string failure;
    auto* worker =
        new orvs::RemotePlayerTestWorker(host, device.port, QString::fromStdString(login), password,
                                         project, orvs::DEFAULT_PLAYER_DEBUG_PORT, "en", store);
    // This thread never enters an event loop, so slots must run on the thread that emits. It also
    // keeps queueing delays out of the measured times.
    constexpr auto direct = Qt::DirectConnection;
    QObject::connect(
        worker, &orvs::RemotePlayerTestWorker::link_wire_updated, worker,
        [&](const QString& id, const RuntimeValue& value) { seen.link(id.toStdString(), value); },
        direct);
    QObject::connect(
        worker, &orvs::RemotePlayerTestWorker::connected, worker,
        [&] { seen.mark(&Seen::connected); }, direct);
    QObject::connect(
        worker, &orvs::RemotePlayerTestWorker::failed, worker,
        [&](const QString& text) { failure = text.toStdString(); }, direct);
    QObject::connect(
        worker, &orvs::RemotePlayerTestWorker::finished, worker,
        [&] { seen.mark(&Seen::finished); }, direct);
    QThread thread;
    worker->moveToThread(&thread);
    QObject::connect(&thread, &QThread::started, worker, &orvs::RemotePlayerTestWorker::run);
    // The QThread object belongs to this thread, which processes no events. A queued quit would
    // never be delivered, and thread.wait() would not return.
    QObject::connect(worker, &orvs::RemotePlayerTestWorker::finished, &thread, &QThread::quit,
                     direct);
    thread.start();
    // The order matters: the stop request leads to finished, which quits the thread; only after
    // the wait is it certain that nothing uses the worker, so that it can be deleted.
    const auto end_test = [&] {
        worker->request_stop();
        thread.wait();
        delete worker;
        lab.down(device.name);
    };
    // The wait also succeeds when the test finished without connecting, hence the second
    // condition. `failure` is read only after end_test has joined the thread that writes it.
    if (!seen.wait([&] { return seen.connected || seen.finished; }, std::chrono::seconds(60)) ||
        !seen.connected) {
        end_test();
        throw std::runtime_error("the device test did not connect: " + failure);
    }
    // The snapshot after the pong comes first; the figures start once the stream is quiet.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const Inject inject = [&](const std::string& node, const RuntimeValue& value) {
        return worker->send_inject_link(QString::fromStdString(node), "in_1", value, false);
    };
    Rtt ssh_rtt;
    int received = 0;
    double values_per_s = 0;
    try {
        ssh_rtt = measure_rtt(seen, inject);
        const auto start = Clock::now();
        if (!inject("burst", RuntimeValue::from_int(VALUES)))
            throw std::runtime_error("inject failed");
        // Done when all arrived, or when none came for 3 s.
        while (!seen.wait([&] { return seen.burst >= VALUES; }, std::chrono::seconds(3))) {
            std::lock_guard lock(seen.mutex);
            if (seen.burst == received) break;
            received = seen.burst;
        }
        std::lock_guard lock(seen.mutex);
        received = seen.burst;
        // The span runs from just before the inject to the last arrival, so it includes the
        // inject's own way to the block.
        values_per_s = received / std::chrono::duration<double>(seen.last_burst - start).count();
    } catch (...) {
        end_test();
        throw;
    }
    // The teardown is written out here so that only the time up to finished is counted, not the
    // join. From here on end_test must not be called, as it would delete the worker a second time.
    const auto stop_start = Clock::now();
    worker->request_stop();
    seen.wait([&] { return seen.finished; }, std::chrono::seconds(10));
    const double stop_ms = ms_since(stop_start);
    thread.wait();
    delete worker;

    QStringList unreachable;
    // Last octets 200 to 223, which makes the 24 hosts of the figure's name.
    for (int i = 200; i < 224; ++i) unreachable << QStringLiteral("10.213.0.%1").arg(i);
    orvs::DeviceLanTcpProbeWorker probe(unreachable);
    const auto probe_start = Clock::now();
    probe.run();
    const double probe_ms = ms_since(probe_start);
    lab.down(device.name);

    // Printed only after every measurement is done, so a run that throws on the way leaves no
    // partial set of figures.
    std::printf("loopback_inject_rtt_median_ms: %.2f\n", loopback_median);
    std::printf("ssh_inject_rtt_median_ms: %.2f\n", ssh_rtt.median);
    std::printf("ssh_inject_rtt_p99_ms: %.2f\n", ssh_rtt.p99);
    std::printf("ssh_values_per_s: %.0f\n", values_per_s);
    std::printf("ssh_dropped: %d\n", VALUES - received);
    std::printf("stop_ms: %.1f\n", stop_ms);
    std::printf("probe_24_unreachable_ms: %.0f\n", probe_ms);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    orvs::test::run_under_lab_session(argc, argv);
    // Declared outside the try block, so the interpreter outlives everything run_bench creates,
    // also when an exception unwinds it.
    orvs::EmbeddedPython python;
    try {
        return run_bench(argc, argv);
    } catch (const std::exception& error) {
        std::cerr << "bench_device_stream: " << error.what() << "\n";
        return 1;
    }
}
