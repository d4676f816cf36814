// Figures of the desktop run host: how many events per second a running graph gets into the
// C++ event queue, and how long a peek from the interface thread takes while the graph runs.
#include <unistd.h>

#include <QCoreApplication>
#include <QThread>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/embedded_python.hpp"
#include "core/runtime_worker.hpp"
#include "models/project.hpp"

using namespace std::chrono;
using orvs::Json;
using orvs::RuntimeUiEventKind;

namespace {

Json logic_node(const std::string& id, const std::vector<std::string>& inputs,
                const std::vector<std::string>& outputs, const std::string& code) {
    return Json{{"id", id},         {"block_type", "logic"}, {"title", id},
                {"inputs", inputs}, {"outputs", outputs},    {"code", code}};
}

Json project_of(std::vector<Json> nodes, std::vector<Json> links = {}) {
    return Json{{"name", "bench"}, {"nodes", nodes}, {"links", links}, {"meta", Json::object()}};
}

class Run {
public:
    Run(const Json& project, bool keep_alive)
        : queue_(std::make_shared<orvs::RuntimeUiQueue>()),
          state_path_(std::filesystem::temp_directory_path() /
                      ("orvs_bench_" + std::to_string(::getpid()) + "_runtime_db.json")),
          worker_(std::make_unique<orvs::RuntimeWorker>(
              orvs::Project::from_dict(project),
              orvs::RuntimeRunOptions{.node_timeout_sec = 0.0,
                                      .state_db_path = state_path_.string(),
                                      .debug_keep_alive_on_finish = keep_alive,
                                      .prepare_in_worker = true,
                                      .language = orvs::Language::EN,
                                      .ui_queue = queue_})) {
        worker_->moveToThread(&thread_);
        QObject::connect(&thread_, &QThread::started, worker_.get(), &orvs::RuntimeWorker::run);
    }
    ~Run() {
        worker_->request_stop();
        thread_.quit();
        thread_.wait();
        std::filesystem::remove(state_path_);
    }
    void start() { thread_.start(); }
    orvs::RuntimeWorker& worker() { return *worker_; }
    orvs::RuntimeUiQueue& queue() { return *queue_; }

private:
    std::shared_ptr<orvs::RuntimeUiQueue> queue_;
    std::filesystem::path state_path_;
    std::unique_ptr<orvs::RuntimeWorker> worker_;
    QThread thread_;
};

bool is_terminal(RuntimeUiEventKind kind) {
    return kind == RuntimeUiEventKind::FINISHED || kind == RuntimeUiEventKind::STOPPED ||
           kind == RuntimeUiEventKind::ERROR;
}

// Block code that reports `count` log lines and link values, yielding to the loop every 100.
std::string burst_code(int count) {
    return "import asyncio\n"
           "for i in range(" +
           std::to_string(count) +
           "):\n"
           "    ctx.log('event')\n"
           "    if i % 100 == 0:\n"
           "        await asyncio.sleep(0)\n";
}

void measure_throughput(int count) {
    Run run(project_of({logic_node("burst", {}, {}, burst_code(count))}), false);
    std::size_t events = 0;
    steady_clock::time_point first{}, last{};
    run.start();
    bool done = false;
    while (!done) {
        auto batch = orvs::drain_runtime_ui_queue(run.queue(), 1 << 30);
        const auto now = steady_clock::now();
        for (const auto& e : batch) {
            if (e.kind() == RuntimeUiEventKind::LOG && e.args()[0].as_string() == "[burst] event") {
                if (events == 0) first = now;
                ++events;
                last = now;
            }
            if (is_terminal(e.kind())) done = true;
        }
        if (batch.empty()) std::this_thread::sleep_for(microseconds(200));
    }
    const double seconds = duration<double>(last - first).count();
    std::printf("events into the C++ queue: %zu in %.3f s = %.0f events/s\n", events, seconds,
                seconds > 0 ? events / seconds : 0.0);
}

void measure_peeks(int peeks) {
    // A graph that keeps producing events while the interface thread peeks.
    Run run(project_of({logic_node("value", {}, {"out_1"}, "ctx.outputs['out_1'] = 42"),
                        logic_node("burst", {}, {}, burst_code(100000000))}),
            false);
    run.start();
    // Wait for the graph to run.
    while (run.worker().peek_output_port("value", "out_1").is_none()) {
        orvs::drain_runtime_ui_queue(run.queue(), 1 << 30);
        std::this_thread::sleep_for(milliseconds(5));
    }
    std::vector<double> latencies;
    latencies.reserve(peeks);
    int misses = 0;
    std::size_t drained = 0;
    const auto start = steady_clock::now();
    for (int i = 0; i < peeks; ++i) {
        const auto t0 = steady_clock::now();
        const auto value = run.worker().peek_output_port("value", "out_1");
        latencies.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
        if (value.kind() != orvs::RuntimeValue::Kind::Int) ++misses;
        drained += orvs::drain_runtime_ui_queue(run.queue(), 1 << 30).size();
    }
    const double seconds = duration<double>(steady_clock::now() - start).count();
    std::sort(latencies.begin(), latencies.end());
    std::printf(
        "peek while the graph runs: median %.3f ms, p90 %.3f ms, max %.3f ms "
        "(%d peeks, %d without an answer; %.0f events/s meanwhile)\n",
        latencies[latencies.size() / 2], latencies[latencies.size() * 9 / 10], latencies.back(),
        peeks, misses, drained / seconds);
    run.worker().request_stop();
    while (true) {
        bool done = false;
        for (const auto& e : orvs::drain_runtime_ui_queue(run.queue(), 1 << 30)) {
            done = done || is_terminal(e.kind());
        }
        if (done) break;
        std::this_thread::sleep_for(milliseconds(2));
    }
}

}  // namespace

int main(int argc, char** argv) {
    orvs::EmbeddedPython python;
    QCoreApplication app(argc, argv);
    measure_throughput(200000);
    measure_peeks(2000);
    return 0;
}
