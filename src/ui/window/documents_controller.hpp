#pragma once

// The open documents: the list and the active one, the switch between them, their undo stacks in
// one group, their change and dirty signals, the window title, the explorer's tree of documents
// and sheets, and closing a document with its unsaved-changes question.

#include <QMap>
#include <QMetaObject>
#include <QObject>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "ui/left_library.hpp"
#include "ui/open_project_document.hpp"
#include "ui/window/window_context.hpp"

class QMessageBox;
class QUndoGroup;
class QUndoStack;

namespace orvs {

class ProjectState;
struct ProjectChanges;

// The sheets of a document and its active sheet.
struct ProjectSheets {
    QStringList sheet_names;
    QString active_sheet;
};

class DocumentsController : public QObject, public WindowDocuments {
    Q_OBJECT

public:
    // Starts with one blank document unless told to start without.
    DocumentsController(const WindowContext& context, bool without_blank_document, QObject* parent);

    // ---- the documents and the active one ----
    ProjectState* project_state() const override;
    QUndoStack* undo_stack() const override;
    const OpenProjectDocument* _active_document() const override;
    const OpenProjectDocument* _document_by_id(const QString& doc_id) const override;
    const std::vector<OpenProjectDocument>& open_documents() const override {
        return _open_documents;
    }
    bool _is_active_document_id(const QString& doc_id) const override;
    const OpenProjectDocument* _document_still_open(QString doc_id, const QString& name) override;
    QUndoGroup* undo_group() const { return _undo_group; }

    // ---- switching ----
    // A switch requested now and made on the next turn; `then` runs after this switch, and is
    // dropped when a later request wins or the document closed meanwhile.
    void _activate_document(const QString& doc_id, std::function<void()> then = {}) override;
    void _apply_activate_document(const QString& doc_id);
    // `then` at once when the document is active and no switch is waiting, else after a switch
    // to it.
    void _after_switch_to(const QString& doc_id, std::function<void()> then);
    // Adds a new document to the list and its undo stack to the group, switches to it (then
    // runs `then` after the switch) and shows it on the workspace. Gives its id.
    QString _add_and_show_document(const OpenProjectDocument& document,
                                   std::function<void()> then = {}) override;
    void _connect_doc_signals(const OpenProjectDocument& document);
    void _disconnect_doc_signals(const OpenProjectDocument& document);
    // The scene on the active document, or on the empty workspace when none is open.
    void load_initial_scene();

    // ---- explorer, sheets and title ----
    QString _document_tree_title(const OpenProjectDocument& document) const override;
    ProjectSheets _project_sheets_for(const ProjectState* state) const;
    ProjectSheets _project_sheets() const;
    QMap<QString, QList<QPair<QString, QString>>> _nodes_by_sheet_for(
        const ProjectState* state) const;
    std::vector<ExplorerProjectSnapshot> _explorer_snapshots() const;
    void _refresh_explorer_tree() override;
    void _sync_explorer_sheet_highlight(const QString& doc_id, const QString& sheet_name);
    static void _forget_undo_steps(const OpenProjectDocument& document);
    void update_title() override;
    static QString _project_name_from_path(const QString& path);
    void _sync_project_name_from_file_path(bool mark_dirty) override;
    void _scrub_invalid_project_file_path_if_needed() override;
    void _after_document_saved(const QString& doc_id) override;
    void _bind_document_to_saved_module(QString doc_id, const QString& module_name) override;

    // ---- closing ----
    // "save", "discard", or nothing for Cancel.
    std::optional<QString> _prompt_unsaved_changes(const QString& title, const QString& text);
    void _size_message_box_buttons(QMessageBox* box, std::optional<int> extra_width = std::nullopt);
    bool _confirm_discard_document(const OpenProjectDocument& document);
    bool _save_document_interactive(const QString& doc_id);
    bool _save_all_dirty_documents_interactive();
    void _close_document(const QString& doc_id, bool replace_empty = true);
    bool _is_pristine_blank_document(const OpenProjectDocument& document) const;
    void _remove_pristine_blank_projects_silent() override;
    // The blank document made at start or after the last one closed, when nobody touched it, gives
    // way to a project the user creates.
    void _close_pristine_initial_document() override;
    // Untouched blank documents take the new language's name for a new project.
    void _rename_pristine_blank_documents();
    // The name of a new project in the window's language.
    QString untitled_project_name() const;
    void _detach_to_empty_workspace();
    // Runs `work` under the busy overlay and ends the overlay in every case.
    void _with_busy(const QString& message, const std::function<void()>& work,
                    std::optional<int> delay_ms = std::nullopt);

    // ---- the explorer's requests ----
    void on_explorer_project_selected(const QString& doc_id);
    void on_explorer_project_close_requested(const QString& doc_id);
    void on_project_sheet_renamed(const QString& doc_id, const QString& old_name,
                                  const QString& new_name);
    void on_add_sheet_requested(const QString& doc_id);
    void on_active_sheet_changed(const QString& doc_id, const QString& sheet_name);
    void on_explorer_sheet_delete_requested(const QString& doc_id, const QString& sheet_name);
    void on_explorer_block_clicked(const QString& doc_id, const QString& node_id);
    void on_explorer_block_double_clicked(const QString& doc_id, const QString& node_id);

    std::vector<OpenProjectDocument> _open_documents;
    std::optional<QString> _active_document_id;
    ProjectState* _empty_workspace_state = nullptr;
    QUndoStack* _idle_undo_stack = nullptr;

signals:
    // A document was added and shown on the workspace: the panels and the fit follow.
    void workspace_shown();
    // A sheet of the active document came into view: the canvas centres on it.
    void sheet_shown();
    // Which document is active, or what it edits, changed: the save actions follow.
    void active_document_changed();

private:
    void _run_activation(std::uint64_t serial, const QString& doc_id);
    // The scene on that state and stack, rebuilt and on the state's active sheet.
    void _load_scene(ProjectState* state, QUndoStack* stack);
    void _show_explorer_block(const QString& doc_id, const QString& node_id, bool fit);
    void _rebuild_explorer_tree_now();
    QString _active_sheet_for(const ProjectState* state) const;
    void _on_document_dirty_changed(const QString& doc_id);
    void _on_document_project_changed(const QString& doc_id);
    // The explorer rows of what a document announces: a retitled block changes its row, a block
    // added, removed or moved to another sheet and a sheet change rebuild the tree.
    void _on_document_records_changed(const QString& doc_id, const ProjectChanges& changes);
    void _update_explorer_heading(const QString& doc_id);

    const WindowContext& context_;
    QUndoGroup* _undo_group = nullptr;
    std::map<QString, std::vector<QMetaObject::Connection>> _doc_signal_handlers;
    std::uint64_t _activation_serial = 0;
    // The document of the latest switch not applied yet, and what runs after it.
    std::optional<QString> _pending_activation_id;
    std::function<void()> _pending_activation_then;
    bool _explorer_refresh_queued = false;
    std::optional<std::pair<QString, QString>> _next_turn_sheet_highlight;
    bool _invalid_file_path_logged = false;
    std::optional<QString> _initial_document_id;
};

}  // namespace orvs
