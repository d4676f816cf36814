/*
 * Draws the project as graphics items and keeps them in step with it. Items are held in maps by
 * id: reload() rebuilds them all, while follow() takes the reported record changes and creates,
 * refreshes or deletes the items concerned. Mouse moves go the other way, as a finished drag
 * becomes undo commands on the project state. Blocks must be drawn before the links that join
 * them, and a map entry goes before the item it points to. Visibility follows the active sheet,
 * and the scene rectangle grows with the bounds of the shown items.
 */
#include "canvas/canvas_scene.hpp"

#include <QGraphicsView>
#include <QScrollBar>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <limits>

#include "blocks/enable.hpp"
#include "blocks/gate_bridge.hpp"
#include "canvas/undo_commands.hpp"
#include "canvas/wire_geometry.hpp"
#include "models/json_writer.hpp"
#include "storage/file_module_store.hpp"
#include "storage/library_templates.hpp"

namespace orvs {

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

// NaN and both infinities become 0, so a damaged coordinate cannot reach Qt's geometry.
double finite_or_zero(double value) { return std::isfinite(value) ? value : 0.0; }

// Where a block is drawn: its position, a coordinate that is not finite drawn at 0.
QPointF drawn_position(const Node& node) {
    return QPointF(finite_or_zero(node.x), finite_or_zero(node.y));
}

// One NaN or infinite component is enough to reject the rectangle; both the content bounds and the
// scene rectangle are guarded by this.
bool finite_rect(const QRectF& rect) {
    return std::isfinite(rect.x()) && std::isfinite(rect.y()) && std::isfinite(rect.width()) &&
           std::isfinite(rect.height());
}

// The fields of a block its item draws, the label of its library entry among them.
constexpr unsigned DRAWN_NODE_FIELDS =
    static_cast<unsigned>(NodeField::title) | static_cast<unsigned>(NodeField::block_type) |
    static_cast<unsigned>(NodeField::params) | static_cast<unsigned>(NodeField::ports) |
    static_cast<unsigned>(NodeField::port_settings) | static_cast<unsigned>(NodeField::locked) |
    static_cast<unsigned>(NodeField::commented) | static_cast<unsigned>(NodeField::library_source);

bool on_sheet(const Node& node, const std::string& sheet) { return node_sheet_name(node) == sheet; }

// Whether items(point) finds the item: shown, its box meeting the unit square at the point and
// its shape holding the point. Lets a hit test look at its own kind of item only.
bool found_at(const QGraphicsItem* item, const QPointF& point) {
    // The cheap box test comes first, so the item's shape is asked for only when the point is near
    // enough to matter.
    return item->isVisible() && item->sceneBoundingRect().intersects(QRectF(point, QSizeF(1, 1))) &&
           item->contains(item->mapFromScene(point));
}

// Centred on the origin, which is also where a block without finite coordinates is drawn.
const QRectF DEFAULT_SCENE_RECT(-DEFAULT_SCENE_SIDE / 2, -DEFAULT_SCENE_SIDE / 2,
                                DEFAULT_SCENE_SIDE, DEFAULT_SCENE_SIDE);

// Switches the views' updates off for its life and repaints them at the end, however it ends.
class ViewUpdatesPaused {
public:
    explicit ViewUpdatesPaused(const QList<QGraphicsView*>& views) : views_(views) {
        for (QGraphicsView* view : views_) view->setUpdatesEnabled(false);
    }
    // Nothing was painted during the pause, so each viewport is asked for a full repaint once its
    // updates are on again.
    ~ViewUpdatesPaused() {
        for (QGraphicsView* view : views_) {
            view->setUpdatesEnabled(true);
            view->viewport()->update();
        }
    }
    // A copy would switch the updates back on in its own destructor, while the first guard still
    // counts on the pause.
    ViewUpdatesPaused(const ViewUpdatesPaused&) = delete;
    ViewUpdatesPaused& operator=(const ViewUpdatesPaused&) = delete;

private:
    // A copy of the list, but the pointers are not owned: the views must outlive the guard.
    QList<QGraphicsView*> views_;
};

template <class Item>
Item* item_cast(QGraphicsItem* item) {
    // Gives null for an item of another class, so callers sort a mixed selection by testing the
    // result.
    return dynamic_cast<Item*>(item);
}

}  // namespace

// Can only push the edges outwards. Shrinking needs a new pass over the rectangles, which bounds()
// makes.
void CanvasScene::ContentBounds::Edges::widen(const QRectF& rect) {
    left = std::min(left, rect.left());
    top = std::min(top, rect.top());
    right = std::max(right, rect.right());
    bottom = std::max(bottom, rect.bottom());
}

// True when the rectangle touches or passes at least one edge, meaning that it may be what holds
// this edge in place. With edges from 0 to 30, a rectangle from 20 to 30 does; one from 10 to 20
// in both directions does not.
bool CanvasScene::ContentBounds::Edges::on_edge(const QRectF& rect) const {
    return rect.left() <= left || rect.top() <= top || rect.right() >= right ||
           rect.bottom() >= bottom;
}

