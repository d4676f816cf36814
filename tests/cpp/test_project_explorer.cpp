// The project explorer on a display of 1280 x 800, driven by mouse clicks on the rows and keys
// typed into the in-place editor: the rows of awkward snapshots, expansion across rebuilds, the
// highlights, clicks and double clicks by row and column, renaming, the Logic row's menu, and a
// listener that rebuilds the tree from every signal.

#include <malloc.h>

#include <QApplication>
#include <QHeaderView>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QtTest>
#include <functional>
#include <memory>

#include "qt_test_support.hpp"
#include "ui/left_library.hpp"

using namespace orvs;

namespace {

using Blocks = QList<QPair<QString, QString>>;

// Builds one document's state from plain values. The block map is keyed by sheet name and is not
// checked against the list of sheets, so a test can give blocks to a sheet that is not listed, or
// leave a listed sheet without blocks by omitting its key.
ExplorerProjectSnapshot snapshot(const QString& doc_id, const QString& title, bool active,
                                 bool dirty, const QStringList& sheets, const QString& active_sheet,
                                 const QMap<QString, Blocks>& nodes = {}) {
    ExplorerProjectSnapshot s;
    s.doc_id = doc_id;
    s.title = title;
    s.is_active = active;
    s.is_dirty = dirty;
    s.sheet_names = sheets;
    s.active_sheet_name = active_sheet;
    s.nodes_by_sheet = nodes;
    return s;
}

// Two documents: A active with two sheets, B with one.
std::vector<ExplorerProjectSnapshot> two_documents() {
    // Doc B is dirty, and the tree marks that with a star, so the tests reach its heading as "Doc
    // B*" and never as "Doc B". The node ids differ across both documents, which lets a recorded
    // id alone tell which block was hit.
    return {snapshot("dA", "Doc A", true, false, {"S1", "S2"}, "S1",
                     {{"S1", {{"n1", "Pump"}, {"n2", "Valve"}}}, {"S2", {{"n3", "Motor"}}}}),
            snapshot("dB", "Doc B", false, true, {"T"}, "T", {{"T", {{"n4", "Lamp"}}}})};
}

// Both cells must carry the active background, since a row coloured in its name column alone would
// look broken on screen. The colours are compared with the fixed constants, unlike those of a
// heading, which come from the palette.
bool is_active_sheet_row(const QTreeWidgetItem* row) {
    return row->background(0).color() == QColor(_SHEET_ACTIVE_BG) &&
           row->background(1).color() == QColor(_SHEET_ACTIVE_BG) &&
           row->foreground(0).color() == QColor(_SHEET_ACTIVE_TEXT);
}

// Samples the background of column 0 and the text colour of column 1, so one check touches both
// cells of the heading. The expected colours are read from the tree's own palette and therefore
// hold under any desktop theme.
bool is_highlighted_heading(const QTreeWidget* tree, const QTreeWidgetItem* row) {
    return row->background(0).color() == tree->palette().color(QPalette::Highlight) &&
           row->foreground(1).color() == tree->palette().color(QPalette::HighlightedText);
}

// The whole tree as text: "+" expanded, "-" collapsed (rows with children), the highlights, the
// cross's tool tip and the document id.
QStringList dump(const ProjectTree* tree) {
    // The walk is depth first, parent before children, so the lines come in the order of a fully
    // opened tree. Collapsed rows are walked too, which lets a test see the state kept inside a
    // closed document. The lambda is held in a std::function because it has to call itself by
    // name.
    QStringList lines;
    std::function<void(const QTreeWidgetItem*, int)> walk = [&](const QTreeWidgetItem* row,
                                                                int depth) {
        QString line = QString(depth * 2, QLatin1Char(' ')) + row->text(0);
        line.replace(QLatin1Char('\n'), QStringLiteral("\\n"));
        // A row without children gets no mark at all, whatever its expansion flag says. That is
        // why the Blocks row of an empty sheet appears bare in the expected lists.
        if (row->childCount() > 0) line += row->isExpanded() ? " +" : " -";
        if (!row->toolTip(1).isEmpty()) line += " (x " + row->toolTip(1) + ")";
        if (row->type() == ProjectTree::SHEET_ROW && is_active_sheet_row(row)) line += " [active]";
        if (row->type() == ProjectTree::HEADING_ROW && is_highlighted_heading(tree, row)) {
            line += " [current]";
        }
        if (row->type() == ProjectTree::HEADING_ROW)
            line += " @" + row->data(0, ROLE_DOC_ID).toString();
        if (row->type() == ProjectTree::BLOCK_ROW)
            line += " #" + row->data(0, ROLE_NODE_ID).toString();
        lines << line;
        for (int i = 0; i < row->childCount(); ++i) walk(row->child(i), depth + 1);
    };
    for (int i = 0; i < tree->topLevelItemCount(); ++i) walk(tree->topLevelItem(i), 0);
    return lines;
}

// The row reached by its texts from the top level.
QTreeWidgetItem* row_at(const ProjectTree* tree, const QStringList& path) {
    // Null stands for the invisible root, so the first text is looked up among the top level rows
    // and the later ones among the children of the row found before. Texts must match exactly,
    // star and blanks included. With equal siblings the first one wins, and a text that is not
    // found gives null, as does an empty path.
    QTreeWidgetItem* found = nullptr;
    for (const QString& text : path) {
        const int count = found == nullptr ? tree->topLevelItemCount() : found->childCount();
        QTreeWidgetItem* next = nullptr;
        for (int i = 0; i < count && next == nullptr; ++i) {
            QTreeWidgetItem* candidate = found == nullptr ? tree->topLevelItem(i) : found->child(i);
            if (candidate->text(0) == text) next = candidate;
        }
        if (next == nullptr) return nullptr;
        found = next;
    }
    return found;
}

// Gives a point in viewport coordinates. Scrolling comes first because the row's rectangle depends
// on the scroll position. The rectangle supplies just the height; x is taken from the header
// section, so a cross column 30 wide is hit 15 pixels right of its left edge. The row's parents
// must be expanded, or there is no visible rectangle to aim at.
QPoint cell_centre(ProjectTree* tree, QTreeWidgetItem* row, int column) {
    tree->scrollToItem(row);
    const QRect rect = tree->visualItemRect(row);
    const QHeaderView* header = tree->header();
    const int x = header->sectionViewportPosition(column) + header->sectionSize(column) / 2;
    return {x, rect.center().y()};
}

void click(ProjectTree* tree, const QStringList& path, int column) {
    QTreeWidgetItem* row = row_at(tree, path);
    // A failed check here returns from this helper alone. It marks the test as failed, but the
    // calling test goes on with its next line. The same holds for the other helpers that verify
    // their row.
    QVERIFY2(row != nullptr, qPrintable(path.join('/')));
    // The event goes to the viewport, because that is the widget of an item view that receives the
    // mouse, and the point is in its coordinates.
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, cell_centre(tree, row, column));
}

