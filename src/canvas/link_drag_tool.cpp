/*
 * Follows a link drag from press to drop and keeps the marks of multi-selected ports.
 * start_temp_link fixes the source block, the dragged side and the bundled ports; while the
 * pointer moves, set_hover_target has to go before update_temp_link, which reads the hover target
 * to place the wire's end. commit_temp_link tests the drop afresh and pushes the undo step, then
 * ends the drag through cancel_temp_link. Blocks are held by id and looked up in the scene when
 * needed, so one that has vanished is passed over; the wire is held by pointer.
 */
#include "canvas/link_drag_tool.hpp"

#include <QUndoStack>
#include <QUuid>
#include <algorithm>
#include <map>

#include "canvas/connection_item.hpp"
#include "canvas/node_item.hpp"
#include "canvas/project_state.hpp"
#include "canvas/scene_base.hpp"
#include "canvas/undo_commands.hpp"

namespace orvs {

const QColor LinkDragTool::TEMP_LINK_COLOR{0x4D, 0x84, 0xFF};
const QColor LinkDragTool::TEMP_LINK_VALID_COLOR{0x66, 0xD1, 0x7A};
const QColor LinkDragTool::TEMP_LINK_INVALID_COLOR{0x6A, 0xA8, 0xFF};

namespace {

PortSide other_side(PortSide side) { return side == PortSide::in ? PortSide::out : PortSide::in; }

std::string new_link_id() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
}

}  // namespace

// rules_ is declared before logger_, so it copies the logger before the parameter is moved from;
// swapping the two members would hand it a moved-from one.
LinkDragTool::LinkDragTool(CanvasSceneBase& scene, std::shared_ptr<const ModuleStore> module_store,
                           SceneLogFn logger)
    : scene_(scene), rules_(std::move(module_store), logger), logger_(std::move(logger)) {}

void LinkDragTool::repaint_node(const std::string& node_id) const {
    const auto it = scene_.node_items().find(node_id);
    if (it != scene_.node_items().end()) it->second->update();
}

// cancel_temp_link will not do here, as it would delete the wire and reach into items that the
// scene destroys itself. Without this call temp_link_ would dangle once the items are gone.
void LinkDragTool::forget_items() {
    rules_.end_drag();
    temp_link_ = nullptr;
    temp_link_source_.reset();
    temp_bulk_ports_.clear();
    temp_drag_side_ = PortSide::out;
    hover_target_.reset();
    hover_target_port_side_.reset();
    multi_out_sel_.clear();
    multi_in_sel_.clear();
}

// ---- the multi-selection ----

void LinkDragTool::clear_port_multi_selection() {
    std::vector<std::string> marked;
    for (const auto& [id, ports] : multi_out_sel_) marked.push_back(id);
    for (const auto& [id, ports] : multi_in_sel_) marked.push_back(id);
    multi_out_sel_.clear();
    multi_in_sel_.clear();
    for (const std::string& id : marked) repaint_node(id);
}

// Keeps the marks on one block and one side: entries of other blocks and the whole other side go,
// then the port is toggled. With a chosen on one block, b makes {a, b}, a again leaves {b}, and c
// on another block leaves {c} alone.
void LinkDragTool::select_ports(PortSelection& chosen, PortSelection& other,
                                const std::string& node_id, const std::string& port) {
    std::vector<std::string> changed{node_id};
    for (const auto& [id, ports] : chosen) {
        if (id != node_id) changed.push_back(id);
    }
    for (const auto& [id, ports] : other) changed.push_back(id);
    std::erase_if(chosen, [&](const auto& entry) { return entry.first != node_id; });
    other.clear();
    PortNames& ports = chosen[node_id];
    if (!ports.erase(port)) ports.insert(port);
    // An emptied set goes together with its block, so an empty map means that nothing is selected.
    // The reference ports is invalid after this.
    if (ports.empty()) chosen.erase(node_id);
    for (const std::string& id : changed) repaint_node(id);
}

void LinkDragTool::toggle_multi_output_port(const std::string& node_id, const std::string& port) {
    select_ports(multi_out_sel_, multi_in_sel_, node_id, port);
}

