// The main window's spine on a real display: construction, stored preferences, the title and
// document naming, the annotation tools and the shutdown order with its waits.

#include <QAction>
#include <QCloseEvent>
#include <QDialog>
#include <QDir>
#include <QDockWidget>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProcess>
#include <QSettings>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QThread>
#include <QUndoStack>
#include <QtTest>
#include <atomic>
#include <memory>

#include "canvas/canvas_scene.hpp"
#include "canvas/canvas_view.hpp"
#include "canvas/project_state.hpp"
#include "core/app_state.hpp"
#include "qt_test_support.hpp"
#include "ui/bottom_log.hpp"
#include "ui/main_window.hpp"
#include "ui/right_sidebar.hpp"
#include "ui/screens.hpp"
#include "ui/window/documents_controller.hpp"
#include "ui/window/panels_controller.hpp"
#include "ui/window/run_controller.hpp"

using orvs::Json;
using orvs::MainWindow;

namespace {

// A devices panel that keeps what the window hands it and counts what the window asks.
class RecordingSidebar : public orvs::RightSidebar {
public:
    using RightSidebar::RightSidebar;

    // Does not call the base class. The list becomes the current one, so a later snapshot returns
    // what was loaded, as a real panel left unedited would.
    void load_devices_from_settings(const Json& value) override {
        loaded.push_back(value);
        devices = value;
    }
    Json devices_snapshot_for_settings() const override {
        // Counted to show how many times a shutdown asks for the list;
        // close_during_wait_is_ignored expects exactly one.
        ++snapshots_taken;
        return devices;
    }
    void set_selected_device_row_id(const std::optional<QString>& row_id) override {
        selected_row_calls.append(row_id.value_or(QStringLiteral("<none>")));
        selected_row = row_id;
    }
    void set_selected_device_mac(const std::optional<QString>& mac) override {
        // Recorded but not turned into a selected row, so selected_device_row_id() reflects row
        // ids alone.
        selected_mac_calls.append(mac.value_or(QStringLiteral("<none>")));
    }
    std::optional<QString> selected_device_row_id() const override { return selected_row; }

    // One entry per call: an empty vector means the window never handed over a list, which differs
    // from handing over an empty one.
    std::vector<Json> loaded;
    // Starts as an empty array, not null, so that a snapshot taken before any load is still a
    // list.
    Json devices = Json::array();
    std::optional<QString> selected_row;
    QStringList selected_row_calls;
    QStringList selected_mac_calls;
    // Mutable because the snapshot method that counts is const.
    mutable int snapshots_taken = 0;
};

// Every sidebar the next windows make is a RecordingSidebar; the last one made is kept here.
RecordingSidebar* last_sidebar = nullptr;

// Installs the recording factory for its own lifetime. It must be declared before the window, both
// to be in force while the window is built and to be destroyed after it.
struct SidebarRecording {
    SidebarRecording() {
        MainWindow::set_right_sidebar_factory([](QWidget* parent) {
            // The parent given by the window owns the panel; last_sidebar only points at it and
            // moves on to the newer panel when a second window is made.
            last_sidebar = new RecordingSidebar(parent);
            return last_sidebar;
        });
    }
    ~SidebarRecording() {
        // Restores the default factory, so tests without this guard get the ordinary sidebar, and
        // drops the pointer to a panel that no longer exists.
        MainWindow::set_right_sidebar_factory({});
        last_sidebar = nullptr;
    }
};

class SleepingThread : public QThread {
public:
    explicit SleepingThread(int ms) : ms_(ms) {}

protected:
    // Sleeps without an event loop, so quit() has no effect on it: the thread ends when its time
    // is up and whoever waits has to wait that long.
    void run() override { QThread::msleep(static_cast<unsigned long>(ms_)); }

private:
    int ms_;
};

// Counts the message boxes that are shown.
class MessageBoxCounter : public QObject {
public:
    // Installed on the application, so it sees boxes whoever creates them, without a pointer to
    // any.
    MessageBoxCounter() { qApp->installEventFilter(this); }
    ~MessageBoxCounter() override { qApp->removeEventFilter(this); }
    int shown = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // Each Show event counts, so a box hidden and shown again would count twice.
        if (event->type() == QEvent::Show && qobject_cast<QMessageBox*>(watched)) ++shown;
        // The event goes on to its receiver; returning true would swallow it and stop the
        // application from working.
        return false;
    }
};

