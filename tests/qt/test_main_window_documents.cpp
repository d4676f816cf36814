// Several open documents in the shown main window, driven through the real explorer: switching,
// closing with and without questions, the sheets and blocks of each document, the explorer's
// snapshots, and the search and linked-blocks windows.

#include <QApplication>
#include <QCheckBox>
#include <QGraphicsView>
#include <QHeaderView>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <QUndoGroup>
#include <QtTest>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "canvas/canvas_scene.hpp"
#include "canvas/canvas_view.hpp"
#include "canvas/node_item.hpp"
#include "canvas/project_state.hpp"
#include "canvas/undo_commands.hpp"
#include "core/app_state.hpp"
#include "library_fixtures.hpp"
#include "models/qt_text.hpp"
#include "qt_test_support.hpp"
#include "ui/busy_overlay.hpp"
#include "ui/left_library.hpp"
#include "ui/linked_blocks_dialog.hpp"
#include "ui/main_window.hpp"
#include "ui/project_search_dialog.hpp"
#include "ui/screens.hpp"
#include "ui/window/documents_controller.hpp"
#include "ui/window/panels_controller.hpp"
#include "ui/window/search_controller.hpp"

using namespace orvs;
using orvs_test::answer_next_modal;

namespace {

using orvs::testing_support::wire;

// Builds a block in memory, tied to no project. An empty title falls back to the id, so
// block("n499") is shown as "n499" in the explorer. The default sheet is List_1, the one a project
// without stored sheets shows. The port names matter to the undo case, which links out_1 of one
// block to in_1 of another.
Node block(const std::string& id, const std::string& sheet = "List_1",
           const std::string& title = {}) {
    Node node;
    node.id = id;
    node.title = title.empty() ? id : title;
    node.x = 40;
    node.y = 40;
    node.inputs = {"enable", "in_1"};
    node.outputs = {"out_1"};
    node.sheet_name = sheet;
    return node;
}

// The meta is stored exactly as given. Without one the project holds neither sheet_names nor
// sheet_name, and the window must work out its sheets from the blocks. Cases about stored sheets
// therefore pass both keys.
Project project_named(const std::string& name, std::vector<Node> nodes = {},
                      const Json& meta = Json::object()) {
    Project project;
    project.name = name;
    project.nodes = std::move(nodes);
    project.meta = meta;
    return project;
}

// A document opened in the window as the open code does it: its stack in the group, its signals
// connected, listed last.
QString add_document(MainWindow& window, Project project,
                     std::optional<QString> path = std::nullopt, bool dirty = false) {
    // The new document is listed but not made active; a case that needs it on the scene calls
    // activate next. The project goes in before the signals are connected, so loading it is not
    // reported to the window as a change. The unsaved flag is raised after set_project, so it does
    // not depend on the flag that call leaves behind.
    OpenProjectDocument document = OpenProjectDocument::create(&window);
    document.state->set_project(std::move(project), std::move(path));
    if (dirty) document.state->set_dirty(true);
    window.documents()->_open_documents.push_back(document);
    window.documents()->undo_group()->addStack(document.undo_stack);
    window.documents()->_connect_doc_signals(document);
    window.documents()->_refresh_explorer_tree();
    return document.doc_id;
}

// Stops the whole run on an unknown id, because QVERIFY returns without a value and cannot be used
// in a function that returns a reference. A case that expects a document to be gone must ask
// _document_by_id itself.
const OpenProjectDocument& doc(const MainWindow& window, const QString& doc_id) {
    const OpenProjectDocument* document = window.documents()->_document_by_id(doc_id);
    if (!document) qFatal("no open document %s", qPrintable(doc_id));
    return *document;
}

// The busy depth is a count and the overlay a widget of its own, so both are asked: a switch is
// over when nothing holds the count above zero and the overlay is hidden. It does not say which
// document won, so callers compare the active id as well.
bool switch_settled(const MainWindow& window) {
    return window._busy->depth() == 0 && !window._busy_overlay->isVisible();
}

// Waits for the id and the overlay together, since the id alone could match while the switch is
// still at work. The posted events are delivered last so that an explorer rebuild queued by the
// switch has run before the caller reads the tree. A failed check here is recorded and leaves this
// helper; the caller then goes on to its own next check.
void activate(MainWindow& window, const QString& doc_id) {
    window.documents()->_activate_document(doc_id);
    QTRY_VERIFY(window.documents()->_active_document_id == doc_id && switch_settled(window));
    QVERIFY(orvs_test::deliver_posted_events());
}

QStringList ids_of(const MainWindow& window) {
    QStringList ids;
    for (const OpenProjectDocument& document : window.documents()->open_documents())
        ids.append(document.doc_id);
    return ids;
}

// One line per snapshot holding every field.
QString dump(const ExplorerProjectSnapshot& snapshot) {
    // Sheets come in the order of the map, not of sheet_names. The plant document of the explorer
    // case lists Pumps,List_1 but its blocks read "List_1: p2=Valve;Pumps: p1=Pump 1".
    QStringList sheets;
    for (auto it = snapshot.nodes_by_sheet.begin(); it != snapshot.nodes_by_sheet.end(); ++it) {
        QStringList blocks;
        for (const auto& [id, title] : it.value()) blocks.append(id + QLatin1Char('=') + title);
        sheets.append(it.key() + QStringLiteral(": ") + blocks.join(QLatin1Char(',')));
    }
    // The seven fields keep their places even when empty. A blank document has no blocks, so its
    // line ends with "List_1 | " and nothing after it, and expected strings must keep that
    // trailing separator.
    return QStringList{snapshot.doc_id,
                       snapshot.title,
                       snapshot.is_active ? QStringLiteral("active") : QStringLiteral("-"),
                       snapshot.is_dirty ? QStringLiteral("dirty") : QStringLiteral("clean"),
                       snapshot.sheet_names.join(QLatin1Char(',')),
                       snapshot.active_sheet_name,
                       sheets.join(QLatin1Char(';'))}
        .join(QStringLiteral(" | "));
}

QStringList dump(const std::vector<ExplorerProjectSnapshot>& snapshots) {
    QStringList lines;
    for (const ExplorerProjectSnapshot& snapshot : snapshots) lines.append(dump(snapshot));
    return lines;
}

// The explorer's rows, indented by depth, each block row with its id.
void tree_lines(const QTreeWidgetItem* item, int depth, QStringList& lines) {
    // Two spaces for each level: a block sits at depth 4 under heading, logic, sheet and blocks
    // rows, so Pump 1 with id p1 becomes eight spaces and "Pump 1 #p1". Rows without a node id get
    // no "#" part, which tells a block from a sheet or group of the same text.
    QString line = QString(depth * 2, QLatin1Char(' ')) + item->text(0);
    const QString node_id = item->data(0, ROLE_NODE_ID).toString();
    if (!node_id.isEmpty()) line += QStringLiteral(" #") + node_id;
    lines.append(line);
    for (int i = 0; i < item->childCount(); ++i) tree_lines(item->child(i), depth + 1, lines);
}

QStringList tree_lines(const QTreeWidget* tree) {
    QStringList lines;
    for (int i = 0; i < tree->topLevelItemCount(); ++i) tree_lines(tree->topLevelItem(i), 0, lines);
    return lines;
}

// The texts are taken as shown, so the heading of a document with unsaved changes carries its
// trailing star, as in "plant.lorv*". Comparing headings therefore checks order, names and unsaved
// marks at once.
QStringList headings(const MainWindow& window) {
    QStringList texts;
    const QTreeWidget* tree = window.left_panel->project_tree;
    for (int i = 0; i < tree->topLevelItemCount(); ++i)
        texts.append(tree->topLevelItem(i)->text(0));
    return texts;
}

// The type and the document must both match, because two open documents may have sheets or blocks
// of the same name. The result is the first match from the top, or null. A rebuild of the tree
// replaces the rows, so the pointer must not be kept across a turn of the event loop unless no
// rebuild is expected.
QTreeWidgetItem* find_row(QTreeWidget* tree, int type, const QString& doc_id, const QString& text,
                          const QString& node_id = {}) {
    QTreeWidgetItemIterator it(tree);
    for (; *it; ++it) {
        QTreeWidgetItem* item = *it;
        if (item->type() != type || item->data(0, ROLE_DOC_ID).toString() != doc_id) continue;
        // A given node id decides alone and the text is ignored, which finds a block whatever its
        // title. Without an id the text must match exactly, as for sheet rows.
        if (!node_id.isEmpty() ? item->data(0, ROLE_NODE_ID).toString() == node_id
                               : item->text(0) == text)
            return item;
    }
    return nullptr;
}

using RowFinder = std::function<QTreeWidgetItem*()>;

// Whether the tree runs an expand or collapse animation (its protected state()).
bool tree_animating(QTreeWidget* tree) {
    struct Peek : QTreeWidget {
        static bool animating(QTreeWidget* view) {
            // Naming state through Peek is what the access rules allow a derived class to do. The
            // resulting pointer still has the type of a QAbstractItemView member, so it can be
            // called on a plain QTreeWidget and no cast to Peek is needed.
            return (view->*(&Peek::state))() == QAbstractItemView::AnimatingState;
        }
    };
    return Peek::animating(tree);
}

// A real click on a column of a row, once its parents are expanded and it is scrolled into view;
// false when the row is not found or not under the mouse.
bool click_row(QTreeWidget* tree, const RowFinder& find, int column, bool twice = false) {
    QTreeWidgetItem* row = find();
    if (!row) return false;
    bool expanded = false;
    for (QTreeWidgetItem* parent = row->parent(); parent; parent = parent->parent()) {
        // Read before setExpanded, otherwise the parent would already count as open. The flag
        // stays false when nothing was collapsed, and the wait for the animation is then skipped.
        expanded = expanded || !parent->isExpanded();
        parent->setExpanded(true);
    }
    tree->scrollToItem(row);
    // The tree animates an expansion and takes no clicks until it has ended.
    if (expanded &&
        !QTest::qWaitFor([tree] { return !tree_animating(tree); }, orvs_test::WAIT_CAP_MS))
        return false;
    // A rebuild that is already queued runs here, and not between working out the point and the
    // click. That is why the lookup, the scrolling and the point below all come after it.
    if (!orvs_test::deliver_posted_events()) return false;
    // Found again: a rebuild in the wait replaces every row.
    row = find();
    if (!row) return false;
    tree->scrollToItem(row);
    // The x comes from the header and the y from the row: a column that starts at 200 and is 30
    // wide is clicked at x 215, in the middle of the row's height. Column 0 holds the text; column
    // 1 holds the cross that closes a document or deletes a sheet.
    const QPoint at(
        tree->header()->sectionViewportPosition(column) + tree->header()->sectionSize(column) / 2,
        tree->visualItemRect(row).center().y());
    // The point must hit this very row and lie inside the visible part of the tree. Without the
    // check a row that could not be scrolled into view would send the click to a neighbour or to
    // nothing, and the case would fail later for a reason hard to see.
    if (tree->itemAt(at) != row || !tree->viewport()->rect().contains(at)) return false;
    if (twice)
        QTest::mouseDClick(tree->viewport(), Qt::LeftButton, {}, at);
    else
        QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, at);
    return true;
}

