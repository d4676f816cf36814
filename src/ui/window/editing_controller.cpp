/*
 * Carries out the editing actions of the window on the current selection: delete, copy, paste,
 * lock, comment, port logs, library blocks, the block editor and the sidebar's property edits. An
 * edit usually checks that scene, project and undo stack exist, reads the selected ids from the
 * scene, builds changed copies of the project's records and pushes before/after commands on the
 * undo stack. Paste and the library updates hand their changes to the project state directly. In
 * the other direction, selection and project changes become label text, sidebar data and
 * highlights, and a shared hold counter puts this off while one action touches many items.
 */
#include "ui/window/editing_controller.hpp"

#include <QAction>
#include <QGraphicsView>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QRectF>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QStatusBar>
#include <QTimer>
#include <QUndoStack>
#include <QUuid>
#include <algorithm>
#include <limits>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "blocks/enable.hpp"
#include "blocks/gate_bridge.hpp"
#include "blocks/module_boundary.hpp"
#include "blocks/module_edit.hpp"
#include "blocks/module_store.hpp"
#include "canvas/canvas_scene.hpp"
#include "canvas/canvas_view.hpp"
#include "canvas/library_sync.hpp"
#include "canvas/project_state.hpp"
#include "canvas/undo_commands.hpp"
#include "core/diagnostics.hpp"
#include "core/error_boundary.hpp"
#include "core/runtime_worker.hpp"
#include "models/pytext.hpp"
#include "models/qt_text.hpp"
#include "models/qt_variant_json.hpp"
#include "models/types.hpp"
#include "storage/library_templates.hpp"
#include "ui/block_editor.hpp"
#include "ui/dialog_util.hpp"
#include "ui/right_sidebar.hpp"
#include "ui/window/run_controller.hpp"
#include "ui/window/window_chrome.hpp"
#include "ui/window/window_context.hpp"
#include "ui/window_texts.hpp"

namespace orvs {

namespace {

QString new_record_id() { return QUuid::createUuid().toString(QUuid::WithoutBraces); }

// Closes the macro however the commands inside it end.
class UndoMacro {
public:
    UndoMacro(QUndoStack* stack, const QString& text) : stack_(stack) { stack_->beginMacro(text); }
    ~UndoMacro() { stack_->endMacro(); }
    // Not copyable, because a second object would call endMacro again for a single beginMacro.
    UndoMacro(const UndoMacro&) = delete;
    UndoMacro& operator=(const UndoMacro&) = delete;

private:
    QUndoStack* stack_;
};

// A port counts as logged only if the flags are an object, the name is in it and its value is
// truthy. Null flags or a missing name mean not logged.
bool flag_on(const Json& flags, const std::string& port) {
    if (!flags.is_object()) return false;
    const auto it = flags.find(port);
    return it != flags.end() && py::truthy(*it);
}

// Builds a fresh object with exactly the given ports, which is how flags left over from former
// port names disappear. Ports a and b with true give a: true and b: true; no ports give an empty
// object, not null.
Json flags_over(const std::vector<std::string>& ports, bool enabled) {
    Json flags = Json::object();
    for (const std::string& port : ports) flags[port] = enabled;
    return flags;
}

// Every input and output logged or not, other names dropped; nothing when the flags stay.
std::optional<Node> node_with_port_log_flags(const Node& node, bool enabled,
                                             const ModuleStore& store) {
    Node changed = node;
    changed.log_inputs = flags_over(node.inputs, enabled);
    changed.log_outputs = flags_over(node.outputs, enabled);
    // The test below compares just the two flag maps, so a change this call makes elsewhere in the
    // block does not count as an edit on its own.
    changed = ensure_logic_enable_input(changed, store);
    if (py::equal(changed.log_inputs, node.log_inputs) &&
        py::equal(changed.log_outputs, node.log_outputs))
        return std::nullopt;
    return changed;
}

// The map's parameters, in the block's own key order where the keys are the same.
Json params_from_map(const QVariantMap& map, const Json& old_params) {
    // The first pass walks the old keys and takes their new values, so that an edit of one value
    // does not reorder the others. Old keys z, a with a new map a, m, z give z, a, m. A key
    // missing from the new map is dropped.
    Json params = Json::object();
    if (old_params.is_object()) {
        for (auto it = old_params.begin(); it != old_params.end(); ++it) {
            const auto found = map.constFind(to_qstring(it.key()));
            if (found != map.constEnd()) params[it.key()] = qvariant_to_json(found.value());
        }
    }
    // The second pass appends the keys the block did not have before, in the sorted order in which
    // a QVariantMap is walked.
    for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
        const std::string key = to_std_string(it.key());
        if (!params.contains(key)) params[key] = qvariant_to_json(it.value());
    }
    return params;
}

}  // namespace

// ---- selection display hold ----

EditingController::SelectionDisplayHold::SelectionDisplayHold(EditingController* editing)
    : editing_(editing) {
    // Holds are counted rather than flagged, so that they can nest: an inner hold ending does not
    // release the outer one.
    ++editing_->_selection_display_holds;
}

