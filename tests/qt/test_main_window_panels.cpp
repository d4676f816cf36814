// The main window's screens, docks and Panels menu, panel lock and layout reset, language switch
// and context help, driven through its menus, dock buttons and keys on a real display.

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDockWidget>
#include <QLabel>
#include <QLayout>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QStandardPaths>
#include <QToolBar>
#include <QTreeWidget>
#include <QtTest>
#include <memory>
#include <set>

#include "branding.hpp"
#include "canvas/canvas_scene.hpp"
#include "canvas/canvas_view.hpp"
#include "canvas/node_item.hpp"
#include "canvas/project_state.hpp"
#include "core/app_state.hpp"
#include "help/help_panel.hpp"
#include "help/topics.hpp"
#include "library_fixtures.hpp"
#include "qt_test_support.hpp"
#include "ui/block_editor.hpp"
#include "ui/bottom_log.hpp"
#include "ui/main_window.hpp"
#include "ui/screens.hpp"
#include "ui/window/device_operations_controller.hpp"
#include "ui/window/documents_controller.hpp"
#include "ui/window/help_controller.hpp"
#include "ui/window/panels_controller.hpp"
#include "ui/window_texts.hpp"

using namespace orvs;

namespace {

// Qt's layouts cut the widget limit 16777215 down to their own largest size; both mean none.
bool is_unbounded(int maximum) { return maximum >= QLAYOUTSIZE_MAX; }

// Opens each menu of the path from the menu bar with the mouse and clicks the entry.
bool click_menu_entry(MainWindow& window, const QList<QMenu*>& path, QAction* entry) {
    // The path must hold at least one menu, from the menu bar inward. Click points come from each
    // menu's own geometry, so the mouse goes where a user would aim, and an entry that is not laid
    // out cannot be reached.
    QMenuBar* bar = window.menuBar();
    QMenu* menu = path.front();
    QTest::mouseClick(bar, Qt::LeftButton, {}, bar->actionGeometry(menu->menuAction()).center());
    // The geometry of a menu's entries is of use only once the menu is on screen, so each level is
    // waited for. A level that never opens ends the walk with false, and menus opened so far may
    // stay open; set_marks closes them before it tries again.
    if (!QTest::qWaitFor([&] { return menu->isVisible(); })) return false;
    for (qsizetype i = 1; i < path.size(); ++i) {
        QMenu* submenu = path[i];
        QTest::mouseClick(menu, Qt::LeftButton, {},
                          menu->actionGeometry(submenu->menuAction()).center());
        if (!QTest::qWaitFor([&] { return submenu->isVisible(); })) return false;
        menu = submenu;
    }
    QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(entry).center());
    // Success means that the first menu has gone from the screen, which happens when an entry is
    // taken. It does not prove what the entry did, so callers check the effect themselves.
    return QTest::qWaitFor([&] { return !path.front()->isVisible(); });
}

// Gives an empty string when the log has no text box, so a lookup in the log then fails its
// comparison instead of dereferencing null.
QString log_text(MainWindow& window) {
    auto* box = window.bottom_log->findChild<QPlainTextEdit*>();
    return box ? box->toPlainText() : QString();
}

// The log lines without their time stamps.
QStringList log_lines(MainWindow& window) {
    QStringList lines;
    for (const QString& line : log_text(window).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        // For "[12:00:01] Saved" the mark "] " is found at 9 and the text from 11 on, "Saved", is
        // kept. A line that does not start with a bracket, or has no such mark, is kept whole.
        const qsizetype end = line.indexOf(QStringLiteral("] "));
        lines << (line.startsWith(QLatin1Char('[')) && end > 0 ? line.mid(end + 2) : line);
    }
    return lines;
}

// One flag for each dock: project is the left dock, logs the bottom one and props the right one.
// The same type holds the check marks read from the menu and the dock visibility a test expects.
struct Marks {
    bool project;
    bool logs;
    bool props;
};

// Reads the check marks, not the docks. The two differ away from the workspace, where the docks
// are hidden while the marks stay, so tests compare them separately.
Marks marks_of(const MainWindow& window) {
    return {window.panel_action_project->isChecked(), window.panel_action_logs->isChecked(),
            window.panel_action_props->isChecked()};
}

// The match is exact in both directions: a dock that shows without its flag fails just as one that
// is missing does.
bool docks_shown_as(const MainWindow& window, Marks marks) {
    return window.left_dock->isVisible() == marks.project &&
           window.bottom_dock->isVisible() == marks.logs &&
           window.right_dock->isVisible() == marks.props;
}

bool no_dock_shown(const MainWindow& window) {
    return docks_shown_as(window, {false, false, false});
}

bool same_marks(Marks a, Marks b) {
    return a.project == b.project && a.logs == b.logs && a.props == b.props;
}

// Every sample block has the same ports, inputs "enable" and "in_1" and the output "out_1", so a
// link that names another output is an error. The note is stored only when it is not empty; a
// block without one has no such key at all.
Node sample_node(const std::string& id, double x, double y, const std::string& note = {}) {
    Node node;
    node.id = id;
    node.title = "and";
    node.block_type = "logic";
    node.library_source_id = "and";
    node.x = x;
    node.y = y;
    node.inputs = {"enable", "in_1"};
    node.outputs = {"out_1"};
    if (!note.empty()) node.params["note"] = note;
    return node;
}

// Copies the current project and replaces only its blocks, so links and other data already in it
// remain. The scene is reloaded after the project is set, because the later steps look for the
// blocks among the scene's items.
void show_blocks(MainWindow& window, const std::vector<Node>& nodes) {
    Project project = window.documents()->project_state()->project;
    project.nodes = nodes;
    window.documents()->project_state()->set_project(project);
    window.scene->reload();
}

// Sets the selection to exactly the given ids. Every block item is set either way, scene items
// that are not blocks are passed over, an id that is not on the scene is ignored, and an empty
// list leaves nothing selected.
void select_blocks(MainWindow& window, const std::vector<std::string>& ids) {
    window.scene->clearSelection();
    for (QGraphicsItem* item : window.scene->items()) {
        if (auto* node = dynamic_cast<NodeItem*>(item)) {
            const std::string id = node->node_id();
            node->setSelected(std::find(ids.begin(), ids.end(), id) != ids.end());
        }
    }
}

