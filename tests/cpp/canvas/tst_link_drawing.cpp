// Drawing links on the scene without a view: the connection rules and what they log, port
// multi-selection by Ctrl+click and by rectangle, whole drags of one port or a bundle, the
// temporary wire, refusals while the pointer rests, and drags that outlive their block.

#include <QSignalSpy>
#include <QtTest>

#include "canvas/undo_commands.hpp"
#include "canvas_test_support.hpp"

using namespace orvs;
using orvs::testing::CanvasFixture;
using orvs::testing::ids_text;
using orvs::testing::make_link;
using orvs::testing::make_node;

namespace {

// "src" offers outputs of every type; "dst" is a logic block, so it gains "enable" on loading.
Project typed_blocks() {
    // The empty name among the outputs is a spacer row, and "out_untyped" gets no entry in
    // output_types below, so the rows can tell a missing type from a declared one.
    Node src = make_node(
        "src", 0, 0, {"in_1"},
        {"out_int", "out_bool", "out_any", "out_str", "out_lower_int", "", "out_untyped"});
    // The types "Int" and "int" differ in letter case alone, which gives the rules two names they
    // must keep apart.
    src.output_types = {{"out_int", "Int"},
                        {"out_bool", "Bool"},
                        {"out_any", "Any"},
                        {"out_str", "Str"},
                        {"out_lower_int", "int"}};
    Node dst = make_node("dst", 400, 0, {"in_int", "in_bool", "in_str", "in_any"}, {"out_1"},
                         "List_1", "logic");
    // "in_any" is left out on purpose of the table: an input without an entry takes whatever type
    // arrives.
    dst.input_types = {{"in_int", "Int"}, {"in_bool", "Bool"}, {"in_str", "Str"}};
    Project project;
    project.nodes = {src, dst};
    // Both ends of this link are Str, so a second link between them can be refused as a duplicate
    // but not for its types.
    Link commented = make_link("str_link", "src", "dst", "out_str", "in_str");
    commented.commented = true;
    // The links go straight into the project without asking the rules, which is how
    // "bad_type_link" can join an "int" output to a Bool input. A new link on that pair then
    // breaks two rules at once.
    project.links = {make_link("any_link", "src", "dst", "out_any", "in_any"), commented,
                     make_link("bad_type_link", "src", "dst", "out_lower_int", "in_bool")};
    return project;
}

// The text keeps the order in which the project stores its links, so a comparison checks the
// pairing of a bundle and also the order its links were made in.
QString links_text(const Project& project, std::size_t from = 0) {
    QStringList parts;
    for (std::size_t i = from; i < project.links.size(); ++i) {
        const Link& link = project.links[i];
        parts << QString::fromStdString(link.source_node_id + "." + link.source_port + ">" +
                                        link.target_node_id + "." + link.target_port);
    }
    return parts.join(',');
}

// Both sides go into one text, outputs first, so comparing it with a selection on one side also
// proves that the other side is empty. Blocks are sorted here, while ports stay in the order the
// selection itself holds them. An empty selection gives an empty text.
QString selection_text(CanvasScene& scene) {
    auto side = [](const LinkDragTool::PortSelection& selection, const char* name) {
        QStringList parts;
        for (const auto& [id, ports] : selection) {
            QStringList names;
            for (const std::string& port : ports) names << QString::fromStdString(port);
            parts << QStringLiteral("%1 %2:%3")
                         .arg(name, QString::fromStdString(id), names.join(','));
        }
        parts.sort();
        return parts;
    };
    return (side(scene.link_drag()._multi_out_sel(), "out") +
            side(scene.link_drag()._multi_in_sel(), "in"))
        .join(' ');
}

// Splitting an empty QString yields a list with one empty string, so the empty case is answered
// apart; otherwise "nothing logged" would be compared as one blank log line.
QStringList split_list(const QString& text) {
    return text.isEmpty() ? QStringList() : text.split(',');
}

// Goes through split_list so that an empty text gives no ports instead of one port with an empty
// name.
std::vector<std::string> std_list(const QString& text) {
    std::vector<std::string> out;
    for (const QString& part : split_list(text)) out.push_back(part.toStdString());
    return out;
}

// The scene point of a port's dot.
QPointF port_point(const CanvasFixture& f, const std::string& node_id, PortSide side,
                   const std::string& port) {
    // The item is used unchecked, so the block must exist in the scene. A block on a sheet that is
    // not shown still has an item and can be asked for its ports.
    NodeItem* item = f.item(node_id);
    return item->mapToScene(item->port_center(side, port));
}

// What the view does for one whole drag: press on a port, move onto another, release.
struct DragResult {
    std::vector<std::string> bundle;
    bool valid = false;
};
// Runs the calls in the order a drag needs: the bundle is prepared from the multi-selection first,
// then handed to the temporary wire, and the drop is judged before it is committed or cancelled.
// The returned result keeps the bundle and the verdict, since the drag's own state is gone by
// then.
DragResult drag(CanvasFixture& f, const std::string& node_id, PortSide side,
                const std::string& port, const QPointF& drop_point) {
    DragResult result;
    // Preparing the bundle also settles the multi-selection: a press on a selected port takes the
    // selected ports along, and any other press gives a bundle of that one port.
    result.bundle = side == PortSide::out
                        ? f.scene.link_drag().prepare_output_drag_bundle(node_id, port)
                        : f.scene.link_drag().prepare_input_drag_bundle(node_id, port);
    const QPointF start = port_point(f, node_id, side, port);
    if (side == PortSide::out) {
        f.scene.link_drag().start_temp_link(node_id, port, start, result.bundle);
    } else {
        // Output ports and input ports travel in separate arguments, so a drag from an input
        // passes no output bundle and puts its ports in the last one.
        f.scene.link_drag().start_temp_link(node_id, port, start, std::nullopt, result.bundle);
    }
    const std::optional<PortHit> hit = f.scene.find_port_hit(drop_point);
    result.valid = f.scene.link_drag().temp_link_drop_valid(hit);
    f.scene.link_drag().update_temp_link(drop_point);
    // A valid drop implies a hit, since a drop on nothing is refused; that is what allows hit to
    // be dereferenced in this branch.
    if (result.valid) {
        f.scene.link_drag().commit_temp_link(hit->node_id, hit->port);
    } else {
        f.scene.link_drag().cancel_temp_link();
    }
    return result;
}

}  // namespace

