/*
 * Applies edits to the project document as steps of a Qt undo stack, where redo makes the change
 * and undo takes it back. Pushing a command calls its redo at once, so the constructors only store
 * what is needed and leave the document alone. The delete commands copy what they are about to
 * remove during their first redo and keep that copy for later rounds. Links are put back and
 * removed through shared helpers that work by id, so a link already held is not added twice.
 * Commands do nothing when their document pointer is null.
 */
#include "canvas/undo_commands.hpp"

#include <QUuid>
#include <string_view>
#include <unordered_set>
#include <utility>

namespace orvs {

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

void write_log(const SceneLogFn& log, const QString& message, const QVariantMap& values = {}) {
    // A command may be given no logger, in which case its messages are dropped.
    if (log) log(message, values);
}

void log_links_deleted(const SceneLogFn& log, int count) {
    if (count > 0)
        write_log(log, QStringLiteral("log_links_deleted"),
                  QVariantMap{{QStringLiteral("count"), count}});
}

// Removes the links with these ids, one link per id given, and logs how many went.
void remove_links(ProjectState& state, const std::vector<std::string>& link_ids,
                  const SceneLogFn& log) {
    if (link_ids.empty()) return;
    int removed = 0;
    {
        // The inner block closes the batch before the log line is written, so the removals are
        // already announced as one change by then.
        const ProjectState::ChangeBatch batch(&state);
        for (const std::string& link_id : link_ids) {
            // An id that remove_link turns down is left out of the count, so the log gives the
            // links that really went.
            if (state.remove_link(link_id)) ++removed;
        }
    }
    log_links_deleted(log, removed);
}

// Adds, in order, each link whose id the document does not hold yet.
void restore_missing_links(ProjectState& state, const std::vector<Link>& links) {
    // The set holds views into the ids of the document's links and of the given list. Both must
    // stay unchanged while it is in use, which is why missing links are gathered first and added
    // in one call at the end. With a held and a, b, b given, only the first b is added.
    std::unordered_set<std::string_view> held;
    for (const Link& link : state.project.links) held.insert(link.id);
    std::vector<Link> missing;
    for (const Link& link : links) {
        // A repeated id is held once its first link is back.
        if (held.insert(link.id).second) missing.push_back(link);
    }
    if (!missing.empty()) state.add_links(missing);
}

// The number of links still held that end on the block and were not counted yet.
int count_links_of(const ProjectState& state, const std::string& node_id,
                   std::unordered_set<std::string>& counted) {
    const std::vector<std::string>* ids = state.links_of_node(node_id);
    int count = 0;
    if (ids) {
        // The caller shares one set over several blocks, so a link between two of them counts for
        // the first only. The count must be taken while the links are still in the document.
        for (const std::string& id : *ids) count += counted.insert(id).second ? 1 : 0;
    }
    return count;
}

}  // namespace

AddNodeCommand::AddNodeCommand(ProjectState* state, Node node, SceneLogFn log)
    : QUndoCommand(QStringLiteral("Add Node")),
      state_(state),
      log_(std::move(log)),
      node_(std::move(node)) {}

void AddNodeCommand::redo() {
    // A block with this id already in the document is left as it is, without a log line.
    if (!state_ || state_->get_node(node_.id)) return;
    state_->add_node(node_);
    write_log(log_, QStringLiteral("Node added: ") + q(node_.title));
}

void AddNodeCommand::undo() {
    if (!state_ || !state_->get_node(node_.id)) return;
    std::unordered_set<std::string> counted;
    // Counted before the removal, since links_of_node answers from the document as it stands.
    log_links_deleted(log_, count_links_of(*state_, node_.id, counted));
    state_->remove_node(node_.id);
    write_log(log_, QStringLiteral("Node removed: ") + q(node_.id));
}

DeleteNodesCommand::DeleteNodesCommand(ProjectState* state, std::vector<std::string> node_ids,
                                       SceneLogFn log)
    : QUndoCommand(QStringLiteral("Delete Nodes")),
      state_(state),
      log_(std::move(log)),
      node_ids_(std::move(node_ids)) {}

