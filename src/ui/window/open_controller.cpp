/*
 * Turns a chosen path into an open document. A path is checked, compared with the documents
 * already open and then read by a worker on a thread of its own, one load at a time. Requests pass
 * through _enqueue_load to _begin_load, the worker's answer returns to the interface thread as a
 * queued signal, and _end_load wraps the handler that builds the document or shows the error. The
 * pending path names what is being read and also marks its result as still wanted. A request that
 * cannot start waits in the queue, and the next start is tried from two places: after a result was
 * handled and after the load's thread ended.
 */
#include "ui/window/open_controller.hpp"

#include <QAction>
#include <QFileDialog>
#include <QFileInfo>
#include <QMenu>
#include <QThread>
#include <QTimer>
#include <exception>
#include <filesystem>
#include <system_error>

#include "blocks/module_edit.hpp"
#include "canvas/project_state.hpp"
#include "core/app_state.hpp"
#include "core/error_boundary.hpp"
#include "io/project_workers.hpp"
#include "models/language.hpp"
#include "models/pytext.hpp"
#include "models/qt_text.hpp"
#include "storage/paths.hpp"
#include "ui/busy_overlay.hpp"
#include "ui/dialog_util.hpp"
#include "ui/right_sidebar.hpp"
#include "ui/screens.hpp"
#include "ui/window/library_controller.hpp"
#include "ui/window/save_controller.hpp"
#include "ui/window/window_chrome.hpp"
#include "ui/window/window_context.hpp"
#include "ui/window_texts.hpp"

