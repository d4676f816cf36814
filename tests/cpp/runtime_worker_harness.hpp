/*
 * Runs one project in a background RuntimeWorker and lets a test wait for and inspect what it
 * reports; small builders make the project's JSON. The run starts in the constructor, and its
 * events gather in the shared queue until a waiting method drains them into events_. The
 * inspecting methods read only that list, so they show nothing that has not been drained yet.
 * events_ has no lock, so waiting and inspecting belong on one thread.
 */
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <QThread>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime_worker.hpp"
#include "models/project.hpp"

// One local run as the window makes it: a RuntimeWorker moved to its own QThread, reporting
// into a RuntimeUiQueue that the test drains like the window's timer does.
class WorkerRun {
public:
    explicit WorkerRun(const orvs::Json& project_json, bool debug_keep_alive = false,
                       orvs::Language language = orvs::Language::RU)
        : queue_(std::make_shared<orvs::RuntimeUiQueue>()),
          state_path_(fresh_state_path()),
          worker_(std::make_unique<orvs::RuntimeWorker>(
              orvs::Project::from_dict(project_json),
              orvs::RuntimeRunOptions{.test_mode = true,
                                      .state_db_path = state_path_.string(),
                                      .debug_keep_alive_on_finish = debug_keep_alive,
                                      .prepare_in_worker = true,
                                      .language = language,
                                      .ui_queue = queue_})) {
        // The move comes before start(): a slot runs in the thread its object lives in, so without
        // it run() would be posted to the test's own thread.
        worker_->moveToThread(&thread_);
        QObject::connect(&thread_, &QThread::started, worker_.get(), &orvs::RuntimeWorker::run);
        thread_.start();
    }

    ~WorkerRun() {
        // A run still going is asked to stop and given 20 seconds to report its end. After that
        // the thread is joined with no limit, because a QThread must not be destroyed while it
        // runs.
        worker_->request_stop();
        wait_for_end(std::chrono::seconds(20));
        thread_.quit();
        thread_.wait();
        // The error_code form keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        std::filesystem::remove(state_path_, ec);
    }

    orvs::RuntimeWorker& worker() { return *worker_; }
    const std::vector<orvs::RuntimeUiEvent>& events() const { return events_; }

    static bool is_terminal(orvs::RuntimeUiEventKind kind) {
        return kind == orvs::RuntimeUiEventKind::FINISHED ||
               kind == orvs::RuntimeUiEventKind::STOPPED || kind == orvs::RuntimeUiEventKind::ERROR;
    }

    // Drains until `pred` holds for an event drained so far (true) or the time is up (false).
    template <class Pred>
    bool wait_until(Pred pred, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        // Starts at zero on each call, so events drained by earlier waits count too. With five
        // events already held, those five are tested first, and a wait for something that has
        // already happened returns at once.
        std::size_t checked = 0;
        while (true) {
            for (auto& event : orvs::drain_runtime_ui_queue(*queue_)) events_.push_back(event);
            for (; checked < events_.size(); ++checked) {
                if (pred(events_[checked])) return true;
            }
            // Checked after draining and testing, so even a zero timeout makes one full pass.
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    // Takes up to `limit` events from the queue without keeping them.
    std::vector<orvs::RuntimeUiEvent> take_events(int limit) {
        // Events taken here never reach events_, so the waits and counts miss them. If the
        // terminal event is taken this way, wait_for_end can only time out.
        return orvs::drain_runtime_ui_queue(*queue_, limit);
    }

    bool wait_for_end(std::chrono::milliseconds timeout) {
        // A successful end is remembered; a timeout is not, so a later call may wait again.
        if (ended_) return true;
        ended_ = wait_until([](const orvs::RuntimeUiEvent& e) { return is_terminal(e.kind()); },
                            timeout);
        if (ended_) {
            // As the window does on a terminal event: the runtime thread is asked to quit.
            thread_.quit();
            thread_.wait();
            // With the thread finished, this last drain collects what was queued behind the
            // terminal event.
            for (auto& event : orvs::drain_runtime_ui_queue(*queue_)) events_.push_back(event);
        }
        return ended_;
    }

    bool wait_for_log(const std::string& part, std::chrono::milliseconds timeout) {
        return wait_until(
            [&](const orvs::RuntimeUiEvent& e) {
                return e.kind() == orvs::RuntimeUiEventKind::LOG &&
                       e.args().at(0).as_string().find(part) != std::string::npos;
            },
            timeout);
    }

    // Every event in a readable form, for failure messages.
    std::string dump() const {
        std::string out;
        for (const auto& e : events_) {
            out += std::string(orvs::runtime_ui_event_kind_value(e.kind()));
            for (const auto& a : e.args()) out += " | " + orvs::runtime_value_printed(a);
            out += "\n";
        }
        return out;
    }

    std::vector<orvs::RuntimeUiEventKind> kinds() const {
        std::vector<orvs::RuntimeUiEventKind> out;
        for (const auto& e : events_) out.push_back(e.kind());
        return out;
    }

    int count(orvs::RuntimeUiEventKind kind) const {
        int n = 0;
        for (const auto& e : events_) n += e.kind() == kind;
        return n;
    }

    // The (message, category) of every LOG event.
    std::vector<std::pair<std::string, std::string>> logs() const {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& e : events_) {
            if (e.kind() == orvs::RuntimeUiEventKind::LOG) {
                out.emplace_back(e.args().at(0).as_string(), e.args().at(1).as_string());
            }
        }
        return out;
    }

private:
    static std::filesystem::path fresh_state_path() {
        // The process id separates test processes and the counter separates runs within one. The
        // second run of process 4120 gets orvs_host_test_4120_1_runtime_db.json.
        static std::atomic<int> counter{0};
        return std::filesystem::temp_directory_path() /
               ("orvs_host_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) +
                "_runtime_db.json");
    }

    // Declaration order matters: the queue and path are ready before worker_ is built from them,
    // and thread_ is destroyed before worker_.
    std::shared_ptr<orvs::RuntimeUiQueue> queue_;
    std::filesystem::path state_path_;
    std::unique_ptr<orvs::RuntimeWorker> worker_;
    QThread thread_;
    std::vector<orvs::RuntimeUiEvent> events_;
    bool ended_ = false;
};

// The id doubles as the title, and wire() refers to nodes by this id.
inline orvs::Json logic_node(const std::string& id, const std::vector<std::string>& inputs,
                             const std::vector<std::string>& outputs, const std::string& code) {
    return orvs::Json{{"id", id},         {"block_type", "logic"}, {"title", id},
                      {"inputs", inputs}, {"outputs", outputs},    {"code", code}};
}

inline orvs::Json wire(const std::string& id, const std::string& source,
                       const std::string& source_port, const std::string& target,
                       const std::string& target_port) {
    return orvs::Json{{"id", id},
                      {"source_node_id", source},
                      {"source_port", source_port},
                      {"target_node_id", target},
                      {"target_port", target_port}};
}

inline orvs::Json project_of(std::vector<orvs::Json> nodes, std::vector<orvs::Json> links = {},
                             const std::string& name = "test") {
    return orvs::Json{
        {"name", name}, {"nodes", nodes}, {"links", links}, {"meta", orvs::Json::object()}};
}
