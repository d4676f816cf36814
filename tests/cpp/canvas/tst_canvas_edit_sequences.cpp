// Long seeded sequences of the edits a user makes, each made the way the window makes it (the
// undo commands, the link drag tool, the delete and paste of a selection, sheet switches), mixed
// with undo and redo. After every step the scene must draw exactly the document: every block and
// link as an item, shown on its sheet only, each wire between the ports it joins, and no item of
// a record that is gone. Until a sheet is renamed or removed (edits the stack does not undo),
// undo and redo must also give back the records of that point of the stack, and undoing
// everything the first document with what was pasted.

#include <QtTest>
#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "canvas/connection_item.hpp"
#include "canvas/undo_commands.hpp"
#include "canvas_test_support.hpp"

using namespace orvs;
using orvs::testing::CanvasFixture;
using orvs::testing::make_link;
using orvs::testing::make_node;

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

// The blocks and links as sorted lines, so that two documents with the same records in another
// order read the same.
QString records_text(const Project& project) {
    QStringList nodes;
    for (const Node& node : project.nodes) nodes << q(node.to_dict().dump());
    QStringList links;
    for (const Link& link : project.links) links << q(link.to_dict().dump());
    nodes.sort();
    links.sort();
    return nodes.join('\n') + "\n--\n" + links.join('\n');
}

// The lines of one records text missing from the other, each way.
QString records_diff(const QString& expected, const QString& found) {
    const QStringList want = expected.split('\n', Qt::SkipEmptyParts);
    const QStringList got = found.split('\n', Qt::SkipEmptyParts);
    QStringList out;
    for (const QString& line : want)
        if (!got.contains(line)) out << "missing " + line;
    for (const QString& line : got)
        if (!want.contains(line)) out << "extra " + line;
    return out.join('\n');
}

bool has_port(const std::vector<std::string>& ports, const std::string& port) {
    return std::find(ports.begin(), ports.end(), port) != ports.end();
}

