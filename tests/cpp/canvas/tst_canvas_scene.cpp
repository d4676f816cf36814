// The canvas scene over a document and its undo stack: sheets, items following the document's
// blocks, links and boxes, move recording, the scene rectangle, loading, live marks, link finding
// and picking, real mouse input, and bad input that must not break it.

#include <QGraphicsView>
#include <QScrollBar>
#include <QSignalSpy>
#include <QtTest>
#include <cmath>
#include <limits>

#include "../event_waits.hpp"
#include "canvas/undo_commands.hpp"
#include "canvas_test_support.hpp"

using namespace orvs;
using orvs::testing::CanvasFixture;
using orvs::testing::ids_text;
using orvs::testing::make_link;
using orvs::testing::make_node;

namespace {

// Ids come in document order, not sorted, so a test can check where undo puts the records back.
QString node_ids(const Project& project) {
    std::vector<std::string> ids;
    for (const Node& node : project.nodes) ids.push_back(node.id);
    return ids_text(ids);
}

QString link_ids(const Project& project) {
    std::vector<std::string> ids;
    for (const Link& link : project.links) ids.push_back(link.id);
    return ids_text(ids);
}

// Reads the scene's items, not the document. Block and wire ids are sorted together, so the text
// does not depend on the order of the maps: blocks a and b with the wire ab give "a,ab,b".
QString visible_items(const CanvasFixture& f) {
    std::vector<std::string> ids;
    for (const auto& [id, item] : f.scene.node_items())
        if (item->isVisible()) ids.push_back(id);
    for (const auto& [id, item] : f.scene.link_items())
        if (item->isVisible()) ids.push_back(id);
    std::sort(ids.begin(), ids.end());
    return ids_text(ids);
}

// Element 0 is the move that opens the path, so the path must not be empty. Tests read the other
// end with currentPosition().
QPointF path_start(const ConnectionItem* item) {
    return QPointF(item->path().elementAt(0).x, item->path().elementAt(0).y);
}

// A shown view on the fixture's scene at zoom 1 with the scene origin at the top left.
struct ShownView {
    explicit ShownView(QGraphicsScene& scene) : view(&scene) {
        configure_canvas_view(view);
        // Set after the canvas configuration so that it has the last word: mouse moves in the
        // tests then reach the items and never pan the view or open a rubber band.
        view.setDragMode(QGraphicsView::NoDrag);
        view.resize(1000, 600);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        // Centring leaves the scene origin near the middle of the viewport, at about (500, 300).
        // Adding that offset to the scroll bars brings it to pixel (0, 0), so that scene points
        // and viewport pixels have the same numbers from then on.
        view.centerOn(QPointF(0, 0));
        view.horizontalScrollBar()->setValue(view.horizontalScrollBar()->value() +
                                             view.mapFromScene(QPointF(0, 0)).x());
        view.verticalScrollBar()->setValue(view.verticalScrollBar()->value() +
                                           view.mapFromScene(QPointF(0, 0)).y());
    }
    QPoint at(const QPointF& scene_point) const { return view.mapFromScene(scene_point); }
    QGraphicsView view;
};

Project three_blocks_in_a_row() {
    Project project;
    // Blocks are 240 wide and stand 300 apart. An output centre lies 232 right of its block's left
    // edge, an input centre 8 right of it, and the first port row 41 below its top. So bc runs
    // from (532, 41) to (608, 41); the coordinates in the tests below follow from these offsets.
    project.nodes = {make_node("a", 0, 0), make_node("b", 300, 0), make_node("c", 600, 0)};
    project.links = {make_link("ab", "a", "b"), make_link("bc", "b", "c")};
    return project;
}

}  // namespace

// Qt Test runs the private slots in the order declared, with initTestCase once before them, and
// calls a test once for each row of its _data slot. Every test builds its own document and scene,
// so nothing carries over from one to the next.
class CanvasSceneTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { install_canvas_font_substitutes(); }
    void sheet_visibility();
    void gate_partner_marks();
    void scene_rectangle_rules();
    void pan_growth_data();
    void pan_growth();
    void load_migrates_in_place_and_stays_clean();
    void items_follow_the_documents_blocks();
    void items_follow_the_documents_links();
    void renaming_the_shown_sheet_keeps_its_items();
    void live_marks();
    void find_links_data();
    void find_links();
    void alt_pick_cycles_through_overlapping_links();
    void link_summary_and_port_types();
    void undoing_a_deletion_restores_everything_at_once();
    void group_drag_with_a_locked_block();
    void click_drag_and_double_click();
    void reloading_from_an_edit_request_is_safe();
    void bad_input_data();
    void bad_input();
    void destruction_is_quiet();
};

void CanvasSceneTest::sheet_visibility() {
    CanvasFixture f;
    Project project;
    project.meta = {{"sheet_names", {"List_1", "B"}}, {"sheet_name", "List_1"}};
    project.nodes = {make_node("a", 0, 0), make_node("b", 300, 0),
                     make_node("c", 0, 0, {"in_1"}, {"out_1"}, "B"),
                     make_node("d", 600, 0, {"in_1"}, {"out_1"}, " "),
                     make_node("a", 900, 0, {"in_1"}, {"out_1"}, "B")};
    // ac and ca cross the two sheets in opposite directions, to show that a wire needs both of its
    // ends on the shown sheet.
    project.links = {make_link("ab", "a", "b"), make_link("ac", "a", "c"),
                     make_link("ca", "c", "a"), make_link("bd", "b", "d")};
    f.load(project);
    // A blank sheet name is the first sheet, as the document state counts it; a repeated id
    // shows by its first block's sheet.
    QCOMPARE(visible_items(f), QStringLiteral("a,ab,b,bd,d"));

    // A selected block, a selected wire and a hovered port are set up first, so that the switch
    // has something to let go of. The hover target is held twice, by the link drag and as a mark
    // on the block, and both must be cleared.
    f.item("a")->setSelected(true);
    f.link_item("ab")->setSelected(true);
    f.scene.link_drag().set_hover_target(std::pair<std::string, std::string>("b", "in_1"));
    QCOMPARE(f.item("b")->hover_in_port(), std::optional<std::string>("in_1"));
    // The name is trimmed before use, so " B " shows sheet B.
    f.scene.set_active_sheet_name(QStringLiteral(" B "));
    QCOMPARE(f.scene.active_sheet_name(), QStringLiteral("B"));
    QCOMPARE(visible_items(f), QStringLiteral("c"));  // cross-sheet links never show
    QVERIFY(f.scene.selectedItems().isEmpty());
    QVERIFY(!f.scene.link_drag()._hover_target());
    QVERIFY(!f.item("b")->hover_in_port());

    // The same sheet again changes nothing, not even a shrunk scene rectangle.
    f.scene.setSceneRect(QRectF(0, 0, 10, 10));
    f.scene.set_active_sheet_name(QStringLiteral("B"));
    QCOMPARE(f.scene.sceneRect(), QRectF(0, 0, 10, 10));

    // An empty name falls back to the first sheet.
    f.scene.set_active_sheet_name(QString());
    QCOMPARE(f.scene.active_sheet_name(), QStringLiteral("List_1"));
    QCOMPARE(visible_items(f), QStringLiteral("a,ab,b,bd,d"));

    // A block the project no longer holds is hidden with its links.
    std::erase_if(f.state.project.nodes, [](const Node& n) { return n.id == "b"; });
    f.scene._apply_sheet_visibility();
    QCOMPARE(visible_items(f), QStringLiteral("a,d"));
    QVERIFY(f.log.lines.empty());
}

