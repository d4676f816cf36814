// Draws each state of the block and link items, annotations, the grid, the rubber previews, the
// port marquee and the context menus on a shown canvas view and writes one PNG per
// state into the given folder. It checks only pixel probes (a dot's centre, a point on a border
// or a wire, with a small tolerance); the pictures are for a person to look at.

#include <QApplication>
#include <QDir>
#include <QGraphicsSceneHoverEvent>
#include <QGraphicsView>
#include <QImage>
#include <QMenu>
#include <QtTest>
#include <cstdio>
#include <functional>
#include <memory>

#include "../event_waits.hpp"
#include "canvas/annotation_items.hpp"
#include "canvas/canvas_view.hpp"
#include "canvas/undo_commands.hpp"
#include "canvas_test_support.hpp"

using namespace orvs;
using orvs::testing::CanvasFixture;
using orvs::testing::make_link;
using orvs::testing::make_node;

namespace {

// Counts failures over the whole run. A failed probe adds one and the run goes on, so a single bad
// state does not hide the later ones; main turns any count above zero into exit code 1.
int failures = 0;

// The largest difference over the red, green and blue channels, from 0 to 255; alpha is left out.
// Between #F7B955 and white the channels differ by 8, 70 and 170, so the result is 170. The
// tolerances of the probes are in this unit.
int distance(const QColor& a, const QColor& b) {
    return std::max({std::abs(a.red() - b.red()), std::abs(a.green() - b.green()),
                     std::abs(a.blue() - b.blue())});
}

// The least colour difference between the colour and a pixel within `radius` of the point.
int nearest_difference(const QImage& image, const QPoint& center, const QColor& color, int radius) {
    // 256 is one more than the largest possible distance, so it stays when no looked-at pixel lies
    // inside the image. A probe outside the picture, or before the first take, therefore fails an
    // expect and passes an expect_not: check that the point is in view before adding an
    // expect_not.
    int best = 256;
    // The pixels form a square of side 2 * radius + 1, not a circle: radius 0 reads one pixel,
    // radius 1 reads nine, and radius 4 reads 81.
    for (int dy = -radius; dy <= radius; ++dy) {
        for (int dx = -radius; dx <= radius; ++dx) {
            const QPoint p = center + QPoint(dx, dy);
            if (image.valid(p)) best = std::min(best, distance(image.pixelColor(p), color));
        }
    }
    return best;
}

// A 520 x 320 view with scene (-20, -20) at the top left, at zoom 1 or closer.
class Shot {
public:
    // Shows the scene in a plain QGraphicsView set up by configure_canvas_view. The view does not
    // own the scene, so the scene has to outlive the shot; the states keep to this by declaring
    // the fixture or scene before the shot.
    explicit Shot(QGraphicsScene& scene, double zoom = 1.0)
        : Shot(std::make_unique<QGraphicsView>(&scene), zoom, true) {}

    // Fixes the picture and the name that later probes use. Changes to the scene after this call
    // are not seen by the probes until it runs again, and a probe made before it would report with
    // an empty name.
    void take(const QString& folder, const QString& name) {
        // Updates still waiting in the event queue have to reach the view first, or the picture
        // could show the state from before the last change.
        orvs_test::deliver_posted_events();
        // Probes take the view's pixel coordinates as image coordinates. The two agree at a device
        // pixel ratio of 1 and as long as the view is not scrolled or zoomed between the grab and
        // the probe.
        image_ = view_->viewport()->grab().toImage();
        name_ = name;
        const QString path = QDir(folder).filePath(name + ".png");
        // A picture that cannot be written counts as a failure, but the image stays in memory, so
        // the probes of this state still run.
        if (!image_.save(path)) {
            std::printf("FAIL %s: cannot write %s\n", qPrintable(name), qPrintable(path));
            ++failures;
        }
    }

    // The least colour difference of a pixel within `radius` of the scene point.
    int difference(const QPointF& scene_point, const QColor& color, int radius) const {
        return nearest_difference(image_, view_->mapFromScene(scene_point), color, radius);
    }

    // Some pixel within `radius` of the scene point has the colour, within the tolerance.
    void expect(const QPointF& scene_point, const QColor& color, const char* what, int radius = 1,
                int tolerance = 40) {
        // The tolerance itself still counts as a match: 40 passes here and 41 fails. expect_not
        // uses the strict opposite, so for the same point, radius and tolerance exactly one of the
        // two passes.
        const int best = difference(scene_point, color, radius);
        report(best <= tolerance, what, color, best);
    }

    // No pixel within `radius` of the scene point has the colour.
    void expect_not(const QPointF& scene_point, const QColor& color, const char* what,
                    int radius = 1, int tolerance = 40) {
        const int best = difference(scene_point, color, radius);
        report(best > tolerance, what, color, best);
    }

    QGraphicsView& view() { return *view_; }

    // Some pixel within `radius` of the scene point differs from the colour by more than the
    // tolerance.
    bool differs(const QPointF& scene_point, const QColor& color, int radius, int tolerance) const {
        // Asks the reverse of difference(): one pixel far enough from the colour is enough. It
        // serves lines so thin that they blend with what lies under them, where the exact colour
        // of the line cannot be expected.
        const QPoint center = view_->mapFromScene(scene_point);
        for (int dy = -radius; dy <= radius; ++dy) {
            for (int dx = -radius; dx <= radius; ++dx) {
                const QPoint p = center + QPoint(dx, dy);
                if (image_.valid(p) && distance(image_.pixelColor(p), color) > tolerance)
                    return true;
            }
        }
        return false;
    }

protected:
    // Takes over a ready view, so that a derived class can supply its own kind of view. The flag
    // says whether configure_canvas_view is applied to it; the remaining setup is the same for
    // both, which keeps the probe coordinates comparable.
    Shot(std::unique_ptr<QGraphicsView> view, double zoom, bool configure)
        : view_(std::move(view)) {
        if (configure) configure_canvas_view(*view_);
        // A scroll bar would take a strip off the viewport and change which part of the scene is
        // shown, so both stay off whatever the size of the scene.
        view_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        view_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        // Dividing by the zoom makes the shown rectangle fill the fixed window after scaling. At
        // zoom 2 it is 260 x 160 units, at zoom 0.2 it is 2600 x 1600, and both come out as 520 x
        // 320 pixels, with nothing left to scroll.
        view_->setSceneRect(QRectF(-20, -20, 520 / zoom, 320 / zoom));
        view_->scale(zoom, zoom);
        view_->resize(520, 320);
        view_->show();
        // Waits until the window system has really put the window up. A timeout is counted and
        // printed, yet the shot stays usable, so the run carries on with the following probes.
        if (!QTest::qWaitForWindowExposed(view_.get())) {
            std::printf("FAIL window not exposed\n");
            ++failures;
        }
    }