void double_click(ProjectTree* tree, const QStringList& path, int column) {
    QTreeWidgetItem* row = row_at(tree, path);
    QVERIFY2(row != nullptr, qPrintable(path.join('/')));
    // The point is worked out once and used for both presses. A listener may rebuild the tree
    // between them, which destroys the row behind the pointer; the point still hits the new row in
    // the same place, so the row must not be used after the first click.
    const QPoint at = cell_centre(tree, row, column);
    // The first click's signals arrive before the second press, as between a user's two presses.
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, at);
    // If the queue cannot be emptied the helper returns here, and the second press is never sent.
    QVERIFY(orvs_test::deliver_posted_events());
    QTest::mouseDClick(tree->viewport(), Qt::LeftButton, {}, at);
    // Ends the second press, so that the view is not left with the button held down when the next
    // action starts.
    QTest::mouseRelease(tree->viewport(), Qt::LeftButton, {}, at);
}

// A click on the row's expand mark.
void click_branch(ProjectTree* tree, const QStringList& path) {
    QTreeWidgetItem* row = row_at(tree, path);
    QVERIFY2(row != nullptr, qPrintable(path.join('/')));
    tree->scrollToItem(row);
    // The expand mark is drawn in the indentation left of the row's own rectangle. Half an
    // indentation to the left is its middle: with the indentation of 14 that is 7 pixels before
    // the rectangle starts.
    const QRect rect = tree->visualItemRect(row);
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {},
                      QPoint(rect.left() - tree->indentation() / 2, rect.center().y()));
}

// Every signal of the tree as "name(arguments)", in order.
struct Recorder {
    // Holds everything noted since construction and is never emptied, so a later comparison in the
    // same test includes the earlier signals again.
    QStringList seen;
    // The connections last as long as the tree and hold this object's address. A recorder must
    // therefore not be copied or moved, and has to be alive whenever the tree emits. Signals sent
    // before it was made are not seen, which tests use to leave out the clicks of their
    // preparation.
    explicit Recorder(ProjectTree* tree, const std::function<void()>& after = {}) {
        const auto note = [this, after](const QString& line) {
            // The line is stored before the callback runs, since the callback may rebuild the
            // tree. The order in the list is thus the order of the signals, even if the callback
            // sets off more of them.
            seen << line;
            if (after) after();
        };
        QObject::connect(tree, &ProjectTree::sheet_renamed, tree,
                         [note](const QString& d, const QString& o, const QString& n) {
                             // All arguments are passed in one call, which replaces the markers in
                             // a single pass. A name that itself contains "%1" is then kept as it
                             // is, where chained calls would replace it again.
                             note(QStringLiteral("renamed(%1,%2,%3)").arg(d, o, n));
                         });
        QObject::connect(tree, &ProjectTree::add_sheet_requested, tree, [note](const QString& d) {
            note(QStringLiteral("add_sheet(%1)").arg(d));
        });
        QObject::connect(tree, &ProjectTree::active_sheet_changed, tree,
                         [note](const QString& d, const QString& s) {
                             note(QStringLiteral("sheet(%1,%2)").arg(d, s));
                         });
        QObject::connect(tree, &ProjectTree::explorer_block_clicked, tree,
                         [note](const QString& d, const QString& n) {
                             note(QStringLiteral("block(%1,%2)").arg(d, n));
                         });
        QObject::connect(tree, &ProjectTree::explorer_block_double_clicked, tree,
                         [note](const QString& d, const QString& n) {
                             note(QStringLiteral("block_double(%1,%2)").arg(d, n));
                         });
        QObject::connect(tree, &ProjectTree::sheet_delete_requested, tree,
                         [note](const QString& d, const QString& s) {
                             note(QStringLiteral("delete_sheet(%1,%2)").arg(d, s));
                         });
        QObject::connect(tree, &ProjectTree::project_selected, tree,
                         [note](const QString& d) { note(QStringLiteral("select(%1)").arg(d)); });
        QObject::connect(tree, &ProjectTree::project_close_requested, tree,
                         [note](const QString& d) { note(QStringLiteral("close(%1)").arg(d)); });
    }
    // What arrived once everything posted so far has been delivered: the tree emits each
    // signal one turn of the event loop after its cause, and an editor's Return commits one
    // turn after the key.
    QStringList settled() {
        // A queue that does not empty yields a text that none of the expected lists contains, so
        // the caller's comparison fails and shows the cause instead of an incomplete list.
        if (!orvs_test::deliver_posted_events()) return {QStringLiteral("(event loop stuck)")};
        return seen;
    }
};

