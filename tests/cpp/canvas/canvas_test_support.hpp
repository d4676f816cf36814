/*
 * Lets canvas tests run without a real window and compare what happened as plain text. The fixture
 * puts a document state, an undo stack and a scene together, with the scene pointing at that same
 * state and stack, so an edit made through one can be read back from the others. Log lines and
 * host calls are kept in lists in the order they arrive and are turned into strings for
 * comparison. A test builds records with the small builders, passes them to the fixture's load,
 * acts on the scene, and then reads the document, the stack and the log.
 */
#pragma once

// Stand-ins for the window around the canvas: a log sink and a view host that records what
// it receives, a document with its scene and undo stack, and small record builders.

#include <QApplication>
#include <QGraphicsView>
#include <QMouseEvent>
#include <QStringList>
#include <QUndoStack>
#include <QVariantMap>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "blocks/module_store.hpp"
#include "canvas/canvas_host.hpp"
#include "canvas/canvas_scene.hpp"
#include "canvas/node_item.hpp"
#include "canvas/project_state.hpp"
#include "canvas/run_marks.hpp"
#include "canvas/view_setup.hpp"

namespace orvs::testing {

struct LogLine {
    QString message;
    QVariantMap values;
};

// Keeps log lines in arrival order. The function from fn() holds a pointer to this object, so the
// log must stay in place and outlive whatever calls that function.
class RecordingLog {
public:
    SceneLogFn fn() {
        return [this](const QString& message, const QVariantMap& values) {
            lines.push_back({message, values});
        };
    }
    // "message" or "message count=2" per line.
    QStringList rendered() const {
        QStringList out;
        for (const LogLine& line : lines) {
            QString text = line.message;
            // QVariantMap iterates in key order, so the rendered text does not depend on the order
            // in which the values were put in.
            for (auto it = line.values.begin(); it != line.values.end(); ++it)
                text += QStringLiteral(" %1=%2").arg(it.key(), it.value().toString());
            out << text;
        }
        return out;
    }
    std::vector<LogLine> lines;
};

// A host of the view whose every operation records its name and arguments; the groups in
// `left_out` are not offered.
class RecordingHost : public CanvasHost {
public:
    // With left_out empty each group is offered; a test names the groups to refuse.
    bool offers(CanvasHostGroup group) const override { return !left_out.count(group); }
    void delete_selected() override { calls << "on_delete_selected"; }
    void drop_block(const QString& name, const QPointF& p) override {
        calls << QStringLiteral("on_drop_block %1 %2,%3").arg(name).arg(p.x()).arg(p.y());
    }
    void copy_selected() override { calls << "on_copy_selected"; }
    void paste_nodes(const QPointF& p) override {
        calls << QStringLiteral("on_paste_nodes %1,%2").arg(p.x()).arg(p.y());
    }
    void toggle_lock_selected(bool on) override {
        // The flag is printed as a number: 1 for on and 0 for off.
        calls << QStringLiteral("on_toggle_lock_selected %1").arg(on);
    }
    void toggle_comment_selected(bool on) override {
        calls << QStringLiteral("on_toggle_comment_selected %1").arg(on);
    }
    // The const questions are recorded without the "on_" prefix of the actions, so a test can tell
    // the menu asking from the menu acting.
    bool port_log_menu_eligible(const CanvasIds& ids) const override {
        return asked("port_log_menu_eligible ", ids);
    }
    bool port_log_menu_checked(const CanvasIds& ids) const override {
        return asked("port_log_menu_checked ", ids);
    }
    void toggle_port_log(const CanvasIds& ids) override {
        calls << "on_toggle_port_log " + ids_text(ids);
    }
    void set_all_port_logs(bool on) override {
        calls << QStringLiteral("on_set_all_port_logs %1").arg(on);
    }
    void add_node_to_library(const std::string& id) override {
        calls << "on_add_node_to_library " + QString::fromStdString(id);
    }
    void update_node_from_library(const std::string& id) override {
        calls << "on_update_node_from_library " + QString::fromStdString(id);
    }
    bool library_update_menu_eligible(const CanvasIds& ids) const override {
        return asked("library_update_menu_eligible ", ids);
    }
    void update_all_nodes_from_library() override { calls << "on_update_all_nodes_from_library"; }
    bool all_library_update_menu_eligible(const CanvasIds& ids) const override {
        return asked("all_library_update_menu_eligible ", ids);
    }
    void external_project_urls_dropped(const QStringList& paths) override {
        calls << "on_external_project_urls_dropped " + paths.join(',');
    }
    void open_link_inject(const std::string& id) override {
        calls << "on_open_link_inject " + QString::fromStdString(id);
    }
    void show_linked_blocks(const std::string& id) override {
        calls << "on_show_linked_blocks " + QString::fromStdString(id);
    }
    void toggle_link_comment(const CanvasIds& ids, bool on) override {
        calls << QStringLiteral("on_toggle_link_comment %1 %2").arg(ids_text(ids)).arg(on);
    }
    void quick_toggle_comment() override { calls << "on_quick_toggle_comment"; }