// The path depends on where QSettings writes at the moment, so it must be asked for while the
// isolated folders are in force.
QString settings_file() {
    return QSettings(QStringLiteral("ORVS"), QStringLiteral("Desktop")).fileName();
}

QString log_text(const MainWindow& window) { return window.bottom_log->log_output->toPlainText(); }

// The title of an untitled, unchanged project on the start screen in Russian. Several tests expect
// it, including those where a bad setting or path has to fall back to it.
const QString UNTITLED_RU_HOME = QStringLiteral("bezymyannyj.lorv - ORVS-L [Главная]");

}  // namespace

// Tests that build a window first create IsolatedUserFolders, so stored settings do not pass from
// one test to another. A slot ending in _data supplies the rows of the slot with the same name
// before it.
class TestMainWindow : public QObject {
    Q_OBJECT

private slots:
    void construction_without_stored_settings();
    void construction_without_blank_project_shows_empty_workspace();
    void preferences_written_at_close_read_back();
    void device_changes_reach_the_file_in_order_and_the_close_keeps_the_last();
    void device_selection_falls_back_to_stored_mac();
    void unparsable_devices_list_is_ignored();
    void bad_stored_settings_data();
    void bad_stored_settings();
    void title_data();
    void title();
    void project_named_after_file_data();
    void project_named_after_file();
    void invalid_file_path_cleared_with_one_line();
    void annotation_tools_exclude_each_other_and_esc_leaves_both();
    void close_during_wait_is_ignored();
    void close_cancelled_keeps_window_going();
    void exit_with_thread_still_running();
};

void TestMainWindow::construction_without_stored_settings() {
    orvs_test::IsolatedUserFolders folders;
    MainWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // With no stored geometry the window has its default size; bad_stored_settings expects the
    // same size when the geometry cannot be read.
    QCOMPARE(window.size(), QSize(1520, 920));
    QCOMPARE(window.panels()->current_language, QStringLiteral("ru"));
    // The cast gives both sides of QCOMPARE the same pointer type, which the macro needs.
    QCOMPARE(window.stack->currentWidget(), static_cast<QWidget*>(window.start_screen));
    QCOMPARE(window.app_state->screen(), orvs::Screen::START);
    QCOMPARE(window.windowTitle(), UNTITLED_RU_HOME);
    QCOMPARE(window.documents()->open_documents().size(), std::size_t(1));
    // The controller, the open document and the scene must share one state object, not equal
    // copies; otherwise an edit on the canvas would not reach the document that is saved.
    QCOMPARE(window.documents()->project_state(),
             window.documents()->open_documents().front().state);
    QCOMPARE(window.scene->project_state(), window.documents()->project_state());
    QCOMPARE(window.documents()->undo_stack(),
             window.documents()->open_documents().front().undo_stack);
    const QString id = window.documents()->open_documents().front().doc_id;
    // Eight hex digits, three groups of four and one of twelve, lower-case and without braces, 36
    // characters in all.
    QVERIFY2(QRegularExpression(QStringLiteral("^[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}$"))
                 .match(id)
                 .hasMatch(),
             qPrintable(id));
    QVERIFY(window.selection_status->text() == QStringLiteral("Выбор: нет"));
    QVERIFY(!window.panels()->_panels_locked);

    // Placed after the checks that need no docks, so those still run when the docks are absent.
    if (!window.left_dock || !window.panel_action_project)
        QSKIP("the docks and the Panels menu are not built in this tree");
    // On the start screen the docks are hidden while their menu entries below stay checked: an
    // entry holds the user's choice for the workspace, not what is visible now.
    for (QDockWidget* dock : {window.left_dock, window.right_dock, window.bottom_dock})
        QVERIFY2(!dock->isVisible(), qPrintable(dock->objectName()));
    QVERIFY(window.panel_action_project->isChecked());
    QVERIFY(window.panel_action_props->isChecked());
    QVERIFY(!window.panel_action_logs->isChecked());
    QVERIFY(log_text(window).contains(QStringLiteral("Панели разблокированы")));
    // The start screen shows no sidebar page, so none is made; the workspace shows them made.
    QVERIFY(!window.right_panel->pages_built());
    // Switching the screen is what makes the sidebar build its pages; the checks before and after
    // show it is not done earlier.
    window.app_state->set_screen(orvs::Screen::WORKSPACE);
    QTRY_VERIFY(window.right_dock->isVisible());
    QVERIFY(window.right_panel->pages_built());
    QTRY_VERIFY(window.right_panel->tab_widget()->isVisible());
    QVERIFY(window.right_panel->name_edit()->isVisible());
    QCOMPARE(window.right_panel->tab_widget()->tabText(0), QStringLiteral("Свойства"));
    // Retried because the width is settled by the layout after the dock appears.
    QTRY_VERIFY(window.right_panel->tab_widget()->width() >= 250);
}