void CanvasSceneTest::gate_partner_marks() {
    CanvasFixture f;
    Project project;
    Node in = make_node("gin", 0, 0);
    // The two names differ in outer spaces, a doubled inner space and a capital, yet must count as
    // one. Partners also need opposite roles, which gin and gout have; gother has the right role
    // but another name.
    in.params = {{"gate_role", "gate_in"}, {"link_name", " Hall  light "}};
    Node out = make_node("gout", 300, 0);
    out.params = {{"gate_role", "gate_out"}, {"link_name", "hall light"}};
    Node other = make_node("gother", 600, 0);
    other.params = {{"gate_role", "gate_out"}, {"link_name", "porch"}};
    project.nodes = {in, out, other};
    f.load(project);

    // The marks are worked out from the selection at the time of the call, so the test calls the
    // update again after each change of selection.
    f.item("gin")->setSelected(true);
    f.scene.update_gate_partner_highlights_from_selection();
    QVERIFY(f.scene.is_gate_partner_highlight("gout"));
    QVERIFY(!f.scene.is_gate_partner_highlight("gother"));
    QVERIFY(!f.scene.is_gate_partner_highlight("gin"));

    // A selected partner is not marked as a partner.
    f.item("gout")->setSelected(true);
    f.scene.update_gate_partner_highlights_from_selection();
    QVERIFY(!f.scene.is_gate_partner_highlight("gout"));
    QVERIFY(!f.scene.is_gate_partner_highlight("gin"));

    f.scene.clearSelection();
    // The search works from the other side too: selecting the gate_out block marks the gate_in
    // block.
    f.item("gout")->setSelected(true);
    f.scene.update_gate_partner_highlights_from_selection();
    QVERIFY(f.scene.is_gate_partner_highlight("gin"));
    f.scene.clearSelection();
    f.scene.update_gate_partner_highlights_from_selection();
    QVERIFY(!f.scene.is_gate_partner_highlight("gin"));
}

void CanvasSceneTest::scene_rectangle_rules() {
    CanvasFixture f;
    const QRectF square(-2000, -2000, 4000, 4000);
    QCOMPARE(f.scene.sceneRect(), square);
    // Without blocks there is no value at all, rather than an empty rectangle at the origin.
    QVERIFY(!f.scene.nodes_bounding_rect());

    // One block at the origin: its bounds (-3, -3, 246, 66) grown by 48, then by 800, as a
    // square of at least 4000 around its centre (120, 30), joined with the current rectangle.
    f.state.add_node(make_node("a", 0, 0, {}, {}));
    QCOMPARE(*f.scene.nodes_bounding_rect(), QRectF(-51, -51, 342, 162));
    // With the margin of 800 the content is 1942 by 1762, so the side becomes 4000 and the square
    // spans x -1880 to 2120 and y -1970 to 2030. Joined with the current -2000 to 2000, it keeps
    // the old left and top edges and gets the new right and bottom ones: 4120 by 4030.
    QCOMPARE(f.scene.sceneRect(), QRectF(-2000, -2000, 4120, 4030));

    // Far content grows the rectangle with a margin of at least 800 ...
    f.state.add_node(make_node("far", 10000, 0, {}, {}));
    const QRectF far_rect = f.item("far")->sceneBoundingRect();
    // 848 is the 48 added to the block bounds plus the margin of 800.
    QVERIFY(f.scene.sceneRect().contains(far_rect.adjusted(-848, -848, 848, 848)));
    // ... which later moves never shrink while content is visible.
    const QRectF grown = f.scene.sceneRect();
    // The right edge of "far" is now 100 + 243 = 343. From -3 that makes 346, and 48 on both sides
    // gives the width of 442 expected below, while the scene rectangle keeps its size.
    f.state.update_node_position("far", 100, 0);
    QCOMPARE(f.scene.sceneRect(), grown);
    QCOMPARE(f.state.get_node("far")->x, 100.0);
    // The content bounds follow a block that leaves an edge: "a" and "far" from -3 to 343.
    QCOMPARE(*f.scene.nodes_bounding_rect(), QRectF(-51, -51, 442, 162));

    // An explicit margin replaces the computed one.
    f.scene.setSceneRect(QRectF(0, 0, 1, 1));
    f.state.update_node_position("far", 10000, 0);
    f.scene.ensure_scene_rect_covers_nodes(5000);
    QCOMPARE(f.scene.sceneRect().left(), f.scene.nodes_bounding_rect()->left() - 5000);
    // Without the far block the bounds are the first block's again.
    f.state.remove_node("far");
    QCOMPARE(*f.scene.nodes_bounding_rect(), QRectF(-51, -51, 342, 162));

    // An empty sheet shows the default square however far panning had grown it.
    f.scene.setSceneRect(QRectF(-90000, -90000, 180000, 180000));
    f.scene.set_active_sheet_name(QStringLiteral("Empty"));
    QCOMPARE(f.scene.sceneRect(), square);
    QVERIFY(!f.scene.nodes_bounding_rect());
}

void CanvasSceneTest::pan_growth_data() {
    QTest::addColumn<QString>("bars");  // where the scroll bars stand: "max" or "min"
    QTest::addColumn<double>("dx");
    QTest::addColumn<double>("dy");
    QTest::addColumn<QRectF>("grown");  // edges moved: left, top, right, bottom

    // clang-format off
    QTest::newRow("dragging left at the right end grows the right edge")
        << "max" << -5.0 << 0.0 << QRectF(0, 0, 1200, 0);
    QTest::newRow("dragging right at the left end grows the left edge")
        << "min" << 5.0 << 0.0 << QRectF(-1200, 0, 0, 0);
    QTest::newRow("dragging up at the bottom grows the bottom edge")
        << "max" << 0.0 << -5.0 << QRectF(0, 0, 0, 1200);
    QTest::newRow("dragging down at the top grows the top edge")
        << "min" << 0.0 << 5.0 << QRectF(0, -1200, 0, 0);
    // The step is 1200 on an axis whatever the distance: one pixel here grows as much as five in
    // the rows above, and the two axes are decided separately.
    QTest::newRow("both axes at once")
        << "max" << -1.0 << -1.0 << QRectF(0, 0, 1200, 1200);
    // Both bars stand at the left and top ends while the drag heads for the right and bottom, so
    // neither end is being pushed against; the null rectangle means four zeros.
    QTest::newRow("away from the end nothing grows")
        << "min" << -5.0 << -5.0 << QRectF();
    // clang-format on
}