    // Every optional group left out.
    void leave_out_all_groups() {
        // The groups are listed by hand, so a new enumerator is left out only once it is added
        // here.
        for (CanvasHostGroup group : {CanvasHostGroup::all_port_logs, CanvasHostGroup::library,
                                      CanvasHostGroup::project_drop, CanvasHostGroup::link_inject,
                                      CanvasHostGroup::linked_blocks, CanvasHostGroup::link_comment,
                                      CanvasHostGroup::quick_comment})
            left_out.insert(group);
    }

    // Mutable because the const questions append to it as well as the actions.
    mutable QStringList calls;
    // One reply for all the questions, eligible and checked alike; set it before the menu is
    // built.
    bool answer = true;
    std::set<CanvasHostGroup> left_out;

private:
    // Inside the class this hides the free function of the same name further down, which takes a
    // vector of strings.
    static QString ids_text(const CanvasIds& ids) {
        QStringList parts;
        for (const std::string& id : ids) parts << QString::fromStdString(id);
        return parts.join(',');
    }
    // Records the question before answering it. The question text brings its own trailing space,
    // so ids a and b give "port_log_menu_checked a,b".
    bool asked(const char* question, const CanvasIds& ids) const {
        calls << QString::fromLatin1(question) + ids_text(ids);
        return answer;
    }
};

// A mouse event of that type sent to the widget at a point in its coordinates.
inline void send_mouse(QWidget* target, QEvent::Type type, Qt::MouseButton button,
                       Qt::MouseButtons buttons, const QPoint& pos,
                       Qt::KeyboardModifiers mods = {}) {
    // sendEvent delivers before it returns, so the event can live on the stack and its effects are
    // visible to the next line of the test. The global position is derived from the local one,
    // which keeps the two consistent for handlers that read either.
    QMouseEvent event(type, QPointF(pos), target->mapToGlobal(QPointF(pos)), button, buttons, mods);
    QApplication::sendEvent(target, &event);
}

// The ids joined with commas.
inline QString ids_text(const std::vector<std::string>& ids) {
    QStringList parts;
    for (const std::string& id : ids) parts << QString::fromStdString(id);
    return parts.join(',');
}

// The id doubles as the title. The default ports, in_1 and out_1, are the ones make_link connects
// by default, so two default nodes can be linked by naming their ids alone.
inline Node make_node(const std::string& id, double x, double y,
                      std::vector<std::string> inputs = {"in_1"},
                      std::vector<std::string> outputs = {"out_1"},
                      const std::string& sheet = "List_1", const std::string& type = "init") {
    Node node;
    node.id = id;
    node.title = id;
    node.block_type = type;
    node.x = x;
    node.y = y;
    node.inputs = std::move(inputs);
    node.outputs = std::move(outputs);
    node.sheet_name = sheet;
    return node;
}

// Only the ids are filled in; nothing checks that the nodes or ports exist, so the project has to
// contain both ends.
inline Link make_link(const std::string& id, const std::string& source, const std::string& target,
                      const std::string& source_port = "out_1",
                      const std::string& target_port = "in_1") {
    Link link;
    link.id = id;
    link.source_node_id = source;
    link.target_node_id = target;
    link.source_port = source_port;
    link.target_port = target_port;
    return link;
}

// Turns a bit mask into names joined with a plus sign: bit 0 is the first name of the record kind,
// so for a node the mask 5 (bits 0 and 2) gives "position+block_type". A mask equal to EVERY_FIELD
// gives no names, which prints a whole-record change as "node~ a".
inline QString field_names(RecordKind record, unsigned fields) {
    if (fields == EVERY_FIELD) return {};
    // The order of the names is the order of the bits, so a new field bit needs its name at the
    // same place. A bit beyond the end of the list prints nothing.
    static const std::vector<std::pair<RecordKind, std::vector<const char*>>> names = {
        {RecordKind::node,
         {"position", "title", "block_type", "params", "ports", "port_settings", "code", "locked",
          "commented", "library_source", "sheet"}},
        {RecordKind::link, {"ends", "commented"}},
        {RecordKind::annotation, {"geometry", "text", "other"}},
    };
    QStringList out;
    for (const auto& [kind, bits] : names) {
        if (kind != record) continue;
        for (std::size_t i = 0; i < bits.size(); ++i)
            if (fields & (1u << i)) out << bits[i];
    }
    return out.join('+');
}

// "node+ a,b" (added), "link- ab" (removed), "node~title a" (changed, with its fields),
// "sheets", "loaded", in the order announced.
inline QString changes_text(const ProjectChanges& changes) {
    // The two flags come first, loaded before sheets, and the records follow in the order they are
    // stored. A load followed by two added nodes reads "loaded | node+ a,b".
    QStringList parts;
    if (changes.loaded) parts << "loaded";
    if (changes.sheets) parts << "sheets";
    for (const RecordChange& change : changes.records) {
        const char* kind = change.record == RecordKind::node   ? "node"
                           : change.record == RecordKind::link ? "link"
                                                               : "annotation";
        const char* sign = change.change == ChangeKind::added     ? "+"
                           : change.change == ChangeKind::removed ? "-"
                                                                  : "~";
        QStringList ids;
        for (const std::string& id : change.ids) ids << QString::fromStdString(id);
        // Field names appear only for a change; for an added or removed record the sign is
        // followed directly by the blank and the ids.
        parts << QString::fromLatin1(kind) + sign +
                     (change.change == ChangeKind::changed
                          ? field_names(change.record, change.fields)
                          : QString()) +
                     ' ' + ids.join(',');
    }
    return parts.join(" | ");
}

// "dirty:true", "records[...]", "changed", in the order the signals arrived.

// One open document shown on a scene, as the window wires them.
struct CanvasFixture {
    // Members are built in the order they are declared, not in the order written here: the log,
    // store, state and stack must exist before the scene takes them, and the marks need the scene.
    // Destruction runs the other way, so the scene goes while the state and stack it points to are
    // still alive. Keep that order when adding a member.
    explicit CanvasFixture(
        std::shared_ptr<const ModuleStore> module_store = std::make_shared<EmptyModuleStore>())
        : store(std::move(module_store)), scene(&state, &stack, log.fn(), store) {}

