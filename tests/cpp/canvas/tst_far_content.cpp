// Far-away content in a shown canvas: blocks, annotations and wires at 1e7, 1e10 and 1e300 and
// at plus and minus 1e300 open, fit, paint and take clicks in frame times, with a zoom that stays
// usable; a click near a wire of any length costs the same; a wire moved in a scene without a
// view is found where it now runs.

#include <QElapsedTimer>
#include <QMenu>
#include <QtTest>
#include <cmath>
#include <functional>
#include <memory>

#include "canvas/canvas_view.hpp"
#include "canvas/wire_geometry.hpp"
#include "canvas_test_support.hpp"

using namespace orvs;
using orvs::testing::CanvasFixture;
using orvs::testing::make_link;
using orvs::testing::make_node;
using orvs::testing::RecordingHost;
using orvs::testing::send_mouse;

namespace {

// The figures the canvas is meant to keep (a frame, a click) times a margin for a loaded
// machine: the test catches a freeze of seconds, not a busy scheduler.
constexpr qint64 FRAME_LIMIT_MS = 50 * 20;
constexpr qint64 LONG_WIRE_CLICK_LIMIT_MS = 5 * 20;

void click(QWidget* viewport, const QPoint& pos, Qt::MouseButton button = Qt::LeftButton) {
    send_mouse(viewport, QEvent::MouseButtonPress, button, button, pos);
    send_mouse(viewport, QEvent::MouseButtonRelease, button, Qt::NoButton, pos);
}

qint64 elapsed_ms(const std::function<void()>& step) {
    QElapsedTimer timer;
    timer.start();
    step();
    return timer.elapsed();
}

Json annotation(const std::string& id, const char* kind, double x, double y) {
    Json entry{{"id", id}, {"kind", kind}, {"sheet", "List_1"}, {"x", x},
               {"y", y},   {"w", 600.0},   {"h", 300.0}};
    if (std::string(kind) == "text") entry["text"] = "far note";
    return entry;
}

// Blocks near the origin and at each far point, wired to each other, with a rectangle and a text
// box beside every far block.
Project far_project(const std::vector<QPointF>& far_points) {
    Project project;
    project.nodes.push_back(make_node("home", 0, 0));
    Json annotations = Json::array();
    for (std::size_t i = 0; i < far_points.size(); ++i) {
        const std::string id = "far" + std::to_string(i);
        const QPointF at = far_points[i];
        project.nodes.push_back(make_node(id, at.x(), at.y()));
        project.links.push_back(make_link("to_" + id, "home", id));
        project.links.push_back(make_link("from_" + id, id, "home"));
        annotations.push_back(annotation("r" + id, "rect", at.x() + 400, at.y()));
        annotations.push_back(annotation("t" + id, "text", at.x(), at.y() + 400));
    }
    project.meta["canvas_annotations_v1"] = std::move(annotations);
    return project;
}

}  // namespace

class FarContentTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { install_canvas_font_substitutes(); }
    void far_content_opens_fits_paints_and_clicks_data();
    void far_content_opens_fits_paints_and_clicks();
    void click_near_a_long_wire_costs_what_a_short_one_does();
    void moved_wire_is_found_without_a_view();
    void wire_distance_matches_a_dense_sampling();
};

void FarContentTest::far_content_opens_fits_paints_and_clicks_data() {
    QTest::addColumn<QList<QPointF>>("far_points");
    QTest::newRow("1e7") << QList<QPointF>{{1e7, 1e7}};
    QTest::newRow("1e10") << QList<QPointF>{{1e10, -1e10}};
    QTest::newRow("1e300") << QList<QPointF>{{1e300, 1e300}};
    QTest::newRow("plus and minus 1e300") << QList<QPointF>{{1e300, 1e300}, {-1e300, -1e300}};
}

void FarContentTest::far_content_opens_fits_paints_and_clicks() {
    QFETCH(QList<QPointF>, far_points);
    CanvasFixture f;
    RecordingHost rec;
    const Project project = far_project({far_points.begin(), far_points.end()});
    CanvasView view(&f.scene, &rec);
    view.resize(1200, 800);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));

    QVERIFY(elapsed_ms([&] { f.load(project); }) < FRAME_LIMIT_MS);
    QCOMPARE(f.scene.node_items().size(), project.nodes.size());
    QCOMPARE(f.scene.annotations()._annotation_items().size(), 2 * std::size_t(far_points.size()));
    QVERIFY(elapsed_ms([&] {
                view.fit_nodes_in_view();
                view.viewport()->repaint();
            }) < FRAME_LIMIT_MS);
    // The zoom stays where the view can still map pixels back into the scene.
    const double scale = view.transform().m11();
    QVERIFY2(scale >= FIT_ZOOM_FLOOR && scale <= view._zoom_max,
             qPrintable(QString::number(scale)));
    QVERIFY(view.transform().isInvertible());
    const QPointF centre = view.mapToScene(view.viewport()->rect().center());
    QVERIFY(std::isfinite(centre.x()) && std::isfinite(centre.y()));

    // A click on empty canvas looks for wires under the pointer; a right click builds the menu.
    const QPoint middle = view.viewport()->rect().center();
    QVERIFY(elapsed_ms([&] { click(view.viewport(), middle); }) < FRAME_LIMIT_MS);
    QVERIFY(elapsed_ms([&] {
                std::unique_ptr<QMenu> menu(view.build_context_menu(middle));
                QVERIFY(menu->actions().size() >= 2);
            }) < FRAME_LIMIT_MS);
    // Zooming in by the wheel from there and painting again.
    QVERIFY(elapsed_ms([&] {
                view._apply_zoom(1.2, middle);
                view.viewport()->repaint();
            }) < FRAME_LIMIT_MS);
    QVERIFY(view.transform().m11() >= FIT_ZOOM_FLOOR);
}