// What the scene draws that the document does not say, or the document's own broken link;
// empty when they agree. A link to a block that is gone is drawn nowhere, and allowed only when
// asked: a sheet removed outside the undo stack takes blocks whose links a redo may bring back.
QString scene_drift(const CanvasFixture& f, bool links_to_nothing_allowed) {
    const Project& project = f.state.project;
    const std::string sheet = f.scene.active_sheet_name().toStdString();
    std::unordered_set<std::string> node_ids;
    for (const Node& node : project.nodes) {
        node_ids.insert(node.id);
        const NodeItem* item = f.item(node.id);
        if (!item) return "block " + q(node.id) + " has no item";
        if (item->isVisible() != (node_sheet_name(node) == sheet))
            return "block " + q(node.id) + " shown " + QString::number(item->isVisible()) +
                   " on sheet " + q(sheet);
        if (item->pos() != QPointF(node.x, node.y))
            return QStringLiteral("block %1 drawn at %2,%3, stored at %4,%5")
                .arg(q(node.id))
                .arg(item->pos().x())
                .arg(item->pos().y())
                .arg(node.x)
                .arg(node.y);
        if (item->inputs() != node.inputs || item->outputs() != node.outputs ||
            item->title() != node.title || item->locked() != node.locked)
            return "block " + q(node.id) + " drawn with other ports, title or lock";
    }
    for (const auto& [id, item] : f.scene.node_items()) {
        if (!node_ids.count(id)) return "item of the removed block " + q(id);
        if (item->node_id() != id || item->scene() != &f.scene)
            return "item of block " + q(id) + " out of place";
    }
    std::unordered_set<std::string> link_ids;
    for (const Link& link : project.links) {
        link_ids.insert(link.id);
        const Node* source = f.state.get_node(link.source_node_id);
        const Node* target = f.state.get_node(link.target_node_id);
        if (!source || !target) {
            if (!links_to_nothing_allowed)
                return "link " + q(link.id) + " ends on a block that is gone";
            if (f.link_item(link.id)) return "link " + q(link.id) + " to nothing is drawn";
            continue;
        }
        if (!has_port(source->outputs, link.source_port) ||
            !has_port(target->inputs, link.target_port))
            return "link " + q(link.id) + " ends on a port that is gone";
        const ConnectionItem* item = f.link_item(link.id);
        if (!item) return "link " + q(link.id) + " is not drawn";
        const bool shown = node_sheet_name(*source) == sheet && node_sheet_name(*target) == sheet;
        if (item->isVisible() != shown)
            return "link " + q(link.id) + " shown " + QString::number(item->isVisible());
        const NodeItem* from = f.item(link.source_node_id);
        const NodeItem* to = f.item(link.target_node_id);
        const QPointF start = from->mapToScene(from->port_center(PortSide::out, link.source_port));
        const QPointF end = to->mapToScene(to->port_center(PortSide::in, link.target_port));
        const bool same_node = link.source_node_id == link.target_node_id;
        if (item->path() != _build_path(start, end, same_node) || item->same_node() != same_node)
            return "wire of link " + q(link.id) + " not between its ports";
        if (item->commented() != link.commented)
            return "link " + q(link.id) + " drawn with another comment mark";
    }
    for (const auto& [id, item] : f.scene.link_items()) {
        if (!link_ids.count(id)) return "item of the removed link " + q(id);
        if (item->link_id() != id || item->scene() != &f.scene)
            return "item of link " + q(id) + " out of place";
    }
    // Nothing else of either kind lies in the scene.
    int blocks = 0;
    int wires = 0;
    for (QGraphicsItem* item : f.scene.items()) {
        if (dynamic_cast<NodeItem*>(item)) ++blocks;
        if (dynamic_cast<ConnectionItem*>(item)) ++wires;
    }
    if (blocks != int(f.scene.node_items().size()) || wires != int(f.scene.link_items().size()))
        return QStringLiteral("the scene holds %1 blocks and %2 wires, %3 and %4 known")
            .arg(blocks)
            .arg(wires)
            .arg(f.scene.node_items().size())
            .arg(f.scene.link_items().size());
    return {};
}

// Blocks on two sheets with a few links, one of them commented.
Project first_document() {
    Project project;
    project.meta = {{"sheet_names", {"List_1", "List_2"}}, {"sheet_name", "List_1"}};
    project.nodes = {make_node("a", 0, 0, {"in_1", "in_2"}, {"out_1", "out_2"}),
                     make_node("b", 400, 0),
                     make_node("c", 800, 0, {"in_1", "in_2", "in_3"}, {"out_1"}),
                     make_node("d", 0, 300, {"in_1"}, {"out_1", "out_2", "out_3"}),
                     make_node("e", 0, 0, {"in_1"}, {"out_1"}, "List_2"),
                     make_node("f", 400, 0, {"in_1", "in_2"}, {"out_1"}, "List_2")};
    Link commented = make_link("dc", "d", "c", "out_2", "in_3");
    commented.commented = true;
    project.links = {make_link("ab", "a", "b"), make_link("bc", "b", "c", "out_1", "in_2"),
                     commented, make_link("aa", "a", "a", "out_2", "in_1"),
                     make_link("ef", "e", "f", "out_1", "in_2")};
    return project;
}

// One seeded run: the document on a scene, the edits, and the records expected back.
class EditRun {
public:
    EditRun(unsigned seed, bool sheet_edits)
        : seed_(seed), sheet_edits_(sheet_edits), random_(seed) {
        f_.load(first_document());
        // As the window does when the document announces a change.
        QObject::connect(&f_.state, &ProjectState::project_changed, &f_.scene, [this] {
            f_.scene.set_active_sheet_name(q(f_.state._normalized_sheet_names().active));
        });
        records_at_.assign(1, records_text(f_.state.project));
    }