void CanvasSceneTest::pan_growth() {
    QFETCH(QString, bars);
    QFETCH(double, dx);
    QFETCH(double, dy);
    QFETCH(QRectF, grown);
    CanvasFixture f;
    ShownView shown(f.scene);
    // The bars go to their ends before the rectangle is read, since growth depends on where they
    // stand when the pan comes.
    for (QScrollBar* bar : {shown.view.horizontalScrollBar(), shown.view.verticalScrollBar()})
        bar->setValue(bars == "max" ? bar->maximum() : bar->minimum());
    const QRectF before = f.scene.sceneRect();
    f.scene.expand_scene_rect_for_pan(&shown.view, dx, dy);
    const QRectF after = f.scene.sceneRect();
    QCOMPARE(after.left() - before.left(), grown.left());
    QCOMPARE(after.top() - before.top(), grown.top());
    // The column holds four separate numbers, so the right edge's growth is width(), not right().
    // For the row that grows the left edge, right() would give -1200 + 0 = -1200 although the
    // right edge stays.
    QCOMPARE(after.right() - before.right(), grown.width());
    QCOMPARE(after.bottom() - before.bottom(), grown.height());
}

void CanvasSceneTest::load_migrates_in_place_and_stays_clean() {
    CanvasFixture f;
    Project project;
    // The two blocks differ in type: the migration puts an "enable" input in front of the logic
    // block's own and leaves the init block as it is.
    project.nodes = {make_node("logic", 0, 0, {"in_1"}, {"out_1"}, "List_1", "logic"),
                     make_node("init", 300, 0, {"in_1"}, {"out_1"}, "List_1", "init")};
    project.links = {make_link("l", "init", "logic")};
    // Set before the spies are attached, so they count only what the migration and the reload
    // announce.
    f.state.set_project(project);
    QSignalSpy changed(&f.state, &ProjectState::project_changed);
    QSignalSpy dirty(&f.state, &ProjectState::dirty_changed);
    // The migration comes before the reload so that the items are built from the migrated inputs;
    // it sends no change signal that would redraw them later.
    f.state.migrate_loaded_records(*f.store);
    f.scene.reload();

    const std::vector<std::string> with_enable = {"enable", "in_1"};
    QCOMPARE(f.state.project.nodes[0].inputs, with_enable);
    QCOMPARE(f.state.project.nodes[1].inputs, std::vector<std::string>{"in_1"});
    QCOMPARE(f.item("logic")->inputs(), with_enable);
    // The link still ends at in_1, which moved one row down.
    QCOMPARE(f.link_item("l")->path().elementAt(3).y, 30 + 22 + 11.0);
    // A migration on loading is no user edit: it leaves the document unmodified, the undo stack
    // empty and the log silent.
    QVERIFY(!f.state.dirty());
    QCOMPARE(changed.count(), 0);
    QCOMPARE(dirty.count(), 0);
    QCOMPARE(f.stack.count(), 0);
    QVERIFY(f.log.lines.empty());

    // Loading again rebuilds every item.
    f.scene.reload();
    // Items left over from the first load would push these counts up.
    QCOMPARE(f.scene.node_items().size(), std::size_t{2});
    QCOMPARE(f.scene.link_items().size(), std::size_t{1});
    QCOMPARE(f.scene.items().size(), qsizetype(2 + 1 + 4));  // blocks, wire, their two labels
}

void CanvasSceneTest::items_follow_the_documents_blocks() {
    CanvasFixture f;
    f.load(three_blocks_in_a_row());

    // Written straight into the document, without the scene being told.
    f.state.add_nodes({make_node("e", 0, 200), make_node("elsewhere", 0, 0, {}, {}, "Other")});
    QVERIFY(f.item("e")->isVisible());
    QVERIFY(!f.item("elsewhere")->isVisible());
    f.state.add_link(make_link("ea", "e", "a"));
    QVERIFY(f.link_item("ea")->isVisible());

    // A move takes the block's wires along.
    f.state.update_node_position("a", 50, 100);
    QCOMPARE(f.item("a")->pos(), QPointF(50, 100));
    QCOMPARE(path_start(f.link_item("ab")), QPointF(50 + 232, 100 + 41));
    QCOMPARE(f.link_item("ea")->path().currentPosition(), QPointF(50 + 8, 100 + 41));

    // An edit redraws the block; its renamed input keeps its wire, a second row is added.
    Node b = *f.state.get_node("b");
    b.title = "renamed";
    b.inputs = {"level", "in_2"};
    f.state.update_node(b);
    QCOMPARE(f.item("b")->title(), std::string("renamed"));
    QCOMPARE(f.item("b")->inputs(), b.inputs);
    // A port the block lacks is drawn to its corner, so an end still at (308, 41), the first row,
    // shows that the wire followed the rename from in_1 to level.
    QCOMPARE(f.link_item("ab")->path().currentPosition(), QPointF(300 + 8, 41));

    // To another sheet: hidden and let go of, with its wires.
    f.item("c")->setSelected(true);
    Node c = *f.state.get_node("c");
    c.sheet_name = "Other";
    f.state.set_node(c);
    QVERIFY(!f.item("c")->isVisible());
    QVERIFY(!f.item("c")->isSelected());
    QVERIFY(!f.link_item("bc")->isVisible());

    // Removed with its links, in one announcement.
    f.state.remove_node("a");
    QVERIFY(!f.item("a"));
    QVERIFY(!f.link_item("ab"));
    QVERIFY(!f.link_item("ea"));
    // Blocks and wires off the shown sheet count as well, since they keep hidden items: b, c, e
    // and elsewhere remain, with bc as the only link.
    QCOMPARE(f.scene.node_items().size(), f.state.project.nodes.size());
    QCOMPARE(f.scene.link_items().size(), f.state.project.links.size());
    QVERIFY(f.log.lines.empty());
}