namespace orvs {
namespace {

bool valid_storage_path(const QString& path) {
    return is_valid_project_storage_path(to_std_string(path));
}

// The absolute path with links resolved as far as the path exists; nothing when that fails.
std::optional<QString> resolved_path(const QString& path) {
    // The error_code overloads report a failure here instead of throwing, so an unresolvable path
    // becomes an empty result and the caller can still compare by text.
    std::error_code error;
    // Going through UTF-16 keeps file names outside the narrow system encoding intact.
    const std::filesystem::path absolute =
        std::filesystem::absolute(std::filesystem::path(path.toStdU16String()), error);
    if (error) return std::nullopt;
    // Two spellings of one file become equal here: with a plain folder "a", both "/p/a/../x" and
    // "/p/x" end as "/p/x".
    const std::filesystem::path resolved = std::filesystem::weakly_canonical(absolute, error);
    if (error) return std::nullopt;
    return QString::fromStdU16String(resolved.u16string());
}

// The folder is dropped and case is folded, so "/a/Plan.x" and "/b/PLAN.X" give the same name.
QString folded_file_name(const QString& path) {
    return to_qstring(py::casefold(to_std_string(QFileInfo(path).fileName())));
}

// Marks a load result as being handled; the next waiting load starts once it is done.
class LoadResultScope {
public:
    // The value found is kept, so a scope nested in another puts back true and the flag falls only
    // when the outermost one ends.
    explicit LoadResultScope(bool& flag) : flag_(flag), outer_(flag) { flag_ = true; }
    // Running in the destructor, the reset also happens when showing the result throws; a flag
    // left set would stop the queue for good.
    ~LoadResultScope() { flag_ = outer_; }
    LoadResultScope(const LoadResultScope&) = delete;
    LoadResultScope& operator=(const LoadResultScope&) = delete;

private:
    bool& flag_;
    bool outer_;
};

}  // namespace

// The context is held by reference and must outlive the controller.
OpenController::OpenController(const WindowContext& context, QObject* parent)
    : QObject(parent), context_(context) {}

void OpenController::create_project_from_start() {
    // The blank document of the start, when nobody worked on it, gives way to the new project.
    context_.documents->_close_pristine_initial_document();
    new_project();
}

void OpenController::new_project() {
    OpenProjectDocument document = OpenProjectDocument::create(context_.window);
    // The state is filled before the document is added, so the first thing shown already carries
    // its name.
    document.state->new_project(context_.tr_text("untitled_project_name"));
    context_.documents->_add_and_show_document(document);
    context_.log_tr("log_new_project_created");
}

void OpenController::open_project_dialog() {
    const QString path =
        QFileDialog::getOpenFileName(context_.window, context_.tr_text("fd_open_title"), QString(),
                                     context_.tr_text("fd_open_filter"));
    // An empty path means the dialog was cancelled.
    if (path.isEmpty()) return;
    // A module file takes its own way because it ends as a module edit document, not as a project
    // with a file path.
    if (is_morv_path(to_std_string(path))) {
        _open_morv_file(path);
    } else {
        open_project(path);
    }
}

// True means the request was taken: the project was already open, or a load was started or queued.
// A file that cannot be read is reported later by _on_project_file_load_failed; false is returned
// only for a path that fails the storage check.
bool OpenController::open_project(const QString& path) {
    if (!valid_storage_path(path)) {
        warning_box(context_.window, context_.tr_text("dlg_open_error_title"),
                    context_.tr_text("dlg_open_invalid_path_text"));
        return false;
    }
    if (_attempt_activate_if_project_already_open(path)) return true;
    _start_project_load(path,
                        fill_window_text(context_.tr_text("busy_loading_project_named"),
                                         {{QStringLiteral("name"), QFileInfo(path).fileName()}}));
    return true;
}

// Looks in two passes and returns true when an open document was brought forward. The first pass
// finds the same file by resolved path or by trimmed text; the second accepts an equal file name
// in another folder. With "/a/plan.x" open, a request for "/b/plan.x" fails the first pass,
// matches in the second, and is not loaded. The stronger match is tried on the whole list first,
// so a mere namesake earlier in the list cannot win over the real file.
bool OpenController::_attempt_activate_if_project_already_open(const QString& path) {
    if (!valid_storage_path(path)) return false;
    const std::optional<QString> incoming = resolved_path(path);
    // The text comparison still works when one of the paths could not be resolved.
    const QString incoming_trimmed = strip_qstring(path);

    auto show_open_document = [this, &path](const QString& doc_id, const char* log_key) {
        info_box(context_.window, context_.tr_text("dlg_project_already_open_title"),
                 context_.tr_text("dlg_project_already_open_text"));
        context_.documents->_activate_document(doc_id);
        context_.app_state->set_screen(Screen::WORKSPACE);
        emit workspace_shown();
        context_.log_tr(log_key, std::nullopt, {{QStringLiteral("path"), path}});
        return true;
    };

    std::vector<std::pair<QString, QString>> candidates;  // (doc id, file path)
    for (const OpenProjectDocument& document : context_.documents->open_documents()) {
        // A document that was never saved has no path and cannot match.
        const std::optional<QString>& file_path = document.state->file_path;
        if (file_path && valid_storage_path(*file_path))
            candidates.emplace_back(document.doc_id, *file_path);
    }
    // Gets one entry per candidate, empty ones included, since the second pass reads it with the
    // candidate's index.
    std::vector<std::optional<QString>> resolved;
    for (const auto& candidate : candidates) {
        const std::optional<QString> other = resolved_path(candidate.second);
        // Both sides must hold a value: two empty optionals compare equal, and two failed
        // resolutions would pass for the same file.
        if ((incoming && other && *incoming == *other) ||
            strip_qstring(candidate.second) == incoming_trimmed)
            return show_open_document(candidate.first, "log_project_already_open");
        resolved.push_back(other);
    }
    const QString incoming_name = folded_file_name(path);
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (folded_file_name(candidates[i].second) != incoming_name) continue;
        if (incoming && resolved[i] && *incoming == *resolved[i]) continue;
        return show_open_document(candidates[i].first, "log_project_same_filename_open");
    }
    return false;
}

void OpenController::open_external_lorv_paths(const QStringList& paths) {
    if (paths.isEmpty()) return;
    QWidget* window = context_.window;
    // Clearing just the minimized bit keeps the other states, so a maximized window comes back
    // maximized.
    if (window->isMinimized()) window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
    window->raise();
    window->activateWindow();
    context_.documents->_remove_pristine_blank_projects_silent();
    // The paths are handed over without waiting: of three new projects the first starts loading at
    // once and the other two wait in the queue in this order.
    for (const QString& path : paths) {
        if (is_morv_path(to_std_string(path))) {
            _open_morv_file(path);
        } else {
            open_project(path);
        }
    }
}

// The paths are copied into the lambda, which runs after this call has returned; with the
// controller as context the timer does nothing once it is destroyed.
void OpenController::_open_dropped_external_project_paths(const QStringList& paths) {
    // The drag source waits for the drop to end; the boxes of an open must not hold it.
    QTimer::singleShot(0, this, [this, paths] { open_external_lorv_paths(paths); });
}

// ---- the one load ----

void OpenController::_start_project_load(const QString& path, const QString& busy_message) {
    // The leading flag chooses the worker and the pending path: false for a project, true for a
    // module.
    _enqueue_load({false, path, busy_message});
}

