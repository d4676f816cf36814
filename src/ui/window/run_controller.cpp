/*
 * Runs the project locally or tests it on a device, one of the two at a time, each by a worker
 * object moved to a QThread of its own. What a worker reports goes into a queue that a 20 ms timer
 * drains in the interface thread, where log lines, run marks and link values are shown. A stop
 * only asks the worker to end; the finished signal of its thread then leads to the clean-up, which
 * deletes the worker and clears the thread pointer. That pointer, not the state of the thread, is
 * what blocks the next start. `_runtime_shutting_down` serves both kinds of session and silences
 * log lines that come late.
 */
#include "ui/window/run_controller.hpp"

#include <QSettings>
#include <QStatusBar>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>

#include "blocks/validation.hpp"
#include "canvas/canvas_scene.hpp"
#include "canvas/project_state.hpp"
#include "canvas/run_marks.hpp"
#include "core/diagnostics.hpp"
#include "core/error_boundary.hpp"
#include "core/runtime_worker.hpp"
#include "core/ui_log_i18n.hpp"
#include "io/remote_player_test.hpp"
#include "models/language.hpp"
#include "models/qt_text.hpp"
#include "storage/file_module_store.hpp"
#include "storage/paths.hpp"
#include "ui/dialog_util.hpp"
#include "ui/runtime_port_status.hpp"
#include "ui/window/window_context.hpp"
#include "ui/window_help.hpp"