// Records, replaces or, with an empty rect, drops the rectangle of an item. Adding widens the
// edges at once; taking away an inner rectangle leaves them as they are, and taking away one on
// the edge just marks them stale. A drag of an inner item therefore costs no pass over the others.
// The item pointer serves as a key and is not followed.
void CanvasScene::ContentBounds::set(const QGraphicsItem* item, const std::optional<QRectF>& rect) {
    const auto it = rects_.find(item);
    if (it != rects_.end()) {
        // An unchanged rectangle must return before the stale mark is set, or each repeated report
        // of an outermost item would cost a full pass.
        if (rect && *rect == it->second) return;
        if (edges_ && edges_->on_edge(it->second)) stale_ = true;
        rects_.erase(it);
    }
    // A rectangle that is not finite is left out, its earlier entry already gone, since one NaN or
    // infinity would spoil the common edges.
    if (rect && finite_rect(*rect)) {
        rects_.emplace(item, *rect);
        if (!edges_) {
            edges_ = Edges{rect->left(), rect->top(), rect->right(), rect->bottom()};
        } else {
            // While the edges are stale they may be too wide here; that does no harm, as bounds()
            // starts again from the rectangles.
            edges_->widen(*rect);
        }
    }
    // With the last rectangle gone the edges must go too, otherwise the next item would widen the
    // old ones instead of starting afresh.
    if (rects_.empty()) clear();
}

void CanvasScene::ContentBounds::clear() {
    rects_.clear();
    edges_.reset();
    stale_ = false;
}

std::optional<QRectF> CanvasScene::ContentBounds::bounds() const {
    if (rects_.empty()) return std::nullopt;
    // The postponed pass. With rectangles spanning 0 to 10 and 20 to 30, removing the second
    // leaves the right edge at 30 and stale; here it starts from the first rectangle and comes
    // back to 10. Many removals between two calls cost one pass.
    if (stale_) {
        const QRectF& first = rects_.begin()->second;
        edges_ = Edges{first.left(), first.top(), first.right(), first.bottom()};
        for (const auto& [item, rect] : rects_) edges_->widen(rect);
        stale_ = false;
    }
    return QRectF(QPointF(edges_->left, edges_->top), QPointF(edges_->right, edges_->bottom));
}

CanvasScene::CanvasScene(ProjectState* project_state, QUndoStack* undo_stack, SceneLogFn logger,
                         std::shared_ptr<const ModuleStore> module_store, QObject* parent)
    : CanvasSceneBase(parent),
      project_state_(project_state),
      undo_stack_(undo_stack),
      logger_(std::move(logger)),
      module_store_(module_store ? std::move(module_store) : std::make_shared<FileModuleStore>()),
      link_drag_(*this, module_store_, logger_),
      annotations_(*this) {
    // Without an index a frame walks the item list instead of querying a tree: drawing thousands
    // of blocks fitted into the view costs a fraction, and moves cost nothing to re-index.
    setItemIndexMethod(QGraphicsScene::NoIndex);
    // Set explicitly, because a scene without a rectangle of its own takes one that grows with its
    // items, and ensure_scene_rect_covers_nodes() unites with the current one.
    setSceneRect(DEFAULT_SCENE_RECT);
    _apply_sheet_visibility();
    watch_undo_stack();
    set_project_state(project_state);
}

CanvasScene::~CanvasScene() {
    // Nothing may reach a listener from a scene that is half gone.
    alive_ = false;
    // clear() below deletes the items, and their selection and geometry changes would otherwise
    // still be signalled. The alive_ flag stops the direct calls that signals do not cover, such
    // as _content_item_changed().
    blockSignals(true);
    node_items_.clear();
    link_items_.clear();
    link_drag_.forget_items();
    annotations_.forget_items();
    content_bounds_.clear();
    clear();
}

// Moves the subscription to another project state, null included. It draws nothing itself: the
// items still show the earlier project until reload() runs, directly or through a change reported
// as loaded.
void CanvasScene::set_project_state(ProjectState* project_state) {
    // The old subscription goes first, so that changes of the former state no longer reach
    // follow(). On the first call the handle is empty and disconnecting it does nothing.
    disconnect(project_watch_);
    project_state_ = project_state;
    link_drag_.edit_rules().set_project_state(project_state);
    if (project_state_) {
        project_watch_ =
            connect(project_state_, &ProjectState::records_changed, this, &CanvasScene::follow);
    }
}

void CanvasScene::set_undo_stack(QUndoStack* undo_stack) {
    // Compared before the member is overwritten. Setting the same stack again just renews the
    // watch and neither ends a link drag nor tells the listeners.
    const bool replaced = undo_stack != undo_stack_;
    undo_stack_ = undo_stack;
    watch_undo_stack();
    if (replaced) {
        link_drag_.cancel_temp_link();
        emit undo_index_changed();
    }
}

// A drag that outlives an undo or redo could link a block that is gone; the commit's own push
// ends its drag anyway. The view ends its own drawings and marquee on the same signal.
void CanvasScene::watch_undo_stack() {
    disconnect(undo_stack_watch_);
    if (!undo_stack_) return;
    undo_stack_watch_ = connect(undo_stack_, &QUndoStack::indexChanged, this, [this] {
        if (link_drag_.dragging()) link_drag_.cancel_temp_link();
        emit undo_index_changed();
    });
}

void CanvasScene::log(const QString& message, const QVariantMap& values) const {
    // An empty std::function throws when called, so a scene without a log sink drops the message
    // here.
    if (logger_) logger_(message, values);
}