void OpenController::_start_morv_load(const QString& path, const QString& busy_message) {
    _enqueue_load({true, path, busy_message});
}

// Starts a request directly when nothing is in its way, otherwise puts it at the back of the
// queue. The empty-queue condition keeps a new request from overtaking those that already wait.
void OpenController::_enqueue_load(QueuedLoad request) {
    const bool free = _project_load_thread == nullptr && !_load_result_in_progress &&
                      !_dispatching_queued_loads && _queued_loads.empty() &&
                      !context_.shell->application_closing();
    if (free) {
        _begin_load(request);
        return;
    }
    _queued_loads.push_back(std::move(request));
    // Harmless while a load runs, because the loop inside needs a free thread slot; it matters
    // when requests wait and no load is under way.
    _start_next_queued_load();
}

void OpenController::_start_next_queued_load() {
    if (_dispatching_queued_loads || _load_result_in_progress ||
        context_.shell->application_closing())
        return;
    // If the already-open check below lets new requests in while its box is shown, they join the
    // queue and this loop takes them in turn, instead of a second loop starting inside the first.
    _dispatching_queued_loads = true;
    // Requests for projects already open are used up without a load, and the loop stops once one
    // has started. With A open and B and C new, A is brought forward, B begins and C stays.
    while (!_queued_loads.empty() && _project_load_thread == nullptr) {
        // A copy, because pop_front destroys the element.
        const QueuedLoad request = _queued_loads.front();
        _queued_loads.pop_front();
        // A project may have been opened while this request waited.
        if (!request.module && _attempt_activate_if_project_already_open(request.path)) continue;
        _begin_load(request);
    }
    _dispatching_queued_loads = false;
}

void OpenController::_begin_load(const QueuedLoad& request) {
    if (request.module) {
        _pending_morv_open_path = request.path;
    } else {
        _pending_open_path = request.path;
    }
    // Matched by the end() in _end_load, which the success and failure handlers of both kinds go
    // through.
    context_.busy->begin(request.busy_message, 0);

    auto* thread = new QThread(this);
    QObject* worker = nullptr;
    if (request.module) {
        auto* morv_worker = new MorvLoadWorker(request.path);
        // Set before the move and the start, while no other thread can be using the worker.
        morv_worker->set_language(shown_language(*context_.shell));
        // The worker was made without a parent, since Qt does not move an object that has one.
        morv_worker->moveToThread(thread);
        // Queued, so run executes in the event loop of the thread the worker was moved to.
        connect(thread, &QThread::started, morv_worker, &MorvLoadWorker::run, Qt::QueuedConnection);
        // The controller lives in the interface thread, so a queued result may touch documents and
        // widgets there.
        connect(morv_worker, &MorvLoadWorker::finished, this, &OpenController::_on_morv_file_loaded,
                Qt::QueuedConnection);
        connect(morv_worker, &MorvLoadWorker::failed, this,
                &OpenController::_on_morv_file_load_failed, Qt::QueuedConnection);
        // The QThread object itself lives in the interface thread, so quit is queued there behind
        // the result. The thread may therefore still exist when the result handler begins, and may
        // end during a box that handler shows.
        connect(morv_worker, &MorvLoadWorker::finished, thread, &QThread::quit,
                Qt::QueuedConnection);
        connect(morv_worker, &MorvLoadWorker::failed, thread, &QThread::quit, Qt::QueuedConnection);
        worker = morv_worker;
    } else {
        auto* project_worker = new ProjectLoadWorker(request.path, shown_language(*context_.shell));
        project_worker->moveToThread(thread);
        connect(thread, &QThread::started, project_worker, &ProjectLoadWorker::run,
                Qt::QueuedConnection);
        connect(project_worker, &ProjectLoadWorker::finished, this,
                &OpenController::_on_project_file_loaded, Qt::QueuedConnection);
        connect(project_worker, &ProjectLoadWorker::failed, this,
                &OpenController::_on_project_file_load_failed, Qt::QueuedConnection);
        connect(project_worker, &ProjectLoadWorker::finished, thread, &QThread::quit,
                Qt::QueuedConnection);
        connect(project_worker, &ProjectLoadWorker::failed, thread, &QThread::quit,
                Qt::QueuedConnection);
        worker = project_worker;
    }
    // The worker goes with its thread's last events; the thread in the interface thread.
    connect(thread, &QThread::finished, worker, &QObject::deleteLater);
    // The lambda carries its own thread pointer, which lets the handler tell this thread from a
    // later one.
    connect(
        thread, &QThread::finished, this, [this, thread] { _on_load_thread_finished(thread); },
        Qt::QueuedConnection);
    // Set before the start, so that a request made from now on finds the slot taken.
    _project_load_thread = thread;
    _project_load_worker = worker;
    thread->start();
    // The workspace shows the sidebar once the file is read: its pages are made meanwhile.
    if (RightSidebar* sidebar = context_.sidebar)
        QTimer::singleShot(0, sidebar, [sidebar] { sidebar->ensure_pages(); });
}