void LinkDragTool::toggle_multi_input_port(const std::string& node_id, const std::string& port) {
    select_ports(multi_in_sel_, multi_out_sel_, node_id, port);
}

// The early return spares hashing the id when nothing is selected; the lookups take a string_view
// without building a string.
bool LinkDragTool::is_multi_selected_output(std::string_view node_id, std::string_view port) const {
    if (multi_out_sel_.empty()) return false;
    const auto it = multi_out_sel_.find(node_id);
    return it != multi_out_sel_.end() && it->second.find(port) != it->second.end();
}

bool LinkDragTool::is_multi_selected_input(std::string_view node_id, std::string_view port) const {
    if (multi_in_sel_.empty()) return false;
    const auto it = multi_in_sel_.find(node_id);
    return it != multi_in_sel_.end() && it->second.find(port) != it->second.end();
}

// Replaces the selection by ports inside the rectangle, reduced to one side and one block. The
// side with more ports wins, a tie goes to outputs, and then the block with the most ports is
// taken. With 3 outputs on one block, 2 on another and 4 inputs elsewhere, outputs win by 5 to 4
// and the first block's three are selected.
void LinkDragTool::apply_ctrl_marquee_port_selection(const QRectF& scene_rect) {
    std::vector<std::string> repaint;
    for (const auto& [id, ports] : multi_out_sel_) repaint.push_back(id);
    for (const auto& [id, ports] : multi_in_sel_) repaint.push_back(id);

    // normalized() has to come first: a rectangle dragged up or left has negative sizes, to which
    // the margin would be applied the wrong way. A span of 100 to 200 becomes 90 to 210.
    const double m = _MARQUEE_PORT_MARGIN;
    const QRectF area = scene_rect.normalized().adjusted(-m, -m, m, m);
    // Ordered by block id, so that the last of equal counts is the greatest id.
    std::map<std::string, PortNames> outputs;
    std::map<std::string, PortNames> inputs;
    std::size_t output_count = 0;
    std::size_t input_count = 0;
    for (const auto& [id, item] : scene_.node_items()) {
        if (!item->isVisible()) continue;
        auto inside = [&](PortSide side, const std::string& port) {
            return area.contains(item->mapToScene(item->port_center(side, port)));
        };
        for (const std::string& port : item->inputs()) {
            // The count rises only when the name is new to the set, so a name listed twice on a
            // block counts once.
            if (inside(PortSide::in, port) && inputs[id].insert(port).second) ++input_count;
        }
        for (const std::string& port : item->outputs()) {
            // port_center answers (0, 0) for a blank output, so without this test the block's
            // corner would count as a port.
            if (py::strip(port).empty()) continue;
            if (inside(PortSide::out, port) && outputs[id].insert(port).second) ++output_count;
        }
    }
    multi_out_sel_.clear();
    multi_in_sel_.clear();

    auto select_best = [&](const std::map<std::string, PortNames>& collected,
                           PortSelection& selection) {
        const std::pair<const std::string, PortNames>* best = nullptr;
        for (const auto& entry : collected) {
            if (!best || entry.second.size() >= best->second.size()) best = &entry;
        }
        if (!best || best->second.empty()) return;
        selection.emplace(best->first, best->second);
        repaint.push_back(best->first);
    };
    if (output_count > input_count || (output_count == input_count && output_count > 0)) {
        select_best(outputs, multi_out_sel_);
    } else if (input_count > 0) {
        select_best(inputs, multi_in_sel_);
    }
    for (const std::string& id : repaint) repaint_node(id);
}

// A port that belongs to a multi-selection of two or more takes the others along; another port
// goes alone. With a and b selected, a drag from a yields both and one from c yields c. The
// selection is used up either way.
std::vector<std::string> LinkDragTool::prepare_drag_bundle(PortSelection& selection,
                                                           const std::string& node_id,
                                                           const std::string& port, PortSide side) {
    std::vector<std::string> bundle;
    const auto it = selection.find(node_id);
    if (it != selection.end() && it->second.size() > 1 && it->second.count(port)) {
        bundle = rules_._sorted_ports_on_node(node_id, side, it->second);
        selection.clear();
    } else {
        clear_port_multi_selection();
        bundle = {port};
    }
    repaint_node(node_id);
    return bundle;
}

