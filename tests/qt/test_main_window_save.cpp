// Save, Save as, autosave and the recent projects of the shown window: real project files in a
// temporary folder, the Save dialog and every box answered by clicking them.

#include <QAction>
#include <QDeadlineTimer>
#include <QDialogButtonBox>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPlainTextEdit>
#include <QSettings>
#include <QStackedWidget>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QtTest>
#include <memory>
#include <set>
#include <string>

#include "canvas/canvas_scene.hpp"
#include "canvas/canvas_view.hpp"
#include "canvas/project_state.hpp"
#include "core/app_state.hpp"
#include "models/qt_text.hpp"
#include "qt_test_support.hpp"
#include "storage/file_module_store.hpp"
#include "storage/project_repository.hpp"
#include "ui/bottom_log.hpp"
#include "ui/busy_overlay.hpp"
#include "ui/main_window.hpp"
#include "ui/screens.hpp"
#include "ui/window/documents_controller.hpp"
#include "ui/window/open_controller.hpp"
#include "ui/window/save_controller.hpp"
#include "ui/window_texts.hpp"
#include "window_support.hpp"

using namespace orvs;
using orvs_test::answer_next_modal;

namespace {

// What the file dialog proposed when it was answered.
struct FileDialogAnswer {
    // Stays false when no file dialog with the expected widgets shows up before the deadline, so
    // tests check it before trusting the other fields.
    bool answered = false;
    QString window_title;
    QString proposed_name;
    QStringList filters;
};

// Waits for the next modal file dialog, notes what it shows, runs `meanwhile` (with the dialog
// still open), then types `path` and accepts, or cancels when `path` is empty.
std::shared_ptr<FileDialogAnswer> answer_next_file_dialog(const QString& path,
                                                          std::function<void()> meanwhile = {}) {
    // Shared between the caller and the timer callback: the caller reads it after the dialog has
    // closed, and the callback may still hold it when a test has already returned.
    auto answer = std::make_shared<FileDialogAnswer>();
    // The timer has to be armed before the dialog is opened. A modal dialog blocks its caller in a
    // nested event loop, and the timer is delivered from inside that loop.
    auto* timer = new QTimer(qApp);
    timer->setInterval(20);
    auto deadline = std::make_shared<QDeadlineTimer>(10000);
    // The captures are copies because this function returns long before the first tick. With the
    // timer as context object, the connection ends when the timer is deleted.
    QObject::connect(timer, &QTimer::timeout, timer, [timer, answer, path, deadline, meanwhile] {
        // After ten seconds the poll gives up without touching anything, leaving `answered` false.
        if (deadline->hasExpired()) {
            timer->stop();
            timer->deleteLater();
            return;
        }
        // The cast gives null both when nothing is modal and when the modal widget is some other
        // box. In either case the poll goes on at the next tick.
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!dialog || !dialog->isVisible()) return;
        // "fileNameEdit" is the object name Qt gives the name field of its own widget-based
        // dialog. Until that field and the button box exist the dialog counts as not ready.
        auto* edit = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        auto* buttons = dialog->findChild<QDialogButtonBox*>();
        if (!edit || !buttons) return;
        // Stopped before `meanwhile` runs: the callback may spin the event loop, and another tick
        // would then answer the same dialog a second time.
        timer->stop();
        timer->deleteLater();
        answer->answered = true;
        answer->window_title = dialog->windowTitle();
        // Read before `meanwhile` and before the field is overwritten below, so it is the name the
        // window proposed and not the one the test types.
        answer->proposed_name = edit->text();
        answer->filters = dialog->nameFilters();
        if (meanwhile) meanwhile();
        // The button is picked by role and not by label, so the click works whatever language the
        // dialog is shown in.
        const auto role =
            path.isEmpty() ? QDialogButtonBox::RejectRole : QDialogButtonBox::AcceptRole;
        // When cancelling, this empties the name field as well; the reject button is then pressed
        // regardless of what the field holds.
        edit->setText(path);
        for (QAbstractButton* button : buttons->buttons()) {
            if (buttons->buttonRole(button) != role) continue;
            QTest::mouseClick(button, Qt::LeftButton);
            return;
        }
    });
    timer->start();
    return answer;
}

// The id doubles as the title, so a block is recognised by its id alone. The ports are the same
// for each block, as the tests compare ids and not ports.
Node block(const std::string& id) {
    Node node;
    node.id = id;
    node.title = id;
    node.block_type = "logic";
    node.inputs = {"enable", "in_1"};
    node.outputs = {"out_1"};
    return node;
}

// Blocks are added in the order given, so node_ids() of the result returns the same list. An empty
// list gives a project that has a name and no blocks.
Project project_with(const std::string& name, const std::vector<std::string>& node_ids) {
    Project project;
    project.name = name;
    for (const std::string& id : node_ids) project.nodes.push_back(block(id));
    return project;
}

// Keeps the order of the blocks, so comparing two results also catches reordering. Titles, ports
// and the project name play no part in the comparison.
std::vector<std::string> node_ids(const Project& project) {
    std::vector<std::string> ids;
    for (const Node& node : project.nodes) ids.push_back(node.id);
    return ids;
}

// Reads the file with a repository of its own, independent of the window, so a check on the result
// is about what is on disk and not about the document in memory.
Project load_file(const QString& path) { return JsonProjectRepository().load(to_std_string(path)); }

// Puts a project on disk without going through the window's save controller, to prepare a file
// that a test then opens.
void save_file(const QString& path, const Project& project) {
    JsonProjectRepository().save(project, to_std_string(path), FileModuleStore());
}

// Every file below the folder, relative to it.
std::set<QString> files_below(const QString& folder) {
    // A set makes two listings comparable whatever order the folder is walked in. Hidden files are
    // included so that a leftover temporary file shows up too. Folders themselves are not listed,
    // so creating an empty one does not change the result.
    std::set<QString> files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) files.insert(QDir(folder).relativeFilePath(it.next()));
    return files;
}

}  // namespace

// One window serves nearly all tests. init() brings its documents, recent list and log back to a
// known state and gives each test or data row a new folder; cleanup() lets running saves end
// first. A test therefore sets up its own active document with set_active() and relies on nothing
// left by the test before it.
class MainWindowSaveTest : public QObject {
    Q_OBJECT

