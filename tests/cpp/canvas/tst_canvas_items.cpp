// Block and link items on their own: geometry, ports, hit tests, palettes, shortened labels,
// badges, repaints, wire shapes, and the z value and colour of each wire state.

#include <QFontMetricsF>
#include <QGraphicsSceneHoverEvent>
#include <QGraphicsView>
#include <QtTest>

#include "../event_waits.hpp"
#include "canvas/connection_item.hpp"
#include "canvas/node_item.hpp"
#include "canvas_test_support.hpp"

using namespace orvs;

namespace {

// NodeItem takes its port lists as std::string vectors. Order and repeated names are kept, because
// a port's row is its index in the list.
std::vector<std::string> ports(const QStringList& names) {
    std::vector<std::string> out;
    for (const QString& name : names) out.push_back(name.toStdString());
    return out;
}

// Returns a raw owning pointer. A caller either wraps it in a unique_ptr or hands it to a scene
// with addItem, which then deletes it; doing both would delete it twice.
NodeItem* make_item(const QStringList& inputs, const QStringList& outputs,
                    const std::string& type = "logic", const std::string& title = "Block") {
    return new NodeItem("n1", title, type, ports(inputs), ports(outputs), Json::object(),
                        Json::object(), {});
}

// A block item that counts its paints.
class CountingNodeItem : public NodeItem {
public:
    using NodeItem::NodeItem;
    void paint(QPainter* painter, const QStyleOptionGraphicsItem* option,
               QWidget* widget) override {
        // Counted before the base class draws, so a paint requested by the scene shows up here
        // whatever NodeItem draws.
        ++paints;
        NodeItem::paint(painter, option, widget);
    }
    // Public so that a test can set it back to 0 between steps and read just the paints of the
    // next step.
    int paints = 0;
};

// Has to match the font NodeItem uses for its source and port labels: the tests compute expected
// widths and one label's x position from this font's metrics.
QFont label_font() { return QFont(QStringLiteral("Segoe UI"), 8); }

}  // namespace

// Qt Test pairs the slots by name: it runs X_data first to fill the table and then calls X once
// per row. A renamed test has to keep its _data slot in step.
class CanvasItemsTest : public QObject {
    Q_OBJECT

private slots:
    // Qt Test runs this before the other slots, so the substitutes are in place when
    // shortening_data already measures text.
    void initTestCase() { install_canvas_font_substitutes(); }
    void geometry_data();
    void geometry();
    void port_hit_test_data();
    void port_hit_test();
    void palettes_data();
    void palettes();
    void shortening_data();
    void shortening();
    void labels_badges_and_colours();
    void repaints_only_on_change_data();
    void repaints_only_on_change();
    void runtime_colours_survive_refresh();
    void link_paths_data();
    void link_paths();
    void link_states_data();
    void link_states();
};

// The heights follow 30 for the header, 22 per row and 8 at the bottom, where the rows are the
// longer of the two port lists and at least one. Two rows give 30 + 44 + 8 = 82.
void CanvasItemsTest::geometry_data() {
    QTest::addColumn<QStringList>("inputs");
    QTest::addColumn<QStringList>("outputs");
    QTest::addColumn<double>("height");

    // clang-format off
    QTest::newRow("no ports, one empty row")
        << QStringList{} << QStringList{} << 60.0;
    QTest::newRow("two rows")
        << QStringList{"in_1"} << QStringList{"out_1", "out_2"} << 82.0;
    QTest::newRow("three inputs, one output")
        << QStringList{"enable", "in_1", "in_2"} << QStringList{"out_1"} << 104.0;
    // Three outputs with a blank one in the middle still give 30 + 66 + 8 = 104, so the blank name
    // takes up a full row.
    QTest::newRow("a spacer output still counts as a row")
        << QStringList{"in_1"} << QStringList{"out_1", " ", "out_2"} << 104.0;
    // clang-format on
}