// Waits for a popup menu, notes its entries and clicks the one named, or closes it.
struct MenuAnswer {
    // The texts of the menu's actions in menu order. It stays empty if no menu was seen.
    QStringList entries;
    bool shown = false;
    // The timer deletes itself after answering or after its deadline. The guarded pointer turns
    // null at that point, so stopping the watch late does nothing.
    QPointer<QTimer> watch;
    // Stops watching: a menu opens, if at all, before the right click's handler returns.
    void stop() const {
        if (!watch) return;
        watch->stop();
        watch->deleteLater();
    }
};
// Must be called before the right click: the menu runs its own event loop inside the click's
// handler, so the test cannot act until the menu has closed, and just a timer that fires in that
// inner loop can answer it. The result is shared between the caller and the timer's handler, so it
// stays valid whichever of them goes first.
std::shared_ptr<MenuAnswer> answer_next_menu(const QString& choose,
                                             int timeout_ms = orvs_test::WAIT_CAP_MS) {
    auto answer = std::make_shared<MenuAnswer>();
    auto* timer = new QTimer(qApp);
    answer->watch = timer;
    auto deadline = std::make_shared<QDeadlineTimer>(timeout_ms);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, answer, choose, deadline] {
        // Another kind of popup is treated like none, as is a menu that is not visible yet. In
        // both cases the next tick looks again.
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (menu == nullptr || !menu->isVisible()) {
            // The deadline is looked at just when there is no menu to answer, so a menu found on a
            // late tick is still handled. Without a deadline an unanswered watch would stay around
            // and might answer a menu of a later test.
            if (deadline->hasExpired()) {
                timer->stop();
                timer->deleteLater();
            }
            return;
        }
        // The timer is stopped before the menu is touched, because the click below can run further
        // events and another tick would note the entries twice. It is deleted later rather than
        // now, since this code runs in its own handler.
        timer->stop();
        timer->deleteLater();
        answer->shown = true;
        // The entry is chosen by its exact text. The loop does not stop at a match, as the list of
        // entries has to be complete for the comparison.
        QAction* chosen = nullptr;
        for (QAction* action : menu->actions()) {
            answer->entries << action->text();
            if (action->text() == choose) chosen = action;
        }
        if (chosen != nullptr) {
            // A real click at the entry's place, so the menu itself triggers the action and
            // closes, as it would for a user.
            QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(chosen).center());
        } else {
            // Without a matching entry the menu has to be closed here. Its event loop would
            // otherwise keep the right click's handler, and with it the test, from returning.
            menu->close();
        }
    });
    timer->start(20);
    return answer;
}

void right_click(ProjectTree* tree, const QStringList& path) {
    QTreeWidgetItem* row = row_at(tree, path);
    QVERIFY2(row != nullptr, qPrintable(path.join('/')));
    const QPoint at = cell_centre(tree, row, 0);
    // The context menu event is built by hand, as the simulated mouse clicks do not produce one.
    // It carries the point twice, in viewport and in screen coordinates: the first finds the row,
    // the second is where a menu would be placed. Sending it directly means that this returns when
    // the handler has returned.
    QContextMenuEvent event(QContextMenuEvent::Mouse, at, tree->viewport()->mapToGlobal(at));
    QApplication::sendEvent(tree->viewport(), &event);
}

// The in-place editor of a sheet name, once it is up.
QLineEdit* open_editor(const ProjectTree* tree) {
    QLineEdit* editor = nullptr;
    const bool opened = QTest::qWaitFor(
        [&] {
            // Hidden editors are passed over: a view deletes a closed editor later, so one from an
            // earlier edit may still be among the children. The list is searched anew on each poll
            // until a visible one is found.
            for (QLineEdit* candidate : tree->viewport()->findChildren<QLineEdit*>()) {
                if (candidate->isVisible()) editor = candidate;
            }
            return editor != nullptr;
        },
        orvs_test::WAIT_CAP_MS);
    // The view selects the editor's text and gives it the focus once it is up.
    return opened && orvs_test::deliver_posted_events() ? editor : nullptr;
}

}  // namespace

// Each test function builds its own panel with show_panel, acts on the tree through the helpers
// above and compares recorded signals or the dumped rows. A slot whose name ends in _data supplies
// the rows for the test of the same name, and cleanup runs after every such row, so no expansion
// state or open editor passes from one case to the next.
class ProjectExplorerTest : public QObject {
    Q_OBJECT

    std::unique_ptr<LeftLibraryPanel> panel_;
    // Borrowed from the panel, which owns the tree. It is set by show_panel and valid until the
    // panel is reset.
    ProjectTree* tree_ = nullptr;

    void show_panel(const std::vector<ExplorerProjectSnapshot>& snapshots,
                    const QString& language = QStringLiteral("ru")) {
        panel_ = std::make_unique<LeftLibraryPanel>();
        // The language is set before the snapshots go in, because existing rows keep their old
        // labels until the next rebuild. The default is Russian, hence the Russian row names in
        // most paths.
        panel_->set_language(language);
        tree_ = panel_->project_tree;
        panel_->resize(420, 760);
        panel_->move(0, 0);
        panel_->show();
        panel_->activateWindow();
        // The editor needs the keyboard focus, which a window gets when it is active. If that does
        // not happen in time, the function returns here and the tree stays empty.
        QVERIFY(QTest::qWaitForWindowActive(panel_.get()));
        // Checks the panel's own setting before the next line changes it for the tests; afterwards
        // it could no longer be seen.
        QVERIFY(tree_->isAnimated());
        // Row positions are read right after each click, so rows must not be sliding.
        tree_->setAnimated(false);
        panel_->update_open_projects_tree(snapshots);
    }