// Only the last hold to end refreshes the display, and it does so whether or not the selection
// changed. This makes up for the refreshes that were skipped while the counter was above zero.
EditingController::SelectionDisplayHold::~SelectionDisplayHold() {
    if (--editing_->_selection_display_holds == 0) editing_->on_canvas_selection_changed();
}

EditingController::EditingController(const WindowContext& context, QObject* parent)
    : QObject(parent), context_(context) {
    // The connection is made once, here, so the sidebar has to be in the context by the time the
    // controller is built.
    if (context_.sidebar)
        connect(context_.sidebar, &RightSidebar::properties_changed, this,
                &EditingController::on_properties_changed);
}

ProjectState* EditingController::project_state() const {
    return context_.documents->project_state();
}

QUndoStack* EditingController::undo_stack() const { return context_.documents->undo_stack(); }

// Built anew for each use, so that the rules see the project and the active sheet of that moment.
// The scene is dereferenced without a test; callers pass _editing_ready first.
CanvasEditRules EditingController::_edit_rules() const {
    CanvasEditRules rules(context_.module_store, context_.canvas_log);
    rules.set_project_state(project_state());
    rules.set_active_sheet(context_.scene->active_sheet_name().toStdString());
    return rules;
}

// The common precondition of the editing methods, which return without a message when it fails.
// The null test of the scene has to come before the call on it.
bool EditingController::_editing_ready() const {
    return context_.scene && context_.scene->_qt_alive() && project_state() && undo_stack();
}

CanvasScene::SelectedIds EditingController::_selection() const {
    return context_.scene->selected_ids();
}

// ---- delete, copy, paste ----

void EditingController::delete_selected_entities() {
    if (!_editing_ready()) return;
    const std::vector<std::string> annotation_ids =
        context_.scene->annotations().selected_annotation_ids();
    const CanvasScene::SelectedIds selection = _selection();
    const std::vector<std::string>& link_ids = selection.links;
    const std::vector<std::string>& node_ids = selection.nodes;
    // Leaves before the hold is taken, so a delete with nothing selected does not refresh the
    // display.
    if (annotation_ids.empty() && link_ids.empty() && node_ids.empty()) return;
    // Each removed selected item reports a selection change; the display follows once.
    const SelectionDisplayHold hold(this);
    // One announcement of the document for all three steps.
    const ProjectState::ChangeBatch batch(project_state());
    // Locals are destroyed in reverse order, so the change batch ends before the hold does, and
    // the final display refresh reads the selection after the document has announced its changes.
    // The ids were copied beforehand, so the steps below do not depend on how the selection
    // shrinks. Each kind of item gets its own command, with no macro around them.
    QUndoStack* stack = undo_stack();
    if (!annotation_ids.empty()) {
        context_.scene->annotations().finish_annotation_editing(annotation_ids);
        stack->push(new DeleteCanvasAnnotationsCommand(project_state(), annotation_ids));
        context_.log_tr("log_annotations_deleted", std::nullopt,
                        {{QStringLiteral("count"), int(annotation_ids.size())}});
    }
    if (!link_ids.empty())
        stack->push(new DeleteLinksCommand(project_state(), link_ids, context_.canvas_log));
    if (node_ids.empty()) return;
    std::vector<std::string> unlocked;
    unlocked.reserve(node_ids.size());
    bool any_locked = false;
    for (const std::string& id : node_ids) {
        const Node* node = project_state()->get_node(id);
        // Only locked blocks are held back; the rest of the selection is still deleted. With three
        // blocks selected and one of them locked, two go and the message about protected blocks is
        // logged.
        if (node && node->locked) {
            any_locked = true;
        } else {
            unlocked.push_back(id);
        }
    }
    if (!unlocked.empty())
        stack->push(
            new DeleteNodesCommand(project_state(), std::move(unlocked), context_.canvas_log));
    if (any_locked) context_.log_tr("log_some_blocks_protected");
}

// Their common sheet, or the first block's when they lie on several: the first block's sheet.
QString EditingController::_nodes_sheet_name(const std::vector<Node>& nodes) const {
    if (nodes.empty()) return QStringLiteral("List_1");
    return to_qstring(node_sheet_name(nodes.front()));
}

// The clipboard holds copies of the records, not ids, so it can still be pasted after the
// originals have been edited or deleted.
void EditingController::copy_selected_nodes() {
    if (!_editing_ready()) return;
    const std::vector<std::string> ids = _selection().nodes;
    if (ids.empty()) {
        context_.log_tr("log_copy_select_blocks");
        return;
    }
    const ProjectState* state = project_state();
    std::vector<Node> nodes;
    nodes.reserve(ids.size());
    for (const std::string& id : ids) {
        if (const Node* node = state->get_node(id)) nodes.push_back(*node);
    }
    const std::unordered_set<std::string> selected(ids.begin(), ids.end());
    std::vector<Link> links;
    for (const Link& link : state->project.links) {
        // Only links with both ends in the selection are taken. A link to a block outside it would
        // have no new block to attach to when paste maps the old ids to new ones.
        if (selected.count(link.source_node_id) && selected.count(link.target_node_id))
            links.push_back(link);
    }
    // Reached with selected ids that have no record in the project. The clipboard members are
    // assigned after this point, so the earlier contents survive a failed copy.
    if (nodes.empty()) {
        context_.log_tr("log_copy_blocks_not_found");
        return;
    }
    // The sheet name has to be read before the next line moves the nodes away.
    _clipboard_source_sheet = _nodes_sheet_name(nodes);
    _node_clipboard = std::move(nodes);
    _link_clipboard = std::move(links);
    // A new copy starts the offsets over, so its first paste on the same sheet lands one step from
    // the originals.
    _paste_serial = 0;
    context_.log_tr("log_copied", std::nullopt,
                    {{QStringLiteral("nodes"), int(_node_clipboard.size())},
                     {QStringLiteral("links"), int(_link_clipboard.size())}});
}