void CanvasScene::repaint_node(const std::string& node_id) const {
    const auto it = node_items_.find(node_id);
    if (it != node_items_.end()) it->second->update();
}

// ---- sheets ----

void CanvasScene::set_active_sheet_name(const QString& sheet_name) {
    // Showing the sheet revisits all items and ends a link drag, so it is skipped when the name
    // comes out unchanged.
    if (take_sheet_name(sheet_name.toStdString())) show_taken_sheet();
}

// Stores the trimmed name, an empty one becoming the default sheet, and returns whether it differs
// from the current one. It touches no item: follow() needs the new name before it places blocks
// and shows the sheet afterwards with show_taken_sheet().
bool CanvasScene::take_sheet_name(std::string sheet_name) {
    std::string name = py::strip(sheet_name);
    if (name.empty()) name = std::string(DEFAULT_SHEET_NAME);
    if (name == active_sheet_name_) return false;
    active_sheet_name_ = name;
    active_sheet_name_q_ = q(name);
    return true;
}

// The second half of a sheet change. Port marks and a link being drawn belong to the sheet that
// was left, so they are dropped before the items are switched over; the scene rectangle comes last
// because the content bounds count only visible items.
void CanvasScene::show_taken_sheet() {
    link_drag_.clear_port_multi_selection();
    link_drag_.cancel_temp_link();
    update_gate_partner_highlights_from_selection();
    _apply_sheet_visibility();
    ensure_scene_rect_covers_nodes();
}

void CanvasScene::_apply_sheet_visibility() {
    const ProjectState* state = project_state_;
    // Asks the document and not the items, so a block whose record is gone or whose state is null
    // is hidden.
    show_active_sheet([&](const std::string& node_id) {
        const Node* node = state ? state->get_node(node_id) : nullptr;
        return node && on_sheet(*node, active_sheet_name_);
    });
}

// Applies one rule to all items: blocks by node_shown, links when both of their ends are shown,
// annotations by their own sheet name. The caller supplies node_shown so that reload() can answer
// from the items it has just made instead of looking up each record again.
void CanvasScene::show_active_sheet(const std::function<bool(const std::string&)>& node_shown) {
    const ViewUpdatesPaused paused(views());
    for (const auto& [id, item] : node_items_) {
        const bool visible = node_shown(id);
        // Deselected as it is hidden, so that commands on the selection cannot reach blocks of
        // another sheet.
        if (!visible) item->setSelected(false);
        item->setVisible(visible);
    }
    for (const auto& [id, item] : link_items_) {
        const Link* link = project_state_ ? project_state_->get_link(id) : nullptr;
        // A link between a shown and a hidden block is hidden, as one of its ends would hang in
        // the air.
        const bool visible =
            link && node_shown(link->source_node_id) && node_shown(link->target_node_id);
        if (!visible) item->setSelected(false);
        item->setVisible(visible);
    }
    for (CanvasAnnotationItem* item : annotations_._annotation_items()) {
        std::string sheet = py::strip(item->sheet_name());
        // An annotation without a sheet name belongs to the default sheet, by the same rule that
        // take_sheet_name() uses.
        if (sheet.empty()) sheet = std::string(DEFAULT_SHEET_NAME);
        const bool visible = sheet == active_sheet_name_;
        if (!visible && item->isVisible()) {
            // An open text edit is finished while the box is still visible and selected; a box
            // that is already hidden has nothing to end.
            item->stop_editing();
            item->setSelected(false);
        }
        item->setVisible(visible);
    }
    // The hovered target may be among the items just hidden.
    link_drag_.set_hover_target(std::nullopt);
}

void CanvasScene::update_gate_partner_highlights_from_selection() {
    if (!alive_ || !project_state_) return;
    update_gate_partner_highlights(selected_node_ids());
}

// Marks the gate partners of the given blocks, leaving out those that are selected themselves.
// Repainting is limited to the blocks of the old and the new set, and nothing happens when the two
// are equal.
void CanvasScene::update_gate_partner_highlights(const std::vector<std::string>& selected) {
    if (!alive_ || !project_state_) return;
    const std::set<std::string> selected_set(selected.begin(), selected.end());
    IdSet partners;
    for (const std::string& id : gate_partner_node_ids(project_state_->project, selected_set)) {
        if (!selected_set.count(id)) partners.insert(id);
    }
    if (partners == gate_partner_highlight_ids_) return;
    // After the swap partners holds the old set and the member the new one. Going from a, b to b,
    // c repaints a to lose its mark and c to gain it. The member must be replaced first, since
    // is_gate_partner_highlight() answers from it.
    std::swap(partners, gate_partner_highlight_ids_);
    for (const std::string& id : partners) repaint_node(id);
    for (const std::string& id : gate_partner_highlight_ids_) repaint_node(id);
}

bool CanvasScene::is_gate_partner_highlight(std::string_view node_id) const {
    return gate_partner_highlight_ids_.find(node_id) != gate_partner_highlight_ids_.end();
}

// ---- blocks ----

