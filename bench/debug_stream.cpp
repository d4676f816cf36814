// Figures of the player's debug stream: the player script under /usr/bin/python3 on loopback and
// the desktop's C++ client. A block pushes 20,000 distinct values onto a link as fast as the
// engine goes, started by a trigger file when no client is connected and by an inject when one
// is; three runs of each, alternating. Then 1,000 round trips of an inject into a block whose
// output comes back as a link value.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/block_function_check.hpp"
#include "core/diagnostics.hpp"
#include "core/embedded_python.hpp"
#include "free_port.hpp"
#include "io/player_debug_stream.hpp"
#include "player/codegen.hpp"
#include "storage/paths.hpp"

using namespace std::chrono;
using orvs::Json;
using orvs::RuntimeValue;

namespace {

// Must equal the 20000 written out in PUSHER_CODE: the rates and the dropped count are worked out
// from this constant, not from what the script reports.
constexpr int VALUES = 20000;
constexpr int ROUND_TRIPS = 1000;

// The pusher reports "pushed <run> <count> <seconds>"; the trigger file starts a run by itself.
constexpr const char* PUSHER_CODE = R"(
import os, time
run = int(ctx.inputs.get('in_1') or 0)
base = run * 1000000
start = time.perf_counter()
for i in range(20000):
    ctx.outputs['out_1'] = base + i
    await ctx.push_outputs()
ctx.log('pushed %d %d %.6f' % (run, 20000, time.perf_counter() - start))
)";

// The run number is in the file's name: "run-3" puts 3 on out_1. The file is removed before the
// output is set, so a later look does not start the same run again.
constexpr const char* TRIGGER_CODE = R"(
import os
async def look():
    for name in sorted(os.listdir(ctx.state.setdefault('dir', os.environ['BENCH_TRIGGER_DIR']))):
        if name.startswith('run-'):
            os.remove(os.path.join(ctx.state['dir'], name))
            ctx.outputs['out_1'] = int(name[4:])
await repeat(0.02, look)
)";

Json node(const std::string& id, const std::string& type, std::vector<std::string> inputs,
          std::vector<std::string> outputs, const std::string& code, bool commented = false) {
    return Json{
        {"id", id},           {"block_type", type}, {"title", id},           {"inputs", inputs},
        {"outputs", outputs}, {"code", code},       {"commented", commented}};
}

Json wire(const std::string& id, const std::string& from, const std::string& to,
          const std::string& port) {
    return Json{{"id", id},
                {"source_node_id", from},
                {"source_port", "out_1"},
                {"target_node_id", to},
                {"target_port", port}};
}

// The trigger's wire and an inject both feed the pusher's in_1, so the two ways of starting a run
// go through the same code. Client compares the link ids "values" and "echo-out" by name; rename
// them in both places.
orvs::Project bench_project() {
    // The sink is commented out: each value reaches the link and the stream, no chain runs.
    return orvs::Project::from_dict(Json{
        {"name", "bench"},
        {"nodes",
         {node("start", "init", {}, {"out_1"}, ""),
          node("trigger", "logic", {"in_1"}, {"out_1"}, TRIGGER_CODE),
          node("pusher", "logic", {"in_1"}, {"out_1"}, PUSHER_CODE),
          node("echo", "logic", {"in_1", "hold"}, {"out_1"},
               "ctx.outputs['out_1'] = ctx.inputs.get('in_1')"),
          node("sink", "logic", {"values", "echo"}, {}, "pass", true)}},
        {"links",
         {wire("start-trigger", "start", "trigger", "in_1"),
          wire("trigger-pusher", "trigger", "pusher", "in_1"), wire("hold", "sink", "echo", "hold"),
          wire("values", "pusher", "sink", "values"), wire("echo-out", "echo", "sink", "echo")}}});
}

// With an even count this is the upper of the two middle values. An empty list, as when no echo
// came back, gives 0.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