void OpenController::_on_load_thread_finished(QThread* thread) {
    thread->deleteLater();
    // The slot may already belong to another load; then just the old thread object is released.
    if (_project_load_thread != thread) return;
    _project_load_thread = nullptr;
    _project_load_worker = nullptr;
    // The result handler has normally taken its path by now. Clearing both covers a thread that
    // ended without one, so no old path can make a later result look wanted.
    _pending_open_path.reset();
    _pending_morv_open_path.reset();
    // Returns at once while a result is still being shown; _end_load makes the same call when that
    // is done.
    _start_next_queued_load();
}

// ---- results ----

void OpenController::_end_load(bool wanted, const std::function<void()>& show_result) {
    // The overlay goes first, even for an unwanted result, so it does not cover a box shown next.
    context_.busy->end();
    // Leaving here does not strand the queue: unless the window closes, the end of the thread
    // starts the next load.
    if (!wanted || context_.shell->application_closing()) return;
    {
        // The inner block lowers the flag before the next start is tried, which would return at
        // once if it were still set.
        const LoadResultScope scope(_load_result_in_progress);
        show_result();
    }
    _start_next_queued_load();
}

void OpenController::_on_project_file_loaded(std::shared_ptr<Project> project,
                                             const QStringList& warnings) {
    // Taken out before anything is shown, because the end of the thread resets the member and may
    // come during a box. An empty value means the result is no longer wanted.
    const std::optional<QString> path = std::exchange(_pending_open_path, std::nullopt);
    _end_load(path.has_value(), [&] {
        for (const QString& warning : warnings) context_.shell->log(warning, LogCategory::SYSTEM);
        // Failures are noted in the handlers and shown after them, so both kinds share one box. An
        // unknown exception leaves an empty text, and the box then shows just the prefix.
        std::optional<QString> failure;
        try {
            // Done before a document exists, so a failure here leaves no half-open one behind. The
            // project is moved from and must not be read afterwards.
            Project synced =
                context_.library->_sync_embedded_library_on_open(std::move(*project), *path);
            OpenProjectDocument document = OpenProjectDocument::create(context_.window);
            document.state->set_project(std::move(synced), *path);
            const QString doc_id = document.doc_id;
            // The callback holds the id by value and checks it when it runs: by then another
            // document may be active, and that one must not take its name from this file.
            context_.documents->_add_and_show_document(document, [this, doc_id] {
                if (context_.documents->_is_active_document_id(doc_id))
                    context_.documents->_sync_project_name_from_file_path(false);
            });
            // Reached only when the opening above did not throw, so a failed file does not enter
            // the recent list from here.
            context_.saves->push_recent_project(*path);
            context_.log_tr("log_project_opened", std::nullopt, {{QStringLiteral("path"), *path}});
        } catch (const std::exception& error) {
            failure = to_qstring(failure_text(error, shown_language(*context_.shell)));
        } catch (...) {
            failure = QString();
        }
        if (failure) {
            critical_box(context_.window, context_.tr_text("dlg_open_error_title"),
                         context_.tr_text("dlg_open_error_prefix") + *failure);
        }
    });
}

void OpenController::_on_project_file_load_failed(const QString& message) {
    _pending_open_path.reset();
    // A failure counts as wanted whatever the pending path was; only a closing window keeps it
    // from being shown.
    _end_load(true, [&] {
        critical_box(context_.window, context_.tr_text("dlg_open_error_title"),
                     context_.tr_text("dlg_open_error_prefix") + message);
    });
}

void OpenController::_on_morv_file_loaded(const MorvContents& contents) {
    const std::optional<QString> path = std::exchange(_pending_morv_open_path, std::nullopt);
    _end_load(path.has_value(), [&] {
        try {
            _finish_morv_open(*path, to_qstring(contents.name), contents.project);
        } catch (const std::exception& error) {
            critical_box(context_.window, context_.tr_text("dlg_module_title"),
                         context_.tr_text("dlg_module_load_error_prefix") +
                             to_qstring(failure_text(error, shown_language(*context_.shell))));
        }
    });
}