NodeItem* CanvasScene::create_node_item(const Node& node, const LibraryNameLookup& library) {
    // The id must not have an item yet: emplace below keeps an existing entry, and the new item
    // would then be drawn without being found by id. Both callers check this. Once added, the item
    // is owned by the scene.
    auto* item = new NodeItem(node.id, node.title, node.block_type, node.inputs, node.outputs,
                              node.alias_inputs, node.alias_outputs, node.store_in_db, node.locked,
                              library.node_canvas_source_label(node), node.commented);
    if (!node_caching_) item->setCacheMode(QGraphicsItem::NoCache);
    item->setPos(drawn_position(node));
    item->setVisible(on_sheet(node, active_sheet_name_));
    addItem(item);
    node_items_.emplace(node.id, item);
    return item;
}

void CanvasScene::_node_item_moved(const QString& node_id, const QPointF& old_pos,
                                   const QPointF& new_pos) {
    // reload() switches commands off while it builds items, so placing a block there does not
    // count as a move by the user.
    if (!commands_enabled_ || !undo_stack_) return;
    const std::string grabbed = node_id.toStdString();
    undo_stack_->push(new MoveNodeCommand(project_state_, grabbed, old_pos, new_pos));
    // The grabbed block has its command already and is skipped by id. No annotation was grabbed,
    // hence the null item.
    record_selection_moves(grabbed, nullptr);
    ensure_scene_rect_covers_nodes();
}

// Qt sends the release of a drag only to the grabbed item, so the rest of the selection is
// recorded here whichever kind of item was grabbed.
void CanvasScene::record_selection_moves(const std::string& skip_node_id,
                                         QGraphicsItem* skip_item) {
    // One list taken before any push: a push runs the command's redo, and the document change can
    // come back through follow() while the loops are still running.
    const QList<QGraphicsItem*> selected = selectedItems();
    for (QGraphicsItem* candidate : selected) {
        auto* item = item_cast<NodeItem>(candidate);
        if (!item || item->node_id() == skip_node_id || !project_state_) continue;
        const Node* node = project_state_->get_node(item->node_id());
        if (!node) continue;
        // Compared with where the block is drawn, so a stored coordinate that is not finite
        // does not count as a move.
        const QPointF stored = drawn_position(*node);
        if (item->pos() == stored || !commands_enabled_ || !undo_stack_) continue;
        undo_stack_->push(
            new MoveNodeCommand(project_state_, item->node_id(), stored, item->pos()));
    }
    for (QGraphicsItem* candidate : selected) {
        auto* annotation = item_cast<CanvasAnnotationItem>(candidate);
        // The grabbed annotation is skipped, as it reports its own geometry when the mouse is
        // released.
        if (annotation && annotation != skip_item)
            annotations_.persist_annotation_geometry(annotation);
    }
}

void CanvasScene::_selection_drag_finished(QGraphicsItem* grabbed) {
    // An annotation was grabbed, so there is no block to skip and the empty id stands for none.
    record_selection_moves({}, grabbed);
    ensure_scene_rect_covers_nodes();
}

void CanvasScene::refresh_links_for_selected_nodes() {
    for (QGraphicsItem* selected : selectedItems()) {
        if (auto* item = item_cast<NodeItem>(selected)) update_links_for_node(item->node_id());
    }
}

// Queued: a listener may open a modal editor or reload the scene, which must not delete the item
// under its own event handler.
void CanvasScene::_node_item_edit_requested(const QString& node_id) {
    // The timer is bound to the scene, so the call is dropped if the scene is destroyed first. The
    // id is captured by value and outlives the item.
    QTimer::singleShot(0, this, [this, node_id] { emit node_edit_requested(node_id); });
}

std::vector<std::string> CanvasScene::selected_node_ids() const {
    std::vector<std::string> ids;
    if (!alive_) return ids;
    for (QGraphicsItem* selected : selectedItems()) {
        if (auto* item = item_cast<NodeItem>(selected)) ids.push_back(item->node_id());
    }
    return ids;
}

// Replaces the selection. Ids without an item are passed over, so a list that names deleted blocks
// is acceptable.
void CanvasScene::select_nodes(const std::vector<std::string>& node_ids) {
    clearSelection();
    for (const std::string& id : node_ids) {
        const auto item = node_items_.find(id);
        if (item != node_items_.end()) item->second->setSelected(true);
    }
}

// ---- scene rectangle ----

void CanvasScene::_content_item_changed(QGraphicsItem* item) {
    if (!alive_) return;
    // Only items that are visible in this scene count, so the bounds describe the shown sheet.
    // Hiding an item or taking it out of the scene drops its rectangle.
    if (item->scene() == this && item->isVisible()) {
        content_bounds_.set(item, item->sceneBoundingRect());
    } else {
        content_bounds_.set(item, std::nullopt);
    }
}

void CanvasScene::_content_item_removed(QGraphicsItem* item) {
    // Uses the pointer just as a key, which also suits an item that is being taken down.
    if (alive_) content_bounds_.set(item, std::nullopt);
}

std::optional<QRectF> CanvasScene::nodes_bounding_rect() const {
    const std::optional<QRectF> bounds = content_bounds_.bounds();
    if (!bounds) return std::nullopt;
    return bounds->adjusted(-48, -48, 48, 48);
}