    int active_sheet_rows() const {
        int count = 0;
        // The iterator visits rows of all documents, inside collapsed parents too, so a stale
        // highlight on a hidden row is counted as well.
        for (QTreeWidgetItemIterator it(tree_); *it; ++it) {
            if ((*it)->type() == ProjectTree::SHEET_ROW && is_active_sheet_row(*it)) ++count;
        }
        return count;
    }

private slots:
    void cleanup() {
        panel_.reset();
        // The tree went with the panel, so the borrowed pointer is cleared along with it.
        tree_ = nullptr;
    }

    void tree_of_awkward_snapshots_data() {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("ru") << "ru"
                            << QStringList{
                                   "Alpha* + (x Закрыть проект) [current] @d1",
                                   "  Логика +",
                                   "    Main + (x Удалить лист) [active]",
                                   "      Блоки -",
                                   "        <b>Pump</b> #n1",
                                   "        line 1\\nline 2 #n2",
                                   "    Second + (x Удалить лист)",
                                   "      Блоки -",
                                   "        X #n3",
                                   "    List_1 + (x Удалить лист)",
                                   "      Блоки",
                                   "    Main + (x Удалить лист)",
                                   "      Блоки -",
                                   "        <b>Pump</b> #n1",
                                   "        line 1\\nline 2 #n2",
                                   "Проект + (x Закрыть проект) @d2",
                                   "  Логика +",
                                   "    List_1 + (x Удалить лист)",
                                   "      Блоки -",
                                   "        Y #n4",
                                   "Dup + (x Закрыть проект) [current] @d1",
                                   "  Логика +",
                                   "    S + (x Удалить лист)",
                                   "      Блоки",
                               };
        // The same tree as the Russian case. The labels, the tool tips and the title given to an
        // untitled document change with the language; List_1, the name given to a blank sheet,
        // does not.
        QTest::newRow("en") << "en"
                            << QStringList{
                                   "Alpha* + (x Close project) [current] @d1",
                                   "  Logic +",
                                   "    Main + (x Delete sheet) [active]",
                                   "      Blocks -",
                                   "        <b>Pump</b> #n1",
                                   "        line 1\\nline 2 #n2",
                                   "    Second + (x Delete sheet)",
                                   "      Blocks -",
                                   "        X #n3",
                                   "    List_1 + (x Delete sheet)",
                                   "      Blocks",
                                   "    Main + (x Delete sheet)",
                                   "      Blocks -",
                                   "        <b>Pump</b> #n1",
                                   "        line 1\\nline 2 #n2",
                                   "Project + (x Close project) @d2",
                                   "  Logic +",
                                   "    List_1 + (x Delete sheet)",
                                   "      Blocks -",
                                   "        Y #n4",
                                   "Dup + (x Close project) [current] @d1",
                                   "  Logic +",
                                   "    S + (x Delete sheet)",
                                   "      Blocks",
                               };
    }
    // Repeated and blank sheet names, an active sheet that is not listed, blocks of a sheet that
    // is not listed, no sheets at all, an empty title, markup and line breaks in titles, and two
    // snapshots of one document id.
    void tree_of_awkward_snapshots() {
        QFETCH(QString, language);
        QFETCH(QStringList, expected);
        // Starts with an empty panel and then calls the tree directly, so that the language
        // reaches the tree as an argument of the rebuild.
        show_panel({}, language);
        const Blocks main{{"n1", "<b>Pump</b>"}, {"n2", "line 1\nline 2"}};
        // How the input becomes the expected rows: the blank third name turns into List_1, "
        // Second  " is shown trimmed yet keeps its block X, and Ghost gets no row. The active
        // sheet Nope does not exist, so the first Main is highlighted, but not the second. The
        // document without sheets gets one List_1 holding Y. Both headings with the id d1 are
        // marked current, while the sheet S of the second stays plain.
        tree_->rebuild_multi(
            {snapshot("d1", "Alpha", true, true, {"Main", "  Second  ", " ", "Main"}, "Nope",
                      {{"Main", main}, {"  Second  ", {{"n3", "X"}}}, {"Ghost", {{"n9", "H"}}}}),
             snapshot("d2", "", false, false, {}, "", {{"List_1", {{"n4", "Y"}}}}),
             snapshot("d1", "Dup", false, false, {"S"}, "S")},
            language);
        QCOMPARE(dump(tree_), expected);
        QCOMPARE(tree_->columnCount(), 2);
        QVERIFY(tree_->isHeaderHidden());
        QCOMPARE(tree_->columnWidth(1), 30);
        QCOMPARE(tree_->indentation(), 14);
        QCOMPARE(tree_->objectName(), QStringLiteral("projectTree"));
        QCOMPARE(tree_->dragDropMode(), QAbstractItemView::NoDragDrop);
        QCOMPARE(tree_->topLevelItem(0)->sizeHint(1), QSize(28, 22));

        // A very long title holding markup and a line break is kept as typed.
        const QString long_title = QString(100000, QLatin1Char('x')) + "<i>\n</i>";
        tree_->rebuild_multi({snapshot("d3", long_title, true, false, {"S"}, "S")}, language);
        QCOMPARE(tree_->topLevelItem(0)->text(0), long_title);
        // An empty list of documents must remove all rows, including the long one from the step
        // before.
        tree_->rebuild_multi({}, language);
        QCOMPARE(tree_->topLevelItemCount(), 0);
    }