    // The first fault found, with the seed and step to reproduce it; empty when none.
    QString run(int steps) {
        for (step_ = 1; step_ <= steps; ++step_) {
            const int roll = below(100);
            // Undo several, then a new edit that drops what was undone.
            if (roll < 4) {
                if (const QString fault = act([&] { return undo(2 + below(4)); }, true);
                    !fault.isEmpty())
                    return fault;
            }
            const QString fault = roll < 4    ? act([&] { return edit(); }, false)
                                  : roll < 18 ? act([&] { return undo(1); }, true)
                                  : roll < 26 ? act([&] { return redo(1 + below(2)); }, true)
                                              : act([&] { return edit(); }, false);
            if (!fault.isEmpty()) return fault;
        }
        // Back to the start: the first records and those pasted since.
        while (f_.stack.canUndo()) {
            f_.stack.undo();
            if (const QString drift = scene_drift(f_, sheet_edits_); !drift.isEmpty())
                return report("undo to the start", drift);
        }
        if (!records_hold_) return {};
        Project expected = first_document();
        expected.nodes.insert(expected.nodes.end(), pasted_nodes_.begin(), pasted_nodes_.end());
        expected.links.insert(expected.links.end(), pasted_links_.begin(), pasted_links_.end());
        const QString back = records_text(f_.state.project);
        if (back != records_text(expected))
            return report("undo to the start",
                          "the records differ:\n" + records_diff(records_text(expected), back));
        return {};
    }

private:
    int below(int n) { return n <= 0 ? 0 : int(random_() % unsigned(n)); }
    bool chance(int percent) { return below(100) < percent; }

    std::string sheet() const { return f_.scene.active_sheet_name().toStdString(); }

    // The shown blocks in document order, the locked ones only when asked.
    std::vector<const Node*> shown_nodes(bool with_locked = true) const {
        std::vector<const Node*> out;
        for (const Node& node : f_.state.project.nodes) {
            if (node_sheet_name(node) == sheet() && (with_locked || !node.locked))
                out.push_back(&node);
        }
        return out;
    }
    std::vector<const Link*> shown_links() const {
        std::vector<const Link*> out;
        for (const Link& link : f_.state.project.links) {
            const Node* source = f_.state.get_node(link.source_node_id);
            const Node* target = f_.state.get_node(link.target_node_id);
            if (source && target && node_sheet_name(*source) == sheet() &&
                node_sheet_name(*target) == sheet())
                out.push_back(&link);
        }
        return out;
    }
    template <class T>
    T pick(const std::vector<T>& items) {
        return items[std::size_t(below(int(items.size())))];
    }
    std::vector<std::string> some_ports(const std::string& prefix) {
        std::vector<std::string> ports;
        const int count = 1 + below(3);
        for (int i = 1; i <= count; ++i) ports.push_back(prefix + std::to_string(i));
        return ports;
    }
    QPointF somewhere() { return QPointF(below(40) * 150, below(30) * 120); }

    QString report(const QString& done, const QString& fault) const {
        return QStringLiteral("seed %1, step %2 (%3)\nlast steps:\n%4\n%5")
            .arg(seed_)
            .arg(step_)
            .arg(done, trace_.mid(std::max(0, int(trace_.size()) - 12)).join('\n'), fault);
    }

    // One action, then the scene against the document, and the records against those seen at
    // this point of the stack when nothing outside it changed them since.
    QString act(const std::function<QString()>& action, bool undo_or_redo) {
        const int before = f_.stack.index();
        const QString done = action();
        trace_ << QStringLiteral("%1 %2").arg(step_).arg(done);
        if (const QString drift = scene_drift(f_, sheet_edits_); !drift.isEmpty())
            return report(done, drift);
        const int index = f_.stack.index();
        const QString now = records_text(f_.state.project);
        if (!undo_or_redo && index != before) {
            // Pushes dropped the steps above; the ones between have no record.
            records_at_.resize(std::size_t(before) + 1);
            records_at_.resize(std::size_t(index) + 1);
        }
        if (records_at_.size() < std::size_t(index) + 1) records_at_.resize(std::size_t(index) + 1);
        std::optional<QString>& seen = records_at_[std::size_t(index)];
        if (undo_or_redo && records_hold_ && seen && *seen != now)
            return report(
                done, "the records differ from those at this step:\n" + records_diff(*seen, now));
        seen = now;
        return {};
    }

