#pragma once

// The open documents: their list in opening order, the active one, switching (applied on the
// next turn of the event loop under the busy cover), closing, the blank and empty workspace
// states, the explorer tree and the window title. Other controllers act on documents through
// it and learn of changes from its signals.

#include <QObject>
#include <QString>
#include <functional>
#include <optional>
#include <vector>

#include "ui/open_project_document.hpp"

class QUndoGroup;
class QUndoStack;

namespace orvs {

class LeftLibraryPanel;
class ProjectState;
struct WindowContext;

// The sheets of a document and its active sheet.
struct ProjectSheets {
    QStringList sheet_names;
    QString active_sheet;
};

class DocumentsController : public QObject {
    Q_OBJECT

public:
    DocumentsController(WindowContext& context, LeftLibraryPanel* explorer, QUndoGroup* undo_group,
                        QObject* parent);

    // The active document's state and undo stack; the empty workspace's when none is open.
    ProjectState* project_state() const;
    QUndoStack* undo_stack() const;
    const OpenProjectDocument* active_document() const;
    const OpenProjectDocument* document_by_id(const QString& doc_id) const;
    const std::vector<OpenProjectDocument>& open_documents() const { return documents_; }
    bool is_active(const QString& doc_id) const;
    // A switch is asked for and not yet applied.
    bool switch_pending() const { return pending_activation_id_.has_value(); }

    // A switch made on the next turn; `then` runs after this switch, and is dropped when a later
    // request wins or the document closed meanwhile.
    void activate(const QString& doc_id, std::function<void()> then = {});
    // `then` at once when the document is active and no switch waits, else after a switch.
    void after_switch_to(const QString& doc_id, std::function<void()> then);
    // Adds a document, switches to it and shows the workspace; gives its id.
    QString add_and_show(const OpenProjectDocument& document, std::function<void()> then = {});
    void close(const QString& doc_id, bool replace_empty = true);
    void remove_pristine_blank_documents();
    bool is_pristine_blank(const OpenProjectDocument& document) const;

    QString tree_title(const OpenProjectDocument& document) const;
    ProjectSheets sheets_of(const ProjectState* state) const;
    void refresh_explorer();
    void highlight_sheet(const QString& doc_id, const QString& sheet_name);
    void update_title();

signals:
    // The active document changed (after the switch was applied).
    void active_document_changed(const QString& doc_id);
    // A document's project changed or its unsaved mark did.
    void document_changed(const QString& doc_id);
    void title_changed(const QString& title);

private:
    WindowContext& context_;
    LeftLibraryPanel* explorer_;
    QUndoGroup* undo_group_;
    std::vector<OpenProjectDocument> documents_;
    std::optional<QString> active_id_;
    std::optional<QString> pending_activation_id_;
    std::function<void()> pending_activation_then_;
};

}  // namespace orvs
