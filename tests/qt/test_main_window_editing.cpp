// The window's canvas editing commands, driven through the shown canvas: keys and mouse on the
// view, library drops as drag events, the real block editor and message boxes answered with
// real clicks.

#include <QApplication>
#include <QDropEvent>
#include <QGraphicsView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QUndoStack>
#include <QtTest>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "canvas/canvas_scene.hpp"
#include "canvas/canvas_view.hpp"
#include "canvas/connection_item.hpp"
#include "canvas/node_item.hpp"
#include "canvas/project_state.hpp"
#include "canvas/undo_commands.hpp"
#include "core/app_state.hpp"
#include "models/qt_text.hpp"
#include "models/qt_variant_json.hpp"
#include "qt_test_support.hpp"
#include "storage/file_module_store.hpp"
#include "ui/block_editor.hpp"
#include "ui/bottom_log.hpp"
#include "ui/main_window.hpp"
#include "ui/right_sidebar.hpp"
#include "ui/window/documents_controller.hpp"
#include "ui/window/editing_controller.hpp"
#include "window_support.hpp"

using namespace orvs;
using orvs_test::answer_next_modal;

namespace {

// The sidebar calls the window makes, as the sidebar receives them.
class RecordingSidebar : public RightSidebar {
public:
    using RightSidebar::RightSidebar;
    // Records the call and does not pass it on to the base class, so the tests read what the
    // window sent and not what the widgets show. A call without a block is kept as an empty entry,
    // which lets a test tell "cleared" from "not called".
    void set_node_data(const std::optional<Json>& data) override {
        if (data)
            node_data.push_back(json_to_qvariant(*data).toMap());
        else
            node_data.push_back(std::nullopt);
    }
    // An absent summary stays absent, but an absent link id is stored as an empty string. Tests
    // that care about the difference have to look at the first member of the pair.
    void set_link_data(const std::optional<std::string>& summary,
                       const std::optional<std::string>& link_id) override {
        link_data.emplace_back(
            summary ? std::optional<QString>(to_qstring(*summary)) : std::nullopt,
            to_qstring(link_id.value_or(std::string())));
    }
    // One entry per call, newest last. Nothing clears the two lists between cases, so a test looks
    // at back() or compares the size with one it took earlier.
    std::vector<std::optional<QVariantMap>> node_data;
    std::vector<std::pair<std::optional<QString>, QString>> link_data;
};

// Filled by the factory while the window is being built, because the window makes the sidebar
// itself and the fixture would otherwise have no typed pointer to it. It owns nothing.
RecordingSidebar* last_sidebar = nullptr;

// A plain logic block whose title equals its id, so the tests can look for "A" in titles and
// labels alike. Only "enable" has a declared type; "in_1" has none until a test sets one.
Node block(const std::string& id, double x, double y, const std::string& sheet = "List_1") {
    Node node;
    node.id = id;
    node.title = id;
    node.block_type = "logic";
    node.x = x;
    node.y = y;
    node.inputs = {"enable", "in_1"};
    node.outputs = {"out_1"};
    node.input_types = {{"enable", "Int"}};
    node.sheet_name = sheet;
    return node;
}

// Joins the fixed ports that block() creates, out_1 to in_1, so both ends must be blocks with that
// port layout.
Link wire(const std::string& id, const std::string& from, const std::string& to,
          bool commented = false) {
    Link link;
    link.id = id;
    link.source_node_id = from;
    link.source_port = "out_1";
    link.target_node_id = to;
    link.target_port = "in_1";
    link.commented = commented;
    return link;
}

// The first sheet becomes the current one in the metadata, so the list of sheets must not be
// empty.
Project project_of(std::vector<Node> nodes, std::vector<Link> links = {},
                   const std::vector<std::string>& sheets = {"List_1"}) {
    Project project;
    project.nodes = std::move(nodes);
    project.links = std::move(links);
    project.meta["sheet_names"] = sheets;
    project.meta["sheet_name"] = sheets.front();
    return project;
}

}  // namespace

// The cases share one window, built in initTestCase. Each case calls load() before it checks
// anything, which replaces the project and empties the selection, the undo stack and the log, so
// no case relies on what the one before it left behind.
class MainWindowEditingTest : public QObject {
    Q_OBJECT

    std::unique_ptr<orvs_test::IsolatedUserFolders> folders_;
    std::unique_ptr<MainWindow> window_;
    // The sidebar belongs to the window; this pointer is valid only as long as window_ is.
    RecordingSidebar* sidebar_ = nullptr;

    MainWindow& window() { return *window_; }
    CanvasScene& scene() { return *window_->scene; }
    // A new block for the library entry, as a drop on the canvas makes it.
    Node new_block(const std::string& name, const QPointF& point) {
        // The rules object lives only for this call and works on the current project and the sheet
        // shown in the scene. The block is just returned: callers adjust it and put it into a
        // project with load().
        CanvasEditRules rules(std::make_shared<FileModuleStore>(), {});
        rules.set_project_state(&state());
        rules.set_active_sheet(scene().active_sheet_name().toStdString());
        return rules.create_node_model(name, point);
    }
    CanvasView& view() { return *window_->canvas; }
    ProjectState& state() { return *window_->documents()->project_state(); }
    QUndoStack& stack() { return *window_->documents()->undo_stack(); }

