/*
 * Runs the window's SSH jobs on devices: deployment, reading and writing settings, log files,
 * program control, reboot and project removal. A request slot checks for running jobs and SSH
 * parameters, then a start method builds a worker, connects its signals and passes it to
 * _start_thread, which gives it a thread of its own. Results return as queued signals, so the
 * fields here are touched on the controller's thread and need no lock. The stored thread pointers
 * double as busy flags until the thread's end has been handled. A failure on an unknown host key
 * is held until then and may lead to a retry.
 */
#include "ui/window/device_operations_controller.hpp"

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QSaveFile>
#include <QStatusBar>
#include <QThread>
#include <QTimer>
#include <exception>
#include <memory>
#include <utility>

#include "blocks/validation.hpp"
#include "canvas/canvas_scene.hpp"
#include "canvas/project_state.hpp"
#include "core/app_state.hpp"
#include "core/block_function_check.hpp"
#include "core/diagnostics.hpp"
#include "core/error_boundary.hpp"
#include "models/qt_text.hpp"
#include "player/codegen.hpp"
#include "storage/file_module_store.hpp"
#include "storage/paths.hpp"
#include "ui/device_dialogs.hpp"
#include "ui/device_settings_dialog.hpp"
#include "ui/dialog_util.hpp"
#include "ui/window/window_context.hpp"
#include "ui/window_help.hpp"
#include "ui/window_texts.hpp"