void TestMainWindow::construction_without_blank_project_shows_empty_workspace() {
    orvs_test::IsolatedUserFolders folders;
    MainWindow window(/*skip_initial_blank_project=*/true);
    QVERIFY(window.documents()->open_documents().empty());
    QVERIFY(!window.documents()->_active_document_id);
    // With no document open the controller still returns a state and an undo stack, and the scene
    // is attached to the same pair, so callers need no null check for this case.
    QCOMPARE(window.documents()->project_state(), window.documents()->_empty_workspace_state);
    QCOMPARE(window.documents()->undo_stack(), window.documents()->_idle_undo_stack);
    QCOMPARE(window.scene->project_state(), window.documents()->_empty_workspace_state);
    QCOMPARE(window.scene->undo_stack(), window.documents()->_idle_undo_stack);
    QCOMPARE(QString::fromStdString(window.documents()->project_state()->project.name),
             QStringLiteral("Безымянный"));
    QCOMPARE(window.windowTitle(), UNTITLED_RU_HOME);
}

void TestMainWindow::preferences_written_at_close_read_back() {
    orvs_test::IsolatedUserFolders folders;
    SidebarRecording recording;
    const Json devices = Json::parse(R"([{"row_id": "r-1", "name": "Насос №2", "ip": "10.0.0.5"},
                                         {"row_id": "r-2", "name": "Mixer", "ip": ""}])");
    // Kept outside the block because the window they describe is gone by the time the stored
    // values are compared.
    QByteArray geometry;
    QByteArray state;
    {
        MainWindow window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        window.move(40, 30);
        window.resize(1300, 800);
        // What is saved is compared with what was saved, whenever the move takes effect.
        QVERIFY(orvs_test::deliver_posted_events());
        // The field is set directly instead of through apply_language, so the stored value can
        // come only from what the close writes.
        window.panels()->current_language = QStringLiteral("en");
        window.panels()->_panels_locked = true;
        if (window.panel_action_logs) window.panel_action_logs->setChecked(true);
        if (window.panel_action_project) window.panel_action_project->setChecked(false);
        // Changed without a signal: the close has to ask the panel for its list by itself.
        last_sidebar->devices = devices;
        last_sidebar->selected_row = QStringLiteral("r-2");
        QVERIFY(window.close());
        // Taken after the close, from the same window, and compared byte for byte with what the
        // close stored.
        geometry = window.saveGeometry();
        state = window.saveState();
    }
    {
        QFile file(settings_file());
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QString raw = QString::fromUtf8(file.readAll());
        // Reads the raw file to make sure the Cyrillic name and the № sign are stored as readable
        // UTF-8 and not as escapes.
        QVERIFY2(raw.contains(QStringLiteral("Насос №2")), qPrintable(raw));
    }
    QSettings stored(QStringLiteral("ORVS"), QStringLiteral("Desktop"));
    QCOMPARE(stored.value(QStringLiteral("ui_language")).toString(), QStringLiteral("en"));
    QCOMPARE(stored.value(QStringLiteral("panels_locked")).toBool(), true);
    QCOMPARE(stored.value(QStringLiteral("device_selected_row_id")).toString(),
             QStringLiteral("r-2"));
    QCOMPARE(stored.value(QStringLiteral("window_geometry")).toByteArray(), geometry);
    QCOMPARE(stored.value(QStringLiteral("window_state")).toByteArray(), state);

    // The second window reads what the first one stored. From here last_sidebar is the new
    // window's panel, so its records start empty.
    MainWindow again;
    QCOMPARE(again.panels()->current_language, QStringLiteral("en"));
    QVERIFY(again.panels()->_panels_locked);
    QCOMPARE(again.saveGeometry(), geometry);
    if (again.panel_action_logs) QVERIFY(again.panel_action_logs->isChecked());
    if (again.panel_action_project) QVERIFY(!again.panel_action_project->isChecked());
    QCOMPARE(last_sidebar->loaded.size(), std::size_t(1));
    QCOMPARE(last_sidebar->loaded.front(), devices);
    QCOMPARE(last_sidebar->selected_row_calls, QStringList{QStringLiteral("r-2")});
    // A stored row id is enough; the MAC address is a fallback, tested in
    // device_selection_falls_back_to_stored_mac.
    QVERIFY(last_sidebar->selected_mac_calls.isEmpty());
}