// Fits the scene rectangle to the shown content with room to pan. While there is content it can
// only grow, so scrolling keeps its reach when blocks move back inwards; without content it
// returns to the default.
void CanvasScene::ensure_scene_rect_covers_nodes(std::optional<double> extra_margin) {
    const std::optional<QRectF> content = nodes_bounding_rect();
    if (!content) {
        if (sceneRect() != DEFAULT_SCENE_RECT) setSceneRect(DEFAULT_SCENE_RECT);
        return;
    }
    // Content of 4000 by 2000 gets max(800, 1000, 500) = 1000 on each side, making 6000 by 4000.
    // Content of 400 by 200 gets the minimum of 800, making 2000 by 1800.
    const double margin =
        extra_margin.value_or(std::max({800.0, content->width() / 4, content->height() / 4}));
    const QRectF grown = content->adjusted(-margin, -margin, margin, margin);
    // The larger side gives a square around the centre of the content, no smaller than the
    // default: 6000 by 4000 asks for at least 6000 by 6000.
    const double side = std::max({DEFAULT_SCENE_SIDE, grown.width(), grown.height()});
    QRectF square(0, 0, side, side);
    square.moveCenter(grown.center());
    const QRectF next = sceneRect().united(square);
    // Huge but finite coordinates can overflow to infinity in the sums above, so the result is
    // tested again. An equal rectangle is not set, which spares the views an update.
    if (finite_rect(next) && next != sceneRect()) setSceneRect(next);
}

// Changes the items that exist now; later ones read node_caching_ in create_node_item().
void CanvasScene::set_node_caching(bool cached) {
    if (cached == node_caching_) return;
    node_caching_ = cached;
    const QGraphicsItem::CacheMode mode =
        cached ? QGraphicsItem::DeviceCoordinateCache : QGraphicsItem::NoCache;
    for (const auto& [id, item] : node_items_) item->setCacheMode(mode);
}

// Lets a pan continue beyond the current edge. A negative dx moves the content left and the view
// right, so the right edge grows once the scroll bar is near its maximum; a positive dx does the
// same on the left, and dy follows this pattern for bottom and top. With the bar at its maximum
// and dx at -5, the right edge moves out by PAN_EXPAND_STEP. A zero delta leaves its axis alone.
void CanvasScene::expand_scene_rect_for_pan(QGraphicsView* view, double dx, double dy) {
    if (!view) return;
    QRectF rect = sceneRect();
    const QRectF before = rect;
    const QScrollBar* h = view->horizontalScrollBar();
    const QScrollBar* v = view->verticalScrollBar();
    if (dx < 0 && h->value() >= h->maximum() - PAN_EXPAND_MARGIN) {
        rect.setRight(rect.right() + PAN_EXPAND_STEP);
    } else if (dx > 0 && h->value() <= h->minimum() + PAN_EXPAND_MARGIN) {
        rect.setLeft(rect.left() - PAN_EXPAND_STEP);
    }
    if (dy < 0 && v->value() >= v->maximum() - PAN_EXPAND_MARGIN) {
        rect.setBottom(rect.bottom() + PAN_EXPAND_STEP);
    } else if (dy > 0 && v->value() <= v->minimum() + PAN_EXPAND_MARGIN) {
        rect.setTop(rect.top() - PAN_EXPAND_STEP);
    }
    if (rect != before && finite_rect(rect)) setSceneRect(rect);
}

// ---- loading ----

void CanvasScene::reload() {
    // Building and placing items must not push undo commands. The flag is set back after all items
    // are in place.
    commands_enabled_ = false;
    const SceneAnnotations::Quiet quiet(annotations_);
    // The items go with clear(); forget every pointer to them first.
    node_items_.clear();
    link_items_.clear();
    // The sequence breaks ties between links at equal distance, so it starts again with the new
    // set of items.
    next_link_sequence_ = 0;
    link_drag_.forget_items();
    gate_partner_highlight_ids_.clear();
    annotations_.forget_items();
    content_bounds_.clear();
    // Listeners drop their own item pointers here, while the items still exist; clear() deletes
    // them next.
    emit items_about_to_clear();
    clear();

    // One look at the library folders serves the label of every block.
    static const Project no_project;
    const Project& project = project_state_ ? project_state_->project : no_project;
    const LookupBatch batch;
    const LibraryNameLookup library(*module_store_);
    node_items_.reserve(project.nodes.size());
    link_items_.reserve(project.links.size());
    for (const Node& node : project.nodes) {
        // A repeated id keeps the item of its first block, as every lookup by id finds that one.
        if (!node_items_.count(node.id)) create_node_item(node, library);
    }
    // Comes after the blocks, because _render_link() refuses a link whose ends have no items yet.
    for (const Link& link : project.links) _render_link(link);
    if (annotations_.annotation_interaction_blocked()) {
        // A lock already in force has to be put on the new items, which know nothing of it.
        for (const auto& [id, item] : node_items_) annotations_.apply_interaction_lock(item);
        for (const auto& [id, item] : link_items_) annotations_.apply_interaction_lock(item);
    }
    annotations_._load_canvas_annotations_from_meta();

    // Each block item took the visibility of its sheet from the first block of its id, the one
    // a lookup by id finds; the links follow their block items.
    show_active_sheet([this](const std::string& node_id) {
        const auto item = node_items_.find(node_id);
        return item != node_items_.end() && item->second->isVisible();
    });
    commands_enabled_ = true;
    ensure_scene_rect_covers_nodes();
}

// ---- hit testing and the link drag ----