    // The project on the canvas of the shown window, nothing selected, the stack empty.
    void load(Project project, const QString& sheet = QStringLiteral("List_1")) {
        // The state gets the project first because the scene rebuilds its items from it in
        // reload().
        state().set_project(std::move(project));
        state().set_active_sheet_name(sheet);
        scene().reload();
        scene().set_active_sheet_name(sheet);
        // Commands left by the previous case refer to a project that is gone. An empty stack also
        // lets the tests compare count() with absolute numbers.
        stack().clear();
        scene().clearSelection();
        // Cleared after the project is in place, so that a test which expects an empty log sees
        // only lines from its own actions.
        window().bottom_log->log_output->clear();
        QCoreApplication::processEvents();
    }

    // The active sheet is held by both the project state and the scene, and both have to be set,
    // as load() does. The selection and the clipboard are not touched here.
    void show_sheet(const QString& sheet) {
        state().set_active_sheet_name(sheet);
        scene().set_active_sheet_name(sheet);
    }

    // Scrolling has to come before the mapping, since the viewport position of a block depends on
    // the scroll offset. A point taken earlier may be stale once another block has been brought
    // into view, so it is computed afresh for each click.
    QPoint viewport_point(const std::string& node_id) {
        NodeItem* item = scene().node_items().at(node_id);
        view().ensureVisible(item);
        return view().mapFromScene(item->sceneBoundingRect().center());
    }

    void click_block(const std::string& node_id, Qt::KeyboardModifiers modifiers = {}) {
        QTest::mouseClick(view().viewport(), Qt::LeftButton, modifiers, viewport_point(node_id));
    }

    // Selects through the items without the mouse, which also reaches links and annotations. Each
    // setSelected() changes the scene's selection separately, so the window may react to partial
    // selections on the way; the tests look at the final one. Blocks and links are looked up by id
    // and must have an item in the scene, while an unknown annotation id is simply not found.
    void select(const std::vector<std::string>& node_ids,
                const std::vector<std::string>& link_ids = {},
                const std::vector<std::string>& annotation_ids = {}) {
        scene().clearSelection();
        for (const std::string& id : node_ids) scene().node_items().at(id)->setSelected(true);
        for (const std::string& id : link_ids) scene().link_items().at(id)->setSelected(true);
        for (CanvasAnnotationItem* annotation : scene().annotations()._annotation_items()) {
            for (const std::string& id : annotation_ids)
                if (annotation->ann_id() == id) annotation->setSelected(true);
        }
    }

    void key(int k, Qt::KeyboardModifiers modifiers = {}) {
        // Focus may still be in another widget after the previous step, and the canvas commands
        // are meant to be driven from the view.
        view().setFocus();
        QTest::keyClick(&view(), Qt::Key(k), modifiers);
        // Delete and F3 run on the next turn of the event loop.
        QCoreApplication::processEvents();
        // A second pass gives a turn to whatever the deferred command posted while it ran.
        QCoreApplication::processEvents();
    }

    QStringList log_lines() {
        // Without SkipEmptyParts an empty log would split into one empty string, and the checks
        // for "no line" with isEmpty() would fail.
        return window().bottom_log->log_output->toPlainText().split('\n', Qt::SkipEmptyParts);
    }
    // Compares only the end of a line, so anything the log puts in front of the message does not
    // matter.
    bool logged(const QString& line) {
        for (const QString& shown : log_lines())
            if (shown.endsWith(line)) return true;
        return false;
    }

    // There is no check for a missing block: the id must be in the project. The reference points
    // into the project's own data, so fetch it again after an edit and do not keep it.
    const Node& node(const std::string& id) { return *state().get_node(id); }

    std::vector<const Node*> nodes_titled_like(const std::string& prefix) {
        std::vector<const Node*> out;
        for (const Node& n : state().project.nodes)
            if (n.title.rfind(prefix, 0) == 0 && n.title != prefix) out.push_back(&n);
        return out;
    }

    // Probes a 40-pixel grid from (10, 10), row by row, and returns the first point with no item
    // under it. The result depends on the current scroll position.
    QPoint free_canvas_point() {
        for (int y = 10; y < view().viewport()->height(); y += 40)
            for (int x = 10; x < view().viewport()->width(); x += 40)
                if (!view().itemAt(QPoint(x, y))) return QPoint(x, y);
        // Reached only when each grid point has an item under it.
        return QPoint(1, 1);
    }

    // The context menu at a block (or empty canvas) and its entry with that key's text.
    QAction* menu_entry(const std::optional<std::string>& node_id, const char* key) {
        const QPoint at = node_id ? viewport_point(*node_id) : free_canvas_point();
        QMenu* menu = view().build_context_menu(at);
        // The menu must outlive this call because the caller still triggers one of its entries, so
        // it is deleted later and not here. Use the returned action at once, before the event loop
        // gets round to deleting the menu.
        menu->deleteLater();
        // Entries are matched by the key stored in their data and not by the visible text. Only
        // the top level is searched, and a null result means the menu does not offer the command,
        // which some tests expect.
        for (QAction* action : menu->actions())
            if (action->data().toString() == QLatin1String(key)) return action;
        return nullptr;
    }

private slots:
    void initTestCase() {
        folders_ = std::make_unique<orvs_test::IsolatedUserFolders>();
        // The factory has to be set before the window is constructed. Set later, the window would
        // already have an ordinary sidebar and last_sidebar would still be null, which the check
        // below would catch.
        MainWindow::set_right_sidebar_factory([](QWidget* parent) {
            last_sidebar = new RecordingSidebar(parent);
            return last_sidebar;
        });
        window_ = std::make_unique<MainWindow>();
        sidebar_ = last_sidebar;
        QVERIFY(sidebar_ != nullptr);
        QVERIFY(orvs_test::show_on_workspace(*window_));
    }