// Captures its arguments by value, so the finder stays valid after the temporaries of the call are
// gone. It searches anew at each call, which click_row needs because it looks the row up a second
// time after its wait.
RowFinder row_of(QTreeWidget* tree, int type, const QString& doc_id, const QString& text,
                 const QString& node_id = {}) {
    return [=] { return find_row(tree, type, doc_id, text, node_id); };
}

// Looks for the heading by document id because two documents can have the same name, such as two
// called "Untitled". Only top-level rows are searched: sheet and block rows carry the same
// document id and would match too.
bool click_heading_cross(MainWindow& window, const QString& doc_id) {
    QTreeWidget* tree = window.left_panel->project_tree;
    return click_row(
        tree,
        [tree, doc_id]() -> QTreeWidgetItem* {
            for (int i = 0; i < tree->topLevelItemCount(); ++i)
                if (tree->topLevelItem(i)->data(0, ROLE_DOC_ID).toString() == doc_id)
                    return tree->topLevelItem(i);
            return nullptr;
        },
        1);
}

// The order of the members matters. The isolated folders are made before the window and destroyed
// after it, so the window reads and writes its settings inside them for its whole life. No
// language is stored here, and the cases built on this struct expect Russian texts unless they
// switch.
struct ShownWindow {
    orvs_test::IsolatedUserFolders folders;
    MainWindow window;
    ShownWindow() {
        window.show();
        if (!QTest::qWaitForWindowExposed(&window)) qFatal("window not exposed");
        // A new window opens on the start page, while most explorer work needs the workspace.
        // Showing it does not replace the blank document of the start, which stays open as the
        // first one.
        window.app_state->set_screen(Screen::WORKSPACE);
        if (!orvs_test::deliver_posted_events()) qFatal("event loop stuck");
    }
    // This is the blank document of the start as long as it is open, since later ones are listed
    // behind it. The list must not be empty, so a case that closes everything takes the id
    // beforehand.
    QString first_id() const { return window.documents()->open_documents().front().doc_id; }
};

}  // namespace

// Qt Test runs the private slots as cases and feeds a slot from the one with the same name and
// _data behind it, once for each row. Each case builds its own folders and window, so no case
// relies on what another left open.
class TestMainWindowDocuments : public QObject {
    Q_OBJECT

private slots:
    void close_from_explorer_data();
    void close_from_explorer();
    void closing_only_document_leaves_blank_on_start_page();
    void unsaved_document_asks_before_closing_data();
    void unsaved_document_asks_before_closing();
    void explorer_shows_every_document_whole();
    void changes_of_one_turn_rebuild_explorer_once();
    void explorer_rows_follow_record_changes();
    void sheet_rules_data();
    void sheet_rules();
    void sheet_delete_data();
    void sheet_delete();
    void no_undo_step_brings_back_a_removed_or_renamed_sheet_data();
    void no_undo_step_brings_back_a_removed_or_renamed_sheet();
    void explorer_row_of_other_document_data();
    void explorer_row_of_other_document();
    void later_switch_wins_and_overlay_ends();
    void pristine_blanks_give_way_to_empty_workspace();
    void new_projects_take_the_name_of_the_language();
    void search_and_linked_blocks_windows();
};

// Both numbers are places in the list of three before the close. Closing 0 leaves Beta active,
// written as 1, although it is then the first of the two that remain.
void TestMainWindowDocuments::close_from_explorer_data() {
    QTest::addColumn<int>("closed");
    QTest::addColumn<int>("active_after");
    QTest::addColumn<bool>("scene_rebuilt");
    // Three documents with the second active.
    QTest::newRow("the active second: the first becomes active") << 1 << 0 << true;
    QTest::newRow("the third: the second stays, only the explorer changes") << 2 << 1 << false;
    QTest::newRow("the first: the second stays") << 0 << 1 << false;
}