// Every text the language switch sets, named by where it shows.
QList<QPair<QString, QString>> language_texts(MainWindow& window) {
    // The order of collection matters: the language test pairs the Russian and English lists by
    // index. A text must therefore be added, or skipped, in the same way whatever the language is.
    QList<QPair<QString, QString>> texts;
    // A std::function, because the lambda calls itself for submenus. The place name of a submenu
    // includes its translated title, so place names differ between languages and only the texts
    // are compared across them.
    std::function<void(QMenu*, const QString&)> walk = [&](QMenu* menu, const QString& where) {
        texts.append({where, menu->title()});
        for (QAction* action : menu->actions()) {
            if (action->isSeparator()) continue;
            if (action->menu()) {
                walk(action->menu(), where + QLatin1Char('/') + action->menu()->title());
            } else {
                texts.append({where + QStringLiteral(" entry"), action->text()});
            }
        }
    };
    // Each entry of the menu bar is expected to carry a menu, since the walk starts by reading
    // that menu's title.
    for (QAction* top : window.menuBar()->actions()) walk(top->menu(), QStringLiteral("menu"));
    for (QAction* action : window.toolbar->actions()) {
        if (!action->isSeparator())
            texts.append({QStringLiteral("toolbar tip"), action->toolTip()});
    }
    texts.append({QStringLiteral("toolbar title"), window.toolbar->windowTitle()});
    for (QDockWidget* dock : {window.left_dock, window.right_dock, window.bottom_dock}) {
        texts.append({dock->objectName(), dock->windowTitle()});
    }
    texts.append({QStringLiteral("selection"), window.selection_status->text()});
    texts.append({QStringLiteral("mode"), window.mode_status->text()});
    // The casts give the braced list a single element type; the two pages are of different classes
    // and the loop could not deduce one otherwise.
    for (QWidget* page :
         {static_cast<QWidget*>(window.start_screen), static_cast<QWidget*>(window.about_screen)}) {
        for (QLabel* label : page->findChildren<QLabel*>()) {
            // The empty recent list's label comes with the recent list.
            if (label->text() == window_text("ru", "recent_empty_placeholder") ||
                label->text() == window_text("en", "recent_empty_placeholder")) {
                // Testing both wordings drops the label whichever language it holds at the moment,
                // so the lists collected before and after a switch keep the same length and order.
                continue;
            }
            texts.append({QStringLiteral("page label"), label->text()});
        }
        for (QAbstractButton* button : page->findChildren<QAbstractButton*>()) {
            texts.append({QStringLiteral("page button"), button->text()});
        }
    }
    // findChildren searches the whole subtree, so buttons nested inside the log's inner widgets
    // are collected too. Tips are taken along with the captions because either can be left behind
    // by a switch.
    for (QAbstractButton* button : window.bottom_log->findChildren<QAbstractButton*>()) {
        texts.append({QStringLiteral("log button"), button->text()});
        texts.append({QStringLiteral("log button tip"), button->toolTip()});
    }
    for (QAction* action : window.bottom_log->findChildren<QAction*>()) {
        texts.append({QStringLiteral("log entry"), action->text()});
        texts.append({QStringLiteral("log entry tip"), action->toolTip()});
    }
    if (auto* box = window.bottom_log->findChild<QPlainTextEdit*>()) {
        texts.append({QStringLiteral("log placeholder"), box->placeholderText()});
    }
    return texts;
}

// The non-separator entries of the context menu that a right click at the point opens.
QStringList context_menu_entries(MainWindow& window, QPoint at) {
    // An empty list means that the menu did not open or did not close again. Callers then fail on
    // their check for an expected entry.
    QStringList entries;
    // Through the window, as the display delivers it, so that the click makes a context menu.
    QTest::mouseClick(window.windowHandle(), Qt::RightButton, {},
                      window.canvas->viewport()->mapTo(&window, at));
    QMenu* menu = nullptr;
    // The popup is looked up anew on every turn of the wait. A popup that is not a menu gives null
    // from the cast, so the wait goes on until a visible menu is the active popup or the time runs
    // out.
    if (!QTest::qWaitFor([&] {
            menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            return menu && menu->isVisible();
        })) {
        return entries;
    }
    for (QAction* action : menu->actions()) {
        if (!action->isSeparator()) entries << action->text();
    }
    // Escape closes the menu without triggering an entry. The wait for no popup at all matters
    // because an open popup grabs the mouse and would swallow the next click of the test.
    QTest::keyClick(menu, Qt::Key_Escape);
    if (!QTest::qWaitFor([&] { return QApplication::activePopupWidget() == nullptr; })) return {};
    return entries;
}

}  // namespace

// Qt Test runs each private slot as a test, once per row when a slot of the same name with "_data"
// supplies rows. init builds a new window before every row and cleanup destroys it, so no marks,
// language or project pass from one test to the next; only the window manager process lasts for
// the whole run.
class MainWindowPanelsTest : public QObject {
    Q_OBJECT

private:
    // Declared before the window, so it is destroyed after it: members go in reverse order, and
    // the window must not outlive the folders it keeps its settings in.
    std::unique_ptr<orvs_test::IsolatedUserFolders> folders_;
    std::unique_ptr<MainWindow> window_;
    // Stays not running when openbox is not installed. The minimising test reads this state to
    // decide whether to skip itself.
    QProcess window_manager_;

    // Valid only between init and cleanup; outside them the pointer is null.
    MainWindow& window() { return *window_; }
    // The window's help panel as the help library builds it.
    HelpPanel* help_panel() { return qobject_cast<HelpPanel*>(window().help()->help_panel()); }

    // A fresh window on fresh settings, shown.
    bool open_window() {
        // The old window goes first, while its own folders still exist, and the new window is made
        // only after the new folders are in place, so that it starts from their settings.
        window_.reset();
        folders_ = std::make_unique<orvs_test::IsolatedUserFolders>();
        window_ = std::make_unique<MainWindow>();
        window_->show();
        window_->activateWindow();
        // Exposed means painted on the display, not that it has the keyboard. A test that sends
        // shortcuts must still wait for the window to become active.
        return QTest::qWaitForWindowExposed(window_.get());
    }

    // The screen is read right after the menu has closed, with no further wait, so the entry must
    // change the application state within its own click.
    bool go_to_workspace() {
        return click_menu_entry(window(), {window().menu_view}, window().menu_workspace) &&
               window().app_state->screen() == Screen::WORKSPACE;
    }

