#include "canvas/undo_commands.hpp"

#include <QUuid>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "canvas/scene_base.hpp"

namespace orvs {

namespace {

// Adds, in order, each link whose id the document the scene shows does not hold yet.
void restore_missing_links(CanvasSceneBase& scene, const std::vector<Link>& links) {
    std::unordered_set<std::string_view> held;
    if (const ProjectState* state = scene.project_state()) {
        for (const Link& link : state->project.links) held.insert(link.id);
    }
    std::vector<Link> missing;
    for (const Link& link : links) {
        // A repeated id is held once its first link is back; without a document none is held.
        if (held.count(link.id)) continue;
        if (scene.project_state()) held.insert(link.id);
        missing.push_back(link);
    }
    scene.add_links_from_models(missing);
}

}  // namespace

AddNodeCommand::AddNodeCommand(CanvasSceneBase* scene, Node node)
    : QUndoCommand(QStringLiteral("Add Node")), scene_(scene), node_(std::move(node)) {}

void AddNodeCommand::redo() {
    const CanvasSceneBase::CommandRun running(scene_);
    if (scene_) scene_->add_node_from_model(node_);
}

void AddNodeCommand::undo() {
    const CanvasSceneBase::CommandRun running(scene_);
    if (scene_) scene_->remove_node_by_id(node_.id);
}

DeleteNodesCommand::DeleteNodesCommand(CanvasSceneBase* scene, std::vector<std::string> node_ids)
    : QUndoCommand(QStringLiteral("Delete Nodes")), scene_(scene), node_ids_(std::move(node_ids)) {}

void DeleteNodesCommand::redo() {
    const CanvasSceneBase::CommandRun running(scene_);
    if (!scene_) return;
    if (!backed_up_) {
        backed_up_ = true;
        if (const ProjectState* state = scene_->project_state()) {
            const std::unordered_set<std::string> ids(node_ids_.begin(), node_ids_.end());
            for (const Link& link : state->project.links) {
                if (ids.count(link.source_node_id) || ids.count(link.target_node_id))
                    removed_links_.push_back(link);
            }
        }
        removed_nodes_ = scene_->remove_nodes_by_ids(node_ids_);
        return;
    }
    scene_->remove_nodes_by_ids(node_ids_);
}

void DeleteNodesCommand::undo() {
    const CanvasSceneBase::CommandRun running(scene_);
    if (!scene_ || removed_nodes_.empty()) return;
    scene_->add_nodes_from_models(removed_nodes_);
    restore_missing_links(*scene_, removed_links_);
}

MoveNodeCommand::MoveNodeCommand(CanvasSceneBase* scene, std::string node_id,
                                 const QPointF& old_pos, const QPointF& new_pos)
    : QUndoCommand(QStringLiteral("Move Node")),
      scene_(scene),
      node_id_(std::move(node_id)),
      old_pos_(old_pos),
      new_pos_(new_pos) {}

void MoveNodeCommand::redo() {
    const CanvasSceneBase::CommandRun running(scene_);
    if (scene_) scene_->set_node_position(node_id_, new_pos_);
}

void MoveNodeCommand::undo() {
    const CanvasSceneBase::CommandRun running(scene_);
    if (scene_) scene_->set_node_position(node_id_, old_pos_);
}

DeleteLinksCommand::DeleteLinksCommand(CanvasSceneBase* scene, std::vector<std::string> link_ids)
    : QUndoCommand(QStringLiteral("Delete Links")), scene_(scene), link_ids_(std::move(link_ids)) {}

void DeleteLinksCommand::redo() {
    const CanvasSceneBase::CommandRun running(scene_);
    if (!scene_) return;
    if (!backed_up_) {
        backed_up_ = true;
        if (const ProjectState* state = scene_->project_state()) {
            const std::unordered_set<std::string> ids(link_ids_.begin(), link_ids_.end());
            for (const Link& link : state->project.links) {
                if (ids.count(link.id)) removed_links_.push_back(link);
            }
        }
    }
    scene_->remove_links_by_ids(link_ids_);
}

void DeleteLinksCommand::undo() {
    const CanvasSceneBase::CommandRun running(scene_);
    if (!scene_ || removed_links_.empty()) return;
    restore_missing_links(*scene_, removed_links_);
}

EditNodeCommand::EditNodeCommand(CanvasSceneBase* scene, Node before, Node after)
    : QUndoCommand(QStringLiteral("Edit Block")),
      scene_(scene),
      before_(std::move(before)),
      after_(std::move(after)) {}

void EditNodeCommand::redo() {
    if (scene_) dropped_links_ = scene_->apply_node_update(after_);
}

void EditNodeCommand::undo() {
    if (!scene_) return;
    const ProjectState::ChangeBatch changes(scene_->project_state());
    scene_->apply_node_update(before_);
    scene_->restore_dropped_links(dropped_links_);
}

AddLinkCommand::AddLinkCommand(CanvasSceneBase* scene, Link link)
    : QUndoCommand(QStringLiteral("Add Link")), scene_(scene), link_(std::move(link)) {}

void AddLinkCommand::redo() {
    if (scene_) restore_missing_links(*scene_, {link_});
}

void AddLinkCommand::undo() {
    if (scene_) scene_->remove_links_by_ids({link_.id});
}

AddLinksCommand::AddLinksCommand(CanvasSceneBase* scene, std::vector<Link> links)
    : QUndoCommand(QStringLiteral("Add Links")), scene_(scene), links_(std::move(links)) {}

void AddLinksCommand::redo() {
    if (scene_) restore_missing_links(*scene_, links_);
}

void AddLinksCommand::undo() {
    if (!scene_ || links_.empty()) return;
    std::vector<std::string> ids;
    ids.reserve(links_.size());
    for (const Link& link : links_) ids.push_back(link.id);
    scene_->remove_links_by_ids(ids);
}

EditLinkCommand::EditLinkCommand(CanvasSceneBase* scene, Link before, Link after)
    : QUndoCommand(QStringLiteral("Edit Link")),
      scene_(scene),
      before_(std::move(before)),
      after_(std::move(after)) {}

void EditLinkCommand::redo() {
    const CanvasSceneBase::CommandRun running(scene_);
    if (scene_) scene_->apply_link_update(after_);
}

void EditLinkCommand::undo() {
    const CanvasSceneBase::CommandRun running(scene_);
    if (scene_) scene_->apply_link_update(before_);
}

AddCanvasAnnotationCommand::AddCanvasAnnotationCommand(CanvasSceneBase* scene, const Json& entry)
    : QUndoCommand(QStringLiteral("Add Annotation")),
      scene_(scene),
      entry_(entry.is_object() ? entry : Json::object()) {
    ann_id_ = annotation_entry_id(entry_);
    if (ann_id_.empty()) {
        ann_id_ = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
        entry_["id"] = ann_id_;
    }
}

void AddCanvasAnnotationCommand::redo() {
    const CanvasSceneBase::CommandRun running(scene_);
    if (scene_) scene_->add_annotation_from_entry(entry_, false);
}

void AddCanvasAnnotationCommand::undo() {
    const CanvasSceneBase::CommandRun running(scene_);
    if (scene_) scene_->remove_annotations_by_ids({ann_id_});
}

UpdateCanvasAnnotationCommand::UpdateCanvasAnnotationCommand(CanvasSceneBase* scene,
                                                             std::string annotation_id, Json before,
                                                             Json after)
    : QUndoCommand(QStringLiteral("Edit Annotation")),
      scene_(scene),
      ann_id_(std::move(annotation_id)),
      before_(std::move(before)),
      after_(std::move(after)) {}

void UpdateCanvasAnnotationCommand::redo() {
    const CanvasSceneBase::CommandRun running(scene_);
    if (scene_) scene_->apply_annotation_update(ann_id_, after_);
}

void UpdateCanvasAnnotationCommand::undo() {
    const CanvasSceneBase::CommandRun running(scene_);
    if (scene_) scene_->apply_annotation_update(ann_id_, before_);
}

DeleteCanvasAnnotationsCommand::DeleteCanvasAnnotationsCommand(
    CanvasSceneBase* scene, std::vector<std::string> annotation_ids)
    : QUndoCommand(QStringLiteral("Delete Annotations")),
      scene_(scene),
      ann_ids_(std::move(annotation_ids)) {}

void DeleteCanvasAnnotationsCommand::redo() {
    const CanvasSceneBase::CommandRun running(scene_);
    if (!scene_) return;
    std::vector<Json> removed = scene_->remove_annotations_by_ids(ann_ids_);
    if (!backed_up_) {
        backed_up_ = true;
        removed_entries_ = std::move(removed);
    }
}

void DeleteCanvasAnnotationsCommand::undo() {
    const CanvasSceneBase::CommandRun running(scene_);
    if (!scene_) return;
    for (const Json& entry : removed_entries_) scene_->add_annotation_from_entry(entry, false);
}

}  // namespace orvs