void CanvasSceneTest::items_follow_the_documents_links() {
    CanvasFixture f;
    Project project = three_blocks_in_a_row();
    project.nodes.push_back(make_node("far", 0, 0, {"in_1"}, {"out_1"}, "Other"));
    f.load(project);

    // Written straight into the document, without the scene being told.
    f.state.add_links({make_link("ca", "c", "a"), make_link("cfar", "c", "far")});
    QVERIFY(f.link_item("ca")->isVisible());
    QCOMPARE(path_start(f.link_item("ca")), QPointF(600 + 232, 41));
    QCOMPARE(f.link_item("ca")->path().currentPosition(), QPointF(8, 41));
    QVERIFY(!f.link_item("cfar")->isVisible());

    // The copy keeps its id, so writing it back redirects the existing link: its end moves from a
    // at (8, 41) to b at (308, 41).
    Link moved = *f.state.get_link("ca");
    moved.target_node_id = "b";
    moved.commented = true;
    f.state.set_link(moved);
    QCOMPARE(f.link_item("ca")->path().currentPosition(), QPointF(300 + 8, 41));
    QVERIFY(f.link_item("ca")->commented());

    f.state.remove_link("ab");
    QVERIFY(!f.link_item("ab"));
    QCOMPARE(f.scene.link_items().size(), f.state.project.links.size());
    // One announcement, one pass over the items, however many links a batch touches.
    {
        // The batch holds the announcement back until its scope closes. Inside it bc is removed
        // and added again with another target, and its item is still there; after the closing
        // brace the wire ends at a, (8, 41), instead of at c, (608, 41).
        const ProjectState::ChangeBatch batch(&f.state);
        f.state.remove_link("bc");
        f.state.add_link(make_link("bc", "b", "a"));
        QVERIFY(f.link_item("bc"));
    }
    QCOMPARE(f.link_item("bc")->path().currentPosition(), QPointF(8, 41));
    QVERIFY(f.log.lines.empty());
}

void CanvasSceneTest::renaming_the_shown_sheet_keeps_its_items() {
    CanvasFixture f;
    Project project = three_blocks_in_a_row();
    // The box is loaded from the project's meta, where it names its sheet by text; renaming the
    // sheet therefore has to reach this name as well as the blocks.
    project.meta = {{"sheet_names", {"List_1", "B"}},
                    {"sheet_name", "List_1"},
                    {"canvas_annotations_v1", Json::array({{{"kind", "rect"},
                                                            {"id", "r"},
                                                            {"sheet", "List_1"},
                                                            {"x", 0},
                                                            {"y", 200},
                                                            {"w", 50},
                                                            {"h", 50}}})}};
    f.load(project);
    ShownView shown(f.scene);
    // The pointer is kept across the rename and used afterwards, which works only because the box
    // is renamed in place and not built anew. The selection would be lost with a new item too.
    CanvasAnnotationItem* box = f.scene.annotations()._annotation_item_by_id("r");
    f.item("a")->setSelected(true);
    box->setSelected(true);

    f.state.rename_sheet("List_1", "Main");
    QCOMPARE(f.scene.active_sheet_name(), QStringLiteral("Main"));
    QCOMPARE(visible_items(f), QStringLiteral("a,ab,b,bc,c"));
    QVERIFY(f.item("a")->isSelected());
    QVERIFY(box->isVisible());
    QVERIFY(box->isSelected());
    QCOMPARE(box->sheet_name(), std::string("Main"));

    // The shown sheet removed: its items go and the next sheet shows.
    f.state.remove_sheet("Main");
    QCOMPARE(f.scene.active_sheet_name(), QStringLiteral("B"));
    QVERIFY(f.scene.node_items().empty());
    QVERIFY(f.scene.link_items().empty());
    QVERIFY(f.scene.annotations()._annotation_items().empty());
}

void CanvasSceneTest::live_marks() {
    CanvasFixture f;
    Project project;
    project.nodes = {make_node("a", 0, 0, {"in_1"}, {"status", "out_1"}, "List_1", "connection"),
                     make_node("b", 300, 0)};
    f.load(project);
    // Asks every item for its own mark, so a block left marked by mistake would show up beside the
    // right one.
    auto running = [&] {
        std::vector<std::string> ids;
        for (const auto& [id, item] : f.scene.node_items())
            if (item->runtime_active()) ids.push_back(id);
        return ids_text(ids);
    };

    // An id without an item (a block inside a module instance) is kept and marks nothing.
    f.marks.set_runtime_active_node(std::string("inst::inner"));
    QCOMPARE(f.marks.runtime_active_node(), std::optional<std::string>("inst::inner"));
    QCOMPARE(running(), QString());
    f.marks.set_runtime_active_node(std::nullopt);
    QCOMPARE(running(), QString());
    f.marks.set_runtime_active_node(std::string("a"));
    QCOMPARE(running(), QStringLiteral("a"));
    // Marking b must also clear a: one block at a time is shown as running.
    f.marks.set_runtime_active_node(std::string("b"));
    QCOMPARE(running(), QStringLiteral("b"));
    f.marks.set_runtime_active_node(std::string(""));
    QCOMPARE(running(), QString());

    // The colour has three states: true is green, false is red, and nullopt takes the mark away so
    // that the port has no runtime colour.
    f.marks.set_node_port_runtime_color("a", "status", true);
    QCOMPARE(f.item("a")->port_runtime_color("status"), std::optional<QColor>(QColor("#22c55e")));
    f.marks.set_node_port_runtime_color("a", "status", false);
    QCOMPARE(f.item("a")->port_runtime_color("status"), std::optional<QColor>(QColor("#ef4444")));
    f.marks.set_node_port_runtime_color("a", "status", std::nullopt);
    QVERIFY(!f.item("a")->port_runtime_color("status"));
    // An id without an item is passed over quietly. The colour on out_1 is then there for the
    // clear to remove.
    f.marks.set_node_port_runtime_color("ghost", "status", true);
    f.marks.set_node_port_runtime_color("a", "out_1", true);
    f.marks.clear_port_runtime_colors();
    QVERIFY(!f.item("a")->has_port_runtime_colors());

    // Values are kept apart from the colours and have their own clear; they too accept an unknown
    // block without effect.
    f.marks.set_node_port_runtime_values("a", {{"out_1", "42"}});
    f.marks.set_node_port_runtime_values("ghost", {{"out_1", "42"}});
    QCOMPARE(f.item("a")->port_runtime_values().at("out_1"), QStringLiteral("42"));
    f.marks.clear_port_runtime_values();
    QVERIFY(f.item("a")->port_runtime_values().empty());
    // None of these marks is part of the project, so the document stays unmodified.
    QVERIFY(!f.state.dirty());
}

namespace {

// Three nearly parallel straight wires: l1 at y 41, l2 at y 45, l3 at y 51, and l1b drawn
// exactly over l1; x runs from 232 to 508 between the blocks.
Project parallel_wires() {
    Project project;
    // The number is both the block's top and the shift of its wire: 41 + 0, 41 + 4 and 41 + 10
    // give the three heights.
    for (auto [suffix, y] : {std::pair{"1", 0.0}, {"2", 4.0}, {"3", 10.0}}) {
        project.nodes.push_back(make_node(std::string("s") + suffix, 0, y));
        project.nodes.push_back(make_node(std::string("t") + suffix, 500, y));
        project.links.push_back(make_link(std::string("l") + suffix, std::string("s") + suffix,
                                          std::string("t") + suffix));
    }
    // Added last, so it comes after l1 in drawing order; with equal distances that order alone
    // decides between the two.
    project.links.push_back(make_link("l1b", "s1", "t1"));
    return project;
}

}  // namespace