void TestMainWindow::device_changes_reach_the_file_in_order_and_the_close_keeps_the_last() {
    orvs_test::IsolatedUserFolders folders;
    SidebarRecording recording;
    // Long lists, so that a write is still under way when the next change comes.
    const auto devices_named = [](const std::string& name) {
        Json list = Json::array();
        // All 2000 entries carry the same name, so one search for the name tells which list is in
        // the file.
        for (int i = 0; i < 2000; ++i)
            list.push_back({{"row_id", "r-" + std::to_string(i)}, {"device_name", name}});
        return list;
    };
    const auto stored_text = [] {
        QFile file(settings_file());
        // Gives an empty text while the file cannot be opened, so the retrying check below simply
        // tries again.
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    };
    MainWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    for (const char* name : {"first-list", "second-list", "third-list"}) {
        last_sidebar->devices = devices_named(name);
        // The signal is what makes the window take the list. Three follow one another without the
        // event loop running in between.
        emit last_sidebar->device_prefs_dirty();
    }
    QTRY_VERIFY_WITH_TIMEOUT(stored_text().contains(QStringLiteral("third-list")), 20000);
    // The file holds one whole list at a time, the newest; a late write of an older list would
    // bring the second name back.
    QVERIFY(!stored_text().contains(QStringLiteral("second-list")));

    // A change handed over just before the close, with the close's own list after it.
    last_sidebar->devices = devices_named("fourth-list");
    emit last_sidebar->device_prefs_dirty();
    // Lets the window act on the fourth list before the close begins, so two writes really
    // compete.
    QVERIFY(orvs_test::deliver_posted_events());
    // No signal for this one, so it can reach the file only through the close's own snapshot.
    last_sidebar->devices = devices_named("last-list");
    last_sidebar->selected_row = QStringLiteral("r-7");
    window.panels()->current_language = QStringLiteral("en");
    QVERIFY(window.close());
    // Read at once, without retrying: by the time close() returns the last write must be finished,
    // and the fourth list must not land after it.
    const QString text = stored_text();
    QVERIFY(text.contains(QStringLiteral("last-list")));
    QVERIFY(!text.contains(QStringLiteral("fourth-list")));
    QSettings stored(QStringLiteral("ORVS"), QStringLiteral("Desktop"));
    // Compares the whole parsed list, which a truncated file or a mix of two lists would not pass.
    QCOMPARE(Json::parse(stored.value(QStringLiteral("devices_json")).toString().toStdString()),
             devices_named("last-list"));
    QCOMPARE(stored.value(QStringLiteral("device_selected_row_id")).toString(),
             QStringLiteral("r-7"));
    QCOMPARE(stored.value(QStringLiteral("ui_language")).toString(), QStringLiteral("en"));
}

void TestMainWindow::device_selection_falls_back_to_stored_mac() {
    orvs_test::IsolatedUserFolders folders;
    SidebarRecording recording;
    {
        // The block ends the QSettings object, which writes the values out before the window reads
        // them.
        QSettings stored(QStringLiteral("ORVS"), QStringLiteral("Desktop"));
        stored.setValue(QStringLiteral("devices_json"),
                        QStringLiteral(R"([{"row_id": "a", "mac": "aa:bb:cc:00:11:22"}])"));
        // Spaces alone count as no row id, and that is what sends the window to the MAC address.
        stored.setValue(QStringLiteral("device_selected_row_id"), QStringLiteral("   "));
        stored.setValue(QStringLiteral("device_selected_mac"),
                        QStringLiteral("  AA-BB-CC-00-11-22 "));
    }
    MainWindow window;
    QCOMPARE(last_sidebar->loaded.size(), std::size_t(1));
    QVERIFY(last_sidebar->selected_row_calls.isEmpty());
    // The spaces around the address are removed, but its hyphens and capitals are handed over as
    // stored, although the list writes the same address with colons in lower case.
    QCOMPARE(last_sidebar->selected_mac_calls, QStringList{QStringLiteral("AA-BB-CC-00-11-22")});
}