    std::unique_ptr<orvs_test::IsolatedUserFolders> folders_;
    // Declared after the isolated folders, so if cleanupTestCase() is never reached the window is
    // still destroyed before them.
    std::unique_ptr<MainWindow> window_;
    // Replaced in init(); assigning the new one deletes the previous folder with its contents.
    std::unique_ptr<QTemporaryDir> files_;

    MainWindow& window() { return *window_; }
    // Builds a path only. Nothing is created, so a test can name a file that must not exist yet.
    QString file(const QString& name) const { return files_->filePath(name); }

    // The active document with this project, path and unsaved flag, shown on the canvas.
    const OpenProjectDocument& set_active(const Project& project,
                                          const std::optional<QString>& path, bool dirty) {
        // The first document is also the active one here, because init() drops the others and
        // makes the front one active. The returned reference points into the window's own list, so
        // tests that add or close documents copy its `doc_id` out at once.
        const OpenProjectDocument& document = *window().documents()->open_documents().begin();
        document.state->set_project(project, path);
        // Set after the project, so the flag the test asked for is the one that remains whatever
        // replacing the project did to it.
        document.state->set_dirty(dirty);
        // The state was changed directly, past the window's own commands, so the canvas and the
        // title are brought up to date by hand.
        window().scene->reload();
        window().documents()->update_title();
        return document;
    }

    // Another document appended after the others, as the window's own open would add one.
    const OpenProjectDocument& add_document(const Project& project,
                                            const std::optional<QString>& path, bool dirty) {
        // The new document does not become active: the active id and the canvas stay as they were.
        // The reference returned is to the stored element, not to this local one.
        OpenProjectDocument document = OpenProjectDocument::create(&window());
        document.state->set_project(project, path);
        document.state->set_dirty(dirty);
        window().documents()->_open_documents.push_back(document);
        return window().documents()->_open_documents.back();
    }

    // Only the list is shortened; the project in the front document stays until a test replaces
    // it. The active id is set afterwards because it may name one of the documents just removed.
    void close_extra_documents() {
        while (window().documents()->_open_documents.size() > 1)
            window().documents()->_open_documents.pop_back();
        window().documents()->_active_document_id =
            window().documents()->_open_documents.front().doc_id;
    }