std::pair<double, double> EditingController::_paste_translation(const QString& active_sheet) const {
    // On the sheet the blocks came from, each further paste moves one step more on both axes, so
    // that copies do not cover each other: serial 0 gives one offset, serial 1 gives two.
    if (_clipboard_source_sheet == active_sheet) {
        const double step = _PASTE_SAME_SHEET_OFFSET * (_paste_serial + 1);
        return {step, step};
    }
    // Without a view there is no centre to aim for, and the copies keep the coordinates of the
    // originals.
    if (_node_clipboard.empty() || !context_.view) return {0.0, 0.0};
    // Starting from the infinities lets the first block set all four bounds without a special
    // case.
    double min_x = std::numeric_limits<double>::infinity();
    double min_y = min_x;
    double max_x = -min_x;
    double max_y = -min_x;
    for (const Node& node : _node_clipboard) {
        min_x = std::min(min_x, node.x);
        max_x = std::max(max_x, node.x);
        min_y = std::min(min_y, node.y);
        max_y = std::max(max_y, node.y);
    }
    const QPointF view_centre =
        context_.view->mapToScene(context_.view->viewport()->rect()).boundingRect().center();
    // Moves the middle of the blocks' positions to the middle of the visible area. Blocks at x 100
    // and 300 have their middle at 200; with the view centred on 500 the shift is 300, and they
    // land at 400 and 600. Only the stored positions count, not the sizes of the blocks.
    return {view_centre.x() - (min_x + max_x) / 2.0, view_centre.y() - (min_y + max_y) / 2.0};
}

void EditingController::paste_nodes(const std::optional<QPointF>&) {
    if (_node_clipboard.empty()) {
        context_.log_tr("log_clipboard_empty");
        return;
    }
    if (!_editing_ready()) return;
    ProjectState* state = project_state();
    const QString target_sheet = to_qstring(state->_normalized_sheet_names().active);
    const auto [dx, dy] = _paste_translation(target_sheet);
    const std::string target = to_std_string(target_sheet);

    // Titles are gathered from the whole project, not just the target sheet, and each new title is
    // added in the loop below. Two blocks in one paste therefore cannot be given the same title.
    TitleSet titles;
    titles.reserve(state->project.nodes.size() + _node_clipboard.size());
    for (const Node& node : state->project.nodes) titles.insert(node.title);

    // The hold lasts to the end of the method, past select_nodes, so selecting the pasted blocks
    // leads to one refresh.
    const SelectionDisplayHold hold(this);
    const LookupBatch batch;
    // Held in an optional so that the batch can be ended before the method returns; select_nodes
    // needs the pasted blocks to be in the scene by then.
    std::optional<ProjectState::ChangeBatch> changes(std::in_place, state);
    std::unordered_map<std::string, std::string> new_ids;
    std::vector<Node> copies;
    copies.reserve(_node_clipboard.size());
    std::vector<std::string> pasted;
    pasted.reserve(_node_clipboard.size());
    for (const Node& source : _node_clipboard) {
        Node copy = source;
        copy.id = to_std_string(new_record_id());
        copy.title = next_copy_block_title(source.title, titles);
        titles.insert(copy.title);
        copy.x = source.x + dx;
        copy.y = source.y + dy;
        copy.sheet_name = target;
        copy = ensure_logic_enable_input(copy, *context_.module_store);
        // Maps the id of each copied block to that of its new copy; the link loop finds both ends
        // through it.
        new_ids.emplace(source.id, copy.id);
        pasted.push_back(copy.id);
        if (context_.canvas_log)
            context_.canvas_log(QStringLiteral("Node added: ") + to_qstring(copy.title), {});
        copies.push_back(std::move(copy));
    }
    // Blocks go in before links, because the rules are asked about the new ids and the links refer
    // to them.
    state->add_nodes(copies);
    int link_count = 0;
    CanvasEditRules rules = _edit_rules();
    for (const Link& source : _link_clipboard) {
        const auto from = new_ids.find(source.source_node_id);
        const auto to = new_ids.find(source.target_node_id);
        // An end can be missing here when a selected id had no record at the time of copying: its
        // link was taken, but no block was.
        if (from == new_ids.end() || to == new_ids.end()) continue;
        // The rules are asked again for the copies. A refused link is left out without a message
        // of its own, and the logged link count covers just those added.
        if (!rules.can_connect(from->second, source.source_port, to->second, source.target_port))
            continue;
        Link link;
        link.id = to_std_string(new_record_id());
        link.source_node_id = from->second;
        link.source_port = source.source_port;
        link.target_node_id = to->second;
        link.target_port = source.target_port;
        // Only the two ports carry over from the copied link. The new one starts active, even if
        // the original was commented.
        link.commented = false;
        state->add_link(link);
        ++link_count;
    }
    // The scene draws the pasted blocks when the batch ends.
    changes.reset();
    context_.scene->select_nodes(pasted);
    // Pasting on another sheet resets the serial. After a copy on sheet A, pasting on A, then on
    // B, then on A again puts the last paste one step from the originals, not two.
    _paste_serial = _clipboard_source_sheet == target_sheet ? _paste_serial + 1 : 0;
    context_.log_tr(
        "log_pasted", std::nullopt,
        {{QStringLiteral("blocks"), int(pasted.size())}, {QStringLiteral("links"), link_count}});
}

