// Annotations on the canvas scene: what a stored entry shows and what is saved back, z layers,
// the equality rule, one undo step per move, resize or edit, the resize stop, committing drawn
// boxes, the three commands, the interaction lock, group drags over blocks and annotations, and
// undo or deletion of a box being edited.

#include <QAbstractTextDocumentLayout>
#include <QGraphicsProxyWidget>
#include <QGraphicsRectItem>
#include <QGraphicsView>
#include <QLineEdit>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <QtTest>
#include <cmath>

#include "canvas/annotation_items.hpp"
#include "canvas/undo_commands.hpp"
#include "canvas_test_support.hpp"
#include "models/json_reader.hpp"
#include "models/json_writer.hpp"

using namespace orvs;
using orvs::testing::CanvasFixture;
using orvs::testing::make_link;
using orvs::testing::make_node;

namespace {

// The input must be well-formed JSON; broken canvas data is tested with valid JSON of the wrong
// shape instead.
Json parse(const QString& text) { return Json::parse(text.toStdString()); }

// Tests compare this text rather than the values, so key order and the form of numbers count: 40
// and 40.0 are different here.
QString compact(const Json& value) { return QString::fromStdString(py::json_dumps_compact(value)); }

// The saved form with every generated UUID written as <uuid>.
QString with_uuids_marked(const QString& text) {
    // Matches lowercase version 4 UUIDs without braces: the third group starts with 4 and the
    // fourth with 8, 9, a or b. Short test ids such as "r" pass through untouched.
    static const QRegularExpression uuid(
        QStringLiteral("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
    // QString::replace edits in place, hence the copy of the const argument.
    QString out = text;
    return out.replace(uuid, QStringLiteral("<uuid>"));
}

// The value goes in as it is, even when it is not a list, so a test can load broken data. The one
// block "a" gives the project ordinary content beside the annotations.
Project project_with_annotations(const Json& value) {
    Project project;
    project.nodes = {make_node("a", 0, 0)};
    project.meta["canvas_annotations_v1"] = value;
    return project;
}

// kind, id, sheet, visibility and (for text) the text of each item, in list order.
QString shown_items(CanvasScene& scene) {
    QStringList out;
    for (const CanvasAnnotationItem* item : scene.annotations()._annotation_items()) {
        // Items on other sheets are listed too, marked "hidden", so a row can tell an entry
        // without an item from one that is merely not on the active sheet.
        QString line =
            QStringLiteral("%1 %2 %3 %4")
                .arg(item->kind(), with_uuids_marked(QString::fromStdString(item->ann_id())),
                     QString::fromStdString(item->sheet_name()),
                     item->isVisible() ? "shown" : "hidden");
        if (auto* text = dynamic_cast<const ResizableTextAnnotation*>(item))
            line += QStringLiteral(" '%1'").arg(text->text());
        // Taken in scene coordinates, so the result is the same whether the item keeps its place
        // in its position or in its rectangle. Whole numbers print without decimals, 10.0 as 10.
        const QRectF r = item->scene_rect();
        line += QStringLiteral(" %1,%2,%3,%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
        out << line;
    }
    return out.join(QStringLiteral(" | "));
}

// The keys are given in the order id, kind, sheet, x, y, w, h, and the numbers are doubles. Tests
// compare compact text against this, so changing the order or the number type here changes what
// they expect.
Json rect_entry(const std::string& id, double x, double y, double w, double h,
                const std::string& sheet = "List_1") {
    return Json{{"id", id}, {"kind", "rect"}, {"sheet", sheet}, {"x", x},
                {"y", y},   {"w", w},         {"h", h}};
}

// Overwrites the kind where it stands and adds the text as the last key, which is the order the
// stored text boxes are compared with.
Json text_entry(const std::string& id, double x, double y, double w, double h,
                const std::string& text = "", const std::string& sheet = "List_1") {
    Json entry = rect_entry(id, x, y, w, h, sheet);
    entry["kind"] = "text";
    entry["text"] = text;
    return entry;
}

// A shown, active view at zoom 1 with the scene origin at its top left.
struct ActiveView {
    // Declare it after the fixture: it is then destroyed first, and the view is gone before the
    // scene it shows.
    explicit ActiveView(QGraphicsScene& scene) : view(&scene) {
        configure_canvas_view(view);
        // Without this a press on empty canvas could start the view's own drag mode instead of
        // reaching only the items.
        view.setDragMode(QGraphicsView::NoDrag);
        view.resize(900, 600);
        view.show();
        view.activateWindow();
        // Keyboard focus goes to the active window only, and the editing tests type into an editor
        // inside this view.
        QVERIFY(QTest::qWaitForWindowActive(&view));
        view.centerOn(QPointF(0, 0));
        // Centering leaves the origin near the middle of the view. If it maps to pixel 450,
        // raising the scroll value by 450 shifts the content 450 pixels left and the origin lands
        // on 0; the vertical bar works the same way.
        const QPoint origin = view.mapFromScene(QPointF(0, 0));
        view.horizontalScrollBar()->setValue(view.horizontalScrollBar()->value() + origin.x());
        view.verticalScrollBar()->setValue(view.verticalScrollBar()->value() + origin.y());
    }
    // Mouse calls need viewport pixels; going through the view keeps the tests in scene units
    // whatever the scroll position is.
    QPoint at(const QPointF& scene_point) const { return view.mapFromScene(scene_point); }
    // Moves in two stages, halfway and then to the end, so the items handle more than one move per
    // drag and a test can check that still only one step is stored. The result should depend on
    // the distance alone: (103,160) to (143,190) shifts by 40 and 30.
    void drag(const QPointF& from, const QPointF& to) {
        QTest::mousePress(view.viewport(), Qt::LeftButton, {}, at(from));
        QTest::mouseMove(view.viewport(), at((from + to) / 2));
        QTest::mouseMove(view.viewport(), at(to));
        QTest::mouseRelease(view.viewport(), Qt::LeftButton, {}, at(to));
    }
    QGraphicsView view;
};

// Lists the whole stack, including steps that have been undone but can still be redone. Use the
// index to see how many are applied.
QString undo_texts(const QUndoStack& stack) {
    QStringList out;
    for (int i = 0; i < stack.count(); ++i) out << stack.text(i);
    return out.join(',');
}

}  // namespace

// Each slot is one test with its own fixture; a slot with a partner ending in _data runs once per
// row of that partner. Expected values are mostly read from the document or the undo stack as well
// as from the item, since the item and the stored entry have to agree.
class AnnotationsTest : public QObject {
    Q_OBJECT

private slots:
    // Runs once before the first test, so the font setup is done before any text box is measured.
    void initTestCase() { install_canvas_font_substitutes(); }
    void entries_on_load_data();
    void entries_on_load();
    void id_less_entry_survives_save_and_load();
    void ten_thousand_entries();
    void z_layers();
    void updates_equality_data();
    void updates_equality();
    void persisting_and_applying();
    void move_and_resize_are_one_step_each();
    void committing_drawn_boxes_data();
    void committing_drawn_boxes();
    void commands_keep_unknown_keys_and_order();
    void interaction_lock();
    void group_drag_records_every_kind();
    void undo_while_editing_keeps_the_stack_whole();
    void deleting_a_box_in_editing_keeps_its_text();
    void font_fit_data();
    void font_fit();
    void text_is_stored_only_when_changed();
    void click_in_the_body_edits_and_a_drag_moves();
    void border_press_and_resize_of_a_box();
    void focus_loss_ends_the_edit_after_events();
};

void AnnotationsTest::entries_on_load_data() {
    QTest::addColumn<QString>("annotations");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QString>("saved");

    // The columns are the stored value, the items it should show, and the stored value after
    // loading.
    auto row = [](const char* name, const char* value, const char* shown, const char* saved) {
        QTest::newRow(name) << QString::fromUtf8(value) << QString::fromUtf8(shown)
                            << QString::fromUtf8(saved);
    };
    const char* same = "";
    row("a plain rectangle",
        R"([{"id":"r","kind":"rect","sheet":"List_1","x":1,"y":2,"w":30,"h":40}])",
        "rect r List_1 shown 1,2,30,40", same);
    // An entry that cannot be shown yields no item but stays in the document unchanged, so loading
    // and saving loses nothing. The same holds for the rows below with unusable sizes, coordinates
    // or kinds.
    row("w zero", R"([{"id":"r","kind":"rect","x":0,"y":0,"w":0,"h":10}])", "", same);
    row("h negative", R"([{"id":"r","kind":"rect","x":0,"y":0,"w":10,"h":-5}])", "", same);
    row("x not a number", R"([{"id":"r","kind":"rect","x":"abc","y":0,"w":10,"h":10}])", "", same);
    // Text that reads as infinity or not-a-number is refused like any other non-number, as is
    // 1e400, which is beyond the range of a double. One such value would spoil the scene
    // rectangle.
    row("x inf", R"([{"id":"r","kind":"rect","x":"inf","y":0,"w":10,"h":10}])", "", same);
    row("x nan", R"([{"id":"r","kind":"rect","x":"nan","y":0,"w":10,"h":10}])", "", same);
    row("x huge", R"([{"id":"r","kind":"rect","x":"1e400","y":0,"w":10,"h":10}])", "", same);
    // A boolean does not count as the number 1.
    row("x true", R"([{"id":"r","kind":"rect","x":true,"y":0,"w":10,"h":10}])", "", same);
    // Numeric text may have blanks, a sign, an exponent or a bare trailing point: "1e1" shows as
    // 10 and "+4." as 4. The stored text itself is not rewritten.
    row("numbers as text",
        R"([{"id":"r","kind":"rect","x":" 12.5 ","y":"-3","w":"1e1","h":"+4."}])",
        "rect r List_1 shown 12.5,-3,10,4", same);
    row("x missing", R"([{"id":"r","kind":"rect","y":0,"w":10,"h":10}])", "", same);
    // The stored kind is matched exactly, case and blanks included, unlike the argument of
    // next_annotation_z, which accepts " RECT ".
    row("kind Text", R"([{"id":"r","kind":"Text","x":0,"y":0,"w":10,"h":10}])", "", same);
    row("kind with a blank", R"([{"id":"r","kind":" rect","x":0,"y":0,"w":10,"h":10}])", "", same);
    row("no sheet", R"([{"id":"r","kind":"rect","x":0,"y":0,"w":10,"h":10}])",
        "rect r List_1 shown 0,0,10,10", same);
    // The number becomes the sheet name "5". That is not the active sheet, so the item exists but
    // is hidden.
    row("sheet a number", R"([{"id":"r","kind":"rect","sheet":5,"x":0,"y":0,"w":10,"h":10}])",
        "rect r 5 hidden 0,0,10,10", same);
    // The generated id is written back as the last key, so the entry can be found again by it.
    row("no id", R"([{"kind":"rect","x":0,"y":0,"w":10,"h":10}])",
        "rect <uuid> List_1 shown 0,0,10,10",
        R"([{"kind":"rect","x":0,"y":0,"w":10,"h":10,"id":"<uuid>"}])");
    // The trimmed id replaces the stored one in its old place, which keeps the item and the entry
    // under the same id.
    row("id with blanks", R"([{"id":" abc ","kind":"rect","x":0,"y":0,"w":10,"h":10}])",
        "rect abc List_1 shown 0,0,10,10",
        R"([{"id":"abc","kind":"rect","x":0,"y":0,"w":10,"h":10}])");
    // Values that are not strings are shown the way Python prints them: null as None, and a list
    // with single quotes around its strings.
    row("text null", R"([{"id":"t","kind":"text","x":0,"y":0,"w":80,"h":40,"text":null}])",
        "text t List_1 shown 'None' 0,0,80,40", same);
    row("text a number", R"([{"id":"t","kind":"text","x":0,"y":0,"w":80,"h":40,"text":5}])",
        "text t List_1 shown '5' 0,0,80,40", same);
    row("text a list", R"([{"id":"t","kind":"text","x":0,"y":0,"w":80,"h":40,"text":[1,"a"]}])",
        "text t List_1 shown '[1, 'a']' 0,0,80,40", same);
    row("text missing", R"([{"id":"t","kind":"text","x":0,"y":0,"w":80,"h":40}])",
        "text t List_1 shown '' 0,0,80,40", same);
    row("not a list", R"("broken")", "", same);
    row("non-map elements stay",
        R"([1,"x",null,[],{"id":"r","kind":"rect","x":0,"y":0,"w":5,"h":5}])",
        "rect r List_1 shown 0,0,5,5", same);
    // Only the first entry with an id gets an item. The second stays in the saved list, although
    // nothing on the canvas stands for it.
    row("a repeated id shows its first entry",
        R"([{"id":"r","kind":"rect","x":0,"y":0,"w":5,"h":5},{"id":"r","kind":"text","x":9,"y":9,"w":50,"h":50}])",
        "rect r List_1 shown 0,0,5,5", same);
    row("unknown keys stay",
        R"([{"zz":{"a":[1]},"id":"r","kind":"rect","x":0,"y":0,"w":5,"h":5,"note":"keep"}])",
        "rect r List_1 shown 0,0,5,5", same);
}

void AnnotationsTest::entries_on_load() {
    QFETCH(QString, annotations);
    QFETCH(QString, shown);
    QFETCH(QString, saved);
    CanvasFixture f;
    f.load(project_with_annotations(parse(annotations)));
    QCOMPARE(shown_items(f.scene), shown);
    // A row without a saved text of its own expects its input back, put through the same writer so
    // that spacing makes no difference.
    const QString expected_saved = saved.isEmpty() ? compact(parse(annotations)) : saved;
    QCOMPARE(with_uuids_marked(compact(f.state.project.meta["canvas_annotations_v1"])),
             expected_saved);
    // Filling in or trimming ids on load is not an edit, so opening a document must not mark it as
    // changed.
    QVERIFY(!f.state.dirty());
    // The scene rectangle stays finite whatever the entries hold.
    const QRectF rect = f.scene.sceneRect();
    QVERIFY(std::isfinite(rect.width()) && std::isfinite(rect.height()));
}

// An id generated on the first load has to be kept from then on. If it were made anew on each
// load, ids would change with every opening, and if the entry were added again rather than
// completed, the list would grow.
void AnnotationsTest::id_less_entry_survives_save_and_load() {
    CanvasFixture f;
    f.load(project_with_annotations(parse(R"([{"kind":"rect","x":0,"y":0,"w":10,"h":10}])")));
    const std::string first_id = f.scene.annotations()._annotation_items().front()->ann_id();
    for (int round = 0; round < 3; ++round) {
        // Goes through the text form and back rather than copying the project, so the writer and
        // the reader take part in each of the three rounds.
        const Json saved = f.state.project.to_dict();
        f.load(Project::from_dict(Json::parse(py::json_dumps_indent2(saved))));
        QCOMPARE(f.state.project.meta["canvas_annotations_v1"].size(), std::size_t{1});
        QCOMPARE(f.scene.annotations()._annotation_items().size(), std::size_t{1});
        QCOMPARE(f.scene.annotations()._annotation_items().front()->ann_id(), first_id);
    }
    // A move stores into that one entry.
    f.scene.annotations()._persist_annotation(first_id, Json{{"x", 40.0}});
    QCOMPARE(f.state.project.meta["canvas_annotations_v1"][0].value("x", 0.0), 40.0);
}

void AnnotationsTest::ten_thousand_entries() {
    Json entries = Json::array();
    for (int i = 0; i < 10000; ++i) {
        // Each tenth entry is a text box, 1000 of the 10000, because those also have to fit a font
        // on load.
        Json entry = i % 10 == 0 ? text_entry("", i, 0, 60, 30, "t") : rect_entry("", i, 0, 5, 5);
        // The builder puts in an id key, so it is removed to force a generated id for each entry.
        entry.erase("id");
        if (i % 7 == 0) entry["sheet"] = "List_2";
        entries.push_back(entry);
    }
    CanvasFixture f;
    f.load(project_with_annotations(entries));
    QCOMPARE(f.scene.annotations()._annotation_items().size(), std::size_t{10000});
    std::set<std::string> ids;
    for (const Json& entry : f.state.project.meta["canvas_annotations_v1"])
        ids.insert(entry.at("id").get<std::string>());
    // A set drops duplicates, so the full size proves that no two generated ids are equal.
    QCOMPARE(ids.size(), std::size_t{10000});
    QVERIFY(!f.state.dirty());
}

void AnnotationsTest::z_layers() {
    Json entries = Json::array();
    // Numbers 1, 4, 7 and so on go to List_2. The heights must still count through the whole list,
    // not per sheet.
    for (int i = 0; i < 80; ++i)
        entries.push_back(
            rect_entry("r" + std::to_string(i + 1), 0, 0, 10, 10, i % 3 ? "List_1" : "List_2"));
    for (int i = 0; i < 30; ++i)
        entries.push_back(
            text_entry("t" + std::to_string(i + 1), 0, 0, 40, 20, "", i % 4 ? "List_1" : "List_2"));
    CanvasFixture f;
    f.load(project_with_annotations(entries));
    auto z = [&](const std::string& id) {
        return f.scene.annotations()._annotation_item_by_id(id)->zValue();
    };
    QCOMPARE(z("r1"), -2.0);
    QCOMPARE(z("r2"), -1.99);
    QCOMPARE(z("t1"), -1.25);
    // The 26th text box is 25 steps up: -1.25 + 0.25 = -1.0.
    QCOMPARE(z("t26"), -1.0);
    // The 75th rectangle reaches the cap by counting, -2.0 + 0.74, so rounding needs a tolerance.
    // From the 76th on the cap itself is used and the comparison can be exact.
    QVERIFY(std::abs(z("r75") - -1.26) < 1e-9);
    QCOMPARE(z("r76"), -1.26);
    QCOMPARE(z("r80"), -1.26);
    // The 74th is still one step below the cap, at about -1.27, which shows that the cap does not
    // set in early.
    QVERIFY(z("r74") < -1.26 - 0.005);
    // Hidden sheets count: a new text lies over all 30, a new rectangle at the cap.
    QVERIFY(std::abs(f.scene.annotations().next_annotation_z("text") - (-1.25 + 0.30)) < 1e-9);
    // Here the kind is trimmed and its case ignored, and an empty kind counts as a rectangle. With
    // 80 rectangles present the next one would pass the cap, so it gets the cap.
    QCOMPARE(f.scene.annotations().next_annotation_z(" RECT "), -1.26);
    QCOMPARE(f.scene.annotations().next_annotation_z(""), -1.26);

    CanvasFixture empty;
    empty.load(Project());
    // With nothing on the canvas the new item still goes one step above the base of its layer:
    // -1.25 + 0.01 for text and -2.0 + 0.01 for a rectangle, the kind used when none is given.
    QCOMPARE(empty.scene.annotations().next_annotation_z("text"), -1.24);
    QCOMPARE(empty.scene.annotations().next_annotation_z(), -1.99);
}

void AnnotationsTest::updates_equality_data() {
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("after");
    QTest::addColumn<bool>("equal");
    // The difference is 0.0000009, just under the limit of 0.000001; the next row is just over it
    // with 0.0000011.
    QTest::newRow("within 1e-6") << R"({"x":1.0,"y":2})"
                                 << R"({"x":1.0000009,"y":2.0})" << true;
    QTest::newRow("beyond 1e-6") << R"({"x":1.0})"
                                 << R"({"x":1.0000011})" << false;
    // Geometry is compared as numbers even when it is stored as text with blanks.
    QTest::newRow("numeric text") << R"({"w":" 10 "})"
                                  << R"({"w":10.0000001})" << true;
    // A missing coordinate is not the same as 0, so storing the first value counts as a change.
    QTest::newRow("missing before") << R"({})"
                                    << R"({"x":0.0})" << false;
    // Values that are not numbers cannot be compared by distance; equal ones still count as equal.
    QTest::newRow("both unusable, same") << R"({"h":"abc"})"
                                         << R"({"h":"abc"})" << true;
    // The tolerance and the trimming are for geometry only: one trailing blank in the text is a
    // change.
    QTest::newRow("text compared plainly") << R"({"text":"a"})"
                                           << R"({"text":"a "})" << false;
    QTest::newRow("other keys by value") << R"({"k":1})"
                                         << R"({"k":1.0})" << true;
    // The second map holds the updates, so keys found only in the first are left out of the
    // comparison.
    QTest::newRow("only after's keys") << R"({"x":5,"y":1})"
                                       << R"({"x":5})" << true;
}

void AnnotationsTest::updates_equality() {
    QFETCH(QString, before);
    QFETCH(QString, after);
    QTEST(SceneAnnotations::_annotation_updates_equal(parse(before), parse(after)), "equal");
}

// Follows the two ways into the document: _persist_annotation, which compares first and pushes an
// undo step, and the direct updates on the state, which bypass the stack. The item has to follow
// both.
void AnnotationsTest::persisting_and_applying() {
    CanvasFixture f;
    f.load(project_with_annotations(
        Json::array({rect_entry("r", 0, 0, 50, 50), text_entry("t", 100, 0, 80, 40, "old")})));
    // The lookup trims the id, so blanks around it still find the item. The pointer is used to the
    // end of the test, which requires the changes below to update the item and not replace it.
    CanvasAnnotationItem* r = f.scene.annotations()._annotation_item_by_id(" r ");
    QVERIFY(r);
    // Nothing to store, the same values, a change below 1e-6: no step.
    f.scene.annotations()._persist_annotation("r", Json::object());
    // The width differs by 0.0000001, within the tolerance, so the call counts as no change and
    // leaves the stack empty.
    f.scene.annotations()._persist_annotation("r", Json{{"x", 0.0}, {"w", 50.0000001}});
    QCOMPARE(f.stack.count(), 0);
    // A change: one step, applied; undo puts the box back.
    f.scene.annotations()._persist_annotation("r", Json{{"x", 20.0}, {"y", 5.0}});
    QCOMPARE(undo_texts(f.stack), QStringLiteral("Edit Annotation"));
    QCOMPARE(r->scene_rect(), QRectF(20, 5, 50, 50));
    f.stack.undo();
    QCOMPARE(r->scene_rect(), QRectF(0, 0, 50, 50));
    // The whole entry is compared, not just x and y, so an undo that left extra keys or another
    // key order would show up.
    QCOMPARE(compact(*f.state.get_canvas_annotation("r")), compact(rect_entry("r", 0, 0, 50, 50)));
    // Unusable coordinates are stored but leave the item where it is.
    f.state.update_canvas_annotation("r", Json{{"x", "nan"}});
    QCOMPARE(r->scene_rect(), QRectF(0, 0, 50, 50));
    QVERIFY(std::isfinite(f.scene.sceneRect().width()));
    // The text of a text box follows; an id without an entry changes nothing stored.
    f.state.update_canvas_annotation("t", Json{{"text", "new"}});
    QCOMPARE(
        static_cast<ResizableTextAnnotation*>(f.scene.annotations()._annotation_item_by_id("t"))
            ->text(),
        QStringLiteral("new"));
    const QString before = compact(f.state.project.meta);
    f.scene.annotations()._persist_annotation("ghost", Json{{"x", 1.0}});
    QCOMPARE(compact(f.state.project.meta), before);
    QCOMPARE(f.stack.count(), 1);
    // An entry whose id has an item already: the entry is replaced and the item follows it.
    QCOMPARE(f.state.upsert_canvas_annotation(rect_entry("r", 300, 300, 9, 9)), std::string("r"));
    QCOMPARE(r->scene_rect(), QRectF(300, 300, 9, 9));
    QCOMPARE(f.state.get_canvas_annotation("r")->value("x", 0.0), 300.0);
}

void AnnotationsTest::move_and_resize_are_one_step_each() {
    CanvasFixture f;
    f.load(project_with_annotations(Json::array({rect_entry("r", 100, 100, 200, 120)})));
    ActiveView shown(f.scene);
    CanvasAnnotationItem* r = f.scene.annotations()._annotation_item_by_id("r");

    // A press and release on the frame without moving stores nothing.
    QTest::mouseClick(shown.view.viewport(), Qt::LeftButton, {}, shown.at(QPointF(103, 160)));
    QVERIFY(r->isSelected());
    QCOMPARE(f.stack.count(), 0);
    // The interior lets presses through.
    QVERIFY(!r->contains(r->mapFromScene(QPointF(200, 160))));

    shown.drag(QPointF(103, 160), QPointF(143, 190));
    QCOMPARE(undo_texts(f.stack), QStringLiteral("Edit Annotation"));
    // The drag covers 40 by 30, so the corner goes from (100,100) to (140,130) and the size stays.
    QCOMPARE(r->scene_rect(), QRectF(140, 130, 200, 120));
    QCOMPARE(f.state.get_canvas_annotation("r")->value("x", 0.0), 140.0);

    // The bottom-right corner towards the top-left: the box stops at 12 x 12.
    QTest::mousePress(shown.view.viewport(), Qt::LeftButton, {}, shown.at(QPointF(340, 250)));
    QTest::mouseMove(shown.view.viewport(), shown.at(QPointF(250, 200)));
    QTest::mouseMove(shown.view.viewport(), shown.at(QPointF(160, 150)));
    QCOMPARE(r->scene_rect(), QRectF(140, 130, 20, 20));
    // This would make the box 11 by 40, and the next position 5 by 5. Both fall below 12 in at
    // least one direction and are ignored as a whole, so the box keeps the last accepted size, 20
    // by 20, and is not clamped to 12.
    QTest::mouseMove(shown.view.viewport(), shown.at(QPointF(151, 170)));
    QTest::mouseMove(shown.view.viewport(), shown.at(QPointF(145, 135)));
    QCOMPARE(r->scene_rect(), QRectF(140, 130, 20, 20));
    QTest::mouseRelease(shown.view.viewport(), Qt::LeftButton, {}, shown.at(QPointF(145, 135)));
    // The release stores the resize as a single step although the mouse moved four times.
    QCOMPARE(undo_texts(f.stack), QStringLiteral("Edit Annotation,Edit Annotation"));
    QCOMPARE(f.state.get_canvas_annotation("r")->value("w", 0.0), 20.0);
    // The corner is now at (160,150), and dragging it to (400,300) gives 260 by 170: a box made
    // small can be grown again.
    shown.drag(QPointF(160, 150), QPointF(400, 300));
    QCOMPARE(r->scene_rect(), QRectF(140, 130, 260, 170));

    f.stack.undo();
    QCOMPARE(r->scene_rect(), QRectF(140, 130, 20, 20));
    // Two more undos take back the first resize and the move, which leaves the entry as it was
    // loaded.
    f.stack.undo();
    f.stack.undo();
    QCOMPARE(r->scene_rect(), QRectF(100, 100, 200, 120));
    QCOMPARE(compact(*f.state.get_canvas_annotation("r")),
             compact(rect_entry("r", 100, 100, 200, 120)));
}

void AnnotationsTest::committing_drawn_boxes_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QRectF>("rect");
    QTest::addColumn<QString>("log");
    QTest::addColumn<QString>("entry");
    // Drawn from right to left, so the width is negative. The box is turned round: x = 30 - 20.25
    // = 9.75 with width 20.25. The log rounds to one decimal with ties to the even digit, hence
    // 9.8 and 20.2, while the entry keeps the exact values.
    QTest::newRow("rectangle")
        << "rect" << QRectF(30, 40, -20.25, 10)
        << "annotation: commit_rect_annotation sheet='List_1' x=9.8 y=40.0 "
           "w=20.2 h=10.0|annotation: rect item id=<uuid> added selected=True"
        << R"({"kind":"rect","sheet":"List_1","x":9.75,"y":40.0,"w":20.25,)"
           R"("h":10.0,"id":"<uuid>"})";
    QTest::newRow("text box") << "text" << QRectF(0, 0, 50, 30)
                              << "annotation: commit_text_annotation sheet='List_1' x=0.0 y=0.0 "
                                 "w=50.0 h=30.0|annotation: text item id=<uuid> added selected=True"
                              << R"({"kind":"text","sheet":"List_1","x":0.0,"y":0.0,"w":50.0,)"
                                 R"("h":30.0,"text":"","id":"<uuid>"})";
    // A width of 0.25 is too small even though the height is 3. The attempt is logged, but no
    // entry and no undo step result.
    QTest::newRow("tiny rectangle") << "rect" << QRectF(0, 0, 0.25, 3)
                                    << "annotation: commit_rect_annotation SKIP tiny w=0.25 h=3.0"
                                    << "";
}

void AnnotationsTest::committing_drawn_boxes() {
    QFETCH(QString, kind);
    QFETCH(QRectF, rect);
    QFETCH(QString, entry);
    CanvasFixture f;
    f.load(Project());
    if (kind == "rect") {
        f.scene.annotations().commit_rect_annotation(rect);
    } else {
        f.scene.annotations().commit_text_annotation(rect);
    }
    // Loading emptied the log, so only the lines of the commit are compared, joined with a bar.
    QTEST(with_uuids_marked(f.log.rendered().join('|')), "log");
    const Json& stored = f.state.project.meta["canvas_annotations_v1"];
    QCOMPARE(with_uuids_marked(stored.empty() ? QString() : compact(stored[0])), entry);
    if (entry.isEmpty()) {
        QCOMPARE(f.stack.count(), 0);
        return;
    }
    QCOMPARE(undo_texts(f.stack), QStringLiteral("Add Annotation"));
    CanvasAnnotationItem* item = f.scene.annotations()._annotation_items().front();
    QVERIFY(item->isSelected());
    // A drawn text box starts editing only after the drawing event has finished.
    QVERIFY(!item->is_editing());
    // Runs the waiting events, among them the delayed start of the editor.
    QCoreApplication::processEvents();
    QCOMPARE(item->is_editing(), kind == "text");
    // For a text box the editor is open at this point, so the undo also has to remove an item that
    // is being edited.
    f.stack.undo();
    QVERIFY(f.scene.annotations()._annotation_items().empty());
    QVERIFY(f.state.project.meta["canvas_annotations_v1"].empty());
}

// Runs edit and delete back and forth over an entry with foreign keys in an unusual order. The
// document belongs to the user, so keys the canvas does not know must come back in their old
// places.
void AnnotationsTest::commands_keep_unknown_keys_and_order() {
    CanvasFixture f;
    const Json original = parse(
        R"({"zz":[1,{"b":2}],"kind":"text","id":"t","note":"n","x":0,"y":0,"w":80,"h":40,"text":"a"})");
    f.load(project_with_annotations(Json::array({original})));
    // Two fields in one call make one step, so the two undos below take back the deletion and then
    // both fields together.
    f.scene.annotations()._persist_annotation("t", Json{{"x", 10.0}, {"text", "b"}});
    f.stack.push(new DeleteCanvasAnnotationsCommand(&f.state, {"t"}));
    QVERIFY(f.scene.annotations()._annotation_items().empty());
    f.stack.undo();
    f.stack.undo();
    QCOMPARE(compact(f.state.project.meta["canvas_annotations_v1"][0]), compact(original));
    f.stack.redo();
    f.stack.redo();
    // Takes back the deletion only, so the entry returns in its edited form, with x at 10.
    f.stack.undo();
    const Json& back = f.state.project.meta["canvas_annotations_v1"][0];
    QCOMPARE(back.value("x", 0.0), 10.0);
    QCOMPARE(QString::fromStdString(back.value("note", "")), QStringLiteral("n"));
    QCOMPARE(compact(back["zz"]), QStringLiteral(R"([1,{"b":2}])"));
    // An item brought back by undo is not selected, unlike one that has just been drawn.
    QVERIFY(!f.scene.annotations()._annotation_items().front()->isSelected());

    // The add command fixes its id at construction, also for an entry without one.
    auto* add = new AddCanvasAnnotationCommand(&f.state,
                                               parse(R"({"kind":"rect","x":0,"y":0,"w":5,"h":5})"));
    // Copied before the push, since the stack then owns the command. A fixed id lets undo and a
    // later redo refer to the same entry.
    const std::string id = add->ann_id();
    QVERIFY(!QUuid::fromString(QString::fromStdString(id)).isNull());
    f.stack.push(add);
    QVERIFY(f.scene.annotations()._annotation_item_by_id(id));
    f.stack.undo();
    QVERIFY(!f.scene.annotations()._annotation_item_by_id(id));
    QVERIFY(!f.state.get_canvas_annotation(id));
}

void AnnotationsTest::interaction_lock() {
    CanvasFixture f;
    Project project = project_with_annotations(
        Json::array({rect_entry("r", 0, 200, 50, 50), text_entry("t", 100, 200, 80, 40)}));
    Node locked = make_node("locked", 300, 0);
    // A locked block can be selected but not moved, which gives a second pattern of flags to
    // restore afterwards.
    locked.locked = true;
    project.nodes.push_back(locked);
    project.links = {make_link("l", "a", "locked")};
    f.load(project);
    // Writes each item as name, s for selectable, m for movable, and a letter for the accepted
    // buttons, so one comparison covers all five items.
    auto flags = [&] {
        QStringList out;
        // "A" is the default of a new item: every button.
        const Qt::MouseButtons all_buttons = QGraphicsRectItem().acceptedMouseButtons();
        auto item_flags = [all_buttons](const QString& name, QGraphicsItem* item) {
            return QStringLiteral("%1:%2%3%4")
                .arg(name, item->flags() & QGraphicsItem::ItemIsSelectable ? "s" : "-",
                     item->flags() & QGraphicsItem::ItemIsMovable ? "m" : "-",
                     item->acceptedMouseButtons() == all_buttons      ? "A"
                     : item->acceptedMouseButtons() == Qt::LeftButton ? "L"
                     : item->acceptedMouseButtons() == Qt::NoButton   ? "0"
                                                                      : "?");
        };
        out << item_flags("a", f.item("a")) << item_flags("locked", f.item("locked"))
            << item_flags("l", f.link_item("l"))
            << item_flags("r", f.scene.annotations()._annotation_item_by_id("r"))
            << item_flags("t", f.scene.annotations()._annotation_item_by_id("t"));
        return out.join(' ');
    };
    QCOMPARE(flags(), QStringLiteral("a:smA locked:s-A l:s-A r:smA t:smA"));
    f.item("a")->setSelected(true);
    f.scene.annotations().set_annotation_interaction_blocked(true);
    QVERIFY(f.scene.selectedItems().isEmpty());
    // The two groups are blocked differently. Blocks and links lose their selectable and movable
    // flags but still accept buttons; annotations keep the movable flag and accept no button, so
    // presses pass through them.
    QCOMPARE(flags(), QStringLiteral("a:--A locked:--A l:--A r:-m0 t:-m0"));
    // A document switch during the mode keeps the blocks fixed.
    f.load(project);
    QCOMPARE(flags(), QStringLiteral("a:--A locked:--A l:--A r:-m0 t:-m0"));
    f.scene.annotations().set_annotation_interaction_blocked(false);
    // The flags return by kind: the locked block and the link do not become movable. The
    // annotations now accept the left button only, whereas newly created ones accept all.
    QCOMPARE(flags(), QStringLiteral("a:smA locked:s-A l:s-A r:smL t:smL"));
    // Loading creates new items, so the annotations are back to the default of all buttons.
    f.load(project);
    QCOMPARE(flags(), QStringLiteral("a:smA locked:s-A l:s-A r:smA t:smA"));
}

void AnnotationsTest::group_drag_records_every_kind() {
    CanvasFixture f;
    Project project = project_with_annotations(Json::array(
        {rect_entry("r", 0, 200, 100, 80), text_entry("t", 200, 200, 100, 60, "note")}));
    project.nodes = {make_node("a", 0, 0), make_node("b", 300, 0)};
    project.links = {make_link("ab", "a", "b")};
    f.load(project);
    ActiveView shown(f.scene);
    // Selects blocks, link and annotations alike, so a drag on one of them carries the rest along.
    for (QGraphicsItem* item : f.scene.items()) {
        if (item->flags() & QGraphicsItem::ItemIsSelectable) item->setSelected(true);
    }
    // The link is not moved itself. Its path has to be drawn anew from the moved blocks, and its
    // first point shows whether that happened.
    const QPointF link_start = f.link_item("ab")->path().elementAt(0);

    // Grabbed by the rectangle's frame: the blocks and the text box are stored too.
    shown.drag(QPointF(2, 240), QPointF(42, 260));
    // One step for each of the four moved items. The link adds none because its course follows
    // from its blocks.
    QCOMPARE(undo_texts(f.stack),
             QStringLiteral("Edit Annotation,Move Node,Move Node,Edit Annotation"));
    QCOMPARE(f.state.get_node("a")->x, 40.0);
    QCOMPARE(f.state.get_node("b")->y, 20.0);
    QCOMPARE(f.state.get_canvas_annotation("t")->value("x", 0.0), 240.0);
    QCOMPARE(QPointF(f.link_item("ab")->path().elementAt(0)), link_start + QPointF(40, 20));

    // Grabbed by a block: the annotations follow into the document.
    shown.drag(QPointF(60, 25), QPointF(70, 35));
    QCOMPARE(f.stack.count(), 8);
    // Index 4 is the first step of the second drag; grabbed by a block, the drag stores a block
    // first.
    QCOMPARE(f.stack.text(4), QStringLiteral("Move Node"));
    QCOMPARE(f.state.get_canvas_annotation("r")->value("x", 0.0), 50.0);
    QCOMPARE(f.state.get_canvas_annotation("t")->value("y", 0.0), 230.0);
    while (f.stack.canUndo()) f.stack.undo();
    QCOMPARE(f.state.get_node("a")->x, 0.0);
    QCOMPARE(f.scene.annotations()._annotation_item_by_id("t")->scene_rect(),
             QRectF(200, 200, 100, 60));
}

// Undo has to close the open editor and keep what was typed. Pushing a step for the text at that
// moment would discard the steps waiting to be redone, so the text goes into the document without
// one.
void AnnotationsTest::undo_while_editing_keeps_the_stack_whole() {
    CanvasFixture f;
    f.load(project_with_annotations(Json::array({text_entry("t", 0, 0, 120, 60, "one")})));
    ActiveView shown(f.scene);
    auto* t =
        static_cast<ResizableTextAnnotation*>(f.scene.annotations()._annotation_item_by_id("t"));
    // Gives the stack one step that concerns x only, so undoing it says nothing about the text.
    f.scene.annotations()._persist_annotation("t", Json{{"x", 30.0}});
    t->focus_editor();
    QVERIFY(t->is_editing());
    t->editor()->setPlainText(QStringLiteral("typed"));
    f.stack.undo();
    QVERIFY(!t->is_editing());
    // Still one step and now at index 0: it was undone and can be redone, and the typed text added
    // none.
    QCOMPARE(f.stack.count(), 1);
    QCOMPARE(f.stack.index(), 0);
    QCOMPARE(t->scene_rect().x(), 0.0);
    QCOMPARE(QString::fromStdString(f.state.get_canvas_annotation("t")->value("text", "")),
             QStringLiteral("typed"));
    QCOMPARE(t->text(), QStringLiteral("typed"));
    f.stack.redo();
    QCOMPARE(f.stack.index(), 1);
    // The redo puts x back to 30, which would be impossible if ending the edit had cut the stack.
    QCOMPARE(t->scene_rect().x(), 30.0);
}

void AnnotationsTest::deleting_a_box_in_editing_keeps_its_text() {
    CanvasFixture f;
    f.load(project_with_annotations(Json::array({text_entry("t", 0, 0, 120, 60, "one")})));
    ActiveView shown(f.scene);
    auto* t =
        static_cast<ResizableTextAnnotation*>(f.scene.annotations()._annotation_item_by_id("t"));
    t->focus_editor();
    t->editor()->setPlainText(QStringLiteral("typed"));
    // As the window deletes a selected box: its edit ends first, as no step of its own.
    f.scene.annotations().finish_annotation_editing({"t"});
    f.stack.push(new DeleteCanvasAnnotationsCommand(&f.state, {"t"}));
    // Only the deletion is on the stack. The typed text was stored before it, so the command saves
    // the entry with the new text.
    QCOMPARE(f.stack.count(), 1);
    QVERIFY(f.scene.annotations()._annotation_items().empty());
    // Lets anything still queued by the closed editor run while its box is gone.
    QCoreApplication::processEvents();
    f.stack.undo();
    // The undo builds a new item, so the earlier pointer must not be used again.
    auto* back =
        static_cast<ResizableTextAnnotation*>(f.scene.annotations()._annotation_item_by_id("t"));
    QVERIFY(back);
    QCOMPARE(back->text(), QStringLiteral("typed"));
    QVERIFY(!back->is_editing());
}

// The size the fit must give: one pixel down at a time from the start, each trial measured in
// a fresh document.
int stepped_down_font_px(const QString& text, double inner_width, double inner_height) {
    // The same 4 units are taken off both directions, and the result is at least 1, so a tiny box
    // still gives a usable text width.
    const int width = std::max(1, int(inner_width) - 4);
    const int height = std::max(1, int(inner_height) - 4);
    // Starts from the item's own largest size for the box. Blank text has nothing to fit and keeps
    // that size.
    int px = ResizableTextAnnotation::_target_font_px(inner_width, inner_height);
    if (text.trimmed().isEmpty()) return px;
    auto fits = [&](int size) {
        QTextDocument document;
        QFont font(QFont().family());
        font.setPixelSize(size);
        document.setDefaultFont(font);
        document.setTextWidth(width);
        document.setPlainText(text);
        // Half a pixel of slack keeps fractional layout heights from rejecting a size that fits.
        return document.size().height() <= height + 0.5 && document.size().width() <= width + 0.5;
    };
    while (px > TEXT_MIN_FONT_PX && !fits(px)) --px;
    return px;
}

void AnnotationsTest::font_fit_data() {
    QTest::addColumn<QSizeF>("box");
    QTest::addColumn<QString>("text");
    // -1: whatever stepping down gives.
    QTest::addColumn<int>("expected");
    // The share is taken of the inner rectangle, not of the whole box: 0.52 of 100 would be 52,
    // while the area inside the margins gives 45.
    QTest::newRow("empty box: 0.52 of the shorter side") << QSizeF(200, 100) << QString() << 45;
    QTest::newRow("blank text keeps the start")
        << QSizeF(200, 100) << QStringLiteral("  \n ") << 45;
    QTest::newRow("large box stops at 96") << QSizeF(1000, 1000) << QStringLiteral("Hi") << 96;
    // The smallest size is 6, even where no text could fit.
    QTest::newRow("1 x 1 box") << QSizeF(1, 1) << QStringLiteral("x") << 6;
    QTest::newRow("short word") << QSizeF(200, 100) << QStringLiteral("Hi") << -1;
    QTest::newRow("sentence wraps")
        << QSizeF(240, 120) << QStringLiteral("The quick brown fox jumps over the lazy dog") << -1;
    QTest::newRow("several lines")
        << QSizeF(160, 200) << QStringLiteral("one\ntwo\nthree\nfour") << -1;
    QTest::newRow("long word shrinks to 6") << QSizeF(60, 40) << QString(60, QLatin1Char('W')) << 6;
    // Far more text than the box can hold at any size, so the fit has to end at the lower limit.
    QTest::newRow("100,000 characters")
        << QSizeF(200, 100) << QStringLiteral("word ").repeated(20000) << 6;
}

void AnnotationsTest::font_fit() {
    QFETCH(QSizeF, box);
    QFETCH(QString, text);
    QFETCH(int, expected);
    // The item stands alone without a scene, and no function to report edits is given, as the fit
    // needs neither.
    ResizableTextAnnotation item(QRectF(QPointF(0, 0), box), "t", "List_1", text, {});
    const QRectF inner = item._inner_rect();
    const int want =
        expected >= 0 ? expected : stepped_down_font_px(text, inner.width(), inner.height());
    // A computed size at either limit would prove little, since clamping alone could give it. The
    // rows marked -1 must therefore land strictly between the limits.
    if (expected < 0) QVERIFY(want > TEXT_MIN_FONT_PX && want < TEXT_MAX_FONT_PX);
    QCOMPARE(item.font_px(), want);
    // The fitting function, the item and the font set in its editor must agree, so what is
    // measured is also what is displayed.
    QCOMPARE(ResizableTextAnnotation::fitted_font_px(text, QFont().family(), inner.width(),
                                                     inner.height()),
             want);
    QCOMPARE(item.editor()->document()->defaultFont().pixelSize(), want);
    if (text.startsWith(QStringLiteral("WWW"))) {
        // At the least size the word breaks inside itself.
        item.editor()->document()->adjustSize();
        // More than two lines' worth of height at 6 pixels means that the single word was broken
        // over several lines.
        QVERIFY(item.editor()
                    ->document()
                    ->documentLayout()
                    ->blockBoundingRect(item.editor()->document()->firstBlock())
                    .height() > 2 * 6);
    }
}

void AnnotationsTest::text_is_stored_only_when_changed() {
    CanvasFixture f;
    f.load(project_with_annotations(Json::array({text_entry("t", 0, 0, 200, 100, "one")})));
    ActiveView shown(f.scene);
    auto* t =
        static_cast<ResizableTextAnnotation*>(f.scene.annotations()._annotation_item_by_id("t"));
    const double z = t->zValue();
    QCOMPARE(z, -1.25);

    t->focus_editor();
    QVERIFY(t->is_editing() && t->isSelected() && t->proxy()->isVisible());
    // The box is raised while it is edited, and its own height has to return afterwards, or the
    // order of the layers would change with each edit.
    QCOMPARE(t->zValue(), TEXT_EDIT_Z);
    // Escape in the editor ends the edit; nothing changed, so nothing is stored.
    QTest::keyClick(t->editor(), Qt::Key_Escape);
    QVERIFY(!t->is_editing() && !t->proxy()->isVisible());
    QCOMPARE(t->zValue(), z);
    QCOMPARE(f.stack.count(), 0);

    // Replacing the text keeps an edit going and stores nothing by itself.
    t->focus_editor();
    // The new text enters the open editor, but storing waits until the edit ends, so the stack
    // stays empty.
    t->apply_text(QStringLiteral("two"));
    QVERIFY(t->is_editing());
    QCOMPARE(t->text(), QStringLiteral("two"));
    QCOMPARE(f.stack.count(), 0);
    QTest::keyClicks(t->editor(), QStringLiteral("!"));
    QTest::keyClick(t->editor(), Qt::Key_Escape);
    QCOMPARE(undo_texts(f.stack), QStringLiteral("Edit Annotation"));
    const QString stored =
        QString::fromStdString(f.state.get_canvas_annotation("t")->value("text", ""));
    // Only the length and the presence of the mark are checked, because where the caret stands
    // after the text was replaced is left open.
    QVERIFY2(stored.contains('!') && stored.size() == 4, qPrintable(stored));
    // Ending an edit again stores nothing more.
    t->stop_editing();
    QCOMPARE(f.stack.count(), 1);
    // Goes back to "one" and not to "two": the replacement and the typing belong to the same edit
    // and so to one step.
    f.stack.undo();
    QCOMPARE(t->text(), QStringLiteral("one"));

    // The item itself reports nothing for an edit that changed nothing.
    QStringList reported;
    // Built without scene or document, with a function that collects the reports, so this checks
    // the item's own comparison and not the one made before storing.
    ResizableTextAnnotation alone(
        QRectF(0, 0, 100, 50), "x", "List_1", QStringLiteral("same"),
        [&](const std::string&, const Json& updates) { reported << compact(updates); });
    alone.focus_editor();
    alone.stop_editing();
    QVERIFY(reported.isEmpty());
    alone.focus_editor();
    alone.editor()->setPlainText(QStringLiteral("other"));
    alone.stop_editing();
    // The second call finds no edit in progress, so the list must still hold a single report.
    alone.stop_editing();
    QCOMPARE(reported, QStringList{QStringLiteral(R"({"text":"other"})")});
}

void AnnotationsTest::click_in_the_body_edits_and_a_drag_moves() {
    CanvasFixture f;
    f.load(project_with_annotations(Json::array({text_entry("t", 100, 100, 200, 100, "abc")})));
    ActiveView shown(f.scene);
    auto* t =
        static_cast<ResizableTextAnnotation*>(f.scene.annotations()._annotation_item_by_id("t"));
    QWidget* viewport = shown.view.viewport();

    // A press and a drag of 4 units is still a click: editing starts after the release.
    QTest::mousePress(viewport, Qt::LeftButton, {}, shown.at(QPointF(200, 150)));
    // The press selects at once but does not open the editor, since it may still turn into a drag.
    QVERIFY(t->isSelected());
    QVERIFY(!t->is_editing());
    t->setFlag(QGraphicsItem::ItemIsMovable, false);  // the 4 units must not move the box
    QTest::mouseMove(viewport, shown.at(QPointF(204, 150)));
    QTest::mouseRelease(viewport, Qt::LeftButton, {}, shown.at(QPointF(204, 150)));
    // Exactly 4 units still counts as a click, so the release opens the editor.
    QVERIFY(t->is_editing());
    QCOMPARE(f.stack.count(), 0);
    t->setFlag(QGraphicsItem::ItemIsMovable, true);
    QTest::keyClick(t->editor(), Qt::Key_Escape);

    // Beyond 4 units the press is a drag: the box moves, one step with the five fields.
    shown.drag(QPointF(200, 150), QPointF(230, 170));
    QVERIFY(!t->is_editing());
    // The box moves by the full 30 and 20 of the drag; the first 4 units are not lost.
    QCOMPARE(t->scene_rect(), QRectF(130, 120, 200, 100));
    QCOMPARE(undo_texts(f.stack), QStringLiteral("Edit Annotation"));
    // The five fields are written over the old ones in their places, so the key order is
    // unchanged. The numbers come out as doubles, 130.0 and not 130.
    QCOMPARE(compact(*f.state.get_canvas_annotation("t")),
             QStringLiteral(R"({"id":"t","kind":"text","sheet":"List_1","x":130.0,"y":120.0,)"
                            R"("w":200.0,"h":100.0,"text":"abc"})"));
    f.stack.undo();
    QCOMPARE(t->scene_rect(), QRectF(100, 100, 200, 100));
}

void AnnotationsTest::border_press_and_resize_of_a_box() {
    CanvasFixture f;
    f.load(project_with_annotations(Json::array({text_entry("t", 0, 0, 200, 100, "abc")})));
    ActiveView shown(f.scene);
    auto* t =
        static_cast<ResizableTextAnnotation*>(f.scene.annotations()._annotation_item_by_id("t"));
    QWidget* viewport = shown.view.viewport();

    // A press on the border band of a box in editing ends the edit and stores the text.
    t->focus_editor();
    QTest::keyClicks(t->editor(), QStringLiteral("d"));
    // Two units from the left edge lies on the border and outside the editor, so the press goes to
    // the box itself. It ends the edit and leaves the box selected for the corner drag below.
    QTest::mouseClick(viewport, Qt::LeftButton, {}, shown.at(QPointF(2, 50)));
    QVERIFY(!t->is_editing());
    QVERIFY(t->isSelected());
    QCOMPARE(undo_texts(f.stack), QStringLiteral("Edit Annotation"));
    // Read from the item because the position of the typed letter is not fixed; the length of 3 +
    // 1 shows that it arrived.
    const QString typed = t->text();
    QCOMPARE(typed.size(), 4);

    // A corner drag of the selected box: one step holding x, y, w, h and the text.
    const int before_px = t->font_px();
    shown.drag(QPointF(200, 100), QPointF(400, 300));
    QCOMPARE(t->scene_rect(), QRectF(0, 0, 400, 300));
    // The font is fitted again to the larger box. The undo below must bring back the old font size
    // together with the old rectangle.
    QVERIFY(t->font_px() > before_px);
    QCOMPARE(undo_texts(f.stack), QStringLiteral("Edit Annotation,Edit Annotation"));
    const Json stored = *f.state.get_canvas_annotation("t");
    QCOMPARE(stored.value("w", 0.0), 400.0);
    QCOMPARE(stored.value("h", 0.0), 300.0);
    // The resize step carries the text along, so it must hold the typed version and not the one
    // that was loaded.
    QCOMPARE(QString::fromStdString(stored.value("text", "")), typed);
    f.stack.undo();
    QCOMPARE(t->scene_rect(), QRectF(0, 0, 200, 100));
    QCOMPARE(t->font_px(), before_px);
}

void AnnotationsTest::focus_loss_ends_the_edit_after_events() {
    CanvasFixture f;
    f.load(project_with_annotations(Json::array({text_entry("t", 0, 0, 200, 100, "abc")})));
    ActiveView shown(f.scene);
    auto* t =
        static_cast<ResizableTextAnnotation*>(f.scene.annotations()._annotation_item_by_id("t"));
    // A separate window, so the focus leaves the whole view and does not just move within the
    // scene.
    QLineEdit elsewhere;
    elsewhere.show();
    t->focus_editor();
    QTest::keyClicks(t->editor(), QStringLiteral("x"));
    elsewhere.activateWindow();
    elsewhere.setFocus();
    // Focus changes between windows go through the window system and take time, so the test waits
    // up to two seconds before it looks at the editor.
    QVERIFY(QTest::qWaitFor([&] { return QApplication::focusWidget() == &elsewhere; }, 2000));
    // The check runs once the focus change has been processed.
    QTRY_VERIFY_WITH_TIMEOUT(!t->is_editing(), 2000);
    // Losing the focus stores the typed letter as one step, just like ending the edit with Escape.
    QCOMPARE(undo_texts(f.stack), QStringLiteral("Edit Annotation"));
}

// Creates the application object that widgets and fonts need, then runs the slots. The class is
// defined in this source file, so its generated moc code has to be included after it.
QTEST_MAIN(AnnotationsTest)
#include "tst_annotations.moc"