void TestMainWindow::unparsable_devices_list_is_ignored() {
    orvs_test::IsolatedUserFolders folders;
    SidebarRecording recording;
    {
        QSettings stored(QStringLiteral("ORVS"), QStringLiteral("Desktop"));
        // Cut off in the middle of an object, so it cannot be parsed.
        stored.setValue(QStringLiteral("devices_json"), QStringLiteral("[{\"row_id\": "));
        stored.setValue(QStringLiteral("device_selected_row_id"), QStringLiteral(" r-9 "));
    }
    MainWindow window;
    // The panel is not called at all, rather than being given an empty list.
    QVERIFY(last_sidebar->loaded.empty());
    // The selection is restored even though the list was not, and " r-9 " arrives trimmed.
    QCOMPARE(last_sidebar->selected_row_calls, QStringList{QStringLiteral("r-9")});
}

void TestMainWindow::bad_stored_settings_data() {
    QTest::addColumn<QVariant>("language");
    QTest::addColumn<QVariant>("locked");
    QTest::addColumn<QVariant>("left_visible");
    QTest::addColumn<bool>("expect_locked");
    QTest::addColumn<bool>("expect_left");
    // "EN" in capitals is not a known language and falls back to Russian, "yes" counts as locked
    // and "false" hides the left panel. No row has a language column to expect, since all three
    // end in "ru".
    QTest::newRow("upper-case EN, lock yes")
        << QVariant(QStringLiteral("EN")) << QVariant(QStringLiteral("yes"))
        << QVariant(QStringLiteral("false")) << true << false;
    QTest::newRow("empty language, lock 0") << QVariant(QString()) << QVariant(QStringLiteral("0"))
                                            << QVariant(QStringLiteral("true")) << false << true;
    // Any number but zero locks the panels, as 2 shows; the text "0" reads as false.
    QTest::newRow("number language, lock 2")
        << QVariant(42) << QVariant(2) << QVariant(QStringLiteral("0")) << true << false;
}

void TestMainWindow::bad_stored_settings() {
    QFETCH(QVariant, language);
    QFETCH(QVariant, locked);
    QFETCH(QVariant, left_visible);
    QFETCH(bool, expect_locked);
    QFETCH(bool, expect_left);
    orvs_test::IsolatedUserFolders folders;
    // Declared outside the block because the window it is read from is gone when the skip is
    // decided.
    bool has_panel_entries = false;
    {
        QSettings stored(QStringLiteral("ORVS"), QStringLiteral("Desktop"));
        stored.setValue(QStringLiteral("ui_language"), language);
        stored.setValue(QStringLiteral("panels_locked"), locked);
        stored.setValue(QStringLiteral("panel_left_visible"), left_visible);
        // The length is given explicitly: two control bytes and the seven letters of "garbage"
        // make 9.
        stored.setValue(QStringLiteral("window_geometry"), QByteArray("\x01\x02garbage", 9));
        stored.setValue(QStringLiteral("window_state"), QStringLiteral("not a state"));
    }
    {
        MainWindow window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QCOMPARE(window.panels()->current_language, QStringLiteral("ru"));
        QCOMPARE(window.size(), QSize(1520, 920));
        QCOMPARE(window.panels()->_panels_locked, expect_locked);
        QCOMPARE(window.windowTitle(), UNTITLED_RU_HOME);
        has_panel_entries = window.panel_action_project != nullptr;
        if (has_panel_entries) QCOMPARE(window.panel_action_project->isChecked(), expect_left);
        // The close writes the settings back, which replaces the odd values by regular ones; the
        // checks below look at the result.
        QVERIFY(window.close());
    }
    QSettings stored(QStringLiteral("ORVS"), QStringLiteral("Desktop"));
    QCOMPARE(stored.value(QStringLiteral("ui_language")).toString(), QStringLiteral("ru"));
    // Whatever form the value had, such as "yes", "0" or 2, it is stored again as plain "true" or
    // "false".
    QCOMPARE(stored.value(QStringLiteral("panels_locked")).toString(),
             expect_locked ? QStringLiteral("true") : QStringLiteral("false"));
    {
        // Another window has to read the rewritten values the same way the first one understood
        // the odd ones.
        MainWindow again;
        QCOMPARE(again.panels()->_panels_locked, expect_locked);
        QCOMPARE(again.panels()->current_language, QStringLiteral("ru"));
    }
    // Skipped this late so that the language, lock and size checks count even without the menu.
    if (!has_panel_entries) QSKIP("the Panels menu is not built in this tree");
    QCOMPARE(stored.value(QStringLiteral("panel_left_visible")).toString(),
             expect_left ? QStringLiteral("true") : QStringLiteral("false"));
}