void CanvasItemsTest::geometry() {
    QFETCH(QStringList, inputs);
    QFETCH(QStringList, outputs);
    QFETCH(double, height);
    std::unique_ptr<NodeItem> item(make_item(inputs, outputs));
    QCOMPARE(item->body_rect(), QRectF(0, 0, 240, height));
    // The bounding rectangle reaches 3 beyond the body on all four sides, hence 6 more in width
    // and height.
    QCOMPARE(item->boundingRect(), QRectF(-3, -3, 246, height + 6));
    for (int r = 0; r < inputs.size(); ++r) {
        // Ports are looked up by name, so a repeated name has a single centre, the one of its
        // first row.
        if (inputs.indexOf(inputs[r]) != r) continue;
        QCOMPARE(item->port_center(PortSide::in, inputs[r].toStdString()),
                 QPointF(8, 30 + 22 * r + 11));
    }
    for (int r = 0; r < outputs.size(); ++r) {
        // A blank name is a spacer without a port, so its lookup yields (0, 0). Real outputs sit 8
        // in from the right edge: 240 - 8 = 232.
        const QPointF expected =
            outputs[r].trimmed().isEmpty() ? QPointF(0, 0) : QPointF(232, 30 + 22 * r + 11);
        QCOMPARE(item->port_center(PortSide::out, outputs[r].toStdString()), expected);
    }
    // Inputs and outputs are separate name spaces: an output's name asked for on the input side
    // counts as unknown and gives (0, 0), not an error.
    QCOMPARE(item->port_center(PortSide::in, "out_1"), QPointF(0, 0));
    QCOMPARE(item->port_center(PortSide::out, "missing"), QPointF(0, 0));
}

void CanvasItemsTest::port_hit_test_data() {
    QTest::addColumn<QPointF>("offset");  // from the centre of input in_1
    QTest::addColumn<QString>("hit");     // "side:port" or empty
    QTest::addColumn<QPointF>("center");  // the hit port's centre in item coordinates

    // Row 1 of the inputs: x is 8, and y is 30 + 22 + 11 = 63, the middle of the row.
    const QPointF in_1(8, 63);

    // clang-format off
    QTest::newRow("on the dot")
        << QPointF(0, 0) << "in:in_1" << in_1;
    QTest::newRow("Manhattan 7")
        << QPointF(7, 0) << "in:in_1" << in_1;
    // The distance is |dx| + |dy|, and 8 is still a hit: 4 + 4 = 8.
    QTest::newRow("Manhattan 8")
        << QPointF(-4, 4) << "in:in_1" << in_1;
    QTest::newRow("Manhattan 8 straight up")
        << QPointF(0, -8) << "in:in_1" << in_1;
    // 5 + 4 = 9 misses, although the straight-line distance is about 6.4. A Euclidean test with
    // radius 8 would wrongly accept this point.
    QTest::newRow("Manhattan 9")
        << QPointF(5, 4) << "" << QPointF();
    QTest::newRow("Manhattan 9 straight")
        << QPointF(-9, 0) << "" << QPointF();
    // in_1 is listed again in row 2: that row has no port of its own.
    QTest::newRow("the repeated port's row is not a port")
        << QPointF(0, 22) << "" << QPointF();
    // The offset leads from (8, 63) to (232, 41), the centre of the output in row 0.
    QTest::newRow("output of row 0")
        << QPointF(224, -22) << "out:out_1" << QPointF(232, 41);
    QTest::newRow("spacer output cannot be hit")
        << QPointF(224, 0) << "" << QPointF();
    // The point is (229, 85), 3 left of the centre in row 2. The reported centre is the port's
    // own, not the point that was tested.
    QTest::newRow("output listed after the spacer")
        << QPointF(221, 22) << "out:out_2" << QPointF(232, 85);
    // clang-format on
}

void CanvasItemsTest::port_hit_test() {
    QFETCH(QPointF, offset);
    QFETCH(QString, hit);
    QFETCH(QPointF, center);
    QGraphicsScene scene;
    // The scene owns the item from addItem on, so no unique_ptr is used here.
    NodeItem* item = make_item({"enable", "in_1", "in_1"}, {"out_1", " ", "out_2"});
    scene.addItem(item);
    // Moving the item off the origin makes scene and item coordinates differ, so a hit test that
    // mixed them up would fail. The centre of in_1 lies at (108, 113) in the scene.
    item->setPos(100, 50);
    const QPointF in_1_scene = item->mapToScene(QPointF(8, 63));
    const auto result = item->port_hit_test(in_1_scene + offset);
    if (hit.isEmpty()) {
        QVERIFY(!result);
        return;
    }
    QVERIFY(result);
    QCOMPARE(QString::fromStdString(std::string(port_side_name(result->side)) + ":" + result->port),
             hit);
    QCOMPARE(result->scene_center, item->mapToScene(center));
}