    // Clicks the Panels entries whose marks differ from the wanted ones.
    bool set_marks(Marks wanted) {
        // Pairs each entry with the state it should end in. The entries toggle, so clicking one
        // that is already right would undo it: from project and props checked to all three
        // checked, only the logs entry is clicked.
        const std::pair<QAction*, bool> rows[] = {{window().panel_action_project, wanted.project},
                                                  {window().panel_action_logs, wanted.logs},
                                                  {window().panel_action_props, wanted.props}};
        // A click can miss a menu that is still opening; the set-up is tried again from
        // closed menus, and the marks may settle on the next turn.
        for (int attempt = 0; attempt < 3; ++attempt) {
            for (const auto& [entry, on] : rows) {
                if (entry->isChecked() == on) continue;
                if (!click_menu_entry(window(), {window().menu_view, window().menu_panels},
                                      entry)) {
                    while (QWidget* popup = QApplication::activePopupWidget()) popup->close();
                    // Gives up the remaining rows of this attempt. The next one reads the marks
                    // afresh, so entries that were already switched are skipped and not toggled
                    // back.
                    break;
                }
            }
            // Each of the three attempts gets up to a second for the marks to settle. All three
            // marks are compared, so a click that landed on a neighbouring entry is noticed and
            // corrected by the next attempt.
            if (QTest::qWaitFor([&] { return same_marks(marks_of(window()), wanted); }, 1000)) {
                return true;
            }
        }
        return false;
    }

private slots:
    void initTestCase() {
        // Runs once before the first init, so every window of these tests is built with the help
        // already installed.
        install_window_help();
        // Minimising needs a window manager on the display.
        const QString openbox = QStandardPaths::findExecutable(QStringLiteral("openbox"));
        // Without openbox the other tests still run on the bare display; only the one that
        // minimises the window is skipped.
        if (openbox.isEmpty()) return;
        // It runs the start-up command once it manages the display.
        window_manager_.start(openbox, {QStringLiteral("--sm-disable"), QStringLiteral("--startup"),
                                        QStringLiteral("echo orvs-window-manager-ready")});
        // The output is gathered across reads, because the ready line may arrive in pieces and a
        // search in a single piece could miss it.
        QByteArray said;
        const bool ready = QTest::qWaitFor(
            [&] {
                said += window_manager_.readAllStandardOutput();
                return said.contains("orvs-window-manager-ready");
            },
            orvs_test::WAIT_CAP_MS);
        // Only a warning: a slow or silent window manager does not fail the whole class, and the
        // tests that need it wait for their own conditions.
        if (!ready) qWarning("the window manager did not say it manages the display");
    }

    void cleanupTestCase() {
        window_.reset();
        // Asks the process to end and gives it five seconds. A process that never started is left
        // alone.
        if (window_manager_.state() != QProcess::NotRunning) {
            window_manager_.terminate();
            window_manager_.waitForFinished(5000);
        }
    }

    void init() {
        // Cleared before the window is built, so that a text key missed during construction is
        // counted against this test and not lost or charged to the one before.
        clear_missed_window_text_keys();
        QVERIFY(open_window());
    }

    void cleanup() {
        // The window is destroyed before anything is checked, for two reasons: lookups made while
        // it closes are counted too, and a failing QVERIFY2 returns at once and must not leave the
        // window behind.
        window_.reset();
        const std::vector<std::string> missed = missed_window_text_keys();
        QStringList names;
        for (const std::string& key : missed) names << QString::fromStdString(key);
        // A missing text fails the test that asked for it, even when every check in its body
        // passed, and the message names all the missed keys.
        QVERIFY2(missed.empty(), qPrintable(QStringLiteral("missing texts: ") + names.join(", ")));
    }

    void screen_changes_are_announced_once_and_shown() {
        // Comparing the whole list of emitted names catches a missing signal, a doubled one and a
        // wrong name alike.
        QSignalSpy spy(window().app_state, &AppState::screen_changed);
        // The rows are one walk, each starting from the screen the row before it left. The first
        // row sets the start screen, where a new window already is, and the third repeats the
        // workspace; both expect no signal.
        const struct {
            Screen to;
            QStringList emitted;
            QWidget* page;
            const char* mode_key;
        } steps[] = {
            {Screen::START, {}, window().start_screen, "mode_home"},
            {Screen::WORKSPACE, {QStringLiteral("workspace")}, window().canvas, "mode_workspace"},
            {Screen::WORKSPACE, {}, window().canvas, "mode_workspace"},
            {Screen::ABOUT, {QStringLiteral("about")}, window().about_screen, "mode_about"},
            {Screen::START, {QStringLiteral("start")}, window().start_screen, "mode_home"},
        };
        for (const auto& step : steps) {
            // Drops the signals of earlier steps, so each row is compared with its own emissions
            // only.
            spy.clear();
            window().app_state->set_screen(step.to);
            QStringList seen;
            for (const QList<QVariant>& call : spy) seen << call.at(0).toString();
            QCOMPARE(seen, step.emitted);
            QCOMPARE(window().stack->currentWidget(), step.page);
            QCOMPARE(window().mode_status->text(), window_text("ru", step.mode_key));
        }
    }

    void leaving_the_workspace_hides_the_docks_and_keeps_the_marks_data() {
        QTest::addColumn<bool>("project");
        QTest::addColumn<bool>("logs");
        QTest::addColumn<bool>("props");
        QTest::newRow("as built") << true << false << true;
        QTest::newRow("all three") << true << true << true;
        QTest::newRow("logs only") << false << true << false;
        // With no mark set, the return to the workspace must bring no dock back. This separates
        // restoring by the marks from simply showing everything.
        QTest::newRow("none") << false << false << false;
    }

