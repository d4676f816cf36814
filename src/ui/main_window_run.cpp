// Local runs: Play, the event drain, Stop, F10, the clean-up and the runtime controls.

#include <QAction>
#include <QDialog>
#include <QFileInfo>
#include <QMessageBox>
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
#include "ui/link_inject_dialog.hpp"
#include "ui/linked_blocks_dialog.hpp"
#include "ui/main_window.hpp"
#include "ui/project_search_dialog.hpp"
#include "ui/runtime_port_status.hpp"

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

// ---- Play ----

void MainWindow::run_project() { _start_runtime(false); }

double MainWindow::_runtime_node_timeout_sec() const {
    const std::optional<double> stored = setting_number(
        settings->value(QStringLiteral("node_timeout_sec"), NODE_TIMEOUT_DEFAULT_SEC));
    // A value that is no usable number keeps the default.
    if (!stored || std::isnan(*stored)) return NODE_TIMEOUT_DEFAULT_SEC;
    if (*stored <= 0.0) return 0.0;
    return std::clamp(*stored, 1.0, NODE_TIMEOUT_MAX_SEC);
}

std::optional<std::string> MainWindow::_runtime_state_db_path_for_play() const {
    const ProjectState* state = project_state();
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

bool MainWindow::_debug_keep_alive_enabled() const {
    return settings->value(QStringLiteral("debug_keep_alive_on_finish"), true).toBool();
}

void MainWindow::_on_debug_keep_alive_toggled(bool checked) {
    settings->setValue(QStringLiteral("debug_keep_alive_on_finish"), checked);
}

void MainWindow::_start_runtime(bool test_mode) {
    if (runtime_thread) {
        log_tr("log_runtime_already_running");
        return;
    }
    _link_wire_gui_seq.clear();
    const double node_timeout = _runtime_node_timeout_sec();
    const std::optional<std::string> state_db = _runtime_state_db_path_for_play();
    Project copy = project_state()->project;

    auto* worker = new RuntimeWorker(
        std::move(copy),
        RuntimeRunOptions{.test_mode = test_mode,
                          .node_timeout_sec = node_timeout,
                          .state_db_path = state_db,
                          .debug_keep_alive_on_finish = _debug_keep_alive_enabled(),
                          .prepare_in_worker = true,
                          .language = language_from_setting(to_std_string(current_language)),
                          .ui_queue = _runtime_ui_queue,
                          .module_store = std::make_shared<const FileModuleStore>()});
    auto* thread = new QThread(this);
    worker->moveToThread(thread);
    connect(thread, &QThread::started, worker, &RuntimeWorker::run, Qt::QueuedConnection);
    // The worker is deleted by the clean-up, here in the interface thread, once its thread has
    // ended: the window may still call it until then.
    connect(thread, &QThread::finished, this, &MainWindow::_on_runtime_thread_finished,
            Qt::QueuedConnection);

    runtime_worker = worker;
    runtime_thread = thread;
    _runtime_shutting_down = false;
    drain_runtime_ui_queue(*_runtime_ui_queue, RUNTIME_UI_DRAIN_LIMIT);
    scene->set_runtime_active_node(std::nullopt);
    scene->clear_port_runtime_values();
    scene->clear_port_runtime_colors();
    _set_runtime_controls(true);
    _runtime_ui_timer->start();
    log_tr("log_preparing_graph", LogCategory::STATUS);
    thread->start();
}

void MainWindow::_set_runtime_controls(bool running) {
    // The device test's action follows once its controller is in place.
    if (action_run) action_run->setEnabled(!running);
    if (action_stop) action_stop->setEnabled(running);
}

// ---- the event drain ----

void MainWindow::_process_runtime_ui_queue() {
    // A box shown by a tick runs a nested event loop; the timer must not drain under it.
    if (_runtime_ui_draining) return;
    _runtime_ui_draining = true;
    std::vector<QString> error_boxes;

    run_logged("runtime event drain", [&] {
        const std::vector<RuntimeUiEvent> events =
            drain_runtime_ui_queue(*_runtime_ui_queue, RUNTIME_UI_DRAIN_LIMIT);
        auto quit_thread = [this] {
            if (runtime_thread) runtime_thread->quit();
        };
        if (_application_closing) {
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
                    log(event_text(args[0]), log_category_from_value(args[1]));
                    break;
                case Kind::NODE_STARTED:
                    if (args.empty() || _runtime_shutting_down) break;
                    scene->set_runtime_active_node(to_std_string(event_text(args[0])));
                    break;
                case Kind::NODE_FINISHED:
                    if (args.empty() || _runtime_shutting_down) break;
                    scene->set_runtime_active_node(std::nullopt);
                    break;
                case Kind::LINK_WIRE: {
                    if (args.size() < 2) break;
                    std::optional<std::int64_t> emit_seq;
                    if (args.size() >= 3 && args[2].kind() == RuntimeValue::Kind::Int)
                        emit_seq = args[2].as_int();
                    _on_link_wire_updated(event_text(args[0]), args[1], emit_seq);
                    break;
                }
                case Kind::PORT_OUTPUT:
                    if (args.size() < 3) break;
                    _on_port_output_updated(event_text(args[0]), event_text(args[1]), args[2]);
                    break;
                case Kind::DEBUG_KEEPALIVE:
                    status->showMessage(tr_text("status_debug_keepalive"));
                    break;
                case Kind::FINISHED:
                    _runtime_shutting_down = true;
                    status->showMessage(tr_text("status_done"), STATUS_DONE_MS);
                    quit_thread();
                    break;
                case Kind::STOPPED:
                    _runtime_shutting_down = true;
                    log_tr("log_runtime_stopped_by_user");
                    status->showMessage(tr_text("status_stopped"), STATUS_STOPPED_MS);
                    quit_thread();
                    break;
                case Kind::ERROR: {
                    if (args.empty()) break;
                    const bool box_due = !_runtime_shutting_down && !_application_closing;
                    _runtime_shutting_down = true;
                    const QString message = event_text(args[0]);
                    log_tr("log_runtime_error", std::nullopt,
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
        if (_application_closing) break;
        QMessageBox box(QMessageBox::Critical, tr_text("dlg_runtime_error_title"), message,
                        QMessageBox::Ok, this);
        box.setTextFormat(Qt::PlainText);
        box.exec();
    }
    _runtime_ui_draining = false;
    if (_runtime_cleanup_after_drain) {
        _runtime_cleanup_after_drain = false;
        _finalize_runtime_thread_cleanup();
    }
}

// ---- port colours ----

void MainWindow::_on_port_output_updated(const QString& node_id, const QString& port,
                                         const RuntimeValue& value) {
    if (_runtime_shutting_down || _application_closing) return;
    if (!_qthread_is_running(runtime_thread)) return;
    const ProjectState* state = project_state();
    if (!state) return;
    const std::string id = to_std_string(node_id);
    const Node* node = state->get_node(id);
    if (!node) return;
    const std::optional<std::string> status_port = connection_status_port_name(*node);
    if (!status_port || *status_port != to_std_string(port)) return;
    scene->set_node_port_runtime_color(id, *status_port, status_value_connected(value));
}

// ---- Stop ----

void MainWindow::stop_project() {
    _file_log(QStringLiteral("stop_project: invoked"));
    if (!runtime_worker) {
        log_tr("log_runtime_not_started");
        return;
    }
    _request_stop_runtime_sessions();
    status->showMessage(tr_text("status_stopping"), STATUS_STOPPING_MS);
}

void MainWindow::_on_shortcut_f10_local_play() {
    if (_qthread_is_running(runtime_thread)) {
        _stop_local_runtime_only();
    } else {
        run_project();
    }
}

void MainWindow::_stop_local_runtime_only() {
    if (!runtime_worker) {
        log_tr("log_runtime_not_started");
        return;
    }
    _runtime_shutting_down = true;
    runtime_worker->request_stop();
    status->showMessage(tr_text("status_stopping"), STATUS_STOPPING_MS);
}

void MainWindow::_request_stop_runtime_sessions() {
    if (runtime_worker) {
        _runtime_shutting_down = true;
        runtime_worker->request_stop();
    }
}

// ---- the clean-up ----

void MainWindow::_on_runtime_thread_finished() {
    QTimer::singleShot(0, this, &MainWindow::_finalize_runtime_thread_cleanup);
}

void MainWindow::_finalize_runtime_thread_cleanup() {
    // Inside a tick (its box is open) the tick still uses the run; it cleans up when done.
    if (_runtime_ui_draining) {
        _runtime_cleanup_after_drain = true;
        return;
    }
    if (!runtime_thread) return;
    _runtime_ui_timer->stop();
    drain_runtime_ui_queue(*_runtime_ui_queue, RUNTIME_UI_DRAIN_LIMIT);
    scene->set_runtime_active_node(std::nullopt);
    scene->clear_port_runtime_values();
    scene->clear_port_runtime_colors();

    QThread* thread = runtime_thread;
    RuntimeWorker* worker = runtime_worker;
    runtime_thread = nullptr;
    runtime_worker = nullptr;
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
    _link_wire_gui_seq.clear();
    if (!_application_closing) _runtime_shutting_down = false;
    _set_runtime_controls(false);
}

// ---- shutdown and log lines ----

void MainWindow::_close_transient_dialogs() {
    const QList<QPointer<LinkInjectDialog>> dialogs = _link_inject_dialogs;
    _link_inject_dialogs.clear();
    for (const QPointer<LinkInjectDialog>& dialog : dialogs)
        if (dialog) dialog->close();
    if (_linked_blocks_dialog && _linked_blocks_dialog->isVisible()) _linked_blocks_dialog->close();
    if (_project_search_results_dialog && _project_search_results_dialog->isVisible())
        _project_search_results_dialog->close();
}

QString MainWindow::_localize_log_message(const QString& text) const {
    return to_qstring(translate_log_line(language_from_setting(to_std_string(current_language)),
                                         to_std_string(text)));
}

}  // namespace orvs