namespace orvs {
namespace {

constexpr double NODE_TIMEOUT_DEFAULT_SEC = 60.0;
constexpr double NODE_TIMEOUT_MAX_SEC = 86400.0;
constexpr int STATUS_DONE_MS = 4000;
constexpr int STATUS_STOPPED_MS = 3000;
constexpr int STATUS_STOPPING_MS = 3000;
// How long the clean-up waits for a thread that has sent finished but not yet ended.
constexpr int THREAD_END_WAIT_MS = 1000;
// The device test's clean-up waits this long for its thread before it goes on.
constexpr int REMOTE_TEST_THREAD_WAIT_MS = 100;
// The tick of the event drains, of a run and of a device test alike.
constexpr int UI_DRAIN_TICK_MS = 20;

// Text is taken as it stands and other kinds in their printed form, so as_string() is asked of
// text values only.
QString event_text(const RuntimeValue& value) {
    return to_qstring(value.kind() == RuntimeValue::Kind::Text ? value.as_string()
                                                               : runtime_value_printed(value));
}

// A stored number as Python's float() reads it; nothing for anything else.
std::optional<double> setting_number(const QVariant& value) {
    // Nothing comes back for a missing value, for text that does not parse and for types outside
    // the list, so the caller can tell "no number" from a stored 0. A bool counts as 1.0 or 0.0,
    // and " 45 " stored as text gives 45.0 once stripped. NaN and infinity can pass through here;
    // the caller deals with them.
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

// The device test's log lines, link values and status values in the order its worker's thread
// put them, and the places among them of the reports that come as queued signals of their own:
// a tick takes lines and values only up to the oldest such place, and that report's slot takes
// the rest before it, so that everything shows in the worker's order.
class RemoteTestReports {
public:
    // In the worker's thread.
    void put(RuntimeUiEvent event) {
        // The event goes in before the count rises, so put_ never counts an event that is not yet
        // in the queue.
        queue_.put(std::move(event));
        ++put_;
    }
    // In the worker's thread, as a report signal is emitted.
    void mark() {
        // Stores how many events came before this report, not a place in the queue. With 3 events
        // put, the mark is 3 and stays right however many of them the interface thread has taken
        // by then.
        std::lock_guard lock(marks_mutex_);
        marks_.push_back(put_);
    }
    // The rest in the interface thread. Up to `limit` events, none past the oldest mark.
    std::vector<RuntimeUiEvent> take(int limit) {
        // The lock is held over the drain as well as the look at the marks. Otherwise the worker
        // could set a mark and put another event between the two, and the drain would carry off an
        // event that belongs after the mark.
        std::lock_guard lock(marks_mutex_);
        return take_events(marks_.empty() ? limit : std::min(limit, before_oldest_mark()));
    }
    // Every event before the oldest mark; the mark goes.
    std::vector<RuntimeUiEvent> take_to_mark() {
        // Each connected or failed report must call this exactly once, since each call removes one
        // mark. A mark left in place would hold back every later take(): with the mark at 3 and 3
        // events taken, take() asks for 0 events until the mark is gone.
        std::lock_guard lock(marks_mutex_);
        if (marks_.empty()) return {};
        const int before = before_oldest_mark();
        marks_.pop_front();
        return take_events(before);
    }
    // Everything, past the marks too.
    std::vector<RuntimeUiEvent> take_all() { return take_events(INT_MAX); }

private:
    // Call it with the lock held and at least one mark in place. It turns the absolute count of
    // the mark into a number still to take: mark 10 with 7 taken gives 3. The comparison comes
    // first because the subtraction is unsigned and would wrap round to a huge number if more than
    // the mark had been taken.
    int before_oldest_mark() const {
        const std::uint64_t mark = marks_.front();
        return mark > taken_ ? static_cast<int>(std::min<std::uint64_t>(mark - taken_, INT_MAX))
                             : 0;
    }
    // The only way events leave the queue, so that taken_ stays in step with it. It adds the
    // number really drained, which may be less than `limit`.
    std::vector<RuntimeUiEvent> take_events(int limit) {
        std::vector<RuntimeUiEvent> events = drain_runtime_ui_queue(queue_, limit);
        taken_ += events.size();
        return events;
    }

    // Filled by the worker's thread and drained by the interface thread. marks_mutex_ does not
    // cover put(), so the worker can add lines while a take is going on.
    RuntimeUiQueue queue_;
    std::atomic<std::uint64_t> put_{0};
    // Changed in the interface thread only, hence neither atomic nor always under the lock:
    // take_all() updates it without one.
    std::uint64_t taken_ = 0;
    std::mutex marks_mutex_;
    // The count of events put when each report signal was emitted, oldest first.
    std::deque<std::uint64_t> marks_;
};

// The queue is made once and shared with each local run's worker in turn, which is why a start and
// a clean-up both empty it. The two timers are only set up here: _start_runtime starts the first
// and _connect_remote_test the second, and the clean-ups stop them.
RunController::RunController(const WindowContext& context, QObject* parent)
    : QObject(parent), context_(context), _runtime_ui_queue(std::make_shared<RuntimeUiQueue>()) {
    _runtime_ui_timer = new QTimer(this);
    _runtime_ui_timer->setInterval(UI_DRAIN_TICK_MS);
    connect(_runtime_ui_timer, &QTimer::timeout, this, &RunController::_process_runtime_ui_queue);
    _remote_test_timer = new QTimer(this);
    _remote_test_timer->setInterval(UI_DRAIN_TICK_MS);
    connect(_remote_test_timer, &QTimer::timeout, this, [this] {
        if (_remote_test_reports)
            _show_remote_reports(_remote_test_reports->take(RUNTIME_UI_DRAIN_LIMIT));
    });
}

// ---- Play ----

void RunController::run_project() { _start_runtime(false); }

// Zero and below give 0.0 and are not raised to the minimum; anything above zero is held between 1
// second and the maximum. So -5 gives 0, 0.2 gives 1, 90 stays 90 and 100000 gives 86400. NaN has
// to be sorted out before the comparisons, because it would fail `<= 0.0` and std::clamp gives no
// useful answer for it.
double RunController::_runtime_node_timeout_sec() const {
    const std::optional<double> stored = setting_number(
        context_.settings->value(QStringLiteral("node_timeout_sec"), NODE_TIMEOUT_DEFAULT_SEC));
    // A value that is no usable number keeps the default.
    if (!stored || std::isnan(*stored)) return NODE_TIMEOUT_DEFAULT_SEC;
    if (*stored <= 0.0) return 0.0;
    return std::clamp(*stored, 1.0, NODE_TIMEOUT_MAX_SEC);
}

// Derives the state file from where the project is stored: beside a project file, or inside a
// project that is a directory. A project never saved, a path that does not exist and any file
// system error all give nothing, and the run then starts without a state path instead of failing.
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

// On by default when nothing is stored. _start_runtime reads it once into the run options, so a
// toggle during a run counts from the next start.
bool RunController::_debug_keep_alive_enabled() const {
    return context_.settings->value(QStringLiteral("debug_keep_alive_on_finish"), true).toBool();
}

void RunController::_on_debug_keep_alive_toggled(bool checked) {
    context_.settings->setValue(QStringLiteral("debug_keep_alive_on_finish"), checked);
}

// Starts only when neither kind of session holds a thread pointer. A thread that has ended but is
// not yet cleaned up still counts as running here, since its worker and the marks of its run are
// still in use.
void RunController::_start_runtime(bool test_mode) {
    if (_runtime_thread) {
        context_.shell->log_tr("log_runtime_already_running");
        return;
    }
    if (_remote_test_thread) {
        context_.shell->log_tr("log_stop_device_test_first", LogCategory::SYSTEM);
        return;
    }
    const double node_timeout = _runtime_node_timeout_sec();
    const std::optional<std::string> state_db = _runtime_state_db_path_for_play();
    Project copy = context_.documents->project_state()->project;

    // The worker gets a Project of its own, taken at this moment, and not the one in the open
    // document. It has no QObject parent because moveToThread() refuses an object that has one;
    // the clean-up therefore deletes it by hand.
    auto* worker = new RuntimeWorker(
        std::move(copy),
        RuntimeRunOptions{.test_mode = test_mode,
                          .node_timeout_sec = node_timeout,
                          .state_db_path = state_db,
                          .debug_keep_alive_on_finish = _debug_keep_alive_enabled(),
                          .prepare_in_worker = true,
                          .language = shown_language(*context_.shell),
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
    // A stop or an end of the run before may have left this set, and while it is set log lines and
    // node marks are dropped. It must be cleared before the new worker can report.
    _runtime_shutting_down = false;
    // Throws away events left from the run before, which would otherwise show as events of this
    // one; a leftover terminal event would even end the new thread.
    drain_runtime_ui_queue(*_runtime_ui_queue, RUNTIME_UI_DRAIN_LIMIT);
    context_.run_marks->set_runtime_active_node(std::nullopt);
    context_.run_marks->clear_port_runtime_values();
    context_.run_marks->clear_port_runtime_colors();
    emit running_changed(true);
    _runtime_ui_timer->start();
    context_.shell->log_tr("log_preparing_graph", LogCategory::STATUS);
    // Comes last: the pointers, the cleared marks and the running drain timer must be in place
    // before the worker can put its first event.
    thread->start();
}

// ---- the event drain ----

void RunController::_process_runtime_ui_queue() {
    // A box shown by a tick runs a nested event loop; the timer must not drain under it.
    if (_runtime_ui_draining) return;
    // Stays set until the boxes below are closed, not just until the events are handled. Both a
    // timer tick and a clean-up that arrive in a box's nested event loop look at it.
    _runtime_ui_draining = true;
    // Each box's message, and whether it reports a failed validation.
    std::vector<std::pair<QString, bool>> error_boxes;

    run_logged("runtime event drain", [&] {
        const std::vector<RuntimeUiEvent> events =
            drain_runtime_ui_queue(*_runtime_ui_queue, RUNTIME_UI_DRAIN_LIMIT);
        // Ends only the event loop of the thread. Nothing is freed here: the thread's finished
        // signal brings the clean-up, which does that.
        auto quit_thread = [this] {
            if (_runtime_thread) _runtime_thread->quit();
        };
        // While the window closes, events are still drained but no longer shown. Terminal ones
        // must still be acted on, or the thread would keep its event loop and never end. The
        // return leaves only this lambda, so the flag reset and a deferred clean-up below still
        // take place.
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
                    // Because the flag is also set by terminal events, a log line that follows one
                    // in the same batch is dropped as well.
                    if (args.size() < 2 || _runtime_shutting_down) break;
                    context_.shell->log(event_text(args[0]), log_category_from_value(args[1]));
                    break;
                case Kind::NODE_STARTED:
                    if (args.empty() || _runtime_shutting_down) break;
                    context_.run_marks->set_runtime_active_node(to_std_string(event_text(args[0])));
                    break;
                case Kind::NODE_FINISHED:
                    if (args.empty() || _runtime_shutting_down) break;
                    context_.run_marks->set_runtime_active_node(std::nullopt);
                    break;
                case Kind::LINK_WIRE: {
                    if (args.size() < 2) break;
                    // The sequence number is optional: with two arguments, or a third that is no
                    // integer, the signal goes out without one.
                    std::optional<std::int64_t> emit_seq;
                    if (args.size() >= 3 && args[2].kind() == RuntimeValue::Kind::Int)
                        emit_seq = args[2].as_int();
                    emit link_wire_updated(event_text(args[0]), args[1], emit_seq);
                    break;
                }
                case Kind::PORT_OUTPUT:
                    // Unlike the cases above, this one leaves the shutting-down check to
                    // _on_port_output_updated, which the device test's reports go through too.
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
                    // Has to be read before the next line sets the flag. An error that comes after
                    // a stop request, or after another terminal event, is thus logged but opens no
                    // box, so one run shows at most one box for its errors.
                    const bool box_due =
                        !_runtime_shutting_down && !context_.shell->application_closing();
                    _runtime_shutting_down = true;
                    const QString message = event_text(args[0]);
                    context_.shell->log_tr("log_runtime_error", std::nullopt,
                                           {{QStringLiteral("message"), message}});
                    // The second argument tells a failed validation from other errors. It is
                    // compared only if it is there and is text; otherwise the plain error box is
                    // used.
                    const bool validation = args.size() >= 2 &&
                                            args[1].kind() == RuntimeValue::Kind::Text &&
                                            args[1].as_string() == RUNTIME_ERROR_VALIDATION;
                    if (box_due) error_boxes.emplace_back(message, validation);
                    quit_thread();
                    break;
                }
            }
        }
    });

    // The boxes open once the tick has handled its events; their nested loops find the drain
    // busy, so later events wait for the next tick.
    for (const auto& [message, validation] : error_boxes) {
        // Asked again before each box, because the window may have been closed in the nested event
        // loop of the one before.
        if (context_.shell->application_closing()) break;
        const QString title = context_.shell->tr_text("dlg_runtime_error_title");
        if (!validation) {
            critical_box(context_.window, title, message);
        } else if (validation_error_box(context_.window, title, message,
                                        context_.shell->tr_text("menu_help_page"))) {
            _show_validation_help();
        }
    }
    // Must come before the deferred clean-up: with the flag still set,
    // _finalize_runtime_thread_cleanup would only put itself off again, and no later tick is sure
    // to pick it up.
    _runtime_ui_draining = false;
    if (_runtime_cleanup_after_drain) {
        _runtime_cleanup_after_drain = false;
        _finalize_runtime_thread_cleanup();
    }
}

// Validates the open document anew to pick the help topic, as the error event carries only a
// message. The document may have changed since the run started; if it is valid by now, or there is
// no topic function, the general validation topic is shown.
void RunController::_show_validation_help() {
    const WindowHelp& helps = window_help();
    std::string topic = helps.validation_topic;
    const ProjectState* state = context_.documents->project_state();
    if (state && helps.topic_for_validation) {
        const Project project = state->project;
        const ValidationResult result =
            validate_project_for_deploy(project, *context_.module_store);
        if (!result.is_valid()) topic = helps.topic_for_validation(project, result);
    }
    emit help_requested(to_qstring(topic));
}

// ---- port colours ----

void RunController::_on_port_output_updated(const QString& node_id, const QString& port,
                                            const RuntimeValue& value) {
    // Shared by local runs and device tests, so either thread running is enough. The other checks
    // drop values for a node that is no longer in the document and for ports other than the node's
    // connection status port, the only one coloured here.
    if (_runtime_shutting_down || context_.shell->application_closing()) return;
    if (!qthread_is_running(_runtime_thread) && !qthread_is_running(_remote_test_thread)) return;
    const ProjectState* state = context_.documents->project_state();
    if (!state) return;
    const std::string id = to_std_string(node_id);
    const Node* node = state->get_node(id);
    if (!node) return;
    const std::optional<std::string> status_port = connection_status_port_name(*node);
    if (!status_port || *status_port != to_std_string(port)) return;
    context_.run_marks->set_node_port_runtime_color(id, *status_port,
                                                    status_value_connected(value));
}

// ---- Stop ----

void RunController::stop_project() {
    append_log_line("stop_project: invoked", DiagnosticsLevel::Debug);
    // The device test goes first, and its stop returns at once. As the two kinds never run
    // together, there is then no local run left to stop.
    if (_remote_test_worker) {
        _stop_remote_test_session();
        context_.shell->log_tr("log_device_test_disconnecting", LogCategory::SYSTEM);
        return;
    }
    if (!_runtime_worker) {
        context_.shell->log_tr("log_runtime_not_started");
        return;
    }
    _request_stop_runtime_sessions();
    context_.status->showMessage(context_.shell->tr_text("status_stopping"), STATUS_STOPPING_MS);
}

void RunController::_on_shortcut_f10_local_play() {
    // Asks whether the thread runs, not whether the pointer is set. In the short time between the
    // end of a thread and its clean-up the key leads to run_project, where _start_runtime finds
    // the pointer still set and only logs that a run is active.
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
    // Set before the request, so that lines the worker writes on its way out are not shown. The
    // pointers stay: they are cleared by the clean-up once the thread has finished.
    _runtime_shutting_down = true;
    _runtime_worker->request_stop();
    context_.status->showMessage(context_.shell->tr_text("status_stopping"), STATUS_STOPPING_MS);
}

bool RunController::_runtime_sessions_running() const {
    return qthread_is_running(_runtime_thread) || qthread_is_running(_remote_test_thread);
}

// The two waits follow one another, each with the whole timeout, so callers should not take
// `timeout_ms` as the limit for both together.
void RunController::_wait_for_runtime_threads(int timeout_ms) {
    wait_for_qthread(_runtime_thread, timeout_ms);
    wait_for_qthread(_remote_test_thread, timeout_ms);
}

// Asks whatever session there is to stop and returns without waiting. A caller that needs the
// threads ended has to wait for them with _wait_for_runtime_threads. Unlike stop_project, it
// writes nothing to the log panel when there is nothing to stop.
void RunController::_request_stop_runtime_sessions() {
    if (_remote_test_worker) _stop_remote_test_session();
    if (_runtime_worker) {
        _runtime_shutting_down = true;
        _runtime_worker->request_stop();
    }
}

// ---- the clean-up ----

void RunController::_on_runtime_thread_finished() {
    // Moves the clean-up to a later turn of the event loop, so that it does not run inside the
    // delivery of the thread's own signal.
    QTimer::singleShot(0, this, &RunController::_finalize_runtime_thread_cleanup);
}

void RunController::_finalize_runtime_thread_cleanup() {
    // Inside a tick (its box is open) the tick still uses the run; it cleans up when done.
    if (_runtime_ui_draining) {
        _runtime_cleanup_after_drain = true;
        return;
    }
    // Makes a second call harmless, for instance when a deferred clean-up and a queued one both
    // arrive.
    if (!_runtime_thread) return;
    _runtime_ui_timer->stop();
    // What is still queued is dropped, not shown, and the marks are cleared after it, so nothing
    // of the ended run stays on the canvas.
    drain_runtime_ui_queue(*_runtime_ui_queue, RUNTIME_UI_DRAIN_LIMIT);
    context_.run_marks->set_runtime_active_node(std::nullopt);
    context_.run_marks->clear_port_runtime_values();
    context_.run_marks->clear_port_runtime_colors();

    // The fields are cleared before the objects go, so no other method can reach a worker that is
    // being deleted. The local copies carry the clean-up to its end.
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
    // While the window closes the flag keeps its value, so that late reports stay silent.
    if (!context_.shell->application_closing()) _runtime_shutting_down = false;
    // Sent after the pointers are cleared, so a receiver may start the next run straight from this
    // signal.
    emit running_changed(false);
}

// ---- the device test ----

RemotePlayerTestWorker* RunController::running_remote_test_worker() const {
    // Gives the worker only while its thread runs, so the pointer is not handed out between the
    // end of the thread and the clean-up. It stays owned by this controller and should not be
    // kept.
    return qthread_is_running(_remote_test_thread) ? _remote_test_worker : nullptr;
}

// Keeps device tests and local runs apart, as _start_runtime does from its side, and logs the
// reason for a refusal. The retry after an unknown host key asks it again, since a run may have
// started in the meantime.
bool RunController::_device_test_may_start() {
    if (_remote_test_thread) {
        context_.shell->log_tr("log_device_test_active", LogCategory::SYSTEM);
        return false;
    }
    if (_runtime_thread) {
        context_.shell->log_tr("log_stop_local_first", LogCategory::SYSTEM);
        return false;
    }
    return true;
}

void RunController::test_project() {
    if (!_device_test_may_start()) return;
    const QString title = context_.shell->tr_text("dlg_device_test_title");
    if (!_device_test_hooks.workspace_shown || !_device_test_hooks.workspace_shown()) {
        info_box(context_.window, title, context_.shell->tr_text("dlg_device_test_workspace_text"));
        return;
    }
    const std::optional<QString> row_id =
        context_.sidebar ? context_.sidebar->selected_device_row_id() : std::nullopt;
    if (!row_id) {
        info_box(context_.window, title, context_.shell->tr_text("dlg_deploy_no_device_text"));
        return;
    }
    // The sidebar needs no null check here: a row id can only have come from it.
    const std::optional<DeviceSshParams> ssh = context_.sidebar->device_ssh_connect_params(*row_id);
    if (!ssh) {
        warning_box(context_.window, title, context_.shell->tr_text("dlg_device_test_no_ip_text"));
        return;
    }
    _start_remote_test(DeviceTestStart{*ssh, context_.documents->project_state()->project,
                                       context_.shell->language()});
}

// Used both for a first start and for the retry after a host key question, so everything the test
// needs is in `start` and nothing is read from the window again. The caller must have asked
// _device_test_may_start first.
void RunController::_start_remote_test(const DeviceTestStart& start) {
    const DeviceSshParams& ssh = start.ssh;
    auto* worker = new RemotePlayerTestWorker(
        ssh.host, ssh.port, ssh.login, ssh.password, start.project, DEFAULT_PLAYER_DEBUG_PORT,
        start.language, std::make_shared<const FileModuleStore>());
    auto* thread = new QThread(this);
    worker->moveToThread(thread);
    connect(thread, &QThread::started, worker, &RemotePlayerTestWorker::run, Qt::QueuedConnection);
    _connect_remote_test(worker, thread);

    _remote_test_worker = worker;
    _remote_test_thread = thread;
    // Kept so that the same test, with the project as it was then, can be started again once the
    // host key has been settled. The offer and failure of an earlier test are cleared with it, or
    // they could raise a question that belongs to another device.
    _remote_test_start = start;
    _remote_test_key_offer.reset();
    _remote_test_key_failure.reset();
    // Handed back to host_key_failure with the failure, so the hook can tell which start it
    // belongs to. It is 0 when no hook is set.
    _remote_test_start_serial =
        _device_test_hooks.ssh_worker_started ? _device_test_hooks.ssh_worker_started() : 0;
    emit device_test_changed(true);
    context_.run_marks->clear_port_runtime_colors();
    emit running_changed(true);
    context_.shell->log_tr("log_device_test_preparing_graph", LogCategory::STATUS);
    context_.shell->log_tr("log_device_test_checking", LogCategory::SYSTEM,
                           {{QStringLiteral("host"), ssh.host}});
    thread->start();
}

void RunController::_connect_remote_test(RemotePlayerTestWorker* worker, QThread* thread) {
    // A flooding player sends thousands of lines and values a second: a queued signal each
    // would make a turn of the interface thread's event loop, and a repaint, each. They are
    // queued in the worker's thread instead, and each tick shows what has come.
    using Kind = RuntimeUiEventKind;
    // Held by the lambdas below as well as by the controller. When a stop resets the controller's
    // pointer, a lambda still running in the worker's thread keeps the object alive until it
    // returns.
    auto reports = std::make_shared<RemoteTestReports>();
    const auto text_value = [](const QString& text) {
        return RuntimeValue::text(to_std_string(text));
    };
    // A direct connection runs the lambda in the thread that emits. It must therefore touch only
    // `reports` and no member of the controller, although `this` is given as the context.
    connect(
        worker, &RemotePlayerTestWorker::log_plain, this,
        [reports, text_value](const QString& text) {
            // No category: a line of the worker's own.
            reports->put(RuntimeUiEvent(Kind::LOG, {text_value(text), RuntimeValue::none()}));
        },
        Qt::DirectConnection);
    connect(
        worker, &RemotePlayerTestWorker::log_category, this,
        [reports, text_value](const QString& text, const QString& category) {
            reports->put(RuntimeUiEvent(Kind::LOG, {text_value(text), text_value(category)}));
        },
        Qt::DirectConnection);
    // Only the link and its value are queued, with no sequence number as a local run may have. The
    // value goes out through a signal of its own, remote_link_wire_updated.
    connect(
        worker, &RemotePlayerTestWorker::link_wire_updated, this,
        [reports, text_value](const QString& link_id, const RuntimeValue& value) {
            reports->put(RuntimeUiEvent(Kind::LINK_WIRE, {text_value(link_id), value}));
        },
        Qt::DirectConnection);
    connect(
        worker, &RemotePlayerTestWorker::port_output_updated, this,
        [reports, text_value](const QString& node_id, const QString& port,
                              const RuntimeValue& value) {
            reports->put(
                RuntimeUiEvent(Kind::PORT_OUTPUT, {text_value(node_id), text_value(port), value}));
        },
        Qt::DirectConnection);
    // Each mark is made as its signal is emitted, before the signal's queued slot can run.
    connect(
        worker, &RemotePlayerTestWorker::connected, this, [reports] { reports->mark(); },
        Qt::DirectConnection);
    // Must stay below the connection that sets the mark, since Qt serves the connections of a
    // signal in the order they were made. The other way round, the slot could look for its mark
    // before it exists, and the mark set afterwards would hold back the ticks.
    connect(worker, &RemotePlayerTestWorker::connected, this,
            &RunController::_on_remote_test_connected, Qt::QueuedConnection);
    connect(
        worker, &RemotePlayerTestWorker::failed, this, [reports] { reports->mark(); },
        Qt::DirectConnection);
    connect(worker, &RemotePlayerTestWorker::failed, this, &RunController::_on_remote_test_failed,
            Qt::QueuedConnection);
    // The pointer is compared because an offer queued by an earlier worker may arrive after the
    // next test has begun. The failure slot looks for the offer, so it has to arrive before
    // `failed`.
    connect(
        worker, &RemotePlayerTestWorker::host_key_unknown, this,
        [this, worker](const HostKeyOffer& offer) {
            if (worker == _remote_test_worker) _remote_test_key_offer = offer;
        },
        Qt::QueuedConnection);
    // The QThread object itself lives in the interface thread, so quit() is queued there too. For
    // a failure it comes after the queued failure slot connected above, so the message is stored
    // before the clean-up looks for it.
    connect(worker, &RemotePlayerTestWorker::finished, thread, &QThread::quit);
    connect(worker, &RemotePlayerTestWorker::failed, thread, &QThread::quit);
    connect(thread, &QThread::finished, this, &RunController::_on_remote_test_thread_finished,
            Qt::QueuedConnection);
    _remote_test_reports = reports;
    _remote_test_timer->start();
}

void RunController::_on_shortcut_f11_device_test() {
    // A second press while the test runs stops it; otherwise test_project decides, and it refuses
    // with a log line if an ended test is not yet cleaned up.
    if (_remote_test_worker && qthread_is_running(_remote_test_thread)) {
        _stop_remote_test_session();
        context_.shell->log_tr("log_device_test_disconnecting", LogCategory::SYSTEM);
        return;
    }
    test_project();
}

namespace {

// The device test's reports count only while it runs on and the window stays open.
bool remote_reports_heard(bool stopping, bool shutting_down, const WindowShell& shell) {
    return !stopping && !shutting_down && !shell.application_closing();
}

}  // namespace

void RunController::_on_remote_test_log_plain(const QString& text) {
    if (!remote_reports_heard(_device_test_stopping, _runtime_shutting_down, *context_.shell))
        return;
    context_.shell->log(text, LogCategory::SYSTEM);
}

void RunController::_on_remote_player_category_log(const QString& text, const QString& category) {
    // Checked for each line and not once for each batch, because the state can change while a
    // batch is being shown.
    if (!remote_reports_heard(_device_test_stopping, _runtime_shutting_down, *context_.shell))
        return;
    context_.shell->log(text, log_category_from_value(RuntimeValue::text(to_std_string(category))));
}

void RunController::_show_remote_reports(const std::vector<RuntimeUiEvent>& events) {
    run_logged("device test report drain", [&] {
        using Kind = RuntimeUiEventKind;
        // Neither the number nor the kind of the arguments is checked here, unlike in the drain of
        // a local run: these events are built only by the lambdas of _connect_remote_test, with
        // two arguments for LOG and LINK_WIRE and three for PORT_OUTPUT. Change both places
        // together.
        const auto text = [](const RuntimeValue& value) { return to_qstring(value.as_string()); };
        for (const RuntimeUiEvent& event : events) {
            const std::vector<RuntimeValue>& args = event.args();
            switch (event.kind()) {
                case Kind::LOG:
                    if (args[1].is_none()) {
                        _on_remote_test_log_plain(text(args[0]));
                    } else {
                        _on_remote_player_category_log(text(args[0]), text(args[1]));
                    }
                    break;
                case Kind::LINK_WIRE:
                    emit remote_link_wire_updated(text(args[0]), args[1]);
                    break;
                case Kind::PORT_OUTPUT:
                    _on_port_output_updated(text(args[0]), text(args[1]), args[2]);
                    break;
                default:
                    break;
            }
        }
    });
}

void RunController::_show_remote_reports_before_signal() {
    // Only a signal of the present worker may take a mark. sender() is null when the slot is
    // called directly, and a null sender would equal a worker pointer that has been cleared, hence
    // the separate test.
    if (_remote_test_reports && sender() != nullptr && sender() == _remote_test_worker)
        _show_remote_reports(_remote_test_reports->take_to_mark());
}

void RunController::_on_remote_test_connected() {
    // Runs before the check below, so that the mark is taken away even if the report itself is not
    // shown.
    _show_remote_reports_before_signal();
    if (!remote_reports_heard(_device_test_stopping, _runtime_shutting_down, *context_.shell))
        return;
    context_.shell->log_tr("log_device_test_tcp_connected", LogCategory::SYSTEM);
}

void RunController::_on_remote_test_failed(const QString& message) {
    _show_remote_reports_before_signal();
    if (!remote_reports_heard(_device_test_stopping, _runtime_shutting_down, *context_.shell))
        return;
    // An unknown host key is asked about once the test has been cleaned up.
    if (_remote_test_key_offer && sender() == _remote_test_worker) {
        _remote_test_key_failure = message;
        return;
    }
    context_.shell->log_tr("log_device_test_prefix", LogCategory::SYSTEM,
                           {{QStringLiteral("message"), message}});
    // Opened from a later turn of the event loop, so this slot returns before the nested loop of
    // the box begins. The state is checked again because a stop or a close may have come in
    // between.
    QTimer::singleShot(0, this, [this, message] {
        if (!remote_reports_heard(_device_test_stopping, _runtime_shutting_down, *context_.shell))
            return;
        warning_box(context_.window, context_.shell->tr_text("dlg_device_test_title"), message);
    });
}

// Cuts the worker's report signals from all receivers and writes a debug line for each that had
// none. A stop calls it without `finished`: the link of `failed` to QThread::quit is cut here, so
// the one of `finished` is what still ends the thread. After a stop the clean-up calls it again,
// and its "had no receiver" lines are then to be expected.
void RunController::_mute_remote_test_worker(const char* trace_prefix, bool with_finished) {
    RemotePlayerTestWorker* worker = _remote_test_worker;
    if (!worker) return;
    const auto cut = [trace_prefix](bool disconnected, const char* signal) {
        if (!disconnected)
            append_log_line(std::string(trace_prefix) + signal + " had no receiver",
                            DiagnosticsLevel::Debug);
    };
    cut(disconnect(worker, &RemotePlayerTestWorker::log_plain, nullptr, nullptr), "log_plain");
    cut(disconnect(worker, &RemotePlayerTestWorker::log_category, nullptr, nullptr),
        "log_category");
    cut(disconnect(worker, &RemotePlayerTestWorker::link_wire_updated, nullptr, nullptr),
        "link_wire_updated");
    cut(disconnect(worker, &RemotePlayerTestWorker::port_output_updated, nullptr, nullptr),
        "port_output_updated");
    cut(disconnect(worker, &RemotePlayerTestWorker::connected, nullptr, nullptr), "connected");
    cut(disconnect(worker, &RemotePlayerTestWorker::failed, nullptr, nullptr), "failed");
    disconnect(worker, &RemotePlayerTestWorker::host_key_unknown, nullptr, nullptr);
    if (with_finished)
        cut(disconnect(worker, &RemotePlayerTestWorker::finished, nullptr, nullptr), "finished");
}

void RunController::_stop_remote_test_session() {
    append_log_line(std::string("remote_test: stop requested worker=") +
                        (_remote_test_worker ? "True" : "False") + " thread_running=" +
                        (qthread_is_running(_remote_test_thread) ? "True" : "False"),
                    DiagnosticsLevel::Debug);
    if (!_remote_test_worker) return;
    // Needed besides the disconnects, which do not take back slot calls already queued in the
    // interface thread; those find the flag and show nothing. The clean-up also reads it, so that
    // no host key question follows a test the user has stopped.
    _device_test_stopping = true;
    append_log_line("remote_test: mute worker UI signals", DiagnosticsLevel::Debug);
    _mute_remote_test_worker("remote_test: mute disconnect: ", false);
    // What was queued is not shown any more.
    _remote_test_timer->stop();
    _remote_test_reports.reset();
    try {
        // Only a request. The worker and thread pointers stay set until the thread has finished,
        // so no other session can start before that.
        _remote_test_worker->request_stop();
        append_log_line("remote_test: request_stop() returned", DiagnosticsLevel::Debug);
    } catch (const std::exception& error) {
        append_log_line(std::string("remote_test: request_stop failed: ") + error.what(),
                        DiagnosticsLevel::Error);
    }
}

void RunController::_on_remote_test_thread_finished() {
    // Filled before the fields it is copied from are reset, and used after the try block, when
    // this test is fully gone. Only then can a retry pass _device_test_may_start.
    std::optional<std::pair<HostKeyOffer, QString>> key_question;
    try {
        append_log_line("remote_test: thread finished callback (cleanup before deleteLater)",
                        DiagnosticsLevel::Debug);
        QThread* thread = _remote_test_thread;
        RemotePlayerTestWorker* worker = _remote_test_worker;
        // Leaves the whole slot, not just the try block, so a second call after the clean-up does
        // nothing.
        if (!thread) return;
        // The last lines and values of a test that ended by itself show before its end.
        if (_remote_test_reports) _show_remote_reports(_remote_test_reports->take_all());
        // Stopped only after the last reports have been shown. After a stop by the user the
        // reports are already gone, so nothing was shown above, and stopping the timer again does
        // no harm.
        _remote_test_timer->stop();
        _remote_test_reports.reset();
        if (worker) {
            append_log_line("remote_test: disconnect worker signals", DiagnosticsLevel::Debug);
            _mute_remote_test_worker("remote_test: signal disconnect: ", true);
        } else {
            append_log_line("remote_test: disconnect skipped (worker already deleted)",
                            DiagnosticsLevel::Debug);
        }
        // finished() comes just before the thread ends; once ended, nothing runs in it any more.
        if (!thread->wait(REMOTE_TEST_THREAD_WAIT_MS)) thread->wait(THREAD_END_WAIT_MS);
        // The worker is deleted directly because its thread no longer runs an event loop that
        // could carry out a deleteLater(). The QThread belongs to the interface thread, so
        // deleteLater() works for it.
        if (thread->isFinished()) {
            delete worker;
            thread->deleteLater();
        } else {
            // Without a parent the thread object outlives the controller. Destroying a QThread
            // that is still running would bring the whole program down.
            thread->setParent(nullptr);
            append_log_line(
                "The device test thread had not ended at its clean-up and is left "
                "running",
                DiagnosticsLevel::Warning);
        }
        if (_remote_test_key_failure && _remote_test_key_offer && !_device_test_stopping)
            key_question = std::pair{*_remote_test_key_offer, *_remote_test_key_failure};
        // Cleared before the signals below go out, so that their receivers find no test in
        // progress.
        _remote_test_worker = nullptr;
        _remote_test_thread = nullptr;
        _remote_test_key_offer.reset();
        _remote_test_key_failure.reset();
        emit device_test_changed(false);
        context_.run_marks->clear_port_runtime_colors();
        // Reset only after the question above has been decided, and in time for the next test,
        // whose reports would otherwise all be dropped.
        _device_test_stopping = false;
        if (!context_.shell->application_closing()) _runtime_shutting_down = false;
        emit running_changed(false);
        if (context_.shell->application_closing()) {
            append_log_line("remote_test: session done during app close", DiagnosticsLevel::Debug);
        } else {
            context_.shell->log_tr("log_device_test_session_done", LogCategory::SYSTEM);
        }
        append_log_line("remote_test: cleanup complete", DiagnosticsLevel::Debug);
    } catch (const std::exception& error) {
        // Written with its trace and taken no further: an exception must not leave a slot.
        append_log_line(std::string("remote_test: cleanup failed: ") + error.what(),
                        DiagnosticsLevel::Critical);
    }
    if (!key_question || !_remote_test_start) return;
    // Copies, not references: the lambdas below may be called long after this slot has returned,
    // and a retry overwrites _remote_test_start while it reads its own copy.
    const DeviceTestStart start = *_remote_test_start;
    const QString message = key_question->second;
    // The failure report that _on_remote_test_failed held back. The log line is written in any
    // case, the box only while the window stays open.
    const auto fail = [this, message] {
        context_.shell->log_tr("log_device_test_prefix", LogCategory::SYSTEM,
                               {{QStringLiteral("message"), message}});
        if (context_.shell->application_closing()) return;
        warning_box(context_.window, context_.shell->tr_text("dlg_device_test_title"), message);
    };
    const auto retry = [this, start] {
        if (_device_test_may_start()) _start_remote_test(start);
    };
    // The hook gets both ways on, retry and fail, and decides between them. With no hook set there
    // is nobody to ask, so the failure is reported like any other.
    if (_device_test_hooks.host_key_failure) {
        _device_test_hooks.host_key_failure(key_question->first, _remote_test_start_serial, retry,
                                            fail);
    } else {
        fail();
    }
}

}  // namespace orvs