void TestMainWindowDocuments::close_from_explorer() {
    QFETCH(int, closed);
    QFETCH(int, active_after);
    QFETCH(bool, scene_rebuilt);
    ShownWindow shown;
    MainWindow& window = shown.window;
    // The blank of the start goes first, so that the three documents added next have the places
    // the rows speak of. The case of pristine blanks passes the same false when it closes its last
    // document and expects no blank to take the place.
    window.documents()->_close_document(shown.first_id(), false);
    const QStringList ids = {
        add_document(window, project_named("Alpha", {block("a1")})),
        add_document(window, project_named("Beta", {block("b1")})),
        add_document(window, project_named("Gamma", {block("c1")})),
    };
    activate(window, ids[1]);
    QCOMPARE(headings(window), (QStringList{"Alpha", "Beta", "Gamma"}));
    // Kept only to compare addresses. When the active document closes, the scene is rebuilt for
    // another one and this item no longer stands for anything, so the comparison below is made
    // only for rows that expect no rebuild.
    const NodeItem* shown_item = window.scene->node_items().at("b1");
    const ProjectState* closed_state = doc(window, ids[closed]).state;
    // Turns null by itself when the state is destroyed. It is polled at the very end, as the
    // object may be deleted on a later turn than the one that takes the document off the list.
    QPointer<const ProjectState> closed_watch(closed_state);

    QVERIFY(click_heading_cross(window, ids[closed]));
    QTRY_COMPARE(window.documents()->open_documents().size(), std::size_t(2));
    QTRY_VERIFY(switch_settled(window));
    QVERIFY(orvs_test::deliver_posted_events());

    QStringList left = ids;
    left.removeAt(closed);
    QCOMPARE(ids_of(window), left);
    QCOMPARE(window.documents()->_active_document_id, std::optional<QString>(ids[active_after]));
    // The controller, the scene and the undo group each hold their own pointer to what is active.
    // After a close they must all name the same document; if one lagged behind, an undo could act
    // on a project that is not the one shown.
    const OpenProjectDocument& active = doc(window, ids[active_after]);
    QCOMPARE(window.documents()->project_state(), active.state);
    QCOMPARE(window.scene->project_state(), active.state);
    QCOMPARE(window.scene->undo_stack(), active.undo_stack);
    QCOMPARE(window.documents()->undo_group()->activeStack(), active.undo_stack);
    QCOMPARE(window.scene->node_items().size(), std::size_t(1));
    QVERIFY(window.scene->node_items().count(active.state->project.nodes.front().id));
    if (!scene_rebuilt) QCOMPARE(window.scene->node_items().at("b1"), shown_item);
    QStringList names = {"Alpha", "Beta", "Gamma"};
    names.removeAt(closed);
    QCOMPARE(headings(window), names);
    QCOMPARE(window.windowTitle(), QStringList({"Alpha", "Beta", "Gamma"})[active_after] +
                                       QStringLiteral(" - ORVS-L [Рабочая область]"));
    QTRY_VERIFY(closed_watch.isNull());
}

void TestMainWindowDocuments::closing_only_document_leaves_blank_on_start_page() {
    ShownWindow shown;
    MainWindow& window = shown.window;
    const QString only = shown.first_id();
    // The block makes this document different from a fresh blank, so the checks below can tell a
    // replacement from the old one. Clearing the unsaved flag keeps the cross from opening a
    // question that nothing here would answer.
    window.documents()->project_state()->add_node(block("n1"));
    window.documents()->project_state()->set_dirty(false);
    QTRY_COMPARE(headings(window), QStringList{"Безымянный"});

    QVERIFY(click_heading_cross(window, only));
    // Waits for the old id to vanish, not for a number of documents: there is one before the close
    // and one after it.
    QTRY_VERIFY(!window.documents()->_document_by_id(only));
    QVERIFY(orvs_test::deliver_posted_events());

    QCOMPARE(window.documents()->open_documents().size(), std::size_t(1));
    const OpenProjectDocument& blank = window.documents()->open_documents().front();
    QCOMPARE(window.documents()->_active_document_id, std::optional<QString>(blank.doc_id));
    QCOMPARE(to_qstring(blank.state->project.name), QStringLiteral("Безымянный"));
    QVERIFY(blank.state->project.nodes.empty());
    QVERIFY(!blank.state->dirty());
    QCOMPARE(window.app_state->screen(), Screen::START);
    QCOMPARE(window.stack->currentWidget(), static_cast<QWidget*>(window.start_screen));
    QCOMPARE(window.scene->project_state(), blank.state);
    QVERIFY(window.scene->node_items().empty());
    QCOMPARE(window.documents()->undo_group()->activeStack(), blank.undo_stack);
    QCOMPARE(dump(window.documents()->_explorer_snapshots()),
             QStringList{blank.doc_id + " | Безымянный | active | clean | List_1 | List_1 | "});
    QCOMPARE(headings(window), QStringList{"Безымянный"});
    // On the start page the title shows a file name formed from the project's name in Latin
    // letters, while the explorer heading keeps the name as written.
    QCOMPARE(window.windowTitle(), QStringLiteral("bezymyannyj.lorv - ORVS-L [Главная]"));
}

// The button captions are those of the row's language, since the box is answered by the text on
// its button. One row answers with cancel and keeps the document, the other closes it and loses
// the changes.
void TestMainWindowDocuments::unsaved_document_asks_before_closing_data() {
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("closed");
    QTest::newRow("cancel keeps it")
        << "ru"
        << "Отмена"
        << "Закрыть проект"
        << "В проекте «plant.lorv» есть несохранённые изменения." << false;
    QTest::newRow("close without saving") << "en"
                                          << "Close without saving"
                                          << "Close project"
                                          << "Project «plant.lorv» has unsaved changes." << true;
}

void TestMainWindowDocuments::unsaved_document_asks_before_closing() {
    QFETCH(QString, language);
    QFETCH(QString, button);
    QFETCH(QString, title);
    QFETCH(QString, text);
    QFETCH(bool, closed);
    ShownWindow shown;
    MainWindow& window = shown.window;
    window.panels()->apply_language(language);
    window.app_state->set_screen(Screen::WORKSPACE);
    // Gives the document a path and nothing more; no file is written there. A document with a path
    // is headed by its file name, hence "plant.lorv" and not the project name "plant".
    const QTemporaryDir folder;
    const QString plant = add_document(window, project_named("plant", {block("p1")}),
                                       folder.filePath(QStringLiteral("plant.lorv")), true);
    // The untouched blank document of the start takes the name of the language.
    const QString blank =
        language == QLatin1String("en") ? QStringLiteral("Untitled") : QStringLiteral("Безымянный");
    QTRY_COMPARE(headings(window), (QStringList{blank, "plant.lorv*"}));

    // Set up before the click so that it is already waiting when the box opens, whether inside the
    // click or on a later turn.
    const auto answer = answer_next_modal(button);
    QVERIFY(click_heading_cross(window, plant));
    QTRY_VERIFY(answer->answered);
    QCOMPARE(answer->window_title, title);
    QCOMPARE(answer->text, text);
    // The close goes on, or not, once the box is answered.
    QVERIFY(orvs_test::deliver_posted_events());
    QCOMPARE(window.documents()->_document_by_id(plant) == nullptr, closed);
    QCOMPARE(window.documents()->open_documents().size(), std::size_t(closed ? 1 : 2));
    if (!closed) QVERIFY(doc(window, plant).state->dirty());
    QTRY_COMPARE(headings(window).size(), closed ? 1 : 2);
}

