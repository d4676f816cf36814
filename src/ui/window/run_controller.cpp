#include "ui/window/run_controller.hpp"

#include <QSettings>
#include <QStatusBar>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <system_error>

#include "canvas/canvas_scene.hpp"
#include "canvas/project_state.hpp"
#include "core/diagnostics.hpp"
#include "core/error_boundary.hpp"
#include "core/runtime_worker.hpp"
#include "core/ui_log_i18n.hpp"
#include "models/language.hpp"
#include "models/qt_text.hpp"
#include "storage/file_module_store.hpp"
#include "storage/paths.hpp"
#include "ui/dialog_util.hpp"
#include "ui/runtime_port_status.hpp"
#include "ui/window/window_context.hpp"

namespace orvs {
namespace {

constexpr double NODE_TIMEOUT_DEFAULT_SEC = 60.0;
constexpr double NODE_TIMEOUT_MAX_SEC = 86400.0;
constexpr int STATUS_DONE_MS = 4000;
constexpr int STATUS_STOPPED_MS = 3000;
constexpr int STATUS_STOPPING_MS = 3000;
// How long the clean-up waits for a thread that has sent finished but not yet ended.
constexpr int THREAD_END_WAIT_MS = 1000;

QString event_text(const RuntimeValue& value) {
    return to_qstring(value.kind() == RuntimeValue::Kind::Text ? value.as_string()
                                                               : runtime_value_printed(value));
}

// A stored number as Python's float() reads it; nothing for anything else.
std::optional<double> setting_number(const QVariant& value) {
    if (!value.isValid() || value.isNull()) return std::nullopt;
    bool ok = false;
    double number = 0.0;
    switch (value.typeId()) {
        case QMetaType::Bool:
        case QMetaType::Int:
        case QMetaType::UInt:
        case QMetaType::LongLong:
        case QMetaType::ULongLong:
        case QMetaType::Double:
        case QMetaType::Float:
            number = value.toDouble(&ok);
            break;
        case QMetaType::QString:
            number = strip_qstring(value.toString()).toDouble(&ok);
            break;
        case QMetaType::QByteArray:
            number = strip_qstring(QString::fromUtf8(value.toByteArray())).toDouble(&ok);
            break;
        default:
            break;
    }
    if (!ok) return std::nullopt;
    return number;
}

}  // namespace

RunController::RunController(const WindowContext& context, QObject* parent)
    : QObject(parent), context_(context), _runtime_ui_queue(std::make_shared<RuntimeUiQueue>()) {
    _runtime_ui_timer = new QTimer(this);
    _runtime_ui_timer->setInterval(20);
    connect(_runtime_ui_timer, &QTimer::timeout, this, &RunController::_process_runtime_ui_queue);
}

// ---- Play ----

void RunController::run_project() { _start_runtime(false); }

double RunController::_runtime_node_timeout_sec() const {
    const std::optional<double> stored = setting_number(
        context_.settings->value(QStringLiteral("node_timeout_sec"), NODE_TIMEOUT_DEFAULT_SEC));
    // A value that is no usable number keeps the default.
    if (!stored || std::isnan(*stored)) return NODE_TIMEOUT_DEFAULT_SEC;
    if (*stored <= 0.0) return 0.0;
    return std::clamp(*stored, 1.0, NODE_TIMEOUT_MAX_SEC);
}

std::optional<std::string> RunController::_runtime_state_db_path_for_play() const {
    const ProjectState* state = context_.documents->project_state();
    if (!state || !state->file_path || state->file_path->isEmpty()) return std::nullopt;
    try {
        const std::filesystem::path path(to_std_string(*state->file_path));
        std::error_code ec;
        const auto status = std::filesystem::status(path, ec);
        if (ec) return std::nullopt;
        std::filesystem::path db;
        if (std::filesystem::is_regular_file(status)) {
            db = runtime_db_path_next_to_project(path.string());
        } else if (std::filesystem::is_directory(status)) {
            db = path / "orvs_runtime_db.json";
        } else {
            return std::nullopt;
        }
        const std::filesystem::path absolute = std::filesystem::absolute(db, ec);
        if (ec) return std::nullopt;
        return absolute.string();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool RunController::_debug_keep_alive_enabled() const {
    return context_.settings->value(QStringLiteral("debug_keep_alive_on_finish"), true).toBool();
}

void RunController::_on_debug_keep_alive_toggled(bool checked) {
    context_.settings->setValue(QStringLiteral("debug_keep_alive_on_finish"), checked);
}

void RunController::_start_runtime(bool test_mode) {
    if (_runtime_thread) {
        context_.shell->log_tr("log_runtime_already_running");
        return;
    }
    const double node_timeout = _runtime_node_timeout_sec();
    const std::optional<std::string> state_db = _runtime_state_db_path_for_play();
    Project copy = context_.documents->project_state()->project;

    auto* worker = new RuntimeWorker(
        std::move(copy),
        RuntimeRunOptions{
            .test_mode = test_mode,
            .node_timeout_sec = node_timeout,
            .state_db_path = state_db,
            .debug_keep_alive_on_finish = _debug_keep_alive_enabled(),
            .prepare_in_worker = true,
            .language = language_from_setting(to_std_string(context_.shell->language())),
            .ui_queue = _runtime_ui_queue,
            .module_store = std::make_shared<const FileModuleStore>()});
    auto* thread = new QThread(this);
    worker->moveToThread(thread);
    connect(thread, &QThread::started, worker, &RuntimeWorker::run, Qt::QueuedConnection);
    // The worker is deleted by the clean-up, here in the interface thread, once its thread has
    // ended: the window may still call it until then.
    connect(thread, &QThread::finished, this, &RunController::_on_runtime_thread_finished,
            Qt::QueuedConnection);

    _runtime_worker = worker;
    _runtime_thread = thread;
    _runtime_shutting_down = false;
    drain_runtime_ui_queue(*_runtime_ui_queue, RUNTIME_UI_DRAIN_LIMIT);
    context_.scene->set_runtime_active_node(std::nullopt);
    context_.scene->clear_port_runtime_values();
    context_.scene->clear_port_runtime_colors();
    emit running_changed(true);
    _runtime_ui_timer->start();
    context_.shell->log_tr("log_preparing_graph", LogCategory::STATUS);
    thread->start();
}

// ---- the event drain ----

void RunController::_process_runtime_ui_queue() {
    // A box shown by a tick runs a nested event loop; the timer must not drain under it.
    if (_runtime_ui_draining) return;
    _runtime_ui_draining = true;
    std::vector<QString> error_boxes;

    run_logged("runtime event drain", [&] {
        const std::vector<RuntimeUiEvent> events =
            drain_runtime_ui_queue(*_runtime_ui_queue, RUNTIME_UI_DRAIN_LIMIT);
        auto quit_thread = [this] {
            if (_runtime_thread) _runtime_thread->quit();
        };
        if (context_.shell->application_closing()) {
            for (const RuntimeUiEvent& event : events)
                if (is_terminal_runtime_ui_event(event.kind())) quit_thread();
            return;
        }
        using Kind = RuntimeUiEventKind;
        for (const RuntimeUiEvent& event : events) {
            const std::vector<RuntimeValue>& args = event.args();
            switch (event.kind()) {
                case Kind::LOG:
                    if (args.size() < 2 || _runtime_shutting_down) break;
                    context_.shell->log(event_text(args[0]), log_category_from_value(args[1]));
                    break;
                case Kind::NODE_STARTED:
                    if (args.empty() || _runtime_shutting_down) break;
                    context_.scene->set_runtime_active_node(to_std_string(event_text(args[0])));
                    break;
                case Kind::NODE_FINISHED:
                    if (args.empty() || _runtime_shutting_down) break;
                    context_.scene->set_runtime_active_node(std::nullopt);
                    break;
                case Kind::LINK_WIRE: {
                    if (args.size() < 2) break;
                    std::optional<std::int64_t> emit_seq;
                    if (args.size() >= 3 && args[2].kind() == RuntimeValue::Kind::Int)
                        emit_seq = args[2].as_int();
                    emit link_wire_updated(event_text(args[0]), args[1], emit_seq);
                    break;
                }
                case Kind::PORT_OUTPUT:
                    if (args.size() < 3) break;
                    _on_port_output_updated(event_text(args[0]), event_text(args[1]), args[2]);
                    break;
                case Kind::DEBUG_KEEPALIVE:
                    context_.status->showMessage(context_.shell->tr_text("status_debug_keepalive"));
                    break;
                case Kind::FINISHED:
                    _runtime_shutting_down = true;
                    context_.status->showMessage(context_.shell->tr_text("status_done"),
                                                 STATUS_DONE_MS);
                    quit_thread();
                    break;
                case Kind::STOPPED:
                    _runtime_shutting_down = true;
                    context_.shell->log_tr("log_runtime_stopped_by_user");
                    context_.status->showMessage(context_.shell->tr_text("status_stopped"),
                                                 STATUS_STOPPED_MS);
                    quit_thread();
                    break;
                case Kind::ERROR: {
                    if (args.empty()) break;
                    const bool box_due =
                        !_runtime_shutting_down && !context_.shell->application_closing();
                    _runtime_shutting_down = true;
                    const QString message = event_text(args[0]);
                    context_.shell->log_tr("log_runtime_error", std::nullopt,
                                           {{QStringLiteral("message"), message}});
                    if (box_due) error_boxes.push_back(message);
                    quit_thread();
                    break;
                }
            }
        }
    });

    // The boxes open once the tick has handled its events; their nested loops find the drain
    // busy, so later events wait for the next tick.
    for (const QString& message : error_boxes) {
        if (context_.shell->application_closing()) break;
        critical_box(context_.window, context_.shell->tr_text("dlg_runtime_error_title"), message);
    }
    _runtime_ui_draining = false;
    if (_runtime_cleanup_after_drain) {
        _runtime_cleanup_after_drain = false;
        _finalize_runtime_thread_cleanup();
    }
}

// ---- port colours ----

void RunController::_on_port_output_updated(const QString& node_id, const QString& port,
                                            const RuntimeValue& value) {
    if (_runtime_shutting_down || context_.shell->application_closing()) return;
    if (!qthread_is_running(_runtime_thread)) return;
    const ProjectState* state = context_.documents->project_state();
    if (!state) return;
    const std::string id = to_std_string(node_id);
    const Node* node = state->get_node(id);
    if (!node) return;
    const std::optional<std::string> status_port = connection_status_port_name(*node);
    if (!status_port || *status_port != to_std_string(port)) return;
    context_.scene->set_node_port_runtime_color(id, *status_port, status_value_connected(value));
}

// ---- Stop ----

void RunController::stop_project() {
    append_log_line("stop_project: invoked", DiagnosticsLevel::Debug);
    if (!_runtime_worker) {
        context_.shell->log_tr("log_runtime_not_started");
        return;
    }
    _request_stop_runtime_sessions();
    context_.status->showMessage(context_.shell->tr_text("status_stopping"), STATUS_STOPPING_MS);
}

void RunController::_on_shortcut_f10_local_play() {
    if (qthread_is_running(_runtime_thread)) {
        _stop_local_runtime_only();
    } else {
        run_project();
    }
}

void RunController::_stop_local_runtime_only() {
    if (!_runtime_worker) {
        context_.shell->log_tr("log_runtime_not_started");
        return;
    }
    _runtime_shutting_down = true;
    _runtime_worker->request_stop();
    context_.status->showMessage(context_.shell->tr_text("status_stopping"), STATUS_STOPPING_MS);
}

bool RunController::_runtime_sessions_running() const {
    return qthread_is_running(_runtime_thread);
}

void RunController::_wait_for_runtime_threads(int timeout_ms) {
    wait_for_qthread(_runtime_thread, timeout_ms);
}

void RunController::_request_stop_runtime_sessions() {
    if (_runtime_worker) {
        _runtime_shutting_down = true;
        _runtime_worker->request_stop();
    }
}

// ---- the clean-up ----

void RunController::_on_runtime_thread_finished() {
    QTimer::singleShot(0, this, &RunController::_finalize_runtime_thread_cleanup);
}

void RunController::_finalize_runtime_thread_cleanup() {
    // Inside a tick (its box is open) the tick still uses the run; it cleans up when done.
    if (_runtime_ui_draining) {
        _runtime_cleanup_after_drain = true;
        return;
    }
    if (!_runtime_thread) return;
    _runtime_ui_timer->stop();
    drain_runtime_ui_queue(*_runtime_ui_queue, RUNTIME_UI_DRAIN_LIMIT);
    context_.scene->set_runtime_active_node(std::nullopt);
    context_.scene->clear_port_runtime_values();
    context_.scene->clear_port_runtime_colors();

    QThread* thread = _runtime_thread;
    RuntimeWorker* worker = _runtime_worker;
    _runtime_thread = nullptr;
    _runtime_worker = nullptr;
    // finished() comes just before the thread ends; once ended, nothing runs in it any more.
    thread->wait(THREAD_END_WAIT_MS);
    if (thread->isFinished()) {
        delete worker;
        thread->deleteLater();
    } else {
        // Not expected: both are left to the process end rather than freed under the thread.
        thread->setParent(nullptr);
        append_log_line("The runtime thread had not ended at its clean-up and is left running",
                        DiagnosticsLevel::Warning);
    }
    if (!context_.shell->application_closing()) _runtime_shutting_down = false;
    emit running_changed(false);
}

}  // namespace orvs