    void cleanupTestCase() {
        // The unique_ptr is the owner. With the attribute left on, closing the window on its way
        // down could schedule a second deletion.
        window_->setAttribute(Qt::WA_DeleteOnClose, false);
        window_.reset();
    }

    // Two blocks and their link copied on List_1, pasted again and again: the steps and the
    // centred landing on another sheet, titles by the copy rule, no undo step.
    void repeated_pastes_step_down_and_land_centred_elsewhere() {
        load(project_of({block("A", 100, 100), block("B", 400, 200)}, {wire("L", "A", "B")},
                        {"List_1", "List_2"}));
        // Only the blocks are selected, yet the log line below counts one link: a link between two
        // copied blocks goes along with them.
        select({"A", "B"});
        key(Qt::Key_C, Qt::ControlModifier);
        QVERIFY(logged("Скопировано блоков: 2, связей: 1"));

        struct Step {
            QString sheet;
            std::optional<double> offset;  // none: centred in the view
            std::string title_a;
        };
        // On the sheet of the copy each paste moves 24 further: A, at 100, lands at 124, 148 and
        // 172. The paste on List_2 is centred, and coming back to List_1 starts the steps again at
        // 24. The title numbers do not restart, because they are unique across the project: List_2
        // gets A_4 and the last paste A_5.
        const std::vector<Step> steps = {{"List_1", 24, "A_1"},
                                         {"List_1", 48, "A_2"},
                                         {"List_1", 72, "A_3"},
                                         {"List_2", std::nullopt, "A_4"},
                                         {"List_1", 24, "A_5"}};
        for (const Step& step : steps) {
            show_sheet(step.sheet);
            // Pasted blocks are appended, so the old size is also the index of the first copy.
            const std::size_t nodes_before = state().project.nodes.size();
            const std::size_t links_before = state().project.links.size();
            key(Qt::Key_V, Qt::ControlModifier);
            QCOMPARE(state().project.nodes.size(), nodes_before + 2);
            QCOMPARE(state().project.links.size(), links_before + 1);
            QCOMPARE(stack().count(), 0);
            // The clipboard keeps the selection order, which the scene does not fix.
            const bool a_first = state().project.nodes[nodes_before].title[0] == 'A';
            const Node& a = state().project.nodes[nodes_before + (a_first ? 0 : 1)];
            const Node& b = state().project.nodes[nodes_before + (a_first ? 1 : 0)];
            QCOMPARE(a.title, step.title_a);
            QCOMPARE(a.sheet_name, to_std_string(step.sheet));
            // The copies keep their layout relative to each other: 400 - 100 across and 200 - 100
            // down.
            QCOMPARE(b.x - a.x, 300.0);
            QCOMPARE(b.y - a.y, 100.0);
            if (step.offset) {
                QCOMPARE(a.x, 100 + *step.offset);
                QCOMPARE(a.y, 100 + *step.offset);
            } else {
                // The centre of the visible part of the scene has to be the midpoint of the two
                // block positions. With a centre of (cx, cy), A is at (cx - 150, cy - 50) and B at
                // (cx + 150, cy + 50).
                const QPointF centre =
                    view().mapToScene(view().viewport()->rect()).boundingRect().center();
                QCOMPARE((a.x + b.x) / 2, centre.x());
                QCOMPARE((a.y + b.y) / 2, centre.y());
            }
            const Link& link = state().project.links.back();
            // The copied link must join the copies and not the originals, whose ids are still in
            // the project.
            QCOMPARE(link.source_node_id, a.id);
            QCOMPARE(link.target_node_id, b.id);
            // Two and not four: the originals lose the selection to the copies.
            QCOMPARE(scene().selected_node_ids().size(), std::size_t(2));
            QVERIFY(logged("Вставлено блоков: 2, связей: 1"));
        }
    }

    void paste_cases_data() {
        // Selects the change that paste_cases makes to the basic pair of blocks: 0 none, 1 port
        // types that do not match, 2 a long number in the title, 3 a block removed after it was
        // selected.
        QTest::addColumn<int>("fixture");
        QTest::addColumn<int>("pasted_links");
        QTest::addColumn<QString>("first_title");
        QTest::newRow("commented link pasted uncommented") << 0 << 1 << "A_1";
        QTest::newRow("incompatible link left out") << 1 << 0 << "A_1";
        // The number in the title is too large for a 64-bit integer, so adding one has to work on
        // the digits: 99999999999999999999 must become 100000000000000000000 without overflow or
        // rounding.
        QTest::newRow("title with a long number") << 2 << 1 << "test_100000000000000000000";
        QTest::newRow("link losing an end") << 3 << 0 << "A_1";
    }

