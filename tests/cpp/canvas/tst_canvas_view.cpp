// The canvas view on real widgets: construction, zoom, panning and edge scrolling through the
// cursor seam, fitting retries, the annotation mode, keys, drops, the port marquee, right presses
// on links, the context menu and the grid lines.

#include <QDir>
#include <QFile>
#include <QMainWindow>
#include <QMenu>
#include <QMimeData>
#include <QScrollBar>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QUrl>
#include <QtTest>
#include <cmath>
#include <memory>
#include <stdexcept>

#include "../event_waits.hpp"
#include "canvas/annotation_items.hpp"
#include "canvas/canvas_view.hpp"
#include "canvas_test_support.hpp"

using namespace orvs;
using orvs::testing::CanvasFixture;
using orvs::testing::make_link;
using orvs::testing::make_node;
using orvs::testing::RecordingHost;
using orvs::testing::send_mouse;

namespace {

// A left (or other) drag from a to b in viewport coordinates.
void drag(QWidget* viewport, const QPoint& a, const QPoint& b, Qt::KeyboardModifiers mods = {}) {
    // The button sets follow what Qt reports for a real drag: left is held through the press and
    // the move and gone by the release, and a move names no button of its own.
    send_mouse(viewport, QEvent::MouseButtonPress, Qt::LeftButton, Qt::LeftButton, a, mods);
    send_mouse(viewport, QEvent::MouseMove, Qt::NoButton, Qt::LeftButton, b, mods);
    send_mouse(viewport, QEvent::MouseButtonRelease, Qt::LeftButton, Qt::NoButton, b, mods);
}

// Sends one key event straight to the target and tells whether a handler took it. With
// ShortcutOverride as the type it asks whether the widget claims the key ahead of the window's
// shortcuts.
bool send_key(QWidget* target, int key, Qt::KeyboardModifiers mods = {},
              QEvent::Type type = QEvent::KeyPress) {
    QKeyEvent event(type, key, mods);
    // A new event starts out accepted, so without this an untouched event would look handled.
    event.ignore();
    QApplication::sendEvent(target, &event);
    return event.isAccepted();
}

// The stored form of one text annotation on sheet List_1. Tests put it in an array under the
// project's canvas_annotations_v1 meta key before loading, so the scene builds the item itself.
Json text_entry(const std::string& id, double x, double y, double w, double h) {
    return Json{{"id", id}, {"kind", "text"}, {"sheet", "List_1"}, {"x", x}, {"y", y},
                {"w", w},   {"h", h},         {"text", "note"}};
}

// A shown view over a loaded scene, with a recording host.
struct ViewFixture {
    // Builds everything in the order the view needs: the scene is loaded, the host is adjusted,
    // and then the view is constructed over both and shown.
    explicit ViewFixture(Project project, std::function<void(RecordingHost&)> edit = {}) {
        f.load(std::move(project));
        // Runs before the view exists, so a host that leaves out its optional groups is already in
        // that state when the constructor receives it.
        if (edit) edit(rec);
        view = std::make_unique<CanvasView>(&f.scene, &rec);
        view->resize(800, 600);
        view->show();
        QVERIFY(QTest::qWaitForWindowExposed(view.get()));
        // With the identity transform one scene unit is one pixel, which the pixel sums in the
        // tests start from. The centre (320, 50) leaves both blocks of two_blocks in sight.
        view->resetTransform();
        view->centerOn(QPointF(320, 50));
    }
    QWidget* vp() const { return view->viewport(); }
    // The result is rounded to whole pixels, so a point mapped there and back may be off by a
    // fraction of a pixel. Checks on positions allow for that.
    QPoint at(const QPointF& scene_point) const { return view->mapFromScene(scene_point); }
    // The port centre comes in the block's own coordinates and is mapped to the scene. The block
    // must exist, as the item is used without a null check.
    QPointF port(const std::string& node_id, PortSide side, const std::string& name) const {
        NodeItem* item = f.item(node_id);
        return item->mapToScene(item->port_center(side, name));
    }
    // The tests zoom evenly and do not rotate, so the horizontal factor stands for the whole zoom.
    double scale() const { return view->transform().m11(); }
    // A left press on b's output; whether the link drag began.
    bool start_link_drag() {
        // No release is sent, so on return the left button still counts as held and the gesture
        // stays open for the caller to interrupt or finish.
        send_mouse(vp(), QEvent::MouseButtonPress, Qt::LeftButton, Qt::LeftButton,
                   at(port("b", PortSide::out, "out_1")));
        return view->link_drag_active();
    }
    // A Ctrl left press on free canvas; whether the marquee began.
    bool start_port_marquee() {
        // The point (320, 200) lies between and below the two blocks of two_blocks, so the press
        // meets neither a port nor a block. As with the link drag, the release is left to the
        // caller.
        send_mouse(vp(), QEvent::MouseButtonPress, Qt::LeftButton, Qt::LeftButton,
                   at(QPointF(320, 200)), Qt::ControlModifier);
        return view->port_marquee_active();
    }

    // Members are destroyed in reverse order, so the view goes first. It was given pointers to the
    // scene in f and to rec, and both must outlive it.
    CanvasFixture f;
    RecordingHost rec;
    std::unique_ptr<CanvasView> view;
};

// Block a sits at the origin and b 400 units to its right, joined by two parallel links: l1 from
// out_1 to in_1 and l2 from out_2 to in_2. Many tests rely on the counts of two blocks and two
// links.
Project two_blocks() {
    Project project;
    project.nodes = {make_node("a", 0, 0, {"in_1"}, {"out_1", "out_2"}),
                     make_node("b", 400, 0, {"in_1", "in_2"}, {"out_1"})};
    project.links = {make_link("l1", "a", "b", "out_1", "in_1"),
                     make_link("l2", "a", "b", "out_2", "in_2")};
    return project;
}

// A point of the link halfway along its path.
QPointF link_middle(const CanvasFixture& f, const std::string& id) {
    // The halfway point lies on the curve itself, whatever its shape, where the centre of the
    // bounding box could miss it. It is returned in path coordinates, which the callers use as
    // scene coordinates.
    return f.link_item(id)->path().pointAtPercent(0.5);
}

// Lists the entries by the key kept in their data rather than by their text, which depends on the
// labels in use. Separators are skipped and menu order is kept, so comparing the list also checks
// the order.
QStringList menu_keys(QMenu* menu) {
    QStringList keys;
    for (QAction* action : menu->actions())
        if (!action->isSeparator()) keys << action->data().toString();
    return keys;
}

// Finds an entry by its key. Null means that the menu has no such entry, which context_menu_table
// uses to skip the port log check.
QAction* menu_action(QMenu* menu, const QString& key) {
    for (QAction* action : menu->actions())
        if (action->data().toString() == key) return action;
    return nullptr;
}

// Brings ids into a fixed order, so two selections compare equal whatever order the scene lists
// them in.
QStringList sorted(std::vector<std::string> ids) {
    std::sort(ids.begin(), ids.end());
    // Splitting an empty text would give a list holding one empty string. Skipping empty parts
    // makes no ids come out as an empty list.
    return orvs::testing::ids_text(ids).split(',', Qt::SkipEmptyParts);
}

}  // namespace

// Qt Test runs each private slot as a separate test. The class has no fields, so nothing carries
// over from one slot to the next, and each builds the scenes, hosts and views it needs.
class CanvasViewTest : public QObject {
    Q_OBJECT

private slots:
    void missing_host_is_refused();
    void ctrl_wheel_zoom();
    void middle_pan_through_cursor_seam();
    void link_edge_scrolling_speeds();
    void fit_retries();
    void fitting_centring_and_focus();
    void annotation_mode_drag_mode_and_cursor();
    void three_pixel_minimum();
    void port_press_in_annotation_mode_starts_link();
    void key_table();
    void keys_left_to_text_editor();
    void escape_ladder();
    void gestures_end_on_undo_index_change();
    void load_during_a_gesture();
    void drop_table();
    void port_marquee_threshold();
    void right_press_on_links();
    void rubber_band_selects_what_it_meets();
    void context_menu_table();
    void context_menu_ids_and_texts();
    void link_status_line();
    void grid_lines();
};

