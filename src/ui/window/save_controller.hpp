#pragma once

// Save, Save as and the blocking saves before a document closes, the autosave of every unsaved
// document, and the list of recent projects. It owns the save and autosave threads and workers;
// each save acts on the document it was asked for, whichever is active when its dialog returns.

#include <QObject>
#include <QString>
#include <QStringList>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "ui/window/thread_waits.hpp"

class QThread;

namespace orvs {

struct OpenProjectDocument;
class ProjectSaveWorker;
struct Project;
struct WindowContext;

class SaveController : public QObject {
    Q_OBJECT

public:
    SaveController(const WindowContext& context, QObject* parent);

    // Of the active document. The ids go by value: a dialog's event loop may reallocate the list
    // of documents they would point into.
    void save_project();
    bool save_project_as(bool blocking = false);
    bool _save_to_path(const QString& path, bool blocking = false);
    bool _save_document_as(QString doc_id, bool blocking = false);
    bool _save_document_to_path(QString doc_id, const QString& path, bool blocking = false);
    // Without an id: whether any interactive save is asked for or running.
    bool _interactive_save_in_progress(const std::optional<QString>& doc_id = std::nullopt) const;
    void _wait_for_interactive_save(const QString& doc_id,
                                    int timeout_ms = WAIT_INTERACTIVE_SAVE_THREAD_MS);
    void _wait_for_interactive_save_threads(int timeout_ms = WAIT_INTERACTIVE_SAVE_THREAD_MS);
    // The interactive saves whose thread has started, by document id.
    const std::map<QString, QThread*>& interactive_save_threads() const {
        return _interactive_save_threads;
    }

    void autosave();
    void _wait_for_autosave_threads(int timeout_ms = WAIT_AUTOSAVE_THREAD_MS);
    QString _autosave_target_path_for(const OpenProjectDocument& document) const;
    static QString _autosave_path_for(const QString& file_path);
    // The autosaves running, by document id.
    const std::map<QString, QThread*>& autosave_threads() const { return _autosave_threads; }

    // The stored list, newest first; a stored value that is not a JSON array of texts reads as
    // empty, and items that are not texts are left out.
    QStringList _recent_projects() const;
    void push_recent_project(const QString& path);

signals:
    // The stored recent list changed: the File menu and the start screen follow.
    void recent_projects_changed();

private:
    void _start_interactive_save_worker(const QString& doc_id, const Project& project,
                                        const QString& save_path);
    // `saved`: the project as the worker wrote it.
    void _on_interactive_save_finished(const QString& doc_id, const QString& target_path,
                                       const Project& saved);
    void _on_interactive_save_failed(const QString& doc_id, const QString& message);
    void _on_interactive_save_thread_finished(const QString& doc_id);
    void _release_interactive_save(const QString& doc_id);

    const WindowContext& context_;
    std::map<QString, QThread*> _autosave_threads;
    std::map<QString, QThread*> _interactive_save_threads;
    std::map<QString, ProjectSaveWorker*> _interactive_save_workers;
    std::set<QString> _interactive_save_pending;
};

}  // namespace orvs