std::optional<PortHit> CanvasScene::find_port_hit(const QPointF& scene_point) const {
    // Only blocks count, so they are looked at alone; blocks on top of each other are taken in
    // the scene's stacking order.
    NodeItem* only = nullptr;
    // Counting stops at two: from then on the stacking order matters and items() has to supply it.
    // The usual case of a single block avoids that query.
    int found = 0;
    for (const auto& [id, item] : node_items_) {
        if (!found_at(item, scene_point)) continue;
        only = item;
        if (++found > 1) break;
    }
    if (found == 0) return std::nullopt;
    if (found == 1) {
        const std::optional<NodePortHit> hit = only->port_hit_test(scene_point, 8.0);
        if (!hit) return std::nullopt;
        return PortHit{only->node_id(), hit->side, hit->port, hit->scene_center};
    }
    // items() gives the topmost item first. A block that covers the point but has no port there
    // does not end the search, so a port of the block underneath can still be hit.
    for (QGraphicsItem* candidate : items(scene_point)) {
        auto* item = dynamic_cast<NodeItem*>(candidate);
        if (!item || !item->isVisible()) continue;
        if (const std::optional<NodePortHit> hit = item->port_hit_test(scene_point, 8.0))
            return PortHit{item->node_id(), hit->side, hit->port, hit->scene_center};
    }
    return std::nullopt;
}

bool CanvasScene::is_multi_selected_output(std::string_view node_id, std::string_view port) const {
    return link_drag_.is_multi_selected_output(node_id, port);
}

bool CanvasScene::is_multi_selected_input(std::string_view node_id, std::string_view port) const {
    return link_drag_.is_multi_selected_input(node_id, port);
}

// ---- links ----

ConnectionItem* CanvasScene::_render_link(const Link& link) {
    // Draws a link if possible and returns null otherwise: the id is already drawn, an end has no
    // item, or a port name is empty. Callers may therefore try again at any time without creating
    // a second item.
    if (link_items_.count(link.id)) return nullptr;
    const auto source = node_items_.find(link.source_node_id);
    const auto target = node_items_.find(link.target_node_id);
    if (source == node_items_.end() || target == node_items_.end() || link.source_port.empty() ||
        link.target_port.empty())
        return nullptr;
    auto* item = new ConnectionItem(link.id, ConnectionItem::COLOR_ACTIVE);
    // Numbers rise in creation order and are used up only by links that are really drawn.
    item->set_sequence(next_link_sequence_++);
    item->set_commented(link.commented);
    route_link(item, link);
    addItem(item);
    link_items_.emplace(link.id, item);
    return item;
}

// Computes the wire from the output port of the source to the input port of the target, both in
// scene coordinates. Returns false and leaves the old path alone when an end has no item.
bool CanvasScene::route_link(ConnectionItem* item, const Link& link) const {
    const auto source = node_items_.find(link.source_node_id);
    const auto target = node_items_.find(link.target_node_id);
    if (source == node_items_.end() || target == node_items_.end()) return false;
    const QPointF start =
        source->second->mapToScene(source->second->port_center(PortSide::out, link.source_port));
    const QPointF end =
        target->second->mapToScene(target->second->port_center(PortSide::in, link.target_port));
    // A block linked to itself needs another path, so both the item and the path builder are told.
    const bool same_node = link.source_node_id == link.target_node_id;
    item->set_same_node(same_node);
    item->set_path(_build_path(start, end, same_node));
    return true;
}

void CanvasScene::drop_link_item(const std::string& link_id) {
    const auto it = link_items_.find(link_id);
    if (it == link_items_.end()) return;
    ConnectionItem* item = it->second;
    // The map entry goes first, so no lookup made during the removal finds the item. removeItem()
    // hands ownership back to the caller, which is why the delete follows.
    link_items_.erase(it);
    removeItem(item);
    delete item;
}

void CanvasScene::place_link_item(const Link& link) {
    // Does nothing for a link already drawn, so this method also serves to renew the visibility of
    // an existing item.
    _render_link(link);
    // Only the new link's visibility can differ from the shown sheet's; the other items keep
    // theirs, so adding many links does not revisit every item each time.
    if (const auto item = link_items_.find(link.id); item != link_items_.end()) {
        auto node_shown = [&](const std::string& node_id) {
            const Node* node = project_state_ ? project_state_->get_node(node_id) : nullptr;
            return node && on_sheet(*node, active_sheet_name_);
        };
        const bool visible = node_shown(link.source_node_id) && node_shown(link.target_node_id);
        if (!visible) item->second->setSelected(false);
        item->second->setVisible(visible);
    }
}

// Redraws the wires of one block after it moved or its ports changed. Links that have no item are
// passed over.
void CanvasScene::update_links_for_node(const std::string& node_id) {
    const std::vector<std::string>* ends =
        project_state_ ? project_state_->links_of_node(node_id) : nullptr;
    if (!ends) return;
    for (const std::string& link_id : *ends) {
        const auto item = link_items_.find(link_id);
        const Link* link = project_state_->get_link(link_id);
        if (item != link_items_.end() && link) route_link(item->second, *link);
    }
}