// For 1,000 trips and p = 0.99 the index is 990, the 991st smallest. The min keeps p = 1 inside
// the list, and the empty check must come first because size() - 1 would wrap around.
double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    if (v.empty()) return 0.0;
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// The player process and the "pushed" lines of its console.
class Player {
public:
    // The script gets the port and trigger folder through its environment, and PYTHONPATH is
    // removed so that it does not inherit this process's module path. Standard error is discarded;
    // wait_line reads standard output only. A failed start is not reported here but shows as a
    // timeout in the first wait_line.
    Player(const QString& script, int port, const QString& trigger_dir) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("ORVS_PLAYER_DEBUG_PORT", QString::number(port));
        env.insert("BENCH_TRIGGER_DIR", trigger_dir);
        env.remove("PYTHONPATH");
        process_.setProcessEnvironment(env);
        process_.setProcessChannelMode(QProcess::SeparateChannels);
        process_.setStandardErrorFile(QProcess::nullDevice());
        process_.start("/usr/bin/python3", {script});
        process_.waitForStarted(10000);
    }
    // The process is killed and waited for, so that it has ended before process_ is destroyed.
    ~Player() {
        process_.kill();
        process_.waitForFinished(5000);
    }

    // Waits for a console line matching the pattern; the first group's captures.
    std::smatch wait_line(const std::regex& pattern, milliseconds timeout) {
        const auto deadline = steady_clock::now() + timeout;
        while (steady_clock::now() < deadline) {
            // Only whole lines are taken, so a pattern never meets half a line.
            while (process_.canReadLine()) {
                const std::string line = process_.readLine().trimmed().toStdString();
                lines_.push_back(line);
            }
            // Scanning resumes after the last match, so a line is returned at most once. That is
            // how two calls with the same pattern get the lines of two successive runs.
            for (std::size_t i = scanned_; i < lines_.size(); ++i) {
                std::smatch m;
                if (std::regex_search(lines_[i], m, pattern)) {
                    scanned_ = i + 1;
                    // A smatch points into the string it searched, and lines_ may move its strings
                    // as it grows. The match is therefore repeated on the member copy, which keeps
                    // the result valid until the next call that finds a line.
                    found_ = lines_[i];
                    std::regex_search(found_, m, pattern);
                    return m;
                }
            }
            scanned_ = lines_.size();
            // No event loop runs here, so this wait is what brings in new output; its 50 ms limit
            // lets the deadline be checked again.
            process_.waitForReadyRead(50);
        }
        throw std::runtime_error("the player did not print the line in time");
    }

private:
    QProcess process_;
    std::vector<std::string> lines_;
    std::size_t scanned_ = 0;
    std::string found_;
};