void CanvasSceneTest::find_links_data() {
    QTest::addColumn<QPointF>("point");
    QTest::addColumn<double>("max_distance");  // 0 for the default
    QTest::addColumn<QString>("hidden");
    QTest::addColumn<QString>("found");

    // clang-format off
    QTest::newRow("nearest first, equal ones in drawing order")
        << QPointF(400, 44) << 0.0 << "" << "l2,l1,l1b,l3";
    // At y 50, l3 is 1 away and l2 is 5 away, while l1 and l1b are 9 away and drop out.
    QTest::newRow("outside the hit band is not found")
        << QPointF(400, 50) << 0.0 << "" << "l3,l2";
    // With a limit of 3 the wire l2, 5 away, is lost and l3, 1 away, stays.
    QTest::newRow("a smaller limit")
        << QPointF(400, 50) << 3.0 << "" << "l3";
    QTest::newRow("hidden wires are ignored")
        << QPointF(400, 44) << 0.0 << "l2" << "l1,l1b,l3";
    // Six above a straight wire lies outside the pen's width but inside the hit band.
    QTest::newRow("the whole hit band counts")
        << QPointF(400, 35) << 0.0 << "" << "l1,l1b";
    QTest::newRow("nothing near")
        << QPointF(400, 200) << 0.0 << "" << "";
    // clang-format on
}

void CanvasSceneTest::find_links() {
    QFETCH(QPointF, point);
    QFETCH(double, max_distance);
    QFETCH(QString, hidden);
    CanvasFixture f;
    f.load(parallel_wires());
    // Hidden after loading, because loading sets the visibility itself.
    if (!hidden.isEmpty()) f.link_item(hidden.toStdString())->setVisible(false);
    std::vector<std::string> found;
    // The column cannot hold "no value", so 0 stands for it and is turned into nullopt here, which
    // selects the scene's default limit.
    for (ConnectionItem* item : f.scene.find_links_at(
             point, max_distance > 0 ? std::optional<double>(max_distance) : std::nullopt))
        found.push_back(item->link_id());
    QTEST(ids_text(found), "found");
}

void CanvasSceneTest::alt_pick_cycles_through_overlapping_links() {
    CanvasFixture f;
    Project project = parallel_wires();
    // Drops l1b, so the three distances 1, 3 and 7 all differ and the picking order is l2, l1, l3.
    project.links.pop_back();
    f.load(project);
    // What the view keeps between presses.
    std::optional<LinkBucket> bucket;
    std::vector<std::string> order;
    int index = 0;
    // Works like one mouse press: finds the candidates, picks with the state of the last press,
    // then stores the new state. The pick is used without a test, so the point must have a link
    // near it.
    auto press = [&](const QPointF& point, bool alt) {
        const auto pick =
            pick_link_at(point, f.scene.find_links_at(point), bucket, order, index, alt);
        bucket = pick->bucket;
        order = pick->order;
        index = pick->index;
        return QString::fromStdString(pick->link->link_id());
    };
    const QPointF spot(400, 44);
    QStringList picked;
    for (int i = 0; i < 4; ++i) picked << press(spot, true);
    // The first press takes the nearest, later ones step along the stored order, and the fourth
    // wraps round to the start.
    QCOMPARE(picked, QStringList({"l2", "l1", "l3", "l2"}));
    // The cell is the point divided by 12 and floored: 400 / 12 = 33.3 gives 33 and 44 / 12 = 3.7
    // gives 3.
    QCOMPARE(bucket, LinkBucket(33, 3));
    QCOMPARE(press(spot, true), QStringLiteral("l1"));
    // Another 12 x 12 cell starts again at the nearest.
    QCOMPARE(press(spot + QPointF(12, 0), true), QStringLiteral("l2"));
    QCOMPARE(press(spot + QPointF(12, 0), true), QStringLiteral("l1"));
    // A press without Alt picks the nearest.
    QCOMPARE(press(spot + QPointF(12, 0), false), QStringLiteral("l2"));

    // Cells floor towards minus infinity; one link never cycles.
    ConnectionItem* only = f.link_item("l1");
    // -0.5 / 12 = -0.04 floors to -1 and -12.5 / 12 = -1.04 to -2. Cutting the fraction off would
    // give 0 and -1, and would join the cells on both sides of zero.
    const auto negative = pick_link_at(QPointF(-0.5, -12.5), {only}, std::nullopt, {}, 0, true);
    QCOMPARE(negative->bucket, LinkBucket(-1, -2));
    // The second press in the same cell would step to index 1, but with one candidate it wraps
    // back to 0.
    const auto again =
        pick_link_at(QPointF(-0.5, -12.5), {only}, negative->bucket, negative->order, 0, true);
    QCOMPARE(again->index, 0);
    // 1e300 / 12 is about 8.3e298. The cell must hold it as a finite floating-point number, since
    // no integer type could.
    const auto huge = pick_link_at(QPointF(1e300, -1e300), {only}, std::nullopt, {}, 0, false);
    QVERIFY(std::isfinite(huge->bucket.first) && huge->bucket.first > 1e297);
#ifdef QT_NO_DEBUG
    // Checked only where QT_NO_DEBUG is defined, which also switches Q_ASSERT off. An empty
    // candidate list then gives no pick.
    QVERIFY(!pick_link_at(spot, {}, std::nullopt, {}, 0, true));
#endif
}

void CanvasSceneTest::link_summary_and_port_types() {
    CanvasFixture f;
    Project project;
    Node timer = make_node("t", 0, 0, {"in_1"}, {"out_1"});
    timer.title = "Timer";
    timer.output_types = {{"out_1", "Int"}};
    Node relay = make_node("r", 300, 0, {"in_1", "in_2"}, {});
    relay.title = "Relay";
    relay.input_types = {{"in_2", "Bool"}};
    project.nodes = {timer, relay};
    // The first link ends at the typed second input; the second starts at a block the project does
    // not hold.
    project.links = {make_link("tr", "t", "r", "out_1", "in_2"),
                     make_link("gone", "missing", "r", "out_9", "in_1")};
    f.load(project);
    // A block is named by its title, or by its id when it is missing. A port without a declared
    // type counts as Any, as with Relay.in_1 below.
    QCOMPARE(link_endpoint_summary(f.state, "tr"),
             QStringLiteral("Timer.out_1 (Int) -> Relay.in_2 (Bool)"));
    QCOMPARE(link_endpoint_summary(f.state, "gone"),
             QStringLiteral("missing.out_9 (Any) -> Relay.in_1 (Any)"));
    // An unknown link has no ends to describe, so its id comes back unchanged.
    QCOMPARE(link_endpoint_summary(f.state, "nope"), QStringLiteral("nope"));
    QCOMPARE(f.scene.link_drag().edit_rules()._port_type("r", "in_2", PortSide::in),
             std::string("Bool"));
    // Types are looked up separately for each side: in_2 is Bool as an input, but the same name
    // asked for as an output is Any.
    QCOMPARE(f.scene.link_drag().edit_rules()._port_type("r", "in_2", PortSide::out),
             std::string("Any"));
    QCOMPARE(f.scene.link_drag().edit_rules()._port_type("zz", "in_2", PortSide::in),
             std::string("Any"));
}