    void leaving_the_workspace_hides_the_docks_and_keeps_the_marks() {
        QFETCH(bool, project);
        QFETCH(bool, logs);
        QFETCH(bool, props);
        const Marks wanted{project, logs, props};
        // A new window opens on the start page, where no dock shows even though some entries may
        // be checked.
        QVERIFY(no_dock_shown(window()));
        QVERIFY(go_to_workspace());
        QVERIFY(set_marks(wanted));
        QTRY_VERIFY(docks_shown_as(window(), wanted));

        QVERIFY(click_menu_entry(window(), {window().menu_view}, window().menu_home));
        QTRY_VERIFY(no_dock_shown(window()));
        // A change of marks caused by hiding the docks could still be queued. Delivering posted
        // events first makes such a late change visible to the comparison that follows.
        QVERIFY(orvs_test::deliver_posted_events());
        QVERIFY(same_marks(marks_of(window()), wanted));

        // Goes from one page without docks to another, this time through the application state and
        // not the menu. Neither the docks nor the marks may react.
        window().app_state->set_screen(Screen::ABOUT);
        QVERIFY(orvs_test::deliver_posted_events());
        QVERIFY(no_dock_shown(window()));
        QVERIFY(same_marks(marks_of(window()), wanted));

        QVERIFY(go_to_workspace());
        QTRY_VERIFY(docks_shown_as(window(), wanted));
        QVERIFY(orvs_test::deliver_posted_events());
        QVERIFY(same_marks(marks_of(window()), wanted));
    }

    void closing_a_dock_with_its_button_unchecks_its_entry_data() {
        QTest::addColumn<QString>("panel");
        QTest::newRow("bottom") << QStringLiteral("bottom");
        QTest::newRow("left") << QStringLiteral("left");
        QTest::newRow("right") << QStringLiteral("right");
    }

    void closing_a_dock_with_its_button_unchecks_its_entry() {
        QFETCH(QString, panel);
        QVERIFY(go_to_workspace());
        QVERIFY(set_marks({true, true, true}));
        // Any panel name other than "left" and "right" falls to the bottom dock. The entry below
        // is chosen by the same rule, so the dock and its entry always belong together.
        QDockWidget* dock = panel == "left"    ? window().left_dock
                            : panel == "right" ? window().right_dock
                                               : window().bottom_dock;
        QAction* entry = panel == "left"    ? window().panel_action_project
                         : panel == "right" ? window().panel_action_props
                                            : window().panel_action_logs;
        QTRY_VERIFY(dock->isVisible());
        // This is the object name Qt gives the close button of a dock's own title bar. The lookup
        // finds nothing if the dock has a title bar widget of another kind.
        auto* close =
            dock->findChild<QAbstractButton*>(QStringLiteral("qt_dockwidget_closebutton"));
        QVERIFY(close);
        QTest::mouseClick(close, Qt::LeftButton);
        // The dock must be gone as soon as the click returns, while its entry is given time to
        // follow.
        QVERIFY(!dock->isVisible());
        QTRY_VERIFY(!entry->isChecked());
        const Marks marks = marks_of(window());
        // All three were checked before, so a count of two together with the unchecked entry above
        // means that only this dock's mark was cleared.
        QCOMPARE(int(marks.project) + int(marks.logs) + int(marks.props), 2);
        QVERIFY(docks_shown_as(window(), marks));

        // A dock shown again on the workspace checks its entry at once.
        dock->show();
        QVERIFY(entry->isChecked());
    }

    void minimising_and_restoring_keeps_every_mark() {
        if (window_manager_.state() != QProcess::Running) QSKIP("no window manager (openbox)");
        QVERIFY(go_to_workspace());
        // A mixed set: with two marks on and one off, the test notices both a mark that gets lost
        // and one that gets set by hiding and showing the docks.
        QVERIFY(set_marks({true, true, false}));
        QTRY_VERIFY(docks_shown_as(window(), {true, true, false}));
        window().showMinimized();
        // The docks are hidden with the state change that makes the window minimised.
        QTRY_VERIFY(window().isMinimized());
        // Minimising hides the docks without the user closing them. Once the queued events have
        // run, a handler that took this for closing would have cleared the marks.
        QVERIFY(orvs_test::deliver_posted_events());
        QVERIFY(same_marks(marks_of(window()), {true, true, false}));
        window().showNormal();
        window().activateWindow();
        QTRY_VERIFY(!window().isMinimized());
        QTRY_VERIFY(docks_shown_as(window(), {true, true, false}));
        // The state is checked again after the remaining events, so docks that came back only for
        // a moment would not pass.
        QVERIFY(orvs_test::deliver_posted_events());
        QVERIFY(same_marks(marks_of(window()), {true, true, false}));
        QVERIFY(docks_shown_as(window(), {true, true, false}));
    }

    void locking_caps_the_docks_and_unlocking_lifts_the_caps() {
        QVERIFY(go_to_workspace());
        QVERIFY(set_marks({true, true, true}));
        QTRY_VERIFY(docks_shown_as(window(), {true, true, true}));
        QVERIFY(window().menu_unlock_panels->isChecked());

        QVERIFY(click_menu_entry(window(), {window().menu_view}, window().menu_lock_panels));
        QVERIFY(window().menu_lock_panels->isChecked());
        QVERIFY(!window().menu_unlock_panels->isChecked());
        // The side docks are capped in width and the bottom one in height. The cap is the current
        // size but never less than the minimum here: a left dock 300 wide is capped at 300, one
        // 200 wide at 220.
        const struct {
            QDockWidget* dock;
            int minimum;
            bool horizontal;
        } caps[] = {{window().left_dock, 220, true},
                    {window().right_dock, 280, true},
                    {window().bottom_dock, 180, false}};
        const auto capped = [](QDockWidget* dock, bool horizontal) {
            return horizontal ? dock->maximumWidth() : dock->maximumHeight();
        };
        QList<int> locked_caps;
        for (const auto& cap : caps) {
            // While locked, a dock can be closed but neither moved nor floated. The comparison is
            // with the exact set of features, so an extra one fails as well.
            QCOMPARE(cap.dock->features(), QDockWidget::DockWidgetClosable);
            const int size = cap.horizontal ? cap.dock->width() : cap.dock->height();
            QCOMPARE(capped(cap.dock, cap.horizontal), std::max(cap.minimum, size));
            locked_caps << capped(cap.dock, cap.horizontal);
        }
        // The caps hold while the window is laid out again.
        const QSize before = window().size();
        // Shrinking the window forces the docks to be laid out again. The caps must keep the
        // values taken at the moment of locking and not follow the new sizes.
        window().resize(window().width() - 200, window().height() - 100);
        QTRY_VERIFY(window().size() != before);
        QVERIFY(orvs_test::deliver_posted_events());
        for (qsizetype i = 0; i < locked_caps.size(); ++i) {
            QCOMPARE(capped(caps[i].dock, caps[i].horizontal), locked_caps[i]);
        }
        // value() gives an empty string for an index out of range, so an empty log, where the
        // index is -1, fails the comparison without an invalid access.
        QCOMPARE(log_lines(window()).value(log_lines(window()).size() - 1),
                 QStringLiteral("Панели заблокированы"));

        QVERIFY(click_menu_entry(window(), {window().menu_view}, window().menu_unlock_panels));
        QVERIFY(window().menu_unlock_panels->isChecked());
        for (const auto& cap : caps) {
            QCOMPARE(cap.dock->features(), QDockWidget::DockWidgetMovable |
                                               QDockWidget::DockWidgetFloatable |
                                               QDockWidget::DockWidgetClosable);
            // Unlocking has to remove the cap altogether. A dock left with a large but finite
            // maximum would still stop growing at some size.
            QVERIFY(is_unbounded(cap.horizontal ? cap.dock->maximumWidth()
                                                : cap.dock->maximumHeight()));
        }
        QCOMPARE(log_lines(window()).value(log_lines(window()).size() - 1),
                 QStringLiteral("Панели разблокированы"));
    }