// The client in its thread, counting values per run and waiting for echoes.
class Client {
public:
    // Sets up the handlers, starts the client's thread and blocks until the stream is connected
    // and a "pong" line has come, or 10 seconds have passed. A timeout is not reported. The
    // handlers capture this and share their fields with the calling thread, hence the lock in
    // each.
    Client(int port, const std::string& token) {
        orvs::PlayerDebugHandlers handlers;
        handlers.connected = [this] {
            std::lock_guard lock(mutex_);
            connected_ = true;
            changed_.notify_all();
        };
        handlers.log_plain = [this](const std::string& text) {
            static const std::regex refused(R"(could not pass on (\d+) message)");
            std::smatch m;
            std::lock_guard lock(mutex_);
            // Adds up the counts in the messages: "could not pass on 12 message" adds 12.
            if (std::regex_search(text, m, refused)) told_dropped_ += std::stoi(m[1]);
            if (text.find("pong") == std::string::npos) return;
            ponged_ = true;
            changed_.notify_all();
        };
        handlers.log_category = [this](const std::string& message, const std::string&) {
            static const std::regex pushed(R"(pushed (\d+) \d+ ([0-9.]+))");
            std::smatch m;
            if (!std::regex_search(message, m, pushed)) return;
            std::lock_guard lock(mutex_);
            // "pushed 2 20000 0.512000" stores 0.512 seconds under run 2; the count in the middle
            // is not captured.
            pushed_[std::stoi(m[1])] = std::stod(m[2]);
            changed_.notify_all();
        };
        handlers.link_wire_updated = [this](const std::string& link, const RuntimeValue& value) {
            if (value.kind() != RuntimeValue::Kind::Int) return;
            std::lock_guard lock(mutex_);
            if (link == "values") {
                // The pusher sends run * 1000000 + i with i below 20000, so the division gives
                // back the run: 3000042 counts for run 3. No notify is needed, as no wait depends
                // on these counts.
                ++values_[static_cast<int>(value.as_int() / 1000000)];
            } else if (link == "echo-out") {
                last_echo_ = value.as_int();
                changed_.notify_all();
            }
        };
        client_ = std::make_unique<orvs::PlayerDebugStreamClient>(
            std::make_unique<orvs::TcpDebugByteStream>("127.0.0.1", port), "127.0.0.1", port,
            orvs::Language::EN, handlers, token);
        // Started last, when the client and the fields used by its handlers exist.
        thread_ = std::thread([this] { client_->run(); });
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 10s, [this] { return connected_ && ponged_; });
    }
    ~Client() {
        // The stop request must come before the join, which waits for run() to return. The join in
        // turn must finish before the fields the handlers use are destroyed.
        client_->request_stop();
        thread_.join();
    }

    // For the pusher the value is the run number; for "echo" it is the value expected back on the
    // link.
    bool inject(int value, const char* node = "pusher") {
        return client_->send_inject_link(node, "in_1", RuntimeValue::from_int(value), false);
    }
    // Seconds the pusher took for that run, once its log line came (0 when it did not).
    double wait_pushed(int run) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 5s, [&] { return pushed_.count(run) > 0; });
        // The lookup is guarded by count, so a run that never reported gets no entry.
        return pushed_.count(run) ? pushed_[run] : 0.0;
    }
    int delivered(int run) {
        std::lock_guard lock(mutex_);
        // A run with no values received reads as 0, because the map creates the missing entry.
        return values_[run];
    }
    // Messages the player said it could not pass on.
    int told_dropped() {
        std::lock_guard lock(mutex_);
        return told_dropped_;
    }
    bool wait_echo(std::int64_t value) {
        std::unique_lock lock(mutex_);
        // The condition is tested before waiting, so an echo that arrived between the inject and
        // this call is not missed. Only the latest echo is kept, so callers must wait for one
        // value before injecting the next.
        return changed_.wait_for(lock, 5s, [&] { return last_echo_ == value; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool connected_ = false;
    bool ponged_ = false;
    std::map<int, double> pushed_;
    std::map<int, int> values_;
    // Starts at -1 because the round trips begin with 0; starting at 0 would satisfy the first
    // wait before its echo came.
    std::int64_t last_echo_ = -1;
    int told_dropped_ = 0;
    std::unique_ptr<orvs::PlayerDebugStreamClient> client_;
    std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    orvs::set_storage_roots(orvs::StorageRoots{orvs::orvs_repo_root(), dir.path().toStdString()});
    orvs::append_log_line("bench_debug_stream started");
    orvs::set_storage_roots(std::nullopt);
    orvs::EmbeddedPython python;

    const std::string script_path = dir.path().toStdString() + "/prog1.py";
    {
        // The inner scope closes the file, so the script is completely written before the player
        // starts.
        std::ofstream out(script_path, std::ios::binary);
        out << orvs::generate_device_deploy_script(bench_project(), orvs::EmptyModuleStore(),
                                                   orvs::embedded_block_function_check());
    }
    // The token a deployment puts beside the script.
    const std::string token = "bench-debug-stream-token";
    std::ofstream(dir.path().toStdString() + "/" + std::string(orvs::PLAYER_DEBUG_TOKEN_NAME))
        << token << "\n";
    const QString trigger_dir = dir.path() + "/triggers";
    // The folder must exist before the player runs, since the trigger block lists it.
    QDir().mkpath(trigger_dir);
    const int port = orvs::testing_support::free_loopback_port();
    Player player(QString::fromStdString(script_path), port, trigger_dir);
    player.wait_line(std::regex("ORVS TCP-debug: listen"), 20s);

    const std::regex pushed(R"(^\[pusher\] pushed (\d+) \d+ ([0-9.]+)$)");
    std::vector<double> without, with;
    int last_delivered = 0;
    int told_dropped = 0;
    for (int round = 0; round < 3; ++round) {
        // Runs without a client are numbered 1, 3, 5 and those with one 2, 4, 6, so no two share a
        // number in the client's maps.
        const int alone = 1 + 2 * round;
        // Only the name matters to the trigger block; the content is never read.
        std::ofstream(trigger_dir.toStdString() + "/run-" + std::to_string(alone)).put('x');
        std::smatch m = player.wait_line(pushed, 30s);
        without.push_back(VALUES / std::stod(m[2]));

        const int watched = 2 + 2 * round;
        // Lives for the rest of this round only; its destructor stops the client before the next
        // round's run without one.
        Client client(port, token);
        client.inject(watched);
        // the player's console has the run's time whatever the stream delivered
        m = player.wait_line(pushed, 30s);
        with.push_back(VALUES / std::stod(m[2]));
        // The result is not used: the call holds the round until the pusher's log line has come
        // through the stream, or 5 seconds at most, before the values are counted.
        client.wait_pushed(watched);
        std::this_thread::sleep_for(300ms);  // the last values on their way
        // Overwritten each round while told_dropped adds up, so "delivered" and "dropped" describe
        // the third watched run and the told figure covers all three.
        last_delivered = client.delivered(watched);
        told_dropped += client.told_dropped();
    }

    std::vector<double> trips;
    {
        Client client(port, token);
        for (int i = 0; i < ROUND_TRIPS; ++i) {
            const auto t0 = steady_clock::now();
            client.inject(i, "echo");
            // A trip without an echo within 5 seconds is left out of the times; inject_round_trips
            // below 1,000 shows that it happened.
            if (!client.wait_echo(i)) continue;
            trips.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
        }
    }

    const double alone = median(without);
    const double watched = median(with);
    std::printf("engine_values_per_s_no_client: %.0f\n", alone);
    std::printf("engine_values_per_s_client: %.0f\n", watched);
    std::printf("engine_ratio: %.3f\n", alone > 0 ? watched / alone : 0.0);
    std::printf("delivered: %d\n", last_delivered);
    // Counts every value that did not arrive, whether or not the player reported it.
    std::printf("dropped: %d\n", VALUES - last_delivered);
    std::printf("dropped_and_told_in_3_runs: %d\n", told_dropped);
    std::printf("inject_rtt_median_ms: %.3f\n", median(trips));
    std::printf("inject_rtt_p99_ms: %.3f\n", percentile(trips, 0.99));
    std::printf("inject_round_trips: %zu\n", trips.size());
    return 0;
}
