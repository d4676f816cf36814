/*
 * Saves open project documents on worker threads, along two paths that share no maps: saves the
 * user asks for and autosaves. A requested save settles its target path, marks the document as
 * pending, raises the busy overlay and starts a worker from the event loop; the worker's signals
 * come back queued to update the document or show the error. The overlay comes down when the save
 * is released, normally at the thread's end. Because dialogs and waits run event loops, documents
 * are looked up again by id after them instead of being kept as pointers. Autosaves write a copy
 * under another name and leave the document's path and unsaved state alone. The list of recent
 * projects is kept in the settings as JSON text.
 */
#include "ui/window/save_controller.hpp"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QFileDialog>
#include <QFileInfo>
#include <QPointer>
#include <QSettings>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>
#include <exception>
#include <vector>

#include "blocks/module_edit.hpp"
#include "canvas/project_state.hpp"
#include "core/error_boundary.hpp"
#include "io/project_workers.hpp"
#include "models/json_writer.hpp"
#include "models/language.hpp"
#include "models/project.hpp"
#include "models/qt_text.hpp"
#include "storage/paths.hpp"
#include "ui/busy_overlay.hpp"
#include "ui/dialog_util.hpp"
#include "ui/window/library_controller.hpp"
#include "ui/window/window_context.hpp"

namespace orvs {
namespace {

// The limit is applied when a path is pushed; reading the list does not cut it.
constexpr int RECENT_PROJECTS_KEPT = 10;
const QString RECENT_PROJECTS_KEY = QStringLiteral("recent_projects");
// How often a wait for a save that has not started its thread yet looks again.
constexpr int SAVE_START_POLL_MS = 10;

bool valid_storage_path(const QString& path) {
    return is_valid_project_storage_path(path.toStdString());
}

// Waits for each thread of the map; the map may change meanwhile (a thread's end removes it).
void wait_for_all(const std::map<QString, QThread*>& by_document, int timeout_ms) {
    // A QPointer becomes null when its thread is deleted during an earlier wait, where a plain
    // copy of the pointer would dangle.
    std::vector<QPointer<QThread>> threads;
    for (const auto& [doc_id, thread] : by_document) threads.emplace_back(thread);
    // The timeout is given to each wait afresh: three threads at 1000 ms may take about 3000 ms
    // together.
    for (const QPointer<QThread>& thread : threads) wait_for_qthread(thread.data(), timeout_ms);
}

// A document with a file path counts as an ordinary project even if its project names a library
// module.
bool is_module_document(const OpenProjectDocument& document) {
    return !document.state->file_path && library_edit_module_name(document.state->project);
}

// A folder, or a path ending in a separator: adding ".lorv" there would write a file the user did
// not name.
bool names_folder(const QString& path) {
    // The separator tests also catch folders that do not exist yet, which isDir() alone would
    // miss.
    return path.endsWith(QLatin1Char('/')) || path.endsWith(QLatin1Char('\\')) ||
           QFileInfo(path).isDir();
}

// Python's Path.suffix of a file name: from the last dot, not for a leading or trailing one.
QString name_suffix(const QString& name) {
    // "a.tar.gz" gives ".gz"; ".hidden", "name." and "name" give an empty string. The test against
    // 0 covers both a leading dot and the -1 for no dot.
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot <= 0 || dot == name.size() - 1) return {};
    return name.mid(dot);
}

// The application-data folder of organisation "ORVS", application "Desktop", whatever names the
// running application carries.
QString autosave_folder() {
    // Qt appends the running application's organisation and application names to this location, so
    // they are taken off before the fixed ones go on. With the names "Org" and "App",
    // "/data/Org/App" becomes "/data" and then "/data/ORVS/Desktop". A location that does not end
    // in these names is kept whole.
    QString location = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    QString own;
    if (!QCoreApplication::organizationName().isEmpty())
        own += QLatin1Char('/') + QCoreApplication::organizationName();
    if (!QCoreApplication::applicationName().isEmpty())
        own += QLatin1Char('/') + QCoreApplication::applicationName();
    if (!own.isEmpty() && location.endsWith(own)) location.chop(own.size());
    return location + QStringLiteral("/ORVS/Desktop");
}

}  // namespace

SaveController::SaveController(const WindowContext& context, QObject* parent)
    : QObject(parent), context_(context) {}