// The view must refuse a null host while it is being constructed, with std::invalid_argument and a
// message that mentions the host.
void CanvasViewTest::missing_host_is_refused() {
    CanvasFixture f;
    QString message;
    try {
        CanvasView view(&f.scene, nullptr);
    } catch (const std::invalid_argument& error) {
        message = QString::fromUtf8(error.what());
    }
    // If the constructor did not throw, the message is still empty and this fails, so one check
    // covers both the throw and its text.
    QVERIFY(message.contains(QLatin1String("host")));
    // A host that offers no optional group is fine.
    RecordingHost rec;
    // Nothing is checked after this: the case passes when the constructor returns without
    // throwing.
    rec.leave_out_all_groups();
    CanvasView view(&f.scene, &rec);
}

// Sends single Ctrl wheel events and checks the resulting zoom, its limits of 0.02 and 3.0, and
// that the scene point under the pointer stays put.
void CanvasViewTest::ctrl_wheel_zoom() {
    struct Case {
        const char* name;
        double start;  // 0: fitted to a very large sheet
        int step;
        double expected;
        bool anchored;
    };
    // One wheel notch is a step of 120 and multiplies the zoom by about 1.197. From 2.9 that would
    // give about 3.47, which is held at 3.0, and one notch out from 0.021 would give about 0.0175,
    // which is held at 0.02.
    const double notch = std::pow(1.0015, 120);
    const Case cases[] = {
        {"one notch in", 1.0, 120, notch, true},
        {"one notch out", 1.0, -120, 1.0 / notch, true},
        {"in to the top", 2.9, 120, 3.0, false},
        {"out to the bottom", 0.021, -120, 0.02, false},
        {"from below the bottom after a fit, out", 0.0, -120, 0.02, false},
        {"zero step", 1.0, 0, 1.0, true},
    };
    for (const Case& c : cases) {
        Project project;
        project.nodes = {make_node("a", 0, 0)};
        // A second block this far away makes fitting go below the wheel's lower limit: 800 px over
        // 200000 units is at most 0.004. A wheel step from there must end at 0.02, even when it
        // turns outwards.
        if (c.start == 0.0) project.nodes.push_back(make_node("far", 200000, 120000));
        ViewFixture v(project);
        // A wide scene rect gives the scroll bars room on both sides. Near the end of their range
        // they could not move far enough to hold the point under the pointer.
        v.f.scene.setSceneRect(-50000, -50000, 300000, 300000);
        if (c.start == 0.0) {
            v.view->fit_nodes_in_view();
            QVERIFY2(v.scale() < 0.02, c.name);
        } else {
            v.view->scale(c.start, c.start);
        }
        const QPoint pointer(300, 200);
        // Read before the event, since the zoom changes what lies under this pixel.
        const QPointF under = v.view->mapToScene(pointer);
        QWheelEvent wheel(QPointF(pointer), v.vp()->mapToGlobal(QPointF(pointer)), QPoint(),
                          QPoint(0, c.step), Qt::NoButton, Qt::ControlModifier, Qt::NoScrollPhase,
                          false);
        // Cleared first so that acceptance proves the view took the event. The zero step must be
        // taken as well, although it leaves the zoom at 1.0.
        wheel.ignore();
        QApplication::sendEvent(v.vp(), &wheel);
        QVERIFY2(wheel.isAccepted(), c.name);
        QVERIFY2(std::abs(v.scale() - c.expected) < 1e-9,
                 qPrintable(QStringLiteral("%1: %2").arg(c.name).arg(v.scale())));
        if (c.anchored) {
            // Scroll bars move in whole pixels, so the point may drift by up to one pixel, which
            // is 1 / scale in scene units: about 0.84 after one notch in. The rows that end at a
            // limit are not checked for this.
            const QPointF now = v.view->mapToScene(pointer);
            QVERIFY2(QLineF(now, under).length() <= 1.0 / v.scale() + 1e-9, c.name);
        }
    }
}

// The view reads the cursor and the buttons through two replaceable functions. The test moves a
// pretend cursor and calls the poll step itself, so it depends on neither the real mouse nor the
// timer's pace.
void CanvasViewTest::middle_pan_through_cursor_seam() {
    ViewFixture v(two_blocks());
    v.f.scene.setSceneRect(-20000, -20000, 40000, 40000);
    v.view->centerOn(QPointF(0, 0));
    // The cursor source answers in global coordinates, so the press point (300, 300) of the
    // viewport is mapped before use.
    QPoint cursor = v.vp()->mapToGlobal(QPoint(300, 300));
    Qt::MouseButtons buttons = Qt::MiddleButton;
    // Both variables are captured by reference, so changing them below changes what the view reads
    // at its next poll.
    v.view->set_cursor_source([&] { return cursor; }, [&] { return buttons; });

    send_mouse(v.vp(), QEvent::MouseButtonPress, Qt::MiddleButton, Qt::MiddleButton,
               QPoint(300, 300));
    QVERIFY(v.view->panning());
    QVERIFY(v.view->pan_timer().isActive());
    QCOMPARE(v.vp()->cursor().shape(), Qt::OpenHandCursor);
    // Taken after the press, so the differences below come from the poll alone.
    const int h = v.view->horizontalScrollBar()->value();
    const int vv = v.view->verticalScrollBar()->value();
    // The sheet follows the hand, so the scroll bars go the other way: 30 px right and 20 px down
    // lowers the values by 30 and 20. The hand cursor closes once the pan has moved.
    cursor += QPoint(30, 20);
    v.view->_middle_pan_poll();
    QCOMPARE(v.view->horizontalScrollBar()->value(), h - 30);
    QCOMPARE(v.view->verticalScrollBar()->value(), vv - 20);
    QCOMPARE(v.vp()->cursor().shape(), Qt::ClosedHandCursor);
    // The release happened where the view could not see it: the next tick ends the pan.
    buttons = Qt::NoButton;
    v.view->_middle_pan_poll();
    // Ending the pan has three parts: the flag, the timer and the cursor. A timer left running
    // would go on polling after the pan.
    QVERIFY(!v.view->panning());
    QVERIFY(!v.view->pan_timer().isActive());
    QCOMPARE(v.vp()->cursor().shape(), Qt::ArrowCursor);
}

// While a link is being drawn, a cursor near or beyond the left or right edge scrolls the view.
// Each row runs one step and checks its exact size and direction.
void CanvasViewTest::link_edge_scrolling_speeds() {
    struct Case {
        const char* name;
        bool right;
        int inset;
        Qt::MouseButtons buttons;
        int expected_dx;
    };
    // With the button held, the rows on the right follow (48 - inset) / 2: an inset of 48 gives 0,
    // 12 gives 18, 0 gives 24, and -48, which is outside the viewport, gives 48. The left side
    // mirrors this with a minus sign. Without the left button there is no scrolling.
    const Case cases[] = {
        {"outside the band", true, 48, Qt::LeftButton, 0},
        {"12 px from the right", true, 12, Qt::LeftButton, 18},
        {"at the right edge", true, 0, Qt::LeftButton, 24},
        {"48 px beyond the right edge", true, -48, Qt::LeftButton, 48},
        {"12 px from the left", false, 12, Qt::LeftButton, -18},
        {"left button up", true, 12, Qt::NoButton, 0},
    };
    for (const Case& c : cases) {
        ViewFixture v(two_blocks());
        // The scroll bars need room for a full step, or a value stopped at the end of its range
        // would look like a smaller one.
        v.f.scene.setSceneRect(-20000, -20000, 40000, 40000);
        v.view->centerOn(QPointF(200, 40));
        const QPoint press = v.at(v.port("a", PortSide::out, "out_1"));
        send_mouse(v.vp(), QEvent::MouseButtonPress, Qt::LeftButton, Qt::LeftButton, press);
        QVERIFY2(v.view->link_drag_active(), c.name);
        QVERIFY2(v.view->link_edge_timer().isActive(), c.name);
        const int width = v.vp()->width();
        // An inset of 0 means the last pixel column, hence the - 1: in a viewport 800 px wide, an
        // inset of 12 from the right gives x = 787. Half the height keeps the point away from the
        // top and bottom edges, so vertical scrolling must stay at zero.
        const QPoint p(c.right ? width - 1 - c.inset : c.inset, v.vp()->height() / 2);
        v.view->set_cursor_source([&] { return v.vp()->mapToGlobal(p); },
                                  [&] { return c.buttons; });
        const int before = v.view->horizontalScrollBar()->value();
        const int before_y = v.view->verticalScrollBar()->value();
        // Called directly rather than through the timer. The event loop does not run between the
        // two readings, so exactly one step is measured.
        v.view->_link_edge_pan_step();
        QVERIFY2(v.view->horizontalScrollBar()->value() - before == c.expected_dx, c.name);
        QVERIFY2(v.view->verticalScrollBar()->value() == before_y, c.name);
    }
}