// Qt Test runs the private slots as tests; a slot ending in "_data" fills the rows with which the
// slot of the same name is then run, once for each row. Each test builds its own CanvasFixture, so
// no scene, log or undo stack carries over between rows.
class LinkDrawingTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { install_canvas_font_substitutes(); }
    void port_hits();
    void connection_rules_data();
    void connection_rules();
    void ctrl_click_selects_ports_of_one_block_and_side();
    void marquee_data();
    void marquee();
    void drags_data();
    void drags();
    void temporary_wire_colours_path_and_end();
    void a_resting_pointer_logs_a_refusal_once();
    void a_drag_never_outlives_its_block_data();
    void a_drag_never_outlives_its_block();
};

void LinkDrawingTest::port_hits() {
    CanvasFixture f;
    Project project;
    // "over" comes later, so it lies on top where the two overlap: its input sits on the
    // output of "under".
    project.nodes = {make_node("under", 0, 0), make_node("over", 224, 0),
                     make_node("hidden", 0, 300, {"in_1"}, {"out_1"}, "List_2")};
    f.load(project);
    // The output of "under" lies at x 232 and the input of "over" at 224 + 8 = 232, on the same
    // row. The comparison below guards this overlap, without which the case of two ports on one
    // spot would test nothing.
    const QPointF shared = port_point(f, "under", PortSide::out, "out_1");
    QCOMPARE(shared, port_point(f, "over", PortSide::in, "in_1"));
    struct Case {
        const char* name;
        QPointF point;
        const char* hit;  // block.port, or empty
    };
    const Case cases[] = {
        {"a port of one block", port_point(f, "under", PortSide::in, "in_1"), "under.in_1"},
        {"the upper of two ports on one spot", shared, "over.in_1"},
        {"a block's body away from its ports", f.item("over")->sceneBoundingRect().center(), ""},
        {"a port of a block on another sheet", port_point(f, "hidden", PortSide::out, "out_1"), ""},
        {"free canvas", QPointF(-500, -500), ""},
    };
    for (const Case& c : cases) {
        const std::optional<PortHit> hit = f.scene.find_port_hit(c.point);
        const QString text = hit ? QString::fromStdString(hit->node_id + "." + hit->port) : "";
        QVERIFY2(text == QLatin1String(c.hit),
                 qPrintable(QStringLiteral("%1: %2").arg(c.name, text)));
    }
}