// Picks the way to save the active document: module documents go back to the library, documents
// without a path go to the Save As dialog, and the rest are written to their own path. The file
// save is not blocking, so it is usually still to come when this returns.
void SaveController::save_project() {
    const OpenProjectDocument* document = context_.documents->_active_document();
    if (!document) {
        save_project_as();
        return;
    }
    const QString doc_id = document->doc_id;
    // A request made while this document is still being saved is dropped, not queued.
    if (_interactive_save_in_progress(doc_id)) return;
    if (is_module_document(*document)) {
        // A module document is written back into its stored module.
        context_.library->_persist_module_edit_document(document);
        return;
    }
    // Must come before the path test below, so that the test sees the path as this call leaves it.
    context_.documents->_scrub_invalid_project_file_path_if_needed();
    if (!document->state->file_path) {
        _save_document_as(doc_id);
        return;
    }
    _save_document_to_path(doc_id, *document->state->file_path, false);
}

bool SaveController::save_project_as(bool blocking) {
    const OpenProjectDocument* document = context_.documents->_active_document();
    return document && _save_document_as(document->doc_id, blocking);
}

bool SaveController::_save_to_path(const QString& path, bool blocking) {
    const OpenProjectDocument* document = context_.documents->_active_document();
    return document && _save_document_to_path(document->doc_id, path, blocking);
}

// The id is taken by value because the dialog's event loop may close the document that the
// caller's id came from.
bool SaveController::_save_document_as(QString doc_id, bool blocking) {
    const OpenProjectDocument* document = context_.documents->_document_by_id(doc_id);
    if (!document || _interactive_save_in_progress(doc_id)) return false;
    if (is_module_document(*document)) {
        context_.library->_save_module_document_as(doc_id);
        // The library call may have changed or closed the document, so success is read from a
        // fresh lookup: still open and without unsaved changes.
        const OpenProjectDocument* after = context_.documents->_document_by_id(doc_id);
        return after && !after->state->dirty();
    }
    // Read before the dialog opens, since the document may be gone by the time the name is needed.
    const QString name = context_.documents->_document_tree_title(*document);
    // fileName() keeps only the part after the last separator, so a project named "a/b" proposes
    // "b.lorv" and not a subfolder.
    const QString proposed =
        QFileInfo(to_qstring(document->state->project.name) + QStringLiteral(".lorv")).fileName();
    // The dialog runs its own event loop: other documents may open, switch or close meanwhile,
    // and the answer still belongs to this one.
    const QString path =
        QFileDialog::getSaveFileName(context_.window, context_.shell->tr_text("fd_save_title"),
                                     proposed, context_.shell->tr_text("fd_filter"));
    // An empty path means the dialog was cancelled.
    if (path.isEmpty()) return false;
    if (!context_.documents->_document_still_open(doc_id, name)) return false;
    return _save_document_to_path(doc_id, path, blocking);
}

// With `blocking` false, true means only that the save has been queued, and its outcome arrives
// later through the worker's signals. With `blocking` true, the result tells whether the document
// is open and has no unsaved changes after the wait.
bool SaveController::_save_document_to_path(QString doc_id, const QString& path, bool blocking) {
    if (!context_.documents->_document_by_id(doc_id)) return false;
    if (!valid_storage_path(path)) {
        warning_box(context_.window, context_.shell->tr_text("dlg_save_error_title"),
                    context_.shell->tr_text("dlg_invalid_storage_path_text"));
        return false;
    }
    // Looks the document up anew on each call, as it may be closed during a wait. An edit made
    // while the save ran also gives false, because the document is then still dirty.
    auto saved_now = [this, doc_id] {
        const OpenProjectDocument* current = context_.documents->_document_by_id(doc_id);
        return current && !current->state->dirty();
    };
    // No second worker is started for a document: a plain request is refused, while a blocking one
    // waits for the save under way and reports the document's state after it.
    if (_interactive_save_in_progress(doc_id)) {
        if (!blocking) return false;
        _wait_for_interactive_save(doc_id);
        return saved_now();
    }
    QString save_path;
    // The folder refusal is thrown so that it ends in the same error box as a failure of
    // coerce_save_path.
    try {
        if (names_folder(path))
            throw StorageError(to_std_string(path + QStringLiteral(": ") +
                                             context_.shell->tr_text("dlg_save_path_is_folder")));
        save_path = to_qstring(coerce_save_path(to_std_string(path)));
    } catch (const std::exception& error) {
        critical_box(context_.window, context_.shell->tr_text("dlg_save_error_title"),
                     context_.shell->tr_text("dlg_save_error_prefix") +
                         to_qstring(failure_text(error, shown_language(*context_.shell))));
        return false;
    }

    // Marked before any event can run, so that a second request arriving before the worker starts
    // is refused. From here on every way out must reach _release_interactive_save, which drops the
    // mark and ends the busy overlay begun below.
    _interactive_save_pending.insert(doc_id);
    context_.busy->begin(context_.shell->tr_text("busy_saving_project_named")
                             .replace(QStringLiteral("{name}"), QFileInfo(save_path).fileName()),
                         0);
    // Runs after events have been processed, so the document may have been closed; then the mark
    // and the overlay are taken back. The project is read here and not at the request, so edits
    // made in between are part of the save.
    auto start = [this, doc_id, save_path, blocking] {
        const OpenProjectDocument* current = context_.documents->_document_by_id(doc_id);
        if (!current) {
            _release_interactive_save(doc_id);
            return;
        }
        _start_interactive_save_worker(doc_id, current->state->project, save_path);
        if (blocking) _wait_for_interactive_save(doc_id);
    };
    if (!blocking) {
        // Starting from the event loop lets this call return first and gives the overlay a chance
        // to be painted.
        QTimer::singleShot(0, this, start);
        return true;
    }
    // Lets the overlay paint before the wait while holding back clicks and keys, which stay
    // queued.
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    start();
    return saved_now();
}