    void paste_cases() {
        QFETCH(int, fixture);
        QFETCH(int, pasted_links);
        QFETCH(QString, first_title);
        Node a = block("A", 100, 100);
        Node b = block("B", 400, 100);
        // The block and the link both start commented out, and the paste treats them differently:
        // the copy of the block stays commented, the copy of the link does not.
        a.commented = true;
        Link link = wire("L", "A", "B", true);
        if (fixture == 1) {
            // A Str output into an Int input. The original link stays in the project, but no copy
            // of it is made.
            a.output_types = {{"out_1", "Str"}};
            b.input_types["in_1"] = "Int";
        }
        if (fixture == 2) a.title = "test_99999999999999999999";
        load(project_of({a, b}, {link}));
        // The selection comes before the erase below. The scene is not reloaded, so B keeps its
        // selected item although the project no longer has the block, which is the situation the
        // last row needs.
        select({"A", "B"});
        // A selected block the project no longer holds: its link is copied without it.
        if (fixture == 3) state().project.nodes.erase(state().project.nodes.begin() + 1);
        key(Qt::Key_C, Qt::ControlModifier);
        key(Qt::Key_V, Qt::ControlModifier);
        // Blocks in the project before the paste. In the last row only A is left, and only A can
        // be copied.
        const std::size_t original = fixture == 3 ? 1 : 2;
        const std::size_t copies = fixture == 3 ? 1 : 2;
        QCOMPARE(state().project.nodes.size(), original + copies);
        // The 1 is the original link. It is there in the last row too, since only the block was
        // erased from the project.
        QCOMPARE(int(state().project.links.size()), 1 + pasted_links);
        const Node* copy_of_a = nullptr;
        // Starts behind the originals, so only blocks added by the paste can match.
        for (std::size_t i = original; i < state().project.nodes.size(); ++i)
            if (to_qstring(state().project.nodes[i].title) == first_title)
                copy_of_a = &state().project.nodes[i];
        QVERIFY(copy_of_a);
        QVERIFY(copy_of_a->commented);
        // Only when a link was pasted is the last one a copy; otherwise back() is the original,
        // which is still commented.
        if (pasted_links == 1) QVERIFY(!state().project.links.back().commented);
        QVERIFY(logged(
            QStringLiteral("Вставлено блоков: %1, связей: %2").arg(copies).arg(pasted_links)));
    }

    // Two annotations, one link and three blocks, one of them locked: three steps, the
    // locked block kept with its line, and undo brings everything back.
    void mixed_delete_makes_three_steps() {
        Node locked = block("C", 700, 100);
        locked.locked = true;
        Project project = project_of({block("A", 100, 100), block("B", 400, 100), locked},
                                     {wire("L", "A", "B"), wire("M", "B", "C")});
        // Annotations are kept as JSON in the project's metadata, and the scene makes its items
        // from there when load() reloads it.
        project.meta["canvas_annotations_v1"] = Json::array({{{"id", "r1"},
                                                              {"kind", "rect"},
                                                              {"sheet", "List_1"},
                                                              {"x", 0},
                                                              {"y", 400},
                                                              {"w", 100},
                                                              {"h", 80}},
                                                             {{"id", "r2"},
                                                              {"kind", "rect"},
                                                              {"sheet", "List_1"},
                                                              {"x", 200},
                                                              {"y", 400},
                                                              {"w", 100},
                                                              {"h", 80}}});
        load(project);
        // L is left out of the selection on purpose. M is selected and gets its own step, while L
        // has to go because the blocks at its ends are deleted.
        select({"A", "B", "C"}, {"M"}, {"r1", "r2"});
        key(Qt::Key_Delete);
        QCOMPARE(stack().count(), 3);
        QCOMPARE(stack().text(0), QStringLiteral("Delete Annotations"));
        QCOMPARE(stack().text(1), QStringLiteral("Delete Links"));
        QCOMPARE(stack().text(2), QStringLiteral("Delete Nodes"));
        QCOMPARE(state().project.nodes.size(), std::size_t(1));
        // C is the locked block. It stays although it was selected, and M, which ends at it, is
        // deleted all the same: the lock protects the block and not its links.
        QCOMPARE(state().project.nodes.front().id, std::string("C"));
        QVERIFY(state().project.links.empty());
        QVERIFY(logged("Удалено аннотаций: 2"));
        QVERIFY(logged("Некоторые блоки защищены и не были удалены"));
        // Undo runs backwards, blocks first and links second, so that B exists again when M is
        // restored between B and C.
        for (int i = 0; i < 3; ++i) stack().undo();
        QCOMPARE(state().project.nodes.size(), std::size_t(3));
        QCOMPARE(state().project.links.size(), std::size_t(2));
        QCOMPARE(state().project.meta["canvas_annotations_v1"].size(), std::size_t(2));
    }

    void f3_comments_then_uncomments_both() {
        Node commented = block("B", 400, 100);
        commented.commented = true;
        load(project_of({block("A", 100, 100), commented}));
        click_block("A");
        // Ctrl adds to the selection; a plain click would leave only B selected.
        click_block("B", Qt::ControlModifier);
        QCOMPARE(scene().selected_node_ids().size(), std::size_t(2));
        // The selection is mixed, with A active and B commented. A mixed selection is commented as
        // a whole and not inverted block by block, so both end up commented.
        key(Qt::Key_F3);
        QVERIFY(node("A").commented && node("B").commented);
        QCOMPARE(stack().count(), 1);
        QCOMPARE(stack().text(0), QStringLiteral("Комментировать блоки"));
        key(Qt::Key_F3);
        QVERIFY(!node("A").commented && !node("B").commented);
        // The second press adds a step of its own and does not take the first one back.
        QCOMPARE(stack().count(), 2);
        QCOMPARE(stack().text(1), QStringLiteral("Раскомментировать блоки"));
    }

    void port_log_entry_data() {
        QTest::addColumn<QString>("blocks");  // per block: L locked, P with a port log, - plain
        QTest::addColumn<bool>("offered");
        QTest::addColumn<bool>("checked");
        // The logging state of the ports after the entry is triggered. It is the opposite of
        // "checked" wherever the entry is offered.
        QTest::addColumn<bool>("switched_on");
        // With no unlocked block there is no entry, so the test stops early and the last two
        // values are not used.
        QTest::newRow("all locked") << "LL" << false << false << false;
        // One block without a log is enough to leave the entry unchecked, and triggering it
        // switches logging on for both.
        QTest::newRow("one without a log") << "P-" << true << false << true;
        QTest::newRow("all with a log") << "PP" << true << true << false;
        // The locked block has no log, yet the entry is checked: only the unlocked one counts.
        QTest::newRow("locked one ignored") << "PL" << true << true << false;
    }