void LinkDrawingTest::connection_rules_data() {
    QTest::addColumn<QString>("source");  // block.port
    QTest::addColumn<QString>("target");
    QTest::addColumn<bool>("allowed");
    QTest::addColumn<QString>("logged");

    // clang-format off
    QTest::newRow("a spacer output") << "src." << "dst.in_any" << false << "";
    // The port name is two blanks, not an empty string, so a name made of white space must be
    // refused like a spacer.
    QTest::newRow("a blank input") << "src.out_any" << "dst.  " << false << "";
    // A block may feed its own input; inside one block it is the direction that decides, as the
    // next two rows show.
    QTest::newRow("out to in of the same block") << "src.out_any" << "src.in_1" << true << "";
    QTest::newRow("out to out of the same block") << "src.out_any" << "src.out_int" << false
        << "log_link_internal_out_to_in_only";
    QTest::newRow("in to in of the same block") << "src.in_1" << "src.in_1" << false
        << "log_link_internal_out_to_in_only";
    // The direction is right here, but the block is unknown, and the refusal is silent.
    QTest::newRow("the same block, not in the project") << "ghost.out_1" << "ghost.in_1"
        << false << "";
    QTest::newRow("a duplicate") << "src.out_any" << "dst.in_any" << false
        << "log_link_already_exists";
    // A commented link still holds its pair of ports, so it blocks a second link there.
    QTest::newRow("a duplicate of a commented link") << "src.out_str" << "dst.in_str" << false
        << "log_link_already_exists";
    // The pair is already linked and its types do not fit either. The duplicate is reported and
    // the type check adds no second line.
    QTest::newRow("the first refusal wins") << "src.out_lower_int" << "dst.in_bool" << false
        << "log_link_already_exists";
    QTest::newRow("Int to Bool") << "src.out_int" << "dst.in_bool" << true << "";
    QTest::newRow("Bool to Int") << "src.out_bool" << "dst.in_int" << true << "";
    // Int and Bool pass into each other in both directions, as the two rows above show, but
    // neither that nor anything else lets Int into Str. The log names both types.
    QTest::newRow("Int to Str") << "src.out_int" << "dst.in_str" << false
        << "log_link_incompatible_types source_type=Int target_type=Str";
    QTest::newRow("Any to Str") << "src.out_any" << "dst.in_str" << true << "";
    QTest::newRow("an untyped output is Any") << "src.out_untyped" << "dst.in_str" << true << "";
    // The types are compared as written, and the log repeats them unchanged: "int" against "Int".
    QTest::newRow("letter case counts") << "src.out_lower_int" << "dst.in_int" << false
        << "log_link_incompatible_types source_type=int target_type=Int";
    QTest::newRow("enable takes Int") << "src.out_int" << "dst.enable" << true << "";
    QTest::newRow("enable takes Bool") << "src.out_bool" << "dst.enable" << true << "";
    QTest::newRow("enable takes Any") << "src.out_any" << "dst.enable" << true << "";
    // The log gives Int as the type of "enable", which explains why it takes Bool and Any as well:
    // it follows the ordinary rule for an Int input.
    QTest::newRow("enable refuses Str") << "src.out_str" << "dst.enable" << false
        << "log_link_incompatible_types source_type=Str target_type=Int";
    // Neither name is a port of its block, yet the answer is yes. Whoever calls can_connect for
    // two blocks must have made sure beforehand that the ports exist.
    QTest::newRow("ports of two blocks are the callers' to check") << "src.nothing"
        << "dst.nothing" << true << "";
    // clang-format on
}

void LinkDrawingTest::connection_rules() {
    QFETCH(QString, source);
    QFETCH(QString, target);
    QFETCH(bool, allowed);
    QFETCH(QString, logged);
    CanvasFixture f;
    f.load(typed_blocks());
    // The copy is taken after loading, because loading itself changes the project by adding
    // "enable". The comparison at the end then shows that asking the rules changes nothing.
    const Project before = f.state.project;
    auto id = [](const QString& end) { return end.section('.', 0, 0).toStdString(); };
    // The section runs from the first dot to the end, so "src." gives an empty port name and "dst.
    // " gives the two blanks.
    auto port = [](const QString& end) { return end.section('.', 1).toStdString(); };
    QCOMPARE(f.scene.link_drag().edit_rules().can_connect(id(source), port(source), id(target),
                                                          port(target)),
             allowed);
    QCOMPARE(f.log.rendered(), split_list(logged));
    // Asking twice logs twice: outside a drag every refusal is reported.
    f.scene.link_drag().edit_rules().can_connect(id(source), port(source), id(target),
                                                 port(target));
    QCOMPARE(f.log.rendered().size(), logged.isEmpty() ? 0 : 2);
    QVERIFY(f.state.project == before);
}

