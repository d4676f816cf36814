#pragma once

// The local run (Play, F10, the 20 ms drain of the runtime event queue, Stop, the clean-up) and
// the device test (Test, F11, a RemotePlayerTestWorker in a thread of its own whose log lines,
// link values and status values are shown on a 20 ms tick of their own), at most one at a time.

#include <QObject>
#include <QPointer>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime_events.hpp"
#include "io/ssh_client.hpp"
#include "models/project.hpp"
#include "ui/right_sidebar.hpp"
#include "ui/window/thread_waits.hpp"

class QThread;
class QTimer;

namespace orvs {

class RemotePlayerTestWorker;
class RemoteTestReports;
class RuntimeUiQueue;
class RuntimeWorker;
struct WindowContext;

// What the device test asks of the window beyond its context.
struct DeviceTestHooks {
    // The workspace screen is shown.
    std::function<bool()> workspace_shown;
    // An SSH worker starts: its place in the order of starts, for the host-key answers.
    std::function<std::uint64_t()> ssh_worker_started;
    // A start met an unknown host key: one question per key; `retry` after Yes, `fail` after No.
    std::function<void(const HostKeyOffer& offer, std::uint64_t start, std::function<void()> retry,
                       std::function<void()> fail)>
        host_key_failure;
};

class RunController : public QObject {
    Q_OBJECT

public:
    RunController(const WindowContext& context, QObject* parent);
    void set_device_test_hooks(DeviceTestHooks hooks) { _device_test_hooks = std::move(hooks); }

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
    // ---- the device test ----
    void test_project();
    void _on_shortcut_f11_device_test();
    void _on_remote_test_log_plain(const QString& text);
    void _on_remote_player_category_log(const QString& text, const QString& category);
    void _on_remote_test_connected();
    void _on_remote_test_failed(const QString& message);
    void _stop_remote_test_session();
    void _on_remote_test_thread_finished();
    QThread* remote_test_thread() const { return _remote_test_thread; }
    RemotePlayerTestWorker* remote_test_worker() const { return _remote_test_worker; }
    // The device test's worker while its thread runs, else null.
    RemotePlayerTestWorker* running_remote_test_worker() const;
    bool device_test_stopping() const { return _device_test_stopping; }
    // The worker's reports to this controller, its end to the thread's quit and the thread's end
    // to the clean-up; its queued lines and values are shown from now on.
    void _connect_remote_test(RemotePlayerTestWorker* worker, QThread* thread);
    // Test hook: a thread and worker made elsewhere taken as a device test's.
    void _adopt_remote_test(QThread* thread, RemotePlayerTestWorker* worker) {
        _remote_test_thread = thread;
        _remote_test_worker = worker;
    }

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
    // A link value the device test reported.
    void remote_link_wire_updated(const QString& link_id, const orvs::RuntimeValue& value);
    // A device test started, or its clean-up is done.
    void device_test_changed(bool active);
    // The Help button of a failed validation's box: help on that topic.
    void help_requested(const QString& topic_id);

private:
    // What a device test starts from: kept for its start once more after an accepted host key.
    struct DeviceTestStart {
        DeviceSshParams ssh;
        Project project;
        QString language;
    };
    void _start_remote_test(const DeviceTestStart& start);
    // False, after the refusal line, while a device test or a local run exists.
    bool _device_test_may_start();
    // Help for a run that failed its validation: the first block the errors of the active project
    // name, else the validation page, as the validation box before a deployment gives.
    void _show_validation_help();
    void _mute_remote_test_worker(const char* trace_prefix, bool with_finished);
    // The device test's queued lines and values, as their slots show them.
    void _show_remote_reports(const std::vector<RuntimeUiEvent>& events);
    // In the slot of a report that came as a signal of its own: what was queued before it.
    void _show_remote_reports_before_signal();

    const WindowContext& context_;
    DeviceTestHooks _device_test_hooks;
    QThread* _remote_test_thread = nullptr;
    RemotePlayerTestWorker* _remote_test_worker = nullptr;
    bool _device_test_stopping = false;
    // The running test's queued lines and values, and the timer that shows them.
    std::shared_ptr<RemoteTestReports> _remote_test_reports;
    QTimer* _remote_test_timer = nullptr;
    // The running test's start, and the host key its worker did not know (with its start's place).
    std::optional<DeviceTestStart> _remote_test_start;
    std::optional<HostKeyOffer> _remote_test_key_offer;
    std::uint64_t _remote_test_start_serial = 0;
    // Its failure on that key, answered once the test has been cleaned up.
    std::optional<QString> _remote_test_key_failure;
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