void FarContentTest::click_near_a_long_wire_costs_what_a_short_one_does() {
    CanvasFixture f;
    RecordingHost rec;
    Project project;
    project.nodes = {make_node("a", 0, 0), make_node("b", 1e9, 3e5)};
    project.links = {make_link("long", "a", "b")};
    f.load(project);
    CanvasView view(&f.scene, &rec);
    view.resize(800, 600);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    ConnectionItem* wire = f.link_item("long");
    QVERIFY(wire);
    // A point on the wire a tenth of the way along, the view zoomed in on it.
    const QPointF on_wire = wire->path().pointAtPercent(0.1);
    view.resetTransform();
    view.centerOn(on_wire);
    const QPoint pixel = view.mapFromScene(on_wire + QPointF(0, 3));
    f.scene.clearSelection();
    QVERIFY(elapsed_ms([&] { click(view.viewport(), pixel); }) <
            LONG_WIRE_CLICK_LIMIT_MS + FRAME_LIMIT_MS);
    QVERIFY(wire->isSelected());
    // The hit test alone, and a point off the wire.
    QVERIFY(elapsed_ms([&] {
                for (int i = 0; i < 100; ++i)
                    QCOMPARE(f.scene.find_links_at(on_wire + QPointF(0, 5)).size(), std::size_t(1));
            }) < 100 * LONG_WIRE_CLICK_LIMIT_MS / 5);
    QVERIFY(f.scene.find_links_at(on_wire + QPointF(0, 9)).empty());
    QVERIFY(elapsed_ms([&] { view.viewport()->repaint(); }) < FRAME_LIMIT_MS);
}

void FarContentTest::moved_wire_is_found_without_a_view() {
    CanvasFixture f;
    Project project;
    project.nodes = {make_node("a", 0, 0), make_node("b", 400, 0)};
    project.links = {make_link("l", "a", "b")};
    f.load(project);
    QVERIFY(f.scene.views().isEmpty());
    ConnectionItem* wire = f.link_item("l");
    const QPointF before = wire->path().pointAtPercent(0.5);
    QCOMPARE(f.scene.find_links_at(before).size(), std::size_t(1));
    f.state.update_node_position("b", 400, 3000);
    const QPointF after = wire->path().pointAtPercent(0.5);
    QVERIFY(wire->sceneBoundingRect().contains(after));
    QCOMPARE(f.scene.find_links_at(after).size(), std::size_t(1));
    QVERIFY(f.scene.find_links_at(before).empty());
    QVERIFY(f.scene.items(after).contains(wire));
}

void FarContentTest::wire_distance_matches_a_dense_sampling() {
    struct Case {
        QPointF start;
        QPointF end;
        bool same_node;
    };
    const Case cases[] = {{{0, 0}, {400, 0}, false},   {{0, 0}, {-300, 200}, false},
                          {{100, 50}, {20, 94}, true}, {{0, 0}, {5e4, -3e3}, false},
                          {{0, 0}, {0, 0}, false},     {{10, 10}, {10, 500}, false}};
    for (const Case& c : cases) {
        const QPainterPath wire = _build_path(c.start, c.end, c.same_node);
        const QRectF box = wire.boundingRect().adjusted(-30, -30, 30, 30);
        std::vector<QPointF> samples;
        for (int k = 0; k <= 4000; ++k) samples.push_back(wire.pointAtPercent(k / 4000.0));
        for (int i = 0; i <= 20; ++i) {
            for (int j = 0; j <= 20; ++j) {
                const QPointF p(box.left() + box.width() * i / 20,
                                box.top() + box.height() * j / 20);
                double sampled = std::numeric_limits<double>::infinity();
                for (const QPointF& q : samples)
                    sampled = std::min(sampled, std::hypot(q.x() - p.x(), q.y() - p.y()));
                const double measured = wire_distance_to_rect(wire, QRectF(p, p), 1e9);
                // The sampling overshoots by at most half its step along the curve.
                const double step = wire.length() / 4000;
                QVERIFY2(measured <= sampled + 0.05 && measured >= sampled - step / 2 - 0.05,
                         qPrintable(QStringLiteral("(%1, %2): %3 vs %4")
                                        .arg(p.x())
                                        .arg(p.y())
                                        .arg(measured)
                                        .arg(sampled)));
                const double limit = 7;
                const bool near = std::isfinite(wire_distance_to_rect(wire, QRectF(p, p), limit));
                QCOMPARE(near, measured <= limit);
            }
        }
        // A rectangle meets the wire exactly when it comes within the distance.
        const QRectF across(c.start - QPointF(2, 2), QSizeF(4, 4));
        QCOMPARE(wire_distance_to_rect(wire, across, 0), 0.0);
    }
}

QTEST_MAIN(FarContentTest)
#include "tst_far_content.moc"