void LinkDrawingTest::ctrl_click_selects_ports_of_one_block_and_side() {
    CanvasFixture f;
    Project project;
    project.nodes = {make_node("a", 0, 0, {"in_1", "in_2"}, {"out_1", "out_2"}),
                     make_node("b", 300, 0, {"in_1", "in_2"}, {"out_1", "out_2"})};
    f.load(project);
    auto steps = QList<std::function<void()>>{
        [&] { f.scene.link_drag().toggle_multi_output_port("a", "out_2"); },
        [&] { f.scene.link_drag().toggle_multi_output_port("a", "out_1"); },
        [&] { f.scene.link_drag().toggle_multi_output_port("b", "out_1"); },
        [&] { f.scene.link_drag().toggle_multi_input_port("b", "in_2"); },
        [&] { f.scene.link_drag().toggle_multi_input_port("b", "in_2"); },
        [&] { f.scene.link_drag().toggle_multi_input_port("a", "in_1"); },
        [&] { f.scene.link_drag().clear_port_multi_selection(); },
    };
    // One entry for each step. Clicking "out_2" and then "out_1" lists them as out_1,out_2, not in
    // click order. A click on another block or on the other side replaces the selection, and a
    // second click on the same port takes it out again.
    const QStringList expected = {
        "out a:out_2", "out a:out_1,out_2", "out b:out_1", "in b:in_2", "", "in a:in_1", ""};
    for (int i = 0; i < steps.size(); ++i) {
        steps[i]();
        QCOMPARE(selection_text(f.scene), expected[i]);
    }
    // All the ports asked about below share the name "out_2", so the answers depend on the block
    // and the side and not on the name alone.
    f.scene.link_drag().toggle_multi_output_port("b", "out_2");
    QVERIFY(f.scene.is_multi_selected_output("b", "out_2"));
    QVERIFY(!f.scene.is_multi_selected_output("a", "out_2"));
    QVERIFY(!f.scene.is_multi_selected_input("b", "out_2"));
}

void LinkDrawingTest::marquee_data() {
    QTest::addColumn<QRectF>("rect");
    QTest::addColumn<QString>("selected");

    // Dots: inputs at x 8, outputs at x 232 of each block; rows at y 41, 63, 85.
    // a (0, 0) and c (600, 0): three inputs, three outputs; b (300, 0): two inputs, three
    // outputs; g (0, 200): outputs out_1, a spacer, out_2; h (300, 200) lies on another sheet.
    // clang-format off
    QTest::newRow("three outputs of a, two inputs of b: the outputs")
        << QRectF(QPointF(226, 36), QPointF(306, 90)) << "out a:out_1,out_2,out_3";
    // Grown by 10, the rectangle covers x 216 to 316 and y 26 to 76. That takes in a's outputs at
    // x 232 and b's inputs at x 308, on rows 41 and 63 but not on row 85: two against two.
    QTest::newRow("two outputs against two inputs: outputs win the tie")
        << QRectF(QPointF(226, 36), QPointF(306, 66)) << "out a:out_1,out_2";
    // These corners give a QRectF of width -80 and height -30. It must select what the row above
    // does, so the rectangle has to be normalized before it is grown and tested.
    QTest::newRow("a rectangle drawn backwards")
        << QRectF(QPointF(306, 66), QPointF(226, 36)) << "out a:out_1,out_2";
    QTest::newRow("only inputs") << QRectF(QPointF(300, 36), QPointF(316, 90))
                                 << "in b:in_1,in_2";
    // The rectangle starts at x 317 and y 72, away from every dot. Grown, it starts at 307 and 62
    // and reaches b's second input at (308, 63), while the first one at y 41 stays outside.
    QTest::newRow("grown by 10 on every side")
        << QRectF(QPointF(317, 72), QPointF(330, 80)) << "in b:in_2";
    // Both a and b have three outputs inside, and b's two inputs lose to the six outputs. Between
    // equal blocks the id decides, so the result does not hang on the order in which blocks are
    // visited.
    QTest::newRow("equal outputs on two blocks: the greater id")
        << QRectF(QPointF(226, 36), QPointF(540, 90)) << "out b:out_1,out_2,out_3";
    // The side is chosen by its total over the blocks: two inputs of b and three of c make five,
    // against b's three outputs at x 532. The block is chosen after that, c with three over b with
    // two. Comparing single blocks first would give a tie of three and hand it to the outputs.
    QTest::newRow("inputs of two blocks: the one with more")
        << QRectF(QPointF(300, 36), QPointF(610, 90)) << "in c:in_1,in_2,in_3";
    // The rows of g lie at y 241, 263 and 285, all inside the rectangle. The middle one is the
    // spacer and is left out.
    QTest::newRow("never a spacer row") << QRectF(QPointF(226, 236), QPointF(240, 290))
                                        << "out g:out_1,out_2";
    // The outputs of h would lie at x 532, inside this rectangle, so it is the sheet alone that
    // keeps them out.
    QTest::newRow("never a block of a hidden sheet")
        << QRectF(QPointF(526, 236), QPointF(540, 290)) << "";
    QTest::newRow("nothing inside clears the selection")
        << QRectF(QPointF(-500, -500), QPointF(-400, -400)) << "";
    // clang-format on
}