// The rows fix the order of the rules: commented first, then the known types, then "db" in the
// title or type, and finally default.
void CanvasItemsTest::palettes_data() {
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("title");
    QTest::addColumn<bool>("commented");
    QTest::addColumn<QString>("palette");

    // clang-format off
    QTest::newRow("commented wins")
        << "connection" << "TCP" << true << "commented";
    QTest::newRow("connection")
        << "connection" << "TCP" << false << "network";
    QTest::newRow("init")
        << "init" << "Start" << false << "init";
    QTest::newRow("custom")
        << "custom" << "Mine" << false << "custom";
    QTest::newRow("module")
        << "module" << "Pump" << false << "logic";
    // A known type is decided before the text search, so "ReadDB" does not turn a logic block into
    // a database one.
    QTest::newRow("logic, even with db in the title")
        << "logic" << "ReadDB" << false << "logic";
    // Together with the db_writer row this shows that upper and lower case both match.
    QTest::newRow("another type with db in the title")
        << "legacy" << "Store DB" << false << "database";
    QTest::newRow("db in the type text")
        << "db_writer" << "Store" << false << "database";
    QTest::newRow("another type")
        << "legacy" << "Timer" << false << "default";
    // clang-format on
}

void CanvasItemsTest::palettes() {
    QFETCH(QString, type);
    QFETCH(QString, title);
    QFETCH(bool, commented);
    QFETCH(QString, palette);
    // The palette is checked twice: from the static function, and from an item that was built
    // uncommented and then switched, which shows that set_commented updates the palette.
    QCOMPARE(QString::fromStdString(
                 NodeItem::palette_name_for(type.toStdString(), title.toStdString(), commented)),
             palette);
    std::unique_ptr<NodeItem> item(make_item({}, {}, type.toStdString(), title.toStdString()));
    item->set_commented(commented);
    QCOMPARE(QString::fromStdString(item->palette_name()), palette);
    // The name has to be a key of the palette table too, otherwise there would be no colours to
    // look up for it.
    QVERIFY(NodeItem::TYPE_PALETTES().count(palette.toStdString()));
}

void CanvasItemsTest::shortening_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<double>("limit");
    QTest::addColumn<QString>("expected");  // "=" for unchanged, "..." for a shortened prefix

    // Measured at run time because the width depends on the fonts installed. It gives a limit that
    // the text meets exactly.
    const double whole = QFontMetricsF(label_font()).horizontalAdvance("in_data_value");

    // clang-format off
    QTest::newRow("empty text")
        << "" << 50.0 << "=";
    // A limit of zero or less means no shortening, so the text comes back whole and not as a bare
    // ellipsis.
    QTest::newRow("a limit of zero")
        << "in_data_value" << 0.0 << "=";
    QTest::newRow("a negative limit")
        << "in_data_value" << -5.0 << "=";
    QTest::newRow("exactly fitting")
        << "in_data_value" << whole << "=";
    QTest::newRow("only the ellipsis fits")
        << "in_data_value" << 3.0 << "\u2026";
    // One unit less than the full width forces a cut, while a few characters still fit beside the
    // ellipsis.
    QTest::newRow("a prefix fits")
        << "in_data_value" << whole - 1 << "...";
    QTest::newRow("a long label")
        << QString(300, 'W') << 96.0 << "...";
    // Five characters stored as ten UTF-16 units. A cut at an odd position would leave half a
    // surrogate pair at the end of the prefix.
    QTest::newRow("characters outside the BMP are never split")
        << QString::fromUtf8("\U0001F600\U0001F601\U0001F602\U0001F603\U0001F604") << 30.0 << "...";
    QTest::newRow("a 100,000-character text")
        << QString(100000, 'x') << 108.0 << "...";
    // clang-format on
}