std::vector<std::string> LinkDragTool::prepare_output_drag_bundle(const std::string& node_id,
                                                                  const std::string& port) {
    return prepare_drag_bundle(multi_out_sel_, node_id, port, PortSide::out);
}

std::vector<std::string> LinkDragTool::prepare_input_drag_bundle(const std::string& node_id,
                                                                 const std::string& port) {
    return prepare_drag_bundle(multi_in_sel_, node_id, port, PortSide::in);
}

// ---- the temporary wire ----

void LinkDragTool::start_temp_link(const std::string& node_id, const std::string& port,
                                   const QPointF& start_point,
                                   const std::optional<std::vector<std::string>>& output_ports,
                                   const std::optional<std::vector<std::string>>& input_ports) {
    // A drag still running is ended first, or its wire would stay in the scene with no pointer to
    // it.
    cancel_temp_link();
    std::vector<std::string> bulk;
    if (output_ports) {
        temp_drag_side_ = PortSide::out;
        bulk = rules_._sorted_ports_on_node(node_id, PortSide::out,
                                            PortNames(output_ports->begin(), output_ports->end()));
    } else if (input_ports) {
        temp_drag_side_ = PortSide::in;
        bulk = rules_._sorted_ports_on_node(node_id, PortSide::in,
                                            PortNames(input_ports->begin(), input_ports->end()));
    } else {
        temp_drag_side_ = PortSide::out;
        bulk = {port};
    }
    // An empty list falls back to the given port, so front() below has something to return.
    if (bulk.empty()) bulk = {port};
    temp_bulk_ports_ = std::move(bulk);
    // The wire starts at the first port of the bundle, which need not be the one pressed.
    temp_link_source_ = std::make_pair(node_id, temp_bulk_ports_.front());
    rules_.begin_drag();

    temp_link_ = new ConnectionItem(std::string(TEMP_LINK_ID), TEMP_LINK_COLOR);
    // The wire under the pointer keeps the colours of the drag.
    temp_link_->setAcceptHoverEvents(false);
    // The scene owns the wire from here until cancel_temp_link takes it back.
    scene_.addItem(temp_link_);
    QPointF start = start_point;
    const auto item = scene_.node_items().find(node_id);
    if (item != scene_.node_items().end()) {
        start = item->second->mapToScene(
            item->second->port_center(temp_drag_side_, temp_link_source_->second));
    }
    QPainterPath path(start);
    path.lineTo(start);
    temp_link_->set_path(path);
}

void LinkDragTool::update_temp_link(const QPointF& scene_point) {
    if (!temp_link_ || !temp_link_source_ || temp_bulk_ports_.empty()) return;
    const auto item = scene_.node_items().find(temp_link_source_->first);
    if (item == scene_.node_items().end()) return;
    NodeItem* source = item->second;
    const QPointF start =
        source->mapToScene(source->port_center(temp_drag_side_, temp_link_source_->second));
    // Over an input of the block that the drag left from, the wire ends at that port's centre
    // instead of at the pointer.
    const bool onto_own_input = temp_drag_side_ == PortSide::out && hover_target_ &&
                                hover_target_port_side_ == PortSide::in &&
                                hover_target_->first == temp_link_source_->first;
    if (onto_own_input) {
        const QPointF end =
            source->mapToScene(source->port_center(PortSide::in, hover_target_->second));
        temp_link_->set_path(_build_path(start, end, true));
    } else {
        temp_link_->set_path(_build_path(start, scene_point, false));
    }
}

void LinkDragTool::set_temp_link_valid(bool valid) {
    if (temp_link_)
        temp_link_->set_base_color(valid ? TEMP_LINK_VALID_COLOR : TEMP_LINK_INVALID_COLOR);
}