void LinkDrawingTest::marquee() {
    QFETCH(QRectF, rect);
    QFETCH(QString, selected);
    CanvasFixture f;
    Project project;
    const std::vector<std::string> three_in = {"in_1", "in_2", "in_3"};
    const std::vector<std::string> three_out = {"out_1", "out_2", "out_3"};
    project.meta = {{"sheet_names", {"List_1", "Other"}}, {"sheet_name", "List_1"}};
    project.nodes = {make_node("a", 0, 0, three_in, three_out),
                     make_node("b", 300, 0, {"in_1", "in_2"}, three_out),
                     make_node("c", 600, 0, three_in, three_out),
                     make_node("g", 0, 200, {}, {"out_1", "", "out_2"}),
                     make_node("h", 300, 200, three_in, three_out, "Other")};
    f.load(project);
    // Something is selected before the rectangle is applied, so a selection that is added to
    // instead of replaced would show up as a leftover "in h:in_1".
    f.scene.link_drag().toggle_multi_input_port("h", "in_1");
    f.scene.link_drag().apply_ctrl_marquee_port_selection(rect);
    QCOMPARE(selection_text(f.scene), selected);
}

void LinkDrawingTest::drags_data() {
    QTest::addColumn<QString>("preselected");  // side block:ports, Ctrl+clicked before the drag
    QTest::addColumn<QString>("pressed");      // side block.port
    QTest::addColumn<QString>("dropped");      // side block.port
    QTest::addColumn<QString>("bundle");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QString>("links");  // the links made
    QTest::addColumn<QString>("step");   // the undo step pushed
    QTest::addColumn<QString>("logged");

    // s (0, 0): outputs o1, o2, o3 and o_str (Str); t (400, 0): four inputs i1..i4.
    // clang-format off
    QTest::newRow("three outputs on the second-to-last of four inputs")
        << "out s:o1,o2,o3" << "out s.o2" << "in t.i3" << "o1,o2,o3" << true
        << "s.o1>t.i3,s.o2>t.i4" << "Add Links" << "log_links_created count=2";
    QTest::newRow("one port alone") << "" << "out s.o2" << "in t.i1" << "o2" << true
        << "s.o2>t.i1" << "Add Link" << "log_links_created count=1";
    QTest::newRow("a press outside the selection drags that port alone")
        << "out s:o1,o3" << "out s.o2" << "in t.i1" << "o2" << true
        << "s.o2>t.i1" << "Add Link" << "log_links_created count=1";
    // The one selected port is the one pressed, so the outcome is the same as without a selection,
    // down to the "Add Link" step.
    QTest::newRow("a selection of one is no bundle")
        << "out s:o3" << "out s.o3" << "in t.i1" << "o3" << true
        << "s.o3>t.i1" << "Add Link" << "log_links_created count=1";
    // The selected inputs take no part: the bundle holds the pressed output alone, and one link is
    // made.
    QTest::newRow("a press on the other side clears the selection")
        << "in t:i1,i2" << "out s.o1" << "in t.i4" << "o1" << true
        << "s.o1>t.i4" << "Add Link" << "log_links_created count=1";
    // The pairs are o3 to i3, which fits, and o_str to i4, which does not. Validity belongs to the
    // bundle as a whole, so the good pair is not linked either.
    QTest::newRow("one refused pair makes nothing")
        << "out s:o3,o_str" << "out s.o3" << "in t.i3" << "o3,o_str" << false
        << "" << "" << "log_link_incompatible_types source_type=Str target_type=Int";
    // The ports were clicked as i2, i4, i3 but are paired as i2, i3, i4, with the outputs counted
    // on from the one dropped on. Links are stored from output to input although the drag ran the
    // other way.
    QTest::newRow("a drag from inputs") << "in t:i2,i4,i3" << "in t.i3" << "out s.o1"
        << "i2,i3,i4" << true << "s.o1>t.i2,s.o2>t.i3,s.o3>t.i4" << "Add Links"
        << "log_links_created count=3";
    // Here i1 pairs with o3 and i2 with the next output, o_str. The log names the output as the
    // source type, whichever end the drag began at.
    QTest::newRow("a refused pair of an input bundle")
        << "in t:i1,i2" << "in t.i1" << "out s.o3" << "i1,i2" << false << "" << ""
        << "log_link_incompatible_types source_type=Str target_type=Int";
    // Two outputs of one block are refused without a log line, whereas can_connect logs the same
    // kind of pair. A drop on the side the drag came from is turned down before the rules report
    // anything.
    QTest::newRow("an output onto an output") << "" << "out s.o1" << "out s.o2" << "o1" << false
        << "" << "" << "";
    QTest::newRow("an input onto an input") << "" << "in t.i1" << "in t.i2" << "i1" << false
        << "" << "" << "";
    // There is no block "none", so the drop point falls on free canvas. The bundle is still
    // formed, because that happens at the press.
    QTest::newRow("onto nothing") << "out s:o1,o2" << "out s.o1" << "in none.x" << "o1,o2"
        << false << "" << "" << "";
    QTest::newRow("onto the block's own input") << "" << "out s.o1" << "in s.i_own" << "o1"
        << true << "s.o1>s.i_own" << "Add Link" << "log_links_created count=1";
    // clang-format on
}