    // Edits outside the undo stack: no step's records hold any more.
    void forget_records() {
        for (std::optional<QString>& seen : records_at_) seen.reset();
    }

    QString undo(int count) {
        for (int i = 0; i < count && f_.stack.canUndo(); ++i) f_.stack.undo();
        return QStringLiteral("undo %1 to %2").arg(count).arg(f_.stack.index());
    }
    QString redo(int count) {
        for (int i = 0; i < count && f_.stack.canRedo(); ++i) f_.stack.redo();
        return QStringLiteral("redo %1 to %2").arg(count).arg(f_.stack.index());
    }

    QString edit() {
        const int roll = below(100);
        if (roll < 14) return add_block();
        if (roll < 34) return drag_link();
        if (roll < 44) return delete_selection();
        if (roll < 49) return delete_links_from_menu();
        if (roll < 56) return copy_and_paste();
        if (roll < 70) return move_blocks();
        if (roll < 82) return change_ports();
        if (roll < 86) return toggle_lock();
        if (roll < 90) return toggle_link_comment();
        if (roll < 95 || (!sheet_edits_ && roll < 97)) return switch_sheet();
        if (!sheet_edits_ || roll < 97) return add_sheet();
        return roll < 98 ? rename_sheet() : remove_sheet();
    }

    QString add_block() {
        const QPointF at = somewhere();
        Node node = make_node("n" + std::to_string(next_node_++), at.x(), at.y(), some_ports("in_"),
                              some_ports("out_"), sheet());
        const QString id = q(node.id);
        f_.stack.push(new AddNodeCommand(&f_.state, std::move(node), f_.log.fn()));
        return "add block " + id;
    }

    // One drag as the view makes it: press on an output or input (with other ports of its block
    // Ctrl+clicked first), move onto a port of the other side, release.
    QString drag_link() {
        const std::vector<const Node*> nodes = shown_nodes();
        if (nodes.empty()) return "no drag";
        const Node* from = pick(nodes);
        const Node* onto = chance(10) ? from : pick(nodes);
        const bool outputs = chance(70);
        const std::vector<std::string>& own = outputs ? from->outputs : from->inputs;
        const std::vector<std::string>& other = outputs ? onto->inputs : onto->outputs;
        if (own.empty() || other.empty()) return "no drag";
        const std::string from_id = from->id;
        const std::string port = pick(own);
        const std::string drop_id = onto->id;
        const std::string drop_port = pick(other);
        LinkDragTool& tool = f_.scene.link_drag();
        tool.clear_port_multi_selection();
        if (chance(30)) {
            for (const std::string& extra : own) {
                if (extra != port && chance(40)) continue;
                if (outputs) {
                    tool.toggle_multi_output_port(from_id, extra);
                } else {
                    tool.toggle_multi_input_port(from_id, extra);
                }
            }
        }
        const std::vector<std::string> bundle = outputs
                                                    ? tool.prepare_output_drag_bundle(from_id, port)
                                                    : tool.prepare_input_drag_bundle(from_id, port);
        NodeItem* source = f_.item(from_id);
        NodeItem* target = f_.item(drop_id);
        const PortSide side = outputs ? PortSide::out : PortSide::in;
        const PortSide drop_side = outputs ? PortSide::in : PortSide::out;
        const QPointF start = source->mapToScene(source->port_center(side, port));
        if (outputs) {
            tool.start_temp_link(from_id, port, start, bundle);
        } else {
            tool.start_temp_link(from_id, port, start, std::nullopt, bundle);
        }
        const QPointF drop = target->mapToScene(target->port_center(drop_side, drop_port));
        tool.update_temp_link(drop);
        const std::optional<PortHit> hit = f_.scene.find_port_hit(drop);
        const bool valid = tool.temp_link_drop_valid(hit);
        if (valid) {
            tool.commit_temp_link(hit->node_id, hit->port);
        } else {
            tool.cancel_temp_link();
        }
        tool.clear_port_multi_selection();
        return QStringLiteral("drag %1.%2 (%3 ports) onto %4.%5%6")
            .arg(q(from_id), q(port))
            .arg(bundle.size())
            .arg(q(drop_id), q(drop_port), valid ? "" : ", refused");
    }