void CanvasSceneTest::undoing_a_deletion_restores_everything_at_once() {
    CanvasFixture f;
    Project project;
    project.nodes = {make_node("a", 0, 0, {"in_1"}, {"out_1", "out_2"}),
                     make_node("b", 400, 150, {"in_1", "in_2"}, {"out_1"}),
                     make_node("c", 0, 0, {"in_1"}, {"out_1"}, "List_2"), make_node("d", 800, 0)};
    // Each of the four links touches a deleted block, so the deletion leaves d alone with no links
    // and undo has to bring all of them back.
    project.links = {make_link("ab", "a", "b", "out_2", "in_2"), make_link("bc", "b", "c"),
                     make_link("bd", "b", "d"), make_link("da", "d", "a")};
    f.load(project);
    f.stack.push(new DeleteNodesCommand(&f.state, {"a", "b", "c"}, f.log.fn()));
    // push has already run and logged the deletion; clearing leaves only the undo's own lines for
    // the comparison.
    f.log.lines.clear();

    QSignalSpy changes(&f.state, &ProjectState::project_changed);
    f.stack.undo();
    // Once for the blocks and the links, however many come back.
    QCOMPARE(changes.count(), 1);
    QCOMPARE(f.log.rendered(), QStringList({"Node added: a", "Node added: b", "Node added: c"}));
    // The blocks come back behind d, which was never removed, in the order the command was given,
    // so this differs from the loaded order a, b, c, d. The links return in their old order.
    QCOMPARE(node_ids(f.state.project), QStringLiteral("d,a,b,c"));
    QCOMPARE(link_ids(f.state.project), QStringLiteral("ab,bc,bd,da"));
    // Only the shown sheet's blocks and the links between them are visible.
    QCOMPARE(visible_items(f), QStringLiteral("a,ab,b,bd,d,da"));

    // Every wire runs between its own ports, and both kinds of item are found where they are.
    for (const Link& link : f.state.project.links) {
        const ConnectionItem* wire = f.link_item(link.id);
        QVERIFY(wire);
        const NodeItem* source = f.item(link.source_node_id);
        const NodeItem* target = f.item(link.target_node_id);
        // port_center is in the block's own coordinates, so it is mapped to the scene before it is
        // compared with the path.
        QCOMPARE(path_start(wire),
                 source->mapToScene(source->port_center(PortSide::out, link.source_port)));
        QCOMPARE(wire->path().currentPosition(),
                 target->mapToScene(target->port_center(PortSide::in, link.target_port)));
    }
    // A point halfway along the wire lies on it, so ab has to come first among the links found.
    const QPointF middle = f.link_item("ab")->path().pointAtPercent(0.5);
    const std::vector<ConnectionItem*> found = f.scene.find_links_at(middle);
    QVERIFY(!found.empty());
    QCOMPARE(found.front()->link_id(), std::string("ab"));
    const QPointF inside_b = f.item("b")->sceneBoundingRect().center();
    // This asks the scene by position, which also tests that the restored block can be found where
    // it is drawn.
    QVERIFY(f.scene.items(inside_b).contains(f.item("b")));

    // Redo and undo again give the same document.
    f.stack.redo();
    QCOMPARE(node_ids(f.state.project), QStringLiteral("d"));
    f.stack.undo();
    QCOMPARE(node_ids(f.state.project), QStringLiteral("d,a,b,c"));
    QCOMPARE(link_ids(f.state.project), QStringLiteral("ab,bc,bd,da"));
    QCOMPARE(f.scene.link_items().size(), std::size_t{4});
}

void CanvasSceneTest::group_drag_with_a_locked_block() {
    CanvasFixture f;
    Project project = three_blocks_in_a_row();
    // Locked in the document before loading, so c can be selected with the others but must stay
    // where it is.
    project.nodes[2].locked = true;
    f.load(project);
    ShownView shown(f.scene);
    for (const char* id : {"a", "b", "c"}) f.item(id)->setSelected(true);

    // (120, 15) is the middle of a's header, above the port rows, so the press grabs the block and
    // does not start a link.
    const QPoint grab = shown.at(QPointF(120, 15));
    QTest::mousePress(shown.view.viewport(), Qt::LeftButton, {}, grab);
    // At zoom 1 a pixel is a scene unit, so the whole drag moves the group by (50, 40): b goes
    // from (300, 0) to (350, 40).
    QTest::mouseMove(shown.view.viewport(), grab + QPoint(25, 20));
    QTest::mouseMove(shown.view.viewport(), grab + QPoint(50, 40));
    QTest::mouseRelease(shown.view.viewport(), Qt::LeftButton, {}, grab + QPoint(50, 40));

    // Two steps, the grabbed block first; the locked block did not move.
    QCOMPARE(f.stack.count(), 2);
    QCOMPARE(f.stack.index(), 2);
    QCOMPARE(f.stack.text(0), QStringLiteral("Move Node"));
    QCOMPARE(f.state.get_node("a")->x, 50.0);
    QCOMPARE(f.state.get_node("b")->x, 350.0);
    QCOMPARE(f.state.get_node("b")->y, 40.0);
    QCOMPARE(f.state.get_node("c")->x, 600.0);
    QCOMPARE(f.item("c")->pos(), QPointF(600, 0));
    // Links follow both moved ends.
    QCOMPARE(path_start(f.link_item("bc")), QPointF(350 + 232, 40 + 41));

    // Every moved block has a step of its own. b was recorded last, so the first undo takes only b
    // back and a stays at (50, 40) until the second.
    f.stack.undo();
    QCOMPARE(f.item("b")->pos(), QPointF(300, 0));
    QCOMPARE(f.item("a")->pos(), QPointF(50, 40));
    f.stack.undo();
    QCOMPARE(f.item("a")->pos(), QPointF(0, 0));
    QCOMPARE(f.state.get_node("a")->x, 0.0);
    QCOMPARE(path_start(f.link_item("ab")), QPointF(232, 41));
}