void LinkDrawingTest::drags() {
    QFETCH(QString, preselected);
    QFETCH(QString, pressed);
    QFETCH(QString, dropped);
    QFETCH(QString, bundle);
    QFETCH(bool, valid);
    QFETCH(QString, links);
    QFETCH(QString, step);
    QFETCH(QString, logged);
    CanvasFixture f;
    Project project;
    Node s = make_node("s", 0, 0, {"i_own"}, {"o1", "o2", "o3", "o_str"});
    s.output_types = {{"o_str", "Str"}};
    Node t = make_node("t", 400, 0, {"i1", "i2", "i3", "i4"}, {"out_1"});
    t.input_types = {{"i1", "Int"}, {"i2", "Int"}, {"i3", "Int"}, {"i4", "Int"}};
    project.nodes = {s, t};
    f.load(project);

    if (!preselected.isEmpty()) {
        const bool outputs = preselected.startsWith("out ");
        // For "out s:o1,o2,o3" this cuts out "s", and the loop below takes the ports after the
        // colon.
        const QString block = preselected.section(' ', 1).section(':', 0, 0);
        for (const std::string& port : std_list(preselected.section(':', 1))) {
            if (outputs) {
                f.scene.link_drag().toggle_multi_output_port(block.toStdString(), port);
            } else {
                f.scene.link_drag().toggle_multi_input_port(block.toStdString(), port);
            }
        }
    }
    const PortSide side = pressed.startsWith("out ") ? PortSide::out : PortSide::in;
    const QString press = pressed.section(' ', 1);
    const PortSide drop_side = dropped.startsWith("out ") ? PortSide::out : PortSide::in;
    const QString drop = dropped.section(' ', 1);
    const std::string drop_node = drop.section('.', 0, 0).toStdString();
    // The item is looked up before port_point is called, since port_point does not check it; an
    // unknown block stands for a drop far from everything.
    const QPointF drop_point =
        f.item(drop_node) ? port_point(f, drop_node, drop_side, drop.section('.', 1).toStdString())
                          : QPointF(-900, -900);
    const DragResult result = drag(f, press.section('.', 0, 0).toStdString(), side,
                                   press.section('.', 1).toStdString(), drop_point);

    QCOMPARE(ids_text(result.bundle), bundle);
    QCOMPARE(result.valid, valid);
    // Pairing starts with the first port of the bundle, not the pressed one: with o1, o2, o3
    // dropped on i3, o1 goes to i3 and o2 to i4, and o3 finds no input left and is dropped without
    // a refusal.
    QCOMPARE(links_text(f.state.project), links);
    // A refused drag must leave the undo stack empty, and a bundle must count as one step however
    // many links it makes.
    QCOMPARE(f.stack.count(), step.isEmpty() ? 0 : 1);
    if (!step.isEmpty()) QCOMPARE(f.stack.text(0), step);
    QCOMPARE(f.log.rendered(), split_list(logged));
    // Commit and cancel must both leave the tool idle: no temporary wire and no remembered source.
    QVERIFY(!f.scene.link_drag()._temp_link());
    QVERIFY(!f.scene.link_drag()._temp_link_source());
    QCOMPARE(f.scene.link_items().size(), f.state.project.links.size());
    // A drag empties the multi-selection, bundled or not.
    QCOMPARE(selection_text(f.scene), QString());

    // The bundle is one undo step, and redo makes the same links again.
    if (!step.isEmpty()) {
        // The project starts without links, so one undo must empty both the project and the
        // scene's wires. Redo is compared by text again, which also checks that the links return
        // in the same order.
        f.stack.undo();
        QCOMPARE(links_text(f.state.project), QString());
        QVERIFY(f.scene.link_items().empty());
        f.stack.redo();
        QCOMPARE(links_text(f.state.project), links);
        QCOMPARE(f.scene.link_items().size(), f.state.project.links.size());
    }
}