void OpenController::_on_morv_file_load_failed(const QString& message) {
    _pending_morv_open_path.reset();
    _end_load(true, [&] {
        critical_box(context_.window, context_.tr_text("dlg_module_title"),
                     context_.tr_text("dlg_module_load_error_prefix") + message);
    });
}

void OpenController::_finish_morv_open(const QString& path, const QString& name,
                                       const Project& inner) {
    // Comes before the check for an open module, so the file's embedded library is taken in even
    // when no new document follows.
    context_.library->_sync_morv_embedded_library(path);
    QString module_name = strip_qstring(name);
    // A blank stored name falls back to the file name without its last suffix: "gate.v2.morv"
    // gives "gate.v2".
    if (module_name.isEmpty()) module_name = QFileInfo(path).completeBaseName();
    // An open module is recognised by name, not by path, which is why this waits until the file is
    // read. In that case no signal is sent and no log line written.
    if (context_.library->_show_open_module_document(module_name)) return;
    context_.library->_open_module_project_document(
        project_for_library_module_edit(to_std_string(module_name), inner));
    emit module_opened();
    context_.log_tr("log_module_opened_from", LogCategory::SYSTEM,
                    {{QStringLiteral("name"), module_name}, {QStringLiteral("path"), path}});
}

void OpenController::open_recent_project(const QString& path) {
    const QStringList paths = context_.saves->_recent_projects();
    // Checked before the argument, so with an empty list even a given path is not opened.
    if (paths.isEmpty()) {
        info_box(context_.window, context_.tr_text("recent_empty_title"),
                 context_.tr_text("recent_empty_text"));
        return;
    }
    // A null string asks for the front entry; an empty but non-null one counts as given and goes
    // on to the path check.
    const QString chosen = path.isNull() ? paths.front() : path;
    if (!valid_storage_path(chosen)) {
        warning_box(context_.window, context_.tr_text("recent_missing_title"),
                    context_.tr_text("recent_invalid_entry_text"));
        return;
    }
    // Checked here so that a vanished file gets the message for recent entries instead of a load
    // error; the entry itself stays in the list.
    if (!QFileInfo::exists(chosen)) {
        warning_box(context_.window, context_.tr_text("recent_missing_title"),
                    context_.tr_text("recent_missing_prefix") + chosen);
        return;
    }
    open_project(chosen);
}

void OpenController::_open_morv_file(const QString& path) {
    // Other names are ignored without a message; the case of the suffix does not matter.
    if (!path.endsWith(QStringLiteral(".morv"), Qt::CaseInsensitive)) return;
    const QFileInfo file(path);
    // A folder whose name ends in ".morv" is refused here too.
    if (!file.isFile()) {
        warning_box(context_.window, context_.tr_text("dlg_module_title"),
                    context_.tr_text("dlg_module_file_not_found") + QLatin1Char('\n') + path);
        return;
    }
    _start_morv_load(path, fill_window_text(context_.tr_text("busy_loading_project_named"),
                                            {{QStringLiteral("name"), file.fileName()}}));
}

void OpenController::refresh_recent_projects_menu() {
    QMenu* menu = context_.chrome->recent_projects_menu;
    if (!menu) return;
    menu->clear();
    // Placed before the return for an empty list, so the start screen also learns that nothing is
    // left.
    _refresh_start_screen_recent_projects();
    const QStringList paths = context_.saves->_recent_projects();
    if (paths.isEmpty()) {
        menu->addAction(context_.tr_text("recent_empty_placeholder"))->setEnabled(false);
        return;
    }
    for (const QString& path : paths) {
        // "&" would mark a shortcut letter; the entry shows the path as it is.
        QAction* entry =
            menu->addAction(QString(path).replace(QLatin1Char('&'), QStringLiteral("&&")));
        // The path is captured by value: the loop variable is gone when the entry is clicked, and
        // the entry's own text has its "&" doubled.
        connect(entry, &QAction::triggered, this, [this, path] { open_recent_project(path); });
    }
}

void OpenController::_refresh_start_screen_recent_projects() {
    StartScreen* start_screen = context_.chrome->start_screen;
    if (!start_screen) return;
    start_screen->set_recent_projects(context_.saves->_recent_projects(),
                                      context_.tr_text("recent_empty_placeholder"));
}

void OpenController::_wait_for_project_load_thread(int timeout_ms) {
    wait_for_qthread(_project_load_thread, timeout_ms);
}

}  // namespace orvs