void TestMainWindowDocuments::explorer_shows_every_document_whole() {
    ShownWindow shown;
    MainWindow& window = shown.window;
    const QString blank = shown.first_id();
    const QTemporaryDir folder;
    Json module_meta = Json::object();
    // The project has the name of an untouched blank but also a path, so it is headed by the file
    // name and must keep its name when the language changes. Block p2 has a sheet name of one
    // space, which counts as blank and puts it on List_1.
    const QString plant = add_document(
        window,
        project_named("Безымянный", {block("p1", "Pumps", "Pump 1"), block("p2", " ", "Valve")},
                      Json{{"sheet_names", {"Pumps", "List_1"}}, {"sheet_name", "Pumps"}}),
        folder.filePath(QStringLiteral("plant.lorv")));
    // The spaces around the name are on purpose: snapshot, heading and title show it trimmed.
    const QString mixer =
        add_document(window, project_named(" Mixer line ", {block("m1")}), std::nullopt, true);
    activate(window, mixer);

    const QStringList expected = {
        blank + " | Безымянный | - | clean | List_1 | List_1 | ",
        plant +
            " | plant.lorv | - | clean | Pumps,List_1 | Pumps | List_1: p2=Valve;Pumps: "
            "p1=Pump 1",
        mixer + " | Mixer line | active | dirty | List_1 | List_1 | List_1: m1=m1",
    };
    QCOMPARE(dump(window.documents()->_explorer_snapshots()), expected);
    QTRY_COMPARE(headings(window), (QStringList{"Безымянный", "plant.lorv", "Mixer line*"}));
    // Here the sheets follow the stored list, Pumps before List_1, unlike the block part of the
    // snapshot lines. A sheet without blocks still has its blocks row, as in the first document.
    QCOMPARE(tree_lines(window.left_panel->project_tree),
             (QStringList{"Безымянный", "  Логика", "    List_1", "      Блоки", "plant.lorv",
                          "  Логика", "    Pumps", "      Блоки", "        Pump 1 #p1",
                          "    List_1", "      Блоки", "        Valve #p2", "Mixer line*",
                          "  Логика", "    List_1", "      Блоки", "        m1 #m1"}));

    // The heading mark follows the unsaved flag of a document that is not active.
    doc(window, plant).state->set_dirty(true);
    QTRY_COMPARE(headings(window), (QStringList{"Безымянный", "plant.lorv*", "Mixer line*"}));
    // The unsaved star stands before the name in the window title and behind it in the explorer
    // heading. The title speaks of the active document alone, so marking plant as unsaved does not
    // show in it.
    QCOMPARE(window.windowTitle(), QStringLiteral("*Mixer line - ORVS-L [Рабочая область]"));

    // The untouched blank document takes the English name; the saved one keeps its name.
    window.panels()->apply_language(QStringLiteral("en"));
    QTRY_COMPARE(tree_lines(window.left_panel->project_tree).mid(0, 4),
                 (QStringList{"Untitled", "  Logic", "    List_1", "      Blocks"}));
    QCOMPARE(to_qstring(doc(window, plant).state->project.name), QStringLiteral("Безымянный"));
}

void TestMainWindowDocuments::changes_of_one_turn_rebuild_explorer_once() {
    ShownWindow shown;
    MainWindow& window = shown.window;
    // Lets a rebuild still queued from the opening run before counting starts, otherwise it would
    // be counted with the changes below.
    QVERIFY(orvs_test::deliver_posted_events());
    int rebuilds = 0;
    connect(window.left_panel->project_tree->model(), &QAbstractItemModel::modelReset, this,
            [&rebuilds] { ++rebuilds; });
    // The loop never returns to the event loop, so the 500 requests fall into one turn. The count
    // is still 0 right after it and becomes 1 once the posted events are delivered; a rebuild for
    // each block would give 500.
    for (int i = 0; i < 500; ++i)
        window.documents()->project_state()->add_node(block("n" + std::to_string(i)));
    QCOMPARE(rebuilds, 0);
    QVERIFY(orvs_test::deliver_posted_events());
    QCOMPARE(rebuilds, 1);
    QCOMPARE(window.status->currentMessage(), QStringLiteral("Проект: Безымянный | Блоков: 500"));
    QCOMPARE(window.windowTitle(), QStringLiteral("*Безымянный - ORVS-L [Рабочая область]"));
    QCOMPARE(find_row(window.left_panel->project_tree, ProjectTree::BLOCK_ROW, shown.first_id(), {},
                      QStringLiteral("n499"))
                 ->text(0),
             QStringLiteral("n499"));
    QCOMPARE(headings(window), QStringList{"Безымянный*"});
}

void TestMainWindowDocuments::explorer_rows_follow_record_changes() {
    ShownWindow shown;
    MainWindow& window = shown.window;
    const QString id = add_document(
        window, project_named("Plant", {block("p1", "S1", "Pump"), block("p2", "S1", "Valve")},
                              Json{{"sheet_names", {"S1", "S2"}}, {"sheet_name", "S1"}}));
    activate(window, id);
    ProjectState* state = doc(window, id).state;
    QUndoStack* stack = doc(window, id).undo_stack;
    QTreeWidget* tree = window.left_panel->project_tree;
    int rebuilds = 0;
    // Clearing a QTreeWidget resets its model, so each reset stands for one full rebuild. The
    // count runs through the whole case and is not set back: 0 after the edits and undos, 1 after
    // the change of sheet, 2 after the removal.
    connect(tree->model(), &QAbstractItemModel::modelReset, this, [&rebuilds] { ++rebuilds; });
    QTreeWidgetItem* pump = find_row(tree, ProjectTree::BLOCK_ROW, id, {}, QStringLiteral("p1"));
    QVERIFY(pump);
    const auto edited = [&](const std::string& node_id, const std::function<void(Node&)>& edit) {
        // Works on a copy, so the state still holds the old block when the command is built. The
        // command gets both the old and the new version, and changing the block in place would
        // make the two equal.
        Node after = *state->get_node(node_id);
        edit(after);
        stack->push(new EditNodeCommand(state, *state->get_node(node_id), after));
        // A rebuild asked for runs on the next turn.
        QCoreApplication::processEvents();
    };

    // A move changes no row, a new title one row and the heading's mark; undo alike.
    stack->push(new MoveNodeCommand(state, "p1", {40, 40}, {90, 120}));
    edited("p1", [](Node& n) { n.title = "Pump A"; });
    QCOMPARE(rebuilds, 0);
    // The same address shows that the row was changed in place. Reading pump again below is
    // allowed only because the count is still 0; after the first rebuild the pointer is not used.
    QCOMPARE(find_row(tree, ProjectTree::BLOCK_ROW, id, {}, QStringLiteral("p1")), pump);
    QCOMPARE(pump->text(0), QStringLiteral("Pump A"));
    QCOMPARE(headings(window).last(), QStringLiteral("Plant*"));
    // The first undo takes back the title, the second the move. The row returns to "Pump" without
    // a rebuild, so undo takes the same short way as the edit.
    stack->undo();
    stack->undo();
    QCoreApplication::processEvents();
    QCOMPARE(rebuilds, 0);
    QCOMPARE(pump->text(0), QStringLiteral("Pump"));

    // A block that changes sheet, or goes, rebuilds the tree once.
    edited("p2", [](Node& n) { n.sheet_name = "S2"; });
    QTRY_COMPARE(rebuilds, 1);
    const QStringList lines = tree_lines(tree);
    // Starts at the heading of this document, skipping the rows of the blank that is listed before
    // it. The star belongs to the text searched for, as the edit has marked the document unsaved.
    QCOMPARE(lines.mid(lines.indexOf(QStringLiteral("Plant*"))),
             (QStringList{"Plant*", "  Логика", "    S1", "      Блоки", "        Pump #p1",
                          "    S2", "      Блоки", "        Valve #p2"}));
    state->remove_node("p1");
    QTRY_COMPARE(rebuilds, 2);
    QVERIFY(!find_row(tree, ProjectTree::BLOCK_ROW, id, {}, QStringLiteral("p1")));
}