    // The window's delete: the selected links, then the selected unlocked blocks, as one
    // announcement of the document.
    QString delete_selection() {
        f_.scene.clearSelection();
        for (const Node* node : shown_nodes())
            if (chance(25)) f_.item(node->id)->setSelected(true);
        for (const Link* link : shown_links())
            if (chance(15)) f_.link_item(link->id)->setSelected(true);
        const CanvasScene::SelectedIds selection = f_.scene.selected_ids();
        if (selection.nodes.empty() && selection.links.empty()) return "nothing to delete";
        {
            const ProjectState::ChangeBatch batch(&f_.state);
            if (!selection.links.empty())
                f_.stack.push(new DeleteLinksCommand(&f_.state, selection.links, f_.log.fn()));
            std::vector<std::string> unlocked;
            for (const std::string& id : selection.nodes) {
                const Node* node = f_.state.get_node(id);
                if (node && !node->locked) unlocked.push_back(id);
            }
            if (!unlocked.empty())
                f_.stack.push(new DeleteNodesCommand(&f_.state, unlocked, f_.log.fn()));
        }
        f_.scene.clearSelection();
        return QStringLiteral("delete %1 blocks and %2 links")
            .arg(selection.nodes.size())
            .arg(selection.links.size());
    }

    QString delete_links_from_menu() {
        const std::vector<const Link*> links = shown_links();
        if (links.empty()) return "no link to delete";
        std::vector<std::string> ids{pick(links)->id};
        if (chance(40)) ids.push_back(pick(links)->id);
        f_.stack.push(new DeleteLinksCommand(&f_.state, ids, f_.log.fn()));
        return "delete links from the menu";
    }

    // The window's copy and paste: the selected blocks and the links between them, pasted
    // beside them (or elsewhere on another sheet) as new records, outside the undo stack.
    QString copy_and_paste() {
        if (clipboard_nodes_.empty() || chance(60)) {
            clipboard_nodes_.clear();
            clipboard_links_.clear();
            std::set<std::string> copied;
            for (const Node* node : shown_nodes()) {
                if (!chance(35)) continue;
                clipboard_nodes_.push_back(*node);
                copied.insert(node->id);
            }
            for (const Link& link : f_.state.project.links) {
                if (copied.count(link.source_node_id) && copied.count(link.target_node_id))
                    clipboard_links_.push_back(link);
            }
            clipboard_sheet_ = sheet();
            paste_serial_ = 0;
        }
        if (clipboard_nodes_.empty()) return "nothing to copy";
        const double step = clipboard_sheet_ == sheet() ? 24.0 * (paste_serial_ + 1) : 500.0;
        std::map<std::string, std::string> new_ids;
        std::vector<Node> copies;
        {
            const ProjectState::ChangeBatch batch(&f_.state);
            for (const Node& source : clipboard_nodes_) {
                Node copy = source;
                copy.id = "p" + std::to_string(next_node_++);
                copy.title = copy.id;
                copy.x += step;
                copy.y += step;
                copy.sheet_name = sheet();
                new_ids.emplace(source.id, copy.id);
                copies.push_back(copy);
            }
            f_.state.add_nodes(copies);
            CanvasEditRules rules = f_.rules();
            for (const Link& source : clipboard_links_) {
                const std::string& from = new_ids.at(source.source_node_id);
                const std::string& to = new_ids.at(source.target_node_id);
                if (!rules.can_connect(from, source.source_port, to, source.target_port)) continue;
                Link link = make_link("pl" + std::to_string(next_link_++), from, to,
                                      source.source_port, source.target_port);
                f_.state.add_link(link);
                pasted_links_.push_back(link);
            }
        }
        pasted_nodes_.insert(pasted_nodes_.end(), copies.begin(), copies.end());
        f_.scene.select_nodes([&] {
            std::vector<std::string> ids;
            for (const Node& copy : copies) ids.push_back(copy.id);
            return ids;
        }());
        paste_serial_ = clipboard_sheet_ == sheet() ? paste_serial_ + 1 : 0;
        forget_records();
        return QStringLiteral("paste %1 blocks").arg(copies.size());
    }