    // The active document is shown expanded with its Blocks rows as they were; every other
    // document keeps its state; a new document is expanded except its Blocks rows.
    void expansion_survives_rebuilds() {
        show_panel(two_documents());
        // The inner rows are opened before the headings are closed, because a row inside a closed
        // heading cannot be clicked. Afterwards both headings are closed while S1 and T still have
        // open Blocks rows, which is the state the next rebuild has to carry over.
        double_click(tree_, {"Doc A", "Логика", "S1", "Блоки"}, 0);
        double_click(tree_, {"Doc B*", "Логика", "T", "Блоки"}, 0);
        double_click(tree_, {"Doc B*"}, 0);
        double_click(tree_, {"Doc A"}, 0);
        QVERIFY(!row_at(tree_, {"Doc A"})->isExpanded());
        QVERIFY(!row_at(tree_, {"Doc B*"})->isExpanded());

        std::vector<ExplorerProjectSnapshot> three = two_documents();
        three.push_back(snapshot("dC", "Doc C", false, false, {"U"}, "U", {{"U", {{"n5", "Z"}}}}));
        panel_->update_open_projects_tree(three);
        // Doc A is opened again because it is active, with the Blocks of S1 open as the user left
        // them. Doc B stays closed, yet its inner rows keep their state. Doc C was not in the tree
        // before and gets the default: all open but Blocks.
        QCOMPARE(dump(tree_), (QStringList{
                                  "Doc A + (x Закрыть проект) [current] @dA",
                                  "  Логика +",
                                  "    S1 + (x Удалить лист) [active]",
                                  "      Блоки +",
                                  "        Pump #n1",
                                  "        Valve #n2",
                                  "    S2 + (x Удалить лист)",
                                  "      Блоки -",
                                  "        Motor #n3",
                                  "Doc B* - (x Закрыть проект) @dB",
                                  "  Логика +",
                                  "    T + (x Удалить лист)",
                                  "      Блоки +",
                                  "        Lamp #n4",
                                  "Doc C + (x Закрыть проект) @dC",
                                  "  Логика +",
                                  "    U + (x Удалить лист)",
                                  "      Блоки -",
                                  "        Z #n5",
                              }));
        // The active document's rows open again; another document's keep their state.
        click_branch(tree_, {"Doc A", "Логика", "S2"});
        // S2 is closed by its expand mark, since a double click on a sheet's name starts an edit
        // instead of collapsing the row.
        QVERIFY(!row_at(tree_, {"Doc A", "Логика", "S2"})->isExpanded());
        double_click(tree_, {"Doc C", "Логика"}, 0);
        QVERIFY(!row_at(tree_, {"Doc C", "Логика"})->isExpanded());
        panel_->update_open_projects_tree(three);
        QVERIFY(row_at(tree_, {"Doc A", "Логика", "S2"})->isExpanded());
        QVERIFY(!row_at(tree_, {"Doc C", "Логика"})->isExpanded());
        // The active document moves from A to C. The Logic row of C, closed above, must now open;
        // A, no longer active, stays open as it was last shown; and B, active at no time, remains
        // closed with the open Blocks row inside it.
        three[0].is_active = false;
        three[2].is_active = true;
        panel_->update_open_projects_tree(three);
        QVERIFY(row_at(tree_, {"Doc C", "Логика"})->isExpanded());
        QVERIFY(row_at(tree_, {"Doc A"})->isExpanded());
        QVERIFY(row_at(tree_, {"Doc A", "Логика", "S1", "Блоки"})->isExpanded());
        QVERIFY(!row_at(tree_, {"Doc B*"})->isExpanded());
        QVERIFY(row_at(tree_, {"Doc B*", "Логика", "T", "Блоки"})->isExpanded());
    }

    // Exactly one sheet row of the whole tree and one heading carry the highlight.
    void one_sheet_row_and_one_heading_highlighted() {
        show_panel(two_documents());
        QCOMPARE(active_sheet_rows(), 1);
        QVERIFY(is_active_sheet_row(row_at(tree_, {"Doc A", "Логика", "S1"})));
        QVERIFY(is_highlighted_heading(tree_, row_at(tree_, {"Doc A"})));
        QVERIFY(!is_highlighted_heading(tree_, row_at(tree_, {"Doc B*"})));

        // The sheet name is given with blanks around it and must still find T. The count of one
        // shows that S1 in the other document lost its highlight in the same call.
        tree_->set_active_sheet_row_highlight("dB", "  T ");
        QCOMPARE(active_sheet_rows(), 1);
        QVERIFY(is_active_sheet_row(row_at(tree_, {"Doc B*", "Логика", "T"})));
        // A sheet that its document does not have, and a document that is not in the tree. Neither
        // may clear the present highlight: T keeps it both times.
        for (const auto& [doc, sheet] : {std::pair{"dA", "Nope"}, std::pair{"dX", "T"}}) {
            tree_->set_active_sheet_row_highlight(doc, sheet);
            QVERIFY(is_active_sheet_row(row_at(tree_, {"Doc B*", "Логика", "T"})));
            QCOMPARE(active_sheet_rows(), 1);
        }
        tree_->set_active_project_row_highlight("dB");
        QVERIFY(!is_highlighted_heading(tree_, row_at(tree_, {"Doc A"})));
        QVERIFY(is_highlighted_heading(tree_, row_at(tree_, {"Doc B*"})));
        const QTreeWidgetItem* a = row_at(tree_, {"Doc A"});
        // A heading that loses the highlight goes back to the palette's ordinary colours, whereas
        // a sheet row that is not active has its own pair of fixed colours, checked below on S2.
        QCOMPARE(a->background(0).color(), tree_->palette().color(QPalette::Base));
        QCOMPARE(a->foreground(0).color(), tree_->palette().color(QPalette::Text));
        const QTreeWidgetItem* s2 = row_at(tree_, {"Doc A", "Логика", "S2"});
        QCOMPARE(s2->background(1).color(), QColor(_SHEET_ROW_BG));
        QCOMPARE(s2->foreground(1).color(), QColor(_SHEET_ROW_TEXT));
    }