void CanvasItemsTest::shortening() {
    QFETCH(QString, text);
    QFETCH(double, limit);
    QFETCH(QString, expected);
    const QFont font = label_font();
    const QFontMetricsF metrics(font);
    const QString shown = NodeItem::_ellipsis_text(text, font, limit);
    if (expected == "=") {
        QCOMPARE(shown, text);
        return;
    }
    if (expected != "...") {
        QCOMPARE(shown, expected);
        return;
    }
    const QString ellipsis = QStringLiteral("\u2026");
    QVERIFY(shown.endsWith(ellipsis));
    // The ellipsis is a single UTF-16 unit, so dropping one unit leaves the part taken from the
    // text.
    const QString prefix = shown.chopped(1);
    QVERIFY(!prefix.isEmpty());
    QVERIFY(text.startsWith(prefix));
    // A prefix that ends in a high surrogate has lost the second half of its last character.
    QVERIFY(!prefix.back().isHighSurrogate());
    QVERIFY(metrics.horizontalAdvance(shown) <= limit);
    // The longest prefix: one more character would not fit.
    const int next = prefix.size() + (text[prefix.size()].isHighSurrogate() ? 2 : 1);
    QVERIFY(metrics.horizontalAdvance(text.left(next) + ellipsis) > limit);
}

void CanvasItemsTest::labels_badges_and_colours() {
    const QString long_label = QStringLiteral("A library entry with a rather long name");
    Json aliases = {{"in_1", "  "}, {"in_2", "Set point of the long loop controller"}};
    NodeItem item("n1", "Pump", "logic", {"in_1", "in_2"}, {"out_1"}, aliases,
                  Json{{"out_1", "Result"}}, {"in_2"}, false, long_label.toStdString(), false);
    const QFont small = label_font();
    const QFontMetricsF metrics(small);

    // The source label is shortened to 108 and keeps its full text as tooltip.
    const QString shown = item.type_item()->text();
    QVERIFY(shown.endsWith(QStringLiteral("\u2026")));
    QVERIFY(metrics.horizontalAdvance(shown) <= 108);
    QCOMPARE(item.type_item()->toolTip(), long_label);
    // The label is right-aligned: its right edge stays at 228, 12 in from the body's edge, however
    // wide the shortened text is.
    QCOMPARE(item.type_item()->pos(), QPointF(240 - 12 - metrics.horizontalAdvance(shown), 8));
    QCOMPARE(item.title_item()->text(), QStringLiteral("Pump"));
    QCOMPARE(item.title_item()->pos(), QPointF(12, 6));

    // A blank alias shows the port name; a long one is shortened to 96.
    QCOMPARE(item.shown_input_label(0), QStringLiteral("in_1"));
    QVERIFY(item.shown_input_label(1).endsWith(QStringLiteral("\u2026")));
    QVERIFY(metrics.horizontalAdvance(item.shown_input_label(1)) <= 96);
    QCOMPARE(item.shown_output_label(0), QStringLiteral("Result"));

    QCOMPARE(item.badge_text(), QString());
    QCOMPARE(item.title_item()->brush().color(), QColor("#F3F6FB"));
    QCOMPARE(item.type_item()->brush().color(), QColor("#B8C4D9"));
    QVERIFY(item.flags() & QGraphicsItem::ItemIsMovable);

    // The states are set one after the other on the same item, so each block of checks builds on
    // the one before.
    item.set_commented(true);
    QCOMPARE(item.badge_text(), QStringLiteral("//"));
    QCOMPARE(QString::fromStdString(item.palette_name()), QStringLiteral("commented"));
    QCOMPARE(item.title_item()->brush().color(), QColor("#9CA3AF"));
    QCOMPARE(item.type_item()->brush().color(), QColor("#6B7280"));

    // The item is still commented here. The lock takes over the badge but leaves the palette
    // alone.
    item.set_locked(true);
    QCOMPARE(item.badge_text(), QStringLiteral("L"));
    QCOMPARE(QString::fromStdString(item.palette_name()), QStringLiteral("commented"));
    // Locking takes away dragging and nothing else: the block can still be selected.
    QVERIFY(!(item.flags() & QGraphicsItem::ItemIsMovable));
    QVERIFY(item.flags() & QGraphicsItem::ItemIsSelectable);

    // A refresh replaces what is shown: a fitting label has no tooltip.
    item.refresh("Pump 2", "connection", {"in_1"}, {}, Json::object(), Json::object(), {}, false,
                 "TCP", false);
    // The two false arguments of refresh also end the commented and locked states, which the
    // palette, the empty badge and the movable flag below confirm.
    QCOMPARE(item.type_item()->text(), QStringLiteral("TCP"));
    QCOMPARE(item.type_item()->toolTip(), QString());
    QCOMPARE(item.title_item()->text(), QStringLiteral("Pump 2"));
    QCOMPARE(QString::fromStdString(item.palette_name()), QStringLiteral("network"));
    QCOMPARE(item.badge_text(), QString());
    QVERIFY(item.flags() & QGraphicsItem::ItemIsMovable);
    // The old ports needed two rows. With one input left, the body shrinks to 30 + 22 + 8.
    QCOMPARE(item.body_rect().height(), 60.0);
}

