#pragma once

#include <QMetaType>
#include <QObject>
#include <QString>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "blocks/module_store.hpp"
#include "core/runtime_events.hpp"
#include "models/project.hpp"

Q_DECLARE_METATYPE(orvs::RuntimeValue)

namespace orvs {

class RuntimeRunChannel;

// Hosts one local run in a thread of its own: construct it in the interface thread, move it to a
// QThread, connect the thread's started() to run(). The interface thread may call request_stop,
// the flag updates, the peeks and inject_to_link_target at any time; they never fail and return
// at once (peeks after at most 0.15 s), quietly doing nothing when no run is active.
class RuntimeWorker : public QObject {
    Q_OBJECT

public:
    static constexpr double PEEK_TIMEOUT_SEC = 0.15;

    RuntimeWorker(Project project, bool test_mode, double node_timeout_sec = 60.0,
                  std::optional<std::string> state_db_path = std::nullopt,
                  bool debug_keep_alive_on_finish = false, bool prepare_in_worker = false,
                  const std::string& language = "ru",
                  std::shared_ptr<RuntimeUiQueue> ui_queue = nullptr,
                  std::shared_ptr<const ModuleStore> module_store = nullptr,
                  QObject* parent = nullptr);
    ~RuntimeWorker() override;

    const std::string& language() const { return language_; }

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

    void inject_to_link_target(const std::string& target_node_id, const std::string& target_port,
                               const RuntimeValue& value, bool pulse, double pulse_gap_sec = 0.05);

    // Posts one event: into the queue when there is one, else as the matching signal (an event
    // with fewer arguments than its signal takes emits nothing).
    void post_ui(RuntimeUiEventKind kind, std::vector<RuntimeValue> args = {});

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
    void run_prepared(const std::string& project_json);

    Project project_;
    bool test_mode_;
    double node_timeout_sec_;
    std::optional<std::string> state_db_path_;
    bool debug_keep_alive_on_finish_;
    bool prepare_in_worker_;
    std::string language_;
    std::shared_ptr<RuntimeUiQueue> ui_queue_;
    std::shared_ptr<const ModuleStore> module_store_;
    std::atomic<bool> stop_event_{false};
    std::shared_ptr<RuntimeRunChannel> channel_;
};

}  // namespace orvs