namespace orvs {
namespace {

// The longest log file name a device may give.
constexpr qsizetype LOG_NAME_MAX_BYTES = 255;
// How much of a refused log file name its log line shows.
constexpr qsizetype LOG_NAME_SHOWN_CHARS = 64;
// How long the status bar shows the result line of an operation that succeeded.
constexpr int RESULT_STATUS_MS = 6000;

// Identifies one question about a key. The port and the fingerprint are part of it, so ports 22
// and 2222 of one host, or a changed key on the same port, are asked about separately. The line
// breaks keep the three parts from running into each other.
QString host_key_id(const HostKeyOffer& offer) {
    return QString::fromStdString(offer.host + '\n' + std::to_string(offer.port) + '\n' +
                                  offer.fingerprint);
}

// A name from a device as a log line may show it: control characters as "?", cut short.
QString shown_name(const QString& name) {
    QString shown;
    // A name of 70 characters shows its first 64 and then "…"; a tab or a line break among them
    // becomes "?", so the name cannot start a line of its own in the log.
    for (const QChar c : name.left(LOG_NAME_SHOWN_CHARS))
        shown += (c.category() == QChar::Other_Control || c.isNull()) ? QChar('?') : c;
    if (name.size() > LOG_NAME_SHOWN_CHARS) shown += QStringLiteral("…");
    return shown;
}

// Built from pointer and length, so the constant needs no terminating zero.
QString service_name() { return QString::fromLatin1(SERVICE_NAME.data(), SERVICE_NAME.size()); }

}  // namespace

// Tells whether a name can stand for one file inside the log folder. It is tested before a
// download or a deletion starts and again before the name is proposed in the save dialog.
bool is_plain_log_file_name(const QString& name) {
    if (name.trimmed().isEmpty()) return false;
    if (name == QStringLiteral(".") || name == QStringLiteral("..")) return false;
    // The limit counts UTF-8 bytes, not characters: 200 Cyrillic letters take 400 bytes and are
    // refused.
    if (name.toUtf8().size() > LOG_NAME_MAX_BYTES) return false;
    for (const QChar c : name) {
        if (c == QChar('/') || c.isNull() || c.category() == QChar::Other_Control) return false;
        // Unicode's line and paragraph separators are not control characters by category, so the
        // test above lets them through and they need this one.
        if (c.category() == QChar::Separator_Line || c.category() == QChar::Separator_Paragraph)
            return false;
    }
    return true;
}

DeviceOperationsController::DeviceOperationsController(const WindowContext& context,
                                                       QObject* parent)
    : QObject(parent), context_(context) {
    // These types travel as arguments of queued signals from the worker threads, for which Qt must
    // know how to copy them.
    qRegisterMetaType<HostKeyOffer>();
    qRegisterMetaType<DeployedBlocksSnapshot>();
    qRegisterMetaType<DeviceLogsSnapshot>();
    qRegisterMetaType<DeviceSettingsProbe>();
    RightSidebar* sidebar = context_.sidebar;
    // Without a sidebar the request slots stay unconnected; the other entry points are called
    // directly.
    if (sidebar) {
        connect(sidebar, &RightSidebar::device_deploy_requested, this,
                &DeviceOperationsController::_on_device_deploy_requested);
        connect(sidebar, &RightSidebar::device_network_interfaces_requested, this,
                &DeviceOperationsController::_on_device_network_interfaces_requested);
        connect(sidebar, &RightSidebar::device_reboot_requested, this,
                &DeviceOperationsController::_on_device_reboot_requested);
        connect(sidebar, &RightSidebar::device_program_stop_requested, this,
                &DeviceOperationsController::_on_device_program_stop_requested);
        connect(sidebar, &RightSidebar::device_program_restart_requested, this,
                &DeviceOperationsController::_on_device_program_restart_requested);
    }
}

// ---- texts and boxes ----

QString DeviceOperationsController::_text(const char* ru, const char* en) const {
    // Russian is the fallback: a language other than "en" gets the first text.
    return QString::fromUtf8(context_.shell->language() == QStringLiteral("en") ? en : ru);
}

// Shows a message and waits until it is closed. The wait runs an event loop in which worker
// results and new requests are handled, so a caller must not rely on fields it read before the
// call. While the application closes, the box is left out, because it would hold up the closing.
void DeviceOperationsController::_box(int icon, const QString& title, const QString& text,
                                      QWidget* parent) {
    if (context_.shell->application_closing()) return;
    QMessageBox box(static_cast<QMessageBox::Icon>(icon), title, text, QMessageBox::Ok,
                    parent ? parent : context_.window);
    // Worker texts come from the device: never read as markup.
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

// Asks a yes-or-no question with No as the default; an answer other than Yes counts as a refusal.
// The event loop runs meanwhile, which is why the callers repeat their busy test after a Yes.
bool DeviceOperationsController::_ask(const QString& title, const QString& text, QWidget* parent) {
    QMessageBox box(QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No,
                    parent ? parent : context_.window);
    box.setTextFormat(Qt::PlainText);
    box.setDefaultButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
}

// Gives the words of a log line as plain text, so that the busy row and the status bar can show
// the same sentence as the log.
QString DeviceOperationsController::_filled(std::string_view key, const QVariantMap& values) const {
    return fill_window_text(context_.shell->tr_text(key), values);
}

QString DeviceOperationsController::_no_ssh_text() const {
    return _text("У устройства не задан IP-адрес для SSH или запись недоступна.",
                 "The device has no SSH IP or the row is unavailable.");
}

// ---- the common start ----

QThread* DeviceOperationsController::_start_thread(DeviceSshWorker* worker,
                                                   const std::function<void(QThread*)>& clear,
                                                   const FailureHandler& on_failed,
                                                   const Retry& retry,
                                                   const std::optional<BusyMark>& mark) {
    auto* thread = new QThread(this);
    // Its lines and failure words follow the interface.
    worker->set_language(context_.shell->language());
    // From here on the worker belongs to the new thread. What must be set by a direct call, such
    // as the language above, has to come before this line.
    worker->moveToThread(thread);
    // The worker ends with one result or one failure; its thread ends with it.
    connect(
        thread, &QThread::started, worker,
        [worker] {
            // This runs in the worker's thread, because the worker is the connection's context
            // object. run() holds that thread until the job is over; quit() then ends its event
            // loop, which leads to the finished signal handled below.
            worker->run();
            QThread::currentThread()->quit();
        },
        Qt::QueuedConnection);
    // A failure on an unknown host key waits for the end of its thread: the question and a
    // retry come once the operation's fields are free again. The failure's lines wait with it:
    // they are logged only when the user does not trust the key.
    auto offer = std::make_shared<std::optional<HostKeyOffer>>();
    // Shared pointers, because the handlers below use these values long after this method has
    // returned. They are read and written on the controller's thread alone.
    auto key_failure = std::make_shared<std::optional<QString>>();
    auto held_lines = std::make_shared<QStringList>();
    // The start number is taken when the worker is set up. _on_host_key_failure compares it with
    // the number stored with an answer, to tell whether this worker started before that answer was
    // given.
    const std::uint64_t serial = _note_ssh_worker_start();
    connect(
        worker, &DeviceSshWorker::log_message, this,
        [this, offer, held_lines, retry](const QString& line) {
            // Signals of one worker arrive in the order it sent them, so lines sent after the key
            // offer are held and lines sent before it are logged at once. Without a retry there is
            // nothing to ask for, and nothing is held.
            if (*offer && retry) {
                held_lines->append(line);
                return;
            }
            context_.shell->log(line, LogCategory::SYSTEM);
        },
        Qt::QueuedConnection);
    connect(
        worker, &DeviceSshWorker::host_key_unknown, this,
        [offer](const HostKeyOffer& key) { *offer = key; }, Qt::QueuedConnection);
    connect(
        worker, &DeviceSshWorker::failed, this,
        [offer, key_failure, on_failed, retry](const QString& text) {
            // The handler of the operation is not called here. Whatever it would reset therefore
            // survives for the retry; the settings write depends on that for its _iface_apply_
            // fields.
            if (*offer && retry) {
                *key_failure = text;
                return;
            }
            on_failed(text);
        },
        Qt::QueuedConnection);
    // The worker lives in the ending thread, and Qt carries out its deferred deletion as that
    // thread finishes. The thread object belongs to the controller's thread and is deleted from
    // there.
    connect(thread, &QThread::finished, worker, &QObject::deleteLater);
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    const QString busy_row = mark ? mark->row_id : QString();
    // The row is marked before the caller starts the thread, so the mark is there before the first
    // result can arrive. An operation without a row, such as the log list, leaves the sidebar
    // alone.
    if (!busy_row.isEmpty()) _begin_row_busy(*mark);
    connect(
        thread, &QThread::finished, this,
        [this, clear, thread, offer, key_failure, held_lines, on_failed, retry, serial, busy_row] {
            // The order matters: the operation's fields are released first, because the retry
            // functions refuse to start while the thread pointer they test is still set. The
            // pointer is compared here and not followed.
            clear(thread);
            if (!busy_row.isEmpty()) _end_row_busy(busy_row);
            // Without a held failure the worker's result or failure has already been delivered,
            // and nothing is left to do.
            if (!*key_failure) return;
            const QString text = **key_failure;
            // The offer is set whenever a failure was held, since the failure handler tests it
            // first. The function passed here is the refusal path: it writes the held lines to the
            // log and then reports the failure as if it had just come in.
            _on_host_key_failure(**offer, serial, retry, [this, held_lines, on_failed, text] {
                for (const QString& line : *held_lines)
                    context_.shell->log(line, LogCategory::SYSTEM);
                on_failed(text);
            });
        },
        Qt::QueuedConnection);
    // Handed back without being started, so the caller can store thread and worker before the
    // first signal can arrive.
    return thread;
}

// ---- busy rows and the status bar ----

void DeviceOperationsController::_begin_row_busy(const BusyMark& mark) {
    // Counted, because one row can have several jobs: a settings request starts the project
    // read-back and the settings probe on the same row. The step shown is that of the job which
    // reported last.
    ++_busy_rows[mark.row_id].count;
    _set_row_step(mark.row_id, mark.step);
}

void DeviceOperationsController::_set_row_step(const QString& row_id, const QString& step) {
    const auto busy = _busy_rows.find(row_id);
    // A step for a row that is not marked busy is dropped, which also covers an empty row id.
    if (busy == _busy_rows.end()) return;
    busy->second.step = step;
    if (context_.sidebar) context_.sidebar->set_device_busy(row_id, step);
    // Shown without a time limit; _end_row_busy removes it, or a later message takes its place.
    if (context_.status) context_.status->showMessage(step);
}

void DeviceOperationsController::_end_row_busy(const QString& row_id) {
    const auto busy = _busy_rows.find(row_id);
    // With two jobs on the row the first end lowers the count from 2 to 1 and returns here; the
    // second reaches 0 and clears the mark.
    if (busy == _busy_rows.end() || --busy->second.count > 0) return;
    // A result line put up meanwhile stays for its time, also when it reads as the last step.
    if (context_.status && context_.status->currentMessage() == busy->second.step &&
        busy->second.step != _status_result)
        context_.status->clearMessage();
    // Erased after the comparison above, which still reads the step through this iterator.
    _busy_rows.erase(busy);
    if (context_.sidebar) context_.sidebar->set_device_busy(row_id, std::nullopt);
}

void DeviceOperationsController::_show_result(const QString& text) {
    // Remembered so that _end_row_busy can tell a result from a step. If both have the same words,
    // the line would otherwise be cleared at the end of the thread instead of staying for its six
    // seconds.
    _status_result = text;
    if (context_.status) context_.status->showMessage(text, RESULT_STATUS_MS);
}

// A clear function for a pair of fields: only the thread that ended is forgotten, never a
// newer start that took the fields meanwhile.
#define ORVS_CLEAR_PAIR(thread_field, worker_field, extra) \
    [this](QThread* ended) {                               \
        if (thread_field != ended) return;                 \
        thread_field = nullptr;                            \
        worker_field = nullptr;                            \
        extra;                                             \
    }

void DeviceOperationsController::_clear_deploy_thread_ref(QThread* thread) {
    // A late end of an older thread must not wipe the fields of a newer deployment. Deployment has
    // a function of its own because it also resets the row and the block count, where -1 means
    // that no count has been reported.
    if (_deploy_thread != thread) return;
    _deploy_thread = nullptr;
    _deploy_worker = nullptr;
    _deploy_device_row_id.reset();
    _deploy_block_count = -1;
}

bool DeviceOperationsController::any_running() const { return !running_threads().empty(); }

std::vector<QThread*> DeviceOperationsController::running_threads() const {
    std::vector<QThread*> threads;
    // Lists the thread fields by hand, so a new kind of job must be added here to be seen by
    // any_running. A pointer stays in the list until the end of its thread has been handled on the
    // controller's thread, which is slightly later than the end itself.
    for (QThread* thread :
         {_deploy_thread, _deployed_project_fetch_thread, _network_probe_thread, _iface_ssh_thread,
          _device_logs_list_thread, _device_log_op_thread, _device_program_thread,
          _device_reboot_thread, _device_remove_project_thread}) {
        if (thread) threads.push_back(thread);
    }
    return threads;
}

bool DeviceOperationsController::_program_busy() const {
    // These four operations block a reboot, a program command and a project removal. A deployment
    // is not among them; the removal tests for it separately.
    return _device_reboot_thread || _device_program_thread || _device_remove_project_thread ||
           _device_log_op_thread;
}

// ---- host keys ----

void DeviceOperationsController::_on_host_key_failure(const HostKeyOffer& offer,
                                                      std::uint64_t serial, const Retry& retry,
                                                      const std::function<void()>& fail) {
    const std::string id = to_std_string(host_key_id(offer));
    // A question on this key is open: this failure follows its answer.
    if (auto open = _host_key_waiters.find(id); open != _host_key_waiters.end()) {
        // For example, a settings request starts two workers on one device and both meet the same
        // unknown key. The first opens the question, the second arrives while it is open and joins
        // the list, so the user answers once for both.
        open->second.push_back({retry, fail});
        return;
    }
    // A worker that started before the last answer on this key was given follows it.
    if (auto answered = _host_key_answers.find(id);
        answered != _host_key_answers.end() && serial <= answered->second.second) {
        // Suppose workers 4 and 5 run and the answer for worker 4 is stored with start number 5.
        // If worker 5 then fails on the same key, 5 <= 5 applies and it follows that answer. A
        // retry started afterwards has a higher number and leads to a new question if the key is
        // still unknown.
        answered->second.first ? retry() : fail();
        return;
    }
    // No question is opened while the application closes; the failure takes its normal path, where
    // _box stays silent too.
    if (context_.shell->application_closing()) {
        fail();
        return;
    }
    // Registered before the question opens. The question runs an event loop, and another failure
    // on this key arriving in it must find this entry; otherwise it would open a second question.
    _host_key_waiters[id].push_back({retry, fail});
    const QVariantMap key_values{{QStringLiteral("host"), to_qstring(offer.host)},
                                 {QStringLiteral("port"), offer.port},
                                 {QStringLiteral("key_type"), to_qstring(offer.key_type)},
                                 {QStringLiteral("fingerprint"), to_qstring(offer.fingerprint)}};
    context_.shell->log_tr("log_host_key_question", LogCategory::SYSTEM, key_values);
    emit host_key_question_shown(offer);
    const QString text =
        fill_window_text(context_.shell->tr_text("dlg_host_key_text"),
                         {{QStringLiteral("host"), to_qstring(offer.host)},
                          {QStringLiteral("port"), offer.port},
                          {QStringLiteral("key_type"), to_qstring(offer.key_type)},
                          {QStringLiteral("fingerprint"), to_qstring(offer.fingerprint)}});
    bool accepted = _ask(context_.shell->tr_text("dlg_host_key_title"), text);
    if (accepted) {
        try {
            KnownHostsStore().accept(offer);
            context_.shell->log_tr(
                "log_host_key_accepted", LogCategory::SYSTEM,
                {{QStringLiteral("host"), to_qstring(offer.host)},
                 {QStringLiteral("port"), offer.port},
                 {QStringLiteral("fingerprint"), to_qstring(offer.fingerprint)}});
        } catch (const std::exception& error) {
            // A key that could not be stored counts as declined: the retry would find it unknown
            // again. The waiting operations then report their failure, and the log has both the
            // storage error and the refusal.
            accepted = false;
            context_.shell->log_tr(
                "log_host_key_store_failed", LogCategory::SYSTEM,
                {{QStringLiteral("exc"),
                  to_qstring(failure_text(error, shown_language(*context_.shell)))}});
        }
    }
    if (!accepted) context_.shell->log_tr("log_host_key_declined", LogCategory::SYSTEM, key_values);
    // Stored before the waiting operations run. Their failure path can open a box with an event
    // loop, in which a further worker may fail on this key and must find the answer.
    _host_key_answers[id] = {accepted, _start_serial};
    // The list is taken out and its entry erased before the calls below. A retry that fails on the
    // same key later must open a new question and not join a list that has already been worked
    // off.
    std::vector<HostKeyWaiter> waiters = std::move(_host_key_waiters[id]);
    _host_key_waiters.erase(id);
    for (const HostKeyWaiter& waiter : waiters) accepted ? waiter.retry() : waiter.fail();
}

// ---- deployment ----

void DeviceOperationsController::_on_device_deploy_requested(const QString& row_id) {
    // One deployment runs at a time. A second request is refused with a log line and is not
    // queued.
    if (_deploy_thread) {
        context_.shell->log_tr("log_deploy_busy", LogCategory::SYSTEM);
        return;
    }
    // The project to deploy is the one open in the workspace, so the other screens have nothing to
    // send.
    if (context_.app_state->screen() != Screen::WORKSPACE) {
        _box(QMessageBox::Information, context_.tr_text("dlg_deploy_title"),
             context_.tr_text("dlg_deploy_workspace_text"));
        return;
    }
    const std::optional<DeviceSshParams> ssh = context_.sidebar->device_ssh_connect_params(row_id);
    if (!ssh) {
        _box(QMessageBox::Warning, context_.tr_text("dlg_deploy_title"),
             context_.tr_text("dlg_deploy_no_ip_text"));
        return;
    }
    // Set before the start, because _start_deploy_worker reads the row from this field for its
    // status lines and its busy mark.
    _deploy_device_row_id = row_id;
    _deploy_block_count = -1;
    context_.shell->log_tr("log_deploy_preparing", LogCategory::SYSTEM);
    const ProjectState* state = context_.documents->project_state();
    // Without an open document an empty project is passed. The worker gets its own copy, so edits
    // made during the deployment do not reach it.
    _start_deploy_worker(*ssh, state ? state->project : Project{});
    emit deployment_started();
}

void DeviceOperationsController::_start_deploy_worker(const DeviceSshParams& ssh,
                                                      const Project& project) {
    // Shared by the worker's options and the script generator, which both use it after this method
    // has returned. It is constant, because the generator uses it in the course of the worker's
    // job.
    auto store = std::make_shared<const FileModuleStore>();
    DeployOptions options{.module_store = store,
                          .generate_script = [store](const Project& expanded, Language language) {
                              return generate_expanded_deploy_script(
                                  expanded, *store, embedded_block_function_check(), language);
                          }};
    auto* worker =
        new OrvDeviceDeployWorker(ssh.host, ssh.port, ssh.login, ssh.password, std::nullopt,
                                  project, context_.shell->language(), std::move(options));
    // A copy for the handlers and the retry: the field is reset when the thread ends, while the
    // retry still needs the row.
    const QString row_id = _deploy_device_row_id.value_or(QString());
    connect(
        worker, &OrvDeviceDeployWorker::status_message, this,
        [this, row_id](const QString& line) {
            context_.shell->log(line, LogCategory::STATUS);
            // A status line is logged and also becomes the row's current step, so sidebar, status
            // bar and log move together.
            _set_row_step(row_id, line);
        },
        Qt::QueuedConnection);
    connect(worker, &OrvDeviceDeployWorker::script_prepared, this,
            &DeviceOperationsController::_save_deploy_script_locally, Qt::QueuedConnection);
    // Kept until the finished signal. A deployment that fails after reporting its count thus
    // leaves the number in the sidebar unchanged.
    connect(
        worker, &OrvDeviceDeployWorker::deploy_block_count, this,
        [this](int count) { _deploy_block_count = count; }, Qt::QueuedConnection);
    // Read while the worker still belongs to this thread; the handler below then needs no access
    // to it.
    const QString done = to_qstring(worker->text("done_started"));
    connect(
        worker, &OrvDeviceDeployWorker::finished, this,
        [this, done] {
            // If no count was reported the field is still -1, and the sidebar keeps its earlier
            // number.
            if (_deploy_device_row_id && _deploy_block_count >= 0)
                context_.sidebar->set_device_deployed_block_count(*_deploy_device_row_id,
                                                                  _deploy_block_count);
            _show_result(done);
        },
        Qt::QueuedConnection);
    const auto retry = [this, ssh, project, row_id] {
        // This runs after the thread's fields were cleared, but the host key question may have
        // stayed open for a while, and another deployment can have started in the meantime.
        if (_deploy_thread) {
            context_.shell->log_tr("log_deploy_busy", LogCategory::SYSTEM);
            return;
        }
        // The clear function has reset both fields, so they are set again. The retry sends the
        // project and the SSH parameters of the first attempt, not the workspace as it is now.
        _deploy_device_row_id = row_id;
        _deploy_block_count = -1;
        _start_deploy_worker(ssh, project);
    };
    QThread* thread = _start_thread(
        worker, [this](QThread* ended) { _clear_deploy_thread_ref(ended); },
        [this](const QString& text) {
            _box(QMessageBox::Warning, context_.tr_text("dlg_deploy_failed_title"), text);
        },
        retry, BusyMark{row_id, _filled("log_deploy_preparing")});
    // Stored before the start: a request arriving from now on finds the deployment busy, and the
    // clear function recognizes its own thread.
    _deploy_thread = thread;
    _deploy_worker = worker;
    thread->start();
}

// Keeps a copy of the generated script in the resource root. A failure here is logged and does not
// stop the deployment, which goes on in the worker.
void DeviceOperationsController::_save_deploy_script_locally(const QString& script) {
    const QString path = QDir(to_qstring(orvs_repo_root())).filePath(QStringLiteral("prog1.py"));
    // QSaveFile writes to a temporary file and replaces the target on commit, so a failed write
    // leaves the earlier prog1.py as it was.
    QSaveFile file(path);
    QString error;
    if (!file.open(QIODevice::WriteOnly)) {
        error = file.errorString();
    } else {
        const QByteArray bytes = script.toUtf8();
        // A short write skips the commit, and the unfinished file is discarded.
        if (file.write(bytes) != bytes.size() || !file.commit()) error = file.errorString();
    }
    if (!error.isEmpty())
        context_.shell->log_tr("log_deploy_save_local_failed", LogCategory::SYSTEM,
                               {{QStringLiteral("exc"), path + QStringLiteral(": ") + error}});
}

DeviceOperationsController::ProjectDeploySummary
DeviceOperationsController::_project_deploy_summary() const {
    ProjectDeploySummary summary;
    const ProjectState* state = context_.documents->project_state();
    // Without an open document the summary keeps its default values.
    if (!state) return summary;
    summary.name = to_qstring(state->project.name).trimmed();
    if (summary.name.isEmpty()) summary.name = context_.shell->tr_text("untitled_filename");
    // A project that has not been saved has no path, and the confirmation shows a dash for it.
    summary.path =
        state->file_path && !state->file_path->isEmpty() ? *state->file_path : QStringLiteral("—");
    summary.block_count = static_cast<int>(state->project.nodes.size());
    return summary;
}

// Deploys to the row selected in the sidebar. It puts a confirmation and a validation in front of
// _on_device_deploy_requested, which then makes its own checks again, since the dialog's event
// loop may have changed the screen, the row or a running deployment.
void DeviceOperationsController::_on_shortcut_f12_deploy() {
    const QString title = context_.shell->tr_text("dlg_deploy_title");
    if (context_.app_state->screen() != Screen::WORKSPACE) {
        _box(QMessageBox::Information, title, context_.shell->tr_text("dlg_deploy_workspace_text"));
        return;
    }
    const std::optional<QString> row_id = context_.sidebar->selected_device_row_id();
    if (!row_id) {
        _box(QMessageBox::Information, title, context_.shell->tr_text("dlg_deploy_no_device_text"));
        return;
    }
    const auto device = context_.sidebar->device_summary(*row_id);
    if (!device) return;
    // The parameters are tested here so that the user is not asked to confirm a deployment that
    // cannot start; they are read again when it does.
    if (!context_.sidebar->device_ssh_connect_params(*row_id)) {
        _box(QMessageBox::Warning, title, context_.shell->tr_text("dlg_deploy_no_ip_text"));
        return;
    }
    const ProjectDeploySummary summary = _project_deploy_summary();
    const auto& [name, ip, mac] = *device;
    DeviceDeployConfirmDialog dialog(context_.window, context_.shell->language(), summary.name,
                                     summary.path, summary.block_count, name, ip, mac);
    if (dialog.exec() != QDialog::Accepted) return;
    // Validated after the confirmation, so the check applies to the project as it stands once the
    // dialog is closed.
    if (!_validate_before_deploy()) return;
    _on_device_deploy_requested(*row_id);
}

bool DeviceOperationsController::_validate_before_deploy() {
    const ProjectState* state = context_.documents->project_state();
    // No open document means that there is nothing to deploy, and the request ends without a
    // message.
    if (!state) return false;
    // Validation changes nothing and runs no event loop, so it reads the project in place.
    const ValidationResult result =
        validate_project_for_deploy(state->project, *context_.module_store);
    // Returned before the copy below is made, so a valid project costs no copy.
    if (result.is_valid()) return true;
    // The box below runs an event loop that may change the project; its help reads this copy.
    const Project copy = state->project;
    context_.log_tr("log_deploy_validation_errors", std::nullopt,
                    {{QStringLiteral("count"), static_cast<int>(result.errors.size())}});
    const Language language = shown_language(*context_.shell);
    _show_validation_error_dialog(context_.tr_text("dlg_deploy_title"),
                                  to_qstring(format_validation_report(result, language)), &copy,
                                  &result);
    return false;
}

// Shows the report and, if its box returns true, asks for a help page. The general validation
// topic is the default; with both a project and a result at hand, the help's own function may pick
// a closer one. Project and result are read after the box has closed, so they must outlive its
// event loop.
void DeviceOperationsController::_show_validation_error_dialog(const QString& title,
                                                               const QString& report,
                                                               const Project* project,
                                                               const ValidationResult* result) {
    if (!validation_error_box(context_.window, title, report, context_.tr_text("menu_help_page")))
        return;
    const WindowHelp& helps = window_help();
    std::string topic = helps.validation_topic;
    if (project && result && helps.topic_for_validation) {
        topic = helps.topic_for_validation(*project, *result);
    }
    emit help_requested(to_qstring(topic));
}

// ---- device settings ----

void DeviceOperationsController::_on_device_network_interfaces_requested(const QString& row_id) {
    // A settings write or an earlier probe blocks a new request. A project read-back that still
    // runs does not: the request then goes on without one.
    if (_iface_ssh_thread) {
        context_.shell->log_tr("log_network_write_busy", LogCategory::SYSTEM);
        return;
    }
    if (_network_probe_thread) {
        context_.shell->log_tr("log_network_read_busy", LogCategory::SYSTEM);
        return;
    }
    const std::optional<DeviceSshParams> ssh = context_.sidebar->device_ssh_connect_params(row_id);
    if (!ssh) {
        _box(QMessageBox::Warning, _text("Настройки устройства", "Device settings"),
             _no_ssh_text());
        return;
    }
    // Collects the answers of two independent jobs, the project read-back and the settings probe.
    // The dialog opens once both have set their done flag, in whichever order they end; failure
    // counts as done too.
    NetworkProbeContext ctx;
    ctx.device_row_id = row_id;
    ctx.ssh = *ssh;
    std::tie(ctx.ip0, ctx.mac0) = context_.sidebar->device_network_dialog_defaults(row_id);
    ctx.block_count = context_.sidebar->device_deployed_block_count(row_id);
    // Stored before the two starts below, because both read the row from it and the first may set
    // its done flag at once.
    _network_probe_ctx = ctx;
    _start_settings_project_fetch();
    _start_network_probe(*ssh);
}

void DeviceOperationsController::_start_settings_project_fetch() {
    // Entered again by the retry. A request that has already got its answer, or no longer exists,
    // starts nothing.
    if (!_network_probe_ctx || _network_probe_ctx->project_fetch_done) return;
    if (_deployed_project_fetch_thread) {
        // The earlier request's read-back still runs: this request opens without one.
        _network_probe_ctx->project_fetch_done = true;
        // On the first start the probe has not run yet, so this call returns without opening the
        // dialog. After a retry the probe may already be done, and then the dialog opens here.
        _maybe_open_device_settings_dialog();
        return;
    }
    const QString row_id = _network_probe_ctx->device_row_id;
    const DeviceSshParams ssh = _network_probe_ctx->ssh;
    // Kept apart from the request. Once the probe has ended, a request for another row can replace
    // the context while this read-back still runs, and its result must go to the row it was read
    // from.
    _deployed_project_fetch_row_id = row_id;
    auto* worker = new OrvDeviceDeployedProjectWorker(ssh.host, ssh.port, ssh.login, ssh.password);
    connect(
        worker, &OrvDeviceDeployedProjectWorker::snapshot_ready, this,
        [this](const DeployedBlocksSnapshot& snapshot) {
            _on_device_deployed_snapshot_fetched(QVariant::fromValue(snapshot));
        },
        Qt::QueuedConnection);
    // The retry belongs to the same request only while that request still waits for it.
    const auto retry = [this, row_id] {
        // The question about the key may have been open for long. If the user has meanwhile asked
        // for another device, or the dialog no longer waits, the old read-back is dropped.
        if (!_network_probe_ctx || _network_probe_ctx->device_row_id != row_id ||
            _network_probe_ctx->project_fetch_done)
            return;
        _start_settings_project_fetch();
    };
    QThread* thread = _start_thread(
        worker,
        ORVS_CLEAR_PAIR(_deployed_project_fetch_thread, _deployed_project_fetch_worker,
                        _deployed_project_fetch_row_id.reset()),
        [this](const QString& text) { _on_deployed_project_fetch_failed(text); }, retry,
        BusyMark{row_id, _filled("log_network_read_params", {{QStringLiteral("host"), ssh.host},
                                                             {QStringLiteral("port"), ssh.port}})});
    _deployed_project_fetch_thread = thread;
    _deployed_project_fetch_worker = worker;
    thread->start();
}

void DeviceOperationsController::_on_device_deployed_snapshot_fetched(const QVariant& value) {
    // canConvert also accepts types that can merely be converted, so the exact type is compared as
    // well. A value of another type is ignored.
    if (!value.canConvert<DeployedBlocksSnapshot>() ||
        value.metaType() != QMetaType::fromType<DeployedBlocksSnapshot>())
        return;
    const auto snapshot = value.value<DeployedBlocksSnapshot>();
    // Normally still set, because the end of the thread, which resets it, is handled after the
    // worker's result.
    if (!_deployed_project_fetch_row_id) return;
    const QString row_id = *_deployed_project_fetch_row_id;
    context_.sidebar->set_device_deployed_block_count(row_id, snapshot.block_count());
    // The sidebar's number above is updated in either case; the open request takes the data only
    // if it is for the same row.
    if (_network_probe_ctx && _network_probe_ctx->device_row_id == row_id) {
        _network_probe_ctx->block_count = snapshot.block_count();
        _network_probe_ctx->device_id_title_sorted = snapshot.id_title_sorted();
        _network_probe_ctx->device_project_name = to_qstring(snapshot.project_name());
        _network_probe_ctx->project_fetch_done = true;
        _maybe_open_device_settings_dialog();
    }
}

// A failed read-back does not keep the dialog from opening. It is logged, the project details stay
// empty, and the request counts this part as done. The block count already in the context, taken
// from the sidebar, is kept.
void DeviceOperationsController::_on_deployed_project_fetch_failed(const QString& text) {
    if (_deployed_project_fetch_row_id)
        context_.shell->log_tr("log_device_project_read_failed", LogCategory::SYSTEM,
                               {{QStringLiteral("message"), text}});
    if (_network_probe_ctx) {
        _network_probe_ctx->device_id_title_sorted.reset();
        _network_probe_ctx->device_project_name.reset();
        _network_probe_ctx->project_fetch_done = true;
        _maybe_open_device_settings_dialog();
    }
}

void DeviceOperationsController::_start_network_probe(const DeviceSshParams& ssh) {
    auto* worker = new OrvNetworkSettingsProbeWorker(ssh.host, ssh.port, ssh.login, ssh.password,
                                                     context_.shell->language());
    connect(
        worker, &OrvNetworkSettingsProbeWorker::finished, this,
        [this](const DeviceSettingsProbe& probe) { _on_network_probe_result(probe); },
        Qt::QueuedConnection);
    const QString row_id = _network_probe_ctx ? _network_probe_ctx->device_row_id : QString();
    const auto retry = [this, ssh, row_id] {
        // Four things end the retry: no request waits, it is for another row, its probe has been
        // answered, or a newer probe is running.
        if (!_network_probe_ctx || _network_probe_ctx->device_row_id != row_id ||
            _network_probe_ctx->probe_done || _network_probe_thread)
            return;
        _start_network_probe(ssh);
    };
    const QVariantMap where{{QStringLiteral("host"), ssh.host}, {QStringLiteral("port"), ssh.port}};
    // The macro's third argument is a statement to run after both fields are cleared; (void)0
    // fills it where there is nothing more to reset. A failed probe is passed on as an empty
    // result without a box.
    QThread* thread = _start_thread(
        worker, ORVS_CLEAR_PAIR(_network_probe_thread, _network_probe_worker, (void)0),
        [this](const QString&) { _on_network_probe_result(std::nullopt); }, retry,
        BusyMark{row_id, _filled("log_network_read_params", where)});
    _network_probe_thread = thread;
    _network_probe_worker = worker;
    context_.shell->log_tr("log_network_read_params", LogCategory::SYSTEM, where);
    thread->start();
}

// Takes over the values read from the device, or empties them when the probe failed. Either way
// the probe counts as done, so the settings dialog can open with what the sidebar knows.
void DeviceOperationsController::_on_network_probe_result(
    const std::optional<DeviceSettingsProbe>& probe) {
    if (!_network_probe_ctx) return;
    NetworkProbeContext& ctx = *_network_probe_ctx;
    ctx.from_device_gateway = probe ? to_qstring(probe->gateway) : QString();
    ctx.from_device_nameserver = probe ? to_qstring(probe->nameserver) : QString();
    ctx.from_device_timezone = probe ? to_qstring(probe->timezone) : QString();
    ctx.from_device_datetime = probe ? to_qstring(probe->system_datetime) : QString();
    ctx.from_device_rtc = probe ? to_qstring(probe->rtc_datetime) : QString();
    ctx.from_device_datetime_read_at =
        probe ? probe->read_at : std::optional<std::chrono::steady_clock::time_point>();
    ctx.from_device_mac = probe ? to_qstring(probe->mac) : QString();
    ctx.probe_done = true;
    _maybe_open_device_settings_dialog();
}

void DeviceOperationsController::_maybe_open_device_settings_dialog() {
    // Called after each part; the earlier one stops here, and the later one goes on to the dialog.
    if (!_network_probe_ctx || !_network_probe_ctx->probe_done ||
        !_network_probe_ctx->project_fetch_done)
        return;
    const NetworkProbeContext ctx = *_network_probe_ctx;
    // Copied and reset before the dialog opens. Its event loop would otherwise let a late result
    // find the old request and open a second dialog, and a new request needs the field for itself.
    _network_probe_ctx.reset();
    if (context_.shell->application_closing()) return;
    _open_device_network_apply_dialog(ctx);
}

// The blocks of the open project in the form that is compared with the device's. No value means
// that there is no comparison, because another screen is shown or no document is open; that
// differs from an empty list, which stands for a project without blocks.
std::optional<IdTitlePairs> DeviceOperationsController::_workspace_block_id_title_pairs() const {
    if (context_.app_state->screen() != Screen::WORKSPACE) return std::nullopt;
    const ProjectState* state = context_.documents->project_state();
    if (!state) return std::nullopt;
    return deploy_comparison_snapshot_from_project(state->project, FileModuleStore())
        .id_title_sorted();
}

void DeviceOperationsController::_open_device_network_apply_dialog(const NetworkProbeContext& ctx) {
    DeviceNetworkSettingsArgs args;
    args.ip_address = ctx.ip0;
    // A row without a MAC of its own (added by hand) shows the device's, or nothing: never the
    // row's internal key.
    args.mac_address = ctx.mac0;
    // The row's own MAC wins. If it is unspecified the one read from the device is used, and if
    // that is unspecified as well the field stays empty.
    if (is_unspecified_mac(ctx.mac0))
        args.mac_address =
            is_unspecified_mac(ctx.from_device_mac) ? QString() : ctx.from_device_mac;
    args.from_device_gateway = ctx.from_device_gateway;
    args.from_device_nameserver = ctx.from_device_nameserver;
    args.from_device_timezone = ctx.from_device_timezone;
    args.from_device_datetime = ctx.from_device_datetime;
    args.from_device_datetime_read_at = ctx.from_device_datetime_read_at;
    args.from_device_rtc = ctx.from_device_rtc;
    args.deployed_block_count = ctx.block_count;
    args.deployed_project_name = ctx.device_project_name;
    args.device_id_title_sorted = ctx.device_id_title_sorted;
    args.workspace_id_title_sorted = _workspace_block_id_title_pairs();
    auto* dialog =
        new DeviceNetworkSettingsDialog(args, context_.window, context_.shell->language());
    const QString row_id = ctx.device_row_id;
    // Bound to the row for which the dialog was opened, so a changed selection in the sidebar does
    // not redirect the removal.
    connect(dialog, &DeviceNetworkSettingsDialog::remove_deployed_project_requested, this,
            [this, row_id] { _on_device_deployed_project_remove_requested(row_id); });
    connect(dialog, &DeviceNetworkSettingsDialog::log_download_requested, this,
            &DeviceOperationsController::_on_device_log_download_requested);
    connect(dialog, &DeviceNetworkSettingsDialog::log_delete_requested, this,
            &DeviceOperationsController::_on_device_log_delete_requested);
    connect(dialog, &DeviceNetworkSettingsDialog::logs_clear_requested, this,
            &DeviceOperationsController::_on_device_logs_clear_requested);
    // The dialog and its SSH parameters must be set before the list fetch, which returns at once
    // if either is missing. They also serve the log operations while the dialog is open.
    _device_settings_dialog = dialog;
    _device_logs_ssh_params = ctx.ssh;
    _start_device_logs_list_fetch();
    // Blocks this method until the dialog closes, while queued results still arrive: the log list
    // started above is filled in during this call.
    const int result = dialog->exec();
    QString interfaces;
    std::optional<QString> resolv;
    std::optional<DeviceTimeApply> time_apply;
    std::optional<QString> new_ip;
    QString mac;
    bool read = false;
    if (result == QDialog::Accepted && _device_settings_dialog) {
        try {
            interfaces = dialog->build_interfaces_text();
            resolv = dialog->build_resolv_conf_text();
            time_apply = dialog->build_time_apply();
            new_ip = dialog->sync_ip_if_static();
            mac = dialog->sync_mac();
            // Set after the last value has been read. If one of the calls above throws, this stays
            // false and nothing is written, not even the values that were read before.
            read = true;
        } catch (const SettingsValidationError&) {
            // The dialog accepts only valid fields; nothing is written otherwise.
        }
    }
    // From here on late log results find no dialog and are dropped, and a log retry finds no
    // parameters and ends.
    _device_settings_dialog = nullptr;
    _device_logs_ssh_params.reset();
    _device_logs_list_again = false;
    dialog->deleteLater();
    if (!read) return;
    // The finished signal has no arguments, so the handler takes the row, the IP and the MAC from
    // these fields. The sidebar gets them after the write has succeeded, not before.
    _iface_apply_row_id = row_id;
    _iface_apply_new_ip = new_ip;
    _iface_apply_new_mac = mac;
    _start_iface_write(ctx.ssh, interfaces, resolv, time_apply);
}

void DeviceOperationsController::_start_iface_write(
    const DeviceSshParams& ssh, const QString& interfaces, const std::optional<QString>& resolv,
    const std::optional<DeviceTimeApply>& time_apply) {
    auto* worker =
        new OrvNetworkInterfacesWorker(ssh.host, ssh.port, ssh.login, ssh.password, interfaces,
                                       resolv, time_apply, context_.shell->language());
    connect(worker, &OrvNetworkInterfacesWorker::finished, this,
            &DeviceOperationsController::_on_iface_ssh_finished_queued, Qt::QueuedConnection);
    // The texts are written again exactly as they were built from the dialog. The _iface_apply_
    // fields are still set at this point, because a failure held for the key question does not
    // reach _on_iface_ssh_failed, which would reset them.
    const auto retry = [this, ssh, interfaces, resolv, time_apply] {
        if (_iface_ssh_thread) return;
        _start_iface_write(ssh, interfaces, resolv, time_apply);
    };
    // An empty text counts like a missing one: the log line then says nothing about the name
    // server file.
    const bool with_resolv = resolv && !resolv->isEmpty();
    const QVariantMap values{
        {QStringLiteral("host"), ssh.host},
        {QStringLiteral("port"), ssh.port},
        {QStringLiteral("resolv_extra"),
         with_resolv ? context_.shell->tr_text("log_network_resolv_extra") : QString()},
        {QStringLiteral("time_extra"),
         time_apply ? context_.shell->tr_text("log_network_time_extra") : QString()}};
    std::optional<BusyMark> mark;
    // Without a row there is no busy mark, and the write itself runs all the same.
    if (_iface_apply_row_id)
        mark = BusyMark{*_iface_apply_row_id, _filled("log_network_writing", values)};
    QThread* thread = _start_thread(
        worker, ORVS_CLEAR_PAIR(_iface_ssh_thread, _iface_ssh_worker, (void)0),
        [this](const QString& text) { _on_iface_ssh_failed(text); }, retry, mark);
    _iface_ssh_thread = thread;
    _iface_ssh_worker = worker;
    context_.shell->log_tr("log_network_writing", LogCategory::SYSTEM, values);
    thread->start();
}

void DeviceOperationsController::_on_iface_ssh_finished_queued() {
    // Takes the three values and empties the fields in one step. The box further down runs an
    // event loop, in which a new write may already set them for another row.
    const std::optional<QString> row_id = std::exchange(_iface_apply_row_id, std::nullopt);
    const std::optional<QString> new_ip = std::exchange(_iface_apply_new_ip, std::nullopt);
    const std::optional<QString> mac = std::exchange(_iface_apply_new_mac, std::nullopt);
    // Without a row or a MAC the sidebar cannot be updated; this is logged and no success is
    // shown.
    if (!row_id || !mac) {
        context_.shell->log_tr("log_network_skip_finish", LogCategory::SYSTEM);
        return;
    }
    try {
        // The device has been written by now, so an exception from here on concerns the display
        // alone and is logged without undoing anything.
        context_.sidebar->apply_device_network_identity(*row_id, new_ip, *mac);
        // A non-empty new IP decides whether the log line and the box name /etc/resolv.conf next
        // to the interfaces file.
        const bool with_ip = new_ip && !new_ip->isEmpty();
        const QVariantMap written{
            {QStringLiteral("resolv_extra"),
             with_ip ? context_.shell->tr_text("log_network_resolv_extra") : QString()}};
        context_.shell->log_tr("log_network_written", LogCategory::SYSTEM, written);
        // Put up before the box, which blocks until the user closes it. The thread's end is
        // handled in the box's event loop, and the result line is kept there because _show_result
        // has remembered it.
        _show_result(_filled("log_network_written", written));
        const QString text =
            context_.shell->language() == QStringLiteral("en")
                ? QStringLiteral("/etc/network/interfaces") +
                      (with_ip ? QStringLiteral(" and /etc/resolv.conf") : QString()) +
                      QStringLiteral(
                          " have been written; the device is rebooting to apply network "
                          "settings. Wait about one minute and refresh the device list; use the "
                          "new IP if it changed.")
                : QStringLiteral("Файлы /etc/network/interfaces") +
                      (with_ip ? QStringLiteral(" и /etc/resolv.conf") : QString()) +
                      QStringLiteral(
                          " записаны; устройство перезагружается для применения сети (как после "
                          "цикла питания). Подождите ~1 минуту и обновите список устройств; при "
                          "смене IP используйте новый адрес.");
        _box(QMessageBox::Information, _text("Сеть", "Network"), text);
    } catch (const std::exception& error) {
        context_.shell->log_tr(
            "log_network_post_ssh_error", LogCategory::SYSTEM,
            {{QStringLiteral("exc"),
              QStringLiteral("Error: ") +
                  to_qstring(failure_text(error, shown_language(*context_.shell)))}});
    }
}

// Forgets the pending values, so the sidebar keeps the address it had, and then reports the
// failure. With an unknown key this is reached after the user declined it.
void DeviceOperationsController::_on_iface_ssh_failed(const QString& text) {
    _iface_apply_row_id.reset();
    _iface_apply_new_ip.reset();
    _iface_apply_new_mac.reset();
    context_.shell->log_tr("log_network_ssh_failed", LogCategory::SYSTEM,
                           {{QStringLiteral("message"), text}});
    _box(QMessageBox::Warning, _text("Сеть", "Network"), text);
}

void DeviceOperationsController::close_settings_dialog() {
    // Rejecting ends the exec() call in _open_device_network_apply_dialog, which then clears the
    // dialog fields itself and writes nothing.
    if (_device_settings_dialog) _device_settings_dialog->reject();
}

// ---- log files ----

void DeviceOperationsController::_release_log_buttons() {
    // Called when a list has arrived or an operation has failed. The buttons stay locked as long
    // as a download, a deletion or a clear is still running.
    if (_device_settings_dialog) _device_settings_dialog->set_logs_busy(_log_op_running());
}

void DeviceOperationsController::_start_device_logs_list_fetch() {
    // Both are set while the settings dialog is open. After it has closed, a late retry or refresh
    // ends here.
    if (!_device_settings_dialog || !_device_logs_ssh_params) return;
    // A list asked for while one runs (after a deletion or a clear beside it) runs once that one
    // has ended: the running one may have read the folder before the change.
    if (_device_logs_list_thread) {
        _device_logs_list_again = true;
        return;
    }
    // The list started now covers the requests noted so far. A change made after this point sets
    // the flag again.
    _device_logs_list_again = false;
    const DeviceSshParams ssh = *_device_logs_ssh_params;
    _device_settings_dialog->set_device_logs_loading();
    auto* worker = new OrvDeviceLogsListWorker(ssh.host, ssh.port, ssh.login, ssh.password);
    connect(
        worker, &OrvDeviceLogsListWorker::snapshot_ready, this,
        [this](const DeviceLogsSnapshot& snapshot) {
            // The list may arrive after the dialog was closed; then it has no place to go.
            if (!_device_settings_dialog) return;
            _device_settings_dialog->set_device_logs(snapshot, std::nullopt);
            _release_log_buttons();
        },
        Qt::QueuedConnection);
    // Captures no parameters: the start method reads the current ones and returns if the dialog is
    // gone.
    const auto retry = [this] { _start_device_logs_list_fetch(); };
    // The extra statement runs after both fields are cleared, so the refresh can start a new
    // thread at once. The exchange resets the flag first, and one noted request leads to one more
    // list, however often it was asked for.
    QThread* thread = _start_thread(
        worker,
        ORVS_CLEAR_PAIR(_device_logs_list_thread, _device_logs_list_worker,
                        if (std::exchange(_device_logs_list_again, false))
                            _refresh_device_settings_logs()),
        [this](const QString& text) {
            context_.shell->log_tr("log_device_logs_list_failed", LogCategory::SYSTEM,
                                   {{QStringLiteral("message"), text}});
            // The failure is logged in any case; the dialog, if it is still open, shows the text
            // in place of the list.
            if (!_device_settings_dialog) return;
            _device_settings_dialog->set_device_logs(std::nullopt, text);
            _release_log_buttons();
        },
        retry);
    _device_logs_list_thread = thread;
    _device_logs_list_worker = worker;
    thread->start();
}

void DeviceOperationsController::_refresh_device_settings_logs() {
    if (!_device_settings_dialog) return;
    // Shows the loading state right away, also when a running list delays the new one. The old
    // entries are thus not offered after a deletion.
    _device_settings_dialog->set_device_logs_loading();
    _start_device_logs_list_fetch();
}

// Starts the download, the deletion or the clearing of log files. A kind other than "download" and
// "delete" means clear, for which the file name is not used. The three share one thread field, so
// the callers must check _log_op_running first.
void DeviceOperationsController::_start_log_op(const QString& kind, const QString& file_name) {
    if (!_device_logs_ssh_params) return;
    const DeviceSshParams ssh = *_device_logs_ssh_params;
    // Held as the base class, so the common start below serves all three kinds.
    DeviceSshWorker* worker = nullptr;
    QString fail_title;
    try {
        if (kind == QStringLiteral("download")) {
            auto* download = new OrvDeviceLogDownloadWorker(ssh.host, ssh.port, ssh.login,
                                                            ssh.password, file_name);
            connect(
                download, &OrvDeviceLogDownloadWorker::download_ready, this,
                [this](const QString& name, const DownloadedLog& content) {
                    _on_device_log_downloaded(name, QVariant::fromValue(content));
                },
                Qt::QueuedConnection);
            worker = download;
            fail_title = _text("Скачивание лог-файла", "Download log");
        } else if (kind == QStringLiteral("delete")) {
            auto* remove = new OrvDeviceLogDeleteWorker(ssh.host, ssh.port, ssh.login, ssh.password,
                                                        file_name);
            // After a deletion, as after a clear, the list is read again from the device and not
            // corrected locally.
            connect(remove, &OrvDeviceLogDeleteWorker::finished, this,
                    &DeviceOperationsController::_refresh_device_settings_logs,
                    Qt::QueuedConnection);
            worker = remove;
            fail_title = _text("Удаление лог-файла", "Delete log");
        } else {
            auto* clear = new OrvDeviceLogsClearWorker(ssh.host, ssh.port, ssh.login, ssh.password);
            connect(clear, &OrvDeviceLogsClearWorker::finished, this,
                    &DeviceOperationsController::_refresh_device_settings_logs,
                    Qt::QueuedConnection);
            worker = clear;
            fail_title = _text("Очистка лог-файлов", "Clear logs");
        }
    } catch (const InvalidLogFileName&) {
        // A worker may refuse the name on construction. That happens before a thread exists and
        // before the buttons are locked, so there is nothing to undo.
        _refuse_log_name(file_name);
        return;
    }
    if (_device_settings_dialog) _device_settings_dialog->set_logs_busy(true);
    // Goes through this method again and builds a new worker, as the first one ended with its
    // thread. If the dialog was closed during the key question, the parameters are gone and
    // nothing is started.
    const auto retry = [this, kind, file_name] {
        if (_log_op_running() || !_device_logs_ssh_params) return;
        _start_log_op(kind, file_name);
    };
    QThread* thread = _start_thread(
        worker,
        [this](QThread* ended) {
            if (_device_log_op_thread != ended) return;
            _device_log_op_thread = nullptr;
            _device_log_op_worker = nullptr;
            // After a deletion the refresh has already started a list thread by the time this
            // runs, so the buttons stay locked and are released when the list arrives. After a
            // download no list runs, and they are released here.
            if (_device_settings_dialog && !_device_logs_list_thread)
                _device_settings_dialog->set_logs_busy(false);
        },
        [this, fail_title](const QString& text) {
            // Placed over the settings dialog while that is open, because the dialog is modal to
            // the window behind it.
            _box(QMessageBox::Warning, fail_title, text, _device_settings_dialog);
            // The thread's end is usually handled while the box is open, so the buttons are set
            // from the state found now.
            _release_log_buttons();
        },
        retry);
    _device_log_op_thread = thread;
    _device_log_op_worker = worker;
    thread->start();
}

void DeviceOperationsController::_refuse_log_name(const QString& file_name) {
    // The name goes into the log in its shortened form, with control characters replaced, since it
    // comes from the device.
    context_.shell->log_tr("log_device_log_name_refused", LogCategory::SYSTEM,
                           {{QStringLiteral("name"), shown_name(file_name)}});
}

void DeviceOperationsController::_on_device_log_download_requested(const QString& file_name) {
    if (_log_op_running() || !_device_settings_dialog) return;
    // The name was listed by the device, so it is tested before it goes to a worker. A download
    // changes nothing on the device and needs no question.
    if (!is_plain_log_file_name(file_name)) {
        _refuse_log_name(file_name);
        return;
    }
    _start_log_op(QStringLiteral("download"), file_name);
}

void DeviceOperationsController::_on_device_log_delete_requested(const QString& file_name) {
    if (_log_op_running() || !_device_settings_dialog) return;
    // Tested before the question, so a refused name does not appear in the box.
    if (!is_plain_log_file_name(file_name)) {
        _refuse_log_name(file_name);
        return;
    }
    const QString text =
        _text("Удалить лог-файл %1 на устройстве?", "Delete log file %1 on the device?")
            .arg(file_name);
    if (!_ask(_text("Удаление лог-файла", "Delete log file"), text, _device_settings_dialog))
        return;
    // The question ran an event loop: the dialog may have been closed or another operation started
    // since the first test.
    if (_log_op_running() || !_device_settings_dialog) return;
    _start_log_op(QStringLiteral("delete"), file_name);
}

void DeviceOperationsController::_on_device_logs_clear_requested() {
    if (_log_op_running() || !_device_settings_dialog) return;
    // The empty name is a placeholder for a parameter that a clear does not use.
    _start_log_op(QStringLiteral("clear"), QString());
}

namespace {

// Writes the payload of a download into `file`: a downloaded log file piece by piece, bytes as
// they are, anything else as nothing. The error text, or empty.
QString write_download(QSaveFile& file, const QVariant& content) {
    if (content.metaType() == QMetaType::fromType<QByteArray>()) {
        // The whole content is in memory here and goes out in one call; a short write counts as a
        // failure.
        const QByteArray bytes = content.toByteArray();
        return file.write(bytes) == bytes.size() ? QString() : file.errorString();
    }
    if (content.metaType() != QMetaType::fromType<DownloadedLog>()) return {};
    QFile source(content.value<DownloadedLog>().path());
    if (!source.open(QIODevice::ReadOnly)) return source.errorString();
    QByteArray chunk;
    // Copies at most 1 MiB at a time, so memory use does not grow with the log. A file of 2.5 MiB
    // is read as 1, 1 and 0.5 MiB, and the fourth read is empty and ends the loop.
    while (!(chunk = source.read(1 << 20)).isEmpty()) {
        if (file.write(chunk) != chunk.size()) return file.errorString();
    }
    // An empty read means the end of the file or an error, and only the error state tells them
    // apart.
    return source.error() == QFileDevice::NoError ? QString() : source.errorString();
}

}  // namespace

// Asks where to save a finished download. The log has already been fetched, so cancelling loses
// nothing on the device and leaves no file at the chosen place.
void DeviceOperationsController::_on_device_log_downloaded(const QString& file_name,
                                                           const QVariant& content) {
    QWidget* parent =
        _device_settings_dialog ? static_cast<QWidget*>(_device_settings_dialog) : context_.window;
    const QString title = _text("Сохранить лог-файл", "Save log file");
    QString proposed = file_name.trimmed();
    // Tested again after trimming, since this is the name that the save dialog proposes; a name
    // that fails is replaced by a neutral one.
    if (!is_plain_log_file_name(proposed)) proposed = QStringLiteral("orvs.log");
    const QString path = QFileDialog::getSaveFileName(
        parent, title, proposed, QStringLiteral("Log files (*.log);;All files (*.*)"));
    if (path.isEmpty()) return;
    // The target is replaced by commit() after the complete copy. If reading or writing fails, a
    // file already there keeps its content.
    QSaveFile file(path);
    QString error;
    if (!file.open(QIODevice::WriteOnly)) {
        error = file.errorString();
    } else if (error = write_download(file, content); error.isEmpty() && !file.commit()) {
        error = file.errorString();
    }
    if (!error.isEmpty()) {
        _box(QMessageBox::Warning, title, error, parent);
        return;
    }
    context_.shell->log_tr("log_device_log_saved", LogCategory::SYSTEM,
                           {{QStringLiteral("path"), path}});
}

// ---- program stop and restart ----

void DeviceOperationsController::_on_device_program_stop_requested(const QString& row_id) {
    _on_device_program_control_requested(row_id, false);
}

void DeviceOperationsController::_on_device_program_restart_requested(const QString& row_id) {
    _on_device_program_control_requested(row_id, true);
}

void DeviceOperationsController::_on_device_program_control_requested(const QString& row_id,
                                                                      bool restart) {
    const QString label =
        context_.shell->tr_text(restart ? "log_program_label_restart" : "log_program_label_stop");
    // Refused with a log line that names the command, before the user is asked anything.
    if (_program_busy()) {
        context_.shell->log_tr("log_program_cmd_busy", LogCategory::SYSTEM,
                               {{QStringLiteral("label"), label}});
        return;
    }
    const QString title = restart ? _text("Перезапуск программы", "Restart program")
                                  : _text("Остановка программы", "Stop program");
    const std::optional<DeviceSshParams> ssh = context_.sidebar->device_ssh_connect_params(row_id);
    if (!ssh) {
        _box(QMessageBox::Warning, title, _no_ssh_text());
        return;
    }
    const QString service = service_name();
    // The restart text is filled in two halves, so %1 is the host in the first and the service in
    // the second. The stop text has both in one string and fills %1 and %2 in one call.
    const QString question =
        restart
            ? _text("На %1 по SSH выполнить:", "Run over SSH on %1:").arg(ssh->host) +
                  QStringLiteral("\nsudo systemctl stop %1\nsudo systemctl start %1?").arg(service)
            : _text(
                  "На %1 по SSH выполнить «sudo systemctl stop %2»?\nПрограмма не "
                  "запустится до перезагрузки устройства или ручного запуска сервиса.",
                  "Run «sudo systemctl stop %2» over SSH on %1?\nThe program will not run "
                  "until the device reboots or you start the service manually.")
                  .arg(ssh->host, service);
    if (!_ask(title, question)) return;
    // Tested again, because a reboot, a removal or a log operation may have started while the
    // question was open.
    if (_program_busy()) {
        context_.shell->log_tr("log_program_cmd_busy", LogCategory::SYSTEM,
                               {{QStringLiteral("label"), label}});
        return;
    }
    _device_program_restart = restart;
    _start_program_worker(*ssh, row_id, restart);
}

void DeviceOperationsController::_start_program_worker(const DeviceSshParams& ssh,
                                                       const QString& row_id, bool restart) {
    auto* worker = new OrvDeviceProgramServiceWorker(ssh.host, ssh.port, ssh.login, ssh.password,
                                                     restart, context_.shell->language());
    const QString service = service_name();
    connect(
        worker, &OrvDeviceProgramServiceWorker::finished, this,
        [this, restart, service] {
            const QVariantMap values{{QStringLiteral("service"), service}};
            if (restart) {
                context_.shell->log_tr("log_program_restart_done", LogCategory::SYSTEM, values);
                // The status line is set before the box, so it is visible while the box waits.
                _show_result(_filled("log_program_restart_done", values));
                _box(QMessageBox::Information, _text("Перезапуск программы", "Restart program"),
                     _text("Команды отправлены. Сервис программы должен быть перезапущен.",
                           "Commands were sent. The program service should have restarted."));
            } else {
                context_.shell->log_tr("log_program_stop_done", LogCategory::SYSTEM, values);
                _show_result(_filled("log_program_stop_done", values));
                _box(QMessageBox::Information, _text("Остановка программы", "Stop program"),
                     _text("Команда отправлена. Программа остановлена до перезагрузки устройства "
                           "или ручного запуска сервиса.",
                           "The command was sent. The program is stopped until reboot or manual "
                           "service start."));
            }
        },
        Qt::QueuedConnection);
    const auto retry = [this, ssh, row_id, restart] {
        // Given up without a message if another of these operations took the device during the key
        // question.
        if (_program_busy()) return;
        // Set again, because another command may have changed the field between the first attempt
        // and this one.
        _device_program_restart = restart;
        _start_program_worker(ssh, row_id, restart);
    };
    // The action is a text with a placeholder of its own. It is filled first and then goes as one
    // value into the log line and the busy mark.
    const QString action_text = fill_window_text(
        context_.shell->tr_text(restart ? "log_program_action_restart" : "log_program_action_stop"),
        {{QStringLiteral("service"), service}});
    const QVariantMap values{{QStringLiteral("host"), ssh.host},
                             {QStringLiteral("port"), ssh.port},
                             {QStringLiteral("action"), action_text}};
    // The failure is both logged and shown. Both use the short label of the command as title,
    // chosen by the captured flag and not by the field, which a later command may have changed.
    QThread* thread = _start_thread(
        worker, ORVS_CLEAR_PAIR(_device_program_thread, _device_program_worker, (void)0),
        [this, restart](const QString& text) {
            const QString title = context_.shell->tr_text(restart ? "log_program_label_restart"
                                                                  : "log_program_label_stop");
            context_.shell->log_tr(
                "log_program_ssh_failed", LogCategory::SYSTEM,
                {{QStringLiteral("title"), title}, {QStringLiteral("message"), text}});
            _box(QMessageBox::Warning, title, text);
        },
        retry, BusyMark{row_id, _filled("log_program_ssh", values)});
    _device_program_thread = thread;
    _device_program_worker = worker;
    context_.shell->log_tr("log_program_ssh", LogCategory::SYSTEM, values);
    thread->start();
}

// ---- reboot ----

void DeviceOperationsController::_on_device_reboot_requested(const QString& row_id) {
    // A reboot would cut off a running program command, removal or log operation, so it waits for
    // none of them and is refused instead.
    if (_program_busy()) {
        context_.shell->log_tr("log_reboot_busy", LogCategory::SYSTEM);
        return;
    }
    const QString title = _text("Перезагрузка", "Reboot");
    const std::optional<DeviceSshParams> ssh = context_.sidebar->device_ssh_connect_params(row_id);
    if (!ssh) {
        _box(QMessageBox::Warning, title, _no_ssh_text());
        return;
    }
    const QString question = _text(
                                 "Отправить на %1 по SSH команду «sudo reboot»?\nУстройство "
                                 "перезагрузится.",
                                 "Send «sudo reboot» over SSH to %1?\nThe device will restart.")
                                 .arg(ssh->host);
    if (!_ask(_text("Перезагрузка устройства", "Reboot device"), question)) return;
    // The same test once more, for operations that started while the question was open.
    if (_program_busy()) {
        context_.shell->log_tr("log_reboot_busy", LogCategory::SYSTEM);
        return;
    }
    _start_reboot_worker(*ssh, row_id);
}

void DeviceOperationsController::_start_reboot_worker(const DeviceSshParams& ssh,
                                                      const QString& row_id) {
    auto* worker = new OrvDeviceRebootWorker(ssh.host, ssh.port, ssh.login, ssh.password,
                                             context_.shell->language());
    // The signal reports that the command was sent. Whether the device comes back is not checked
    // here, and the text says so by asking for a refresh.
    connect(
        worker, &OrvDeviceRebootWorker::finished, this,
        [this] {
            context_.shell->log_tr("log_reboot_sent", LogCategory::SYSTEM);
            _show_result(_filled("log_reboot_sent"));
            _box(QMessageBox::Information, _text("Перезагрузка", "Reboot"),
                 _text("Команда отправлена. Устройство должно перезагрузиться; при необходимости "
                       "обновите список устройств.",
                       "The command was sent. The device should reboot; refresh the device list "
                       "if needed."));
        },
        Qt::QueuedConnection);
    // Repeats the reboot without asking again: the user has confirmed it once and has since
    // accepted the key.
    const auto retry = [this, ssh, row_id] {
        if (_program_busy()) return;
        _start_reboot_worker(ssh, row_id);
    };
    const QVariantMap where{{QStringLiteral("host"), ssh.host}, {QStringLiteral("port"), ssh.port}};
    QThread* thread = _start_thread(
        worker, ORVS_CLEAR_PAIR(_device_reboot_thread, _device_reboot_worker, (void)0),
        [this](const QString& text) {
            context_.shell->log_tr("log_reboot_failed", LogCategory::SYSTEM,
                                   {{QStringLiteral("message"), text}});
            _box(QMessageBox::Warning, _text("Перезагрузка", "Reboot"), text);
        },
        retry, BusyMark{row_id, _filled("log_reboot_ssh", where)});
    // Set before the start; from here on _program_busy holds, which blocks program commands,
    // removals and a second reboot.
    _device_reboot_thread = thread;
    _device_reboot_worker = worker;
    context_.shell->log_tr("log_reboot_ssh", LogCategory::SYSTEM, where);
    thread->start();
}

// ---- project removal ----

void DeviceOperationsController::_on_device_deployed_project_remove_requested(
    const QString& row_id) {
    // A deployment counts as well, because both operations change the project files on the device.
    // As a function it reads the fields anew at each call, once before the question and once after
    // it.
    const auto busy = [this] { return _deploy_thread || _program_busy(); };
    if (busy()) {
        context_.shell->log_tr("log_remove_project_ssh_busy", LogCategory::SYSTEM);
        return;
    }
    const QString title = _text("Удаление проекта", "Remove project");
    const std::optional<DeviceSshParams> ssh = context_.sidebar->device_ssh_connect_params(row_id);
    if (!ssh) {
        _box(QMessageBox::Warning, title, _no_ssh_text());
        return;
    }
    const QString question =
        _text(
            "Удалить проект с устройства %1?\nБудут остановлены сервис orv_prog1, удалены "
            "prog1.py и связанные файлы.",
            "Remove project from %1?\nThe orv_prog1 service will be stopped and prog1.py with "
            "related files will be removed.")
            .arg(ssh->host);
    if (!_ask(_text("Удаление проекта с устройства", "Remove project from device"), question))
        return;
    if (busy()) {
        context_.shell->log_tr("log_remove_project_ssh_busy", LogCategory::SYSTEM);
        return;
    }
    _start_remove_worker(*ssh, row_id);
}

void DeviceOperationsController::_start_remove_worker(const DeviceSshParams& ssh,
                                                      const QString& row_id) {
    // Set here and not in the request slot, so the retry sets it again after the clear function
    // has reset it.
    _device_remove_project_row_id = row_id;
    auto* worker = new OrvDeviceRemoveProjectWorker(ssh.host, ssh.port, ssh.login, ssh.password,
                                                    context_.shell->language());
    connect(
        worker, &OrvDeviceRemoveProjectWorker::finished, this,
        [this, row_id] {
            // -1 marks the row as having no known block count, the same value that a deployment
            // starts with.
            context_.sidebar->set_device_deployed_block_count(row_id, -1);
            // The request comes from the settings dialog, which may still be open. Its project
            // details are emptied, and the workspace side of the comparison is read afresh, since
            // the project can have changed meanwhile.
            if (_device_settings_dialog)
                _device_settings_dialog->set_deployed_project_info(
                    -1, std::nullopt, std::nullopt, _workspace_block_id_title_pairs());
            context_.shell->log_tr("log_remove_project_done", LogCategory::SYSTEM);
            // Shown before the box below, whose event loop also handles the end of the thread and
            // of the busy mark.
            _show_result(_filled("log_remove_project_done"));
            _box(QMessageBox::Information, _text("Удаление проекта", "Remove project"),
                 _text("Проект удалён с устройства.",
                       "The project has been removed from the "
                       "device."));
        },
        Qt::QueuedConnection);
    // A deployment is tested here too. If one started during the key question, removing the
    // project now would undo it.
    const auto retry = [this, ssh, row_id] {
        if (_deploy_thread || _program_busy()) return;
        _start_remove_worker(ssh, row_id);
    };
    const QVariantMap where{{QStringLiteral("host"), ssh.host}, {QStringLiteral("port"), ssh.port}};
    QThread* thread = _start_thread(
        worker,
        ORVS_CLEAR_PAIR(_device_remove_project_thread, _device_remove_project_worker,
                        _device_remove_project_row_id.reset()),
        [this](const QString& text) {
            context_.shell->log_tr("log_remove_project_failed", LogCategory::SYSTEM,
                                   {{QStringLiteral("message"), text}});
            _box(QMessageBox::Warning, _text("Удаление проекта", "Remove project"), text);
        },
        retry, BusyMark{row_id, _filled("log_remove_project_ssh", where)});
    _device_remove_project_thread = thread;
    _device_remove_project_worker = worker;
    context_.shell->log_tr("log_remove_project_ssh", LogCategory::SYSTEM, where);
    thread->start();
}

#undef ORVS_CLEAR_PAIR

}  // namespace orvs