// Without an id it asks about all documents. The pending mark covers the time before a thread
// exists, and the thread map the time after its start.
bool SaveController::_interactive_save_in_progress(const std::optional<QString>& doc_id) const {
    if (!doc_id) return !_interactive_save_pending.empty() || !_interactive_save_threads.empty();
    return _interactive_save_pending.count(*doc_id) > 0 ||
           _interactive_save_threads.count(*doc_id) > 0;
}

// Waits until the document's save has been released or the time is up. It does not say which, so
// callers check the document afterwards.
void SaveController::_wait_for_interactive_save(const QString& doc_id, int timeout_ms) {
    const QDeadlineTimer deadline(timeout_ms);
    while (_interactive_save_in_progress(doc_id) && !deadline.hasExpired()) {
        const auto found = _interactive_save_threads.find(doc_id);
        if (found != _interactive_save_threads.end() && qthread_is_running(found->second)) {
            // Only the time left is passed on, so that repeated rounds together keep to the one
            // deadline.
            wait_for_qthread(found->second, int(deadline.remainingTime()));
            // What the thread's end queued (the release among it) runs before the next check.
            QCoreApplication::processEvents();
            continue;
        }
        // Asked for but not started yet, or its thread just ended: let the queued steps run.
        QEventLoop loop;
        // Ends the nested loop after 10 ms even if nothing else happens, so that the release and
        // the deadline are checked again.
        QTimer::singleShot(SAVE_START_POLL_MS, &loop, &QEventLoop::quit);
        loop.exec();
    }
}

// Runs one save in a thread of its own. The worker is created without a parent, because Qt does
// not move an object that has one to another thread.
void SaveController::_start_interactive_save_worker(const QString& doc_id, const Project& project,
                                                    const QString& save_path) {
    auto* thread = new QThread(this);
    auto* worker = new ProjectSaveWorker(project, save_path);
    // Set before the thread starts, so the worker never reads the language while it is being
    // written.
    worker->set_language(shown_language(*context_.shell));
    worker->moveToThread(thread);
    connect(thread, &QThread::started, worker, &ProjectSaveWorker::run, Qt::QueuedConnection);
    connect(
        worker, &ProjectSaveWorker::finished, this,
        [this, worker] {
            // The document is found through the worker, so a signal arriving after its entry is
            // gone finds no match and does nothing.
            for (const auto& [id, running] : _interactive_save_workers)
                if (running == worker)
                    return _on_interactive_save_finished(id, worker->target_path(),
                                                         worker->project());
        },
        Qt::QueuedConnection);
    connect(
        worker, &ProjectSaveWorker::failed, this,
        [this, worker](const QString& message) {
            // The handler shows a box whose event loop may let the thread end and change this map,
            // so the loop must be left straight after the call, as the return does.
            for (const auto& [id, running] : _interactive_save_workers)
                if (running == worker) return _on_interactive_save_failed(id, message);
        },
        Qt::QueuedConnection);
    // Connected after the result handlers on purpose: queued calls to the same thread arrive in
    // order, so the result is handled before quit() leads to the thread's end and the release of
    // the entries the handlers search.
    connect(worker, &ProjectSaveWorker::finished, thread, &QThread::quit, Qt::QueuedConnection);
    connect(worker, &ProjectSaveWorker::failed, thread, &QThread::quit, Qt::QueuedConnection);
    connect(
        thread, &QThread::finished, this,
        [this, thread] {
            for (const auto& [id, running] : _interactive_save_threads)
                if (running == thread) return _on_interactive_save_thread_finished(id);
        },
        Qt::QueuedConnection);
    // Recorded before the start, so that waits and signal handlers can find the thread and the
    // worker.
    _interactive_save_threads[doc_id] = thread;
    _interactive_save_workers[doc_id] = worker;
    thread->start();
}