    // Both waits keep the event loop running, which lets the threads report back to the window. A
    // timeout marks the test as failed but returns only from this helper, so the caller goes on to
    // its next line.
    void wait_for_saves() {
        QTRY_VERIFY_WITH_TIMEOUT(!window().saves()->_interactive_save_in_progress(), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(window().saves()->autosave_threads().empty(), 20000);
    }

    // Empty parts are skipped, so a cleared log gives an empty list and not one empty line.
    QStringList log_lines() const {
        return window_->bottom_log->log_output->toPlainText().split('\n', Qt::SkipEmptyParts);
    }
    // Compares the end of each line, so a test need not know what the log puts in front of its
    // message.
    bool logged(const QString& line) const {
        for (const QString& shown : log_lines())
            if (shown.endsWith(line)) return true;
        return false;
    }

    // Writes the raw setting past push_recent_project(), so a test can store malformed values that
    // a push would not produce. The refresh is needed because the menu does not follow a change
    // made directly in the settings.
    void store_recent(const QVariant& value) {
        window().settings->setValue(QStringLiteral("recent_projects"), value);
        window().opens()->refresh_recent_projects_menu();
    }
    // Returns the raw action texts: the placeholder of an empty menu is included, and an "&" in a
    // path comes back doubled.
    QStringList menu_entries() const {
        QStringList texts;
        for (QAction* action : window_->recent_projects_menu->actions())
            texts.append(action->text());
        return texts;
    }
    QStringList start_screen_entries() const {
        QStringList texts;
        auto* list =
            window_->start_screen->findChild<QListWidget*>(QStringLiteral("startRecentList"));
        // Visibility is asked relative to the start screen, so the answer holds even while the
        // start screen itself is not shown. A missing or hidden list gives no entries, which is
        // how an empty recent list is expected to look.
        for (int row = 0; list && list->isVisibleTo(window_->start_screen) && row < list->count();
             ++row)
            texts.append(list->item(row)->text());
        return texts;
    }

private slots:
    // The folders are set up first so that the window, which reads settings and data paths, is
    // built when they are already in place.
    void initTestCase() {
        folders_ = std::make_unique<orvs_test::IsolatedUserFolders>();
        window_ = std::make_unique<MainWindow>();
        QVERIFY(orvs_test::show_on_workspace(*window_));
    }

    // Runs before each test and each data row. The window is shared, so whatever a test may have
    // changed in it is reset here and not left to the test itself.
    void init() {
        files_ = std::make_unique<QTemporaryDir>();
        close_extra_documents();
        window().settings->remove(QStringLiteral("recent_projects"));
        window().opens()->refresh_recent_projects_menu();
        window().bottom_log->log_output->clear();
    }

    // Runs after failed tests too. Without it a thread could still be writing into the folder that
    // the next init() deletes, or add a line to the log the next test reads.
    void cleanup() { wait_for_saves(); }

    void cleanupTestCase() {
        // Leaves the unique_ptr as the sole owner: a window that deleted itself on closing would
        // be destroyed twice.
        window_->setAttribute(Qt::WA_DeleteOnClose, false);
        window_.reset();
        // Checked last, so a text key missed anywhere in the run, the destruction of the window
        // included, fails the suite.
        QVERIFY(missed_window_text_keys().empty());
    }

    // Once a window has shut down no autosave starts: its thread would run on while the window
    // is destroyed. The timer is made to fire at once at the shutdown's end.
    void no_autosave_starts_once_the_window_has_shut_down() {
        // A window of its own, since the shared one has to stay open for the tests that follow.
        MainWindow closing;
        QVERIFY(orvs_test::show_on_workspace(closing));
        auto* timer = closing.findChild<QTimer*>(QStringLiteral("autosave_timer"));
        QVERIFY(timer != nullptr);
        // The direct connection runs the callback inside the signal's emission, so the document is
        // unsaved and the interval is zero before close() returns.
        connect(
            &closing, &MainWindow::shutdown_finished, this,
            [&closing, timer] {
                // Autosave skips clean documents, so without an unsaved one the check below would
                // pass even if the timer did fire.
                closing.documents()->project_state()->set_dirty(true);
                // Changing the interval does not start a stopped timer. One that is still running
                // fires on the next pass of the event loop, which is the case this test is there
                // to catch.
                timer->setInterval(0);
            },
            Qt::DirectConnection);
        QVERIFY(closing.close());
        // A timer set later fires after the autosave timer would have.
        bool later = false;
        QTimer::singleShot(1, this, [&later] { later = true; });
        QTRY_VERIFY(later);
        QVERIFY(closing.saves()->autosave_threads().empty());
        closing.documents()->project_state()->set_dirty(false);
    }

    // Save on a project never saved goes through Save as: the dialog's title, filter and the
    // proposed "Безымянный.lorv"; a name typed without extension is written with ".lorv", and
    // the document, title, recent list and log follow.
    void save_of_new_project_asks_for_a_name_and_adds_the_extension() {
        // The dialog proposes the project name plus ".lorv", so this name is what leads to
        // "Безымянный.lorv" below.
        Project project = project_with("Безымянный", {"a", "b"});
        set_active(project, std::nullopt, true);
        QVERIFY(window().windowTitle().startsWith(QLatin1Char('*')));
        QVERIFY(window().action_save->isEnabled());
        QVERIFY(window().action_save_as->isEnabled());

        const QString typed = file(QStringLiteral("plant"));
        const QString written = typed + QStringLiteral(".lorv");
        // Armed before the action is triggered, because trigger() does not come back until the
        // dialog has been answered.
        auto dialog = answer_next_file_dialog(typed);
        window().action_save->trigger();
        QVERIFY(dialog->answered);
        QCOMPARE(dialog->proposed_name, QStringLiteral("Безымянный.lorv"));
        QCOMPARE(dialog->window_title, window_text("ru", "fd_save_title"));
        QCOMPARE(dialog->filters.join(QStringLiteral(";;")), window_text("ru", "fd_filter"));

        const ProjectState& state = *window().documents()->project_state();
        // The file is written on a thread, so the unsaved mark can still be there when trigger()
        // returns. Its clearing is the sign that the save has reported back and the file can be
        // read.
        QTRY_VERIFY_WITH_TIMEOUT(!state.dirty(), 20000);
        QCOMPARE(state.file_path.value_or(QString()), written);
        QCOMPARE(node_ids(load_file(written)), (std::vector<std::string>{"a", "b"}));
        // The extension is added before writing, so the bare name "plant" must not be left beside
        // "plant.lorv".
        QVERIFY(!QFileInfo::exists(typed));
        QCOMPARE(window().saves()->_recent_projects(), QStringList{written});
        QCOMPARE(menu_entries(), QStringList{written});
        QVERIFY(logged(QStringLiteral("Проект сохранен: ") + written));
        QCOMPARE(window().windowTitle(), QStringLiteral("plant.lorv - ORVS-L [Рабочая область]"));
        // The project takes its name from the file once saved.
        QCOMPARE(QString::fromStdString(state.project.name), QStringLiteral("plant"));

        // Cancelling the dialog writes nothing and leaves the document as it is.
        wait_for_saves();
        // Marked unsaved again so that a cancel which wrongly cleared the flag would be noticed.
        // The wait before it matters as well: with a save still in progress, Save as would be
        // refused and no dialog would open.
        window().documents()->project_state()->set_dirty(true);
        const std::set<QString> before = files_below(files_->path());
        auto cancelled = answer_next_file_dialog(QString());
        QVERIFY(!window().saves()->save_project_as());
        QVERIFY(cancelled->answered);
        QVERIFY(state.dirty());
        QCOMPARE(files_below(files_->path()), before);
    }

    // Save as has its key where the platform names none: the menu entry shows Ctrl+Shift+S, the
    // shortcuts page of both languages lists it, and pressing it opens the Save dialog.
    void save_as_key_opens_the_save_dialog() {
        const QKeySequence key(Qt::CTRL | Qt::SHIFT | Qt::Key_S);
        // Looks for the key among the action's shortcuts and not for an exact list, as the
        // platform may contribute keys of its own.
        QVERIFY(window().action_save_as->shortcuts().contains(key));
        for (const char* language : {"en", "ru"}) {
            // The macro is a string literal joined to the path at compile time, so the page is
            // read from the source tree and not from the built resources.
            QFile page(QStringLiteral(ORVS_SOURCE_ROOT "/resources/help/%1/app/shortcuts.md")
                           .arg(QLatin1String(language)));
            QVERIFY(page.open(QIODevice::ReadOnly));
            // toString() gives the portable form, so both pages have to contain "**Ctrl+Shift+S**"
            // literally, the Russian one included.
            QVERIFY(QString::fromUtf8(page.readAll())
                        .contains(QStringLiteral("**") + key.toString() + QStringLiteral("**")));
        }
        set_active(project_with("A", {"a"}), std::nullopt, true);
        // Key shortcuts are delivered to the active window; without this wait the key press could
        // go nowhere and no dialog would open.
        window().activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&window()));
        auto dialog = answer_next_file_dialog(QString());
        QTest::keyClick(&window(), Qt::Key_S, Qt::ControlModifier | Qt::ShiftModifier);
        QTRY_VERIFY(dialog->answered);
        QCOMPARE(dialog->window_title, window_text("ru", "fd_save_title"));
        QCOMPARE(dialog->proposed_name, QStringLiteral("A.lorv"));
    }

    // Save as and the Save all of the close question write the document they were asked for:
    // project B, opened from outside while the Save dialog of A is open, becomes active, and an
    // autosave runs meanwhile. A's file holds A; B keeps its path, its blocks and its unsaved
    // mark; each autosave holds its own document.
    void saves_write_the_document_they_were_asked_for_data() {
        // Both rows run the same scenario and differ in the call that opens the dialog, so the two
        // routes are held to the same result.
        QTest::addColumn<bool>("save_all");
        QTest::newRow("Save as") << false;
        QTest::newRow("Save all of the close question") << true;
    }

    void saves_write_the_document_they_were_asked_for() {
        QFETCH(bool, save_all);
        const QString b_path = file(QStringLiteral("b.orvs.json"));
        // B exists on disk before the dialog opens, since it will be opened like any other
        // project. Its ".orvs.json" ending is why its autosave is later looked for under
        // "b_autosave.orvs.json".
        save_file(b_path, project_with("B", {"b1", "b2"}));
        // Only the id is kept. B is added to the list while the dialog is open, so A is looked up
        // again by id afterwards.
        const QString a_id = set_active(project_with("A", {"a1"}), std::nullopt, true).doc_id;
        const QString target = file(QStringLiteral("named_a"));
        // Filled in by the callback, which captures by reference. That is valid because the dialog
        // is opened and answered inside a call made further down in this same function.
        QString b_id;
        QString a_autosave;
        auto dialog = answer_next_file_dialog(target, [&] {
            window().opens()->open_external_lorv_paths({b_path});
            // Waits until B is the active document and the canvas shows its state, not merely
            // until it is in the list. A failed check leaves this callback only; the dialog is
            // still answered afterwards, so the test does not hang.
            QVERIFY(QTest::qWaitFor(
                [&] {
                    const OpenProjectDocument* active = window().documents()->_active_document();
                    return active && active->state->file_path == b_path &&
                           window().scene->project_state() == active->state;
                },
                20000));
            b_id = window().documents()->_active_document()->doc_id;
            // Makes autosave write B too, and gives the last check its meaning: saving A must not
            // clear B's mark.
            window().documents()->_document_by_id(b_id)->state->set_dirty(true);
            // Taken now, while A has no path and its autosave goes to the data folder. After the
            // save the same call would derive the name from "named_a.lorv" and point at another
            // file.
            a_autosave = window().saves()->_autosave_target_path_for(
                *window().documents()->_document_by_id(a_id));
            window().saves()->autosave();
            // The autosaves finish while the Save dialog is still open, so the save of A starts
            // after them.
            QVERIFY(QTest::qWaitFor([&] { return window().saves()->autosave_threads().empty(); },
                                    20000));
        });
        if (save_all) {
            QVERIFY(window().documents()->_save_all_dirty_documents_interactive());
        } else {
            window().action_save_as->trigger();
        }
        QVERIFY(dialog->answered);
        QCOMPARE(dialog->proposed_name, QStringLiteral("A.lorv"));
        wait_for_saves();

        const QString written = target + QStringLiteral(".lorv");
        // A save that took the active document once the dialog closed would have written "b1" and
        // "b2" here.
        QCOMPARE(node_ids(load_file(written)), std::vector<std::string>{"a1"});
        const OpenProjectDocument* a = window().documents()->_document_by_id(a_id);
        QVERIFY(a);
        QCOMPARE(a->state->file_path.value_or(QString()), written);
        QVERIFY(!a->state->dirty());
        const OpenProjectDocument* b = window().documents()->_document_by_id(b_id);
        QVERIFY(b);
        QCOMPARE(b->state->file_path.value_or(QString()), b_path);
        QCOMPARE(node_ids(b->state->project), (std::vector<std::string>{"b1", "b2"}));
        QCOMPARE(node_ids(load_file(b_path)), (std::vector<std::string>{"b1", "b2"}));
        // The newest comes first: B was opened while the dialog was up, and A was saved after
        // that.
        QCOMPARE(window().saves()->_recent_projects(), (QStringList{written, b_path}));
        QCOMPARE(node_ids(load_file(file(QStringLiteral("b_autosave.orvs.json")))),
                 (std::vector<std::string>{"b1", "b2"}));
        QCOMPARE(node_ids(load_file(a_autosave)), std::vector<std::string>{"a1"});
        // Holds for "Save all" too: B became unsaved after the question had been asked, so it is
        // not among the documents that were to be saved.
        QVERIFY(b->state->dirty());
    }

    // A document closed while its Save dialog is open: nothing is written, one log line says so.
    void save_of_a_document_closed_meanwhile_writes_nothing() {
        const QString a_id = set_active(project_with("A", {"a1"}), std::nullopt, true).doc_id;
        // Leaves a second unsaved document behind when A is closed, so a save that fell back to
        // whichever document remains would write "o1" and be noticed.
        const OpenProjectDocument& other =
            add_document(project_with("O", {"o1"}), std::nullopt, true);
        const QString other_id = other.doc_id;
        const std::set<QString> before = files_below(files_->path());
        // The callback closes A before the name is accepted, so the dialog returns a usable path
        // for a document that is gone.
        auto dialog = answer_next_file_dialog(file(QStringLiteral("gone")),
                                              [&] { window().documents()->_close_document(a_id); });
        QVERIFY(!window().saves()->_save_document_as(a_id, true));
        QVERIFY(dialog->answered);
        wait_for_saves();
        // Covers both "gone" and "gone.lorv", since any new file in the folder makes the two
        // listings differ.
        QCOMPARE(files_below(files_->path()), before);
        QVERIFY(logged(QStringLiteral("Сохранение не выполнено: документ «A» уже закрыт")));
        QVERIFY(window().documents()->_document_by_id(other_id)->state->dirty());
        QVERIFY(window().saves()->_recent_projects().isEmpty());
    }

    // Paths that must not be written: each gives its box, returns false and leaves the document
    // unsaved with its path, the asterisk and the recent list; nothing new appears on disk.
    void refused_save_paths_data() {
        // The rows fall into two groups: texts refused as being no path at all, which give the
        // fixed message, and proper paths that cannot be written, which give the prefix and then a
        // reason.
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("box_title");
        QTest::addColumn<QString>("box_text_start");
        const QString title = QStringLiteral("Ошибка сохранения");
        const QString invalid = QStringLiteral(
            "Указан недопустимый путь к файлу (например, вместо пути попал текст скрипта).");
        // Rows that stop at this prefix, or at the path and colon after it, leave the remaining
        // reason unchecked.
        const QString prefix = QStringLiteral("Не удалось сохранить проект:\n");
        // "{dir}" is the test's folder; other paths are relative.
        QTest::newRow("line break") << QStringLiteral("{dir}/two\nlines.lorv") << title << invalid;
        // The folder's length comes on top: with a folder path of 20 characters the whole is 20 +
        // 1 + 2995 = 3016 characters, past the 3000 the row is named after.
        QTest::newRow("3000 characters")
            << QStringLiteral("{dir}/") + QString(2995, QLatin1Char('x')) << title << invalid;
        // Has no "{dir}", so it is relative to the working directory; that is why the test looks
        // for it there separately at its end.
        QTest::newRow("script text") << QStringLiteral("import os") << title << invalid;
        QTest::newRow("folder") << QStringLiteral("{dir}/folder") << title
                                << prefix + QStringLiteral("{dir}/folder: это папка");
        // "new_folder" does not exist. The trailing separator alone makes the path name a folder
        // and not a file.
        QTest::newRow("folder with separator") << QStringLiteral("{dir}/new_folder/") << title
                                               << prefix + QStringLiteral("{dir}/new_folder/: ");
        QTest::newRow("under a regular file")
            << QStringLiteral("{dir}/plain.txt/inner.lorv") << title << prefix;
        // The ending is already ".lorv", so no extension needs adding and the path meets the
        // folder the test has made under that name.
        QTest::newRow("folder named like a project")
            << QStringLiteral("{dir}/box.lorv") << title << prefix;
    }

    void refused_save_paths() {
        QFETCH(QString, path);
        QFETCH(QString, box_title);
        QFETCH(QString, box_text_start);
        // The folders and the plain file are made before the listing is taken, so they do not
        // count as something the refused save left behind.
        QVERIFY(QDir(files_->path()).mkdir(QStringLiteral("folder")));
        QVERIFY(QDir(files_->path()).mkdir(QStringLiteral("box.lorv")));
        QFile plain(file(QStringLiteral("plain.txt")));
        QVERIFY(plain.open(QIODevice::WriteOnly));
        plain.close();
        // Set as the document's path but never created, so a save that wrongly went to the
        // document's own file would appear as a new file.
        const QString own_path = file(QStringLiteral("own.lorv"));
        set_active(project_with("own", {"a"}), own_path, true);
        // An entry unrelated to the target, so the check at the end notices a target that was
        // added as well as a list that was emptied.
        const QString recent = file(QStringLiteral("elsewhere.lorv"));
        window().saves()->push_recent_project(recent);
        const QString title = window().windowTitle();
        const std::set<QString> before = files_below(files_->path());

        // replace() changes the string it is called on, so it works on a copy and leaves the
        // fetched value as the row gave it.
        const QString target = QString(path).replace(QStringLiteral("{dir}"), files_->path());
        // The box is modal and the save is a blocking one, so its answer has to be armed before
        // the call.
        auto box = answer_next_modal(QMessageBox::Ok);
        QVERIFY(!window().saves()->_save_to_path(target, true));
        QTRY_VERIFY(box->answered);
        QCOMPARE(box->window_title, box_title);
        const QString expected_start =
            QString(box_text_start).replace(QStringLiteral("{dir}"), files_->path());
        // Only the start is compared. On failure the whole text of the box is printed, as the part
        // after the start differs from row to row.
        QVERIFY2(box->text.startsWith(expected_start), qPrintable(box->text));
        wait_for_saves();

        const ProjectState& state = *window().documents()->project_state();
        QVERIFY(state.dirty());
        QCOMPARE(state.file_path.value_or(QString()), own_path);
        QCOMPARE(window().windowTitle(), title);
        QVERIFY(title.startsWith(QLatin1Char('*')));
        QCOMPARE(window().saves()->_recent_projects(), QStringList{recent});
        QCOMPARE(files_below(files_->path()), before);
        // The working directory lies outside the listed folder, so the relative target is checked
        // here, both as typed and with the extension added.
        QVERIFY(!QFileInfo::exists(QStringLiteral("import os")));
        QVERIFY(!QFileInfo::exists(QStringLiteral("import os.lorv")));
    }

    // Save of a document with a path writes there without asking; JSON paths stay JSON.
    void save_writes_to_the_documents_own_path() {
        // The file does not exist yet; the path alone decides where the save goes and in which
        // format.
        const QString path = file(QStringLiteral("pump.orvs.json"));
        set_active(project_with("pump", {"p1"}), path, true);
        window().saves()->save_project();
        QTRY_VERIFY_WITH_TIMEOUT(!window().documents()->project_state()->dirty(), 20000);
        QCOMPARE(node_ids(load_file(path)), std::vector<std::string>{"p1"});
        QFile json(path);
        QVERIFY(json.open(QIODevice::ReadOnly));
        // The first byte is enough to tell that a JSON object was written.
        QVERIFY(json.read(1) == "{");
        QCOMPARE(window().saves()->_recent_projects(), QStringList{path});
    }

    // While a save of the document is asked for or running, Save and Save as do nothing and a
    // second non-blocking save is refused; autosave leaves the document alone.
    void requests_during_a_save_are_refused() {
        const QString path = file(QStringLiteral("busy.lorv"));
        const QString other = file(QStringLiteral("other.lorv"));
        const OpenProjectDocument& document = set_active(project_with("busy", {"x"}), path, true);
        const QString doc_id = document.doc_id;
        bool checked = false;
        // Queued before the blocking save starts, so it runs from the event loop that save keeps
        // turning while it waits. `checked` proves that it ran: without it a save that never
        // turned the loop would skip all the checks inside and still pass.
        QTimer::singleShot(0, &window(), [&] {
            checked = true;
            QVERIFY(window().saves()->_interactive_save_in_progress(doc_id));
            // If Save or Save as did open a dialog, this would cancel it, so the test fails on
            // `answered` below and does not hang in a modal loop.
            auto dialog = answer_next_file_dialog(QString());
            QVERIFY(!window().saves()->save_project_as(true));
            QVERIFY(!window().saves()->_save_to_path(other, false));
            window().action_save->trigger();
            window().saves()->autosave();
            QVERIFY(!dialog->answered);
            QVERIFY(window().saves()->autosave_threads().empty());
            // At most one and not exactly one: the save counts as in progress from the request on,
            // before its thread exists.
            QVERIFY(window().saves()->interactive_save_threads().size() <= 1);
        });
        QVERIFY(window().saves()->_save_to_path(path, true));
        QVERIFY(checked);
        QVERIFY(!window().saves()->_interactive_save_in_progress(doc_id));
        QVERIFY(!window().documents()->project_state()->dirty());
        // The refused request is dropped and not queued, so its file does not appear after the
        // first save has ended either.
        QVERIFY(!QFileInfo::exists(other));
        QVERIFY(!QFileInfo::exists(file(QStringLiteral("busy_autosave.lorv"))));
        // Each raise of the overlay has been matched by a release, the refused requests included;
        // a leftover level would mean the window still counts as busy.
        QCOMPARE(window()._busy->depth(), 0);
    }

    // An edit made while the save runs is not in the file: the document stays unsaved, and the
    // next save writes it. The edit is queued right behind the save's start, so it lands after
    // the project was taken and before the save reports back.
    void an_edit_during_the_save_keeps_the_document_unsaved() {
        const QString path = file(QStringLiteral("plant.lorv"));
        const OpenProjectDocument& document = set_active(project_with("plant", {"a"}), path, true);
        // True means that the save was accepted, not that it has finished.
        QVERIFY(window().saves()->_save_to_path(path, false));
        bool edited_while_saving = false;
        QTimer::singleShot(0, &window(), [&] {
            // Records whether the thread existed when the edit was made. Without this the test
            // could pass with an edit that came before or after the save and prove nothing.
            edited_while_saving = !window().saves()->interactive_save_threads().empty();
            document.state->add_node(block("b"));
        });
        QTRY_VERIFY_WITH_TIMEOUT(!window().saves()->_interactive_save_in_progress(), 20000);
        QVERIFY(edited_while_saving);
        // The edit added "b" to the document while the file was being written from the project as
        // it was taken earlier, so only "a" may be there.
        QCOMPARE(node_ids(load_file(path)), std::vector<std::string>{"a"});
        QVERIFY(document.state->dirty());
        QVERIFY(window().windowTitle().startsWith(QLatin1Char('*')));

        // A second save is accepted only once the first has ended, which the wait above makes sure
        // of.
        window().saves()->save_project();
        QTRY_VERIFY_WITH_TIMEOUT(!document.state->dirty(), 20000);
        QCOMPARE(node_ids(load_file(path)), (std::vector<std::string>{"a", "b"}));
    }

    // A blocking save asked for while a non-blocking one has not started yet waits for it and
    // reports the outcome; the one requested first is the one written.
    void blocking_save_waits_for_the_save_in_progress() {
        const QString first = file(QStringLiteral("first.lorv"));
        const QString second = file(QStringLiteral("second.lorv"));
        set_active(project_with("first", {"f"}), std::nullopt, true);
        QVERIFY(window().saves()->_save_to_path(first, false));
        // The request is registered at once, but its thread is started later from the event loop.
        // This check pins down that the next call arrives in that gap.
        QVERIFY(window().saves()->interactive_save_threads().empty());
        // The true returned here is the outcome of the save to "first.lorv"; the path passed in
        // this call is not used, as the checks below show.
        QVERIFY(window().saves()->_save_to_path(second, true));
        QVERIFY(!window().saves()->_interactive_save_in_progress());
        QCOMPARE(node_ids(load_file(first)), std::vector<std::string>{"f"});
        QVERIFY(!QFileInfo::exists(second));
        QCOMPARE(window().documents()->project_state()->file_path.value_or(QString()), first);
        QCOMPARE(window()._busy->depth(), 0);
    }

    // The mark goes in front of the ending, and ".orvs.json" counts as one ending:
    // "/d/pump.orvs.json" becomes "/d/pump_autosave.orvs.json" and not
    // "/d/pump.orvs_autosave.json". The paths need not exist, since only their text is worked on.
    void autosave_paths_data() {
        QTest::addColumn<QString>("file_path");
        QTest::addColumn<QString>("autosave_path");
        QTest::newRow("archive") << "/d/plant.lorv"
                                 << "/d/plant_autosave.lorv";
        QTest::newRow("project JSON") << "/d/pump.orvs.json"
                                      << "/d/pump_autosave.orvs.json";
        QTest::newRow("plain JSON") << "/d/plant.json"
                                    << "/d/plant_autosave.json";
        QTest::newRow("no extension") << "/d/plant"
                                      << "/d/plant_autosave";
        // Endings are recognised whatever their case but kept as written, so the copy has the same
        // ending as the original.
        QTest::newRow("endings as written") << "/d/PLANT.LORV"
                                            << "/d/PLANT_autosave.LORV";
        // A dot at the start of the name begins no extension, so the mark goes at the end:
        // ".plant" gives ".plant_autosave".
        QTest::newRow("leading dot") << "/d/.plant"
                                     << "/d/.plant_autosave";
        // Only the file name is searched for an extension. Taking the last dot of the whole path
        // would give "/d_autosave.x/plant".
        QTest::newRow("dotted folder") << "/d.x/plant"
                                       << "/d.x/plant_autosave";
    }

    void autosave_paths() {
        QFETCH(QString, file_path);
        QFETCH(QString, autosave_path);
        // The rule is checked twice: as a function of the path alone, and through a document that
        // has this path.
        QCOMPARE(SaveController::_autosave_path_for(file_path), autosave_path);
        const OpenProjectDocument& document = add_document(project_with("p", {}), file_path, true);
        QCOMPARE(window().saves()->_autosave_target_path_for(document), autosave_path);
    }

    // A document without a path, or with one that is no path, autosaves into the user's
    // application-data folder, which is made when missing.
    void autosave_path_of_a_never_saved_document() {
        const QString folder =
            QString::fromLocal8Bit(qgetenv("XDG_DATA_HOME")) + QStringLiteral("/ORVS/Desktop");
        // Removed first so that the check below shows the folder being made by asking for the
        // path, before any autosave is written.
        QDir(folder).removeRecursively();
        // The second value is a path in type only: text such as "import os" is treated like no
        // path at all, so no copy is written relative to the working directory.
        for (const std::optional<QString>& path :
             {std::optional<QString>(), std::optional<QString>(QStringLiteral("import os"))}) {
            const OpenProjectDocument& document = add_document(project_with("p", {}), path, true);
            // Part of the document's id goes into the name, so several never-saved documents do
            // not share one file. An id starting with "1a2b3c4d" gives "autosave_1a2b3c4d.lorv".
            QCOMPARE(window().saves()->_autosave_target_path_for(document),
                     folder + QStringLiteral("/autosave_") + document.doc_id.left(8) +
                         QStringLiteral(".lorv"));
            QVERIFY(QFileInfo(folder).isDir());
        }
    }

    // Autosave writes each unsaved document beside its file or into the data folder, skips
    // clean ones and ones whose autosave still runs, and changes nothing of the document; a
    // failure is one log line.
    void autosave_writes_copies_and_leaves_documents_unsaved() {
        const QString plant = file(QStringLiteral("plant.lorv"));
        const QString clean = file(QStringLiteral("clean.lorv"));
        QFile plain(file(QStringLiteral("plain.txt")));
        QVERIFY(plain.open(QIODevice::WriteOnly));
        plain.close();
        // Its parent is a regular file, so the copy beside it cannot be created. This is the one
        // failure counted at the end.
        const QString broken = file(QStringLiteral("plain.txt/broken.lorv"));
        const QString active = set_active(project_with("plant", {"a"}), plant, true).doc_id;
        const QString clean_id = add_document(project_with("clean", {"c"}), clean, false).doc_id;
        const QString unnamed =
            add_document(project_with("new", {"n1", "n2"}), std::nullopt, true).doc_id;
        add_document(project_with("broken", {"b"}), broken, true);
        const QString title = window().windowTitle();

        window().saves()->autosave();
        // Three of the four documents are unsaved: "plant", "new" and "broken". The count is taken
        // before the event loop runs again, while the threads are still registered.
        QCOMPARE(window().saves()->autosave_threads().size(), std::size_t(3));
        // Kept to compare after the second call: the same pointer shows that the running autosave
        // was left alone and not replaced by another.
        QThread* first = window().saves()->autosave_threads().at(active);
        window().saves()->autosave();
        QCOMPARE(window().saves()->autosave_threads().at(active), first);
        QCOMPARE(window().saves()->autosave_threads().size(), std::size_t(3));
        // Autosave works in the background, so it must not raise the busy overlay that blocking
        // saves use.
        QCOMPARE(window()._busy->depth(), 0);
        wait_for_saves();

        QCOMPARE(node_ids(load_file(file(QStringLiteral("plant_autosave.lorv")))),
                 std::vector<std::string>{"a"});
        QCOMPARE(node_ids(load_file(window().saves()->_autosave_target_path_for(
                     *window().documents()->_document_by_id(unnamed)))),
                 (std::vector<std::string>{"n1", "n2"}));
        QVERIFY(!QFileInfo::exists(file(QStringLiteral("clean_autosave.lorv"))));
        // The copy goes beside the document's file. The file itself, which never existed here,
        // must not be created.
        QVERIFY(!QFileInfo::exists(plant));
        // The flags have to be as they were set up: each document is still unsaved except the
        // clean one.
        for (const OpenProjectDocument& document : window().documents()->open_documents())
            QCOMPARE(document.state->dirty(), document.doc_id != clean_id);
        QCOMPARE(
            window().documents()->_document_by_id(active)->state->file_path.value_or(QString()),
            plant);
        QVERIFY(!window().documents()->_document_by_id(unnamed)->state->file_path);
        QCOMPARE(window().windowTitle(), title);
        QVERIFY(title.startsWith(QLatin1Char('*')));
        // Autosave copies are not projects the user opened or saved, so they do not enter the
        // recent list.
        QVERIFY(window().saves()->_recent_projects().isEmpty());
        int errors = 0;
        for (const QString& line : log_lines())
            if (line.contains(QStringLiteral("Ошибка автосохранения: "))) ++errors;
        // Exactly one line, from "broken": the second autosave() call skipped it while its first
        // attempt was running, and the other documents succeeded.
        QCOMPARE(errors, 1);
    }

    // The stored list as read, then after one push of "new.lorv": ten kept, the pushed path
    // first and once, everything that is not a text left out and the list written clean.
    void recent_list_data() {
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<QStringList>("read");
        QTest::addColumn<QStringList>("after_push");
        QStringList eleven;
        for (int i = 1; i <= 11; ++i) eleven.append(QStringLiteral("/p/%1.lorv").arg(i));
        QStringList eleven_json;
        for (const QString& path : eleven) eleven_json.append('"' + path + '"');
        const QString n = QStringLiteral("new.lorv");
        QTest::newRow("nothing stored") << QVariant() << QStringList() << QStringList{n};
        // Reading does not cut the list, so all eleven come back. The push then keeps ten:
        // "new.lorv" and the first nine, which drops "/p/10.lorv" and "/p/11.lorv".
        QTest::newRow("eleven entries") << QVariant('[' + eleven_json.join(',') + ']') << eleven
                                        << QStringList{n} + eleven.mid(0, 9);
        QTest::newRow("moved to the front")
            << QVariant(QStringLiteral("[\"a\",\"b\",\"new.lorv\",\"c\"]"))
            << QStringList{"a", "b", n, "c"} << QStringList{n, "a", "b", "c"};
        // Reading returns duplicates as they are stored; the push removes each old copy of the
        // pushed path before putting it in front.
        QTest::newRow("duplicates stored")
            << QVariant(QStringLiteral("[\"new.lorv\",\"a\",\"new.lorv\"]"))
            << QStringList{n, "a", n} << QStringList{n, "a"};
        QTest::newRow("non-texts")
            << QVariant(QStringLiteral("[\"a\",1,null,[\"x\"],{\"k\":\"v\"},true,\"b\"]"))
            << QStringList{"a", "b"} << QStringList{n, "a", "b"};
        QTest::newRow("a number") << QVariant(5) << QStringList() << QStringList{n};
        QTest::newRow("a number as JSON")
            << QVariant(QStringLiteral("5")) << QStringList() << QStringList{n};
        QTest::newRow("an object")
            << QVariant(QStringLiteral("{\"a\":\"b\"}")) << QStringList() << QStringList{n};
        QTest::newRow("broken JSON")
            << QVariant(QStringLiteral("[\"a\"")) << QStringList() << QStringList{n};
        // The setting is expected to be one JSON text. A native list value is not understood and
        // counts as empty, even though its entries are texts.
        QTest::newRow("a list value")
            << QVariant(QStringList{"a", "b"}) << QStringList() << QStringList{n};
        QTest::newRow("Cyrillic kept")
            << QVariant(QStringLiteral("[\"/проекты/Насос.lorv\"]"))
            << QStringList{"/проекты/Насос.lorv"} << QStringList{n, "/проекты/Насос.lorv"};
    }

    void recent_list() {
        QFETCH(QVariant, stored);
        QFETCH(QStringList, read);
        QFETCH(QStringList, after_push);
        // An invalid variant stands for a missing key, so the key is removed and not written with
        // an empty value.
        if (stored.isValid()) {
            store_recent(stored);
        } else {
            window().settings->remove(QStringLiteral("recent_projects"));
            window().opens()->refresh_recent_projects_menu();
        }
        QCOMPARE(window().saves()->_recent_projects(), read);
        // The menu shows a placeholder for an empty list while the start screen shows no entries
        // at all, hence the two different expectations.
        QCOMPARE(menu_entries(), read.isEmpty() ? QStringList{"(пусто)"} : read);
        QCOMPARE(start_screen_entries(), read);

        window().saves()->push_recent_project(QStringLiteral("new.lorv"));
        QCOMPARE(window().saves()->_recent_projects(), after_push);
        QCOMPARE(menu_entries(), after_push);
        QCOMPARE(start_screen_entries(), after_push);
        // The exact text is compared: compact JSON without spaces and with Cyrillic letters
        // unescaped. Plain quotes around each path are enough here, as no path in the rows has a
        // character that JSON must escape.
        const QString text = window().settings->value(QStringLiteral("recent_projects")).toString();
        QStringList quoted;
        for (const QString& path : after_push) quoted.append('"' + path + '"');
        QCOMPARE(text, '[' + quoted.join(',') + ']');
    }

    // The empty menu holds one disabled placeholder; an entry shows its path as it is and opens
    // it; entries with "&" keep it.
    void recent_menu_entries() {
        QCOMPARE(menu_entries(), QStringList{"(пусто)"});
        // The placeholder cannot be chosen, yet the submenu stays enabled so that it can be opened
        // and the placeholder seen.
        QVERIFY(!window().recent_projects_menu->actions().front()->isEnabled());
        QVERIFY(window().recent_projects_menu->menuAction()->isEnabled());

        const QString path = file(QStringLiteral("R&D.lorv"));
        window().saves()->push_recent_project(path);
        QAction* entry = window().recent_projects_menu->actions().front();
        // In an action's text a single "&" marks the key for keyboard access and is not shown, so
        // it has to be doubled: "R&D.lorv" is stored in the action as "R&&D.lorv".
        QCOMPARE(entry->text(), QString(path).replace('&', QStringLiteral("&&")));
        QVERIFY(entry->isEnabled());
        // The file is missing: choosing it shows the box, the entry stays.
        auto box = answer_next_modal(QMessageBox::Ok);
        // Returns after the box has been answered, so the result can be checked directly. The path
        // in the box has its single "&" again.
        entry->trigger();
        QVERIFY(box->answered);
        QCOMPARE(box->text, QStringLiteral("Файл проекта не найден:\n") + path);
        QCOMPARE(window().saves()->_recent_projects(), QStringList{path});
    }

    // Choosing from the recent list: the box of each refusal, and the list stays as it was.
    void open_recent_refusals_data() {
        // A null `chosen` stands for a call that names no entry; the other rows name one. "{dir}"
        // is filled in by the test, as the folder differs for each row.
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("chosen");
        QTest::addColumn<QString>("box_title");
        QTest::addColumn<QString>("box_text");
        QTest::newRow("empty list") << "[]" << QString() << "Недавние проекты"
                                    << "Список недавних проектов пуст.";
        QTest::newRow("deleted file") << "[\"{dir}/gone.lorv\"]"
                                      << "{dir}/gone.lorv"
                                      << "Недавние проекты"
                                      << "Файл проекта не найден:\n{dir}/gone.lorv";
        // With no entry named the first one is tried, and its absence ends the attempt: the box
        // names "gone.lorv", and "other.lorv" is not tried in its place.
        QTest::newRow("first entry when none is named")
            << "[\"{dir}/gone.lorv\",\"{dir}/other.lorv\"]" << QString() << "Недавние проекты"
            << "Файл проекта не найден:\n{dir}/gone.lorv";
        QTest::newRow("not a path") << "[\"import os\"]"
                                    << "import os"
                                    << "Недавние проекты"
                                    << "Некорректная запись в списке недавних проектов.";
    }

    void open_recent_refusals() {
        QFETCH(QString, stored);
        QFETCH(QString, chosen);
        QFETCH(QString, box_title);
        QFETCH(QString, box_text);
        const QString dir = files_->path();
        store_recent(stored.replace(QStringLiteral("{dir}"), dir));
        // Read back after storing, so the final comparison is with the list as the window
        // understands it and not with the raw text.
        const QStringList listed = window().saves()->_recent_projects();
        QFile gone(dir + QStringLiteral("/gone.lorv"));
        QVERIFY(!gone.exists());
        auto box = answer_next_modal(QMessageBox::Ok);
        // A null string is passed on as null, since it is what tells the call that no entry was
        // named.
        window().opens()->open_recent_project(
            chosen.isNull() ? QString() : chosen.replace(QStringLiteral("{dir}"), dir));
        QVERIFY(box->answered);
        QCOMPARE(box->window_title, box_title);
        QCOMPARE(box->text, box_text.replace(QStringLiteral("{dir}"), dir));
        // A refusal does not remove the entry, even when its file is gone or it is no path at all.
        QCOMPARE(window().saves()->_recent_projects(), listed);
    }
};

ORVS_QTEST_MAIN(MainWindowSaveTest, false)
#include "test_main_window_save.moc"