void TestMainWindow::title_data() {
    QTest::addColumn<QString>("language");
    QTest::addColumn<bool>("workspace");
    QTest::addColumn<QString>("project_name");
    QTest::addColumn<QString>("file_path");
    QTest::addColumn<bool>("dirty");
    QTest::addColumn<QString>("expected");
    // Once a project has a file, the title shows the file's name and not the project's "Plant".
    // The leading star marks unsaved changes.
    QTest::newRow("saved file, workspace, en")
        << "en" << true << "Plant"
        << "/data/plant.lorv" << true << "*plant.lorv - ORVS-L [Workspace]";
    QTest::newRow("saved file, home, en")
        << "en" << false << "Plant"
        << "/data/plant.lorv" << true << "*plant.lorv - ORVS-L [Home]";
    QTest::newRow("never saved, workspace, named")
        << "ru" << true << "Mixer" << QString() << false << "Mixer - ORVS-L [Рабочая область]";
    // The project's name is used in the workspace alone: the same unsaved "Mixer" is shown as
    // untitled on the home screen.
    QTest::newRow("never saved, home shows untitled")
        << "ru" << false << "Mixer" << QString() << false << UNTITLED_RU_HOME;
    // A name of spaces counts as no name, so the title falls back to the untitled file name in the
    // interface language.
    QTest::newRow("blank name, workspace, en")
        << "en" << true << "  " << QString() << false << "untitled.lorv - ORVS-L [Workspace]";
    // Each control character becomes one space and runs are not joined: \n gives one space, \r\t
    // gives two, hence the double space before "end".
    QTest::newRow("line breaks in the name stay on one line")
        << "ru" << true << "line one\nline two\r\tend" << QString() << true
        << "*line one line two  end - ORVS-L [Рабочая область]";
    // The first 200 characters are kept and an ellipsis is added after them; the screen's name
    // still follows in full.
    QTest::newRow("a very long name is shortened")
        << "ru" << true << QString(10000, QLatin1Char('x')) << QString() << false
        << QString(200, QLatin1Char('x')) + QStringLiteral("… - ORVS-L [Рабочая область]");
}

void TestMainWindow::title() {
    QFETCH(QString, language);
    QFETCH(bool, workspace);
    QFETCH(QString, project_name);
    QFETCH(QString, file_path);
    QFETCH(bool, dirty);
    QFETCH(QString, expected);
    orvs_test::IsolatedUserFolders folders;
    MainWindow window;
    window.panels()->current_language = language;
    orvs::ProjectState* state = window.documents()->project_state();
    state->project.name = project_name.toStdString();
    // Rows without a path leave the field unset, which means never saved; an empty path would be a
    // different state.
    if (!file_path.isEmpty()) state->file_path = file_path;
    state->set_dirty(dirty);
    window.app_state->set_screen(workspace ? orvs::Screen::WORKSPACE : orvs::Screen::START);
    // Called directly because the fields above were written without the signals that would refresh
    // the title.
    window.documents()->update_title();
    QCOMPARE(window.windowTitle(), expected);
}

void TestMainWindow::project_named_after_file_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("file_name");
    QTest::addColumn<QString>("expected");
    // The double ending .orvs.json is removed as a whole, not just .json, which would leave
    // "pump.orvs".
    QTest::newRow("untitled, .orvs.json") << "Безымянный"
                                          << "pump.orvs.json"
                                          << "pump";
    QTest::newRow("untitled, upper-case extension") << "Безымянный"
                                                    << "pump.LORV"
                                                    << "pump";
    QTest::newRow("blank, .lorv") << "   "
                                  << "pump.lorv"
                                  << "pump";
    // When nothing would remain without the ending, only .json is dropped, so the project gets
    // ".orvs" and not an empty name.
    QTest::newRow("only the ending") << ""
                                     << ".orvs.json"
                                     << ".orvs";
    QTest::newRow("named project keeps its name") << "Mixer"
                                                  << "pump.lorv"
                                                  << "Mixer";
}

void TestMainWindow::project_named_after_file() {
    QFETCH(QString, name);
    QFETCH(QString, file_name);
    QFETCH(QString, expected);
    orvs_test::IsolatedUserFolders folders;
    MainWindow window;
    orvs::ProjectState* state = window.documents()->project_state();
    state->project.name = name.toStdString();
    // Only the text of the path is used, so the file need not exist.
    state->file_path = QStringLiteral("/data/projects/") + file_name;
    // The naming happens in the window's reaction to this signal; writing the fields alone would
    // change nothing.
    emit state->project_changed();
    QCOMPARE(QString::fromStdString(state->project.name), expected);
    // The name comes from the file without marking the project unsaved.
    QVERIFY(!state->dirty());
}