void CanvasItemsTest::repaints_only_on_change_data() {
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second");
    QTest::addColumn<bool>("second_repaints");

    // clang-format off
    QTest::newRow("running mark")
        << "active" << "active" << false;
    QTest::newRow("running mark off")
        << "active" << "inactive" << true;
    QTest::newRow("input hover ring")
        << "hover_in" << "hover_in" << false;
    QTest::newRow("output hover ring")
        << "hover_out" << "hover_out" << false;
    QTest::newRow("equal value badges")
        << "values" << "values" << false;
    QTest::newRow("other value badges")
        << "values" << "other_values" << true;
    QTest::newRow("the same colour again")
        << "green" << "green" << false;
    // Colours are compared by red, green and blue alone, so a new alpha of 100 does not count as a
    // change.
    QTest::newRow("the same RGB with another alpha")
        << "green" << "green_translucent" << false;
    QTest::newRow("another colour")
        << "green" << "red" << true;
    QTest::newRow("clearing a colour that is set")
        << "green" << "no_colour" << true;
    // The item starts without a colour, so here even the first step must not repaint.
    QTest::newRow("clearing a colour twice")
        << "no_colour" << "no_colour" << false;
    QTest::newRow("clearing all colours when none is set")
        << "clear_colours" << "clear_colours" << false;
    // clang-format on
}

void CanvasItemsTest::repaints_only_on_change() {
    QFETCH(QString, first);
    QFETCH(QString, second);
    QFETCH(bool, second_repaints);
    QGraphicsScene scene;
    auto* item = new CountingNodeItem("n1", "Block", "connection", {"in_1"}, {"out_1"},
                                      Json::object(), Json::object(), {});
    scene.addItem(item);
    QGraphicsView view(&scene);
    view.resize(400, 200);
    view.show();
    // A window that is not exposed gets no paints, and all the rows that expect no repaint would
    // then pass without testing anything.
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    // The scene's updates and the viewport's repaint come on posted events.
    auto settle = [] { QVERIFY(orvs_test::deliver_posted_events()); };
    // Turns an action name from the table into a setter call. An unlisted name does nothing, so a
    // new action in the data needs a line here.
    auto act = [&](const QString& action) {
        if (action == "active") item->set_runtime_active(true);
        if (action == "inactive") item->set_runtime_active(false);
        if (action == "hover_in") item->set_hover_input_port("in_1");
        if (action == "hover_out") item->set_hover_output_port("out_1");
        if (action == "values") item->set_port_runtime_values({{{"out_1", "5"}}});
        if (action == "other_values") item->set_port_runtime_values({{{"out_1", "6"}}});
        if (action == "green") item->set_port_runtime_color("out_1", QColor(34, 197, 94));
        if (action == "green_translucent")
            item->set_port_runtime_color("out_1", QColor(34, 197, 94, 100));
        if (action == "red") item->set_port_runtime_color("out_1", QColor(239, 68, 68));
        if (action == "no_colour") item->set_port_runtime_color("out_1", std::nullopt);
        if (action == "clear_colours") item->clear_port_runtime_colors();
    };
    settle();
    // Proves that paints reach the counter at all before their absence is used as a result.
    QVERIFY(item->paints > 0);

    // Drops the paints caused by showing the window, so that the next count belongs to the first
    // action.
    item->paints = 0;
    act(first);
    settle();
    // Clearing is the one kind of first action that changes nothing on a fresh item.
    const bool first_changes = first != "no_colour" && first != "clear_colours";
    // Compares with zero and not with an exact number, since Qt may merge updates or paint more
    // than once.
    QCOMPARE(item->paints > 0, first_changes);

    item->paints = 0;
    act(second);
    settle();
    QCOMPARE(item->paints > 0, second_repaints);
}