    void a_reset_unlocks_shows_the_checked_docks_and_logs_two_lines_data() {
        QTest::addColumn<bool>("on_workspace");
        QTest::newRow("workspace") << true;
        QTest::newRow("start page") << false;
    }

    void a_reset_unlocks_shows_the_checked_docks_and_logs_two_lines() {
        QFETCH(bool, on_workspace);
        QVERIFY(go_to_workspace());
        // Starts far from the default, with two docks off and the panels locked, so the reset has
        // to check two entries and lift the lock to pass.
        QVERIFY(set_marks({false, false, true}));
        QVERIFY(click_menu_entry(window(), {window().menu_view}, window().menu_lock_panels));
        if (!on_workspace) {
            // The reset is then called from a page that shows no docks; the marks must change
            // there too.
            QVERIFY(click_menu_entry(window(), {window().menu_view}, window().menu_home));
        }
        QVERIFY(click_menu_entry(window(), {window().menu_view}, window().menu_reset_panels));
        QTRY_VERIFY(same_marks(marks_of(window()), {true, true, true}));
        if (on_workspace) {
            QTRY_VERIFY(docks_shown_as(window(), {true, true, true}));
            // The initial sizes: left 280 and right 380 wide, bottom 220 high.
            const auto near = [](int seen, int wanted) { return std::abs(seen - wanted) <= 4; };
            // Sizes may be off by up to 4 pixels: a left dock 276 to 284 wide passes, 285 does
            // not. The check is repeated because the layout may settle after the docks appear, and
            // the message lists the three sizes seen.
            QTRY_VERIFY2(near(window().left_dock->width(), 280) &&
                             near(window().right_dock->width(), 380) &&
                             near(window().bottom_dock->height(), 220),
                         qPrintable(QStringLiteral("%1 %2 %3")
                                        .arg(window().left_dock->width())
                                        .arg(window().right_dock->width())
                                        .arg(window().bottom_dock->height())));
        } else {
            // The marks are all set by now, yet the reset must not bring docks onto the start
            // page.
            QVERIFY(no_dock_shown(window()));
        }
        QVERIFY(window().menu_unlock_panels->isChecked());
        QCOMPARE(window().left_dock->features() & QDockWidget::DockWidgetMovable,
                 QDockWidget::DockWidgetMovable);
        const QStringList lines = log_lines(window());
        QVERIFY(lines.size() >= 2);
        // Only the last two lines are compared, since locking wrote to the log earlier. The unlock
        // line has to come before the reset line.
        QCOMPARE(lines.mid(lines.size() - 2),
                 (QStringList{QStringLiteral("Панели разблокированы"),
                              QStringLiteral("Расположение панелей сброшено")}));
    }

    void switching_the_language_changes_every_text_but_the_language_names() {
        const QList<QPair<QString, QString>> russian = language_texts(window());
        QVERIFY(click_menu_entry(window(), {window().menu_language}, window().menu_language_en));
        QCOMPARE(window().panels()->current_language, QStringLiteral("en"));
        QVERIFY(window().menu_language_en->isChecked());
        const QList<QPair<QString, QString>> english = language_texts(window());
        // Equal lengths are needed before the loop below may pair the two lists by index.
        QCOMPARE(english.size(), russian.size());
        // Texts that must be the same in both languages: the names of the languages, the product
        // texts, the close sign, and the empty text of items that have no caption or tip.
        const std::set<QString> same_in_both = {QStringLiteral("English"),
                                                QStringLiteral("Russian"),
                                                QStringLiteral("×"),
                                                QString::fromUtf8(APP_DISPLAY_NAME),
                                                QString::fromUtf8(APP_SUBTITLE),
                                                QString()};
        for (qsizetype i = 0; i < russian.size(); ++i) {
            const QString& before = russian[i].second;
            const QString& after = english[i].second;
            const bool kept = same_in_both.count(before) != 0;
            // Works both ways: a listed text must not change and any other must. A caption the
            // switch forgot is equal before and after and fails here, with its place and both
            // texts in the message.
            QVERIFY2(kept ? before == after : before != after,
                     qPrintable(russian[i].first + QStringLiteral(": ") + before +
                                QStringLiteral(" / ") + after));
        }
        // The loop proves only that the texts differ. These two fixed texts show that the new ones
        // are in fact English.
        QCOMPARE(window().menu_file->title(), QStringLiteral("File"));
        QCOMPARE(window().toolbar->actions().first()->toolTip(), QStringLiteral("New project"));

        QVERIFY(click_menu_entry(window(), {window().menu_language}, window().menu_language_ru));
        // Here whole pairs are compared, place names included, so switching back has to restore
        // every text exactly.
        QCOMPARE(language_texts(window()), russian);
    }

    void any_code_but_en_gives_russian_and_stores_ru_data() {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("file_title");
        QTest::newRow("en") << "en"
                            << "en"
                            << "File";
        // Codes are compared exactly: capitals or a trailing blank are not folded to "en", and
        // such a code is stored as "ru", not as it was given.
        QTest::newRow("EN") << "EN"
                            << "ru"
                            << "Файл";
        QTest::newRow("de") << "de"
                            << "ru"
                            << "Файл";
        QTest::newRow("empty") << ""
                               << "ru"
                               << "Файл";
        QTest::newRow("en with a blank") << "en "
                                         << "ru"
                                         << "Файл";
    }