// The single entry for document changes. A load rebuilds everything; otherwise the records are
// followed in the order given and sheet visibility is settled once at the end. The followed signal
// goes out last on both paths, so its listeners see finished items.
void CanvasScene::follow(const ProjectChanges& changes) {
    if (!alive_ || !project_state_) return;
    const SceneAnnotations::Quiet quiet(annotations_);
    link_drag_.edit_rules().forget_port_tables();
    if (changes.loaded) {
        reload();
        emit followed(changes);
        return;
    }
    // The document's active sheet is taken before blocks move between sheets, so that the blocks
    // and boxes of a renamed shown sheet stay shown and selected.
    const bool switched =
        changes.sheets && take_sheet_name(project_state_->_normalized_sheet_names().active);
    // Built at the first block record and shared by the rest, so changes without blocks never look
    // at the library. The batch is declared first and so outlives the lookup that works within it.
    std::optional<LookupBatch> lookups;
    std::optional<LibraryNameLookup> library;
    bool boxes_moved = false;
    for (const RecordChange& change : changes.records) {
        switch (change.record) {
            case RecordKind::node:
                if (!library) {
                    lookups.emplace();
                    library.emplace(*module_store_);
                }
                follow_nodes(change, *library);
                break;
            case RecordKind::link:
                follow_links(change);
                break;
            case RecordKind::annotation:
                annotations_.follow(change);
                // A box that was added, removed or changed in its other fields may now belong to
                // another sheet; a mere move or new text needs no pass over the items.
                boxes_moved = boxes_moved || change.change != ChangeKind::changed ||
                              change.has(AnnotationField::other);
                break;
        }
    }
    if (switched) {
        show_taken_sheet();
    } else if (boxes_moved) {
        // Needed only without a switch, as show_taken_sheet() applies the visibility itself.
        _apply_sheet_visibility();
    }
    emit followed(changes);
}

void CanvasScene::follow_nodes(const RecordChange& change, const LibraryNameLookup& library) {
    for (const std::string& id : change.ids) {
        const Node* node = project_state_->get_node(id);
        const auto item = node_items_.find(id);
        // Added and removed blocks. Removal deletes the item; an added id that is already drawn
        // keeps the item of its first block, as in reload().
        if (change.change != ChangeKind::changed) {
            if (change.change == ChangeKind::removed && item != node_items_.end()) {
                NodeItem* gone = item->second;
                node_items_.erase(item);
                removeItem(gone);
                delete gone;
            } else if (item != node_items_.end()) {
                continue;
            }
            // A repeated id leaves its next block in the document, drawn in its place.
            if (!node) continue;
            create_node_item(*node, library);
            // The block must have its item before its links are tried: a link followed while one
            // end was missing was left undrawn and gets its item here.
            ensure_scene_rect_covers_nodes();
            if (const std::vector<std::string>* links = project_state_->links_of_node(id)) {
                for (const std::string& link_id : *links) {
                    const Link* link = project_state_->get_link(link_id);
                    if (link && !link_items_.count(link_id)) place_link_item(*link);
                }
            }
            continue;
        }
        if (!node || item == node_items_.end()) continue;
        NodeItem* drawn = item->second;
        if (change.fields & DRAWN_NODE_FIELDS) {
            std::string label;
            // A failing library lookup costs the block its label, not the update: the remaining
            // fields are still refreshed with the fallback.
            try {
                label = library.node_canvas_source_label(*node);
            } catch (const std::exception&) {
                label = std::string(CANVAS_SOURCE_FALLBACK);
            }
            drawn->refresh(node->title, node->block_type, node->inputs, node->outputs,
                           node->alias_inputs, node->alias_outputs, node->store_in_db, node->locked,
                           label, node->commented);
        }
        // The drawn position is used here too, so record_selection_moves() later finds item and
        // document equal.
        if (change.has(NodeField::position)) drawn->set_pos_silently(drawn_position(*node));
        if (change.has(NodeField::sheet)) {
            const bool visible = on_sheet(*node, active_sheet_name_);
            if (!visible) drawn->setSelected(false);
            drawn->setVisible(visible);
            // A link depends on the sheets of both ends, so moving one block away hides its links
            // although the other block stays shown. place_link_item() works this out for each.
            if (const std::vector<std::string>* links = project_state_->links_of_node(id)) {
                for (const std::string& link_id : *links) {
                    if (const Link* link = project_state_->get_link(link_id))
                        place_link_item(*link);
                }
            }
        }
        // Title, ports and the other drawn fields can shift the port centres, so the wires are
        // routed again after the item has been refreshed and moved.
        if (change.fields & (DRAWN_NODE_FIELDS | static_cast<unsigned>(NodeField::position)))
            update_links_for_node(id);
        if (change.has(NodeField::position)) ensure_scene_rect_covers_nodes();
    }
}

// Brings link items in line with added, removed and changed links. A change reported for a link
// that the document no longer holds has no effect, unless it is a removal.
void CanvasScene::follow_links(const RecordChange& change) {
    for (const std::string& id : change.ids) {
        const Link* link = project_state_->get_link(id);
        if (change.change != ChangeKind::changed || !link) {
            // A repeated id leaves its next link in the document, drawn in its place.
            if (change.change == ChangeKind::removed) drop_link_item(id);
            if (link) place_link_item(*link);
            continue;
        }
        const auto item = link_items_.find(id);
        // A link that could not be drawn before, for want of a port name or an end, may have
        // become drawable through this change.
        if (item == link_items_.end()) {
            place_link_item(*link);
            continue;
        }
        if (change.has(LinkField::ends)) {
            // The new ends may include a block without an item; a wire left at its old place would
            // show a link that does not exist.
            if (!route_link(item->second, *link)) {
                drop_link_item(id);
                continue;
            }
            // The item exists, so only its visibility is renewed, as the new ends may lie on
            // another sheet.
            place_link_item(*link);
        }
        if (change.has(LinkField::commented)) item->second->set_commented(link->commented);
    }
    // The hovered target may have been a link that is now deleted or replaced.
    if (change.change != ChangeKind::changed) link_drag_.set_hover_target(std::nullopt);
}