void CanvasSceneTest::click_drag_and_double_click() {
    CanvasFixture f;
    f.load(three_blocks_in_a_row());
    ShownView shown(f.scene);
    NodeItem* a = f.item("a");
    QSignalSpy moved(a, &NodeItem::moved);
    QSignalSpy position_changed(a, &NodeItem::position_changed);
    QSignalSpy edit(a, &NodeItem::edit_requested);
    QSignalSpy scene_edit(&f.scene, &CanvasScene::node_edit_requested);

    // Moved without the scene knowing: its wire still starts at the old place.
    a->setPos(0, 100);
    QCOMPARE(path_start(f.link_item("ab")), QPointF(232, 41));
    const QPoint header = shown.at(QPointF(120, 115));
    // A click without movement still refreshes the block's links: the wire's start goes from 41 to
    // 100 + 41 = 141. It records no move, since the position is the same at press and release.
    QTest::mouseClick(shown.view.viewport(), Qt::LeftButton, {}, header);
    QCOMPARE(moved.count(), 0);
    QCOMPARE(f.stack.count(), 0);
    QCOMPARE(position_changed.count(), 0);  // the scene refreshes the links instead
    QCOMPARE(path_start(f.link_item("ab")), QPointF(232, 141));

    QTest::mousePress(shown.view.viewport(), Qt::LeftButton, {}, header);
    QTest::mouseMove(shown.view.viewport(), header + QPoint(30, 10));
    QTest::mouseRelease(shown.view.viewport(), Qt::LeftButton, {}, header + QPoint(30, 10));
    QCOMPARE(moved.count(), 1);
    // Arguments 1 and 2 are the positions before and after the drag: (0, 100) plus (30, 10) gives
    // (30, 110).
    QCOMPARE(moved[0][1].toPointF(), QPointF(0, 100));
    QCOMPARE(moved[0][2].toPointF(), QPointF(30, 110));
    QCOMPARE(f.stack.count(), 1);

    // After the drag the block stands at (30, 110), so (150, 115) is 120 across and 5 down, still
    // on its header.
    QTest::mouseDClick(shown.view.viewport(), Qt::LeftButton, {}, shown.at(QPointF(150, 115)));
    QCOMPARE(edit.count(), 1);
    QCOMPARE(scene_edit.count(), 0);  // delivered after the handler has returned
    // The item's own signal has come at once, but the scene's passes through the event loop, so
    // the test has to wait for it.
    QTRY_COMPARE(scene_edit.count(), 1);
    QCOMPARE(scene_edit[0][0].toString(), QStringLiteral("a"));

    // A plain item outside a canvas scene reports position_changed instead.
    QGraphicsScene plain;
    auto* lone = new NodeItem("lone", "Lone", "logic", {}, {}, Json::object(), Json::object(), {});
    // addItem hands the item over to the plain scene, which deletes it.
    plain.addItem(lone);
    QGraphicsView plain_view(&plain);
    plain_view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&plain_view));
    QSignalSpy lone_changed(lone, &NodeItem::position_changed);
    QTest::mouseClick(plain_view.viewport(), Qt::LeftButton, {},
                      plain_view.mapFromScene(QPointF(120, 15)));
    QCOMPARE(lone_changed.count(), 1);
}

void CanvasSceneTest::reloading_from_an_edit_request_is_safe() {
    CanvasFixture f;
    f.load(three_blocks_in_a_row());
    ShownView shown(f.scene);
    int reloads = 0;
    // The reload destroys every item, including the one that was double-clicked. That is possible
    // because the scene sends its request only after the item's mouse handler has returned.
    auto reload = [&] {
        ++reloads;
        f.scene.reload();
    };
    connect(&f.scene, &CanvasScene::node_edit_requested, &f.scene, reload);
    connect(&f.scene, &CanvasScene::link_double_clicked, &f.scene, reload);
    QSignalSpy link_clicks(&f.scene, &CanvasScene::link_double_clicked);

    QTest::mouseDClick(shown.view.viewport(), Qt::LeftButton, {}, shown.at(QPointF(120, 15)));
    QTRY_COMPARE(reloads, 1);
    QCOMPARE(f.scene.node_items().size(), std::size_t{3});

    // The wire from a to b is straight at y 41 between x 232 and 308.
    QTest::mouseDClick(shown.view.viewport(), Qt::LeftButton, {}, shown.at(QPointF(270, 41)));
    QTRY_COMPARE(reloads, 2);
    QCOMPARE(link_clicks.count(), 1);
    QCOMPARE(link_clicks[0][0].toString(), QStringLiteral("ab"));

    // The temporary wire of a drag answers no double click.
    auto* temp = new ConnectionItem(std::string(TEMP_LINK_ID), QColor("#4D84FF"));
    temp->set_path(_build_path(QPointF(0, 300), QPointF(200, 300), false));
    f.scene.addItem(temp);
    QTest::mouseDClick(shown.view.viewport(), Qt::LeftButton, {}, shown.at(QPointF(100, 300)));
    // The signal would arrive through the event queue, so the queue is emptied first; without
    // that, the unchanged counts would prove nothing.
    QVERIFY(orvs_test::deliver_posted_events());
    QCOMPARE(link_clicks.count(), 1);
    QCOMPARE(reloads, 2);
}

namespace {

// Only a is placed freely; b stays at (300, 0), so each case has a normal block and a wire next to
// the bad one.
Project with_position(double x, double y) {
    Project project;
    project.nodes = {make_node("a", x, y), make_node("b", 300, 0)};
    project.links = {make_link("ab", "a", "b")};
    return project;
}

// Starts from a good project and spoils one thing for the kind named. A kind that is not listed
// here returns the good project unchanged, so the names must match the rows below exactly.
Project bad_project(const QString& kind) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    Project p = with_position(0, 0);
    if (kind == "repeated block ids") {
        p.nodes = {make_node("a", 10, 0), make_node("a", 900, 0), make_node("b", 300, 0)};
    } else if (kind == "repeated link ids") {
        p.links.push_back(make_link("ab", "b", "a"));
    } else if (kind == "missing ends") {
        // x and y each lack a block and z has an empty port name. w ends at a blank name, which is
        // not empty, so it is the one wire the row expects.
        p.links = {make_link("x", "a", "gone"), make_link("y", "gone", "b"),
                   make_link("z", "a", "b", "", "in_1"), make_link("w", "a", "b", "out_1", " ")};
    } else if (kind == "missing ports") {
        p.links = {make_link("ab", "a", "b", "out_9", "in_9")};
    } else if (kind == "odd port names") {
        // Both ports used by the wires are listed twice, with empty and blank names among them;
        // the two links must still be drawn.
        p.nodes[0] = make_node("a", 0, 0, {"in_1", "in_1", "", " "}, {"out_1", "", "out_1"});
        p.links.push_back(make_link("ba", "b", "a", "out_1", "in_1"));
    } else if (kind == "sheet meta with non-texts") {
        p.meta = {{"sheet_names", {"List_1", 3}}, {"sheet_name", {{"x", 1}}}};
    } else if (kind == "sheet meta not a list") {
        p.meta = {{"sheet_names", "List_1"}, {"sheet_name", 5}};
    } else if (kind == "long title") {
        p.nodes[0].title = std::string(100000, 'T');
    } else if (kind == "NaN") {
        p = with_position(nan, 40);
    } else if (kind == "infinite") {
        p = with_position(-inf, inf);
    } else if (kind == "huge") {
        p = with_position(1e300, -1e300);
    }
    return p;
}

}  // namespace