    void any_code_but_en_gives_russian_and_stores_ru() {
        QFETCH(QString, code);
        QFETCH(QString, stored);
        QFETCH(QString, file_title);
        // Every row starts from Russian set explicitly after English, so the "en" row needs a real
        // switch and the result does not rest on how the window was built.
        window().panels()->apply_language(QStringLiteral("en"));
        window().panels()->apply_language(QStringLiteral("ru"));
        window().panels()->apply_language(code);
        QCOMPARE(window().panels()->current_language, stored);
        // The normalised code must reach the settings as well as the panels, since an unknown code
        // kept there would be a third language value besides "en" and "ru".
        QCOMPARE(window().settings->value(QStringLiteral("ui_language")).toString(), stored);
        QCOMPARE(window().menu_file->title(), file_title);
        // The two checks together mean that exactly one language entry is checked, also after an
        // unknown code.
        QCOMPARE(window().menu_language_en->isChecked(), stored == "en");
        QCOMPARE(window().menu_language_ru->isChecked(), stored == "ru");
    }

    void the_canvas_context_menu_speaks_the_current_language_data() {
        QTest::addColumn<QString>("language");
        QTest::newRow("ru") << "ru";
        QTest::newRow("en") << "en";
    }

    void the_canvas_context_menu_speaks_the_current_language() {
        QFETCH(QString, language);
        const std::string code = language.toStdString();
        if (language == "en") {
            QVERIFY(
                click_menu_entry(window(), {window().menu_language}, window().menu_language_en));
        }
        QVERIFY(go_to_workspace());
        show_blocks(window(), {sample_node("n1", 0, 0)});
        QVERIFY(orvs_test::deliver_posted_events());
        // Holds the built-in menu texts in the current language only. An entry left in the other
        // language is not in the set and fails the last loop.
        std::set<QString> known;
        for (const ContextMenuText& row : context_menu_builtin_texts()) {
            known.insert(window_text(code, row.key));
        }
        const QPoint empty_area(20, 20);
        const QStringList on_canvas = context_menu_entries(window(), empty_area);
        QVERIFY(on_canvas.contains(window_text(code, "ctx_paste")));

        // The cast gives null for scene items that are not blocks. The loop stops at the first
        // block, the only one on the scene, and the pointer stays null if there is none.
        NodeItem* item = nullptr;
        for (QGraphicsItem* candidate : window().scene->items()) {
            if ((item = dynamic_cast<NodeItem*>(candidate))) break;
        }
        QVERIFY(item);
        // The view is scrolled first and the point mapped afterwards, because viewport coordinates
        // shift with scrolling. The point is mapped and not taken as the middle of the view, as
        // the scene's edges can keep the block from being centred.
        window().canvas->centerOn(item);
        const QPoint on_block = window().canvas->mapFromScene(item->sceneBoundingRect().center());
        QTest::mouseClick(window().canvas->viewport(), Qt::LeftButton, {}, on_block);
        const QStringList on_item = context_menu_entries(window(), on_block);
        QVERIFY2(on_item.contains(window_text(code, "ctx_copy")), qPrintable(on_item.join(", ")));
        for (const QString& entry : on_canvas + on_item) {
            QVERIFY2(known.count(entry) != 0, qPrintable(entry));
        }
    }

    void the_about_dialog_shows_its_texts_at_its_size_data() {
        QTest::addColumn<QString>("language");
        QTest::newRow("ru") << "ru";
        QTest::newRow("en") << "en";
    }

    void the_about_dialog_shows_its_texts_at_its_size() {
        QFETCH(QString, language);
        const std::string code = language.toStdString();
        if (language == "en") {
            QVERIFY(
                click_menu_entry(window(), {window().menu_language}, window().menu_language_en));
        }
        QString title;
        QSize size;
        QMargins margins;
        // Starts at a value the expected spacing cannot equal, so a dialog that was never
        // inspected cannot pass.
        int spacing = -1;
        QList<QLabel*> labels;
        QStringList texts;
        QList<Qt::TextFormat> formats;
        // Set up before the click, because a modal dialog can hold the click's call until it is
        // answered. Everything needed is copied out here, since the dialog may no longer exist
        // when the comparisons run.
        const auto answer = orvs_test::answer_next_modal([&](QWidget* modal) -> QAbstractButton* {
            auto* buttons = modal->findChild<QDialogButtonBox*>();
            if (!buttons || !modal->layout()) return nullptr;
            title = modal->windowTitle();
            size = modal->size();
            margins = modal->layout()->contentsMargins();
            spacing = modal->layout()->spacing();
            for (QLabel* label : modal->findChildren<QLabel*>()) {
                texts << label->text();
                formats << label->textFormat();
            }
            return buttons->button(QDialogButtonBox::Ok);
        });
        QVERIFY(click_menu_entry(window(), {window().menu_help}, window().menu_about));
        QTRY_VERIFY(answer->answered);
        QCOMPARE(answer->class_name, QStringLiteral("QDialog"));
        QCOMPARE(title, window_text(code, "dlg_about_modal_title"));
        QCOMPARE(size, QSize(520, 280));
        QCOMPARE(margins, QMargins(22, 18, 22, 18));
        QCOMPARE(spacing, 10);
        // The count comes first so that the index 3 used for the body below is valid. The order is
        // header, subtitle, version and then the body.
        QCOMPARE(texts.size(), 4);
        QCOMPARE(texts.mid(0, 3), (QStringList{QString::fromUtf8(APP_DESKTOP_HEADER),
                                               QString::fromUtf8(APP_SUBTITLE),
                                               QStringLiteral("Version ") + VERSION_TEXT()}));
        // The version comes from build files: never read as markup.
        QCOMPARE(formats.mid(0, 3),
                 (QList<Qt::TextFormat>{Qt::PlainText, Qt::PlainText, Qt::PlainText}));
        // Each line is looked for in its HTML-escaped form, since the body label holds rich text:
        // an ampersand in the text appears there as its entity.
        for (const QString& line : window_text(code, "dlg_about_modal_body").split('\n')) {
            QVERIFY2(texts.at(3).contains(line.toHtmlEscaped()), qPrintable(line));
        }
    }