void TestMainWindow::invalid_file_path_cleared_with_one_line() {
    orvs_test::IsolatedUserFolders folders;
    MainWindow window;
    const QString line = QStringLiteral("Путь к файлу проекта был недопустим");
    orvs::ProjectState* state = window.documents()->project_state();
    // The second round repeats the mistake in the same window: the path must be cleared again, but
    // the count of 1 must not grow, so the line is logged once per window and not once per
    // mistake.
    for (int round = 0; round < 2; ++round) {
        // The line break in the middle is what makes the path invalid, as when script text is
        // taken for a path.
        state->file_path = QStringLiteral("/data/plant\nimport os.lorv");
        window.documents()->update_title();
        QVERIFY(!state->file_path);
        QCOMPARE(window.windowTitle(), UNTITLED_RU_HOME);
        QCOMPARE(log_text(window).count(line), 1);
    }
}

void TestMainWindow::annotation_tools_exclude_each_other_and_esc_leaves_both() {
    orvs_test::IsolatedUserFolders folders;
    MainWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    if (!window.action_annotate_rect || !window.action_annotate_text)
        QSKIP("the toolbar's annotation tools are not built in this tree");
    // Keyboard focus needs the window active.
    window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    window.app_state->set_screen(orvs::Screen::WORKSPACE);
    // The canvas must be the page on show, because a hidden widget cannot take the focus the
    // Escape key needs.
    window.stack->setCurrentWidget(window.canvas);
    // The cross cursor is set on the viewport, the widget inside the canvas that the mouse is
    // over, not on the canvas itself.
    QWidget* viewport = window.canvas->viewport();

    window.action_annotate_rect->trigger();
    QVERIFY(window.action_annotate_rect->isChecked());
    QCOMPARE(window.canvas->annotation_mode(), orvs::AnnotationMode::rect);
    QCOMPARE(viewport->cursor().shape(), Qt::CrossCursor);

    // Triggered while the rectangle tool is still on, so turning one tool on must also turn the
    // other off.
    window.action_annotate_text->trigger();
    QVERIFY(window.action_annotate_text->isChecked());
    QVERIFY(!window.action_annotate_rect->isChecked());
    QCOMPARE(window.canvas->annotation_mode(), orvs::AnnotationMode::text);

    window.canvas->setFocus();
    QTRY_VERIFY(window.canvas->hasFocus());
    QTest::keyClick(window.canvas, Qt::Key_Escape);
    QTRY_VERIFY(!window.action_annotate_text->isChecked());
    QVERIFY(!window.action_annotate_rect->isChecked());
    QCOMPARE(window.canvas->annotation_mode(), orvs::AnnotationMode::none);
    QTRY_VERIFY(viewport->cursor().shape() != Qt::CrossCursor);
}

void TestMainWindow::close_during_wait_is_ignored() {
    orvs_test::IsolatedUserFolders folders;
    SidebarRecording recording;
    MainWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // Unsaved changes make the close ask its question, which the test answers once.
    window.documents()->project_state()->set_dirty(true);
    SleepingThread thread(1500);
    // Makes the window treat the thread as its running scenario, so the close has to wait for it.
    // The thread stays a local variable of the test.
    window.runs()->_adopt_runtime(&thread);
    thread.start();

    MessageBoxCounter boxes;
    // A close request that reaches the window while it waits for the thread, as the window
    // system sends it.
    bool nested_close_accepted = true;
    // Set by the timer below, so that a nested close that never happened cannot pass for one that
    // was refused.
    bool nested_close_sent = false;
    // Fires at 300 ms, well within the thread's 1500 ms, so it runs inside the window's wait. That
    // needs a wait that goes on processing events.
    QTimer::singleShot(300, &window, [&] {
        QCloseEvent nested;
        QCoreApplication::sendEvent(&window, &nested);
        nested_close_accepted = nested.isAccepted();
        nested_close_sent = true;
    });
    // Should a second question appear, it is turned down so that the test ends.
    QTimer::singleShot(15000, &window, [] {
        if (auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget()))
            dialog->reject();
    });
    // Prepared before close(), which blocks in the question until something answers it.
    const auto answer = orvs_test::answer_next_modal(QStringLiteral("Закрыть без сохранения"));
    QVERIFY(window.close());
    QVERIFY(nested_close_sent);
    // sendEvent returns after the window has handled the event, so the recorded flag is the
    // window's decision: it refuses the second close while the first goes on.
    QVERIFY(!nested_close_accepted);
    QVERIFY(answer->answered);
    QCOMPARE(answer->window_title, QStringLiteral("Выход"));
    QCOMPARE(answer->text, QStringLiteral("Есть несохранённые изменения."));
    // The nested close must not ask again, so the one question is all that was shown.
    QCOMPARE(boxes.shown, 1);
    // One shutdown sequence: the devices were stored once.
    QCOMPARE(last_sidebar->snapshots_taken, 1);
    // A QThread must not be destroyed while it runs, so the test makes sure it has ended.
    QVERIFY(thread.wait(20000));
    // The thread is declared after the window and so is destroyed before it; the window must let
    // go of the pointer first.
    window.runs()->_adopt_runtime(nullptr);
}