// The meta is given as JSON text, the blocks as one sheet name each. The rows fix the rules: names
// are trimmed, blank ones in the list dropped, sheets known only from blocks added behind the
// listed ones, and a block with a blank name counted on List_1.
void TestMainWindowDocuments::sheet_rules_data() {
    QTest::addColumn<QString>("meta");
    QTest::addColumn<QStringList>("sheet_of_blocks");
    QTest::addColumn<QStringList>("sheets");
    QTest::addColumn<QString>("active");
    // Traced: the list gives A and B, the blank entry falls away, the block on C adds C and the
    // block with no sheet adds List_1. The block on A adds nothing new. No active sheet is stored,
    // so the first one, A, is taken.
    QTest::newRow("list with a blank, blocks on C and blank")
        << R"({"sheet_names": ["A", "", "B"]})" << QStringList{"C", "", "A"}
        << QStringList{"A", "B", "C", "List_1"} << "A";
    // Z is neither listed nor the sheet of a block, so it is not added and the active sheet falls
    // back to A, the first of the list.
    QTest::newRow("stored active not listed")
        << R"({"sheet_names": ["A", "  ", "B"], "sheet_name": "Z"})" << QStringList{"C", " "}
        << QStringList{"A", "B", "C", "List_1"} << "A";
    // One entry that is no text makes the whole list void, so A is lost as well. The stored active
    // name is trimmed to B and leads the result, followed by C from the block.
    QTest::newRow("a number in the list ignores the list")
        << R"({"sheet_names": ["A", 5, "B"], "sheet_name": " B "})" << QStringList{"C"}
        << QStringList{"B", "C"} << "B";
    // C is missing from the list but a block is on it, so it is a sheet of the project and may
    // stay active. This is what sets it apart from Z above.
    QTest::newRow("stored active known only from its blocks")
        << R"({"sheet_names": ["A"], "sheet_name": "C"})" << QStringList{"B", "C"}
        << QStringList{"A", "B", "C"} << "C";
    // A blank active name counts as none. With no list either, List_1 comes first and is active,
    // and X follows from its block.
    QTest::newRow("no list, no active")
        << R"({"sheet_name": "  "})" << QStringList{"X"} << QStringList{"List_1", "X"} << "List_1";
    QTest::newRow("trimmed names, stored active listed")
        << R"({"sheet_names": [" A ", "B"], "sheet_name": "B "})" << QStringList{}
        << QStringList{"A", "B"} << "B";
}

void TestMainWindowDocuments::sheet_rules() {
    QFETCH(QString, meta);
    QFETCH(QStringList, sheet_of_blocks);
    QFETCH(QStringList, sheets);
    QFETCH(QString, active);
    ShownWindow shown;
    MainWindow& window = shown.window;
    std::vector<Node> nodes;
    for (int i = 0; i < sheet_of_blocks.size(); ++i)
        nodes.push_back(block("n" + std::to_string(i), sheet_of_blocks[i].toStdString()));
    const QString id = add_document(window, project_named("Sheets", nodes));
    // Put in before the switch, so the scene picks its active sheet from this meta when the
    // document is shown.
    doc(window, id).state->project.meta = Json::parse(meta.toStdString());
    activate(window, id);

    // The document was added last, so its snapshot is the last one. The snapshot, the scene and
    // the rows of the tree must agree on the sheets, and each is read on its own.
    const ExplorerProjectSnapshot snapshot = window.documents()->_explorer_snapshots().back();
    QCOMPARE(snapshot.sheet_names, sheets);
    QCOMPARE(snapshot.active_sheet_name, active);
    QCOMPARE(window.scene->active_sheet_name(), active);
    QStringList rows;
    QTreeWidgetItemIterator it(window.left_panel->project_tree);
    for (; *it; ++it)
        if ((*it)->type() == ProjectTree::SHEET_ROW && (*it)->data(0, ROLE_DOC_ID).toString() == id)
            rows.append((*it)->text(0));
    QCOMPARE(rows, sheets);
}

// Answers and texts go together by index, one pair for each box in the order they open. The
// captions differ: "Ок" is the button of the question, "OK" that of the refusal.
void TestMainWindowDocuments::sheet_delete_data() {
    QTest::addColumn<QString>("sheet");
    QTest::addColumn<QStringList>("answers");
    QTest::addColumn<QStringList>("texts");
    QTest::addColumn<QStringList>("blocks_after");
    QTest::addColumn<bool>("dirty");
    const QString question = QStringLiteral("Удалить лист «%1» и все его блоки?");
    const QString last = QStringLiteral("Нельзя удалить последний лист в проекте.");
    // Stored sheets A and B, blocks a on A, b on B and c on C.
    QTest::newRow("known only from its blocks")
        << "C" << QStringList{"Ок", "OK"} << QStringList{question.arg("C"), last}
        << QStringList{"a", "b", "c"} << false;
    QTest::newRow("cancelled") << "A" << QStringList{"Отмена"} << QStringList{question.arg("A")}
                               << QStringList{"a", "b", "c"} << false;
    QTest::newRow("deleted with its blocks")
        << "A" << QStringList{"Ок"} << QStringList{question.arg("A")} << QStringList{"b", "c"}
        << true;
}

void TestMainWindowDocuments::sheet_delete() {
    QFETCH(QString, sheet);
    QFETCH(QStringList, answers);
    QFETCH(QStringList, texts);
    QFETCH(QStringList, blocks_after);
    QFETCH(bool, dirty);
    ShownWindow shown;
    MainWindow& window = shown.window;
    const QString id = add_document(
        window, project_named("Sheets", {block("a", "A"), block("b", "B"), block("c", "C")},
                              Json{{"sheet_names", {"A", "B"}}, {"sheet_name", "A"}}));
    activate(window, id);
    const int undo_count = window.documents()->undo_stack()->count();
    QTreeWidget* tree = window.left_panel->project_tree;

    // Every answer waits from the start: the second box opens inside the first one's handler.
    std::vector<std::shared_ptr<orvs_test::ModalAnswer>> seen;
    for (const QString& answer : answers) seen.push_back(answer_next_modal(answer));
    // Column 1 of a sheet row asks to delete the sheet, while column 0 would only select it.
    QVERIFY(click_row(tree, row_of(tree, ProjectTree::SHEET_ROW, id, sheet), 1));
    for (int i = 0; i < answers.size(); ++i) {
        QTRY_VERIFY(seen[i]->answered);
        QCOMPARE(seen[i]->window_title, QStringLiteral("Удаление листа"));
        QCOMPARE(seen[i]->text, texts[i]);
    }
    QVERIFY(orvs_test::deliver_posted_events());
    // No box may be left open. A further one would have no answer waiting for it and would stand
    // in the way of the next case.
    QVERIFY(!QApplication::activeModalWidget());

    QStringList blocks;
    for (const Node& node : doc(window, id).state->project.nodes)
        blocks.append(to_qstring(node.id));
    QCOMPARE(blocks, blocks_after);
    QCOMPARE(doc(window, id).state->dirty(), dirty);
    QCOMPARE(window.documents()->undo_stack()->count(), undo_count);
    QStringList on_scene;
    // The scene holds the items of the whole document, those of sheets not shown included. That is
    // why it can be compared with the full list of blocks and not just with those on the active
    // sheet.
    for (const auto& [node_id, item] : window.scene->node_items())
        on_scene.append(to_qstring(node_id));
    on_scene.sort();
    QCOMPARE(on_scene, blocks_after);
    // The sheet is still listed exactly when nothing was deleted. For C this holds through its
    // block, as the stored list never named it.
    QTRY_COMPARE(window.documents()->_explorer_snapshots().back().sheet_names.contains(sheet),
                 !dirty);
}