    // A drag of one block, alone or with one other selected block (more would be recorded in
    // an order the seed does not fix); the locked ones stay.
    QString move_blocks() {
        const std::vector<const Node*> movable = shown_nodes(false);
        if (movable.empty()) return "nothing to move";
        f_.scene.clearSelection();
        const std::string grabbed = pick(movable)->id;
        if (chance(40)) f_.item(pick(movable)->id)->setSelected(true);
        f_.item(grabbed)->setSelected(true);
        const QPointF delta(below(21) * 30 - 300, below(21) * 30 - 300);
        const QPointF old_pos = f_.item(grabbed)->pos();
        for (const std::string& id : f_.scene.selected_node_ids())
            f_.item(id)->setPos(f_.item(id)->pos() + delta);
        f_.scene._node_item_moved(q(grabbed), old_pos, old_pos + delta);
        f_.scene.refresh_links_for_selected_nodes();
        const int moved = int(f_.scene.selected_node_ids().size());
        f_.scene.clearSelection();
        return QStringLiteral("move %1 and %2 more").arg(q(grabbed)).arg(moved - 1);
    }

    // The block editor's change of a block's ports: one renamed in place, removed, added or
    // two swapped.
    QString change_ports() {
        const std::vector<const Node*> nodes = shown_nodes(false);
        if (nodes.empty()) return "no block to edit";
        const Node before = *pick(nodes);
        Node after = before;
        const bool inputs = chance(50);
        std::vector<std::string>& ports = inputs ? after.inputs : after.outputs;
        const std::string prefix = inputs ? "in_" : "out_";
        auto fresh_name = [&] {
            for (;;) {
                const std::string name = prefix + std::to_string(1 + below(6));
                if (!has_port(ports, name)) return name;
            }
        };
        const int row = below(int(ports.size()));
        QString what;
        switch (ports.empty() ? 2 : below(4)) {
            case 0:
                what = "rename " + q(ports[std::size_t(row)]);
                ports[std::size_t(row)] = fresh_name();
                break;
            case 1:
                what = "remove " + q(ports[std::size_t(row)]);
                ports.erase(ports.begin() + row);
                break;
            case 2:
                if (ports.size() >= 5) return "no port to add";
                ports.push_back(fresh_name());
                what = "add " + q(ports.back());
                break;
            default:
                if (ports.size() < 2) return "no ports to swap";
                std::swap(ports[std::size_t(row)], ports[(std::size_t(row) + 1) % ports.size()]);
                what = "swap " + q(ports[std::size_t(row)]);
                break;
        }
        f_.stack.push(new EditNodeCommand(&f_.state, before, std::move(after)));
        return "ports of " + q(before.id) + ": " + what;
    }

    QString toggle_lock() {
        const std::vector<const Node*> nodes = shown_nodes();
        if (nodes.empty()) return "no block to lock";
        const Node before = *pick(nodes);
        Node after = before;
        after.locked = !before.locked;
        f_.stack.push(new EditNodeCommand(&f_.state, before, std::move(after)));
        return "lock " + q(before.id);
    }