// A fit asked for while the viewport is too small stays pending and is tried again. One round lets
// the view grow in time, and the other keeps it tiny until the attempts run out.
void CanvasViewTest::fit_retries() {
    for (const bool grows : {false, true}) {
        CanvasFixture f;
        Project project;
        project.nodes = {make_node("a", 0, 0), make_node("b", 3000, 2000)};
        f.load(project);
        RecordingHost rec;
        QWidget window;
        window.resize(600, 400);
        CanvasView view(&f.scene, &rec, &window);
        // As a child of the window the view can really be 3 px wide. A top-level window may be
        // held to a larger minimum size by the platform.
        view.setGeometry(0, 0, 3, 3);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // The state the rest depends on: were the viewport ready, the fit would happen at once and
        // nothing would be pending.
        QVERIFY(!view._viewport_ready_for_fit());
        view.fit_nodes_in_view();
        QVERIFY(view.fit_pending());
        // The request itself counts as the first attempt, so the counter stands at 1 before the
        // event loop has run.
        QCOMPARE(view.fit_retries(), 1);
        // A new request replaces the pending one and starts its count again.
        QTRY_VERIFY_WITH_TIMEOUT(view.fit_retries() > 1, orvs_test::WAIT_CAP_MS);
        // By now at least one retry has run, so a count of 1 after the second fit request shows a
        // restart and not a counter that had not moved yet.
        view.center_content_in_view();
        view.fit_nodes_in_view();
        QCOMPARE(view.fit_retries(), 1);
        if (grows) {
            QTRY_VERIFY_WITH_TIMEOUT(view.fit_retries() > 1, orvs_test::WAIT_CAP_MS);
            // Growing the view is all that is done here. The pending fit has to notice the new
            // size at a later attempt and finish by itself.
            view.setGeometry(0, 0, 500, 300);
            QTRY_VERIFY_WITH_TIMEOUT(!view.fit_pending(), orvs_test::WAIT_CAP_MS);
            QVERIFY(view.fit_retries() < 40);
            // The blocks span a little over 3000 by 2000 units, and 500 by 300 px leaves a zoom of
            // at most 500 / 3000, about 0.17, or 300 / 2000 = 0.15. The range from 0.1 to 0.2
            // leaves room for the block sizes and the frame.
            QVERIFY(view.transform().m11() < 0.2);
            QVERIFY(view.transform().m11() > 0.1);
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(!view.fit_pending(), orvs_test::WAIT_CAP_MS);
            // After 40 attempts the request is dropped and the zoom is left as it was, rather than
            // being fitted to a viewport of a few pixels.
            QCOMPARE(view.fit_retries(), 40);
            QCOMPARE(view.transform().m11(), 1.0);
        }
    }
}

// Runs each way of moving the view from the same starting position and compares zoom and centre
// with the outcome named in the row.
void CanvasViewTest::fitting_centring_and_focus() {
    enum Outcome { fitted, centred, origin_top_left, origin_centred, focused_b, unchanged };
    struct Case {
        const char* name;
        bool empty;
        std::function<void(ViewFixture&)> act;
        Outcome outcome;
    };
    // Makes an action that sends a double-click event alone, without the press before it. The
    // place is worked out when the action runs, because it depends on the fixture of that row.
    auto double_click = [](Qt::MouseButton button, std::function<QPointF(ViewFixture&)> where) {
        return [button, where](ViewFixture& v) {
            send_mouse(v.vp(), QEvent::MouseButtonDblClick, button, button, v.at(where(v)));
        };
    };
    auto free_point = [](ViewFixture&) { return QPointF(320, 250); };
    auto on_block = [](ViewFixture& v) { return v.f.item("a")->mapToScene(QPointF(60, 40)); };
    const Case cases[] = {
        {"fit", false, [](ViewFixture& v) { v.view->fit_nodes_in_view(); }, fitted},
        {"fit an empty sheet", true, [](ViewFixture& v) { v.view->fit_nodes_in_view(); },
         origin_top_left},
        {"centre", false, [](ViewFixture& v) { v.view->center_content_in_view(); }, centred},
        {"centre an empty sheet", true, [](ViewFixture& v) { v.view->center_content_in_view(); },
         origin_centred},
        {"origin", false, [](ViewFixture& v) { v.view->show_scene_origin_top_left(); },
         origin_top_left},
        {"focus a block", false, [](ViewFixture& v) { v.view->focus_on_node("b"); }, focused_b},
        {"focus a block on a hidden sheet", false,
         [](ViewFixture& v) { v.view->focus_on_node("hidden"); }, unchanged},
        {"focus a missing block", false, [](ViewFixture& v) { v.view->focus_on_node("gone"); },
         unchanged},
        {"middle double-click", false, double_click(Qt::MiddleButton, free_point), fitted},
        {"left double-click on free canvas", false, double_click(Qt::LeftButton, free_point),
         centred},
        {"left double-click on a block", false, double_click(Qt::LeftButton, on_block), unchanged},
    };
    for (const Case& c : cases) {
        Project project = two_blocks();
        // The extra block belongs to sheet List_2 and must stay invisible. It gives the row about
        // hidden sheets a block that exists but cannot be focused.
        project.nodes.push_back(make_node("hidden", 2000, 2000, {}, {}, "List_2"));
        ViewFixture v(c.empty ? Project{} : project);
        // The empty project has no such block, so a null item passes as well.
        QVERIFY2(!v.f.item("hidden") || !v.f.item("hidden")->isVisible(), c.name);
        v.f.scene.setSceneRect(-20000, -20000, 40000, 40000);
        // The start differs from the outcomes on purpose: a zoom of 0.5 that survives shows
        // centring without zooming, while 1.0 shows a reset. The centre (700, 600) is away from
        // the content and from the origin.
        v.view->scale(0.5, 0.5);
        v.view->centerOn(QPointF(700, 600));
        const QPointF centre_before = v.view->mapToScene(v.vp()->rect().center());
        c.act(v);
        // The viewport is already large enough here, so a fit must be done at once rather than
        // left to the retries.
        QVERIFY2(!v.view->fit_pending(), c.name);
        const QRect shown = v.vp()->rect();
        const QPointF centre = v.view->mapToScene(shown.center());
        // Read after the action. It is dereferenced only for the fitted and centred outcomes,
        // whose rows all have blocks on the sheet.
        const std::optional<QRectF> content = v.f.scene.nodes_bounding_rect();
        auto near = [](const QPointF& a, const QPointF& b, double within) {
            return QLineF(a, b).length() <= within;
        };
        switch (c.outcome) {
            case fitted: {
                // The smaller ratio wins so that the content fits both ways, and no margin is
                // added. Content of 1000 by 300 in a viewport of 800 by 600 would give min(0.8,
                // 2.0) = 0.8.
                const double expected =
                    std::min(shown.width() / content->width(), shown.height() / content->height());
                QVERIFY2(std::abs(v.scale() - expected) < 1e-9, c.name);
                // The centre may be off by two pixels, written in scene units: 2 / 0.5 = 4 units
                // at half zoom. This covers whole-pixel scrolling and the rounding of the
                // viewport's centre.
                QVERIFY2(near(centre, content->center(), 2 / v.scale()), c.name);
                break;
            }
            case centred:
                QVERIFY2(v.scale() == 0.5, c.name);
                QVERIFY2(near(centre, content->center(), 2 / v.scale()), c.name);
                break;
            case origin_top_left:
                QVERIFY2(v.scale() == 1.0, c.name);
                QVERIFY2(near(v.view->mapToScene(QPoint(0, 0)), QPointF(0, 0), 1.5), c.name);
                break;
            case origin_centred:
                QVERIFY2(v.scale() == 0.5, c.name);
                QVERIFY2(near(centre, QPointF(0, 0), 2 / v.scale()), c.name);
                break;
            case focused_b: {
                // Focusing leaves 96 units free on each side of the block and stops at the upper
                // zoom limit of 3.0, so a small block does not fill the view. The view must also
                // take the keyboard focus.
                const QRectF target = v.f.item("b")->sceneBoundingRect().adjusted(-96, -96, 96, 96);
                const double expected = std::min(
                    {shown.width() / target.width(), shown.height() / target.height(), 3.0});
                QVERIFY2(std::abs(v.scale() - expected) < 1e-9, c.name);
                QVERIFY2(near(centre, target.center(), 2 / v.scale()), c.name);
                QVERIFY2(v.view->hasFocus(), c.name);
                break;
            }
            case unchanged:
                QVERIFY2(v.scale() == 0.5, c.name);
                QVERIFY2(near(centre, centre_before, 0.01), c.name);
                break;
        }
        // Lets anything queued run first, so a deferred call to the host would be caught too.
        // Moving the view must not involve the host.
        QCoreApplication::processEvents();
        QVERIFY2(v.rec.calls.isEmpty(), c.name);
    }
}