void TestMainWindow::close_cancelled_keeps_window_going() {
    orvs_test::IsolatedUserFolders folders;
    MainWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // A copy of the entry, but its state is a pointer, so marking it changed marks the window's
    // own document.
    const orvs::OpenProjectDocument first = window.documents()->open_documents().front();
    orvs::OpenProjectDocument second = orvs::OpenProjectDocument::create(&window);
    second.state->new_project();
    // Added to the list directly, without opening a tab, because the question only has to count
    // the changed projects.
    window.documents()->_open_documents.push_back(second);
    first.state->set_dirty(true);
    second.state->set_dirty(true);

    const auto answer = orvs_test::answer_next_modal(QStringLiteral("Отмена"));
    QVERIFY(!window.close());
    QVERIFY(answer->answered);
    // Two changed projects give the plural form with their number; a single one gives the shorter
    // text checked in close_during_wait_is_ignored.
    QCOMPARE(answer->text, QStringLiteral("Есть несохранённые изменения в 2 проектах."));
    QVERIFY(window.isVisible());
    // A cancelled close must leave no shutdown flag behind, or later work would be treated as part
    // of an exit.
    QVERIFY(!window.panels()->_application_closing);
    QVERIFY(!window.runs()->runtime_shutting_down());
    QVERIFY(first.state->dirty() && second.state->dirty());
    QCOMPARE(window.documents()->open_documents().size(), std::size_t(2));
    window.panels()->log(QStringLiteral("after the cancelled close"));
    QVERIFY(log_text(window).contains(QStringLiteral("after the cancelled close")));

    const auto discard = orvs_test::answer_next_modal(QStringLiteral("Закрыть без сохранения"));
    // A second attempt has to go through, which shows that the cancelled one did not block later
    // closes.
    QVERIFY(window.close());
    QVERIFY(discard->answered);
}

void TestMainWindow::exit_with_thread_still_running() {
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    // Run as a separate process because the exit itself is tested: the exit code and the last log
    // line exist only once a process has ended.
    QProcess child;
    // The child's error output appears in this test's own, which helps when the child fails.
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // The child gets the temporary folder as its argument and writes its log below it, where the
    // test reads it afterwards.
    child.start(QStringLiteral(ORVS_MAIN_WINDOW_CHILD), {folder.path()});
    QVERIFY(child.waitForStarted(10000));
    QVERIFY2(child.waitForFinished(60000), "the window did not close after its wait");
    // A crash would still count as finished, so the kind of exit is checked before the code.
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QCOMPARE(child.exitCode(), 0);
    QFile log(folder.path() + QStringLiteral("/exe/orvs.log"));
    QVERIFY2(log.open(QIODevice::ReadOnly), qPrintable(log.fileName()));
    // Empty parts are dropped so that the line break at the end of the log does not make the last
    // line an empty one.
    const QStringList lines =
        QString::fromUtf8(log.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QVERIFY(!lines.isEmpty());
    // Must be the very last line: anything logged after it would mean that work went on past the
    // announced exit.
    QVERIFY2(lines.last().endsWith(QStringLiteral("ORVS-L process exiting")),
             qPrintable(lines.last()));
    // Exactly one such line, so the window closed, and closed once, before the process ended.
    QVERIFY(lines.filter(QStringLiteral("child: the window closed")).size() == 1);
}

ORVS_QTEST_MAIN(TestMainWindow, true)

#include "test_main_window.moc"
