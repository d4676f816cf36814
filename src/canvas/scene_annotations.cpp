/*
 * Keeps the annotation items of the scene and the annotation entries of the project document in
 * step, in both directions. An edit on an item comes in through its persist callback and is
 * written to the document, by an undo command where possible. A change of the document comes back
 * through follow, which adds, removes or updates items, while loading builds them straight from
 * meta. A newly drawn box is first committed as an entry, and its item is then looked up by id.
 * All of this shares items_, the list of annotation items shown, which z placement, lookup and
 * locking walk.
 */
#include "canvas/scene_annotations.hpp"

#include <QTimer>
#include <QUndoStack>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <unordered_set>

#include "canvas/connection_item.hpp"
#include "canvas/link_drag_tool.hpp"
#include "canvas/node_item.hpp"
#include "canvas/project_state.hpp"
#include "canvas/scene_base.hpp"
#include "canvas/undo_commands.hpp"

namespace orvs {

namespace {

// entry_rect fills its values in this order and passes them to QRectF by position, so the order
// must stay x, y, w, h.
constexpr const char* GEOMETRY_KEYS[] = {"x", "y", "w", "h"};

bool is_geometry_key(const std::string& key) {
    return key == "x" || key == "y" || key == "w" || key == "h";
}

// Gives a shared null value for a missing key or an entry that is no object, so callers can test
// the type directly. Otherwise the reference points into entry and is valid no longer than it.
const Json& field(const Json& entry, const char* key) {
    static const Json none;
    if (!entry.is_object()) return none;
    const auto it = entry.find(key);
    return it == entry.end() ? none : *it;
}

// x, y, w and h of an entry, or nothing when one is missing or does not convert.
std::optional<QRectF> entry_rect(const Json& entry) {
    double values[4];
    for (int i = 0; i < 4; ++i) {
        if (!entry.contains(GEOMETRY_KEYS[i])) return std::nullopt;
        const std::optional<double> number = annotation_number(entry.at(GEOMETRY_KEYS[i]));
        if (!number) return std::nullopt;
        values[i] = *number;
    }
    // The sizes are as stored and may be negative; callers normalize the rectangle or reject it.
    return QRectF(values[0], values[1], values[2], values[3]);
}

// The kind that chooses a z band: the text of "kind" trimmed and lower-cased, "rect" when blank.
std::string z_kind(std::string_view kind) {
    std::string k = py::lower(py::strip(kind));
    return k.empty() ? std::string("rect") : k;
}

QString q(const std::string& text) { return QString::fromStdString(text); }

// The sheet of an entry: its "sheet" trimmed, blank counting as "List_1".
std::string entry_sheet(const Json& entry) {
    std::string sheet =
        entry.contains("sheet") ? py::strip(annotation_text(entry.at("sheet"))) : std::string();
    return sheet.empty() ? std::string(DEFAULT_SHEET_NAME) : sheet;
}

// As "%.1f" formats it: ties go to the even digit.
QString one_decimal(double value) {
    char text[64];
    // An exact tie such as 0.25 gives "0.2" and 0.75 gives "0.8". snprintf cuts a text too long
    // for the buffer instead of writing past it.
    std::snprintf(text, sizeof text, "%.1f", value);
    return QString::fromLatin1(text);
}

}  // namespace

// Writes an item's edit to the document. With an undo stack, no quiet section and a stored entry,
// it pushes a command holding the old and new values of the keys in updates; in the other cases it
// updates the document directly and leaves no undo step.
void SceneAnnotations::_persist_annotation(const std::string& annotation_id, const Json& updates) {
    if (!updates.is_object() || updates.empty()) return;
    ProjectState* state = scene_.project_state();
    QUndoStack* stack = scene_.undo_stack();
    if (!state) return;
    const std::optional<Json> stored = state->get_canvas_annotation(annotation_id);
    if (quiet_ > 0 || !stack || !stored) {
        state->update_canvas_annotation(annotation_id, updates);
        return;
    }
    Json before = Json::object();
    for (const auto& [key, value] : updates.items()) {
        const auto it = stored->find(key);
        // A key the entry lacks is recorded as null, so before has exactly the keys of updates.
        before[key] = it == stored->end() ? Json() : *it;
    }
    if (_annotation_updates_equal(before, updates)) return;
    // The stack takes ownership of the command and runs its redo at once, which is why no separate
    // write follows.
    stack->push(new UpdateCanvasAnnotationCommand(state, annotation_id, before, updates));
}

// Looks only at the keys of after, and a key missing from before counts as null. Geometry is
// compared as numbers with a tolerance: x going from 10 to 10.0000005 is no change, from 10 to
// 10.001 is one. A geometry value that does not convert to a number falls through to the plain
// comparison.
bool SceneAnnotations::_annotation_updates_equal(const Json& before, const Json& after) {
    for (const auto& [key, value] : after.items()) {
        const auto it = before.find(key);
        const Json old = it == before.end() ? Json() : *it;
        if (is_geometry_key(key)) {
            const std::optional<double> a = annotation_number(old);
            const std::optional<double> b = annotation_number(value);
            if (a && b) {
                if (std::abs(*a - *b) > 1e-06) return false;
                continue;
            }
        }
        if (!py::equal(old, value)) return false;
    }
    return true;
}

void SceneAnnotations::finish_annotation_editing(const std::vector<std::string>& annotation_ids) {
    // Held for the whole loop: while quiet_ is above zero, whatever an item persists as its
    // editing ends is written without an undo step.
    const Quiet quiet(*this);
    for (const std::string& id : annotation_ids) {
        CanvasAnnotationItem* item = _annotation_item_by_id(id);
        if (item && item->is_editing()) item->stop_editing();
    }
}

// Applies one announced change to the items. The change only names the ids; the entry is read as
// it stands now, which matters when a batch touches an id twice. For one added and then removed,
// the addition finds no entry and the removal no item. For one removed and then added back, the
// entry exists again, so the item stays and no second one is built.
void SceneAnnotations::follow(const RecordChange& change) {
    const ProjectState* state = scene_.project_state();
    if (!state) return;
    for (const std::string& id : change.ids) {
        CanvasAnnotationItem* item = _annotation_item_by_id(id);
        const std::optional<Json> entry = state->get_canvas_annotation(id);
        if (change.change == ChangeKind::removed) {
            if (!item || entry) continue;
            // Editing ends while the item is still listed and in the scene. The entry is already
            // gone, so anything persisted here pushes no undo command.
            if (item->is_editing()) item->stop_editing();
            std::erase(items_, item);
            // removeItem gives ownership back to the caller, hence the delete. The item has left
            // items_ by then, so no later walk meets a dangling pointer.
            scene_.removeItem(item);
            delete item;
            continue;
        }
        if (!entry) continue;
        if (change.change == ChangeKind::added) {
            if (item) continue;
            item = _create_annotation_item_from_entry(*entry);
            if (!item) continue;
            // Taken before the item joins items_, so its own z value does not count towards the
            // top.
            item->setZValue(next_annotation_z(item->kind()));
            scene_.addItem(item);
            items_.push_back(item);
            continue;
        }
        if (!item) continue;
        if (change.has(AnnotationField::geometry)) {
            // Unusable coordinates leave the item where it is.
            if (const std::optional<QRectF> rect = entry_rect(*entry))
                item->apply_scene_rect(rect->normalized());
        }
        if (change.has(AnnotationField::text)) {
            if (auto* text = dynamic_cast<ResizableTextAnnotation*>(item))
                text->apply_text(entry->contains("text") ? q(annotation_text(entry->at("text")))
                                                         : QString());
        }
        // Of the remaining keys, the sheet is the only one applied to an item already shown.
        if (change.has(AnnotationField::other)) item->set_sheet_name(entry_sheet(*entry));
    }
}

// One step above the highest item in the same band, or base plus one step when the band is empty.
// Any kind other than text uses the rect band. The cap keeps a kind inside its band, so items that
// reach it share one z value.
double SceneAnnotations::next_annotation_z(std::string_view kind) const {
    const bool text = z_kind(kind) == "text";
    const double base = text ? ANNOTATION_Z_TEXT : ANNOTATION_Z_RECT;
    const double cap = text ? ANNOTATION_Z_MAX : ANNOTATION_Z_RECT_MAX;
    double top = base;
    for (const CanvasAnnotationItem* item : items_) {
        if ((std::string_view(item->kind()) == "text") == text) top = std::max(top, item->zValue());
    }
    return std::min(cap, top + ANNOTATION_Z_STEP);
}

// Renumbers each band from its base in the present stacking order, closing gaps: three rects get
// base, base plus one step and base plus two steps. The stable sort keeps the order of items_
// among equal z values, as with several items at the cap.
void SceneAnnotations::_normalize_annotation_z_layers() {
    std::vector<CanvasAnnotationItem*> rects;
    std::vector<CanvasAnnotationItem*> texts;
    for (CanvasAnnotationItem* item : items_)
        (std::string_view(item->kind()) == "text" ? texts : rects).push_back(item);
    auto renumber = [](std::vector<CanvasAnnotationItem*>& items, double base, double cap) {
        std::stable_sort(items.begin(), items.end(),
                         [](const auto* a, const auto* b) { return a->zValue() < b->zValue(); });
        double z = base;
        for (CanvasAnnotationItem* item : items) {
            item->setZValue(z);
            z = std::min(cap, z + ANNOTATION_Z_STEP);
        }
    };
    renumber(rects, ANNOTATION_Z_RECT, ANNOTATION_Z_RECT_MAX);
    renumber(texts, ANNOTATION_Z_TEXT, ANNOTATION_Z_MAX);
}

CanvasAnnotationItem* SceneAnnotations::_annotation_item_by_id(
    const std::string& annotation_id) const {
    const std::string id = py::strip(annotation_id);
    if (id.empty()) return nullptr;
    for (CanvasAnnotationItem* item : items_) {
        if (item->ann_id() == id) return item;
    }
    return nullptr;
}

// Builds an item without adding it to the scene or to items_, which is left to the caller. Gives
// nullptr for a blank id, a rectangle that is unusable or has no area, or a kind that is not
// exactly "rect" or "text"; unlike z_kind, this neither trims nor lower-cases.
CanvasAnnotationItem* SceneAnnotations::_create_annotation_item_from_entry(const Json& entry) {
    if (!entry.is_object()) return nullptr;
    const Json& kind = field(entry, "kind");
    const bool rect_kind = kind.is_string() && kind.get_ref<const std::string&>() == "rect";
    const bool text_kind = kind.is_string() && kind.get_ref<const std::string&>() == "text";
    const std::string sheet = entry_sheet(entry);
    const std::string id = annotation_entry_id(entry);
    if (id.empty()) return nullptr;
    const std::optional<QRectF> raw = entry_rect(entry);
    if (!raw) return nullptr;
    const QRectF rect = raw->normalized();
    // The raw sizes are tested as well because normalizing hides a negative one: x=10, w=-4
    // becomes x=6, w=4, which is valid.
    if (!rect.isValid() || raw->width() <= 0 || raw->height() <= 0) return nullptr;
    // The callback captures this, so this object must outlive any edit of the items it builds.
    AnnotationPersistFn persist = [this](const std::string& ann_id, const Json& updates) {
        _persist_annotation(ann_id, updates);
    };
    if (rect_kind) return new ResizableRectAnnotation(rect, id, sheet, std::move(persist));
    if (text_kind) {
        const QString text =
            entry.contains("text") ? q(annotation_text(entry.at("text"))) : QString();
        return new ResizableTextAnnotation(rect, id, sheet, text, std::move(persist));
    }
    return nullptr;
}

// The ids come in the order of selectedItems, which Qt leaves unspecified.
std::vector<std::string> SceneAnnotations::selected_annotation_ids() const {
    std::vector<std::string> ids;
    if (!scene_._qt_alive()) return ids;
    for (QGraphicsItem* selected : scene_.selectedItems()) {
        if (auto* item = dynamic_cast<CanvasAnnotationItem*>(selected))
            ids.push_back(item->ann_id());
    }
    return ids;
}

ResizableTextAnnotation* SceneAnnotations::editing_text_annotation() const {
    for (CanvasAnnotationItem* item : items_) {
        auto* text = dynamic_cast<ResizableTextAnnotation*>(item);
        if (text && text->is_editing()) return text;
    }
    return nullptr;
}

// The entries stay where they are: an id is filled in (or trimmed) in place, so that saving
// and loading again finds the same entry; the unsaved flag is left alone.
void SceneAnnotations::_load_canvas_annotations_from_meta() {
    const ProjectState* state = scene_.project_state();
    if (!state || !state->project.meta.is_object()) return;
    const Json& meta = state->project.meta;
    const auto list = meta.find(META_CANVAS_ANNOTATIONS);
    if (list == meta.end() || !list->is_array()) return;
    // Items are appended without emptying items_, so those of an earlier load must have left it
    // before.
    std::unordered_set<std::string> shown_ids;
    double top_rect = ANNOTATION_Z_RECT;
    double top_text = ANNOTATION_Z_TEXT;
    for (const Json& entry : *list) {
        if (!entry.is_object()) continue;
        const std::string id = annotation_entry_id(entry);
        // A repeated id shows its first entry, as every lookup by id finds that one.
        if (shown_ids.count(id)) continue;
        CanvasAnnotationItem* item = _create_annotation_item_from_entry(entry);
        if (!item) continue;
        const bool text = std::string_view(item->kind()) == "text";
        double& top = text ? top_text : top_rect;
        // Each kind counts up on its own in list order, so a later entry lies above an earlier one
        // of its kind.
        top = std::min(text ? ANNOTATION_Z_MAX : ANNOTATION_Z_RECT_MAX, top + ANNOTATION_Z_STEP);
        item->setZValue(top);
        // set_annotation_interaction_blocked reaches only the items that exist when it is called,
        // so one built during a block is locked here.
        if (blocked_) apply_interaction_lock(item);
        scene_.addItem(item);
        items_.push_back(item);
        shown_ids.insert(id);
    }
    scene_._apply_sheet_visibility();
    // The loop starts one step above the base; this moves the lowest item of each kind down to the
    // base itself.
    _normalize_annotation_z_layers();
}

// Stores the entry and, when asked, selects the item that shows it. No item is built here, so the
// lookup succeeds only if the document's announcement was followed during the write. Inside an
// open batch the announcement waits, and the id is returned with nothing selected.
std::optional<std::string> SceneAnnotations::_commit_annotation_entry(const Json& entry,
                                                                      bool select) {
    std::optional<std::string> id;
    ProjectState* state = scene_.project_state();
    QUndoStack* stack = scene_.undo_stack();
    if (!state) return std::nullopt;
    if (stack && quiet_ == 0) {
        auto* command = new AddCanvasAnnotationCommand(state, entry);
        // Read before the push, since the stack then owns the command and may delete it.
        id = command->ann_id();
        stack->push(command);
    } else {
        id = state->upsert_canvas_annotation(entry);
    }
    if (!id || !select) return id;
    CanvasAnnotationItem* item = _annotation_item_by_id(*id);
    if (!item) return id;
    scene_.clearSelection();
    item->setSelected(true);
    if (auto* text = dynamic_cast<ResizableTextAnnotation*>(item)) {
        // Editing starts once the mouse event that drew the box has finished.
        QTimer::singleShot(0, text, [text] { text->focus_editor(); });
    }
    return id;
}

std::optional<std::string> SceneAnnotations::commit_drawn_annotation(const QRectF& rect,
                                                                     const char* kind) {
    const QString name = QStringLiteral("commit_%1_annotation").arg(QLatin1String(kind));
    // A box dragged up and to the left has negative sizes: (50, 40, -30, -30) becomes (20, 10, 30,
    // 30).
    const QRectF r = rect.normalized();
    // One short side is enough to reject the box: 0.4 by 30 is dropped before the document is
    // touched, 0.5 by 0.5 is kept.
    if (r.width() < 0.5 || r.height() < 0.5) {
        log(QStringLiteral("annotation: %1 SKIP tiny w=%2 h=%3")
                .arg(name, q(py::float_repr(r.width())), q(py::float_repr(r.height()))));
        return std::nullopt;
    }
    log(QStringLiteral("annotation: %1 sheet='%2' x=%3 y=%4 w=%5 h=%6")
            .arg(name, scene_.active_sheet_name(), one_decimal(r.x()), one_decimal(r.y()),
                 one_decimal(r.width()), one_decimal(r.height())));
    // The entry carries no id; the commit supplies it.
    Json entry = {{"kind", kind},   {"sheet", scene_.active_sheet_name().toStdString()},
                  {"x", r.x()},     {"y", r.y()},
                  {"w", r.width()}, {"h", r.height()}};
    if (std::string_view(kind) == "text") entry["text"] = "";
    const std::optional<std::string> id = _commit_annotation_entry(entry, true);
    if (id)
        log(QStringLiteral("annotation: %1 item id=%2 added selected=True")
                .arg(QLatin1String(kind), q(*id)));
    return id;
}

void SceneAnnotations::commit_rect_annotation(const QRectF& rect) {
    commit_drawn_annotation(rect, "rect");
}

void SceneAnnotations::commit_text_annotation(const QRectF& rect) {
    commit_drawn_annotation(rect, "text");
}

// Stores where the item is now. A text item sends its text in the same update, so that both fall
// into one undo step when a command is pushed.
void SceneAnnotations::persist_annotation_geometry(CanvasAnnotationItem* item) {
    const QRectF rect = item->scene_rect();
    Json updates = {{"x", rect.x()}, {"y", rect.y()}, {"w", rect.width()}, {"h", rect.height()}};
    if (auto* text = dynamic_cast<ResizableTextAnnotation*>(item))
        updates["text"] = text->text().toStdString();
    _persist_annotation(item->ann_id(), updates);
}

void SceneAnnotations::apply_interaction_lock(QGraphicsItem* item) const {
    const bool blocked = blocked_;
    if (auto* node = dynamic_cast<NodeItem*>(item)) {
        node->setFlag(QGraphicsItem::ItemIsSelectable, !blocked);
        // Lifting the block must not free a locked block: it becomes selectable again but stays
        // immovable.
        node->setFlag(QGraphicsItem::ItemIsMovable, !blocked && !node->locked());
    } else if (auto* link = dynamic_cast<ConnectionItem*>(item)) {
        link->setFlag(QGraphicsItem::ItemIsSelectable, !blocked);
    } else if (auto* annotation = dynamic_cast<CanvasAnnotationItem*>(item)) {
        annotation->setFlag(QGraphicsItem::ItemIsSelectable, !blocked);
        // With no accepted button, Qt offers a press to the items beneath the annotation instead.
        annotation->setAcceptedMouseButtons(blocked ? Qt::NoButton : Qt::LeftButton);
    }
}

void SceneAnnotations::set_annotation_interaction_blocked(bool blocked) {
    // Set before the loops, because apply_interaction_lock reads it for every item.
    blocked_ = blocked;
    for (const auto& [id, item] : scene_.node_items()) apply_interaction_lock(item);
    for (const auto& [id, item] : scene_.link_items()) apply_interaction_lock(item);
    for (CanvasAnnotationItem* item : items_) apply_interaction_lock(item);
    // Unblocking restores the flags but not the selection that was cleared here.
    if (blocked) {
        scene_.clearSelection();
        scene_.link_drag().clear_port_multi_selection();
    }
}

void SceneAnnotations::log(const QString& message) const {
    // Without a logger the message is dropped.
    if (scene_.logger()) scene_.logger()(message, {});
}

}  // namespace orvs