    RecordingLog log;
    std::shared_ptr<const ModuleStore> store;
    ProjectState state;
    QUndoStack stack;
    CanvasScene scene;
    RunMarks marks{&scene};

    // The editing rules over the document; new blocks go on the shown sheet.
    CanvasEditRules rules() {
        // Built anew on each call with the sheet shown at that moment, so ask again after
        // switching sheets.
        CanvasEditRules made(store, log.fn());
        made.set_project_state(&state);
        made.set_active_sheet(scene.active_sheet_name().toStdString());
        return made;
    }

    // The order matters: records are migrated before the scene is built from them, and the active
    // sheet is set once the scene has been reloaded. The log is emptied last, so a test sees only
    // lines written after loading.
    void load(Project project) {
        state.set_project(std::move(project));
        state.migrate_loaded_records(*store);
        scene.reload();
        scene.set_active_sheet_name(QString::fromStdString(state._normalized_sheet_names().active));
        log.lines.clear();
    }
    // Gives a null pointer for an unknown id. Tests that use the result directly rely on the node
    // being in the loaded project.
    NodeItem* item(const std::string& id) const {
        const auto it = scene.node_items().find(id);
        return it == scene.node_items().end() ? nullptr : it->second;
    }
    ConnectionItem* link_item(const std::string& id) const {
        const auto it = scene.link_items().find(id);
        return it == scene.link_items().end() ? nullptr : it->second;
    }
};

}  // namespace orvs::testing