void DeleteNodesCommand::redo() {
    if (!state_) return;
    const std::unordered_set<std::string> ids(node_ids_.begin(), node_ids_.end());
    // Only the first redo fills the backups. Later ones remove by the same ids and leave the
    // copies for undo untouched.
    const bool first = !backed_up_;
    if (first) {
        backed_up_ = true;
        // One pass over the document's links stores a link once, even when both its ends are being
        // deleted, and keeps the document's order.
        for (const Link& link : state_->project.links) {
            if (ids.count(link.source_node_id) || ids.count(link.target_node_id))
                removed_links_.push_back(link);
        }
    }
    // The links go block by block, in the order given, each counted once.
    std::unordered_set<std::string> counted;
    // With A and B deleted and links A-B and B-C, A logs one link and B logs one, because A-B is
    // already in the set.
    for (const std::string& node_id : node_ids_)
        log_links_deleted(log_, count_links_of(*state_, node_id, counted));
    std::vector<Node> removed = state_->remove_nodes(ids);
    if (!removed.empty())
        write_log(log_, QStringLiteral("Nodes removed: ") + QString::number(removed.size()));
    // What remove_nodes returns is the backup itself, so ids that matched no block leave nothing
    // to restore.
    if (first) removed_nodes_ = std::move(removed);
}

void DeleteNodesCommand::undo() {
    if (!state_ || removed_nodes_.empty()) return;
    // Blocks and links come back as one announced change.
    const ProjectState::ChangeBatch batch(state_);
    std::vector<Node> missing;
    for (const Node& node : removed_nodes_) {
        if (state_->get_node(node.id)) continue;
        missing.push_back(node);
        write_log(log_, QStringLiteral("Node added: ") + q(node.title));
    }
    // Blocks go in before the links, so that the ends of a restored link exist again.
    if (!missing.empty()) state_->add_nodes(missing);
    restore_missing_links(*state_, removed_links_);
}

MoveNodeCommand::MoveNodeCommand(ProjectState* state, std::string node_id, const QPointF& old_pos,
                                 const QPointF& new_pos)
    : QUndoCommand(QStringLiteral("Move Node")),
      state_(state),
      node_id_(std::move(node_id)),
      old_pos_(old_pos),
      new_pos_(new_pos) {}

void MoveNodeCommand::redo() {
    // Both places are stored as absolute coordinates, so applying either one again gives the same
    // result.
    if (state_) state_->update_node_position(node_id_, new_pos_.x(), new_pos_.y());
}

void MoveNodeCommand::undo() {
    if (state_) state_->update_node_position(node_id_, old_pos_.x(), old_pos_.y());
}

DeleteLinksCommand::DeleteLinksCommand(ProjectState* state, std::vector<std::string> link_ids,
                                       SceneLogFn log)
    : QUndoCommand(QStringLiteral("Delete Links")),
      state_(state),
      log_(std::move(log)),
      link_ids_(std::move(link_ids)) {}

void DeleteLinksCommand::redo() {
    if (!state_) return;
    // The links have to be copied before remove_links takes them. Ids the document does not hold
    // add nothing to the copy, so undo brings back only links that existed.
    if (!backed_up_) {
        backed_up_ = true;
        const std::unordered_set<std::string> ids(link_ids_.begin(), link_ids_.end());
        for (const Link& link : state_->project.links) {
            if (ids.count(link.id)) removed_links_.push_back(link);
        }
    }
    remove_links(*state_, link_ids_, log_);
}

void DeleteLinksCommand::undo() {
    if (state_ && !removed_links_.empty()) restore_missing_links(*state_, removed_links_);
}

EditNodeCommand::EditNodeCommand(ProjectState* state, Node before, Node after)
    : QUndoCommand(QStringLiteral("Edit Block")),
      state_(state),
      before_(std::move(before)),
      after_(std::move(after)) {}

void EditNodeCommand::redo() {
    // The dropped links are taken afresh on each redo, so undo puts back what the latest
    // replacement removed.
    if (state_) dropped_links_ = state_->update_node(after_);
}

void EditNodeCommand::undo() {
    if (!state_) return;
    const ProjectState::ChangeBatch batch(state_);
    // The old block must be back before its links, which belong to its earlier form. They are then
    // inserted at their recorded places; an edit that dropped none needs only the replacement.
    state_->update_node(before_);
    if (!dropped_links_.empty()) state_->insert_links_at(dropped_links_);
}

AddLinkCommand::AddLinkCommand(ProjectState* state, Link link, SceneLogFn log)
    : QUndoCommand(QStringLiteral("Add Link")),
      state_(state),
      log_(std::move(log)),
      link_(std::move(link)) {}

void AddLinkCommand::redo() {
    // Going through the helper makes this a no-op when the link's id is already held.
    if (state_) restore_missing_links(*state_, {link_});
}