    void port_log_entry() {
        QFETCH(QString, blocks);
        QFETCH(bool, offered);
        QFETCH(bool, checked);
        QFETCH(bool, switched_on);
        std::vector<Node> nodes;
        std::vector<std::string> ids;
        for (int i = 0; i < blocks.size(); ++i) {
            Node n = block("N" + std::to_string(i), 100 + 300 * i, 100);
            n.locked = blocks[i] == 'L';
            // A log on one output is enough for the block to count as logging; its inputs have no
            // entry at this point.
            if (blocks[i] == 'P') n.log_outputs = {{"out_1", true}};
            ids.push_back(n.id);
            nodes.push_back(n);
        }
        load(project_of(nodes));
        select(ids);
        QAction* entry = menu_entry(ids.front(), "ctx_port_log");
        QCOMPARE(entry != nullptr, offered);
        if (!entry) return;
        QCOMPARE(entry->isChecked(), checked);
        entry->trigger();
        QCoreApplication::processEvents();
        QCOMPARE(stack().count(), 1);
        QCOMPARE(stack().text(0), QStringLiteral("Лог входов и выходов"));
        for (int i = 0; i < blocks.size(); ++i) {
            // A locked block must not be judged by the outcome for the others.
            if (blocks[i] == 'L') continue;
            const Node& n = node(ids[i]);
            // The fallback is the opposite of the expected value, so a port with no entry fails
            // the check. When logs are switched off, for example, the fallback is true and the map
            // must hold an explicit false.
            QCOMPARE(n.log_outputs.value("out_1", !switched_on), switched_on);
            QCOMPARE(n.log_inputs.value("in_1", !switched_on), switched_on);
        }
    }

    // Every block already logs every port: nothing changes, no line, no undo entry.
    void enable_all_link_logs_on_all_on_changes_nothing() {
        Node a = block("A", 100, 100);
        a.log_inputs = {{"enable", true}, {"in_1", true}};
        a.log_outputs = {{"out_1", true}};
        load(project_of({a}));
        // No block id: this command belongs to the menu of the empty canvas.
        QAction* entry = menu_entry(std::nullopt, "ctx_enable_all_link_logs");
        QVERIFY(entry);
        entry->trigger();
        QCoreApplication::processEvents();
        QCOMPARE(stack().count(), 0);
        // Loading leaves the project unmodified, so a dirty flag here could only come from the
        // command.
        QVERIFY(!state().dirty());
        QVERIFY(log_lines().isEmpty());
    }

    void set_all_link_logs_over_5000_blocks() {
        std::vector<Node> nodes;
        for (int i = 0; i < 5000; ++i) {
            // Fifty blocks to a row, 300 apart, with rows 140 apart: block 4999 is in column 49 of
            // row 99, at (14700, 13860). Odd numbers go to List_1 and even ones to List_2, so the
            // command has to reach past the visible sheet.
            Node n = block("N" + std::to_string(i), (i % 50) * 300.0, (i / 50) * 140.0,
                           i % 2 ? "List_1" : "List_2");
            // Every seventh block is locked, starting with the first. Unlike the entry for
            // selected blocks, this command also changes locked ones, which is why the log line
            // counts 5000.
            n.locked = i % 7 == 0;
            nodes.push_back(std::move(n));
        }
        load(project_of(nodes, {}, {"List_1", "List_2"}));
        window().editing()->set_all_project_port_logs(true);
        // One step for the whole project, so a single undo takes back all 5000 changes.
        QCOMPARE(stack().count(), 1);
        QCOMPARE(stack().text(0), QStringLiteral("Добавить все логи связей"));
        for (const Node& n : state().project.nodes)
            QVERIFY(n.log_outputs.value("out_1", false) && n.log_inputs.value("in_1", false));
        QVERIFY(logged("Логи связей включены для блоков: 5000"));
        stack().undo();
        // Undo must remove the entries and not merely set them to false, because the blocks
        // started with empty maps.
        for (const Node& n : state().project.nodes) QVERIFY(n.log_outputs.empty());
    }

    void lock_is_one_step_per_block() {
        Node locked = block("C", 700, 100);
        locked.locked = true;
        load(project_of({block("A", 100, 100), block("B", 400, 100), locked}));
        select({"A", "B", "C"});
        QAction* entry = menu_entry(std::string("A"), "ctx_lock_blocks");
        QVERIFY(entry);
        entry->trigger();
        QCoreApplication::processEvents();
        // C was locked already, so it adds no step and is not counted in the log line.
        QCOMPARE(stack().count(), 2);
        QVERIFY(node("A").locked && node("B").locked);
        QVERIFY(logged("Изменена блокировка для блоков: 2"));
        stack().undo();
        // One undo unlocks exactly one of the two. Comparing them for inequality leaves open which
        // block was handled last.
        QVERIFY(node("A").locked != node("B").locked);
    }