void LinkDrawingTest::temporary_wire_colours_path_and_end() {
    CanvasFixture f;
    Project project;
    project.nodes = {make_node("a", 0, 0, {"in_1", "in_2"}, {"out_1"}), make_node("b", 400, 100)};
    f.load(project);
    // The start point given here is far from the port on purpose: when the block has an item, the
    // wire is anchored to the port's dot and the point is ignored.
    f.scene.link_drag().start_temp_link("a", "out_1", QPointF(-50, -50));
    ConnectionItem* wire = f.scene.link_drag()._temp_link();
    QVERIFY(wire);
    QCOMPARE(wire->link_id(), std::string("__temp__"));
    QCOMPARE(wire->zValue(), -1.0);
    QCOMPARE(wire->pen().color(), QColor("#4D84FF"));
    // The temporary wire is in the scene but not among link_items, so code that walks the
    // project's wires does not meet it.
    QVERIFY(f.scene.link_items().empty());
    const QPointF anchor = port_point(f, "a", PortSide::out, "out_1");
    // Until the first update both ends lie on the anchor.
    QCOMPARE(wire->path().pointAtPercent(0), anchor);
    QCOMPARE(wire->path().pointAtPercent(1), anchor);

    // There are three colours: one before any verdict, one for a valid drop and one for a refused
    // one. Setting false does not bring back the starting colour.
    f.scene.link_drag().set_temp_link_valid(true);
    QCOMPARE(wire->pen().color(), QColor("#66D17A"));
    f.scene.link_drag().set_temp_link_valid(false);
    QCOMPARE(wire->pen().color(), QColor("#6AA8FF"));

    f.scene.link_drag().update_temp_link(QPointF(300, 250));
    QCOMPARE(wire->path(), _build_path(anchor, QPointF(300, 250), false));
    // Resting on the block's own input: the loop to that input, wherever the pointer is.
    f.scene.link_drag().set_hover_target(std::pair<std::string, std::string>("a", "in_2"));
    QCOMPARE(f.item("a")->hover_in_port(), std::optional<std::string>("in_2"));
    f.scene.link_drag().update_temp_link(QPointF(30, 70));
    const QPointF own_input = port_point(f, "a", PortSide::in, "in_2");
    QCOMPARE(wire->path(), _build_path(anchor, own_input, true));
    // An input of another block gives the normal wire to the pointer.
    f.scene.link_drag().set_hover_target(std::pair<std::string, std::string>("b", "in_1"));
    QVERIFY(!f.item("a")->hover_in_port());
    f.scene.link_drag().update_temp_link(QPointF(405, 141));
    QCOMPARE(wire->path(), _build_path(anchor, QPointF(405, 141), false));

    f.scene.link_drag().cancel_temp_link();
    QVERIFY(!f.scene.link_drag()._temp_link());
    QVERIFY(!f.item("b")->hover_in_port());
    QVERIFY(!f.scene.link_drag()._hover_target());
    // The project has no links, so any ConnectionItem still in the scene would be the temporary
    // wire left behind by the cancel.
    for (QGraphicsItem* item : f.scene.items()) QVERIFY(!dynamic_cast<ConnectionItem*>(item));
    QCOMPARE(f.scene.link_drag()._temp_drag_side(), PortSide::out);

    // A drag from an input leaves its port to the right, like any wire.
    f.scene.link_drag().start_temp_link("a", "in_1", QPointF(), std::nullopt,
                                        std::vector<std::string>{"in_1"});
    QCOMPARE(f.scene.link_drag()._temp_drag_side(), PortSide::in);
    // The input is passed as the start of the path although a finished link would end there, so
    // the curve is that of a wire going from the port to the pointer.
    const QPointF input = port_point(f, "a", PortSide::in, "in_1");
    f.scene.link_drag().update_temp_link(QPointF(-200, 300));
    QCOMPARE(f.scene.link_drag()._temp_link()->path(),
             _build_path(input, QPointF(-200, 300), false));
    // Without an item the given start point serves.
    f.scene.link_drag().start_temp_link("ghost", "out_1", QPointF(7, 9));
    QCOMPARE(f.scene.link_drag()._temp_link()->path().pointAtPercent(0), QPointF(7, 9));
    // "ghost" has no item to draw from, so the update leaves the wire where it was and its end
    // does not follow the pointer.
    f.scene.link_drag().update_temp_link(QPointF(100, 100));
    QCOMPARE(f.scene.link_drag()._temp_link()->path().pointAtPercent(1), QPointF(7, 9));
}