// ---- lock and comment ----

void EditingController::set_selected_blocks_locked(bool locked) {
    if (!_editing_ready()) return;
    const std::vector<std::string> ids = _selection().nodes;
    if (ids.empty()) {
        context_.log_tr("log_no_blocks_for_lock");
        return;
    }
    int changed = 0;
    for (const std::string& id : ids) {
        const Node* node = project_state()->get_node(id);
        // Blocks already in the wanted state are skipped, so they add no undo entry and are not
        // counted in the message.
        if (!node || node->locked == locked) continue;
        Node after = *node;
        after.locked = locked;
        // Each block becomes its own undo command here, unlike the comment and port log edits,
        // which share a macro.
        undo_stack()->push(new EditNodeCommand(project_state(), *node, std::move(after)));
        ++changed;
    }
    if (changed > 0) {
        context_.log_tr("log_lock_changed", std::nullopt, {{QStringLiteral("count"), changed}});
    } else {
        context_.log_tr("log_lock_unchanged");
    }
}

// Pushes the before/after pairs as one undo step and returns how many there were. The pairs are
// moved into the commands, so the caller has to take what it needs from them first.
int EditingController::_push_node_edits(const QString& macro_text,
                                        std::vector<std::pair<Node, Node>> edits) {
    // Without this test an empty macro would be left on the undo stack as a step that changes
    // nothing.
    if (edits.empty()) return 0;
    // The order of these three matters on the way out: the macro closes first, then the change
    // batch, then the lookup batch.
    const LookupBatch batch;
    const ProjectState::ChangeBatch changes(project_state());
    const UndoMacro macro(undo_stack(), macro_text);
    for (auto& [before, after] : edits)
        undo_stack()->push(
            new EditNodeCommand(project_state(), std::move(before), std::move(after)));
    return int(edits.size());
}

void EditingController::set_selected_blocks_commented(bool commented) {
    if (!_editing_ready()) return;
    const std::vector<std::string> ids = _selection().nodes;
    if (ids.empty()) {
        context_.log_tr("log_no_blocks_for_comment");
        return;
    }
    std::vector<std::pair<Node, Node>> edits;
    for (const std::string& id : ids) {
        const Node* node = project_state()->get_node(id);
        // All edits are collected before the first one is pushed, so no record pointer is used
        // after the project has started to change. The lock is not consulted: locked blocks can be
        // commented too.
        if (!node || node->commented == commented) continue;
        Node after = *node;
        after.commented = commented;
        edits.emplace_back(*node, std::move(after));
    }
    const int changed = _push_node_edits(
        context_.tr_text(commented ? "undo_block_comment_on" : "undo_block_comment_off"),
        std::move(edits));
    if (changed > 0) {
        context_.log_tr("log_comment_changed", std::nullopt, {{QStringLiteral("count"), changed}});
    } else {
        context_.log_tr("log_comment_unchanged");
    }
}

// Works on the ids it is given, not on the scene's selection. Ids with no record, and links
// already in the wanted state, are skipped.
void EditingController::set_selected_links_commented(const CanvasIds& link_ids, bool commented) {
    if (link_ids.empty()) {
        context_.log_tr("log_no_links_for_comment");
        return;
    }
    if (!_editing_ready()) return;
    std::vector<std::pair<Link, Link>> edits;
    for (const std::string& id : link_ids) {
        const Link* link = project_state()->get_link(id);
        if (!link || link->commented == commented) continue;
        Link after = *link;
        after.commented = commented;
        edits.emplace_back(*link, std::move(after));
    }
    if (!edits.empty()) {
        // The inner scope closes the macro before the result is logged.
        const UndoMacro macro(undo_stack(), context_.tr_text(commented ? "undo_link_comment_on"
                                                                       : "undo_link_comment_off"));
        for (auto& [before, after] : edits)
            undo_stack()->push(
                new EditLinkCommand(project_state(), std::move(before), std::move(after)));
    }
    // The pairs have been moved from by now, but the vector still has its length, which is the
    // number of links changed.
    if (!edits.empty()) {
        context_.log_tr("log_link_comment_changed", std::nullopt,
                        {{QStringLiteral("count"), int(edits.size())}});
    } else {
        context_.log_tr("log_link_comment_unchanged");
    }
}