// Takes over the result of a finished save. If the document was closed meanwhile, the file is
// written but neither the document nor the recent list is touched.
void SaveController::_on_interactive_save_finished(const QString& doc_id,
                                                   const QString& target_path,
                                                   const Project& saved) {
    const OpenProjectDocument* document = context_.documents->_document_by_id(doc_id);
    if (!document) return;
    document->state->file_path = target_path;
    // An edit made while the save ran is not in the file: the document stays unsaved.
    document->state->set_dirty(document->state->project != saved);
    push_recent_project(target_path);
    context_.shell->log_tr("log_project_saved", std::nullopt,
                           {{QStringLiteral("path"), target_path}});
    context_.documents->_after_document_saved(doc_id);
}

// Only reports the failure: the document keeps its path and its unsaved state, so the save can be
// tried again.
void SaveController::_on_interactive_save_failed(const QString&, const QString& message) {
    critical_box(context_.window, context_.shell->tr_text("dlg_save_error_title"),
                 context_.shell->tr_text("dlg_save_error_prefix") + message);
}

void SaveController::_on_interactive_save_thread_finished(const QString& doc_id) {
    // Read before the release, which removes the thread's entry.
    const QPointer<QThread> thread = _interactive_save_threads[doc_id];
    const QPointer<ProjectSaveWorker> worker = _interactive_save_workers[doc_id];
    _release_interactive_save(doc_id);
    // Deletion waits for a later turn of the event loop, so that neither object disappears while
    // the thread's finished signal is still being handled. The QPointers cover an object that has
    // been deleted by then.
    QTimer::singleShot(0, this, [thread, worker] {
        // The worker's thread has ended, so nothing runs it any more.
        delete worker.data();
        if (thread) thread->deleteLater();
    });
}

void SaveController::_release_interactive_save(const QString& doc_id) {
    const bool held = _interactive_save_pending.erase(doc_id) > 0;
    const bool started = _interactive_save_threads.erase(doc_id) > 0;
    _interactive_save_workers.erase(doc_id);
    // The overlay is ended only if something was held, so a repeated release cannot undo the begin
    // of another save.
    if (held || started) context_.busy->end();
}

void SaveController::_wait_for_interactive_save_threads(int timeout_ms) {
    wait_for_all(_interactive_save_threads, timeout_ms);
}

void SaveController::_wait_for_autosave_threads(int timeout_ms) {
    wait_for_all(_autosave_threads, timeout_ms);
}

// Starts a background save for each document with unsaved changes. Success changes nothing in the
// document, which stays unsaved until a real save, and a failure is only logged, so no box
// interrupts the user.
void SaveController::autosave() {
    for (const OpenProjectDocument& document : context_.documents->open_documents()) {
        // One autosave at a time per document; changes made while it runs are left for a later
        // call.
        if (!document.state->dirty() || _autosave_threads.count(document.doc_id) > 0) continue;
        // Skipped because the user's own save is already writing this document.
        if (_interactive_save_in_progress(document.doc_id)) continue;
        const QString doc_id = document.doc_id;
        auto* thread = new QThread(this);
        auto* worker =
            new AutosaveWorker(document.state->project, _autosave_target_path_for(document));
        worker->set_language(shown_language(*context_.shell));
        worker->moveToThread(thread);
        connect(thread, &QThread::started, worker, &ProjectSaveWorker::run, Qt::QueuedConnection);
        connect(worker, &ProjectSaveWorker::finished, thread, &QThread::quit, Qt::QueuedConnection);
        connect(
            worker, &ProjectSaveWorker::failed, this,
            [this](const QString& message) {
                context_.shell->log_tr("log_autosave_error", LogCategory::SYSTEM,
                                       {{QStringLiteral("exc"), message}});
            },
            Qt::QueuedConnection);
        connect(worker, &ProjectSaveWorker::failed, thread, &QThread::quit, Qt::QueuedConnection);
        connect(
            thread, &QThread::finished, this,
            [this, doc_id, thread, worker] {
                const auto found = _autosave_threads.find(doc_id);
                // Removes the entry only if it is still this thread's own.
                if (found != _autosave_threads.end() && found->second == thread) {
                    _autosave_threads.erase(found);
                }
                QTimer::singleShot(0, this, [thread, worker] {
                    delete worker;
                    thread->deleteLater();
                });
            },
            Qt::QueuedConnection);
        _autosave_threads[doc_id] = thread;
        thread->start();
    }
}