    void clicks_by_row_and_column_data() {
        QTest::addColumn<QStringList>("path");
        QTest::addColumn<int>("column");
        QTest::addColumn<QStringList>("expected");
        // The sheet row that carries the highlight after the click. S1 is highlighted at the
        // start, so "S1" here means that the click moved nothing.
        QTest::addColumn<QString>("highlighted");
        QTest::newRow("heading") << QStringList{"Doc B*"} << 0 << QStringList{"select(dB)"} << "S1";
        QTest::newRow("heading's cross asks to close without selecting")
            << QStringList{"Doc B*"} << 1 << QStringList{"close(dB)"} << "S1";
        QTest::newRow("sheet") << QStringList{"Doc A", "Логика", "S2"} << 0
                               << QStringList{"sheet(dA,S2)"} << "S2";
        QTest::newRow("sheet's cross asks to delete without switching")
            << QStringList{"Doc A", "Логика", "S2"} << 1 << QStringList{"delete_sheet(dA,S2)"}
            << "S1";
        QTest::newRow("sheet of another document")
            << QStringList{"Doc B*", "Логика", "T"} << 0 << QStringList{"sheet(dB,T)"} << "T";
        // Clicking a block also moves the highlight to the sheet that holds it: n3 lies in S2, so
        // S2 is expected although its own row was not clicked.
        QTest::newRow("block") << QStringList{"Doc A", "Логика", "S2", "Блоки", "Motor"} << 0
                               << QStringList{"block(dA,n3)"} << "S2";
        // Block rows have no cross, so column 1 counts as a click on the block, unlike on headings
        // and sheets, where it asks to close or delete.
        QTest::newRow("block, cross column")
            << QStringList{"Doc B*", "Логика", "T", "Блоки", "Lamp"} << 1
            << QStringList{"block(dB,n4)"} << "T";
        QTest::newRow("logic") << QStringList{"Doc A", "Логика"} << 0 << QStringList{} << "S1";
        QTest::newRow("blocks") << QStringList{"Doc A", "Логика", "S1", "Блоки"} << 1
                                << QStringList{} << "S1";
    }
    void clicks_by_row_and_column() {
        QFETCH(QStringList, path);
        QFETCH(int, column);
        QFETCH(QStringList, expected);
        QFETCH(QString, highlighted);
        show_panel(two_documents());
        // Blocks rows start closed, and a block can be clicked just when all its parents are open.
        // The iterator reaches closed rows too, so one pass opens the whole tree.
        for (QTreeWidgetItemIterator it(tree_); *it; ++it) (*it)->setExpanded(true);
        Recorder recorder(tree_);
        click(tree_, path, column);
        // Signals come once the click's handler has returned.
        QCOMPARE(recorder.seen, QStringList{});
        // The same list that was empty a moment ago now holds the signal, which shows that it was
        // posted and not emitted from within the click.
        QCOMPARE(recorder.settled(), expected);
        QCOMPARE(active_sheet_rows(), 1);
        for (QTreeWidgetItemIterator it(tree_); *it; ++it) {
            if ((*it)->type() == ProjectTree::SHEET_ROW && is_active_sheet_row(*it)) {
                QCOMPARE((*it)->text(0), highlighted);
            }
        }
    }

    // Column 0 of a sheet edits its name, column 1 is swallowed; elsewhere rows expand and
    // collapse, and a block row reports the double click.
    void double_clicks() {
        show_panel(two_documents());
        Recorder recorder(tree_);
        // The pointer may be kept across the double click because nothing rebuilds the tree in
        // this test.
        QTreeWidgetItem* s1 = row_at(tree_, {"Doc A", "Логика", "S1"});
        double_click(tree_, {"Doc A", "Логика", "S1"}, 1);
        QVERIFY(tree_->viewport()->findChildren<QLineEdit*>().isEmpty());
        QVERIFY(s1->isExpanded());
        // This has to come before the double click on Valve, which is hidden until its Blocks row
        // is open.
        double_click(tree_, {"Doc A", "Логика", "S1", "Блоки"}, 0);
        QVERIFY(row_at(tree_, {"Doc A", "Логика", "S1", "Блоки"})->isExpanded());
        double_click(tree_, {"Doc A", "Логика", "S1", "Блоки", "Valve"}, 0);
        double_click(tree_, {"Doc A", "Логика", "S1"}, 0);
        QLineEdit* editor = open_editor(tree_);
        QVERIFY(editor != nullptr);
        QCOMPARE(editor->text(), QStringLiteral("S1"));
        // Leaves the edit without a commit, so no rename may appear in the list below.
        QTest::keyClick(editor, Qt::Key_Escape);
        QStringList seen = recorder.settled();
        // Each click of a double click is a click as well.
        seen.removeDuplicates();
        // Removing duplicates keeps the first occurrence of each line, so the order of the actions
        // is still checked. The double click on the Blocks row has no entry, as it just expands
        // the row.
        QCOMPARE(seen, (QStringList{"delete_sheet(dA,S1)", "block(dA,n2)", "block_double(dA,n2)",
                                    "sheet(dA,S1)"}));
    }