// Links and blocks are decided separately, each kind by its own state, and end up as separate undo
// steps. The selection is copied once at the start, so changing the links cannot alter which
// blocks are handled.
void EditingController::toggle_selection_commented() {
    if (!_editing_ready()) return;
    const CanvasScene::SelectedIds selection = _selection();
    const std::vector<std::string>& link_ids = selection.links;
    const std::vector<std::string>& node_ids = selection.nodes;
    if (link_ids.empty() && node_ids.empty()) {
        context_.log_tr("log_no_selection_for_comment");
        return;
    }
    if (!link_ids.empty()) {
        const bool any_active = std::any_of(link_ids.begin(), link_ids.end(), [&](const auto& id) {
            const Link* link = project_state()->get_link(id);
            return link && !link->commented;
        });
        set_selected_links_commented(link_ids, any_active);
    }
    if (!node_ids.empty()) {
        // One active block is enough for all to be commented; only a fully commented selection is
        // switched back. With one of two blocks commented, the first toggle comments the other as
        // well and the second activates both.
        const bool any_active = std::any_of(node_ids.begin(), node_ids.end(), [&](const auto& id) {
            const Node* node = project_state()->get_node(id);
            return node && !node->commented;
        });
        set_selected_blocks_commented(any_active);
    }
}

// ---- port logs ----

CanvasIds EditingController::_port_log_eligible_node_ids(const CanvasIds& node_ids) const {
    // Locked blocks and unknown ids are left out, and the order is kept. With no project the list
    // is empty, so both menu queries answer false.
    CanvasIds eligible;
    const ProjectState* state = project_state();
    if (!state) return eligible;
    for (const std::string& id : node_ids) {
        const Node* node = state->get_node(id);
        if (node && !node->locked) eligible.push_back(id);
    }
    return eligible;
}

// Goes by the ports the block has now, so a flag stored under another name does not make it count
// as logged.
bool EditingController::_node_has_any_port_log(const Node& node) {
    return std::any_of(node.inputs.begin(), node.inputs.end(),
                       [&](const std::string& port) { return flag_on(node.log_inputs, port); }) ||
           std::any_of(node.outputs.begin(), node.outputs.end(),
                       [&](const std::string& port) { return flag_on(node.log_outputs, port); });
}

bool EditingController::canvas_port_log_menu_eligible(const CanvasIds& node_ids) const {
    return !_port_log_eligible_node_ids(node_ids).empty();
}

bool EditingController::canvas_port_log_menu_checked(const CanvasIds& node_ids) const {
    const CanvasIds eligible = _port_log_eligible_node_ids(node_ids);
    if (eligible.empty()) return false;
    // Checked means that each eligible block logs at least one port, not that it logs all of them.
    // The dereference relies on the filter above having just found these ids in the same project.
    return std::all_of(eligible.begin(), eligible.end(), [&](const std::string& id) {
        return _node_has_any_port_log(*project_state()->get_node(id));
    });
}

// Applies the flags to whatever ids it gets, without looking at locks; filtering is up to the
// caller. Returns the ids of the blocks whose flags did change.
std::vector<std::string> EditingController::_apply_port_log_flags(const CanvasIds& node_ids,
                                                                  bool enabled,
                                                                  const QString& macro_text) {
    const LookupBatch batch;
    std::vector<std::pair<Node, Node>> edits;
    std::vector<std::string> changed_ids;
    const ModuleStore& store = *context_.module_store;
    for (const std::string& id : node_ids) {
        const Node* node = project_state()->get_node(id);
        if (!node) continue;
        std::optional<Node> changed = node_with_port_log_flags(*node, enabled, store);
        if (!changed) continue;
        changed_ids.push_back(id);
        edits.emplace_back(*node, std::move(*changed));
    }
    // The edits have to be pushed before the worker is told, because the sync reads the flags back
    // from the stored blocks.
    _push_node_edits(macro_text, std::move(edits));
    for (const std::string& id : changed_ids) _sync_running_worker_port_log(id);
    return changed_ids;
}

void EditingController::toggle_selected_nodes_port_log(const CanvasIds& node_ids) {
    if (!_editing_ready()) return;
    const CanvasIds eligible = _port_log_eligible_node_ids(node_ids);
    if (eligible.empty()) return;
    // Takes the opposite of the menu's check mark. If block A logs one of its three ports and
    // block B none, the mark is off, so every port of both is switched on; the next toggle
    // switches them all off.
    const bool enabled = !canvas_port_log_menu_checked(eligible);
    _apply_port_log_flags(eligible, enabled, context_.tr_text("undo_port_log_toggle"));
}

// Covers the blocks of all sheets, locked ones included, because the ids do not pass through the
// eligibility filter.
void EditingController::set_all_project_port_logs(bool enabled) {
    if (!_editing_ready()) return;
    CanvasIds ids;
    ids.reserve(project_state()->project.nodes.size());
    for (const Node& node : project_state()->project.nodes) ids.push_back(node.id);
    if (ids.empty()) return;
    const std::vector<std::string> changed = _apply_port_log_flags(
        ids, enabled, context_.tr_text(enabled ? "undo_port_log_all_on" : "undo_port_log_all_off"));
    if (changed.empty()) return;
    context_.log_tr(enabled ? "log_link_logs_enabled" : "log_link_logs_disabled", std::nullopt,
                    {{QStringLiteral("count"), int(changed.size())}});
}