    // The status label and what the sidebar is given, for clicks on the canvas.
    void selection_display() {
        Node gate = block("G", 100, 400);
        // The markup in the title must appear literally, which the plain text format of the label
        // ensures.
        gate.title = "Gate <b>title</b>";
        gate.params = {{"gate_role", "gate_in"}, {"module_role", "module_inputs"}, {"x", "1"}};
        load(project_of({block("A", 100, 100), block("B", 400, 100), gate}, {wire("L", "A", "B")}));
        click_block("A");
        QCOMPARE(window().selection_status->text(), QStringLiteral("Выбор: A"));
        QVERIFY(sidebar_->node_data.back().has_value());
        QCOMPARE(sidebar_->node_data.back()->value("title").toString(), QStringLiteral("A"));
        click_block("G");
        QCOMPARE(window().selection_status->text(), QStringLiteral("Выбор: Gate <b>title</b>"));
        QCOMPARE(window().selection_status->textFormat(), Qt::PlainText);
        // An empty map stands in for a missing entry, so a wrong call shows up as a failed
        // comparison and not as access to an empty optional.
        const QVariantMap shown = sidebar_->node_data.back().value_or(QVariantMap());
        QCOMPARE(shown.value("params").toMap().value("x").toString(), QStringLiteral("1"));
        QStringList hidden = shown.value("hidden_param_keys").toStringList();
        // The order of the hidden keys is not part of what is tested.
        hidden.sort();
        QCOMPARE(hidden, QStringList({"gate_role", "module_role"}));
        // G is still selected and A joins it. With two blocks the label shows a count, and the
        // sidebar is told that there is no single block to show.
        click_block("A", Qt::ControlModifier);
        QCOMPARE(window().selection_status->text(), QStringLiteral("Выбор: блоков 2"));
        QVERIFY(!sidebar_->node_data.back().has_value());
        QTest::mouseClick(view().viewport(), Qt::LeftButton, {}, free_canvas_point());
        QCOMPARE(window().selection_status->text(), QStringLiteral("Выбор: нет"));
        // When blocks and a link are selected together, the link takes precedence: the label
        // counts links only, and the sidebar gets that link's id and summary.
        select({"A", "B"}, {"L"});
        QCOMPARE(window().selection_status->text(), QStringLiteral("Выбор: связь (1)"));
        QCOMPARE(sidebar_->link_data.back().second, QStringLiteral("L"));
        QCOMPARE(sidebar_->link_data.back().first.value_or(QString()),
                 link_endpoint_summary(state(), "L"));
    }

    // The label and the sidebar follow edits of what they show and of nothing else; a selected
    // Gate block's partners follow a block that takes its channel.
    void selection_display_follows_edits() {
        Node gate = block("G", 100, 400);
        gate.params = {{"gate_role", "gate_in"}, {"link_name", "ch"}};
        load(project_of({block("A", 100, 100), block("B", 400, 100), gate}, {wire("L", "A", "B")}));
        // Applies a change to a copy and pushes it as a command holding the states before and
        // after. Pushing runs the command at once, and the stack owns it from then on.
        const auto edit = [&](const std::string& id, const std::function<void(Node&)>& change) {
            Node after = node(id);
            change(after);
            stack().push(new EditNodeCommand(&state(), node(id), after));
        };
        const auto title = [](const std::string& text) {
            return [text](Node& n) { n.title = text; };
        };
        click_block("A");
        // The baseline for the counts below: renaming A adds one call and undoing the rename a
        // second.
        const std::size_t shown = sidebar_->node_data.size();
        edit("A", title("Pump"));
        QCOMPARE(sidebar_->node_data.size(), shown + 1);
        QCOMPARE(sidebar_->node_data.back()->value("title").toString(), QStringLiteral("Pump"));
        QCOMPARE(window().selection_status->text(), QStringLiteral("Выбор: Pump"));
        stack().undo();
        QCOMPARE(window().selection_status->text(), QStringLiteral("Выбор: A"));
        // Neither the rename of another block nor a move of A changes what is displayed, so the
        // count stays at the baseline plus two.
        edit("B", title("Valve"));
        stack().push(new MoveNodeCommand(&state(), "A", {100, 100}, {120, 140}));
        QCOMPARE(sidebar_->node_data.size(), shown + 2);

        select({}, {"L"});
        const std::size_t links_shown = sidebar_->link_data.size();
        // B is the target of L, so its title and the type of in_1 are both part of the link's
        // summary. Each edit has to refresh the sidebar once.
        edit("B", title("Valve 2"));
        edit("B", [](Node& n) { n.input_types["in_1"] = "Float"; });
        QCOMPARE(sidebar_->link_data.size(), links_shown + 2);
        QVERIFY(sidebar_->link_data.back().first.value_or(QString()).endsWith(
            QStringLiteral("Valve 2.in_1 (Float)")));

        select({"G"});
        QVERIFY(!scene().is_gate_partner_highlight("B"));
        // The channel " CH " has to match "ch" of block G: surrounding spaces and letter case do
        // not count. The roles are opposite, gate_out against gate_in.
        edit("B", [](Node& n) { n.params = {{"gate_role", "gate_out"}, {"link_name", " CH "}}; });
        QVERIFY(scene().is_gate_partner_highlight("B"));
        stack().undo();
        QVERIFY(!scene().is_gate_partner_highlight("B"));
    }

    // A library name dropped on the view: one block at the drop point, one undo step.
    void dropped_library_name_adds_one_undoable_block() {
        load(project_of({}));
        QMimeData mime;
        // The dragged data is just the name of the library entry, under the application's own
        // type.
        mime.setData(QStringLiteral("application/x-orvs-block"), QByteArrayLiteral("TCP_Client"));
        const QPoint at(300, 200);
        // Enter, move and drop are sent in the order of a real drag. The view has to accept the
        // first one, or in a real drag the drop would never arrive.
        QDragEnterEvent enter(at, Qt::CopyAction, &mime, Qt::LeftButton, {});
        QApplication::sendEvent(view().viewport(), &enter);
        QVERIFY(enter.isAccepted());
        QDragMoveEvent move(at, Qt::CopyAction, &mime, Qt::LeftButton, {});
        QApplication::sendEvent(view().viewport(), &move);
        QDropEvent drop(QPointF(at), Qt::CopyAction, &mime, Qt::LeftButton, {});
        QApplication::sendEvent(view().viewport(), &drop);
        QCOMPARE(state().project.nodes.size(), std::size_t(1));
        QCOMPARE(stack().count(), 1);
        const Node& added = state().project.nodes.front();
        QCOMPARE(added.title, std::string("TCP_Client"));
        const QPointF scene_point = view().mapToScene(at);
        // The drop point becomes the block's position itself, not its centre.
        QCOMPARE(QPointF(added.x, added.y), scene_point);
        stack().undo();
        QVERIFY(state().project.nodes.empty());
    }

