#pragma once

// The local run: Play, the drain of the runtime event queue on its 20 ms timer, Stop and F10,
// and the clean-up once the runtime thread has ended. It owns the runtime thread and worker, the
// event queue and its timer; link values leave it as a signal, and Run and Stop follow its
// running_changed. The device test joins here.

#include <QObject>
#include <QString>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/runtime_events.hpp"
#include "ui/window/thread_waits.hpp"

class QThread;
class QTimer;

namespace orvs {

class RuntimeUiQueue;
class RuntimeWorker;
struct WindowContext;

class RunController : public QObject {
    Q_OBJECT

public:
    RunController(const WindowContext& context, QObject* parent);

    void run_project();
    void stop_project();
    void _on_shortcut_f10_local_play();
    void _start_runtime(bool test_mode);
    // The node time limit of a Play: 0 for none, else 1 .. 86400 seconds.
    double _runtime_node_timeout_sec() const;
    std::optional<std::string> _runtime_state_db_path_for_play() const;
    bool _debug_keep_alive_enabled() const;
    void _on_debug_keep_alive_toggled(bool checked);
    void _process_runtime_ui_queue();
    void _stop_local_runtime_only();
    void _request_stop_runtime_sessions();
    bool _runtime_sessions_running() const;
    void _wait_for_runtime_threads(int timeout_ms = WAIT_RUNTIME_THREAD_MS);
    void _on_runtime_thread_finished();
    void _finalize_runtime_thread_cleanup();
    // A value on a connection block's status output colours that port.
    void _on_port_output_updated(const QString& node_id, const QString& port,
                                 const RuntimeValue& value);
    // Test hook: a thread and worker made elsewhere (a bare thread, a fake engine's worker) taken
    // as this run's.
    void _adopt_runtime(QThread* thread, RuntimeWorker* worker = nullptr) {
        _runtime_thread = thread;
        _runtime_worker = worker;
    }

    // The run's thread and worker while a run exists (null otherwise), its event queue and timer.
    QThread* runtime_thread() const { return _runtime_thread; }
    RuntimeWorker* runtime_worker() const { return _runtime_worker; }
    // The worker of a run whose thread still runs, else null.
    RuntimeWorker* running_worker() const {
        return qthread_is_running(_runtime_thread) ? _runtime_worker : nullptr;
    }
    const std::shared_ptr<RuntimeUiQueue>& runtime_ui_queue() const { return _runtime_ui_queue; }
    QTimer* runtime_ui_timer() const { return _runtime_ui_timer; }
    // The run is ending (or the window closing): its events change nothing on screen any more.
    bool runtime_shutting_down() const { return _runtime_shutting_down; }
    void set_runtime_shutting_down(bool shutting_down) { _runtime_shutting_down = shutting_down; }

signals:
    // A run began or its clean-up is done.
    void running_changed(bool running);
    // `emit_seq`: the engine's count of values reported on the link so far, when the event has it.
    void link_wire_updated(const QString& link_id, const orvs::RuntimeValue& value,
                           std::optional<std::int64_t> emit_seq);

private:
    const WindowContext& context_;
    QThread* _runtime_thread = nullptr;
    RuntimeWorker* _runtime_worker = nullptr;
    bool _runtime_shutting_down = false;
    std::shared_ptr<RuntimeUiQueue> _runtime_ui_queue;
    QTimer* _runtime_ui_timer = nullptr;
    // A drain tick is under way (a box it shows runs a nested loop inside it).
    bool _runtime_ui_draining = false;
    // The thread finished during a tick; its clean-up runs once the tick is over.
    bool _runtime_cleanup_after_drain = false;
};

}  // namespace orvs