// Hands the stored flags of one block to the worker of a running program. With no running worker
// or no such block it does nothing.
void EditingController::_sync_running_worker_port_log(const std::string& node_id) {
    RuntimeWorker* worker = context_.runs->running_worker();
    if (!worker) return;
    const ProjectState* state = project_state();
    const Node* node = state ? state->get_node(node_id) : nullptr;
    if (!node) return;
    worker->apply_port_log_flags(node_id, node->log_inputs, node->log_outputs);
    worker->apply_store_in_db_flags(node_id, node->store_in_db);
}

// ---- library ----

void EditingController::add_block_from_library(const QString& library_name,
                                               const QPointF& scene_point) {
    if (!_editing_ready()) return;
    // Stays empty if creating the block throws. The dereference further down relies on the early
    // return on failure.
    std::optional<Node> node;
    const std::optional<std::string> failure = catch_failure(
        [&] { node = _edit_rules().create_node_model(to_std_string(library_name), scene_point); },
        "unknown error");
    if (failure) {
        context_.shell->log(to_qstring(*failure));
        return;
    }
    undo_stack()->push(new AddNodeCommand(project_state(), std::move(*node), context_.canvas_log));
}

bool EditingController::canvas_library_update_menu_eligible(const CanvasIds& node_ids) const {
    if (node_ids.size() != 1 || !project_state() || !context_.scene) return false;
    const Node* node = project_state()->get_node(node_ids.front());
    return node && resolve_library_name_for_node(*node, *context_.module_store).has_value();
}

// The ids only have to be non-empty; the search then covers every block of the project and stops
// at the first with a library match. The lookup object is built once and serves the whole scan.
bool EditingController::canvas_all_library_update_menu_eligible(const CanvasIds& node_ids) const {
    if (node_ids.empty() || !project_state() || !context_.scene) return false;
    const LookupBatch batch;
    const LibraryNameLookup lookup(*context_.module_store);
    const std::vector<Node>& nodes = project_state()->project.nodes;
    return std::any_of(nodes.begin(), nodes.end(), [&](const Node& node) {
        return lookup.resolve_library_name_for_node(node).has_value();
    });
}

void EditingController::_on_update_node_from_library_request(const std::string& node_id) {
    if (!_editing_ready()) return;
    std::optional<std::pair<std::string, int>> result;
    const std::optional<std::string> failure = catch_failure(
        [&] {
            // The templates are reloaded first, so that the update works from their current
            // contents.
            reload_custom_library_templates();
            result = update_node_from_library(*project_state(), *context_.module_store, node_id);
        },
        "unknown error");
    // A thrown error is logged and then also falls through to the box below, since the result
    // stayed empty. A block that could not be updated without an error shows the box alone.
    if (failure) context_.shell->log(to_qstring(*failure));
    if (result) {
        context_.log_tr("log_block_updated_from_library", LogCategory::SYSTEM,
                        {{QStringLiteral("name"), to_qstring(result->first)},
                         {QStringLiteral("count"), result->second}});
        return;
    }
    info_box(context_.window, context_.tr_text("dlg_update_from_library_title"),
             context_.tr_text("dlg_update_from_library_fail"));
}

void EditingController::_on_update_all_nodes_from_library_request() {
    if (!_editing_ready()) return;
    int count = 0;
    const std::optional<std::string> failure = catch_failure(
        [&] {
            reload_custom_library_templates();
            count = update_all_nodes_from_library(*project_state(), *context_.module_store).first;
        },
        "unknown error");
    // If the update throws, the count is still 0, so the error is logged and the box appears as
    // well. A run that changed nothing shows only the box.
    if (failure) context_.shell->log(to_qstring(*failure));
    if (count > 0) {
        context_.log_tr("log_all_blocks_updated_from_library", LogCategory::SYSTEM,
                        {{QStringLiteral("count"), count}});
        return;
    }
    info_box(context_.window, context_.tr_text("ctx_update_all_from_library"),
             context_.tr_text("dlg_update_all_from_library_fail"));
}

// ---- block editor and properties ----

void EditingController::edit_node(const QString& node_id) {
    if (!_editing_ready()) return;
    ProjectState* state = project_state();
    const std::string id = to_std_string(node_id);
    const Node* stored = state->get_node(id);
    if (!stored) return;
    if (stored->locked) {
        info_box(context_.window, context_.tr_text("dlg_locked_title"),
                 context_.tr_text("dlg_locked_text"));
        return;
    }
    // A copy is needed because the project may change while the dialog is open, which could leave
    // the stored pointer dangling. It also becomes the before state of the undo command.
    const Node before = *stored;
    std::set<std::string> reserved;
    for (const Node& node : state->project.nodes) {
        // The block's own title is not reserved, so the editor can keep it unchanged.
        if (node.id != id) reserved.insert(node.title);
    }
    std::optional<Node> edited = edit_node_with_dialog(
        before, reserved, context_.window, to_std_string(context_.shell->language()), std::nullopt,
        [this](const Node& node) { emit help_for_node_requested(node); });
    if (!edited) return;
    // The editor ran its own event loop: the block must still be there, in the same document.
    if (project_state() != state || !state->get_node(id) || !_editing_ready()) return;
    // Fills in a blank library source. The name is looked up on the block as it was before the
    // edit, so the changes made in the dialog cannot affect the match.
    if (py::strip(edited->library_source_id.value_or(std::string())).empty()) {
        if (std::optional<std::string> name =
                resolve_library_name_for_node(before, *context_.module_store))
            edited->library_source_id = std::move(*name);
    }
    // Read here because the next line moves the edited block into the command.
    const QString title = to_qstring(edited->title);
    undo_stack()->push(new EditNodeCommand(project_state(), before, std::move(*edited)));
    context_.log_tr("log_block_changed", std::nullopt, {{QStringLiteral("title"), title}});
    context_.scene->update_gate_partner_highlights_from_selection();
    _sync_running_worker_port_log(id);
}