void CanvasItemsTest::runtime_colours_survive_refresh() {
    std::unique_ptr<NodeItem> item(make_item({"in_1"}, {"status"}, "connection"));
    item->set_port_runtime_color("status", NodeItem::PORT_CONNECTED_COLOR);
    item->set_port_runtime_values({{{"status", "1"}}});
    // The refresh keeps "status" and adds "out_1". Colour and value are held by port name, so they
    // have to outlast the new port list.
    item->refresh("Block", "connection", {"in_1"}, {"status", "out_1"}, Json::object(),
                  Json::object(), {});
    QCOMPARE(item->port_runtime_color("status"), std::optional<QColor>(QColor("#22c55e")));
    QCOMPARE(item->port_runtime_values().at("status"), QStringLiteral("1"));
    item->clear_port_runtime_colors();
    QVERIFY(!item->port_runtime_color("status"));
}

// For two different blocks the control points lie level with their ends, at half the horizontal
// distance but at least 60: 300 apart gives 150, and 20 apart gives 60 instead of 10.
void CanvasItemsTest::link_paths_data() {
    QTest::addColumn<QPointF>("start");
    QTest::addColumn<QPointF>("end");
    QTest::addColumn<bool>("same_node");
    QTest::addColumn<QPointF>("c1");
    QTest::addColumn<QPointF>("c2");

    // clang-format off
    QTest::newRow("target to the right")
        << QPointF(0, 0) << QPointF(300, 50) << false << QPointF(150, 0) << QPointF(150, 50);
    // The distance is 200, so the swing is 100: c1 is at 300 + 100 and c2 at 100 - 100. The curve
    // leaves rightwards and arrives from the left.
    QTest::newRow("target left of the source still leaves rightwards")
        << QPointF(300, 0) << QPointF(100, 40) << false << QPointF(400, 0) << QPointF(0, 40);
    QTest::newRow("near ends keep 60 of swing")
        << QPointF(300, 10) << QPointF(280, 10) << false << QPointF(360, 10) << QPointF(220, 10);
    // Output row 0 to input row 1 of a block 240 wide: the loop swings below it.
    QTest::newRow("self-loop below")
        << QPointF(232, 41) << QPointF(8, 63) << true << QPointF(380, 113) << QPointF(-140, 135);
    // The vertical swing has a floor of 72, which applies here because the ends are level: 41 + 72
    // = 113.
    QTest::newRow("self-loop on one row swings below")
        << QPointF(232, 41) << QPointF(8, 41) << true << QPointF(380, 113) << QPointF(-140, 113);
    // The input lies above the output, so the loop goes up. The swing grows with the height
    // difference: 48 + 0.65 * 44 = 76.6, just over the floor of 72.
    QTest::newRow("self-loop above")
        << QPointF(232, 85) << QPointF(8, 41) << true << QPointF(380, 85 - 76.6)
        << QPointF(-140, 41 - 76.6);
    // Both swings grow with the loop: sideways half of 500, and down 48 + 0.65 * 200 = 178.
    QTest::newRow("wide self-loop")
        << QPointF(500, 0) << QPointF(0, 200) << true << QPointF(500 + 250, 178)
        << QPointF(-250, 378);
    // clang-format on
}

void CanvasItemsTest::link_paths() {
    QFETCH(QPointF, start);
    QFETCH(QPointF, end);
    QFETCH(bool, same_node);
    const QPainterPath path = _build_path(start, end, same_node);
    // One cubic curve is stored as four elements: the start, two control points and the end. The
    // indexes used below rely on this.
    QCOMPARE(path.elementCount(), 4);
    auto point = [&](int i) { return QPointF(path.elementAt(i).x, path.elementAt(i).y); };
    QCOMPARE(point(0), start);
    QTEST(point(1), "c1");
    QTEST(point(2), "c2");
    QCOMPARE(point(3), end);
}