    // Prints a line for passed and failed probes alike, with the measured distance, so that a
    // tolerance can be judged from the output. For an expect_not a large distance is the good
    // result.
    void report(bool ok, const char* what, const QColor& color, int best) {
        std::printf("%s %s: %s (%s, nearest difference %d)\n", ok ? "ok  " : "FAIL",
                    qPrintable(name_), what, qPrintable(color.name()), best);
        if (!ok) ++failures;
    }

    // Owned here and possibly of a derived type: ViewShot hands in a CanvasView and casts back to
    // it.
    std::unique_ptr<QGraphicsView> view_;
    QImage image_;
    QString name_;
};

// The canvas colour with no grid line or item on it. The blended fills further down write its
// channels out again as 0x0A, 0x13 and 0x24, so a change here has to be made there too.
const QColor BACKGROUND("#0A1324");

void palettes(const QString& folder) {
    // `palette` is the key of the expected palette and part of the picture's name, while `type`
    // and `title` go into the block. The type "legacy" stands for two rows, so there the title has
    // to decide: "Store DB" is expected in the database colours and "Timer" in the default ones.
    // The last row expects the commented palette to win over the one for logic.
    struct Case {
        const char* palette;
        const char* type;
        const char* title;
        bool commented;
    };
    for (const Case& c :
         {Case{"network", "connection", "TCP client", false},
          Case{"logic", "logic", "Logic", false}, Case{"database", "legacy", "Store DB", false},
          Case{"init", "init", "Init", false}, Case{"custom", "custom", "Custom block", false},
          Case{"default", "legacy", "Timer", false},
          Case{"commented", "logic", "Commented", true}}) {
        // A fresh fixture for each row, so that no block, selection or mark of an earlier row can
        // reach the next picture.
        CanvasFixture f;
        Project project;
        Node node = make_node("n", 0, 0, {"in_1"}, {"out_1"}, "List_1", c.type);
        node.title = c.title;
        node.commented = c.commented;
        project.nodes = {node};
        f.load(project);
        // At zoom 2 the one-unit border covers whole pixels.
        Shot shot(f.scene, 2.0);
        shot.take(folder, QStringLiteral("palette_%1").arg(c.palette));
        const NodePalette& p = NodeItem::TYPE_PALETTES().at(c.palette);
        // logic blocks gain the enable input on loading: in_1 is then row 1.
        const double in_row_y = std::string(c.type) == "logic" ? 63 : 41;
        // Port rows are 22 units apart with the first centre at 41, which gives 63 for row 1.
        // Radius 0 with a tolerance of 12 works for the fill and the dots because at zoom 2 these
        // are flat areas several pixels wide.
        shot.expect(QPointF(120, 45), p.fill, "body fill", 0, 12);
        shot.expect(QPointF(8, in_row_y), p.in_port, "input dot centre", 0, 12);
        shot.expect(QPointF(232, 41), p.out_port, "output dot centre", 0, 12);
        // The border is a line on the block's very edge, so radius 1 takes in the pixels on both
        // sides of it: scene x 0 maps to pixel 40 and the probe reads 39 to 41.
        shot.expect(QPointF(0, 45), p.border, "border", 1, 12);
        shot.expect(QPointF(120, 30), p.header, "header line", 1, 12);
    }
}

void badges(const QString& folder) {
    CanvasFixture f;
    Project project;
    Node locked = make_node("locked", 0, 0, {"in_1"}, {"out_1"});
    locked.locked = true;
    locked.commented = true;  // a locked and commented block shows only "L"
    Node commented = make_node("commented", 260, 0, {"in_1"}, {"out_1"});
    commented.commented = true;
    Node db = make_node("db", 0, 120, {"in_1", "in_2"}, {"out_1"});
    db.store_in_db = {"in_2"};
    project.nodes = {locked, commented, db};
    f.load(project);
    Shot shot(f.scene);
    shot.take(folder, "badges");
    // The place of the badge on a block at (0, 0); its centre is (222, 15). The commented block
    // stands 260 units further right, so adding 260 gives the same place there, at (482, 15).
    // Probing that one spot for yellow and for grey tells the "L" from the "//".
    const QRectF l_area(218, 10, 8, 10);
    shot.expect(l_area.center(), QColor("#F3D46B"), "L badge", 4);
    shot.expect_not(l_area.center() + QPointF(260, 0), QColor("#F3D46B"), "no L on //", 4);
    shot.expect(l_area.center() + QPointF(260, 0), QColor("#9CA3AF"), "// badge", 4);
    // The block starts at y 120, its rows begin 30 below that and are 22 high, and 11 is half a
    // row. So in_2, row 1, is probed at y 183 and in_1 at y 161; radius 4 keeps the two probes in
    // their own rows.
    shot.expect(QPointF(113, 120 + 30 + 22 + 11), QColor("#F3D46B"), "DB mark on in_2", 4);
    shot.expect_not(QPointF(113, 120 + 30 + 11), QColor("#F3D46B"), "no DB mark on in_1", 4);
}

void long_labels(const QString& folder) {
    CanvasScene scene(nullptr, nullptr, {}, std::make_shared<EmptyModuleStore>());
    auto* item = new NodeItem("n", "A rather long block title that runs past the card", "logic",
                              {"enable", "in_setpoint_of_the_long_loop_controller"}, {"out_1"},
                              Json::object(), Json{{"out_1", "Output with a long alias name"}}, {},
                              false, "Library entry with a long name", false);
    // From here the scene owns the item, so the raw pointer stays good for the label checks below
    // as long as the scene lives.
    scene.addItem(item);
    Shot shot(scene);
    shot.take(folder, "long_labels");
    // Asks the item for its texts instead of reading pixels, since an ellipsis is too small to be
    // told from other letters by colour. Index 1 is the long input name, because "enable" takes
    // row 0 here. The source label, the input and the output all have to be shortened for the
    // check to pass.
    const bool shortened = item->type_item()->text().endsWith(QStringLiteral("\u2026")) &&
                           item->shown_input_label(1).endsWith(QStringLiteral("\u2026")) &&
                           item->shown_output_label(0).endsWith(QStringLiteral("\u2026"));
    std::printf("%s long_labels: source and port labels end in an ellipsis\n",
                shortened ? "ok  " : "FAIL");
    if (!shortened) ++failures;
    // The title is never shortened: past the card it draws over the canvas.
    shot.expect(QPointF(330, 14), QColor("#F3F6FB"), "title past the card's edge", 6, 30);
    // Letters cover few pixels, so text is probed with a wide radius: 4 reads a 9 x 9 square, and
    // one pixel in the label's colour is enough.
    shot.expect(QPointF(224, 14), QColor("#B8C4D9"), "source label ends near the right edge", 4);
    shot.expect(QPointF(120, 45), NodeItem::TYPE_PALETTES().at("logic").fill,
                "gap between the port labels", 0, 12);
}

void live_marks(const QString& folder) {
    CanvasFixture f;
    Project project;
    project.nodes = {
        make_node("running", 0, 0, {"in_1"}, {"status", "out_1"}, "List_1", "connection"),
        make_node("dots", 260, 0, {"in_1"}, {"status", "other"}, "List_1", "connection")};
    f.load(project);
    f.marks.set_runtime_active_node(std::string("running"));
    // An empty text is a value too, but one that must not give a badge. "status" in row 0 tests
    // this beside "out_1" in row 1, which does get one.
    f.marks.set_node_port_runtime_values("running", {{"out_1", "42"}, {"status", ""}});
    // The flag picks the colour of the port's dot: true is expected green, false red. The block
    // "running" gets values but no such flag, so that the probe on its dot shows that a value
    // alone leaves the palette's colour in place.
    f.marks.set_node_port_runtime_color("dots", "status", true);
    f.marks.set_node_port_runtime_color("dots", "other", false);
    Shot shot(f.scene);
    shot.take(folder, "live_marks");
    shot.expect(QPointF(0, 60), QColor("#F7B955"), "running border", 1, 30);
    shot.expect(QPointF(260 + 232, 41), QColor("#22c55e"), "green status dot", 0, 12);
    shot.expect(QPointF(260 + 232, 63), QColor("#ef4444"), "red status dot", 0, 12);
    shot.expect(QPointF(232, 41), NodeItem::TYPE_PALETTES().at("network").out_port,
                "a value never colours the dot", 0, 12);
    // "= 42" stands before the out_1 label, which ends at 226.
    shot.expect(QPointF(180, 60), QColor("#F7B955"), "value badge", 8);
    // The same x as the probe for "= 42", but in the row above: radius 8 covers y 30 to 46 here
    // and 52 to 68 there, so the badge of out_1 cannot be mistaken for one of "status".
    shot.expect_not(QPointF(180, 38), QColor("#F7B955"), "no badge for an empty value", 8);
}

void borders(const QString& folder) {
    CanvasFixture f;
    Project project;
    Node in = make_node("gate_in", 0, 0);
    // The two link names differ in case, "hall" and "Hall". The partner border is expected all the
    // same, so this state also holds the rule that gates are paired without regard to case.
    in.params = {{"gate_role", "gate_in"}, {"link_name", "hall"}};
    Node out = make_node("gate_out", 260, 0);
    out.params = {{"gate_role", "gate_out"}, {"link_name", "Hall"}};
    project.nodes = {in, out};
    f.load(project);
    // The partner's highlight follows from the selection, so the block has to be selected before
    // the update is called.
    f.item("gate_in")->setSelected(true);
    f.scene.update_gate_partner_highlights_from_selection();
    Shot shot(f.scene);
    shot.take(folder, "selected_and_partner_borders");
    const QColor blue("#5D92FF");
    shot.expect(QPointF(0, 40), blue, "selected border", 1, 30);
    shot.expect(QPointF(0, 48), blue, "selected border is solid", 1, 30);
    // The dashed border of the partner: some points on its edge blue, some not.
    int blue_points = 0;
    int other_points = 0;
    // Reads the partner's left edge pixel by pixel, 42 points from y 14 to 55, and the conditional
    // picks which counter goes up. A solid border leaves nothing in other_points and a missing one
    // nothing in blue_points, so requiring more than 3 in both accepts just a broken line.
    for (int y = 14; y < 56; ++y)
        (shot.difference(QPointF(260, y), blue, 0) <= 40 ? blue_points : other_points)++;
    const bool dashed = blue_points > 3 && other_points > 3;
    std::printf("%s selected_and_partner_borders: partner border dashed (%d on, %d off)\n",
                dashed ? "ok  " : "FAIL", blue_points, other_points);
    if (!dashed) ++failures;
}

// A wire from block a's out_1 to block b's in_1, in the given state.
void wire_state(const QString& folder, const QString& name, bool commented, bool selected,
                bool hovered, const QColor& color, bool dashed) {
    CanvasFixture f;
    Project project;
    project.nodes = {make_node("a", 0, 0), make_node("b", 300, 140)};
    Link link = make_link("ab", "a", "b");
    link.commented = commented;
    project.links = {link};
    f.load(project);
    ConnectionItem* wire = f.link_item("ab");
    if (hovered) {
        // The hover event goes straight to the item, so the state does not depend on where the
        // real pointer is.
        QGraphicsSceneHoverEvent event(QEvent::GraphicsSceneHoverEnter);
        f.scene.sendEvent(wire, &event);
    }
    wire->setSelected(selected);
    Shot shot(f.scene);
    shot.take(folder, name);
    const QPainterPath path = wire->path();
    int on = 0;
    int off = 0;
    // Looks at 39 points from 31% to 69% of the wire's length, away from the ports at its ends.
    // Going through percentAtLength spaces them evenly along the curve, as a plain percent of a
    // curved path is not linear in its length.
    for (int i = 1; i < 40; ++i) {
        const QPointF p =
            path.pointAtPercent(path.percentAtLength(path.length() * (0.3 + 0.4 * i / 40.0)));
        // A dashed wire is looked at pixel by pixel, so that its gaps show.
        (shot.difference(p, color, dashed ? 0 : 1) <= 40 ? on : off)++;
    }
    // A dashed wire needs more than 5 points on and more than 5 off, so neither a solid nor an
    // absent one passes. A solid wire may not miss a single point.
    const bool ok = dashed ? (on > 5 && off > 5) : off == 0;
    std::printf("%s %s: wire in %s, %s (%d on, %d off)\n", ok ? "ok  " : "FAIL", qPrintable(name),
                qPrintable(color.name()), dashed ? "dashed" : "solid", on, off);
    if (!ok) ++failures;
}

void wires(const QString& folder) {
    wire_state(folder, "link_plain", false, false, false, ConnectionItem::COLOR_ACTIVE, false);
    wire_state(folder, "link_hovered", false, false, true, ConnectionItem::COLOR_HOVER, false);
    wire_state(folder, "link_selected", false, true, false, ConnectionItem::SELECTED_COLOR, false);
    wire_state(folder, "link_commented", true, false, false, ConnectionItem::COLOR_COMMENTED, true);
    // Selection wins over the commented look: the wire is expected in the selection's colour and
    // without dashes, though the link is commented.
    wire_state(folder, "link_selected_commented", true, true, false, ConnectionItem::SELECTED_COLOR,
               false);
}

void loops_and_layering(const QString& folder) {
    {
        CanvasFixture f;
        Project project;
        // The rows decide the side of the loop. The first link runs from row 0 down to row 1 and
        // is expected below its block; the second runs from row 1 up to row 0 and is expected
        // above.
        project.nodes = {make_node("below", 60, 20, {"in_1", "in_2"}, {"out_1", "out_2"}),
                         make_node("above", 60, 180, {"in_1", "in_2"}, {"out_1", "out_2"})};
        project.links = {make_link("down", "below", "below", "out_1", "in_2"),
                         make_link("up", "above", "above", "out_2", "in_1")};
        f.load(project);
        Shot shot(f.scene);
        shot.take(folder, "self_loops");
        // The lowest point of the loop below and the highest of the loop above.
        const QPainterPath down = f.link_item("down")->path();
        const QPainterPath up = f.link_item("up")->path();
        shot.expect(down.pointAtPercent(0.5), ConnectionItem::COLOR_ACTIVE, "loop below", 1);
        shot.expect(up.pointAtPercent(0.5), ConnectionItem::COLOR_ACTIVE, "loop above", 1);
        // y grows downwards. The middle of the lower loop has to lie past 102, and that of the
        // upper one before 210, which is where the first port row of the block at y 180 begins.
        const bool shapes =
            down.pointAtPercent(0.5).y() > 20 + 82 && up.pointAtPercent(0.5).y() < 180 + 30;
        std::printf("%s self_loops: one swings below its block, one above its ports\n",
                    shapes ? "ok  " : "FAIL");
        if (!shapes) ++failures;
        // A self-link lies over its own block.
        shot.expect(down.pointAtPercent(0.03), ConnectionItem::COLOR_ACTIVE,
                    "self-link drawn over the card", 1);
    }
    {
        CanvasFixture f;
        Project project;
        project.nodes = {make_node("source", 240, 20), make_node("target", 0, 160)};
        project.links = {make_link("back", "source", "target")};
        f.load(project);
        Shot shot(f.scene);
        shot.take(folder, "target_left_of_source");
        const QPainterPath path = f.link_item("back")->path();
        shot.expect(path.pointAtPercent(0.5), ConnectionItem::COLOR_ACTIVE, "wire middle", 1);
        // The output dot is at (472, 61), and the probe is 20 units to its right. A wire heading
        // straight for the target on the left would not pass there.
        shot.expect(QPointF(240 + 232 + 20, 20 + 41 + 1), ConnectionItem::COLOR_ACTIVE,
                    "leaves the output rightwards", 2);
    }
    {
        CanvasFixture f;
        Project project;
        // Two straight wires across the middle block: under it at y 150, over it at y 172.
        project.nodes = {make_node("s1", -200, 109), make_node("t1", 400, 109),
                         make_node("s2", -200, 131), make_node("t2", 400, 131),
                         make_node("middle", 120, 130, {}, {})};
        // The ends of each wire share one height, which makes it straight: 109 + 41 is 150 and 131
        // + 41 is 172. Both cross the middle block, which starts at x 120 and y 130, so one block
        // shows both cases.
        project.links = {make_link("under", "s1", "t1"), make_link("over", "s2", "t2")};
        f.load(project);
        f.link_item("over")->setSelected(true);
        Shot shot(f.scene);
        shot.take(folder, "wires_under_and_over_blocks");
        // The middle block is made without naming a type, and the probe expects it in the colours
        // of "init".
        const QColor fill = NodeItem::TYPE_PALETTES().at("init").fill;
        const QPointF under_point(240, 150);
        const QPointF over_point(240, 172);
        shot.expect(QPointF(90, 150), ConnectionItem::COLOR_ACTIVE,
                    "the plain wire outside the block", 1);
        shot.expect(under_point, fill, "a plain wire runs under the block", 0, 12);
        shot.expect(over_point, ConnectionItem::SELECTED_COLOR,
                    "a selected wire runs over the block", 1);
    }
}

// One stored annotation as the scene reads it from the project. It names sheet "List_1", the sheet
// the blocks here are given as well.
Json annotation_entry(const char* kind, const std::string& id, double x, double y, double w,
                      double h, const char* text = "") {
    Json entry{{"id", id}, {"kind", kind}, {"sheet", "List_1"}, {"x", x}, {"y", y},
               {"w", w},   {"h", h}};
    // The view compares the characters; comparing the bare `kind` pointer with a literal would
    // compare addresses. Entries of other kinds get no "text" key at all, even when a text was
    // passed.
    if (std::string_view(kind) == "text") entry["text"] = text;
    return entry;
}

Project project_with(Json annotations) {
    Project project;
    project.meta["canvas_annotations_v1"] = std::move(annotations);
    return project;
}

// Rectangles over a block, plain and selected with their handles.
void annotation_rectangles(const QString& folder) {
    CanvasFixture f;
    Project project =
        project_with(Json::array({annotation_entry("rect", "plain", 0, 0, 200, 120),
                                  annotation_entry("rect", "sel", 240, 20, 220, 200)}));
    project.nodes = {make_node("a", 260, 60)};
    f.load(project);
    // Annotations become items on loading, so one can be looked up by its id and selected only
    // after load.
    f.scene.annotations()._annotation_item_by_id("sel")->setSelected(true);
    Shot shot(f.scene);
    shot.take(folder, "annotation_rectangles");
    shot.expect(QPointF(100, 0), Qt::white, "the white frame", 1, 30);
    shot.expect(QPointF(0, 60), Qt::white, "the white frame, left side", 1, 30);
    // The translucent grey over the dark background.
    const QColor over_background =
        QColor(140 * 100 / 255 + 0x0A * 155 / 255, 150 * 100 / 255 + 0x13 * 155 / 255,
               165 * 100 / 255 + 0x24 * 155 / 255);
    // The expected colour is the grey at 100 parts of 255 plus the background at 155 parts. Red is
    // 54 + 6 = 60, green 58 + 11 = 69 and blue 64 + 21 = 85. Each term is rounded down by the
    // integer division, and the tolerance of 16 leaves room for that.
    shot.expect(QPointF(100, 60), over_background, "the fill", 0, 16);
    shot.expect(QPointF(240, 20), Qt::white, "a handle of the selected one", 2, 30);
    shot.expect_not(QPointF(0, 0) + QPointF(-4, -4), Qt::white, "no handle when not selected", 0,
                    30);
}

// Text boxes of several sizes with their text centred, and a box in editing beside the same box
// painted, so that the editor's text lines up with the painted one.
void annotation_text_boxes(const QString& folder) {
    CanvasFixture f;
    f.load(project_with(
        Json::array({annotation_entry("text", "big", 0, 0, 220, 110, "Pump room"),
                     annotation_entry("text", "small", 240, 0, 90, 40, "Valve 3"),
                     annotation_entry("text", "long", 350, 0, 120, 110,
                                      "A longer note that wraps over several lines"),
                     annotation_entry("text", "painted", 0, 150, 220, 100, "Same text"),
                     annotation_entry("text", "editing", 240, 150, 220, 100, "Same text")})));
    // The cast is not checked at run time: it holds because the entry "editing" above has the kind
    // "text". Changing that kind means changing this line too.
    auto* editing = static_cast<ResizableTextAnnotation*>(
        f.scene.annotations()._annotation_item_by_id("editing"));
    Shot shot(f.scene);
    // A widget gets the keyboard focus only in an active window, so the window is activated before
    // the editor is opened.
    shot.view().activateWindow();
    QTest::qWaitForWindowActive(&shot.view());
    editing->focus_editor();
    shot.take(folder, "annotation_text_boxes");
    shot.expect(QPointF(110, 0), Qt::white, "the white frame", 1, 30);
    // Black text in the middle of the box, nothing near its top inside.
    shot.expect(QPointF(110, 55), Qt::black, "text at the middle", 12, 60);
    shot.expect_not(QPointF(110, 14), Qt::black, "no text near the top", 4, 60);
    // The editor and the painted document put the text on the same rows.
    int painted_rows = 0;
    int matching_rows = 0;
    // For each pixel row of the two boxes, notes whether it holds any dark pixel. x runs from 4 to
    // 215 to stay clear of the frames, and adding 240 moves the same point into the box being
    // edited.
    for (int y = 150; y < 250; ++y) {
        bool painted = false;
        bool edited = false;
        for (int x = 4; x < 216; ++x) {
            painted |= shot.difference(QPointF(x, y), Qt::black, 0) <= 60;
            edited |= shot.difference(QPointF(240 + x, y), Qt::black, 0) <= 60;
        }
        painted_rows += painted;
        matching_rows += painted && edited;
    }
    // Two painted rows may lack editor text, which allows for edge smoothing: with 20 painted
    // rows, 18 have to match. Requiring more than 8 painted rows keeps two empty boxes from
    // passing. Rows dark in the editor alone are not counted against it.
    const bool lined_up = painted_rows > 8 && matching_rows >= painted_rows - 2;
    std::printf("%s annotation_text_boxes: editor text on the painted rows (%d of %d)\n",
                lined_up ? "ok  " : "FAIL", matching_rows, painted_rows);
    if (!lined_up) ++failures;
}

// The dot of a port in scene coordinates.
QPointF port_point(const CanvasFixture& f, const std::string& node_id, PortSide side,
                   const std::string& port) {
    // The port's centre is in the block's own coordinates, and mapToScene adds the block's
    // position. The block must already be loaded into the scene.
    NodeItem* item = f.item(node_id);
    return item->mapToScene(item->port_center(side, port));
}

// Counts the points of a path at fractions 0.3 to 0.7 drawn in the colour, and says whether
// all of them are.
bool wire_drawn_in(const Shot& shot, const QPainterPath& path, const QColor& color,
                   int tolerance = 40) {
    // A single point outside the tolerance makes the result false. A negated call therefore says
    // that some point is not in the colour, not that the wire is free of it.
    int off = 0;
    for (int i = 1; i < 20; ++i) {
        const QPointF p =
            path.pointAtPercent(path.percentAtLength(path.length() * (0.3 + 0.4 * i / 20.0)));
        if (shot.difference(p, color, 1) > tolerance) ++off;
    }
    return off == 0;
}

void check(bool ok, const char* name, const char* what) {
    std::printf("%s %s: %s\n", ok ? "ok  " : "FAIL", name, what);
    if (!ok) ++failures;
}

const QColor HOVER_RING("#FFFFFF");
const QColor MULTI_RING("#F7B955");

void temporary_wires(const QString& folder) {
    struct Case {
        const char* name;
        // Three cases in one field: empty means validity was not set and the wire keeps its
        // starting colour, true means a valid target and false an invalid one.
        std::optional<bool> valid;
        QColor color;
    };
    const QColor colors[] = {LinkDragTool::TEMP_LINK_COLOR, LinkDragTool::TEMP_LINK_VALID_COLOR,
                             LinkDragTool::TEMP_LINK_INVALID_COLOR};
    for (const Case& c : {Case{"temp_wire_start", std::nullopt, colors[0]},
                          Case{"temp_wire_valid_hover_ring", true, colors[1]},
                          Case{"temp_wire_invalid", false, colors[2]}}) {
        CanvasFixture f;
        Project project;
        project.nodes = {make_node("a", 0, 0), make_node("b", 300, 140, {"in_1", "in_2"})};
        f.load(project);
        f.scene.link_drag().start_temp_link("a", "out_1", QPointF());
        const QPointF target = port_point(f, "b", PortSide::in, "in_1");
        // This asks whether a value is present, so it also holds for false. The comparisons with
        // true elsewhere in the loop pick out the valid case alone.
        if (c.valid) f.scene.link_drag().set_temp_link_valid(*c.valid);
        // The view rings a port only while a drop on it would be valid.
        if (c.valid == true)
            f.scene.link_drag().set_hover_target(std::pair<std::string, std::string>("b", "in_1"));
        f.scene.link_drag().update_temp_link(c.valid == true ? target : QPointF(260, 230));
        Shot shot(f.scene);
        shot.take(folder, c.name);
        const QPainterPath path = f.scene.link_drag()._temp_link()->path();
        check(wire_drawn_in(shot, path, c.color, 12), c.name, "wire in its colour");
        // The wire is also tested against the two other colours, so that a state does not pass
        // merely because two of the three constants are close to each other.
        for (const QColor& other : colors) {
            if (other != c.color)
                check(!wire_drawn_in(shot, path, other, 12), c.name, "not in another colour");
        }
        if (c.valid == true) {
            // 7.7 units above the dot's centre is where the ring's line is expected. The same
            // offset at in_2, one row of 22 lower, is still 14.3 below the centre of in_1, so the
            // ring there cannot reach it.
            shot.expect(target + QPointF(0, -7.7), HOVER_RING, "hover ring over in_1", 1, 60);
            shot.expect_not(port_point(f, "b", PortSide::in, "in_2") + QPointF(0, -7.7), HOVER_RING,
                            "no ring over in_2", 1, 60);
        }
    }
}

void port_selection_and_bundles(const QString& folder) {
    const std::vector<std::string> outputs = {"o1", "o2", "o3", "o4"};
    {
        CanvasFixture f;
        Project project;
        project.nodes = {make_node("s", 0, 0, {"in_1"}, outputs)};
        f.load(project);
        for (const char* port : {"o1", "o2", "o4"})
            f.scene.link_drag().toggle_multi_output_port("s", port);
        Shot shot(f.scene);
        shot.take(folder, "multi_selected_outputs");
        for (const std::string& port : outputs) {
            const QPointF ring = port_point(f, "s", PortSide::out, port) + QPointF(0, -6.9);
            if (port == "o3") {
                shot.expect_not(ring, MULTI_RING, "no ring on o3", 1);
            } else {
                shot.expect(ring, MULTI_RING, "ring on a selected output", 1);
            }
        }
    }
    {
        // Three outputs dropped on the second-to-last of four inputs: two wires, o3 stays free.
        CanvasFixture f;
        Project project;
        project.nodes = {make_node("s", 0, 0, {}, {"o1", "o2", "o3"}),
                         make_node("t", 300, 60, {"i1", "i2", "i3", "i4"}, {})};
        f.load(project);
        for (const char* port : {"o1", "o2", "o3"})
            f.scene.link_drag().toggle_multi_output_port("s", port);
        // The bundle is asked for by the output the drag starts on and handed to start_temp_link.
        // The ports have to be selected before this call, and the commit below ends the selection.
        const std::vector<std::string> bundle =
            f.scene.link_drag().prepare_output_drag_bundle("s", "o1");
        f.scene.link_drag().start_temp_link("s", "o1", QPointF(), bundle);
        const QPointF drop = port_point(f, "t", PortSide::in, "i3");
        f.scene.link_drag().update_temp_link(drop);
        f.scene.link_drag().commit_temp_link("t", "i3");
        Shot shot(f.scene);
        shot.take(folder, "bundle_committed");
        // From i3 on there are just two inputs, i3 and i4, so two of the three outputs find a
        // place. The commit also has to take away the temporary wire, or it would still lie over
        // the finished ones.
        check(f.scene.link_items().size() == 2 && !f.scene.link_drag()._temp_link(),
              "bundle_committed", "two links, no temporary wire");
        for (const auto& [id, wire] : f.scene.link_items())
            check(wire_drawn_in(shot, wire->path(), ConnectionItem::COLOR_ACTIVE),
                  "bundle_committed", "a committed wire drawn");
        shot.expect_not(port_point(f, "s", PortSide::out, "o3") + QPointF(20, 0),
                        ConnectionItem::COLOR_ACTIVE, "no wire from o3", 2);
        shot.expect_not(port_point(f, "s", PortSide::out, "o1") + QPointF(0, -6.9), MULTI_RING,
                        "the selection is gone", 1);
    }
    {
        // Dragging out_1 onto the block's own in_2: the preview loops around the block.
        CanvasFixture f;
        Project project;
        project.nodes = {make_node("a", 80, 40, {"in_1", "in_2"}, {"out_1"})};
        f.load(project);
        f.scene.link_drag().start_temp_link("a", "out_1", QPointF());
        f.scene.link_drag().set_temp_link_valid(true);
        f.scene.link_drag().set_hover_target(std::pair<std::string, std::string>("a", "in_2"));
        f.scene.link_drag().update_temp_link(QPointF(150, 70));
        Shot shot(f.scene);
        shot.take(folder, "temp_wire_self_loop");
        const QPainterPath path = f.scene.link_drag()._temp_link()->path();
        // The pointer is left at (150, 70), well away from the port. The end of the path on in_2
        // shows that the hover target, not the pointer, decides where the preview ends.
        check(path.pointAtPercent(1) == port_point(f, "a", PortSide::in, "in_2"),
              "temp_wire_self_loop", "ends on in_2, not at the pointer");
        // The rows begin 30 below the block's top and two rows take 44 more, so they end at 40 +
        // 74 = 114; the middle of the loop has to be lower than that.
        check(path.pointAtPercent(0.5).y() > 40 + 74, "temp_wire_self_loop",
              "swings below the block");
        shot.expect(path.pointAtPercent(0.5), LinkDragTool::TEMP_LINK_VALID_COLOR,
                    "loop in the valid colour", 1, 12);
    }
}

void port_rename(const QString& folder) {
    CanvasFixture f;
    Project project;
    project.nodes = {make_node("x", 0, 40, {}, {"out_1", "out_2"}),
                     make_node("b", 260, 0, {"in_1", "in_2", "in_3"}, {"out_1"})};
    project.links = {make_link("to_in_2", "x", "b", "out_1", "in_2"),
                     make_link("to_in_3", "x", "b", "out_2", "in_3")};
    f.load(project);
    // A copy, not a reference into the state: the edit command needs the node as it was, also
    // after the state has changed.
    const Node before = *f.state.get_node("b");
    Node after = before;
    after.inputs = {"in_1", "level", "in_3"};
    for (const bool renamed : {false, true}) {
        // Pushing runs the edit at once and gives the command to the stack. The second pass works
        // on the same fixture, so the two pictures differ by this edit alone.
        if (renamed) f.stack.push(new EditNodeCommand(&f.state, before, after));
        const char* name = renamed ? "port_renamed_after" : "port_renamed_before";
        Shot shot(f.scene);
        shot.take(folder, name);
        const std::string port = renamed ? "level" : "in_2";
        check(f.item("b")->shown_input_label(1) == QString::fromStdString(port), name,
              "the second input's label");
        // The wire still runs into the second row, just left of its dot.
        shot.expect(port_point(f, "b", PortSide::in, port) + QPointF(-8, 0),
                    ConnectionItem::COLOR_ACTIVE, "wire into the second input", 2);
        // The wire is looked up by its link id, which the rename must leave as it was. The check
        // fails if the edit dropped the link instead of moving it to the port's new name.
        check(f.link_item("to_in_2") &&
                  wire_drawn_in(shot, f.link_item("to_in_2")->path(), ConnectionItem::COLOR_ACTIVE),
              name, "the renamed port's wire drawn");
        shot.expect_not(port_point(f, "b", PortSide::in, "in_1") + QPointF(-8, 0),
                        ConnectionItem::COLOR_ACTIVE, "no wire into the first input", 2);
    }
}

// Zoomed far out, blocks are plain cards with bars for their texts, wires thin lines.
void far_zoom(const QString& folder) {
    CanvasFixture f;
    Project project;
    for (int i = 0; i < 12; ++i) {
        // Four columns 600 units apart and three rows 400 apart: n5 is at 5 % 4 = 1 and 5 / 4 = 1,
        // thus (600, 400), and n11 at (1800, 800). At zoom 0.2 the view shows 2600 x 1600 units,
        // so they fit.
        Node node =
            make_node("n" + std::to_string(i), (i % 4) * 600.0, (i / 4) * 400.0, {"in_1", "in_2"},
                      {"out_1", "out_2"}, "List_1", i % 2 ? "logic" : "connection");
        node.title = "Block " + std::to_string(i);
        project.nodes.push_back(node);
    }
    for (int i = 0; i + 1 < 12; ++i)
        project.links.push_back(make_link("l" + std::to_string(i), "n" + std::to_string(i),
                                          "n" + std::to_string(i + 1)));
    f.load(project);
    f.item("n5")->setSelected(true);
    Shot shot(f.scene, 0.2);
    shot.take(folder, "far_zoom_low_detail");
    const NodePalette& logic = NodeItem::TYPE_PALETTES().at("logic");
    const QPointF card = f.item("n1")->mapToScene(QPointF(120, 90));
    shot.expect(card, logic.fill, "card fill", 0, 12);
    shot.expect(f.item("n5")->mapToScene(QPointF(0, 60)), QColor("#5D92FF"), "selected border", 2,
                40);
    int drawn = 0;
    // l2 joins n2 and n3, neighbours in the top row. A link such as l3 would run back across the
    // sheet from the end of one row to the start of the next.
    const QPainterPath path = f.link_item("l2")->path();
    for (int i = 1; i < 20; ++i) {
        const QPointF p = path.pointAtPercent(0.3 + 0.4 * i / 20.0);
        // The line is thinner than a pixel and mixes with the background, so any clear departure
        // from the background counts. Of the 19 points 17 have to show it.
        if (shot.differs(p, BACKGROUND, 1, 30)) ++drawn;
    }
    check(drawn >= 17, "far_zoom_low_detail", "a wire drawn as a thin line");
}
// The view's host records into nothing anyone reads.
orvs::testing::RecordingHost gallery_host;

// A Shot through the canvas view itself, with its grid and input.
class ViewShot : public Shot {
public:
    // Passes false so that the base leaves configure_canvas_view out for this kind of view. The
    // host is one object at file scope and outlives the shots made in the functions below.
    ViewShot(CanvasScene& scene, double zoom)
        : Shot(std::make_unique<CanvasView>(&scene, &gallery_host), zoom, false) {}
    // Hides the base's view() to give the full type. The cast holds because the constructor above
    // puts a CanvasView there.
    CanvasView& view() { return static_cast<CanvasView&>(*view_); }
    QWidget* viewport() { return view_->viewport(); }