void EditingController::on_properties_changed(const Json& properties) {
    const QVariantMap data = json_to_qvariant(properties).toMap();
    if (!_editing_ready()) return;
    const std::vector<std::string> ids = _selection().nodes;
    // Property edits apply to a single selected block; with none or several selected they are
    // ignored.
    if (ids.size() != 1) return;
    const Node* stored = project_state()->get_node(ids.front());
    if (!stored) return;
    if (stored->locked) {
        context_.log_tr("log_block_locked_no_edit");
        return;
    }
    Node edited = *stored;
    const QVariant params = data.value(QStringLiteral("params"));
    // A params map replaces the whole set, and keys it lacks are dropped. Without one, only
    // address, port and note are written, as strings, and the other parameters stay; any of the
    // three that is absent from the data becomes an empty string.
    if (params.metaType().id() == QMetaType::QVariantMap) {
        edited.params = params_from_map(params.toMap(), stored->params);
    } else {
        if (!edited.params.is_object()) edited.params = Json::object();
        for (const char* key : {"address", "port", "note"})
            edited.params[key] = to_std_string(data.value(QString::fromLatin1(key)).toString());
    }
    const QString title = data.value(QStringLiteral("title")).toString();
    // An empty title is ignored, so the block keeps the one it has.
    if (!title.isEmpty()) edited.title = to_std_string(title);
    // Sidebar changes that leave the block equal add no undo step.
    if (edited == *stored) return;
    undo_stack()->push(new EditNodeCommand(project_state(), *stored, edited));
    context_.log_tr("log_properties_updated", std::nullopt,
                    {{QStringLiteral("title"), to_qstring(edited.title)}});
}

// ---- selection display ----

void EditingController::on_canvas_selection_changed() {
    // Skipped while a hold is active; the end of the last hold calls this method again.
    if (_selection_display_holds > 0) return;
    if (!context_.scene || !context_.scene->_qt_alive()) return;
    // One read of the selection serves the highlights, the label and the sidebar.
    const CanvasScene::SelectedIds selection = _selection();
    context_.scene->update_gate_partner_highlights(selection.nodes);
    _show_selection(selection);
}

void EditingController::_show_selection(const CanvasScene::SelectedIds& selection) {
    auto show_label = [this](const QString& text) { emit selection_text_changed(text); };
    auto counted = [this](const char* key, std::size_t n) {
        return fill_window_text(context_.tr_text(key), {{QStringLiteral("n"), qulonglong(n)}});
    };
    const std::vector<std::string>& link_ids = selection.links;
    // Links take precedence over blocks. With several links selected the label gives their number,
    // while the sidebar and the signal get only the first.
    if (!link_ids.empty()) {
        show_label(link_ids.size() > 1 ? counted("selection_links_many", link_ids.size())
                                       : counted("selection_link", 1));
        if (context_.sidebar) {
            context_.sidebar->set_link_data(
                to_std_string(link_endpoint_summary(*project_state(), link_ids.front())),
                link_ids.front());
        }
        emit link_selected(to_qstring(link_ids.front()));
        return;
    }
    const std::vector<std::string>& node_ids = selection.nodes;
    // Null when no block or several are selected, and also when the one selected id has no record.
    // That last case is shown like an empty selection, and in all three the sidebar is cleared.
    const Node* node = node_ids.size() == 1 && project_state()
                           ? project_state()->get_node(node_ids.front())
                           : nullptr;
    if (!node) {
        show_label(node_ids.size() > 1 ? counted("selection_blocks_many", node_ids.size())
                                       : context_.tr_text("selection_none"));
        if (context_.sidebar) context_.sidebar->set_node_data(std::nullopt);
        return;
    }
    show_label(fill_window_text(context_.tr_text("selection_block"),
                                {{QStringLiteral("title"), to_qstring(node->title)}}));
    if (!context_.sidebar) return;
    // The three sets are merged into one, so a key named by more than one appears once. The keys
    // are sent beside the full params rather than cut out of them.
    std::set<std::string> hidden = editor_hidden_gate_param_keys(*node);
    hidden.merge(editor_hidden_module_param_keys(*node));
    hidden.merge(editor_hidden_module_instance_param_keys(*node, *context_.module_store));
    Json hidden_keys = Json::array();
    for (const std::string& key : hidden) hidden_keys.push_back(key);
    context_.sidebar->set_node_data(Json{
        {"title", node->title},
        {"params", node->params},
        {"hidden_param_keys", std::move(hidden_keys)},
    });
}