    void help_opens_on_the_selection_topic_data() {
        QTest::addColumn<bool>("on_workspace");
        QTest::addColumn<int>("selected");
        QTest::addColumn<bool>("by_key");
        QTest::addColumn<bool>("from_other_window");
        QTest::newRow("start page, menu") << false << 0 << false << false;
        QTest::newRow("start page, F1") << false << 0 << true << false;
        QTest::newRow("two blocks, menu") << true << 2 << false << false;
        QTest::newRow("two blocks, F1") << true << 2 << true << false;
        QTest::newRow("one block, menu") << true << 1 << false << false;
        QTest::newRow("one block, F1") << true << 1 << true << false;
        QTest::newRow("one block, F1 in another window") << true << 1 << true << true;
    }

    void help_opens_on_the_selection_topic() {
        QFETCH(bool, on_workspace);
        QFETCH(int, selected);
        QFETCH(bool, by_key);
        QFETCH(bool, from_other_window);
        const std::string note = "Pump room interlock";
        // Both blocks carry the same note, so with two selected its absence from the help shows
        // that no block's data was used, not that the wrong block was.
        show_blocks(window(), {sample_node("a", 0, 0, note), sample_node("b", 300, 0, note)});
        if (on_workspace) QVERIFY(go_to_workspace());
        // Only the selection varies: none, the first block, or both. Help on a block is expected
        // for exactly one.
        select_blocks(window(), selected == 0   ? std::vector<std::string>{}
                                : selected == 1 ? std::vector<std::string>{"a"}
                                                : std::vector<std::string>{"a", "b"});
        // F1 belongs to the whole application: a plain window of it may have the keyboard.
        QWidget other;
        if (from_other_window) {
            other.resize(300, 200);
            other.show();
            other.activateWindow();
            // The other window must really be active before the key is sent; otherwise the row
            // would repeat the plain F1 case.
            QVERIFY(QTest::qWaitForWindowActive(&other));
        }
        if (by_key) {
            // Shortcuts reach only the active window; a loaded machine may not have made it so yet.
            if (!from_other_window) {
                window().activateWindow();
                QVERIFY(QTest::qWaitForWindowActive(&window()));
            }
            QTest::keyClick(from_other_window ? &other : static_cast<QWidget*>(&window()),
                            Qt::Key_F1);
        } else {
            QVERIFY(click_menu_entry(window(), {window().menu_help}, window().menu_help_action));
        }
        // The panel pointer is null until help is first opened, so it is tested before its
        // visibility. The long limit leaves time for the first build of the panel.
        QTRY_VERIFY_WITH_TIMEOUT(
            window().help()->help_panel() && window().help()->help_panel()->isVisible(), 15000);
        const std::string expected =
            selected == 1
                ? help_topic_for_node(*window().documents()->project_state()->get_node("a"))
                : std::string(APP_SHORTCUTS);
        // Guards the expectation itself: searching backwards from position 0 can match only at the
        // start, so this means "begins with block:". Without it, a fallback topic for the node
        // would pass unnoticed.
        QVERIFY(selected != 1 || expected.rfind("block:", 0) == 0);
        QCOMPARE(window().help()->help_panel()->current_topic_id().value_or(""), expected);
        // The note reaches the shown text only through the selected block's own data, so it must
        // appear for one block and be absent otherwise.
        const bool has_context = help_panel()->shown_markdown().find(note) != std::string::npos;
        QCOMPARE(has_context, selected == 1);
        QCOMPARE(window().help()->help_panel()->anchor(), nullptr);
    }

    void f1_in_a_block_editor_is_left_to_the_editor() {
        // Counts the editor's own help calls. The callback opens nothing, so a help panel that
        // appears in this test can only come from the window.
        int editor_help = 0;
        BlockEditorDialog editor(sample_node("a", 0, 0), {}, &window(), "ru", std::nullopt,
                                 [&](const Node&) { ++editor_help; });
        // Shown as modal without exec, so control returns to the test and it can send keys itself.
        editor.setModal(true);
        editor.show();
        QVERIFY(QTest::qWaitForWindowExposed(&editor));
        QTRY_COMPARE(QApplication::activeModalWidget(), &editor);
        QTest::keyClick(&editor, Qt::Key_F1);
        QTRY_COMPARE(editor_help, 1);
        // A help request from the window could still be queued; only after the posted events does
        // the missing panel prove that F1 stopped at the editor.
        QVERIFY(orvs_test::deliver_posted_events());
        QVERIFY(!window().help()->help_panel());
        editor.reject();
    }

    void help_asked_from_a_modal_dialog_is_anchored_to_it() {
        const Node node = sample_node("a", 0, 0, "Pump room interlock");
        // Here the callback passes the block on to the window's help, so the test covers the way
        // from the editor's button to the panel.
        BlockEditorDialog editor(node, {}, &window(), "ru", std::nullopt, [&](const Node& edited) {
            window().help()->_show_help_for_node(edited);
        });
        editor.setModal(true);
        editor.show();
        QVERIFY(QTest::qWaitForWindowExposed(&editor));
        QTRY_COMPARE(QApplication::activeModalWidget(), &editor);
        QTest::mouseClick(editor.help_button(), Qt::LeftButton);
        QTRY_VERIFY(window().help()->help_panel() && window().help()->help_panel()->isVisible());
        // The panel must be tied to the dialog that asked. While a modal dialog is open, windows
        // not belonging to it get no input, so an unattached panel could not be used.
        QCOMPARE(window().help()->help_panel()->anchor(), &editor);
        QCOMPARE(window().help()->help_panel()->current_topic_id().value_or(""),
                 help_topic_for_node(node));
        QVERIFY(help_panel()->shown_markdown().find("Pump room interlock") != std::string::npos);
        editor.reject();
    }

    void the_validation_box_opens_help_on_the_block_it_names_data() {
        QTest::addColumn<QString>("language");
        QTest::addColumn<bool>("broken");
        QTest::addColumn<bool>("ask_help");
        QTest::addColumn<bool>("with_result");
        // "block" stands for the topic of the Pump block, which the test works out from the node;
        // an empty text means that no help may open; anything else is the topic id itself.
        QTest::addColumn<QString>("expected_topic");
        const QString validation = QString::fromUtf8(APP_VALIDATION.data());
        // The first quoted name is a port; the block after it decides.
        QTest::newRow("ru, Help") << "ru" << true << true << true << "block";
        QTest::newRow("en, Help") << "en" << true << true << true << "block";
        QTest::newRow("OK") << "ru" << true << false << true << "";
        // Without a validation result there is no block to point to, so Help must open the general
        // validation topic.
        QTest::newRow("no result, Help") << "en" << true << true << false << validation;
        // A valid project brings up no box, so nothing is answered and no help opens.
        QTest::newRow("valid project") << "ru" << false << false << true << "";
    }

