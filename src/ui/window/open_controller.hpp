#pragma once

// New and open: the Open dialog, the recent entries with the Recent projects menu and the start
// screen's list, files from outside and drops, and the one project or module load with its thread,
// the requests waiting behind it, and the embedded library an opened file brings.

#include <QObject>
#include <QString>
#include <QStringList>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include "ui/window/thread_waits.hpp"

class QThread;

namespace orvs {

struct MorvContents;
struct Project;
struct WindowContext;

class OpenController : public QObject {
    Q_OBJECT

public:
    OpenController(const WindowContext& context, QObject* parent);

    void new_project();
    // Create project on the start screen.
    void create_project_from_start();
    void open_project_dialog();
    bool open_project(const QString& path);
    // Files from the command line, a second start or a drop: the window comes forward first.
    void open_external_lorv_paths(const QStringList& paths);
    // A drop's files, opened on the next turn: the drag source waits for the drop to end.
    void _open_dropped_external_project_paths(const QStringList& paths);
    bool _attempt_activate_if_project_already_open(const QString& path);
    // A null path opens the newest entry.
    void open_recent_project(const QString& path);
    void _open_morv_file(const QString& path);
    void refresh_recent_projects_menu();
    void _refresh_start_screen_recent_projects();

    // ---- the one load ----
    void _start_project_load(const QString& path, const QString& busy_message);
    void _start_morv_load(const QString& path, const QString& busy_message);
    void _wait_for_project_load_thread(int timeout_ms = WAIT_PROJECT_LOAD_THREAD_MS);
    void _on_project_file_loaded(std::shared_ptr<orvs::Project> project,
                                 const QStringList& warnings);
    void _on_project_file_load_failed(const QString& message);
    void _on_morv_file_loaded(const orvs::MorvContents& contents);
    void _on_morv_file_load_failed(const QString& message);
    void _finish_morv_open(const QString& path, const QString& name, const Project& inner);

    // The load's thread while it exists, and the path it loads as a project or as a module.
    QThread* project_load_thread() const { return _project_load_thread; }
    const std::optional<QString>& pending_open_path() const { return _pending_open_path; }
    const std::optional<QString>& pending_morv_open_path() const { return _pending_morv_open_path; }
    // No load runs, none waits and no load's result is being handled.
    bool loads_idle() const {
        return _project_load_thread == nullptr && _queued_loads.empty() &&
               !_load_result_in_progress;
    }

signals:
    // A project already open was brought forward on the workspace: its panels and the fit follow.
    void workspace_shown();
    // A module document was opened from a file: the help panel's tree follows.
    void module_opened();

private:
    // One load at a time: requests made meanwhile wait here in order and start when it ends.
    struct QueuedLoad {
        bool module = false;
        QString path;
        QString busy_message;
    };
    void _enqueue_load(QueuedLoad request);
    void _start_next_queued_load();
    void _begin_load(const QueuedLoad& request);
    void _on_load_thread_finished(QThread* thread);
    // A load's result: the busy overlay goes; unless the result is no longer wanted or the window
    // closes, it is shown and the next queued load starts.
    void _end_load(bool wanted, const std::function<void()>& show_result);

    const WindowContext& context_;
    std::deque<QueuedLoad> _queued_loads;
    bool _load_result_in_progress = false;
    bool _dispatching_queued_loads = false;
    QThread* _project_load_thread = nullptr;
    QObject* _project_load_worker = nullptr;
    std::optional<QString> _pending_open_path;
    std::optional<QString> _pending_morv_open_path;
};

}  // namespace orvs
