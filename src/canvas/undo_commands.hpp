#pragma once

// Undoable canvas edits. Each command acts on the document it was built with and keeps what it
// needs to undo itself; the scenes showing the document follow its announcements. Pushing a
// command runs its redo. No command merges with another, so every push is one undo step. The
// log, when given, gets the lines of blocks added and removed and of links deleted.

#include <QPointF>
#include <QPointer>
#include <QUndoCommand>
#include <string>
#include <vector>

#include "canvas/canvas_host.hpp"
#include "canvas/project_state.hpp"
#include "models/project.hpp"

namespace orvs {

class AddNodeCommand : public QUndoCommand {
public:
    AddNodeCommand(ProjectState* state, Node node, SceneLogFn log = {});
    void redo() override;
    void undo() override;

private:
    QPointer<ProjectState> state_;
    SceneLogFn log_;
    Node node_;
};

class DeleteNodesCommand : public QUndoCommand {
public:
    DeleteNodesCommand(ProjectState* state, std::vector<std::string> node_ids, SceneLogFn log = {});
    void redo() override;
    void undo() override;

    const std::vector<Node>& removed_nodes() const { return removed_nodes_; }
    const std::vector<Link>& removed_links() const { return removed_links_; }

private:
    QPointer<ProjectState> state_;
    SceneLogFn log_;
    std::vector<std::string> node_ids_;
    bool backed_up_ = false;
    std::vector<Node> removed_nodes_;
    std::vector<Link> removed_links_;
};

class MoveNodeCommand : public QUndoCommand {
public:
    MoveNodeCommand(ProjectState* state, std::string node_id, const QPointF& old_pos,
                    const QPointF& new_pos);
    void redo() override;
    void undo() override;

private:
    QPointer<ProjectState> state_;
    std::string node_id_;
    QPointF old_pos_;
    QPointF new_pos_;
};

class DeleteLinksCommand : public QUndoCommand {
public:
    DeleteLinksCommand(ProjectState* state, std::vector<std::string> link_ids, SceneLogFn log = {});
    void redo() override;
    void undo() override;

    const std::vector<Link>& removed_links() const { return removed_links_; }

private:
    QPointer<ProjectState> state_;
    SceneLogFn log_;
    std::vector<std::string> link_ids_;
    bool backed_up_ = false;
    std::vector<Link> removed_links_;
};

// Every edit of a block. Undo also puts back the links the edit dropped, where they stood.
class EditNodeCommand : public QUndoCommand {
public:
    EditNodeCommand(ProjectState* state, Node before, Node after);
    void redo() override;
    void undo() override;

    const std::vector<PlacedLink>& dropped_links() const { return dropped_links_; }

private:
    QPointer<ProjectState> state_;
    Node before_;
    Node after_;
    std::vector<PlacedLink> dropped_links_;
};

// Holds its own copy of the link; adds nothing when the project already holds its id.
class AddLinkCommand : public QUndoCommand {
public:
    AddLinkCommand(ProjectState* state, Link link, SceneLogFn log = {});
    void redo() override;
    void undo() override;

private:
    QPointer<ProjectState> state_;
    SceneLogFn log_;
    Link link_;
};

// A bundle of links drawn in one drag: one undo step.
class AddLinksCommand : public QUndoCommand {
public:
    AddLinksCommand(ProjectState* state, std::vector<Link> links, SceneLogFn log = {});
    void redo() override;
    void undo() override;

private:
    QPointer<ProjectState> state_;
    SceneLogFn log_;
    std::vector<Link> links_;
};

class EditLinkCommand : public QUndoCommand {
public:
    EditLinkCommand(ProjectState* state, Link before, Link after);
    void redo() override;
    void undo() override;

private:
    QPointer<ProjectState> state_;
    Link before_;
    Link after_;
};

// Fixes the annotation's id at construction: the entry's id trimmed, or a new UUID text
// written into its copy of the entry.
class AddCanvasAnnotationCommand : public QUndoCommand {
public:
    AddCanvasAnnotationCommand(ProjectState* state, const Json& entry);
    void redo() override;
    void undo() override;

    const std::string& ann_id() const { return ann_id_; }

private:
    QPointer<ProjectState> state_;
    Json entry_;
    std::string ann_id_;
};

class UpdateCanvasAnnotationCommand : public QUndoCommand {
public:
    UpdateCanvasAnnotationCommand(ProjectState* state, std::string annotation_id, Json before,
                                  Json after);
    void redo() override;
    void undo() override;

private:
    QPointer<ProjectState> state_;
    std::string ann_id_;
    Json before_;
    Json after_;
};

class DeleteCanvasAnnotationsCommand : public QUndoCommand {
public:
    DeleteCanvasAnnotationsCommand(ProjectState* state, std::vector<std::string> annotation_ids);
    void redo() override;
    void undo() override;

    const std::vector<Json>& removed_entries() const { return removed_entries_; }

private:
    QPointer<ProjectState> state_;
    std::vector<std::string> ann_ids_;
    bool backed_up_ = false;
    std::vector<Json> removed_entries_;
};

}  // namespace orvs