namespace {

// The fields of a block that the label, the sidebar and a link's summary (with its port types)
// show.
constexpr unsigned SHOWN_NODE_FIELDS =
    static_cast<unsigned>(NodeField::title) | static_cast<unsigned>(NodeField::block_type) |
    static_cast<unsigned>(NodeField::params) | static_cast<unsigned>(NodeField::ports) |
    static_cast<unsigned>(NodeField::port_settings) |
    static_cast<unsigned>(NodeField::library_source);

}  // namespace

// What the selection display shows: the selected blocks and links, the blocks at the ends of
// the links, and the Gate partners of the blocks, which any block's parameters may change; the
// partners are looked for again only then.
void EditingController::on_scene_followed(const ProjectChanges& changes) {
    // A loaded document or a change of sheets can affect anything shown, so the records are not
    // examined one by one.
    if (changes.loaded || changes.sheets) return on_canvas_selection_changed();
    const ProjectState* state = project_state();
    // Nothing is lost by leaving during a hold, because its end refreshes the whole display.
    if (_selection_display_holds > 0 || !state || !context_.scene->_qt_alive()) return;
    const CanvasScene::SelectedIds selection = _selection();
    if (selection.nodes.empty() && selection.links.empty()) return;
    // The views point into the selection above and into the project's link records. Both stay
    // unchanged while the sets are in use, so no strings need copying.
    std::unordered_set<std::string_view> nodes(selection.nodes.begin(), selection.nodes.end());
    const std::unordered_set<std::string_view> links(selection.links.begin(),
                                                     selection.links.end());
    for (const std::string& id : selection.links) {
        if (const Link* link = state->get_link(id)) {
            nodes.insert(link->source_node_id);
            nodes.insert(link->target_node_id);
        }
    }
    bool shown = false;
    for (const RecordChange& change : changes.records) {
        // The parameter named shown is the set of ids to test against and hides the outer flag
        // inside the lambda.
        const auto touches = [&change](const std::unordered_set<std::string_view>& shown) {
            return std::any_of(change.ids.begin(), change.ids.end(),
                               [&shown](const std::string& id) { return shown.count(id) > 0; });
        };
        if (change.record == RecordKind::node) {
            const bool added_or_removed = change.change != ChangeKind::changed;
            const bool gate_fields =
                change.has(NodeField::params) || change.has(NodeField::library_source);
            // With a block selected, adding or removing any block, or changing its params or
            // library source, can alter the partners, so highlights and display are both redone
            // and the rest of the list need not be read.
            if (!selection.nodes.empty() && (added_or_removed || gate_fields))
                return on_canvas_selection_changed();
            // Other changes count only for a block on display and a field in the mask. With a link
            // from A to B selected, a new title on A redraws the display, while the same change on
            // an unconnected block C does not.
            shown = shown || (touches(nodes) && (change.fields & SHOWN_NODE_FIELDS) != 0);
        } else if (change.record == RecordKind::link) {
            shown = shown || touches(links);
        }
    }
    // Redraws the label and sidebar at most once for the whole list of changes, without a new
    // search for partners.
    if (shown) _show_selection(selection);
}

// ---- the annotation tools ----

void EditingController::_on_annotate_rect_triggered(bool checked) {
    append_log_line(
        std::string("annotation: toolbar rect triggered checked=") + (checked ? "True" : "False"),
        DiagnosticsLevel::Debug);
    _start_annotation_tool(checked, QStringLiteral("rect"), context_.chrome->action_annotate_text,
                           "status_annotate_rect");
}

void EditingController::_on_annotate_text_triggered(bool checked) {
    _start_annotation_tool(checked, QStringLiteral("text"), context_.chrome->action_annotate_rect,
                           "status_annotate_text");
}

// Shared by both tools. Each caller passes the other tool's action, so that at most one of the two
// buttons stays checked.
void EditingController::_start_annotation_tool(bool checked, const QString& mode, QAction* other,
                                               const char* status_key) {
    CanvasView* view = context_.view;
    if (!checked) {
        view->set_annotation_mode(QString());
        return;
    }
    if (other) {
        // Signals are blocked so that unchecking the other button is not reported as a change of
        // its own.
        const QSignalBlocker blocker(other);
        other->setChecked(false);
    }
    view->set_annotation_mode(mode);
    context_.status->showMessage(context_.tr_text(status_key), 5000);
    // The zero timer waits for the event loop, so the view takes the focus after the current click
    // has been dealt with. The view is also the timer's context object, so the call is dropped if
    // the view is destroyed first.
    QTimer::singleShot(0, view, [view] { view->setFocus(); });
}

// Brings the buttons and the cursor back in line once annotation mode has ended. Both buttons are
// unchecked because it is not known here which tool was active, and with signals blocked, as in
// _start_annotation_tool.
void EditingController::_on_annotation_exited() {
    for (QAction* action :
         {context_.chrome->action_annotate_rect, context_.chrome->action_annotate_text}) {
        if (!action) continue;
        const QSignalBlocker blocker(action);
        action->setChecked(false);
    }
    context_.view->_apply_annotation_cursor(false);
}

}  // namespace orvs