void TestMainWindowDocuments::no_undo_step_brings_back_a_removed_or_renamed_sheet_data() {
    QTest::addColumn<QString>("change");
    QTest::newRow("sheet deleted") << "delete";
    QTest::newRow("sheet renamed") << "rename";
}

// Neither change is an undo step; the steps before it would put blocks back on a sheet no longer
// listed and links back between blocks that are gone.
void TestMainWindowDocuments::no_undo_step_brings_back_a_removed_or_renamed_sheet() {
    QFETCH(QString, change);
    ShownWindow shown;
    MainWindow& window = shown.window;
    const QString id =
        add_document(window, project_named("Sheets", {block("a", "A"), block("b", "B")},
                                           Json{{"sheet_names", {"A", "B"}}, {"sheet_name", "A"}}));
    activate(window, id);
    ProjectState* state = doc(window, id).state;
    QUndoStack* stack = doc(window, id).undo_stack;
    // Three steps go on the stack: block n is added on A, a is linked to n, and a moves from x 40
    // to 140. They touch the sheet that is about to go or change its name, so replaying them
    // afterwards would do visible harm.
    stack->push(new AddNodeCommand(state, block("n", "A")));
    Link link;
    link.id = "l1";
    link.source_node_id = "a";
    link.source_port = "out_1";
    link.target_node_id = "n";
    link.target_port = "in_1";
    stack->push(new AddLinkCommand(state, link));
    Node moved = *state->get_node("a");
    moved.x += 100;
    stack->push(new EditNodeCommand(state, *state->get_node("a"), moved));
    stack->undo();  // the move and the link are left to redo
    stack->undo();
    // Two undos leave one step to undo, the added block, and two to redo. The change is thus made
    // with steps waiting in both directions, and both have to be gone afterwards.
    QVERIFY(stack->canUndo() && stack->canRedo());

    if (change == "delete") {
        const auto ok = answer_next_modal(QStringLiteral("Ок"));
        QVERIFY(click_row(window.left_panel->project_tree,
                          row_of(window.left_panel->project_tree, ProjectTree::SHEET_ROW, id, "A"),
                          1));
        QTRY_VERIFY(ok->answered);
        QVERIFY(orvs_test::deliver_posted_events());
    } else {
        window.documents()->on_project_sheet_renamed(id, QStringLiteral("A"), QStringLiteral("Z"));
    }
    // Taken after the change, since this is the content that undo and redo must leave as it is.
    const Json before = state->project.to_dict();
    QVERIFY(state->dirty());
    // Every block on a listed sheet, every link between blocks there are.
    auto whole = [state] {
        // Each block's sheet name is wrapped as Json because it is compared with the entries of a
        // Json list. Links are checked by looking up both ends, so one that points to a removed
        // block fails.
        const Json& listed = state->project.meta.at("sheet_names");
        for (const Node& node : state->project.nodes)
            if (std::find(listed.begin(), listed.end(), Json(node_sheet_name(node))) ==
                listed.end())
                return false;
        for (const Link& link : state->project.links)
            if (!state->get_node(link.source_node_id) || !state->get_node(link.target_node_id))
                return false;
        return true;
    };
    // Three is the number of steps ever pushed, enough to run through the stack in either
    // direction. QUndoStack does nothing when no step is left, so the surplus calls are harmless.
    for (int i = 0; i < 3; ++i) stack->redo();
    QVERIFY(whole());
    for (int i = 0; i < 3; ++i) stack->undo();
    QVERIFY(whole());
    QCOMPARE(state->project.to_dict(), before);
    QVERIFY(!stack->canUndo());
    QVERIFY(!stack->canRedo());
}

void TestMainWindowDocuments::explorer_row_of_other_document_data() {
    QTest::addColumn<QString>("row");  // "block", "double", "sheet" or "start"
    QTest::newRow("click on a block row") << "block";
    QTest::newRow("double click on a block row") << "double";
    QTest::newRow("click on a sheet row") << "sheet";
    QTest::newRow("block row reported on the start page") << "start";
}

void TestMainWindowDocuments::explorer_row_of_other_document() {
    QFETCH(QString, row);
    ShownWindow shown;
    MainWindow& window = shown.window;
    const QString first = shown.first_id();
    window.documents()->project_state()->add_node(block("a1"));
    window.documents()->project_state()->set_dirty(false);
    // Placed far from the other blocks at 40,40, so that centring on it needs the view to scroll.
    // Its sheet S2 is not the stored one, so reaching it also takes a change of sheet.
    Node far = block("b2", "S2", "Far block");
    far.x = 2400;
    far.y = 1600;
    const QString other = add_document(
        window, project_named("Other", {block("b1", "S1"), far},
                              Json{{"sheet_names", {"S1", "S2"}}, {"sheet_name", "S1"}}));
    QVERIFY(orvs_test::deliver_posted_events());
    // A copy to compare with later. The click changes document and sheet in one go, and writing S2
    // before the switch would put it into the meta of the document being left.
    const Json first_meta = doc(window, first).state->project.meta;
    QTreeWidget* tree = window.left_panel->project_tree;

    if (row == QLatin1String("sheet")) {
        QVERIFY(
            click_row(tree, row_of(tree, ProjectTree::SHEET_ROW, other, QStringLiteral("S2")), 0));
    } else if (row == QLatin1String("start")) {
        window.app_state->set_screen(Screen::START);
        // The signal is sent directly, since the start page covers the tree and a mouse click
        // could not reach it. The window must then go to the workspace by itself.
        emit window.left_panel->project_tree->explorer_block_clicked(other, QStringLiteral("b2"));
    } else {
        QVERIFY(click_row(tree,
                          row_of(tree, ProjectTree::BLOCK_ROW, other, {}, QStringLiteral("b2")), 0,
                          row == QLatin1String("double")));
    }
    QTRY_COMPARE(window.documents()->_active_document_id, std::optional<QString>(other));
    QTRY_VERIFY(switch_settled(window));
    QVERIFY(orvs_test::deliver_posted_events());

    QCOMPARE(window.scene->project_state(), doc(window, other).state);
    QCOMPARE(window.scene->active_sheet_name(), QStringLiteral("S2"));
    QCOMPARE(to_qstring(doc(window, other).state->project.meta.value("sheet_name", "")),
             QStringLiteral("S2"));
    // Choosing a sheet writes its name into the meta but does not count as an unsaved change;
    // otherwise merely looking around would lead to a question at closing.
    QVERIFY(!doc(window, other).state->dirty());
    QCOMPARE(doc(window, first).state->project.meta, first_meta);
    QVERIFY(window.scene->node_items().at("b2")->isVisible());
    QVERIFY(!window.scene->node_items().at("b1")->isVisible());
    QCOMPARE(window.app_state->screen(), Screen::WORKSPACE);
    const QTreeWidgetItem* sheet_row = find_row(tree, ProjectTree::SHEET_ROW, other, "S2");
    QCOMPARE(sheet_row->background(0).color(), QColor(_SHEET_ACTIVE_BG));

    const std::vector<std::string> selected = window.scene->selected_node_ids();
    // A sheet row changes the sheet and selects no block, so this row ends here. Focus on the
    // canvas is expected of block rows, and centring only of the double click.
    if (row == QLatin1String("sheet")) {
        QVERIFY(selected.empty());
        return;
    }
    QCOMPARE(selected, std::vector<std::string>{"b2"});
    QCOMPARE(window.focusWidget(), static_cast<QWidget*>(window.canvas));
    if (row == QLatin1String("double")) {
        const QPointF centre =
            window.canvas->mapToScene(window.canvas->viewport()->rect().center());
        const QPointF block_centre =
            window.scene->node_items().at("b2")->sceneBoundingRect().center();
        // The distance between the two centres is measured in scene units and may be up to 40,
        // which leaves room for rounding of the scroll position. A view that had not moved to the
        // block at 2400,1600 would be far outside it.
        QVERIFY2(QLineF(centre, block_centre).length() < 40,
                 qPrintable(QStringLiteral("%1,%2").arg(centre.x()).arg(centre.y())));
    }
}