    void rename_data() {
        QTest::addColumn<QString>("typed");
        // The text left in the row, which can differ from the name reported. Nothing rebuilds the
        // tree here, so "  Pumps  " keeps its blanks in the row while the signal carries "Pumps".
        QTest::addColumn<QString>("row_text");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("new name, trimmed") << "  Pumps  "
                                           << "  Pumps  " << QStringList{"renamed(dA,S1,Pumps)"};
        QTest::newRow("blank commits List_1") << "   "
                                              << "List_1" << QStringList{"renamed(dA,S1,List_1)"};
        QTest::newRow("emptied commits List_1") << ""
                                                << "List_1" << QStringList{"renamed(dA,S1,List_1)"};
        QTest::newRow("same name") << "S1"
                                   << "S1" << QStringList{};
        // Names are compared after trimming: " S1 " becomes "S1", equals the old name and is not
        // reported.
        QTest::newRow("same name with blanks") << " S1 "
                                               << " S1 " << QStringList{};
        QTest::newRow("markup") << "<b>x</b>"
                                << "<b>x</b>" << QStringList{"renamed(dA,S1,<b>x</b>)"};
    }
    void rename() {
        QFETCH(QString, typed);
        QFETCH(QString, row_text);
        QFETCH(QStringList, expected);
        show_panel(two_documents());
        double_click(tree_, {"Doc A", "Логика", "S1"}, 0);
        QLineEdit* editor = open_editor(tree_);
        QVERIFY(editor != nullptr);
        // Made after the double click, whose events have been delivered by then, so the list holds
        // the outcome of the edit and not the sheet change of the click.
        Recorder recorder(tree_);
        // The old text is selected and deleted explicitly, so the field is empty before typing.
        // The case that types nothing thus really commits an empty name.
        QTest::keyClick(editor, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(editor, Qt::Key_Delete);
        QTest::keyClicks(editor, typed);
        QTest::keyClick(editor, Qt::Key_Return);
        QCOMPARE(recorder.settled(), expected);
        // The row is taken by position, since its text is what the edit has just changed.
        QCOMPARE(row_at(tree_, {"Doc A", "Логика"})->child(0)->text(0), row_text);
    }

    // Esc reports nothing, nor do colour changes during the edit; the next click on another
    // sheet only switches.
    void cancelled_rename_then_switch() {
        show_panel(two_documents());
        double_click(tree_, {"Doc A", "Логика", "S1"}, 0);
        QLineEdit* editor = open_editor(tree_);
        QVERIFY(editor != nullptr);
        Recorder recorder(tree_);
        QTest::keyClicks(editor, QStringLiteral("Zzz"));
        // Setting a row's colours makes the tree widget send the same change notice as an edited
        // text. Both highlights are changed while the editor is open to show that this is not
        // taken for a rename.
        tree_->set_active_sheet_row_highlight("dA", "S2");
        tree_->set_active_project_row_highlight("dB");
        QTest::keyClick(editor, Qt::Key_Escape);
        click(tree_, {"Doc A", "Логика", "S2"}, 0);
        QCOMPARE(recorder.settled(), QStringList{"sheet(dA,S2)"});
        QCOMPARE(row_at(tree_, {"Doc A", "Логика"})->child(0)->text(0), QStringLiteral("S1"));
        // A later commit of the same name after a colour change reports nothing either.
        double_click(tree_, {"Doc A", "Логика", "S2"}, 0);
        editor = open_editor(tree_);
        QVERIFY(editor != nullptr);
        // S2 is being edited and loses its highlight before Return commits the unchanged name.
        // Neither the colour change nor the commit may be reported.
        tree_->set_active_sheet_row_highlight("dA", "S1");
        QTest::keyClick(editor, Qt::Key_Return);
        // The recorder still holds the switch from the first part. The second entry comes from the
        // double click that opened the editor, and the commit adds none.
        QCOMPARE(recorder.settled(), (QStringList{"sheet(dA,S2)", "sheet(dA,S2)"}));
    }

    void logic_row_menu_data() {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QStringList>("path");
        // Used twice: as the list the menu must show and, by its first entry, as the one to click.
        // An empty list means that no menu may open for that row.
        QTest::addColumn<QStringList>("entries");
        QTest::newRow("ru logic") << "ru" << QStringList{"Doc B*", "Логика"}
                                  << QStringList{"добавить Лист"};
        QTest::newRow("en logic") << "en" << QStringList{"Doc B*", "Logic"}
                                  << QStringList{"Add sheet"};
        QTest::newRow("en sheet") << "en" << QStringList{"Doc A", "Logic", "S1"} << QStringList{};
        QTest::newRow("ru block") << "ru" << QStringList{"Doc A", "Логика", "S2", "Блоки", "Motor"}
                                  << QStringList{};
        QTest::newRow("en heading") << "en" << QStringList{"Doc A"} << QStringList{};
    }
    void logic_row_menu() {
        QFETCH(QString, language);
        QFETCH(QStringList, path);
        QFETCH(QStringList, entries);
        // A block titled like the Logic row is still a block.
        auto snapshots = two_documents();
        // Gives S2 a block with the same text as the Logic row, so a menu that picked its row by
        // text and not by its type would open on this block too.
        snapshots[0].nodes_by_sheet["S2"].append(
            QPair<QString, QString>("n6", language == "en" ? "Logic" : "Логика"));
        show_panel(snapshots, language);
        for (QTreeWidgetItemIterator it(tree_); *it; ++it) (*it)->setExpanded(true);
        Recorder recorder(tree_);
        // The watch is set up before the click, since the click does not return while a menu is
        // open.
        const auto menu = answer_next_menu(entries.value(0));
        // The menu runs inside the right click's handler: when it returns, a menu was answered
        // or none opened.
        right_click(tree_, path);
        menu->stop();
        QVERIFY(QApplication::activePopupWidget() == nullptr);
        QCOMPARE(menu->shown, !entries.isEmpty());
        QCOMPARE(menu->entries, entries);
        // Both cases that open a menu click the Logic row of Doc B, hence the fixed id in the
        // expected signal.
        QCOMPARE(recorder.settled(),
                 entries.isEmpty() ? QStringList{} : QStringList{"add_sheet(dB)"});
        // The block row of the same text opens no menu.
        const QString logic = language == "en" ? "Logic" : "Логика";
        const QString blocks = language == "en" ? "Blocks" : "Блоки";
        // A new watch is needed, as the first one has been stopped or has answered.
        const auto none = answer_next_menu(QString());
        right_click(tree_, {"Doc A", logic, "S2", blocks, logic});
        none->stop();
        QVERIFY(orvs_test::deliver_posted_events());
        QVERIFY(QApplication::activePopupWidget() == nullptr);
        QVERIFY(!none->shown);
    }

    // Every signal rebuilds the tree in its listener: no click of any kind touches a row that
    // is gone. Freed memory is filled with a pattern here, so such a touch would crash, and any
    // warning fails the test.
    void listener_rebuilding_from_every_signal() {
        mallopt(M_PERTURB, 0xA5);
        // Qt warns when it goes on with an editor of rows that are gone.
        QTest::failOnWarning(QRegularExpression(QStringLiteral(".")));
        show_panel(two_documents());
        for (QTreeWidgetItemIterator it(tree_); *it; ++it) (*it)->setExpanded(true);
        // The listener holds its own copy, so each rebuild restores the same two documents,
        // whatever was closed, deleted or renamed. The rows are thus still there for the next
        // step, although all row objects are new.
        const auto snapshots = two_documents();
        Recorder recorder(tree_,
                          [this, snapshots] { panel_->update_open_projects_tree(snapshots); });
        // The expansion states are remembered across the rebuilds, so the rows stay reachable.
        click(tree_, {"Doc B*"}, 0);
        // The signal arrives after the click has returned, and the rebuild happens with it.
        // Delivering events after each step makes sure that the next lookup finds the rebuilt rows
        // and not ones about to be deleted.
        QVERIFY(orvs_test::deliver_posted_events());
        click(tree_, {"Doc B*"}, 1);
        QVERIFY(orvs_test::deliver_posted_events());
        click(tree_, {"Doc A", "Логика", "S2"}, 0);
        QVERIFY(orvs_test::deliver_posted_events());
        click(tree_, {"Doc A", "Логика", "S2"}, 1);
        QVERIFY(orvs_test::deliver_posted_events());
        click(tree_, {"Doc A", "Логика", "S2", "Блоки", "Motor"}, 0);
        QVERIFY(orvs_test::deliver_posted_events());
        double_click(tree_, {"Doc A", "Логика", "S2", "Блоки", "Motor"}, 0);
        QVERIFY(orvs_test::deliver_posted_events());
        double_click(tree_, {"Doc A", "Логика", "S1"}, 0);
        QLineEdit* editor = open_editor(tree_);
        QVERIFY(editor != nullptr);
        // The editor's text is selected when it opens, so typing replaces "S1" and the commit
        // reports New.
        QTest::keyClicks(editor, QStringLiteral("New"));
        QTest::keyClick(editor, Qt::Key_Return);
        QVERIFY(orvs_test::deliver_posted_events());
        const auto menu = answer_next_menu(QStringLiteral("добавить Лист"));
        right_click(tree_, {"Doc A", "Логика"});
        QTRY_VERIFY(menu->shown);
        QStringList seen = recorder.settled();
        // Each click of a double click is a click as well.
        seen.removeDuplicates();
        QCOMPARE(seen, (QStringList{"select(dB)", "close(dB)", "sheet(dA,S2)",
                                    "delete_sheet(dA,S2)", "block(dA,n3)", "block_double(dA,n3)",
                                    "sheet(dA,S1)", "renamed(dA,S1,New)", "add_sheet(dA)"}));
        // The rename wrote New into the row, but its signal rebuilt the tree from the unchanged
        // snapshots, so the old name is back.
        QCOMPARE(row_at(tree_, {"Doc A", "Логика"})->child(0)->text(0), QStringLiteral("S1"));
        // The setting applies to the whole process, so the fill is switched off for the tests that
        // follow.
        mallopt(M_PERTURB, 0);
    }

    void panel_header_button_and_language() {
        show_panel(two_documents());
        auto* header = panel_->findChild<QLabel*>(QStringLiteral("sectionHeader"));
        QVERIFY(header != nullptr);
        QCOMPARE(header->text(), QStringLiteral("ПРОВОДНИК"));
        QPushButton* button = panel_->project_search_btn;
        QCOMPARE(button->text(), QStringLiteral("Поиск"));
        QVERIFY(button->isFlat());
        QCOMPARE(button->iconSize(), QSize(18, 18));
        QCOMPARE(button->cursor().shape(), Qt::PointingHandCursor);
        QVERIFY(button->minimumHeight() >= 28);
        QCOMPARE(panel_->layout()->contentsMargins(), QMargins(10, 10, 10, 10));
        QCOMPARE(panel_->layout()->spacing(), 10);
        // The spy has to exist before the click, since it counts just what is emitted after it was
        // made.
        QSignalSpy searches(panel_.get(), &LeftLibraryPanel::search_requested);
        QTest::mouseClick(button, Qt::LeftButton);
        QCOMPARE(searches.count(), 1);

        // The header and the button change at once, while the tree rows keep the language of their
        // last rebuild.
        panel_->set_language("en");
        QCOMPARE(header->text(), QStringLiteral("EXPLORER"));
        QCOMPARE(button->text(), QStringLiteral("Search"));
        // The tree follows at the next rebuild.
        QVERIFY(row_at(tree_, {"Doc A", "Логика"}) != nullptr);
        panel_->update_open_projects_tree(two_documents());
        QVERIFY(row_at(tree_, {"Doc A", "Logic", "S1", "Blocks"}) != nullptr);
        // A language the panel has no texts for falls back to Russian, in the header at once and
        // in the tree at the next rebuild.
        panel_->set_language("de");
        QCOMPARE(header->text(), QStringLiteral("ПРОВОДНИК"));
        panel_->update_open_projects_tree(two_documents());
        QVERIFY(row_at(tree_, {"Doc A", "Логика", "S1", "Блоки"}) != nullptr);
    }
};

ORVS_QTEST_MAIN(ProjectExplorerTest, false)

#include "test_project_explorer.moc"