void AddLinkCommand::undo() {
    // The removal is logged as a deletion of one link, or not at all if the link has already gone.
    if (state_) remove_links(*state_, {link_.id}, log_);
}

AddLinksCommand::AddLinksCommand(ProjectState* state, std::vector<Link> links, SceneLogFn log)
    : QUndoCommand(QStringLiteral("Add Links")),
      state_(state),
      log_(std::move(log)),
      links_(std::move(links)) {}

void AddLinksCommand::redo() {
    if (state_) restore_missing_links(*state_, links_);
}

void AddLinksCommand::undo() {
    if (!state_ || links_.empty()) return;
    std::vector<std::string> ids;
    ids.reserve(links_.size());
    for (const Link& link : links_) ids.push_back(link.id);
    // All ids go in one call, giving one announcement and one log line with the total.
    remove_links(*state_, ids, log_);
}

EditLinkCommand::EditLinkCommand(ProjectState* state, Link before, Link after)
    : QUndoCommand(QStringLiteral("Edit Link")),
      state_(state),
      before_(std::move(before)),
      after_(std::move(after)) {}

void EditLinkCommand::redo() {
    // The link is kept whole in both versions, so undo and redo are the same replacement with
    // different contents.
    if (state_) state_->set_link(after_);
}

void EditLinkCommand::undo() {
    if (state_) state_->set_link(before_);
}

// An entry that is not a JSON object is replaced by an empty one, so that an id can be stored in
// it.
AddCanvasAnnotationCommand::AddCanvasAnnotationCommand(ProjectState* state, const Json& entry)
    : QUndoCommand(QStringLiteral("Add Annotation")),
      state_(state),
      entry_(entry.is_object() ? entry : Json::object()) {
    ann_id_ = annotation_entry_id(entry_);
    // The id is settled once, here, and written into the entry as well. Undo removes by ann_id_
    // and a later redo inserts the same entry, so both must name the same annotation.
    if (ann_id_.empty()) {
        ann_id_ = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
        entry_["id"] = ann_id_;
    }
}

void AddCanvasAnnotationCommand::redo() {
    if (state_) state_->upsert_canvas_annotation(entry_);
}

void AddCanvasAnnotationCommand::undo() {
    if (state_) state_->remove_canvas_annotation(ann_id_);
}

UpdateCanvasAnnotationCommand::UpdateCanvasAnnotationCommand(ProjectState* state,
                                                             std::string annotation_id, Json before,
                                                             Json after)
    : QUndoCommand(QStringLiteral("Edit Annotation")),
      state_(state),
      ann_id_(std::move(annotation_id)),
      before_(std::move(before)),
      after_(std::move(after)) {}

void UpdateCanvasAnnotationCommand::redo() {
    if (state_) state_->update_canvas_annotation(ann_id_, after_);
}

void UpdateCanvasAnnotationCommand::undo() {
    if (state_) state_->update_canvas_annotation(ann_id_, before_);
}

DeleteCanvasAnnotationsCommand::DeleteCanvasAnnotationsCommand(
    ProjectState* state, std::vector<std::string> annotation_ids)
    : QUndoCommand(QStringLiteral("Delete Annotations")),
      state_(state),
      ann_ids_(std::move(annotation_ids)) {}

void DeleteCanvasAnnotationsCommand::redo() {
    if (!state_) return;
    std::vector<Json> removed;
    {
        const ProjectState::ChangeBatch batch(state_);
        for (const std::string& id : ann_ids_) {
            // The entry is read before it is removed, as it could not be fetched afterwards. Ids
            // that are not found or not removed are passed over, so they are not created by undo.
            std::optional<Json> entry = state_->get_canvas_annotation(id);
            if (!entry || !state_->remove_canvas_annotation(id)) continue;
            removed.push_back(std::move(*entry));
        }
    }
    // The first redo's entries are kept for good; those gathered by later redos are discarded.
    if (!backed_up_) {
        backed_up_ = true;
        removed_entries_ = std::move(removed);
    }
}

void DeleteCanvasAnnotationsCommand::undo() {
    if (!state_) return;
    const ProjectState::ChangeBatch batch(state_);
    // Entries return in the order they were deleted: for ids b, x, a with x unknown, b is put back
    // first and then a.
    for (const Json& entry : removed_entries_) state_->upsert_canvas_annotation(entry);
}

}  // namespace orvs