void TestMainWindowDocuments::later_switch_wins_and_overlay_ends() {
    ShownWindow shown;
    MainWindow& window = shown.window;
    const QString first = shown.first_id();
    const QString second = add_document(window, project_named("Second", {block("s1")}));
    const QString third = add_document(window, project_named("Third", {block("t1")}));
    QVERIFY(orvs_test::deliver_posted_events());

    int first_then = 0;
    int second_then = 0;
    QString active_in_then;
    // Both requests are made without a turn of the event loop between them, so the second arrives
    // while the first is still pending. The follow-ups capture locals by reference, so the case
    // must wait for the switch to settle before it returns.
    window.documents()->_activate_document(third, [&] { ++first_then; });
    QVERIFY(window._busy_overlay->isVisible());
    window.documents()->_activate_document(second, [&] {
        ++second_then;
        active_in_then = window.documents()->_active_document()->doc_id;
    });
    QTRY_VERIFY(switch_settled(window));
    QVERIFY(orvs_test::deliver_posted_events());
    QCOMPARE(window.documents()->_active_document_id, std::optional<QString>(second));
    QCOMPARE(window.scene->project_state(), doc(window, second).state);
    // The follow-up of the overtaken switch is dropped, not run late, and the other one runs once.
    // Its recorded id shows that the new document was already active when it ran.
    QCOMPARE(first_then, 0);
    QCOMPARE(second_then, 1);
    QCOMPARE(active_in_then, second);
    QVERIFY(window.scene->node_items().count("s1"));

    // A document that closes before its switch: the follow-up is dropped, the overlay ends.
    int dropped_then = 0;
    // The document is closed before its switch has had a turn to run. Second was active before the
    // request and must still be active after it.
    window.documents()->_activate_document(third, [&] { ++dropped_then; });
    window.documents()->_close_document(third);
    QTRY_VERIFY(switch_settled(window));
    QVERIFY(orvs_test::deliver_posted_events());
    QCOMPARE(dropped_then, 0);
    QCOMPARE(window.documents()->_active_document_id, std::optional<QString>(second));
    QCOMPARE(ids_of(window), (QStringList{first, second}));
}

void TestMainWindowDocuments::pristine_blanks_give_way_to_empty_workspace() {
    ShownWindow shown;
    MainWindow& window = shown.window;
    const QString fresh = shown.first_id();
    const QTemporaryDir folder;
    // Each of these misses one mark of an untouched blank: the first has unsaved changes, the
    // second a path, the third a block, and the fourth a name that is not a default one.
    const QStringList kept = {
        add_document(window, project_named("Безымянный"), std::nullopt, true),
        add_document(window, project_named("Untitled"), folder.filePath("saved.lorv")),
        add_document(window, project_named("Untitled", {block("x")})),
        add_document(window, project_named("Pump")),
    };
    // Counts as untouched, because the name is trimmed before it is compared and the default name
    // of either language is accepted. An empty name counts as well. This one is made active, so
    // that removing it also forces the choice of a new active document.
    const QString untitled = add_document(window, project_named(" Untitled "));
    const QString nameless = add_document(window, project_named(""));
    activate(window, untitled);

    window.documents()->_remove_pristine_blank_projects_silent();
    QTRY_VERIFY(switch_settled(window));
    QVERIFY(orvs_test::deliver_posted_events());
    QCOMPARE(ids_of(window), kept);
    QVERIFY(!window.documents()->_document_by_id(fresh) &&
            !window.documents()->_document_by_id(nameless));
    QCOMPARE(window.documents()->_active_document_id, std::optional<QString>(kept.front()));

    for (const QString& id : kept) window.documents()->_close_document(id, false);
    QTRY_VERIFY(switch_settled(window));
    QVERIFY(orvs_test::deliver_posted_events());
    QVERIFY(window.documents()->open_documents().empty());
    QVERIFY(!window.documents()->_active_document_id);
    // With no document open, the controller and the scene fall back to a state and an undo stack
    // of their own. The screen stays on the workspace, unlike closing the only document through
    // its cross, which leads to the start page.
    QCOMPARE(window.documents()->project_state(), window.documents()->_empty_workspace_state);
    QCOMPARE(window.scene->project_state(), window.documents()->_empty_workspace_state);
    QCOMPARE(window.scene->undo_stack(), window.documents()->_idle_undo_stack);
    QCOMPARE(window.documents()->undo_group()->activeStack(), window.documents()->_idle_undo_stack);
    QVERIFY(window.scene->node_items().empty());
    QCOMPARE(window.app_state->screen(), Screen::WORKSPACE);
    QCOMPARE(window.left_panel->project_tree->topLevelItemCount(), 0);
}