// The steps run in order on one view, because what matters is the passage from one mode to the
// next.
void CanvasViewTest::annotation_mode_drag_mode_and_cursor() {
    ViewFixture v(two_blocks());
    // A known drag mode to save on entry and bring back on exit.
    v.view->setDragMode(QGraphicsView::RubberBandDrag);
    QSignalSpy exited(v.view.get(), &CanvasView::annotation_exited);
    struct Step {
        const char* mode;
        QGraphicsView::DragMode drag;
        bool saved;
        bool locked;
        Qt::CursorShape cursor;
    };
    const Step steps[] = {
        {"rect", QGraphicsView::NoDrag, true, true, Qt::CrossCursor},
        {"text", QGraphicsView::NoDrag, true, true, Qt::CrossCursor},
        {"", QGraphicsView::RubberBandDrag, false, false, Qt::ArrowCursor},
    };
    for (const Step& s : steps) {
        v.view->set_annotation_mode(QString::fromLatin1(s.mode));
        QVERIFY2(v.view->dragMode() == s.drag, s.mode);
        QVERIFY2(v.view->saved_drag_mode().has_value() == s.saved, s.mode);
        // This matters most at the second step: the drag mode is already NoDrag when text follows
        // rect, and saving it again would lose the mode to return to.
        if (s.saved) QVERIFY(*v.view->saved_drag_mode() == QGraphicsView::RubberBandDrag);
        QVERIFY2(v.f.scene.annotations().annotation_interaction_blocked() == s.locked, s.mode);
        // The event loop turns once before the cursor is read, so a change that was only queued
        // has been applied.
        QCoreApplication::processEvents();
        QVERIFY2(v.vp()->cursor().shape() == s.cursor, s.mode);
        // Blocks stay where they are while locked.
        QVERIFY2(bool(v.f.item("a")->flags() & QGraphicsItem::ItemIsMovable) == !s.locked, s.mode);
    }
    // Leaving by the setter is no exit by Escape.
    QCOMPARE(exited.count(), 0);
}

// A drawn rectangle is stored only from 3 px upwards, measured on screen and not in scene units.
// At zoom 2.0 the 3 px are 1.5 units and are stored, while at 0.5 the 2 px are 4 units and are
// not.
void CanvasViewTest::three_pixel_minimum() {
    struct Case {
        double zoom;
        int pixels;
        bool stored;
    };
    const Case cases[] = {{1.0, 2, false}, {1.0, 3, true},  {2.0, 2, false},
                          {2.0, 3, true},  {0.5, 2, false}, {0.5, 3, true}};
    for (const Case& c : cases) {
        const QString name = QStringLiteral("zoom %1, %2 px").arg(c.zoom).arg(c.pixels);
        // An empty sheet makes sure that the press starts a drawing and meets neither a port nor a
        // block.
        ViewFixture v(Project{});
        v.view->scale(c.zoom, c.zoom);
        v.view->set_annotation_mode(QStringLiteral("rect"));
        const QPoint a(200, 200);
        const QPoint b = a + QPoint(c.pixels, c.pixels);
        send_mouse(v.vp(), QEvent::MouseButtonPress, Qt::LeftButton, Qt::LeftButton, a);
        send_mouse(v.vp(), QEvent::MouseMove, Qt::NoButton, Qt::LeftButton, b);
        // The preview shows even for a drag that is too short. The minimum is applied at the
        // release, which removes the preview either way.
        QVERIFY2(v.view->annotation_preview(), qPrintable(name));
        QVERIFY2(v.view->annotation_preview()->rect().width() > 0, qPrintable(name));
        send_mouse(v.vp(), QEvent::MouseButtonRelease, Qt::LeftButton, Qt::NoButton, b);
        QVERIFY2(!v.view->annotation_preview(), qPrintable(name));
        QVERIFY2(v.f.scene.annotations()._annotation_items().size() == (c.stored ? 1u : 0u),
                 qPrintable(name));
        // A stored shape is one undo step. A refused one must leave no step, or undo would appear
        // to do nothing.
        QVERIFY2(v.f.stack.count() == (c.stored ? 1 : 0), qPrintable(name));
    }
}

// Ports come before drawing: in both modes a left press on a port starts a link and no preview.
void CanvasViewTest::port_press_in_annotation_mode_starts_link() {
    for (const char* mode : {"rect", "text"}) {
        ViewFixture v(two_blocks());
        v.view->set_annotation_mode(QString::fromLatin1(mode));
        const QPoint from = v.at(v.port("a", PortSide::out, "out_2"));
        send_mouse(v.vp(), QEvent::MouseButtonPress, Qt::LeftButton, Qt::LeftButton, from);
        QVERIFY2(v.view->link_drag_active(), mode);
        QVERIFY2(!v.view->annotation_preview(), mode);
        QVERIFY2(v.f.scene.link_drag()._temp_link(), mode);
        // Released over empty canvas: the loose end is cancelled and nothing is drawn.
        send_mouse(v.vp(), QEvent::MouseMove, Qt::NoButton, Qt::LeftButton,
                   v.at(QPointF(480, 250)));
        send_mouse(v.vp(), QEvent::MouseButtonRelease, Qt::LeftButton, Qt::NoButton,
                   v.at(QPointF(480, 250)));
        QVERIFY2(!v.view->link_drag_active(), mode);
        QVERIFY2(!v.f.scene.link_drag()._temp_link(), mode);
        QVERIFY2(v.f.scene.annotations()._annotation_items().empty(), mode);
        // A right press does nothing in the mode.
        const QPoint on_link = v.at(link_middle(v.f, "l1"));
        send_mouse(v.vp(), QEvent::MouseButtonPress, Qt::RightButton, Qt::RightButton, on_link);
        QVERIFY2(v.f.scene.selected_link_ids().empty(), mode);
    }
}

// Splits the effect of each key in two: what reaches the host during the key event and what
// arrives after the event loop has turned. A call on the wrong side fails the row.
void CanvasViewTest::key_table() {
    struct Case {
        const char* name;
        int key;
        Qt::KeyboardModifiers mods;
        std::vector<std::string> selected;
        QStringList at_once;
        QStringList deferred;
    };
    // Copy and paste act at once, while delete, F2 and F3 are deferred. F2 needs exactly one
    // selected block: with two or with none the host hears nothing.
    const Case cases[] = {
        {"copy", Qt::Key_C, Qt::ControlModifier, {"a"}, {"on_copy_selected"}, {}},
        {"paste", Qt::Key_V, Qt::ControlModifier, {}, {"on_paste_nodes"}, {}},
        {"delete", Qt::Key_Delete, {}, {"a"}, {}, {"on_delete_selected"}},
        {"F3", Qt::Key_F3, {}, {"a"}, {}, {"on_quick_toggle_comment"}},
        {"F2 with one block", Qt::Key_F2, {}, {"b"}, {}, {"on_show_linked_blocks b"}},
        {"F2 with two blocks", Qt::Key_F2, {}, {"a", "b"}, {}, {}},
        {"F2 with none", Qt::Key_F2, {}, {}, {}, {}},
    };
    for (const Case& c : cases) {
        ViewFixture v(two_blocks());
        for (const std::string& id : c.selected) v.f.item(id)->setSelected(true);
        send_key(v.view.get(), c.key, c.mods);
        // Taken before the event loop turns, so this holds just the immediate calls.
        QStringList now = v.rec.calls;
        // Where the paste lands is checked below.
        for (QString& call : now)
            if (call.startsWith("on_paste_nodes ")) call = "on_paste_nodes";
        QVERIFY2(now == c.at_once, qPrintable(QStringLiteral("%1: %2").arg(c.name, now.join('|'))));
        QCoreApplication::processEvents();
        // Leaves out the calls already checked and keeps those that arrived during processEvents.
        QStringList later = v.rec.calls.mid(now.size());
        QVERIFY2(later == c.deferred,
                 qPrintable(QStringLiteral("%1: %2").arg(c.name, later.join('|'))));
    }
    // Paste lands at the centre of what the view shows.
    ViewFixture v(two_blocks());
    v.view->centerOn(QPointF(1000, 500));
    send_key(v.view.get(), Qt::Key_V, Qt::ControlModifier);
    // Reading the centre after the key is sound as long as pasting does not move the view. The
    // expected call carries both scene coordinates.
    const QPointF centre = v.view->mapToScene(v.vp()->rect().center());
    QCOMPARE(v.rec.calls,
             QStringList{QStringLiteral("on_paste_nodes %1,%2").arg(centre.x()).arg(centre.y())});
}

