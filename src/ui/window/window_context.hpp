#pragma once

// What a controller of the window gets: the few shared pieces it works with, never the window
// itself. The shell fills it once its widgets exist; controllers talk to each other through
// signals or through these pieces.

#include <QString>
#include <QVariantMap>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "canvas/canvas_host.hpp"
#include "core/log_category.hpp"
#include "models/language.hpp"
#include "ui/open_project_document.hpp"

class QSettings;
class QStatusBar;
class QUndoStack;
class QWidget;

namespace orvs {

class AppState;
class BusyOverlayController;
class CanvasScene;
class CanvasView;
class EditingController;
class LeftLibraryPanel;
class LibraryController;
class ModuleStore;
class ProjectState;
class RightSidebar;
class RunController;
class RunMarks;
class SaveController;
struct WindowChrome;

// What the shell itself answers: its language and texts, its log facade, whether it is closing.
class WindowShell {
public:
    // "en", "ru", or whatever the settings hold (read as Russian).
    virtual QString language() const = 0;
    // The close was accepted and shutdown runs.
    virtual bool application_closing() const = 0;
    // The window's text of a key in the current language; a missing key gives the key.
    virtual QString tr_text(std::string_view key) const = 0;
    // A line into the bottom log, in English first on an English interface.
    virtual void log(const QString& text, std::optional<LogCategory> category = std::nullopt) = 0;
    // A keyed window text with its named values filled, as one log line.
    virtual void log_tr(std::string_view key, std::optional<LogCategory> category = std::nullopt,
                        const QVariantMap& values = {}) = 0;

protected:
    ~WindowShell() = default;
};

// The language of the texts the window shows.
inline Language shown_language(const WindowShell& shell) {
    return language_from_setting(shell.language().toStdString());
}

// The open documents as the controllers see them.
class WindowDocuments {
public:
    // The active document's state; the empty workspace's when none is open.
    virtual ProjectState* project_state() const = 0;
    // The active document's undo stack; the idle stack when none is open.
    virtual QUndoStack* undo_stack() const = 0;
    virtual const OpenProjectDocument* _active_document() const = 0;
    virtual const OpenProjectDocument* _document_by_id(const QString& doc_id) const = 0;
    virtual const std::vector<OpenProjectDocument>& open_documents() const = 0;
    // The document when it is still open; otherwise nothing, after a log line that its save
    // (asked for before a dialog) does nothing.
    virtual const OpenProjectDocument* _document_still_open(QString doc_id,
                                                            const QString& name) = 0;
    // The document's row text in the explorer.
    virtual QString _document_tree_title(const OpenProjectDocument& document) const = 0;
    // The document was written to its file: its name, the title and the explorer follow.
    virtual void _after_document_saved(const QString& doc_id) = 0;
    // The active document's stored path when it names no place a project may be stored: dropped.
    virtual void _scrub_invalid_project_file_path_if_needed() = 0;
    // Adds a new document, switches to it (then runs `then`) and shows it. Gives its id.
    virtual QString _add_and_show_document(const OpenProjectDocument& document,
                                           std::function<void()> then = {}) = 0;
    // A switch to that document on the next turn; `then` runs after it.
    virtual void _activate_document(const QString& doc_id, std::function<void()> then = {}) = 0;
    virtual void _refresh_explorer_tree() = 0;
    virtual void update_title() = 0;
    virtual bool _is_active_document_id(const QString& doc_id) const = 0;
    // The active project without a name of its own takes its file's; `mark_dirty`: as unsaved.
    virtual void _sync_project_name_from_file_path(bool mark_dirty) = 0;
    // Blank documents nobody changed close without a question.
    virtual void _remove_pristine_blank_projects_silent() = 0;
    // The untouched blank document of the start (or of the last close) gives way to a new one.
    virtual void _close_pristine_initial_document() = 0;
    // The document now edits that stored module: no file path, nothing unsaved.
    virtual void _bind_document_to_saved_module(QString doc_id, const QString& module_name) = 0;

protected:
    ~WindowDocuments() = default;
};

struct WindowContext {
    // The parent of the controllers' boxes and dialogs.
    QWidget* window = nullptr;
    QSettings* settings = nullptr;
    WindowShell* shell = nullptr;
    WindowDocuments* documents = nullptr;
    BusyOverlayController* busy = nullptr;
    // The canvas of the active document, its view and the window's status bar.
    CanvasScene* scene = nullptr;
    CanvasView* view = nullptr;
    // Where the canvas and its commands log.
    SceneLogFn canvas_log;
    // The live marks of a run on the canvas.
    RunMarks* run_marks = nullptr;
    // The stored modules, as the canvas reads them too.
    std::shared_ptr<const ModuleStore> module_store;
    QStatusBar* status = nullptr;
    // The right sidebar: each controller connects in its constructor to the requests it answers.
    RightSidebar* sidebar = nullptr;
    // The screens, docks, menus and toolbar the shell built.
    WindowChrome* chrome = nullptr;
    // The left panel with the explorer's tree of documents.
    LeftLibraryPanel* explorer = nullptr;
    // The home, workspace and about screens.
    AppState* app_state = nullptr;
    // The local run, for what reaches its engine.
    RunController* runs = nullptr;
    // The editing commands, for blocks placed from elsewhere.
    EditingController* editing = nullptr;
    // Module documents and their saves.
    LibraryController* library = nullptr;
    // Save, Save as and autosave, for a document saved before it closes.
    SaveController* saves = nullptr;

    QString tr_text(std::string_view key) const { return shell->tr_text(key); }
    void log_tr(std::string_view key, std::optional<LogCategory> category = std::nullopt,
                const QVariantMap& values = {}) const {
        shell->log_tr(key, category, values);
    }
};

}  // namespace orvs