    // Two TCP clients and a UDP client made from the library, then changed: updating one block
    // updates both TCP clients, updating all updates the three; without a bound block each
    // request answers with its box.
    void updates_from_library() {
        // new_block() works on the current project, so the blocks of the previous case are removed
        // first.
        load(project_of({}));
        std::vector<Node> nodes;
        int i = 0;
        for (const char* name : {"TCP_Client", "TCP_Client", "UDP_Client"}) {
            Node n = new_block(name, QPointF(100 + 300 * i, 100));
            // The counter goes up here, between the id and the title. The blocks are T0
            // "TCP_Client_1", T1 "TCP_Client_2" and T2 "UDP_Client_3", at x = 100, 400 and 700.
            n.id = "T" + std::to_string(i++);
            n.title = std::string(name) + "_" + std::to_string(i);
            n.code = "changed = 1";
            nodes.push_back(n);
        }
        const std::string original_code = new_block("TCP_Client", QPointF()).code;
        // If the library's code were equal to the changed text, the checks below would pass
        // without any update.
        QVERIFY(original_code != "changed = 1");
        nodes.push_back(block("Z", 100, 400));
        load(project_of(nodes));
        select({"T0"});
        QAction* entry = menu_entry(std::string("T0"), "ctx_update_from_library");
        QVERIFY(entry);
        entry->trigger();
        QCoreApplication::processEvents();
        QVERIFY(logged("Обновлено блоков из библиотеки «TCP_Client»: 2."));
        // T1 was not selected; it is updated because it comes from the same library entry as T0.
        // T2 comes from another entry and keeps the changed code.
        QCOMPARE(node("T1").code, original_code);
        QCOMPARE(node("T2").code, std::string("changed = 1"));
        // Updating from the library leaves nothing on the undo stack.
        QCOMPARE(stack().count(), 0);

        entry = menu_entry(std::string("T0"), "ctx_update_all_from_library");
        QVERIFY(entry);
        entry->trigger();
        QCoreApplication::processEvents();
        // All three bound blocks are counted, including T0 and T1, which already had the library's
        // code. Z has no library entry and is left out.
        QVERIFY(logged("Обновлено блоков из библиотеки: 3."));
        QVERIFY(node("T2").code != "changed = 1");

        QVERIFY(!window().editing()->canvas_library_update_menu_eligible({"Z"}));
        // The answer has to be arranged before the request, since the message box blocks the call
        // until somebody closes it. The request is called directly because the menu does not offer
        // it for Z.
        auto one = answer_next_modal(QMessageBox::Ok);
        window().editing()->_on_update_node_from_library_request("Z");
        QVERIFY(one->answered);
        QCOMPARE(one->window_title, QStringLiteral("Обновить из библиотеки"));
        QCOMPARE(one->text,
                 QStringLiteral("Не удалось определить шаблон библиотеки для этого блока."));

        // With Z alone the project has no bound block at all, which is what the second message is
        // about.
        load(project_of({block("Z", 100, 400)}));
        QVERIFY(!window().editing()->canvas_all_library_update_menu_eligible({"Z"}));
        auto all = answer_next_modal(QMessageBox::Ok);
        window().editing()->_on_update_all_nodes_from_library_request();
        QVERIFY(all->answered);
        QCOMPARE(all->window_title, QStringLiteral("Обновить все блоки из библиотеки"));
        QCOMPARE(all->text,
                 QStringLiteral("На схеме нет блоков, которые можно обновить из библиотеки."));
    }

    void block_editor_on_double_click_data() {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<bool>("locked");
        QTest::addColumn<int>("steps");
        // Save counts as an edit even though this row changes nothing in the editor.
        QTest::newRow("Save") << "save" << false << 1;
        QTest::newRow("Cancel") << "cancel" << false << 0;
        QTest::newRow("another block's title refused") << "reserved" << false << 0;
        QTest::newRow("locked block") << "locked" << true << 0;
    }