void LinkDrawingTest::a_resting_pointer_logs_a_refusal_once() {
    CanvasFixture f;
    f.load(typed_blocks());
    // The hits are looked up once and used again, so repeated calls stand for a pointer that stays
    // on the same port.
    const std::optional<PortHit> str_input =
        f.scene.find_port_hit(port_point(f, "dst", PortSide::in, "in_str"));
    const std::optional<PortHit> duplicate =
        f.scene.find_port_hit(port_point(f, "dst", PortSide::in, "in_any"));
    QVERIFY(str_input && duplicate);
    f.scene.link_drag().start_temp_link("src", "out_int", QPointF());
    for (int i = 0; i < 5; ++i) QVERIFY(!f.scene.link_drag().temp_link_drop_valid(str_input));
    QCOMPARE(f.log.rendered(),
             QStringList{"log_link_incompatible_types source_type=Int target_type=Str"});
    // Another port is another line; back on the first, nothing new.
    f.scene.link_drag().start_temp_link("src", "out_any", QPointF());
    QVERIFY(!f.scene.link_drag().temp_link_drop_valid(duplicate));
    QVERIFY(!f.scene.link_drag().temp_link_drop_valid(duplicate));
    QVERIFY(f.scene.link_drag().temp_link_drop_valid(str_input));
    QCOMPARE(f.log.rendered().size(), 2);
    QCOMPARE(f.log.rendered().last(), QStringLiteral("log_link_already_exists"));
    // A new drag reports again.
    f.scene.link_drag().cancel_temp_link();
    // Source and target are the same as in the first drag, so the third line shows that what was
    // already reported is forgotten between drags.
    f.scene.link_drag().start_temp_link("src", "out_int", QPointF());
    QVERIFY(!f.scene.link_drag().temp_link_drop_valid(str_input));
    QCOMPARE(f.log.rendered().size(), 3);
}

void LinkDrawingTest::a_drag_never_outlives_its_block_data() {
    QTest::addColumn<QString>("between");
    QTest::newRow("undo of Add Node") << "undo";
    QTest::newRow("the block removed outside the undo stack") << "remove";
    QTest::newRow("the source port removed outside the undo stack") << "port";
    QTest::newRow("another undo stack") << "stack";
}

// Starts a drag from a block, changes something under it and then drops anyway. In each row the
// drop must be refused and must leave no link, no wire and no undo step.
void LinkDrawingTest::a_drag_never_outlives_its_block() {
    QFETCH(QString, between);
    CanvasFixture f;
    Project project;
    project.nodes = {make_node("b", 400, 0)};
    f.load(project);
    // Pushing the command runs it, so block "n" exists from here on and can be taken away again by
    // undo.
    f.stack.push(new AddNodeCommand(&f.state, make_node("n", 0, 0)));
    f.scene.link_drag().start_temp_link("n", "out_1", QPointF());
    const std::optional<PortHit> target =
        f.scene.find_port_hit(port_point(f, "b", PortSide::in, "in_1"));
    // The drop is valid before the change, so the refusal further down can be put down to the
    // change alone.
    QVERIFY(f.scene.link_drag().temp_link_drop_valid(target));

    QUndoStack other;
    if (between == "undo") {
        f.stack.undo();
    } else if (between == "remove") {
        f.state.remove_node("n");
    } else if (between == "port") {
        // The block stays and loses just the port the drag started from, so finding the block
        // again is not enough to accept the drop.
        Node changed = *f.state.get_node("n");
        changed.outputs = {"renamed"};
        f.state.set_node(changed);
    } else {
        f.scene.set_undo_stack(&other);
    }
    // An undo or a change of stack ends the drag at once. Changes made directly in the state leave
    // the wire hanging, so there the source has to be checked again when the drop is judged.
    const bool drag_lasts = between == "remove" || between == "port";
    QCOMPARE(f.scene.link_drag()._temp_link() != nullptr, drag_lasts);
    QVERIFY(!f.scene.link_drag().temp_link_drop_valid(target));
    // Commit is called in spite of the refusal, because it must guard itself: it makes no link and
    // still clears the temporary wire and its source.
    f.scene.link_drag().commit_temp_link("b", "in_1");
    QVERIFY(f.state.project.links.empty());
    QVERIFY(f.scene.link_items().empty());
    QVERIFY(!f.scene.link_drag()._temp_link());
    QVERIFY(!f.scene.link_drag()._temp_link_source());
    // QUndoStack counts undone commands too, so the Add Node step makes one in each row, including
    // the one that undid it.
    QCOMPARE(f.stack.count(), 1);
    QCOMPARE(other.count(), 0);
}

QTEST_MAIN(LinkDrawingTest)
#include "tst_link_drawing.moc"