    QString toggle_link_comment() {
        const std::vector<const Link*> links = shown_links();
        if (links.empty()) return "no link to comment";
        const Link before = *pick(links);
        Link after = before;
        after.commented = !before.commented;
        f_.stack.push(new EditLinkCommand(&f_.state, before, std::move(after)));
        return "comment " + q(before.id);
    }

    // As the explorer switches: the document's active sheet, then the scene's.
    QString switch_sheet() {
        const std::vector<std::string> names = f_.state._normalized_sheet_names().names;
        const QString name = q(pick(names));
        f_.state.set_active_sheet_name(name, false);
        f_.scene.set_active_sheet_name(name);
        return "show " + name;
    }

    QString add_sheet() {
        if (f_.state._normalized_sheet_names().names.size() >= 4) return switch_sheet();
        return "add sheet " + f_.state.add_new_sheet(true);
    }

    // Renames the shown sheet, as the explorer does, outside the undo stack. From here on an
    // undo or redo may give other records than before: a block edited earlier goes back to the
    // old sheet name, and a redo brings back blocks and links of a removed sheet.
    QString rename_sheet() {
        const QString name = QStringLiteral("Sheet_%1").arg(next_node_++);
        f_.state.rename_sheet(f_.scene.active_sheet_name(), name, true);
        records_hold_ = false;
        return "rename the shown sheet to " + name;
    }

    // Removes a sheet with its blocks, links and boxes, outside the undo stack.
    QString remove_sheet() {
        const QString name = q(pick(f_.state._normalized_sheet_names().names));
        const bool removed = f_.state.remove_sheet(name, true);
        records_hold_ = removed ? false : records_hold_;
        return "remove sheet " + name + (removed ? "" : ", refused");
    }

    unsigned seed_;
    bool sheet_edits_;
    std::mt19937 random_;
    CanvasFixture f_;
    int step_ = 0;
    QStringList trace_;
    int next_node_ = 0;
    int next_link_ = 0;
    // The records seen at each index of the stack, while nothing outside it changed them; none
    // hold once a sheet was renamed or removed.
    std::vector<std::optional<QString>> records_at_;
    bool records_hold_ = true;
    std::vector<Node> clipboard_nodes_;
    std::vector<Link> clipboard_links_;
    std::string clipboard_sheet_;
    int paste_serial_ = 0;
    std::vector<Node> pasted_nodes_;
    std::vector<Link> pasted_links_;
};

}  // namespace

class EditSequencesTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { install_canvas_font_substitutes(); }
    void the_scene_follows_every_edit_undo_and_redo_data();
    void the_scene_follows_every_edit_undo_and_redo();
};

void EditSequencesTest::the_scene_follows_every_edit_undo_and_redo_data() {
    QTest::addColumn<unsigned>("seed");
    // Whether sheets are also renamed and removed, which the stack does not undo.
    QTest::addColumn<bool>("sheet_edits");
    for (unsigned seed : {1u, 7u, 42u, 2024u, 90210u, 31337u})
        QTest::newRow(qPrintable(QStringLiteral("seed %1").arg(seed))) << seed << false;
    for (unsigned seed : {5u, 77u, 4242u})
        QTest::newRow(qPrintable(QStringLiteral("seed %1 with sheet edits").arg(seed)))
            << seed << true;
}

void EditSequencesTest::the_scene_follows_every_edit_undo_and_redo() {
    QFETCH(unsigned, seed);
    QFETCH(bool, sheet_edits);
    EditRun run(seed, sheet_edits);
    const QString fault = run.run(200);
    QVERIFY2(fault.isEmpty(), qPrintable(fault));
}

QTEST_MAIN(EditSequencesTest)
#include "tst_canvas_edit_sequences.moc"