// Returns the shown, enabled links near the point, nearest first. At equal distance the earlier
// created link comes first, which gives pick_link_at() a stable order to step through.
std::vector<ConnectionItem*> CanvasScene::find_links_at(const QPointF& point,
                                                        std::optional<double> max_distance) {
    // Within the hit band, and within the limit.
    const double limit =
        std::min(max_distance.value_or(ConnectionItem::HIT_WIDTH), ConnectionItem::HIT_WIDTH / 2);
    // max_distance can only narrow the band: a quarter of HIT_WIDTH is used as it is, while a full
    // HIT_WIDTH, also the value without an argument, is cut to half.
    std::vector<std::pair<double, ConnectionItem*>> near;
    // The order found does not count: distance and creation order sort the result.
    for (const auto& [id, item] : link_items_) {
        if (!item->isVisible() || !item->isEnabled() ||
            !item->sceneBoundingRect().intersects(QRectF(point, QSizeF(1, 1))))
            continue;
        const QPointF local = item->mapFromScene(point);
        // The point is passed as a rectangle of no size in the item's own coordinates. A result
        // that is not finite means no hit within the limit.
        const double d = wire_distance_to_rect(item->path(), QRectF(local, local), limit);
        if (std::isfinite(d)) near.emplace_back(d, item);
    }
    std::sort(near.begin(), near.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first < b.first : a.second->sequence() < b.second->sequence();
    });
    std::vector<ConnectionItem*> links;
    links.reserve(near.size());
    for (const auto& [d, item] : near) links.push_back(item);
    return links;
}

// Chooses one of several links lying under the pointer. The caller hands back the bucket, order
// and index of its previous pick; a repeated click in the same place then moves on to the next
// link, and any difference ends the cycle.
std::optional<LinkPick> pick_link_at(const QPointF& point,
                                     const std::vector<ConnectionItem*>& links,
                                     const std::optional<LinkBucket>& bucket,
                                     const std::vector<std::string>& order, int index, bool cycle) {
    Q_ASSERT_X(!links.empty(), "pick_link_at", "links must not be empty");
    // The assertion above vanishes in release builds, so the empty list is also answered with no
    // pick.
    if (links.empty()) return std::nullopt;
    LinkPick pick;
    // Clicks count as the same place within a cell of 12 by 12 scene units: x = 25 falls in cell
    // 2. floor keeps -5 in cell -1, whereas truncation would put it in cell 0 together with 5.
    pick.bucket = LinkBucket(std::floor(point.x() / 12), std::floor(point.y() / 12));
    for (const ConnectionItem* link : links) pick.order.push_back(link->link_id());
    const int count = static_cast<int>(links.size());
    if (cycle && bucket && *bucket == pick.bucket && order == pick.order && count >= 2) {
        // Of three links, index 2 goes to 0. Adding count and taking the remainder again keeps a
        // negative index in range: -5 gives -4 % 3 = -1, then 2.
        pick.index = ((index + 1) % count + count) % count;
    }
    pick.link = links[static_cast<std::size_t>(pick.index)];
    return pick;
}

// Returns the id only if the map holds this very item under it; another item with the same id, or
// an item of another class, gives null. The pointer refers into the item and is valid no longer
// than it.
const std::string* CanvasScene::drawn_link_id(QGraphicsItem* candidate) const {
    auto* item = item_cast<ConnectionItem>(candidate);
    if (!item) return nullptr;
    const auto known = link_items_.find(item->link_id());
    return known != link_items_.end() && known->second == item ? &item->link_id() : nullptr;
}

std::vector<std::string> CanvasScene::selected_link_ids() const {
    std::vector<std::string> ids;
    if (!alive_) return ids;
    for (QGraphicsItem* selected : selectedItems()) {
        if (const std::string* id = drawn_link_id(selected)) ids.push_back(*id);
    }
    return ids;
}

// Collects blocks and links in one pass over the selection; annotations match neither test and are
// left out. Qt promises no particular order for selected items.
CanvasScene::SelectedIds CanvasScene::selected_ids() const {
    SelectedIds ids;
    if (!alive_) return ids;
    for (QGraphicsItem* selected : selectedItems()) {
        if (auto* node = item_cast<NodeItem>(selected)) {
            ids.nodes.push_back(node->node_id());
        } else if (const std::string* id = drawn_link_id(selected)) {
            ids.links.push_back(*id);
        }
    }
    return ids;
}

void CanvasScene::_emit_link_double_clicked(const std::string& link_id) {
    // Copied before queuing: the reference may point into the link item, which can be gone when
    // the timer fires.
    const QString id = q(link_id);
    QTimer::singleShot(0, this, [this, id] { emit link_double_clicked(id); });
}

}  // namespace orvs