    // The pixel farthest from the colour among the viewport column or row through the scene
    // coordinate, within `radius` of the pixel it maps to; 0 when the line is absent.
    int line_strength(double scene_coordinate, bool vertical, const QColor& background) const {
        // The fixed coordinate is chosen to fall between grid lines: 130 lies between 120 and 144,
        // and 230 between 216 and 240. A line crossing the probed one therefore adds nothing to
        // the result.
        const QPoint p = vertical ? view_->mapFromScene(QPointF(scene_coordinate, 130))
                                  : view_->mapFromScene(QPointF(230, scene_coordinate));
        int best = 0;
        for (int d = -1; d <= 1; ++d) {
            const QPoint q = p + (vertical ? QPoint(d, 0) : QPoint(0, d));
            if (image_.valid(q)) best = std::max(best, distance(image_.pixelColor(q), background));
        }
        return best;
    }
    // Takes viewport pixels, where the base's function of this name takes a scene point, and hides
    // that one here. Callers map their points with mapFromScene first; expect and expect_not keep
    // using the base's.
    int difference(const QPoint& viewport_point, const QColor& color, int radius) const {
        return nearest_difference(image_, viewport_point, color, radius);
    }
    void check(bool ok, const char* what) {
        std::printf("%s %s: %s\n", ok ? "ok  " : "FAIL", qPrintable(name_), what);
        if (!ok) ++failures;
    }
};

// The background grid at zoom 1, 0.5 and 0.4 and while panning: bold lines every 120 units,
// fine ones every 24 from a zoom of 0.45 and not while panning.
void grid(const QString& folder) {
    struct Case {
        const char* name;
        double zoom;
        bool panning;
        bool fine;
    };
    for (const Case& c :
         {Case{"grid_zoom_1", 1.0, false, true}, Case{"grid_zoom_0_5", 0.5, false, true},
          Case{"grid_zoom_0_4", 0.4, false, false}, Case{"grid_panning", 1.0, true, false}}) {
        CanvasFixture f;
        f.load(Project{});
        ViewShot shot(f.scene, c.zoom);
        if (c.panning) {
            // The middle button stays down for the pan's timer.
            const QPoint cursor = shot.viewport()->mapToGlobal(QPoint(100, 100));
            // Replaces the real mouse for the pan. The cursor stays where the pan begins, so the
            // view does not drift and the lines keep their places. It is captured by value because
            // the view goes on asking after this block has ended.
            shot.view().set_cursor_source([cursor] { return cursor; },
                                          [] { return Qt::MouseButtons(Qt::MiddleButton); });
            shot.view()._middle_pan_begin(QPoint(100, 100));
        }
        shot.take(folder, c.name);
        // Bold lines at 0 and 120 in both directions, fine ones at 24 and 48 or none.
        const int bold = std::min(
            {shot.line_strength(0, true, BACKGROUND), shot.line_strength(120, true, BACKGROUND),
             shot.line_strength(0, false, BACKGROUND), shot.line_strength(120, false, BACKGROUND)});
        // 48 is a multiple of 24 but not of 120, so only a fine line can be there. Taking the
        // larger of the two directions means that for "no fine lines" both have to be empty,
        // whereas the smallest of four above means the weakest bold line still has to show.
        const int fine = std::max(shot.line_strength(48, true, BACKGROUND),
                                  shot.line_strength(48, false, BACKGROUND));
        // 60 is halfway between the fine lines at 48 and 72, so whatever shows there is not part
        // of the grid.
        const int empty = shot.line_strength(60, true, BACKGROUND);
        shot.check(bold >= 20, "bold lines on multiples of 120");
        shot.check(c.fine ? fine >= 10 && fine < bold : fine <= 3,
                   c.fine ? "fine lines, fainter than bold" : "no fine lines");
        shot.check(empty <= 3, "nothing between the lines");
        if (c.panning) shot.view()._middle_pan_end();
    }
}

// Both rubber previews while drawing, and the port marquee band.
void rubber_previews_and_marquee(const QString& folder) {
    for (const char* mode : {"rect", "text"}) {
        CanvasFixture f;
        f.load(Project{});
        ViewShot shot(f.scene, 1.0);
        shot.view().set_annotation_mode(QString::fromLatin1(mode));
        auto mouse = [&](QEvent::Type type, Qt::MouseButtons buttons, const QPointF& scene) {
            const QPoint p = shot.view().mapFromScene(scene);
            // A move has no button of its own, so the button is NoButton there while the held one
            // goes into `buttons`. Real mouse events look the same, and the view is driven through
            // its normal input path.
            QMouseEvent event(type, QPointF(p), shot.viewport()->mapToGlobal(QPointF(p)),
                              type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton, buttons,
                              Qt::NoModifier);
            QApplication::sendEvent(shot.viewport(), &event);
        };
        mouse(QEvent::MouseButtonPress, Qt::LeftButton, QPointF(40, 40));
        mouse(QEvent::MouseMove, Qt::LeftButton, QPointF(300, 200));
        const QString name = QStringLiteral("rubber_preview_%1").arg(mode);
        // The picture has to be taken between press and release, while the drag still goes on and
        // the preview is on the canvas.
        shot.take(folder, name);
        const QPoint inside = shot.view().mapFromScene(QPointF(170, 130));
        const QPoint edge = shot.view().mapFromScene(QPointF(170, 40));
        // Grey at 100 of 255 over the background for a rectangle, at 40 for a text box.
        const int alpha = std::string_view(mode) == "rect" ? 100 : 40;
        auto over = [&](int grey, int bg) { return (grey * alpha + bg * (255 - alpha)) / 255; };
        // Here the sum is divided once. A rectangle gives (60, 70, 86) and a text box (30, 39,
        // 56), far enough apart for a tolerance of 10 to tell the two strengths from each other.
        const QColor fill(over(140, 0x0A), over(150, 0x13), over(165, 0x24));
        shot.check(shot.difference(inside, fill, 0) <= 10, "translucent grey fill");
        // The one-pixel dashed edge falls between two pixel rows and shows as a light grey.
        const int edge_white = shot.difference(edge, Qt::white, 3);
        // The edge has to be within 120 of white and also more than 60 nearer to it than the fill
        // is. A rectangle's fill is about 195 from white, so the second part asks for less than
        // 135; it keeps a bright fill from passing as an edge.
        shot.check(edge_white <= 120 && edge_white + 60 < shot.difference(inside, Qt::white, 0),
                   "light dashed edge over the fill");
        mouse(QEvent::MouseButtonRelease, Qt::NoButton, QPointF(300, 200));
    }
    CanvasFixture f;
    Project project;
    project.nodes = {make_node("a", 40, 40, {"in_1"}, {"out_1", "out_2"})};
    f.load(project);
    ViewShot shot(f.scene, 1.0);
    auto mouse = [&](QEvent::Type type, Qt::MouseButtons buttons, const QPointF& scene) {
        const QPoint p = shot.view().mapFromScene(scene);
        // The same events as above but with Control held and no annotation mode set: this drag is
        // expected to start the port marquee.
        QMouseEvent event(type, QPointF(p), shot.viewport()->mapToGlobal(QPointF(p)),
                          type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton, buttons,
                          Qt::ControlModifier);
        QApplication::sendEvent(shot.viewport(), &event);
    };
    // Starts on empty canvas to the right of the block and goes left and down, so the band covers
    // x 200 to 340 and y 20 to 140. The probe at (340, 80) is the middle of its right edge.
    mouse(QEvent::MouseButtonPress, Qt::LeftButton, QPointF(340, 20));
    mouse(QEvent::MouseMove, Qt::LeftButton, QPointF(200, 140));
    shot.take(folder, "port_marquee_band");
    shot.check(shot.view().port_marquee_active(), "marquee under way");
    shot.check(
        shot.difference(shot.view().mapFromScene(QPointF(340, 80)), QColor("#F7B955"), 1) <= 40,
        "orange band edge");
    mouse(QEvent::MouseButtonRelease, Qt::NoButton, QPointF(200, 140));
}

// The context menus over a block and over a link, with the built-in Russian texts and with the
// window's English labels.
void context_menus(const QString& folder) {
    // Keyed by the text keys that the menu's actions carry as their data, which is how the loop
    // below finds the expected label.
    const QMap<QString, QString> english = {
        {"ctx_copy", "Copy"},
        {"ctx_paste", "Paste"},
        {"ctx_lock_blocks", "Lock blocks"},
        {"ctx_comment_blocks", "Comment out"},
        {"ctx_port_log", "Log"},
        {"ctx_delete_blocks", "Delete block(s)"},
        {"ctx_link_blocks", "Link blocks"},
        {"ctx_add_to_library", "Add block to library"},
        {"ctx_update_from_library", "Update from library"},
        {"ctx_update_all_from_library", "Update all blocks from library"},
        {"ctx_comment_link", "Comment out link"},
        {"ctx_link_inject", "Send to input over link"},
        {"ctx_link_info", "Link information"},
        {"ctx_delete_link", "Delete link"},
    };
    for (const bool en : {false, true}) {
        for (const bool on_link : {false, true}) {
            CanvasFixture f;
            Project project;
            project.nodes = {make_node("a", 0, 0), make_node("b", 320, 60)};
            project.links = {make_link("l", "a", "b")};
            f.load(project);
            ViewShot shot(f.scene, 1.0);
            if (en) shot.view().set_context_menu_labels(english);
            const QPointF at =
                on_link ? f.link_item("l")->path().pointAtPercent(0.5) : QPointF(60, 20);
            QMenu* menu = shot.view().build_context_menu(shot.view().mapFromScene(at));
            // popup returns at once, whereas exec would wait for a choice and hold up the run.
            menu->popup(shot.viewport()->mapToGlobal(QPoint(10, 10)));
            orvs_test::deliver_posted_events();
            const QString name = QStringLiteral("context_menu_%1_%2")
                                     .arg(on_link ? "link" : "block", en ? "en" : "ru");
            const QImage image = menu->grab().toImage();
            if (!image.save(QDir(folder).filePath(name + ".png"))) ++failures;
            bool texts = true;
            for (QAction* action : menu->actions()) {
                if (action->isSeparator()) continue;
                // The data of an action is its text key. With English labels the expected text
                // comes from the map, and for a key not in it, as in the Russian pass, from the
                // view's own lookup.
                const QString key = action->data().toString();
                const QString expected = en && english.contains(key)
                                             ? english.value(key)
                                             : shot.view()._ctx(key.toStdString());
                // The second condition catches a key without a text: if the lookup gives the key
                // itself back, the two sides agree, yet the entry would show "ctx_..." to the
                // user.
                texts &= action->text() == expected && !expected.startsWith("ctx_");
            }
            // The printed number counts the separators as well, though the loop skips them.
            std::printf("%s %s: entries with their texts (%lld)\n", texts ? "ok  " : "FAIL",
                        qPrintable(name), static_cast<long long>(menu->actions().size()));
            if (!texts) ++failures;
            menu->close();
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    // Has to come before the first state, so that the labels are drawn with the substituted fonts
    // from the start.
    install_canvas_font_substitutes();
    const QString folder = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(".");
    // Creates missing parent folders too and succeeds when the folder exists. Without a folder no
    // picture could be written, so the run ends here.
    if (!QDir().mkpath(folder)) {
        std::printf("FAIL cannot create %s\n", qPrintable(folder));
        return 1;
    }
    // The states do not build on each other: each makes its own scenes, so one can be moved or
    // left out while working on another.
    palettes(folder);
    badges(folder);
    long_labels(folder);
    live_marks(folder);
    borders(folder);
    wires(folder);
    loops_and_layering(folder);
    annotation_rectangles(folder);
    annotation_text_boxes(folder);
    temporary_wires(folder);
    port_selection_and_bundles(folder);
    port_rename(folder);
    far_zoom(folder);
    grid(folder);
    rubber_previews_and_marquee(folder);
    context_menus(folder);
    std::printf("%s: %d failed probe(s)\n", qPrintable(folder), failures);
    // The count is reduced to 0 or 1 because an exit status keeps just its low 8 bits on Unix,
    // where 256 failures would read as success.
    return failures == 0 ? 0 : 1;
}
