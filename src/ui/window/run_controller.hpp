#pragma once

// The local run: Play, the drain of the runtime event queue on its 20 ms timer, Stop and F10,
// and the clean-up once the runtime thread has ended. It owns the runtime thread and worker,
// the event queue and its timer; link values and port colours leave it as signals.

#include <QObject>
#include <QString>
#include <memory>
#include <optional>
#include <string>

#include "core/runtime_events.hpp"

class QThread;
class QTimer;

namespace orvs {

class RuntimeUiQueue;
class RuntimeWorker;
struct WindowContext;

inline constexpr int WAIT_RUNTIME_THREAD_MS = 12000;

class RunController : public QObject {
    Q_OBJECT

public:
    RunController(WindowContext& context, QObject* parent);

    void run_project();
    void stop_project();
    void _on_shortcut_f10_local_play();
    // Shutdown: asks the run to stop and waits for its thread at most that long.
    void stop_and_wait(int timeout_ms = WAIT_RUNTIME_THREAD_MS);
    bool running() const;
    // The run's thread, worker and queue while a run exists (null otherwise).
    QThread* runtime_thread() const { return thread_; }
    RuntimeWorker* runtime_worker() const { return worker_; }
    const std::shared_ptr<RuntimeUiQueue>& runtime_ui_queue() const { return queue_; }
    QTimer* runtime_ui_timer() const { return timer_; }
    bool shutting_down() const { return shutting_down_; }

    double _runtime_node_timeout_sec() const;
    std::optional<std::string> _runtime_state_db_path_for_play() const;
    void _process_runtime_ui_queue();

signals:
    // A run began or ended: Run and Stop follow.
    void running_changed(bool running);
    void link_wire_updated(const QString& link_id, const orvs::RuntimeValue& value,
                           std::optional<std::int64_t> emit_seq);
    void port_output_updated(const QString& node_id, const QString& port,
                             const orvs::RuntimeValue& value);

private:
    void start(bool test_mode);
    void request_stop();
    void on_thread_finished();
    void finalize_cleanup();

    WindowContext& context_;
    QThread* thread_ = nullptr;
    RuntimeWorker* worker_ = nullptr;
    std::shared_ptr<RuntimeUiQueue> queue_;
    QTimer* timer_ = nullptr;
    bool shutting_down_ = false;
    bool draining_ = false;
    bool cleanup_after_drain_ = false;
};

}  // namespace orvs