// While a text annotation is being edited, these keys belong to its editor and must not copy,
// paste or delete blocks. The check covers both the shortcut stage and the key press itself.
void CanvasViewTest::keys_left_to_text_editor() {
    struct Case {
        const char* name;
        int key;
        Qt::KeyboardModifiers mods;
    };
    const Case cases[] = {{"Ctrl+V", Qt::Key_V, Qt::ControlModifier},
                          {"Ctrl+C", Qt::Key_C, Qt::ControlModifier},
                          {"Delete", Qt::Key_Delete, {}},
                          {"F2", Qt::Key_F2, {}},
                          {"F3", Qt::Key_F3, {}}};
    Project project = two_blocks();
    project.meta["canvas_annotations_v1"] = Json::array({text_entry("t", 0, 200, 200, 100)});
    ViewFixture v(project);
    // Keyboard focus works only in an active window, and being exposed is not enough for the
    // editor to take it.
    v.view->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(v.view.get()));
    // The cast relies on the entry's kind being text, as text_entry writes it.
    auto* box =
        static_cast<ResizableTextAnnotation*>(v.f.scene.annotations()._annotation_item_by_id("t"));
    v.f.item("b")->setSelected(true);
    for (const Case& c : cases) {
        // Not editing: the window's shortcut may have the key.
        QVERIFY2(!send_key(v.view.get(), c.key, c.mods, QEvent::ShortcutOverride), c.name);
        // Qt sends ShortcutOverride before it looks for a matching shortcut. Refusing it, as
        // above, leaves the key to the window, while accepting it makes Qt deliver the key as an
        // ordinary press.
        box->focus_editor();
        QVERIFY2(box->is_editing(), c.name);
        // With b selected, a key that slipped past the editor would have a block to copy, delete
        // or look up, and the checks below would notice.
        v.f.item("b")->setSelected(true);
        QVERIFY2(send_key(v.view.get(), c.key, c.mods, QEvent::ShortcutOverride), c.name);
        send_key(v.view.get(), c.key, c.mods);
        // Delete, F2 and F3 reach the host late, so without this a wrong call would go unseen.
        QCoreApplication::processEvents();
        QVERIFY2(v.rec.calls.isEmpty(),
                 qPrintable(QStringLiteral("%1: %2").arg(c.name, v.rec.calls.join('|'))));
        QVERIFY2(v.f.scene.node_items().size() == 2 && v.f.scene.link_items().size() == 2, c.name);
        QVERIFY2(box->is_editing(), c.name);
        // Also puts the view back for the next row, which begins by checking the state without an
        // editor.
        send_key(v.view.get(), Qt::Key_Escape);
        QVERIFY2(!box->is_editing(), c.name);
    }
}

void CanvasViewTest::escape_ladder() {
    // Each row sets up its level over a port selection; one Escape ends that level only, and a
    // last Escape clears the port selection.
    enum Level { editing, link_drag, marquee, mode, selection };
    for (const Level level : {editing, link_drag, marquee, mode, selection}) {
        Project project = two_blocks();
        // The note covers x from -60 to 90 and y from 150 to 230, clear of (320, 200), where the
        // marquee's press has to find free canvas.
        project.meta["canvas_annotations_v1"] = Json::array({text_entry("t", -60, 150, 150, 80)});
        ViewFixture v(project);
        v.view->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(v.view.get()));
        QSignalSpy exited(v.view.get(), &CanvasView::annotation_exited);
        auto* box = static_cast<ResizableTextAnnotation*>(
            v.f.scene.annotations()._annotation_item_by_id("t"));
        switch (level) {
            case editing:
                box->focus_editor();
                QVERIFY(box->is_editing());
                break;
            case link_drag:
                QVERIFY(v.start_link_drag());
                break;
            case marquee:
                QVERIFY(v.start_port_marquee());
                break;
            case mode:
                v.view->set_annotation_mode(QStringLiteral("rect"));
                break;
            // Nothing is set up here, so the first Escape already reaches the port selection.
            case selection:
                break;
        }
        // Taken after the gesture began: a press on a port starts its own selection.
        v.f.scene.link_drag().toggle_multi_output_port("a", "out_1");
        send_key(v.view.get(), Qt::Key_Escape);
        // The same checks run at every level, so they also show that a level which was not set up
        // has not been entered by the key.
        QVERIFY(!box->is_editing());
        QVERIFY(!v.view->link_drag_active());
        QVERIFY(!v.f.scene.link_drag()._temp_link());
        QVERIFY(!v.view->port_marquee_active());
        QCOMPARE(v.view->annotation_mode(), AnnotationMode::none);
        // The exit signal belongs to leaving the annotation mode with Escape. Ending an edit, a
        // link or a marquee must not send it.
        QCOMPARE(exited.count(), level == mode ? 1 : 0);
        // The port selection survives the first Escape wherever something lay above it. This
        // proves that one key press ends one level and does not fall through to the next.
        QVERIFY2(v.f.scene.is_multi_selected_output("a", "out_1") == (level != selection),
                 qPrintable(QString::number(level)));
        if (level != selection) {
            send_key(v.view.get(), Qt::Key_Escape);
            QVERIFY(!v.f.scene.is_multi_selected_output("a", "out_1"));
        }
        QVERIFY(v.rec.calls.isEmpty());
    }
}

// A change on the undo stack can alter the items that an open gesture refers to, so drawing,
// marquee and link drag must all stop when its index moves.
void CanvasViewTest::gestures_end_on_undo_index_change() {
    enum Gesture { drawing, marquee, link_drag };
    for (const Gesture gesture : {drawing, marquee, link_drag}) {
        ViewFixture v(two_blocks());
        switch (gesture) {
            case drawing:
                v.view->set_annotation_mode(QStringLiteral("rect"));
                send_mouse(v.vp(), QEvent::MouseButtonPress, Qt::LeftButton, Qt::LeftButton,
                           v.at(QPointF(320, 200)));
                send_mouse(v.vp(), QEvent::MouseMove, Qt::NoButton, Qt::LeftButton,
                           v.at(QPointF(420, 260)));
                QVERIFY(v.view->annotation_preview());
                break;
            case marquee:
                QVERIFY(v.start_port_marquee());
                break;
            case link_drag:
                QVERIFY(v.start_link_drag());
                break;
        }
        // Counted while the gesture is open. The preview and the loose link are items in the
        // scene, so their removal must lower the number. The marquee is exempt from that check.
        const int items = v.f.scene.items().size();
        // Pushing moves the stack's index, which is the trigger under test. The command has no
        // effect of its own, and the stack takes ownership of it.
        v.f.stack.push(new QUndoCommand(QStringLiteral("elsewhere")));
        QVERIFY(!v.view->annotation_preview());
        QVERIFY(!v.view->port_marquee_active());
        QVERIFY(!v.view->link_drag_active());
        QVERIFY(!v.f.scene.link_drag()._temp_link());
        QVERIFY(v.f.scene.items().size() < items || gesture == marquee);
        // The release that follows stores nothing.
        send_mouse(v.vp(), QEvent::MouseButtonRelease, Qt::LeftButton, Qt::NoButton,
                   v.at(QPointF(480, 280)));
        // The one step is the command pushed above. A drawing or a link stored by the late release
        // would make it two.
        QCOMPARE(v.f.stack.count(), 1);
        QVERIFY(v.f.scene.annotations()._annotation_items().empty());
        QCOMPARE(v.f.scene.link_items().size(), 2u);
    }
}

