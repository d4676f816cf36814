// Figures of the desktop run host, a run in an engine process: how many events per second a
// running graph gets into the C++ event queue, how long a peek from the interface thread takes
// while the graph runs, and how long a small project takes from the start of the run to
// FINISHED.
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
#include "core/engine_process.hpp"
#include "core/runtime_worker.hpp"
#include "models/project.hpp"

using namespace std::chrono;
using orvs::Json;
using orvs::RuntimeUiEventKind;

namespace {

// Title and id are the same, so the "[burst] event" text that measure_throughput() looks for fits
// whichever of them the log prefix is taken from.
Json logic_node(const std::string& id, const std::vector<std::string>& inputs,
                const std::vector<std::string>& outputs, const std::string& code) {
    return Json{{"id", id},         {"block_type", "logic"}, {"title", id},
                {"inputs", inputs}, {"outputs", outputs},    {"code", code}};
}

Json project_of(std::vector<Json> nodes, std::vector<Json> links = {}) {
    return Json{{"name", "bench"}, {"nodes", nodes}, {"links", links}, {"meta", Json::object()}};
}

// Owns one run: the event queue, the worker and the thread it works on. Construction does not
// start anything, so a caller can read the clock just before start(). The state file is named
// after the process id, so two benchmark processes do not share it, but runs within one process do
// and must follow one another.
class Run {
public:
    explicit Run(const Json& project)
        : queue_(std::make_shared<orvs::RuntimeUiQueue>()),
          state_path_(std::filesystem::temp_directory_path() /
                      ("orvs_bench_" + std::to_string(::getpid()) + "_runtime_db.json")),
          worker_(std::make_unique<orvs::RuntimeWorker>(
              orvs::Project::from_dict(project),
              orvs::RuntimeRunOptions{.node_timeout_sec = 0.0,
                                      .state_db_path = state_path_.string(),
                                      .prepare_in_worker = true,
                                      .language = orvs::Language::EN,
                                      .ui_queue = queue_})) {
        // After the move, run() executes on thread_ when started() fires, so start() returns at
        // once and the caller is free to drain the queue.
        worker_->moveToThread(&thread_);
        QObject::connect(&thread_, &QThread::started, worker_.get(), &orvs::RuntimeWorker::run);
    }
    ~Run() {
        // The order matters: quit() only ends the thread's event loop, which cannot happen while
        // run() is still busy, so the stop request goes first. wait() then holds until the thread
        // has ended, because destroying a running QThread aborts the program.
        worker_->request_stop();
        thread_.quit();
        thread_.wait();
        // Done after the thread has ended, so the worker no longer uses the path. A file that does
        // not exist is not an error here.
        std::filesystem::remove(state_path_);
    }
    void start() { thread_.start(); }
    orvs::RuntimeWorker& worker() { return *worker_; }
    orvs::RuntimeUiQueue& queue() { return *queue_; }

private:
    // Members are initialised in the order of declaration. The queue and the path must stay above
    // worker_, whose options read both.
    std::shared_ptr<orvs::RuntimeUiQueue> queue_;
    std::filesystem::path state_path_;
    std::unique_ptr<orvs::RuntimeWorker> worker_;
    QThread thread_;
};

// An error counts as an end too, so the loops that wait for one do not hang on a failed run.
bool is_terminal(RuntimeUiEventKind kind) {
    return kind == RuntimeUiEventKind::FINISHED || kind == RuntimeUiEventKind::STOPPED ||
           kind == RuntimeUiEventKind::ERROR;
}

// Block code that reports `count` log lines and link values, yielding to the loop every 100.
std::string burst_code(int count) {
    // The loop yields at 0, 100, 200 and so on, so 200,000 lines give 2,000 yields.
    return "import asyncio\n"
           "for i in range(" +
           std::to_string(count) +
           "):\n"
           "    ctx.log('event')\n"
           "    if i % 100 == 0:\n"
           "        await asyncio.sleep(0)\n";
}

// The rate runs from the first matching event to the last, which leaves the start of the engine
// out. With 200,000 events seen between 1.0 s and 3.0 s, the result is 100,000 per second.
double measure_throughput(int count) {
    Run run(project_of({logic_node("burst", {}, {}, burst_code(count))}));
    std::size_t events = 0;
    steady_clock::time_point first{}, last{};
    run.start();
    bool done = false;
    while (!done) {
        auto batch = orvs::drain_runtime_ui_queue(run.queue(), 1 << 30);
        // One time is taken for the whole batch, right after the drain, so the cost of walking
        // through the events does not shift it.
        const auto now = steady_clock::now();
        for (const auto& e : batch) {
            // The kind is checked first, so the first argument is read only from log events. The
            // text check leaves out log lines that the block did not write.
            if (e.kind() == RuntimeUiEventKind::LOG && e.args()[0].as_string() == "[burst] event") {
                if (events == 0) first = now;
                ++events;
                last = now;
            }
            // Only sets the flag, so the rest of the batch is still counted.
            if (is_terminal(e.kind())) done = true;
        }
        // Sleeps only when nothing was waiting; while events keep coming, the queue is drained
        // without a pause.
        if (batch.empty()) std::this_thread::sleep_for(microseconds(200));
    }
    const double seconds = duration<double>(last - first).count();
    // If all events came in one batch, both times are equal, and 0 is returned instead of dividing
    // by zero.
    return seconds > 0 ? events / seconds : 0.0;
}

// Drops every event until a terminal one arrives. The 1 ms sleep limits how finely the run times
// below can be told apart, and there is no time limit.
void wait_for_end(Run& run) {
    while (true) {
        bool done = false;
        for (const auto& e : orvs::drain_runtime_ui_queue(run.queue(), 1 << 30)) {
            done = done || is_terminal(e.kind());
        }
        if (done) return;
        std::this_thread::sleep_for(milliseconds(1));
    }
}

struct PeekFigures {
    double median_ms;
    double p99_ms;
    // Peeks whose answer was not an integer. Their times are still part of the two latency
    // figures.
    int misses;
};

PeekFigures measure_peeks(int peeks) {
    // A graph that keeps producing events while the interface thread peeks.
    Run run(project_of({logic_node("value", {}, {"out_1"}, "ctx.outputs['out_1'] = 42"),
                        logic_node("burst", {}, {}, burst_code(100000000))}));
    run.start();
    // Waits until the first block has produced its 42, so the start of the engine does not count
    // as missed peeks. Draining here keeps the queue from piling up.
    while (run.worker().peek_output_port("value", "out_1").is_none()) {
        orvs::drain_runtime_ui_queue(run.queue(), 1 << 30);
        std::this_thread::sleep_for(milliseconds(5));
    }
    std::vector<double> latencies;
    latencies.reserve(peeks);
    int misses = 0;
    for (int i = 0; i < peeks; ++i) {
        const auto t0 = steady_clock::now();
        const auto value = run.worker().peek_output_port("value", "out_1");
        latencies.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
        if (value.kind() != orvs::RuntimeValue::Kind::Int) ++misses;
        // Outside the timed part, and needed in each round because the burst block keeps adding
        // events.
        orvs::drain_runtime_ui_queue(run.queue(), 1 << 30);
    }
    std::sort(latencies.begin(), latencies.end());
    // The burst has 100 million lines, so the run is stopped rather than left to finish.
    run.worker().request_stop();
    wait_for_end(run);
    // With 2,000 sorted latencies these are the elements at 1000 and 1980. At least one peek is
    // needed, or the indexes would point at nothing.
    return {latencies[latencies.size() / 2], latencies[latencies.size() * 99 / 100], misses};
}

// A chain of ten blocks, each passing its input on plus one.
double measure_run_to_finished_ms(bool cold = false) {
    std::vector<Json> nodes{logic_node("b0", {}, {"out_1"}, "ctx.outputs['out_1'] = 0")};
    std::vector<Json> links;
    for (int i = 1; i < 10; ++i) {
        const std::string id = "b" + std::to_string(i);
        nodes.push_back(
            logic_node(id, {"in_1"}, {"out_1"}, "ctx.outputs['out_1'] = ctx.inputs['in_1'] + 1"));
        // Link i joins b(i-1) to b(i), so ten blocks get nine links and b9 ends with the value 9.
        links.push_back(Json{{"id", "l" + std::to_string(i)},
                             {"source_node_id", "b" + std::to_string(i - 1)},
                             {"source_port", "out_1"},
                             {"target_node_id", id},
                             {"target_port", "in_1"}});
    }
    std::vector<double> times;
    for (int round = 0; round < 7; ++round) {
        // A user presses Play a while after the last run ended.
        std::this_thread::sleep_for(milliseconds(500));
        if (cold) {
            // Two names of one interpreter, in turn: no process started ahead fits the run.
            static const auto python = orvs::engine_python_executable();
            // Even rounds use the resolved path and odd rounds the path as first read. That path
            // is static because a fresh read in a later round would return what this call had set.
            orvs::set_engine_python_executable(round % 2 ? python
                                                         : std::filesystem::canonical(python));
        }
        // Built before the clock starts, so parsing the project and creating the worker are not
        // counted. It is destroyed at the end of the round, after the time is stored, so the
        // teardown is not counted either.
        Run run(project_of(nodes, links));
        const auto t0 = steady_clock::now();
        run.start();
        wait_for_end(run);
        times.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
    }
    // Clears the path that the cold rounds set, so it does not carry over to later runs.
    orvs::set_engine_python_executable({});
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    // Declared first, so the interpreter exists before the Qt application and is destroyed after
    // it.
    orvs::EmbeddedPython python;
    QCoreApplication app(argc, argv);
    std::vector<double> rates;
    for (int round = 0; round < 5; ++round) rates.push_back(measure_throughput(200000));
    std::sort(rates.begin(), rates.end());
    // The rates are sorted, so the middle one of five is the median, and one slow round does not
    // move it much.
    std::printf("engine_process_events_per_s: %.0f\n", rates[rates.size() / 2]);
    const PeekFigures peeks = measure_peeks(2000);
    std::printf("engine_process_peek_median_ms: %.3f\n", peeks.median_ms);
    std::printf("engine_process_peek_p99_ms: %.3f\n", peeks.p99_ms);
    std::printf("engine_process_peeks_without_answer: %d\n", peeks.misses);
    std::printf("engine_process_run_to_finished_ms: %.1f\n", measure_run_to_finished_ms());
    std::printf("engine_process_cold_run_to_finished_ms: %.1f\n", measure_run_to_finished_ms(true));
    return 0;
}