// The z values order the wires around blocks left at Qt's default of 0: a plain wire is below, a
// hovered or selected one above. A self-link stays above in all its states, as its loop would
// otherwise be hidden behind its own block.
void CanvasItemsTest::link_states_data() {
    QTest::addColumn<bool>("same_node");
    QTest::addColumn<bool>("commented");
    QTest::addColumn<QString>("steps");
    QTest::addColumn<double>("z");
    QTest::addColumn<QColor>("color");
    QTest::addColumn<double>("width");
    QTest::addColumn<bool>("dashed");
    const QColor active("#6AA8FF"), hover("#8BC3FF"), commented("#6B7280"),
        commented_hover("#9CA3AF"), selected("#FFD166");

    // clang-format off
    QTest::newRow("plain")
        << false << false << "" << -1.0 << active << 2.0 << false;
    QTest::newRow("hovered lifts over the blocks")
        << false << false << "enter" << 0.2 << hover << 2.0 << false;
    QTest::newRow("hover left")
        << false << false << "enter,leave" << -1.0 << active << 2.0 << false;
    QTest::newRow("selected")
        << false << false << "select" << 0.8 << selected << 2.6 << false;
    // The hover is remembered during the selection, so deselecting returns to the hovered look and
    // not to the plain one.
    QTest::newRow("deselected while hovered")
        << false << false << "enter,select,deselect" << 0.2 << hover << 2.0 << false;
    // Selection outranks hover in z, colour and width, whichever came first.
    QTest::newRow("hover over a selected wire keeps it")
        << false << false << "select,enter" << 0.8 << selected << 2.6 << false;
    QTest::newRow("commented")
        << false << true << "" << -1.0 << commented << 2.0 << true;
    QTest::newRow("commented hovered")
        << false << true << "enter" << 0.2 << commented_hover << 2.0 << true;
    // Selection also replaces the dashes, so the commented state cannot be seen until the wire is
    // deselected.
    QTest::newRow("selected commented is solid")
        << false << true << "select" << 0.8 << selected << 2.6 << false;
    QTest::newRow("self-link plain")
        << true << false << "" << 1.0 << active << 2.0 << false;
    QTest::newRow("self-link hovered")
        << true << false << "enter" << 1.4 << hover << 2.0 << false;
    QTest::newRow("self-link selected")
        << true << true << "select" << 1.8 << selected << 2.6 << false;
    // The commented look returns with its dashes, while z goes back to the self-link's own base of
    // 1.
    QTest::newRow("self-link deselected")
        << true << true << "select,deselect" << 1.0 << commented << 2.0 << true;
    // clang-format on
}

void CanvasItemsTest::link_states() {
    QFETCH(bool, same_node);
    QFETCH(bool, commented);
    QFETCH(QString, steps);
    QGraphicsScene scene;
    auto* item = new ConnectionItem("l1", ConnectionItem::COLOR_ACTIVE);
    scene.addItem(item);
    // The path has the ordinary shape even for self-link rows, because the checked states come
    // from set_same_node and not from the geometry.
    item->set_path(_build_path(QPointF(0, 0), QPointF(200, 50), false));
    item->set_same_node(same_node);
    item->set_commented(commented);
    // A row with empty steps skips the loop and checks the state right after the setters.
    for (const QString& step : steps.split(',', Qt::SkipEmptyParts)) {
        if (step == "enter" || step == "leave") {
            QGraphicsSceneHoverEvent event(step == "enter" ? QEvent::GraphicsSceneHoverEnter
                                                           : QEvent::GraphicsSceneHoverLeave);
            // Sends the hover event straight to the item, so the test needs neither a view nor a
            // real mouse position.
            scene.sendEvent(item, &event);
        }
        // Qt ignores setSelected on an item without the ItemIsSelectable flag, so the selected
        // rows depend on the flag checked at the end.
        if (step == "select") item->setSelected(true);
        if (step == "deselect") item->setSelected(false);
    }
    // QTEST compares with the named column of the current row, which is why these columns are not
    // fetched above.
    QTEST(item->zValue(), "z");
    QTEST(item->pen().color(), "color");
    QTEST(item->pen().widthF(), "width");
    QTEST(item->pen().style() == Qt::DashLine, "dashed");
    QVERIFY(item->flags() & QGraphicsItem::ItemIsSelectable);
    QVERIFY(!(item->flags() & QGraphicsItem::ItemIsMovable));
}

// Supplies main with the application object that fonts and widgets need. The .moc include after it
// is required because the Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(CanvasItemsTest)
#include "tst_canvas_items.moc"