// Loading replaces the items in the middle of a gesture. The view must let go of the old ones at
// once, and the rest of the mouse sequence must do nothing to the new document.
void CanvasViewTest::load_during_a_gesture() {
    for (const bool drawing : {true, false}) {
        ViewFixture v(two_blocks());
        if (drawing) {
            v.view->set_annotation_mode(QStringLiteral("rect"));
            send_mouse(v.vp(), QEvent::MouseButtonPress, Qt::LeftButton, Qt::LeftButton,
                       v.at(QPointF(320, 200)));
            QVERIFY(v.view->annotation_preview());
        } else {
            QVERIFY(v.start_link_drag());
        }
        // Another document comes in while the button is still down.
        v.f.load(two_blocks());
        // Checked before any further mouse event, so the cleanup has to come from the load itself.
        // A running edge timer would keep scrolling for a link that is gone.
        QVERIFY(!v.view->annotation_preview());
        QVERIFY(!v.view->link_drag_active());
        QVERIFY(!v.view->link_edge_timer().isActive());
        send_mouse(v.vp(), QEvent::MouseMove, Qt::NoButton, Qt::LeftButton,
                   v.at(QPointF(420, 260)));
        send_mouse(v.vp(), QEvent::MouseButtonRelease, Qt::LeftButton, Qt::NoButton,
                   v.at(QPointF(420, 260)));
        // The stack is empty after the load, so even one step here would mean that the late
        // release had stored something.
        QCOMPARE(v.f.stack.count(), 0);
        QVERIFY(v.f.scene.annotations()._annotation_items().empty());
        QCOMPARE(v.f.scene.link_items().size(), 2u);
        // The next drawing works on the new items.
        v.view->set_annotation_mode(QStringLiteral("rect"));
        // 100 by 60 units is far above the 3 px minimum, so exactly one shape must be stored.
        // After the link round this is the first drawing made in that view.
        drag(v.vp(), v.at(QPointF(320, 200)), v.at(QPointF(420, 260)));
        QCOMPARE(v.f.scene.annotations()._annotation_items().size(), 1u);
    }
}