// A project made on an English interface is "Untitled", on a Russian one "Безымянный". Create
// project on the home screen takes the place of the untouched blank document of the start; a
// later one is added beside. A language switch renames untouched blank documents only: one with
// a block or a file keeps its name.
void TestMainWindowDocuments::new_projects_take_the_name_of_the_language() {
    orvs_test::IsolatedUserFolders folders;
    // Written after the folders are isolated and before the window is built, which reads the
    // language as it starts. ShownWindow leaves no room between the two, so this case sets up its
    // own. The temporary QSettings stores the value when it is destroyed at the end of the
    // statement.
    QSettings(QStringLiteral("ORVS"), QStringLiteral("Desktop"))
        .setValue(QStringLiteral("ui_language"), QStringLiteral("en"));
    MainWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    const QString start_id = window.documents()->open_documents().front().doc_id;
    QCOMPARE(to_qstring(doc(window, start_id).state->project.name), QStringLiteral("Untitled"));
    QCOMPARE(window.windowTitle(), QStringLiteral("untitled.lorv - ORVS-L [Home]"));

    QPushButton* create = nullptr;
    for (QPushButton* button : window.start_screen->findChildren<QPushButton*>())
        if (button->text() == QStringLiteral("Create project")) create = button;
    QVERIFY(create);
    QTest::mouseClick(create, Qt::LeftButton);
    QTRY_VERIFY(window.app_state->screen() == Screen::WORKSPACE && switch_settled(window));
    // The created project has an id of its own, so the blank of the start was replaced and not
    // reused. Without this check the single heading "Untitled" below would fit both.
    QVERIFY(!window.documents()->_document_by_id(start_id));
    QTRY_COMPARE(headings(window), QStringList{"Untitled"});
    const QString created = window.documents()->open_documents().front().doc_id;
    QCOMPARE(window.documents()->_active_document_id, std::optional<QString>(created));
    QCOMPARE(window.windowTitle(), QStringLiteral("Untitled - ORVS-L [Workspace]"));

    // On the workspace File, New adds one beside it.
    window.action_new->trigger();
    QTRY_COMPARE(headings(window), (QStringList{"Untitled", "Untitled"}));
    // One block is enough for the document to stop being an untouched blank, even with the unsaved
    // flag cleared. It therefore keeps "Untitled" at the language switch, while the second one is
    // renamed.
    doc(window, created).state->add_node(block("n1"));
    doc(window, created).state->set_dirty(false);
    const QTemporaryDir files;
    add_document(window, project_named("Untitled"), files.filePath(QStringLiteral("saved.lorv")));

    window.panels()->apply_language(QStringLiteral("ru"));
    QTRY_COMPARE(headings(window), (QStringList{"Untitled", "Безымянный", "saved.lorv"}));
    // The heading shows the file name and would hide a renamed project, so the stored name is read
    // as well.
    QCOMPARE(to_qstring(window.documents()->open_documents().back().state->project.name),
             QStringLiteral("Untitled"));
    // Although an untouched blank is already open, New on the workspace adds another beside it.
    window.action_new->trigger();
    QTRY_COMPARE(headings(window),
                 (QStringList{"Untitled", "Безымянный", "saved.lorv", "Безымянный"}));
    // The window is a local object, so closing it must not delete it.
    window.setAttribute(Qt::WA_DeleteOnClose, false);
}

void TestMainWindowDocuments::search_and_linked_blocks_windows() {
    ShownWindow shown;
    MainWindow& window = shown.window;
    window.app_state->set_screen(Screen::START);
    const auto refused = answer_next_modal(QMessageBox::Ok);
    // The box is opened and answered inside this call, which is why the answer is checked next
    // without waiting.
    window.search()->_open_project_search();
    QVERIFY(refused->answered);
    QCOMPARE(refused->window_title, QStringLiteral("Поиск"));
    QCOMPARE(refused->text,
             QStringLiteral("Откройте рабочую область проекта перед поиском блоков."));

    const QString id = add_document(
        window, project_named("Plant", {block("pump", "S1", "Pump"), block("valve", "S2", "Valve"),
                                        block("meter", "S2", "Meter")}));
    doc(window, id).state->project.links = {wire("l1", "pump", "valve")};
    activate(window, id);
    window.app_state->set_screen(Screen::WORKSPACE);

    // Search through its own button and a double click on the hit.
    emit window.left_panel->search_requested();
    // The assignment inside the condition below is repeated at each try, so the pointer is filled
    // as soon as the dialog exists.
    ProjectSearchCriteriaDialog* criteria = nullptr;
    QTRY_VERIFY((criteria = window.findChild<ProjectSearchCriteriaDialog*>()) != nullptr);
    QVERIFY(QTest::qWaitForWindowExposed(criteria));
    criteria->title_box->setChecked(true);
    // A part of the title in lower case is enough: "valv" finds Valve, while Pump and Meter do not
    // contain it. This gives the single hit expected below.
    criteria->title_edit->setText(QStringLiteral("valv"));
    QTest::mouseClick(criteria->search_btn, Qt::LeftButton);
    QTRY_VERIFY(window.search()->_project_search_results_dialog &&
                window.search()->_project_search_results_dialog->isVisible());
    QVERIFY(QTest::qWaitForWindowExposed(window.search()->_project_search_results_dialog));
    QListWidget* hits = window.search()->_project_search_results_dialog->results_list;
    QCOMPARE(hits->count(), 1);
    const QRect hit_rect = hits->visualItemRect(hits->item(0));
    // A double click as the user makes it: a click, then the second press and its release.
    QTest::mouseClick(hits->viewport(), Qt::LeftButton, {}, hit_rect.center());
    QTest::mouseDClick(hits->viewport(), Qt::LeftButton, {}, hit_rect.center());
    QTest::mouseRelease(hits->viewport(), Qt::LeftButton, {}, hit_rect.center());
    QTRY_COMPARE(window.scene->selected_node_ids(), std::vector<std::string>{"valve"});
    QCOMPARE(window.scene->active_sheet_name(), QStringLiteral("S2"));

    // Linked blocks: one window, kept; a language switch recomputes it.
    window.search()->_show_linked_blocks("pump");
    // Keeps the address of the first dialog, to show later that the language switch and the call
    // for another block reuse it. Should the dialog be destroyed, the pointer turns null and the
    // comparison fails.
    QPointer<LinkedBlocksDialog> linked = window.search()->_linked_blocks_dialog;
    QVERIFY(linked && QTest::qWaitForWindowExposed(linked));
    QCOMPARE(linked->windowTitle(), QStringLiteral("Связи: Pump"));
    QCOMPARE(linked->downstream_list->count(), 1);
    // The shown window follows the block's links and the blocks it lists.
    ProjectState* state = doc(window, id).state;
    state->add_link(wire("l2", "pump", "meter"));
    // Read straight after the change, without a turn of the event loop: the dialog follows the
    // links at once, and not on the next turn as the explorer does.
    QCOMPARE(linked->downstream_list->count(), 2);
    Node meter = *state->get_node("meter");
    meter.title = "Flow meter";
    doc(window, id).undo_stack->push(new EditNodeCommand(state, *state->get_node("meter"), meter));
    // Matches the start of the row, so any text after the title does not matter.
    QVERIFY(!linked->downstream_list->findItems(QStringLiteral("Flow meter"), Qt::MatchStartsWith)
                 .isEmpty());
    state->remove_link("l1");
    QCOMPARE(linked->downstream_list->count(), 1);
    // The link is put back so that the list has two rows again. The count after the language
    // switch then shows that the list was refilled and not added to, and Valve gets its one
    // upstream block.
    state->add_link(wire("l1", "pump", "valve"));
    window.panels()->apply_language(QStringLiteral("en"));
    QCOMPARE(window.search()->_linked_blocks_dialog, linked);
    QCOMPARE(linked->windowTitle(), QStringLiteral("Links: Pump"));
    QCOMPARE(linked->downstream_list->count(), 2);
    window.search()->_show_linked_blocks("valve");
    QCOMPARE(window.search()->_linked_blocks_dialog, linked);
    QCOMPARE(linked->windowTitle(), QStringLiteral("Links: Valve"));

    // A click there selects the block, on its sheet.
    QListWidget* upstream = linked->upstream_list;
    QCOMPARE(upstream->count(), 1);
    // A single click is enough here, unlike the double click in the search results. Pump is on S1
    // while S2 is shown, so the sheet has to change along with the selection.
    QTest::mouseClick(upstream->viewport(), Qt::LeftButton, {},
                      upstream->visualItemRect(upstream->item(0)).center());
    QTRY_COMPARE(window.scene->selected_node_ids(), std::vector<std::string>{"pump"});
    QCOMPARE(window.scene->active_sheet_name(), QStringLiteral("S1"));
}

ORVS_QTEST_MAIN(TestMainWindowDocuments, false)
#include "test_main_window_documents.moc"
