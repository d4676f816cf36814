#pragma once

#include <QMetaType>
#include <QObject>
#include <QString>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "blocks/module_store.hpp"
#include "core/runtime_events.hpp"
#include "models/language.hpp"
#include "models/project.hpp"

Q_DECLARE_METATYPE(orvs::RuntimeValue)

namespace orvs {

class EngineSession;

// The settings of one run, named so that a caller writes only what differs from the defaults:
// RuntimeWorker(project, {.test_mode = true, .ui_queue = queue}).
struct RuntimeRunOptions {
    // The run's test flag, also used for injects.
    bool test_mode = false;
    // The engine's default node time limit.
    double node_timeout_sec = 60.0;
    // The runtime state file of stored inputs.
    std::optional<std::string> state_db_path;
    bool debug_keep_alive_on_finish = false;
    // Expand and validate a copy of the project in the worker's thread before the run.
    bool prepare_in_worker = false;
    // The engine's log language and that of the worker's own texts.
    Language language = Language::RU;
    // Where events go; without a queue they are emitted as signals.
    std::shared_ptr<RuntimeUiQueue> ui_queue;
    // Where module instances are expanded from; none means no stored modules.
    std::shared_ptr<const ModuleStore> module_store;
};

// Hosts one local run in a thread of its own: construct it in the interface thread, move it to a
// QThread, connect the thread's started() to run(). The engine runs in a fresh engine process
// (a child Python) that run() starts, feeds the prepared project and follows to its end. The
// interface thread may call request_stop, the flag updates, the peeks and inject_to_link_target
// at any time; they never fail and return at once (peeks after at most 0.15 s), quietly doing
// nothing when no run is active.
class RuntimeWorker : public QObject {
    Q_OBJECT

public:
    static constexpr double PEEK_TIMEOUT_SEC = 0.15;

    RuntimeWorker(Project project, RuntimeRunOptions options, QObject* parent = nullptr);
    ~RuntimeWorker() override;

    Language language() const { return options_.language; }

    void request_stop();
    bool stop_requested() const { return stop_event_.load(); }

    void apply_port_log_flags(const std::string& node_id, const Json& log_inputs,
                              const Json& log_outputs);
    void apply_store_in_db_flags(const std::string& node_id,
                                 const std::vector<std::string>& store_in_db);

    RuntimeValue peek_output_port(const std::string& node_id, const std::string& port);
    RuntimeValue peek_link_source_value(const std::string& source_node_id,
                                        const std::string& source_port,
                                        const std::optional<std::string>& target_node_id = {},
                                        const std::optional<std::string>& target_port = {});
    RuntimeValue peek_link_wire_value(const std::string& link_id);
    std::int64_t peek_link_wire_emit_seq(const std::string& link_id);
    std::vector<RuntimeValue> peek_link_wire_history(const std::string& link_id);
    // None when the run gives no answer in time.
    std::optional<LinkWireHistoryTail> peek_link_wire_history_after(const std::string& link_id,
                                                                    std::int64_t count);

    void inject_to_link_target(const std::string& target_node_id, const std::string& target_port,
                               const RuntimeValue& value, bool pulse, double pulse_gap_sec = 0.05);

    // Posts one event: into the queue when there is one, else as the matching signal (an event
    // with fewer arguments than its signal takes emits nothing).
    void post_ui(RuntimeUiEventKind kind, std::vector<RuntimeValue> args = {});
    void post_ui(RuntimeUiEvent event);

public slots:
    void run();

signals:
    void finished();
    void stopped();
    void debug_keep_alive_started();
    void error(const QString& message);
    void log(const QString& message, const QString& category);
    void node_started(const QString& node_id);
    void node_finished(const QString& node_id);
    void link_wire_updated(const QString& link_id, const orvs::RuntimeValue& value);
    void port_output_updated(const QString& node_id, const QString& port,
                             const orvs::RuntimeValue& value);

private:
    struct PeekAnswer {
        RuntimeValue value;
        std::vector<RuntimeValue> list;
    };
    PeekAnswer peek_on_runtime_loop(const std::string& name, std::vector<RuntimeValue> args,
                                    bool wants_list);
    std::optional<std::string> prepared_project_json();
    void post_error(const std::string& message);
    std::shared_ptr<EngineSession> session();

    // The run in an engine process.
    void run_in_engine_process();

    Project project_;
    RuntimeRunOptions options_;
    std::atomic<bool> stop_event_{false};
    std::atomic<bool> ended_{false};  // a terminal event was posted
    std::mutex session_mutex_;
    std::shared_ptr<EngineSession> session_;  // while an engine process runs
};

}  // namespace orvs