    void the_validation_box_opens_help_on_the_block_it_names() {
        QFETCH(QString, language);
        QFETCH(bool, broken);
        QFETCH(bool, ask_help);
        QFETCH(bool, with_result);
        QFETCH(QString, expected_topic);
        window().panels()->apply_language(language);
        const std::string code = language.toStdString();
        Node pump = sample_node("p", 0, 0);
        pump.title = "Pump";
        Node valve = sample_node("v", 300, 0);
        valve.title = "Valve";
        show_blocks(window(), {pump, valve});
        Project project = window().documents()->project_state()->project;
        Link link = orvs::testing_support::wire("L1", "p", "v");
        // The sample blocks have only the output "out_1", so this one change makes exactly one
        // error, which is the count the log line below must state.
        if (broken) link.source_port = "out_9";
        project.links = {link};
        window().documents()->project_state()->set_project(project);
        // Removes earlier lines, so the log checks see only what this validation writes.
        window().bottom_log->clear_log();

        const QString help_text = window_text(code, "menu_help_page");
        // A box that must come is waited for long enough for a loaded machine; the watch for
        // one that must not come ends soon, before it could answer a later case's box.
        const int watch_ms = broken ? 30000 : 5000;
        // Set up before the validation runs, since the box is modal and must be answered while
        // that call is still waiting. Help is found by its caption in the tested language, OK by
        // its standard button.
        auto answer = ask_help ? orvs_test::answer_next_modal(help_text, watch_ms)
                               : orvs_test::answer_next_modal(QMessageBox::Ok, watch_ms);
        if (with_result) {
            QCOMPARE(window().devices()->_validate_before_deploy(), !broken);
        } else {
            // The message quotes 'Pump' but no result is passed, so the expected general topic
            // also shows that the block is not picked out of the text.
            window().devices()->_show_validation_error_dialog(window_text(code, "dlg_deploy_title"),
                                                              QStringLiteral("Ошибки:\n- 'Pump'"),
                                                              nullptr, nullptr);
        }
        // The box must appear for a broken project or a direct call and must not appear for a
        // valid project; the flag records which happened.
        QCOMPARE(answer->answered, broken);
        const QString log = window().bottom_log->log_output->toPlainText();
        if (broken && with_result) {
            QCOMPARE(answer->window_title, window_text(code, "dlg_deploy_title"));
            // The report in the interface language.
            QVERIFY2(answer->text.contains(
                         language == "ru"
                             ? QStringLiteral("порт выхода 'out_9' отсутствует у блока 'Pump'")
                             : QStringLiteral("block 'Pump' has no output port 'out_9'")),
                     qPrintable(answer->text));
            QVERIFY2(
                log.contains(language == "ru" ? QStringLiteral("Деплой: ошибок валидации 1")
                                              : QStringLiteral("Deploy: 1 validation error(s)")),
                qPrintable(log));
        } else {
            // Covers both the valid project and the box shown directly: neither writes a
            // validation line, in either language.
            QVERIFY(!log.contains(QStringLiteral("валидации")) && !log.contains("validation"));
        }
        if (expected_topic.isEmpty()) {
            // Events are delivered first, so that help opened late would be caught. The panel may
            // be missing or merely hidden; both count as not opened.
            QVERIFY(orvs_test::deliver_posted_events());
            QVERIFY(!window().help()->help_panel() || !window().help()->help_panel()->isVisible());
            return;
        }
        QTRY_VERIFY(window().help()->help_panel() && window().help()->help_panel()->isVisible());
        QCOMPARE(window().help()->help_panel()->anchor(), nullptr);
        // Pump is the block that lacks the port, so its topic is expected and not that of Valve at
        // the other end of the link.
        const std::string topic =
            expected_topic == "block" ? help_topic_for_node(pump) : expected_topic.toStdString();
        QCOMPARE(window().help()->help_panel()->current_topic_id().value_or(""), topic);
        QVERIFY(expected_topic != "block" || topic.rfind("block:", 0) == 0);
    }

    void a_tree_refresh_keeps_the_selected_topic() {
        // A refresh before help was ever opened must do nothing; in particular it must not create
        // the panel.
        window().help()->_refresh_help_panel_tree();
        QVERIFY(!window().help()->help_panel());
        QVERIFY(click_menu_entry(window(), {window().menu_help}, window().menu_help_action));
        // The pointer is taken once, after the menu has closed, and only its visibility is waited
        // for, so the panel has to exist by then.
        HelpPanel* panel = help_panel();
        QTRY_VERIFY(panel && panel->isVisible());
        QVERIFY(QTest::qWaitForWindowExposed(panel));
        QTreeWidgetItem* workspace = nullptr;
        // Walks all levels of the tree. The topic id is kept in the user data of column 0, so the
        // search does not depend on the shown title or its language.
        for (QTreeWidgetItemIterator it(panel->tree()); *it; ++it) {
            if ((*it)->data(0, Qt::UserRole).toString() ==
                QString::fromUtf8(APP_WORKSPACE.data(), qsizetype(APP_WORKSPACE.size()))) {
                workspace = *it;
            }
        }
        QVERIFY(workspace);
        // The item is scrolled into view before its rectangle is asked for; the rectangle of an
        // item outside the viewport would put the click off the visible tree.
        panel->tree()->scrollToItem(workspace);
        QTest::mouseClick(panel->tree()->viewport(), Qt::LeftButton, {},
                          panel->tree()->visualItemRect(workspace).center());
        QTRY_COMPARE(panel->current_topic_id().value_or(""), std::string(APP_WORKSPACE));
        // A rebuilt tree could drop its current item and send the panel to another topic. The
        // topic is compared at once, so the refresh has to restore it within the call.
        window().help()->_refresh_help_panel_tree();
        QCOMPARE(panel->current_topic_id().value_or(""), std::string(APP_WORKSPACE));
    }
};

// The generated source is included below because the class with Q_OBJECT is defined in this source
// file and not in a header.
ORVS_QTEST_MAIN(MainWindowPanelsTest, true)
#include "test_main_window_panels.moc"