// Takes each kind of dragged data through enter, move and drop, and compares the one call to the
// host, if any, with the row.
void CanvasViewTest::drop_table() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // The file has to exist on disk, since a path that leads nowhere is refused even with the
    // right ending.
    const QString project_file = dir.filePath("plant.lorv");
    {
        QFile file(project_file);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("{}");
    }
    // A folder with the ending of a project file shows that the name alone is not enough.
    QVERIFY(QDir(dir.path()).mkdir("folder.lorv"));
    const QString folder = dir.filePath("folder.lorv");
    const QByteArray big(1 << 20, 'x');

    struct Case {
        const char* name;
        QList<QUrl> urls;
        // nullopt leaves the block format out of the data altogether, which is different from an
        // empty payload.
        std::optional<QByteArray> payload;
        bool accepted;     // on drag enter and move
        QString expected;  // the one call, or empty for none
    };
    const QString file_call = "on_external_project_urls_dropped " + project_file;
    // An existing project file wins over a block payload that comes with it, and the payload
    // counts again when the file is missing. Bytes that are not UTF-8 are accepted while dragging,
    // because the format is present, but the drop then calls nothing.
    const Case cases[] = {
        {"block name", {}, QByteArray("and"), true, "on_drop_block and"},
        {"cyrillic block name", {}, QByteArray("Блок"), true, "on_drop_block Блок"},
        {"not UTF-8", {}, QByteArray("\xff\xfe\x80"), true, ""},
        {"1 MB payload", {}, big, true, "on_drop_block " + QString::fromLatin1(big)},
        {"project file", {QUrl::fromLocalFile(project_file)}, std::nullopt, true, file_call},
        {"file and payload",
         {QUrl::fromLocalFile(project_file)},
         QByteArray("and"),
         true,
         file_call},
        {"missing file", {QUrl::fromLocalFile(dir.filePath("gone.lorv"))}, std::nullopt, false, ""},
        {"missing file and payload",
         {QUrl::fromLocalFile(dir.filePath("gone.lorv"))},
         QByteArray("and"),
         true,
         "on_drop_block and"},
        {"folder", {QUrl::fromLocalFile(folder)}, std::nullopt, false, ""},
        {"not local", {QUrl("http://127.0.0.1/plant.lorv")}, std::nullopt, false, ""},
    };
    for (const Case& c : cases) {
        ViewFixture v(two_blocks());
        QMimeData data;
        if (!c.urls.isEmpty()) data.setUrls(c.urls);
        if (c.payload) data.setData(QStringLiteral("application/x-orvs-block"), *c.payload);
        const QPoint pos(250, 150);
        QDragEnterEvent enter(pos, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(v.vp(), &enter);
        // Refused data goes on to the scene, which takes every enter to find items later.
        if (c.accepted) QVERIFY2(enter.isAccepted(), c.name);
        QDragMoveEvent move(pos, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(v.vp(), &move);
        // Unlike the enter event, the move must match the row both ways, so refused data is seen
        // to be refused here.
        QVERIFY2(move.isAccepted() == c.accepted, c.name);
        QDropEvent drop(QPointF(pos), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        // The drop is sent even after a refused move, so the handler itself must turn such data
        // away without calling the host.
        QApplication::sendEvent(v.vp(), &drop);
        QStringList calls = v.rec.calls;
        // A block drop also reports where it landed in scene coordinates. That part depends on
        // this row's view, so it is added to the expected text here, while a file drop carries the
        // path alone.
        if (!c.expected.isEmpty() && c.expected.startsWith("on_drop_block")) {
            const QPointF point = v.view->mapToScene(pos);
            QVERIFY2(
                calls.size() == 1 &&
                    calls[0] ==
                        QStringLiteral("%1 %2,%3").arg(c.expected).arg(point.x()).arg(point.y()),
                c.name);
        } else if (!c.expected.isEmpty()) {
            QVERIFY2(calls == QStringList{c.expected}, qPrintable(calls.join('|')));
        } else {
            QVERIFY2(calls.isEmpty(), c.name);
        }
        // The view passes the request on and adds no block of its own.
        QVERIFY2(v.f.scene.node_items().size() == 2, c.name);
    }
}

void CanvasViewTest::port_marquee_threshold() {
    // The press lies on free canvas 13 units right of b's output; a drag 5 px back towards it
    // takes the port in (the scene adds its margin), a drag of 4 px is a click.
    for (const int pixels : {4, 5}) {
        ViewFixture v(two_blocks());
        // Selected beforehand to show that a new Ctrl drag and a Ctrl click both drop the earlier
        // port selection.
        v.f.scene.link_drag().toggle_multi_output_port("a", "out_1");
        const QPointF port = v.port("b", PortSide::out, "out_1");
        const QPoint press = v.at(port + QPointF(13, 0));
        // The press must not count as a hit on the port, or it would start a link rather than a
        // marquee.
        QVERIFY(!v.f.scene.find_port_hit(v.view->mapToScene(press)));
        // At zoom 1.0 the drag of 5 px ends 8 units from the port's centre and the drag of 4 px
        // ends 9 units from it.
        drag(v.vp(), press, press - QPoint(pixels, 0), Qt::ControlModifier);
        QVERIFY(!v.view->port_marquee_active());
        QVERIFY(!v.f.scene.is_multi_selected_output("a", "out_1"));
        QCOMPARE(v.f.scene.is_multi_selected_output("b", "out_1"), pixels == 5);
    }
}

// A plain left drag selects blocks and links by their real shape, not by their bounding boxes. One
// view serves all rows.
void CanvasViewTest::rubber_band_selects_what_it_meets() {
    Project project = two_blocks();
    project.nodes.push_back(make_node("c", 400, 300));
    project.links.push_back(make_link("l3", "a", "c"));
    ViewFixture v(project);
    // Around (320, 150) a view of 800 by 600 shows about x -80 to 720 and y -150 to 450. The
    // largest band, from (-50, -50) to (680, 400), therefore starts and ends inside the viewport.
    v.view->centerOn(QPointF(320, 150));
    const QPointF middle = link_middle(v.f, "l3");
    const QPointF end = v.port("c", PortSide::in, "in_1");
    struct Case {
        const char* name;
        QPointF from;
        QPointF to;
        const char* selected;  // blocks | links
    };
    // The last two rows belong together: a band 80 wide and 2 high across the middle of l3 selects
    // it, while one of 20 by 10 near its end, inside the link's box but away from the curve,
    // selects nothing.
    const Case cases[] = {
        {"around everything", {-50, -50}, {680, 400}, "a,b,c|l1,l2,l3"},
        {"around one block meets the wires leaving it", {-20, -20}, {250, 120}, "a|l1,l2,l3"},
        {"a thin band across a curve",
         {middle.x() - 40, middle.y()},
         {middle.x() + 40, middle.y() + 2},
         "|l3"},
        {"inside a wire's box but off its curve",
         {end.x() - 165, end.y() - 10},
         {end.x() - 145, end.y()},
         "|"},
    };
    for (const Case& c : cases) {
        // The view is reused, so what the previous band selected has to go first.
        v.f.scene.clearSelection();
        drag(v.vp(), v.at(c.from), v.at(c.to));
        const QString selected = sorted(v.f.scene.selected_node_ids()).join(',') + '|' +
                                 sorted(v.f.scene.selected_link_ids()).join(',');
        QVERIFY2(selected == QLatin1String(c.selected),
                 qPrintable(QStringLiteral("%1: %2").arg(c.name, selected)));
    }
}

// A right press keeps the selection when the link under it is already part of it, so a menu can
// act on several links. Otherwise that link replaces whatever was selected.
void CanvasViewTest::right_press_on_links() {
    struct Case {
        const char* name;
        std::vector<std::string> selected_before;
        std::vector<std::string> selected_after;
    };
    const Case cases[] = {
        {"on one of two selected", {"l1", "l2"}, {"l1", "l2"}},
        {"on an unselected one", {"l2"}, {"l1"}},
        {"on one with nothing selected", {}, {"l1"}},
    };
    for (const Case& c : cases) {
        ViewFixture v(two_blocks());
        for (const std::string& id : c.selected_before) v.f.link_item(id)->setSelected(true);
        const QPoint at = v.at(link_middle(v.f, "l1"));
        // The press alone must settle the selection, since no release and no context menu event
        // follows.
        send_mouse(v.vp(), QEvent::MouseButtonPress, Qt::RightButton, Qt::RightButton, at);
        QVERIFY2(sorted(v.f.scene.selected_link_ids()) == sorted(c.selected_after), c.name);
    }
}

// Checks which entries the menu offers, and in what order, for each place, selection and set of
// answers from the host. It also checks how building the menu changes the selection.
void CanvasViewTest::context_menu_table() {
    using Keys = QStringList;
    const Keys common = {"ctx_copy", "ctx_paste"};
    // The longest block menu: one unlocked, uncommented block, a host that offers its optional
    // groups, and yes to all its questions.
    const Keys block_full = common + Keys{"ctx_lock_blocks",
                                          "ctx_comment_blocks",
                                          "ctx_port_log",
                                          "ctx_delete_blocks",
                                          "ctx_link_blocks",
                                          "ctx_add_to_library",
                                          "ctx_update_from_library",
                                          "ctx_update_all_from_library"};
    // The row's answer is what the host returns when asked whether something is allowed or on.
    // optional_groups tells whether the host offers its optional functions at all, and entries
    // that depend on either are left out.
    struct Case {
        const char* name;
        enum Where { empty, block_a, link_l1 } where;
        std::vector<std::string> selected;
        bool answer;
        bool optional_groups;
        bool locked_commented;
        Keys keys;
        std::vector<std::string> nodes_after;
        std::vector<std::string> links_after;
    };
    // Compare the link rows: without optional groups the comment and inject entries go. With two
    // links selected, comment and delete change to their plural keys and inject is gone, while the
    // info entry stays.
    const Case cases[] = {
        {"empty canvas",
         Case::empty,
         {},
         true,
         true,
         false,
         common + Keys{"ctx_clear_all_link_logs", "ctx_enable_all_link_logs"},
         {},
         {}},
        {"empty canvas without the all-logs group",
         Case::empty,
         {},
         true,
         false,
         false,
         common,
         {},
         {}},
        {"unselected block", Case::block_a, {}, true, true, false, block_full, {"a"}, {}},
        {"block, window allows nothing",
         Case::block_a,
         {},
         false,
         false,
         false,
         common + Keys{"ctx_lock_blocks", "ctx_comment_blocks", "ctx_delete_blocks"},
         {"a"},
         {}},
        {"locked and commented block",
         Case::block_a,
         {},
         false,
         true,
         true,
         common + Keys{"ctx_unlock_blocks", "ctx_uncomment_blocks", "ctx_delete_blocks",
                       "ctx_link_blocks", "ctx_add_to_library"},
         {"a"},
         {}},
        {"two blocks selected, one under",
         Case::block_a,
         {"b"},
         true,
         true,
         false,
         common + Keys{"ctx_lock_blocks", "ctx_comment_blocks", "ctx_port_log", "ctx_delete_blocks",
                       "ctx_update_all_from_library"},
         {"a", "b"},
         {}},
        {"link",
         Case::link_l1,
         {},
         true,
         true,
         false,
         common + Keys{"ctx_comment_link", "ctx_link_inject", "ctx_link_info", "ctx_delete_link"},
         {},
         {"l1"}},
        {"link without optional groups",
         Case::link_l1,
         {},
         true,
         false,
         false,
         common + Keys{"ctx_link_info", "ctx_delete_link"},
         {},
         {"l1"}},
        {"one of two selected links",
         Case::link_l1,
         {"l1", "l2"},
         true,
         true,
         false,
         common + Keys{"ctx_comment_links", "ctx_link_info", "ctx_delete_links"},
         {},
         {"l1", "l2"}},
    };
    for (const Case& c : cases) {
        Project project = two_blocks();
        if (c.locked_commented) {
            // These flags turn lock into unlock and comment into uncomment, since the menu offers
            // the opposite of the block's state.
            project.nodes[0].locked = true;
            project.nodes[0].commented = true;
        }
        ViewFixture v(project, [&](RecordingHost& host) {
            if (!c.optional_groups) host.leave_out_all_groups();
        });
        // Set after the view exists and before the menu is built, so the answers have to be asked
        // for at that time.
        v.rec.answer = c.answer;
        for (const std::string& id : c.selected) {
            // The list mixes block and link ids. A lookup that finds nothing gives null, so each
            // id selects only the kind it belongs to.
            if (v.f.item(id)) v.f.item(id)->setSelected(true);
            if (v.f.link_item(id)) v.f.link_item(id)->setSelected(true);
        }
        QPointF point(320, 250);
        if (c.where == Case::block_a) point = v.f.item("a")->mapToScene(QPointF(60, 20));
        if (c.where == Case::link_l1) point = link_middle(v.f, "l1");
        // The menu is built without being shown, so the test can read it without a modal loop. The
        // caller owns it.
        std::unique_ptr<QMenu> menu(v.view->build_context_menu(v.at(point)));
        QVERIFY2(!menu->isVisible(), c.name);
        QVERIFY2(menu_keys(menu.get()) == c.keys,
                 qPrintable(QStringLiteral("%1: %2").arg(c.name, menu_keys(menu.get()).join(' '))));
        // Building the menu takes the block under the pointer into the selection. With b selected
        // and a under the pointer, both are selected afterwards.
        QVERIFY2(sorted(v.f.scene.selected_node_ids()) == sorted(c.nodes_after), c.name);
        QVERIFY2(sorted(v.f.scene.selected_link_ids()) == sorted(c.links_after), c.name);
        // The port log entry is a check mark that shows the host's answer. Menus without the entry
        // skip this.
        if (QAction* log = menu_action(menu.get(), "ctx_port_log")) {
            QVERIFY2(log->isCheckable() && log->isChecked() == c.answer, c.name);
        }
        // An entry that does not apply is left out, not greyed out.
        for (QAction* action : menu->actions()) QVERIFY2(action->isEnabled(), c.name);
        // Nothing runs before an entry is chosen.
        QVERIFY2(std::none_of(v.rec.calls.begin(), v.rec.calls.end(),
                              [](const QString& call) { return call.startsWith("on_"); }),
                 c.name);
    }
}

// Checks what entries do once chosen and where their texts come from.
void CanvasViewTest::context_menu_ids_and_texts() {
    ViewFixture v(two_blocks());
    std::unique_ptr<QMenu> menu(
        v.view->build_context_menu(v.at(v.f.item("a")->mapToScene(QPointF(60, 20)))));
    // The built-in texts are Russian.
    QCOMPARE(menu_action(menu.get(), "ctx_copy")->text(), QStringLiteral("Копировать"));
    QCOMPARE(menu_action(menu.get(), "ctx_delete_blocks")->text(),
             QStringLiteral("Удалить блок(и)"));
    // The entry acts on the block the menu was opened for, after the event loop turns.
    v.f.scene.clearSelection();
    v.f.item("b")->setSelected(true);
    // The selection has moved to b since the menu was built, so a call naming b would mean that
    // the entry looked at the selection too late.
    menu_action(menu.get(), "ctx_link_blocks")->trigger();
    menu_action(menu.get(), "ctx_add_to_library")->trigger();
    // Choosing an entry only queues its work. The filter leaves out the questions the host was
    // asked while the menu was built.
    QCOMPARE(v.rec.calls.filter("on_").size(), 0);
    QCoreApplication::processEvents();
    QCOMPARE(v.rec.calls.filter("on_"),
             (QStringList{"on_show_linked_blocks a", "on_add_node_to_library a"}));

    // The window's labels take over where it gives them.
    v.view->set_context_menu_labels({{"ctx_copy", "Copy"}, {"ctx_paste", "Paste"}});
    std::unique_ptr<QMenu> en(v.view->build_context_menu(v.at(QPointF(320, 250))));
    QCOMPARE(menu_action(en.get(), "ctx_copy")->text(), QStringLiteral("Copy"));
    QCOMPARE(menu_action(en.get(), "ctx_paste")->text(), QStringLiteral("Paste"));
    QCOMPARE(menu_action(en.get(), "ctx_enable_all_link_logs")->text(),
             QStringLiteral("Добавить все логи связей"));
}

// The info entry writes a line about the link to the window's status bar. The rows cover how the
// label's template is filled in, including templates that cannot be.
void CanvasViewTest::link_status_line() {
    const QString summary = QStringLiteral("a.out_1 (Any) -> b.in_1 (Any)");
    struct Case {
        std::optional<QString> label;
        QString expected;
    };
    // {summary} is replaced and doubled braces become single ones. With an unknown name or an
    // unclosed brace the label is kept as it stands and the summary is added after a space, so the
    // link is named in any case.
    const Case cases[] = {
        {std::nullopt, QStringLiteral("Связь: ") + summary},
        {QStringLiteral("Link: {summary}"), QStringLiteral("Link: ") + summary},
        {QStringLiteral("{{ {summary} }}"), QStringLiteral("{ ") + summary + QStringLiteral(" }")},
        {QStringLiteral("Link {summary} {other}"),
         QStringLiteral("Link {summary} {other} ") + summary},
        {QStringLiteral("Link {summary"), QStringLiteral("Link {summary ") + summary},
    };
    for (const Case& c : cases) {
        CanvasFixture f;
        f.load(two_blocks());
        RecordingHost rec;
        QMainWindow window;
        auto* view = new CanvasView(&f.scene, &rec);
        // The window takes ownership of the view. It is declared after the scene and the host, so
        // it is destroyed first and takes the view with it while both still exist.
        window.setCentralWidget(view);
        window.resize(800, 600);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        if (c.label) view->set_context_menu_labels({{"ctx_link_status", *c.label}});
        const QPoint at = view->mapFromScene(link_middle(f, "l1"));
        std::unique_ptr<QMenu> menu(view->build_context_menu(at));
        menu_action(menu.get(), "ctx_link_info")->trigger();
        // As with the other entries, the work waits for the event loop to turn.
        QVERIFY(window.statusBar()->currentMessage().isEmpty());
        QCoreApplication::processEvents();
        QCOMPARE(window.statusBar()->currentMessage(), c.expected);
    }
}

// Tests the grid calculation by itself, without a view: which lines it returns for an exposed
// area, a zoom and the panning state.
void CanvasViewTest::grid_lines() {
    struct Case {
        const char* name;
        QRectF exposed;
        double scale;
        bool panning;
        QList<double> fine_x;
        QList<double> bold_x;
    };
    // Lines lie 24 apart and every fifth, at multiples of 120, is bold. The first is the multiple
    // of 24 at or before the left edge: from -130 that is -144, then -120 as a bold line, while
    // -96 lies past the right edge at -100. Fine lines need a zoom of at least 0.45, whatever its
    // sign, and are dropped while panning.
    const Case cases[] = {
        {"around the origin", QRectF(-50, -10, 100, 20), 1.0, false, {-72, -48, -24, 24, 48}, {0}},
        {"negative bold line", QRectF(-130, -10, 30, 20), 1.0, false, {-144}, {-120}},
        {"at the threshold", QRectF(230, -10, 30, 20), 0.45, false, {216}, {240}},
        {"below the threshold", QRectF(-130, -10, 30, 20), 0.44, false, {}, {-120}},
        {"mirrored scale", QRectF(230, -10, 30, 20), -0.5, false, {216}, {240}},
        {"panning", QRectF(-130, -10, 30, 20), 1.0, true, {}, {-120}},
        {"right edge excluded", QRectF(100, -10, 20, 20), 1.0, false, {96}, {}},
    };
    for (const Case& c : cases) {
        const CanvasGridLines lines = canvas_grid_lines(c.exposed, c.scale, c.panning);
        QList<double> fine_x;
        QList<double> bold_x;
        // A line with equal x at both ends is vertical, so the horizontal ones are left to the
        // check at the end.
        for (const QLineF& line : lines.fine)
            if (line.x1() == line.x2()) fine_x << line.x1();
        for (const QLineF& line : lines.bold)
            if (line.x1() == line.x2()) bold_x << line.x1();
        QVERIFY2(fine_x == c.fine_x, c.name);
        QVERIFY2(bold_x == c.bold_x, c.name);
        // Vertical lines span the exposed height.
        for (const QLineF& line : lines.bold)
            if (line.x1() == line.x2())
                QVERIFY2(line.y1() == c.exposed.top() && line.y2() == c.exposed.bottom(), c.name);
    }
    // Far out and zoomed out, lines keep a few pixels apart on a bounded grid of finite
    // positions, whatever the coordinates.
    for (const double scale : {0.03, 0.02, 1e-3, 1e-5}) {
        for (const double far : {0.0, 1e10, -1e300, 1e300}) {
            const QRectF exposed(far, far, 1600 / scale, 1000 / scale);
            const CanvasGridLines far_lines = canvas_grid_lines(exposed, scale, false);
            // At 1e300 a double cannot hold a difference as small as the exposed width, so the
            // left and right edges coincide and having no lines is allowed.
            QVERIFY(!far_lines.bold.empty() || far == 1e300 || far == -1e300);
            QVERIFY(far_lines.fine.empty());
            // Width and height together are 2600 px, so 660 lines come to about one for every 4
            // px. This bounds the drawing work however far the view is zoomed out.
            QVERIFY(far_lines.bold.size() <= 660);
            // Minus infinity makes the gap before the first vertical line infinite, so that line
            // passes without a special case.
            double last_x = -std::numeric_limits<double>::infinity();
            for (const QLineF& line : far_lines.bold) {
                QVERIFY(std::isfinite(line.x1()) && std::isfinite(line.y1()));
                if (line.x1() != line.x2()) continue;
                // The gap is measured in pixels and with its sign, so this also requires the
                // vertical lines to come in ascending order.
                QVERIFY((line.x1() - last_x) * scale >= GRID_MIN_LINE_GAP_PX);
                last_x = line.x1();
            }
        }
    }
    // Neither a zoom of zero nor NaN gives a usable line distance, so no bold lines may come back.
    QVERIFY(canvas_grid_lines(QRectF(0, 0, 100, 100), 0.0, false).bold.empty());
    QVERIFY(canvas_grid_lines(QRectF(0, 0, 100, 100), std::nan(""), false).bold.empty());

    // Horizontal lines follow the same rule: y in [-50, 50) gives -72 ... 48, bold at 0.
    const CanvasGridLines lines = canvas_grid_lines(QRectF(-10, -50, 20, 100), 1.0, false);
    QList<double> ys;
    for (const QLineF& line : lines.fine)
        if (line.y1() == line.y2()) ys << line.y1();
    // The position 0 is missing from the fine lines because it is bold, so no line is drawn twice.
    QCOMPARE(ys, (QList<double>{-72, -48, -24, 24, 48}));
    QVERIFY(std::any_of(lines.bold.begin(), lines.bold.end(),
                        [](const QLineF& l) { return l.y1() == 0 && l.y2() == 0; }));
}

// Creates the QApplication that widgets need and runs the slots. The class is declared in this
// source file, so the code moc generates for it has to be included below.
QTEST_MAIN(CanvasViewTest)
#include "tst_canvas_view.moc"