    void block_editor_on_double_click() {
        QFETCH(QString, answer);
        QFETCH(bool, locked);
        QFETCH(int, steps);
        Node a = block("A", 100, 100);
        a.locked = locked;
        Node other = block("B", 400, 100);
        other.title = "Other_block";
        load(project_of({a, other}));
        // Shared with the callback below, which runs from the event loop and writes the text of
        // the error label for the check at the end.
        auto refused = std::make_shared<QString>();
        std::shared_ptr<orvs_test::ModalAnswer> first;
        std::shared_ptr<orvs_test::ModalAnswer> second;
        if (locked) {
            // A locked block brings up a message box in place of the editor, so a plain OK is the
            // whole answer.
            first = answer_next_modal(QMessageBox::Ok);
        } else {
            first = answer_next_modal([answer](QWidget* modal) -> QAbstractButton* {
                auto* editor = qobject_cast<BlockEditorDialog*>(modal);
                if (!editor) return nullptr;
                if (answer == "cancel") return editor->cancel_button();
                // This is the title of block B, so Save has to refuse it and keep the editor open.
                if (answer == "reserved") editor->name_edit()->setText("Other_block");
                return editor->save_button();
            });
            if (answer == "reserved") {
                // The refused editor is the same dialog again, so a second answer is needed to
                // close it. It waits until the first one has clicked Save; before that the error
                // label would not hold the refusal yet.
                second = answer_next_modal([first, refused](QWidget* modal) -> QAbstractButton* {
                    auto* editor = qobject_cast<BlockEditorDialog*>(modal);
                    if (!editor || !first->answered) return nullptr;
                    *refused = editor->error_label()->text();
                    return editor->cancel_button();
                });
            }
        }
        QTest::mouseDClick(view().viewport(), Qt::LeftButton, {}, viewport_point("A"));
        QTRY_VERIFY(first->answered);
        if (second) QTRY_VERIFY(second->answered);
        // The dialog has to be gone before the checks, for the step is pushed only after the
        // editor has closed, and an open one would block the next row.
        QTRY_VERIFY(QApplication::activeModalWidget() == nullptr);
        QCOMPARE(stack().count(), steps);
        if (steps) {
            QCOMPARE(stack().text(0), QStringLiteral("Edit Block"));
            QVERIFY(logged("Блок изменен: A"));
        }
        if (answer == "reserved")
            QCOMPARE(*refused, QStringLiteral("Имя блока должно быть уникальным в проекте."));
        if (locked) {
            QCOMPARE(first->window_title, QStringLiteral("Блокировка"));
            QCOMPARE(first->text, QStringLiteral("Блок заблокирован. Сначала разблокируйте его."));
        }
    }

    // A block without a library source whose title continues a library entry's name gets that
    // entry as its source when it is saved from the editor.
    void edited_block_takes_its_library_source() {
        Node n = new_block("TCP_Client", QPointF(100, 100));
        n.id = "T";
        n.title = "TCP_Client_3";
        // The block came from the library with its source set. Removing it leaves only the title,
        // "TCP_Client" with "_3" after it, to find the entry by.
        n.library_source_id.reset();
        load(project_of({n}));
        auto saved = answer_next_modal([](QWidget* modal) -> QAbstractButton* {
            auto* editor = qobject_cast<BlockEditorDialog*>(modal);
            return editor ? editor->save_button() : nullptr;
        });
        QTest::mouseDClick(view().viewport(), Qt::LeftButton, {}, viewport_point("T"));
        QTRY_VERIFY(saved->answered);
        // The click on Save is recorded before the double-click handler has finished, so the step
        // is waited for.
        QTRY_COMPARE(stack().count(), 1);
        QCOMPARE(node("T").library_source_id.value_or(""), std::string("TCP_Client"));
        stack().undo();
        // The source belongs to the same step as the edit, and undo makes it absent again, not
        // empty.
        QVERIFY(!node("T").library_source_id.has_value());
    }

    void property_edits_data() {
        QTest::addColumn<QVariantMap>("data");
        QTest::addColumn<bool>("locked");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("params");  // the block's parameters afterwards, as JSON
        QTest::addColumn<QString>("line");    // the log line, or empty for none
        const QVariantMap same{{"title", "A"}, {"params", QVariantMap{{"x", "1"}, {"y", "2"}}}};
        // The new x is applied although the empty title is ignored. The expected text has y before
        // x: existing parameters keep their stored order, whatever the order in the incoming map.
        QTest::newRow("empty title keeps the old one")
            << QVariantMap{{"title", ""}, {"params", QVariantMap{{"x", "5"}, {"y", "2"}}}} << false
            << "A"
            << R"({"y":"2","x":"5"})"
            << "Свойства обновлены: A";
        QTest::newRow("nothing changed") << same << false << "A"
                                         << R"({"y":"2","x":"1"})"
                                         << "";
        // Without a "params" map, address and port are read from the top level. They are added
        // after the existing parameters, and "note" is added as an empty string although it was
        // not sent.
        QTest::newRow("older map form")
            << QVariantMap{{"title", "B"}, {"address", "10.0.0.1"}, {"port", "80"}} << false << "B"
            << R"({"y":"2","x":"1","address":"10.0.0.1","port":"80","note":""})"
            << "Свойства обновлены: B";
        QTest::newRow("locked block") << QVariantMap{{"title", "C"}} << true << "A"
                                      << R"({"y":"2","x":"1"})"
                                      << "Блок заблокирован: редактирование отключено";
    }

    void property_edits() {
        QFETCH(QVariantMap, data);
        QFETCH(bool, locked);
        QFETCH(QString, title);
        QFETCH(QString, params);
        QFETCH(QString, line);
        Node a = block("A", 100, 100);
        // Put in against alphabetical order on purpose, so that the text comparison also notices
        // parameters being reordered.
        a.params = Json{{"y", "2"}, {"x", "1"}};
        a.locked = locked;
        load(project_of({a}));
        click_block("A");
        // Emits the sidebar's own signal, which is how the window learns of an edit made there.
        emit sidebar_->properties_changed(qvariant_to_json(data));
        QCOMPARE(to_qstring(node("A").title), title);
        QCOMPARE(to_qstring(node("A").params.dump()), params);
        // The locked row has a log line too, but it is a refusal, so a line alone does not imply
        // an undo step.
        const bool changed = !line.isEmpty() && !locked;
        QCOMPARE(stack().count(), changed ? 1 : 0);
        if (line.isEmpty()) {
            QVERIFY(log_lines().isEmpty());
        } else {
            QVERIFY(logged(line));
        }
    }
};

ORVS_QTEST_MAIN(MainWindowEditingTest, true)

#include "test_main_window_editing.moc"