void CanvasSceneTest::bad_input_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("items");  // block items
    QTest::addColumn<int>("wires");
    QTest::addColumn<QPointF>("a_drawn_at");

    // clang-format off
    QTest::newRow("repeated block ids keep the first item")
        << "repeated block ids" << 2 << 1 << QPointF(10, 0);
    // The second record with the id ab runs the other way and gets no item of its own, though it
    // stays in the document.
    QTest::newRow("repeated link ids draw one wire") << "repeated link ids" << 2 << 1 << QPointF();
    QTest::newRow("links to missing blocks or empty port names stay undrawn")
        << "missing ends" << 2 << 1 << QPointF();
    QTest::newRow("a port the block lacks is drawn to its corner")
        << "missing ports" << 2 << 1 << QPointF();
    QTest::newRow("repeated and blank port names") << "odd port names" << 2 << 2 << QPointF();
    QTest::newRow("sheet meta that is not a list of texts")
        << "sheet meta with non-texts" << 2 << 1 << QPointF();
    QTest::newRow("sheet names that are not a list")
        << "sheet meta not a list" << 2 << 1 << QPointF();
    QTest::newRow("a 100,000-character title") << "long title" << 2 << 1 << QPointF();
    // Each coordinate is judged alone: x falls back to 0 while y keeps its 40.
    QTest::newRow("a NaN coordinate is drawn at 0") << "NaN" << 2 << 1 << QPointF(0, 40);
    QTest::newRow("infinite coordinates are drawn at 0") << "infinite" << 2 << 1 << QPointF();
    // Huge but finite values are not replaced, so the geometry further on has to cope with them.
    QTest::newRow("1e300 stays where it is") << "huge" << 2 << 1 << QPointF(1e300, -1e300);
    // clang-format on
}

void CanvasSceneTest::bad_input() {
    QFETCH(QString, kind);
    QFETCH(int, items);
    QFETCH(int, wires);
    QFETCH(QPointF, a_drawn_at);
    CanvasFixture f;
    const Project original = bad_project(kind);
    f.load(original);
    QCOMPARE(static_cast<int>(f.scene.node_items().size()), items);
    QCOMPARE(static_cast<int>(f.scene.link_items().size()), wires);
    QCOMPARE(f.item("a")->pos(), a_drawn_at);
    QVERIFY(f.item("a")->isVisible());
    // The records are kept as they came.
    QCOMPARE(f.state.project.links.size(), original.links.size());
    // NaN is not equal to itself, so a stored NaN needs its own test to count as unchanged.
    const double stored_x = f.state.project.nodes[0].x;
    QVERIFY(stored_x == original.nodes[0].x ||
            (std::isnan(stored_x) && std::isnan(original.nodes[0].x)));

    auto finite = [](const QRectF& r) {
        return std::isfinite(r.left()) && std::isfinite(r.top()) && std::isfinite(r.width()) &&
               std::isfinite(r.height());
    };
    QVERIFY(finite(f.scene.sceneRect()));
    // Going to an empty sheet and back makes the scene work out its rectangle from the bad content
    // again.
    f.scene.set_active_sheet_name("Other");
    f.scene.set_active_sheet_name("List_1");
    QVERIFY(finite(f.scene.sceneRect()));

    // Drawn at zoom 1 and fitted to the whole scene, and then moved and undone.
    ShownView shown(f.scene);
    // grab() paints the view at once, so the drawing code runs on the bad data here and not at
    // some later event.
    shown.view.grab();
    shown.view.fitInView(f.scene.sceneRect(), Qt::KeepAspectRatio);
    shown.view.grab();
    f.item("a")->setSelected(true);
    // Called directly with an old and a new position, as after a drag, which records the move as
    // an undo step. At 1e300 adding 5 changes nothing, because doubles that large lie much further
    // apart, and the step is still expected.
    f.scene._node_item_moved("a", f.item("a")->pos(), f.item("a")->pos() + QPointF(5, 5));
    f.stack.undo();
    QVERIFY(finite(f.scene.sceneRect()));
    // Undo steps back but keeps the command on the stack for redo, so the count stays at 1.
    QCOMPARE(f.stack.count(), 1);
    for (ConnectionItem* link : f.scene.find_links_at(QPointF(260, 41))) QVERIFY(link);
}

void CanvasSceneTest::destruction_is_quiet() {
    testing::RecordingLog log;
    ProjectState state;
    QUndoStack stack;
    // Created with new and outside the fixture, so that the test can delete it while the document,
    // the stack and the log live on.
    auto* scene = new CanvasScene(&state, &stack, log.fn(), std::make_shared<EmptyModuleStore>());
    Project project = three_blocks_in_a_row();
    state.set_project(project);
    scene->reload();
    // With blocks selected, removing the items would change the selection, so the destructor has
    // something to keep quiet about.
    scene->node_items().at("a")->setSelected(true);
    scene->node_items().at("b")->setSelected(true);
    stack.push(new MoveNodeCommand(&state, "a", QPointF(0, 0), QPointF(5, 5)));

    int selection_changes = 0;
    // The document is the context object because it outlives the scene: the connection then stays
    // in place while the scene is being destroyed, and a late signal would be counted.
    connect(scene, &QGraphicsScene::selectionChanged, &state, [&] {
        ++selection_changes;
        QVERIFY(scene->_qt_alive());
    });
    // QPointer becomes null when its object is destroyed, so it can be tested after the delete
    // while the raw pointer cannot.
    QPointer<CanvasScene> watched(scene);
    delete scene;
    QVERIFY(!watched);
    QCOMPARE(selection_changes, 0);
    // Commands outlive the scene: they act on the document alone.
    stack.undo();
    QCOMPARE(state.project.nodes[0].x, 0.0);
    stack.redo();
    QCOMPARE(state.project.nodes[0].x, 5.0);
}

QTEST_MAIN(CanvasSceneTest)
#include "tst_canvas_scene.moc"