// Keeps a single hover ring: the old block's rings are cleared on both sides before the new one is
// set.
void LinkDragTool::set_hover_target(
    const std::optional<std::pair<std::string, std::string>>& target, PortSide side) {
    // The side is compared too, since an input and an output of one block may share a name.
    if (target == hover_target_ && (!target || hover_target_port_side_ == side)) return;
    if (hover_target_) {
        const auto it = scene_.node_items().find(hover_target_->first);
        if (it != scene_.node_items().end()) {
            it->second->set_hover_input_port(std::nullopt);
            it->second->set_hover_output_port(std::nullopt);
        }
    }
    hover_target_ = target;
    hover_target_port_side_ = target ? std::optional<PortSide>(side) : std::nullopt;
    if (!target) return;
    const auto it = scene_.node_items().find(target->first);
    if (it == scene_.node_items().end()) return;
    if (side == PortSide::out) {
        it->second->set_hover_output_port(target->second);
    } else {
        it->second->set_hover_input_port(target->second);
    }
}

// May be called with no drag running. removeItem hands the wire back to the caller, so it has to
// be deleted here.
void LinkDragTool::cancel_temp_link() {
    if (temp_link_) {
        scene_.removeItem(temp_link_);
        delete temp_link_;
        temp_link_ = nullptr;
    }
    temp_link_source_.reset();
    temp_bulk_ports_.clear();
    temp_drag_side_ = PortSide::out;
    rules_.end_drag();
    set_hover_target(std::nullopt);
}

// ---- dropping ----

std::optional<std::vector<LinkEnds>> LinkDragTool::drag_pairs(const std::string& node_id,
                                                              const std::string& port) {
    if (!temp_link_source_) return std::nullopt;
    return rules_.drag_pairs(temp_link_source_->first, temp_drag_side_, temp_bulk_ports_, node_id,
                             port);
}

// The hit must lie on the side opposite to the drag, and one refused pair makes the whole drop
// invalid.
bool LinkDragTool::temp_link_drop_valid(const std::optional<PortHit>& hit) {
    if (!hit || !temp_link_source_ || temp_bulk_ports_.empty()) return false;
    if (hit->side != other_side(temp_drag_side_)) return false;
    const std::optional<std::vector<LinkEnds>> pairs = drag_pairs(hit->node_id, hit->port);
    if (!pairs) return false;
    for (const LinkEnds& pair : *pairs) {
        if (!rules_.check_connection(pair, &*hit)) return false;
    }
    return true;
}

// Links the whole bundle or nothing: one refused pair, or a scene without an undo stack, just ends
// the drag.
void LinkDragTool::commit_temp_link(const std::string& node_id, const std::string& port) {
    if (!temp_link_source_ || temp_bulk_ports_.empty()) {
        cancel_temp_link();
        return;
    }
    // Both blocks and every paired port must still be in the project: a drag can outlive its
    // source block.
    const std::optional<std::vector<LinkEnds>> pairs = drag_pairs(node_id, port);
    QUndoStack* stack = scene_.undo_stack();
    bool allowed = pairs.has_value() && stack;
    for (std::size_t i = 0; allowed && i < pairs->size(); ++i)
        allowed = rules_.check_connection((*pairs)[i]);
    if (!allowed) {
        cancel_temp_link();
        return;
    }
    std::vector<Link> links;
    for (const LinkEnds& pair : *pairs) {
        Link link;
        link.id = new_link_id();
        link.source_node_id = pair.source_node_id;
        link.source_port = pair.source_port;
        link.target_node_id = pair.target_node_id;
        link.target_port = pair.target_port;
        links.push_back(std::move(link));
    }
    // Read before the move below empties links.
    const int count = static_cast<int>(links.size());
    if (count == 1) {
        // push takes ownership of the command and runs its redo at once.
        stack->push(new AddLinkCommand(scene_.project_state(), links.front(), logger_));
    } else {
        stack->push(new AddLinksCommand(scene_.project_state(), std::move(links), logger_));
    }
    if (logger_)
        logger_(QStringLiteral("log_links_created"), QVariantMap{{QStringLiteral("count"), count}});
    // The push may already have ended the drag, as it moves the undo stack; cancelling again then
    // finds nothing to do, and the links were copied out beforehand.
    cancel_temp_link();
}

}  // namespace orvs