// A document with a valid path is autosaved beside its file, any other in the application-data
// folder. The name there uses the first eight characters of the document id, so "1a2b3c4d5e" gives
// "autosave_1a2b3c4d.lorv" and later autosaves of the same document replace it.
QString SaveController::_autosave_target_path_for(const OpenProjectDocument& document) const {
    const std::optional<QString>& file_path = document.state->file_path;
    if (file_path && valid_storage_path(*file_path)) return _autosave_path_for(*file_path);
    const QString folder = autosave_folder();
    QDir().mkpath(folder);
    return folder + QStringLiteral("/autosave_") + document.doc_id.left(8) +
           QStringLiteral(".lorv");
}

// Puts "_autosave" before the ending, so the copy keeps its file type: "/p/plan.lorv" becomes
// "/p/plan_autosave.lorv", and a name without an ending just gets it appended.
QString SaveController::_autosave_path_for(const QString& file_path) {
    const QFileInfo info(file_path);
    const QString name = info.fileName();
    QString autosave_name;
    if (name.endsWith(QLatin1String(".lorv"))) {
        autosave_name = name.chopped(5) + QStringLiteral("_autosave.lorv");
    } else if (name.endsWith(QLatin1String(".orvs.json"))) {
        // The double ending needs its own case before the general one, which would turn
        // "plan.orvs.json" into "plan.orvs_autosave.json". The 10 is the length of ".orvs.json".
        autosave_name = name.chopped(10) + QStringLiteral("_autosave.orvs.json");
    } else if (const QString suffix = name_suffix(name); !suffix.isEmpty()) {
        autosave_name = name.chopped(suffix.size()) + QStringLiteral("_autosave") + suffix;
    } else {
        autosave_name = name + QStringLiteral("_autosave");
    }
    // Beside the file, in the folder as the path names it.
    return file_path.left(file_path.size() - name.size()) + autosave_name;
}

// Reads the list leniently: a value of another type, broken JSON or JSON that is not an array
// gives an empty list, and entries that are not strings are skipped.
QStringList SaveController::_recent_projects() const {
    const QVariant value = context_.settings->value(RECENT_PROJECTS_KEY, QStringLiteral("[]"));
    if (value.typeId() != QMetaType::QString && value.typeId() != QMetaType::QByteArray) return {};
    const std::string text = value.typeId() == QMetaType::QByteArray
                                 ? value.toByteArray().toStdString()
                                 : value.toString().toStdString();
    // The false turns parse exceptions off; bad text comes back as a discarded value, tested next.
    const Json parsed = Json::parse(text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_array()) return {};
    QStringList paths;
    for (const Json& item : parsed)
        if (item.is_string()) paths.append(to_qstring(item.get<std::string>()));
    return paths;
}

// Moves the path to the front of the stored list. With ten paths stored, pushing one of them only
// reorders the list, while a new one drops the last.
void SaveController::push_recent_project(const QString& path) {
    QStringList paths = _recent_projects();
    // Every copy goes, so that a list edited by hand also ends with the path once.
    paths.removeAll(path);
    paths.prepend(path);
    Json stored = Json::array();
    for (qsizetype i = 0; i < paths.size() && i < RECENT_PROJECTS_KEPT; ++i)
        stored.push_back(to_std_string(paths.at(i)));
    context_.settings->setValue(RECENT_PROJECTS_KEY, to_qstring(py::json_dumps_compact(stored)));
    // Emitted after the settings are written, so that a listener reading the list again gets the
    // new one.
    emit recent_projects_changed();
}

}  // namespace orvs
