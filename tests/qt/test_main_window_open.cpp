// Opening files in the window: the already-open check, files from outside into a fresh window,
// broken files, drops, the embedded library sync with its dialog and report, and requests that
// arrive while a load runs. Real files written by the repository and stores; boxes and dialogs
// answered with real clicks.

#include <QAction>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QUrl>
#include <QtTest>
#include <memory>
#include <string>
#include <vector>

#include "bench_grid_project.hpp"
#include "canvas/canvas_scene.hpp"
#include "canvas/project_state.hpp"
#include "core/app_state.hpp"
#include "file_support.hpp"
#include "models/qt_text.hpp"
#include "qt_test_support.hpp"
#include "storage/archive.hpp"
#include "storage/file_module_store.hpp"
#include "storage/library_templates.hpp"
#include "storage/module_save.hpp"
#include "storage/oblib.hpp"
#include "storage/project_repository.hpp"
#include "ui/bottom_log.hpp"
#include "ui/busy_overlay.hpp"
#include "ui/library_bundle_sync_dialog.hpp"
#include "ui/main_window.hpp"
#include "ui/window/documents_controller.hpp"
#include "ui/window/open_controller.hpp"
#include "ui/window/panels_controller.hpp"

using namespace orvs;
using orvs_test::answer_next_modal;
using orvs_test::ModalAnswer;

namespace {

// The default empty name matters to the blank-document test: project.name goes into the file
// empty, yet reads "plant" once the project is shown, so that value can only have come from the
// file name.
Project small_project(const std::string& name = "") {
    Project project;
    project.name = name;
    Node node;
    node.id = "n1";
    node.title = "Lamp";
    node.block_type = "logic";
    node.inputs = {"enable", "in_1"};
    node.outputs = {"out_1"};
    project.nodes = {node};
    project.meta["sheet_names"] = Json::array({"List_1"});
    return project;
}

// The ports are the same as in custom_node(), and the code text is the only part that varies. Two
// templates written under one entry name therefore differ in nothing but their code, as "g = 1"
// and "g = 2" do in the sync test.
Json custom_template(const std::string& code) {
    Json templ = Json::object();
    templ["_block_type"] = "custom";
    templ["params"] = Json::object();
    templ["inputs"] = Json::array({"enable", "in_1"});
    templ["outputs"] = Json::array({"out_1"});
    templ["code"] = code;
    return templ;
}

// library_source_id is what ties the node to a library entry, so entry has to match the name given
// to write_oblib(). The id doubles as the title.
Node custom_node(const std::string& id, const std::string& entry) {
    Node node;
    node.id = id;
    node.title = id;
    node.block_type = "custom";
    node.library_source_id = entry;
    node.inputs = {"enable", "in_1"};
    node.outputs = {"out_1"};
    return node;
}

// The target folder is made first because tests pass paths such as a/Plant.lorv, whose subfolder
// does not exist yet in the fresh temporary folder.
void save_project_file(const QString& path, const Project& project) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    JsonProjectRepository().save(project, to_std_string(path), FileModuleStore());
}

// What the window held when something in it was first painted.
class FirstPaintWatch : public QObject {
public:
    // The filter sits on the application object, so it sees events for child widgets as well as
    // for the window itself. Qt removes it when this object is destroyed. The window is held as a
    // plain pointer and must outlive the watch.
    explicit FirstPaintWatch(MainWindow* window) : window_(window) {
        QCoreApplication::instance()->installEventFilter(this);
    }
    // Acts as a latch: the three values below are written once, together with it, and mean nothing
    // while it is still false.
    bool painted = false;
    bool loading = false;
    bool covered = false;
    std::size_t documents = 0;

    // A filter runs before the receiver handles the event, so the values describe the window just
    // before its first pixels are drawn. The isWidgetType() test has to come before the
    // static_cast. Returning the base result lets the event travel on to its widget.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (!painted && event->type() == QEvent::Paint && watched->isWidgetType() &&
            static_cast<QWidget*>(watched)->window() == window_) {
            painted = true;
            // A thread pointer that is not null counts as a load still running.
            loading = window_->opens()->project_load_thread() != nullptr;
            covered = window_->_busy_overlay->isVisible();
            documents = window_->documents()->open_documents().size();
        }
        return QObject::eventFilter(watched, event);
    }

private:
    MainWindow* window_;
};

// Joins the first column in row order. Comparing the result with "Gamma" therefore also proves
// that the table has no second row, which would have added a comma and another name.
QString dialog_names(const LibraryBundleSyncDialog* dialog) {
    QStringList names;
    for (int row = 0; row < dialog->table()->rowCount(); ++row)
        names << dialog->table()->item(row, 0)->text();
    return names.join(QLatin1Char(','));
}

}  // namespace

// Qt Test runs init() before and cleanup() after each test slot and each data row, so every row
// starts with its own user folders, work folder and window. The members are declared in the order
// they are created, so plain destruction also takes the window down first.
class MainWindowOpenTest : public QObject {
    Q_OBJECT

    std::unique_ptr<orvs_test::IsolatedUserFolders> folders_;
    std::unique_ptr<QTemporaryDir> work_;
    std::unique_ptr<MainWindow> window_;

    MainWindow& window() { return *window_; }
    // Only builds the path. Names may contain subfolders such as "a/One.lorv", which
    // save_project_file() creates.
    QString work(const QString& name) const { return work_->path() + QLatin1Char('/') + name; }

    // The constructor's flag means "skip the blank project", hence the negation. Waiting for
    // exposure runs the event loop, so a test that must act before the first paint has to build
    // its window by hand.
    void make_window(bool blank = true) {
        window_ = std::make_unique<MainWindow>(!blank);
        window_->resize(1200, 800);
        window_->show();
        QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
    }

    bool load_idle() const { return window_->opens()->loads_idle(); }

    // Lets requests made for the next turn start, then waits for every load to end and every
    // requested switch to be applied.
    void settle() {
        // Without these turns the wait below could find nothing running yet and pass at once,
        // before a queued request has begun.
        for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
        // The macro keeps the event loop turning while it polls, so results from the load thread
        // and modal boxes are still handled. On a timeout it records the failure and returns from
        // settle() only; the calling test goes on to its next line.
        QTRY_VERIFY_WITH_TIMEOUT(load_idle(), 15000);
        for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    }

    // A document without a file contributes an empty string instead of being left out. Comparing
    // with a list of real paths therefore also proves that no blank document remains.
    QStringList document_paths() const {
        QStringList paths;
        for (const OpenProjectDocument& document : window_->documents()->open_documents())
            paths << document.state->file_path.value_or(QString());
        return paths;
    }

    // Empty both when there is no active document and when the active one has no file, so
    // comparing with a real path fails in either case.
    QString active_path() const {
        const OpenProjectDocument* active = window_->documents()->_active_document();
        return active ? active->state->file_path.value_or(QString()) : QString();
    }

    QString log_text() const { return window_->bottom_log->log_output->toPlainText(); }

    // The return value only says that the request was taken; whether the file really opened is
    // judged by the active path after settling. If a box or dialog is expected on the way, its
    // answer must be armed before this call.
    void open_and_wait(const QString& path) {
        QVERIFY(window().opens()->open_project(path));
        settle();
        QCOMPARE(active_path(), path);
    }

    // The events are built by hand and sent straight to the window. The drop is sent even when the
    // drag was refused, which a real drag would not do, so the window's drop handling has to
    // refuse on its own too. Both events only point to the mime data, which must live until the
    // second one is handled.
    void drop_paths(const QStringList& paths, bool expect_accepted) {
        QMimeData data;
        QList<QUrl> urls;
        for (const QString& path : paths) urls << QUrl::fromLocalFile(path);
        data.setUrls(urls);
        const QPoint at(window().width() / 2, window().height() / 2);
        QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&window(), &enter);
        QCOMPARE(enter.isAccepted(), expect_accepted);
        QDropEvent drop(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&window(), &drop);
        QCOMPARE(drop.isAccepted(), expect_accepted);
    }

private slots:
    // The isolated folders come first, so that the library reload and the window made at the end
    // already work with them and not with the user's real ones.
    void init() {
        folders_ = std::make_unique<orvs_test::IsolatedUserFolders>();
        reload_custom_library_templates();
        work_ = std::make_unique<QTemporaryDir>();
        QVERIFY(work_->isValid());
        make_window();
    }

    // Runs in the reverse order of init(). A running load has to end before the window is
    // destroyed, and the folders go last because the window may use them until then.
    void cleanup() {
        if (window_) {
            QTRY_VERIFY_WITH_TIMEOUT(load_idle(), 15000);
            window_.reset();
        }
        work_.reset();
        folders_.reset();
    }

    void new_and_open_entries_work() {
        QVERIFY(window().action_new->isEnabled());
        QVERIFY(window().action_open->isEnabled());
        // Counted relative to the current state, so the test does not depend on how many documents
        // a new window starts with.
        const std::size_t before = window().documents()->open_documents().size();
        window().action_new->trigger();
        settle();
        QCOMPARE(window().documents()->open_documents().size(), before + 1);
        QCOMPARE(window().documents()->open_documents().back().state->project.name,
                 std::string("Безымянный"));
        QCOMPARE(window().documents()->_active_document()->doc_id,
                 window().documents()->open_documents().back().doc_id);
        QVERIFY(window().app_state->screen() == Screen::WORKSPACE);
        QVERIFY(log_text().endsWith(QStringLiteral("Создан новый проект")));
    }

    // The suffix patterns are the same in both rows; the title and the module label are what
    // change with the language.
    void open_dialog_title_filter_and_choice_data() {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QStringList>("filters");
        QTest::newRow("ru") << "ru"
                            << "Открыть проект ORVS-L"
                            << QStringList{"ORVS-L (*.lorv)", "Модуль (*.morv)",
                                           "JSON (*.orvs.json *.json)"};
        QTest::newRow("en") << "en"
                            << "Open ORVS-L project"
                            << QStringList{"ORVS-L (*.lorv)", "Module (*.morv)",
                                           "JSON (*.orvs.json *.json)"};
    }
    void open_dialog_title_filter_and_choice() {
        QFETCH(QString, language);
        QFETCH(QString, title);
        QFETCH(QStringList, filters);
        // Applied before the action is triggered, because the title and filters are read from the
        // dialog that the action then opens.
        window().panels()->apply_language(language);
        // A file of its own per row: the dialog ignores a choice of the file it showed last.
        const QString path = work(language + QStringLiteral("_chosen.lorv"));
        save_project_file(path, small_project("Chosen"));

        QString seen_title;
        QStringList seen_filters;
        // Captured by reference in the timer's lambda, so the change at the end of round 0 makes
        // round 1 choose the file.
        bool cancel = true;
        // The first time Cancel, the second time the file.
        for (int round = 0; round < 2; ++round) {
            // trigger() does not return until the dialog is closed, so the answer has to come from
            // inside the dialog's own event loop. This timer fires there every 20 ms.
            QTimer poll;
            poll.setInterval(20);
            connect(&poll, &QTimer::timeout, this, [&] {
                auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
                if (!dialog || !dialog->isVisible()) return;
                // Polled until the dialog is gone: it may ignore an answer given while it is
                // still reading its folder.
                seen_title = dialog->windowTitle();
                seen_filters = dialog->nameFilters();
                if (cancel) {
                    dialog->reject();
                } else {
                    // Typed into the name field: selectFile() takes no file that the
                    // dialog's folder listing has not reached yet.
                    dialog->setDirectory(QFileInfo(path).absolutePath());
                    if (auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit")))
                        name->setText(QFileInfo(path).fileName());
                    // accept() is protected in QFileDialog but public in QDialog. Being virtual,
                    // the call through the base class still runs the file dialog's version, which
                    // resolves the typed name against the directory set above.
                    static_cast<QDialog*>(dialog)->accept();
                }
            });
            poll.start();
            const std::size_t before = window().documents()->open_documents().size();
            window().action_open->trigger();
            poll.stop();
            settle();
            QCOMPARE(seen_title, title);
            QCOMPARE(seen_filters, filters);
            // A file chosen in the dialog is added beside the blank document instead of replacing
            // it: starting from 1 document, Cancel leaves 1 and the choice gives 2.
            QCOMPARE(window().documents()->open_documents().size(), before + (cancel ? 0 : 1));
            cancel = false;
        }
        QCOMPARE(active_path(), path);
    }

    // The same file under another form of its path, or another file whose name differs only in
    // letter case (full folding: "ß" is "ss"): the box, that document shown, the log line.
    void already_open_activates_the_open_document_data() {
        QTest::addColumn<QString>("opened");
        QTest::addColumn<QString>("incoming");
        QTest::addColumn<bool>("symlink");
        QTest::addColumn<QString>("log_prefix");
        const QString same = QStringLiteral("Проект уже открыт: ");
        const QString same_name = QStringLiteral("Проект с тем же именем файла уже открыт: ");
        QTest::newRow("same path") << "a/Plant.lorv"
                                   << "a/Plant.lorv" << false << same;
        // Resolves step by step to the opened path: into a, stay, back up, into a again, then
        // Plant.lorv.
        QTest::newRow("dot segments") << "a/Plant.lorv"
                                      << "a/./../a/Plant.lorv" << false << same;
        QTest::newRow("link to it") << "a/Plant.lorv"
                                    << "b/link.lorv" << true << same;
        QTest::newRow("letter case elsewhere") << "a/Plant.lorv"
                                               << "b/plant.LORV" << false << same_name;
        // Both names fold to "strasse.lorv". Plain lower-casing would keep the "ß" and miss the
        // match.
        QTest::newRow("full folding") << "a/Straße.lorv"
                                      << "b/STRASSE.lorv" << false << same_name;
    }
    void already_open_activates_the_open_document() {
        QFETCH(QString, opened);
        QFETCH(QString, incoming);
        QFETCH(bool, symlink);
        QFETCH(QString, log_prefix);
        const QString opened_path = work(opened);
        save_project_file(opened_path, small_project());
        const QString incoming_path = work(incoming);
        // The link row is the only one that creates something at a new incoming path. In the two
        // rows with a differing name no file exists under b/, so getting the box there shows that
        // the name is compared before the file is read.
        if (symlink) {
            QDir().mkpath(QFileInfo(incoming_path).absolutePath());
            QVERIFY(QFile::link(opened_path, incoming_path));
        }
        open_and_wait(opened_path);
        const QString opened_id = window().documents()->_active_document()->doc_id;
        // Puts another document in front. Otherwise the opened one would be active already, and
        // the later check could not tell whether the second request brought it back.
        window().opens()->new_project();
        settle();
        QVERIFY(window().documents()->_active_document()->doc_id != opened_id);
        const std::size_t documents = window().documents()->open_documents().size();

        // Armed before the request, since the box is modal and must be answered while it is up.
        const auto answer = answer_next_modal(QMessageBox::Ok);
        // The result is true here although no document is added: it means that the request was
        // dealt with, not that a new project was opened.
        QVERIFY(window().opens()->open_project(incoming_path));
        settle();
        QVERIFY(answer->answered);
        QCOMPARE(answer->window_title, QStringLiteral("Проект"));
        QCOMPARE(answer->text, QStringLiteral("Проект уже открыт."));
        QCOMPARE(window().documents()->open_documents().size(), documents);
        QCOMPARE(window().documents()->_active_document()->doc_id, opened_id);
        QVERIFY(window().app_state->screen() == Screen::WORKSPACE);
        // The prefix tells the two kinds of match apart, and the path logged is the one asked for,
        // not the one under which the document was opened.
        QVERIFY2(log_text().endsWith(log_prefix + incoming_path), qPrintable(log_text()));
    }

    // Files from outside go to the front and take the place of the untouched blank document,
    // also when the load then fails.
    void files_from_outside_replace_the_blank_document_data() {
        QTest::addColumn<bool>("good");
        QTest::newRow("loads") << true;
        QTest::newRow("fails") << false;
    }
    void files_from_outside_replace_the_blank_document() {
        QFETCH(bool, good);
        // Pins down the starting point: exactly one document, the blank one that has to disappear.
        QCOMPARE(window().documents()->open_documents().size(), std::size_t(1));
        const QString path = work(QStringLiteral("plant.lorv"));
        if (good) {
            save_project_file(path, small_project());
        } else {
            write_file(path, "no archive");
        }
        // Stays null in the good row, where no box is expected, and is dereferenced only in the
        // failing branch.
        std::shared_ptr<ModalAnswer> answer;
        if (!good) answer = answer_next_modal(QMessageBox::Ok);
        window().opens()->open_external_lorv_paths({path});
        settle();
        if (good) {
            QCOMPARE(document_paths(), QStringList{path});
            QCOMPARE(window().windowTitle(),
                     QStringLiteral("plant.lorv - ORVS-L [Рабочая область]"));
            // Named after its file once shown, without an unsaved mark.
            QCOMPARE(window().documents()->project_state()->project.name, std::string("plant"));
            QVERIFY(!window().documents()->project_state()->dirty());
            QVERIFY(log_text().endsWith(QStringLiteral("Проект открыт: ") + path));
        } else {
            QVERIFY(answer->answered);
            QCOMPARE(answer->window_title, QStringLiteral("Ошибка открытия"));
            QVERIFY2(answer->text.startsWith(QStringLiteral("Не удалось открыть проект:\n")),
                     qPrintable(answer->text));
            // The blank document is gone although nothing came in its place, so the window ends
            // with no document at all.
            QVERIFY(window().documents()->open_documents().empty());
        }
    }

    // A large file handed to a window made without its blank document, before the window's first
    // paint: the load runs on its thread, so the window is first painted under its busy cover
    // with no document yet; then the project is shown and the cover goes.
    void a_file_opened_before_the_first_paint_loads_under_the_cover() {
        // 20000 nodes make the load long enough to be still running when the first paint arrives.
        const QString path = work(QStringLiteral("big.lorv"));
        save_project_file(path, orvs_bench::grid_project(20000));
        // Replaces the window from init(). make_window() cannot be used, because it waits for
        // exposure and so would let the window paint before the file is handed over. The order
        // below matters as well: watch first, then show, then the request, and only then the event
        // loop.
        window_ = std::make_unique<MainWindow>(/*skip_initial_blank_project=*/true);
        window_->resize(1200, 800);
        const FirstPaintWatch first(window_.get());
        window_->show();
        window().opens()->open_external_lorv_paths({path});
        // The event loop first turns here, so the paint and the load compete from this point on.
        // The other fields of the watch may be read once this has passed.
        QTRY_VERIFY_WITH_TIMEOUT(first.painted, 15000);
        QVERIFY(first.loading);
        QVERIFY(first.covered);
        QCOMPARE(first.documents, std::size_t(0));
        settle();
        QCOMPARE(document_paths(), QStringList{path});
        // The scene holds one item per node, so the count proves that the whole project was drawn
        // and not just opened.
        QCOMPARE(window().scene->node_items().size(), std::size_t(20000));
        // Depth 0 means that every start of the busy state was matched by an end; the cover must
        // be hidden along with it.
        QCOMPARE(window()._busy->depth(), 0);
        QVERIFY(!window()._busy_overlay->isVisible());
    }

    // Each broken file gives its one box, no document and the load ended.
    void broken_files_give_one_box_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("members");  // a ZIP of these members instead of the bytes
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("prefix");
        const QString open_title = QStringLiteral("Ошибка открытия");
        const QString open_prefix = QStringLiteral("Не удалось открыть проект:\n");
        QTest::newRow("lorv that is no ZIP")
            << "a.lorv" << QByteArray("plain text") << "" << open_title << open_prefix;
        QTest::newRow("ZIP without project.json")
            << "b.lorv" << QByteArray() << "manifest.json" << open_title << open_prefix;
        QTest::newRow("JSON project that is an array")
            << "c.json" << QByteArray("[1, 2]") << "" << open_title << open_prefix;
        // With neither bytes nor members the test writes nothing, so the path names a file that
        // does not exist.
        QTest::newRow("file gone before the load")
            << "gone.lorv" << QByteArray() << "" << open_title << open_prefix;
        // The manifest and project members are both readable here, so the missing facade is what
        // makes the load fail. Module failures have a title and prefix of their own.
        QTest::newRow("module without facade")
            << "m.morv" << QByteArray() << "manifest.json,project.json"
            << "Модуль"
            << "Не удалось прочитать модуль:\n";
    }
    void broken_files_give_one_box() {
        QFETCH(QString, name);
        QFETCH(QByteArray, bytes);
        QFETCH(QString, members);
        QFETCH(QString, title);
        QFETCH(QString, prefix);
        const QString path = work(name);
        // Members take precedence over bytes. "manifest.json,project.json" splits into two ZIP
        // entries, each with its own minimal content; any other name would hold an empty object.
        if (!members.isEmpty()) {
            std::vector<ZipMemberData> zip;
            for (const QString& member : members.split(QLatin1Char(','))) {
                std::string content = "{}";
                if (member == QLatin1String("manifest.json"))
                    content = R"({"format": "orvs-morv", "version": 1, "name": "M"})";
                if (member == QLatin1String("project.json"))
                    content = R"({"version": 1, "name": "M", "nodes": [], "links": []})";
                zip.push_back({to_std_string(member), content});
            }
            write_zip_archive(to_std_string(path), zip);
        } else if (!bytes.isEmpty()) {
            write_file(path, bytes);
        }
        const std::size_t documents = window().documents()->open_documents().size();
        const auto answer = answer_next_modal(QMessageBox::Ok);
        // The module row goes straight to the module loader, while the others take the general
        // entry point. That one has to return true even for a broken or absent file, because the
        // failure is reported later by the box.
        if (name.endsWith(QLatin1String(".morv"))) {
            window().opens()->_start_morv_load(path, QStringLiteral("…"));
        } else {
            QVERIFY(window().opens()->open_project(path));
        }
        settle();
        QVERIFY(answer->answered);
        QCOMPARE(answer->window_title, title);
        // Being longer than the prefix means that the box also gives a reason after the fixed
        // text.
        QVERIFY2(answer->text.startsWith(prefix) && answer->text.size() > prefix.size(),
                 qPrintable(answer->text));
        QCOMPARE(window().documents()->open_documents().size(), documents);
        // A failed load must clear both waiting paths and, as checked below, leave the busy state
        // balanced, just as a successful one does.
        QVERIFY(!window().opens()->pending_open_path() &&
                !window().opens()->pending_morv_open_path());
        QCOMPARE(window()._busy->depth(), 0);
    }

    // Folders and dangling links are no project files: the drag is not taken, nothing opens.
    void drops_of_folders_and_dangling_links_open_nothing() {
        // Both entries end in .lorv, so looking at the suffix alone would take them; refusing them
        // requires checking what is really on the disk.
        const QString folder = work(QStringLiteral("folder.lorv"));
        QVERIFY(QDir().mkpath(folder));
        const QString dangling = work(QStringLiteral("dangling.lorv"));
        QVERIFY(QFile::link(work(QStringLiteral("nowhere.lorv")), dangling));
        const QStringList before = document_paths();
        drop_paths({folder, dangling}, false);
        settle();
        QCOMPARE(document_paths(), before);
        // The refusal is silent: no error box may be left open either.
        QVERIFY(QApplication::activeModalWidget() == nullptr);
    }

    // Requests made while a load runs wait and open in order, each checked at its turn.
    void files_dropped_together_all_get_their_turn_data() {
        QTest::addColumn<QStringList>("dropped");
        QTest::addColumn<QStringList>("opened");
        QTest::addColumn<int>("boxes");
        QTest::newRow("two files") << QStringList{"a/One.lorv", "a/Two.lorv", "a/Three.json"}
                                   << QStringList{"a/One.lorv", "a/Two.lorv", "a/Three.json"} << 0;
        // When the drop arrives, neither request has an open document to collide with. The second
        // meets the first only because it is checked at its own turn, after that one has loaded.
        QTest::newRow("same file twice")
            << QStringList{"a/One.lorv", "a/One.lorv"} << QStringList{"a/One.lorv"} << 1;
        // Plant opens, b/plant.lorv matches it by name and gives the box, and Two still opens:
        // three files dropped, two documents, one box. A refused file must not stop the ones
        // queued behind it.
        QTest::newRow("same name in two folders")
            << QStringList{"a/Plant.lorv", "b/plant.lorv", "a/Two.lorv"}
            << QStringList{"a/Plant.lorv", "a/Two.lorv"} << 1;
    }
    void files_dropped_together_all_get_their_turn() {
        QFETCH(QStringList, dropped);
        QFETCH(QStringList, opened);
        QFETCH(int, boxes);
        QStringList paths;
        for (const QString& name : dropped) {
            paths << work(name);
            // A name listed twice is written once, so both requests refer to the same unchanged
            // file.
            if (!QFileInfo::exists(work(name))) save_project_file(work(name), small_project());
        }
        std::vector<std::shared_ptr<ModalAnswer>> answers;
        // One answer is armed for each expected box, all before the drop, since the boxes appear
        // while the queue is being worked off.
        for (int i = 0; i < boxes; ++i) answers.push_back(answer_next_modal(QMessageBox::Ok));
        drop_paths(paths, true);
        settle();
        for (const auto& answer : answers) {
            QTRY_VERIFY(answer->answered);
            QCOMPARE(answer->text, QStringLiteral("Проект уже открыт."));
        }
        QStringList expected;
        for (const QString& name : opened) expected << work(name);
        // The list has no empty entry, so dropped files also take the place of the blank document.
        // The order of the documents is the order of the drop.
        QCOMPARE(document_paths(), expected);
        QCOMPARE(active_path(), expected.back());
        QCOMPARE(window()._busy->depth(), 0);
    }

    // A project whose embedded library holds a missing, an identical and a differing entry:
    // only the differing one is asked about, the choice is applied, then the lines and the box.
    void embedded_library_sync_asks_only_about_differing_entries_data() {
        QTest::addColumn<bool>("replace");
        QTest::newRow("replace from project") << true;
        QTest::newRow("dialog rejected") << false;
    }
    void embedded_library_sync_asks_only_about_differing_entries() {
        QFETCH(bool, replace);
        // write_oblib() returns the path of the entry's file. It is kept for Alpha and Gamma,
        // which are removed or compared later; Beta is never touched again.
        const std::string alpha =
            write_oblib(BlockLibKind::Custom, "Alpha", custom_template("a = 1"));
        write_oblib(BlockLibKind::Custom, "Beta", custom_template("b = 1"));
        const std::string gamma =
            write_oblib(BlockLibKind::Custom, "Gamma", custom_template("g = 1"));
        reload_custom_library_templates();
        Project project = small_project("Plant");
        project.nodes = {custom_node("a", "Alpha"), custom_node("b", "Beta"),
                         custom_node("g", "Gamma")};
        const QString path = work(QStringLiteral("plant.lorv"));
        save_project_file(path, project);
        // Read right after the project is saved and before the local entry changes, so these are
        // the bytes that replacing from the project has to restore.
        const QByteArray sent_gamma = read_all(QString::fromStdString(gamma));
        // This workstation: Alpha missing, Beta as sent, Gamma changed.
        QVERIFY(QFile::remove(QString::fromStdString(alpha)));
        // Writing under the same name overwrites the same file, which the check on the bytes below
        // confirms. Without a real difference there would be nothing to ask about.
        write_oblib(BlockLibKind::Custom, "Gamma", custom_template("g = 2"));
        const QByteArray local_gamma = read_all(QString::fromStdString(gamma));
        QVERIFY(local_gamma != sent_gamma);
        // Brings the loaded templates in line with the files just removed and rewritten, before
        // the project is opened against them.
        reload_custom_library_templates();

        QString asked;
        // Returning null means that there is nothing to click: the modal is a different one, or
        // its button is not visible yet. The names are read before the button is returned, while
        // the dialog is still open. In the replace row "replace all" is clicked first, and Ok then
        // confirms that choice.
        const auto dialog_answer = answer_next_modal([&asked, replace](QWidget* modal) {
            auto* dialog = qobject_cast<LibraryBundleSyncDialog*>(modal);
            if (!dialog) return static_cast<QAbstractButton*>(nullptr);
            QAbstractButton* button = dialog->findChild<QDialogButtonBox*>()->button(
                replace ? QDialogButtonBox::Ok : QDialogButtonBox::Cancel);
            if (!button->isVisible()) return static_cast<QAbstractButton*>(nullptr);
            asked = dialog_names(dialog);
            if (replace) QTest::mouseClick(dialog->replace_all_button(), Qt::LeftButton);
            return button;
        });
        // A second answer for the report box, armed now because both modals come up inside the
        // single open call below.
        const auto report = answer_next_modal(QMessageBox::Ok);
        open_and_wait(path);
        QVERIFY(dialog_answer->answered);
        // Alpha and Beta are absent: a missing entry is imported without a question, and an
        // identical one needs none.
        QCOMPARE(asked, QStringLiteral("Gamma"));
        QVERIFY(report->answered);
        QCOMPARE(report->window_title, QStringLiteral("Библиотека проекта"));
        // The same count is expected in both rows, because Alpha is imported whatever is chosen
        // for Gamma.
        QVERIFY2(report->text.contains(QStringLiteral("блоков 1")), qPrintable(report->text));

        QVERIFY(QFileInfo::exists(QString::fromStdString(alpha)));
        // Compared byte for byte: replacing restores the exact file the project was saved with,
        // and rejecting leaves the local one as it was.
        QCOMPARE(read_all(QString::fromStdString(gamma)), replace ? sent_gamma : local_gamma);
        const QString lines = log_text();
        QVERIFY2(lines.contains(QStringLiteral("Импортировано из проекта: Alpha")),
                 qPrintable(lines));
        QCOMPARE(lines.contains(QStringLiteral("Заменено в Custom из проекта: Gamma")), replace);
        QCOMPARE(lines.contains(QStringLiteral("Оставлена локальная версия: Gamma")), !replace);
        // The library lines have to come before the line that reports the project as open.
        QVERIFY(lines.indexOf(QStringLiteral("Импортировано из проекта")) <
                lines.indexOf(QStringLiteral("Проект открыт: ")));
        // The opened document carries no pending sync.
        QVERIFY(!window().documents()->project_state()->project.meta.contains(
            "_orvs_pending_library_sync"));
    }

    // One module file opened twice: one module document, shown again the second time, and the
    // file's embedded library synced on both opens.
    void same_module_file_twice_gives_one_module_document() {
        const std::string inner_entry =
            write_oblib(BlockLibKind::Custom, "Inner", custom_template("i = 1"));
        reload_custom_library_templates();
        Project inner;
        inner.name = "inner";
        // custom_node() is reused for its id, ports and library_source_id; the block type is then
        // changed to logic, so the two boundary nodes differ from the custom node "i1".
        Node inputs = custom_node("mi", "module_inputs");
        inputs.block_type = "logic";
        inputs.outputs = {"", "out_1"};
        Node outputs = custom_node("mo", "module_outputs");
        outputs.block_type = "logic";
        outputs.inputs = {"in_1"};
        inner.nodes = {inputs, outputs, custom_node("i1", "Inner")};
        // save_module() gives the path of the stored module. The test opens a copy in the work
        // folder, so the path expected in the log is the copy's.
        const QString stored =
            QString::fromStdString(save_module("Mixer", inner, FileModuleStore()));
        const QString path = work(QStringLiteral("Mixer.morv"));
        QVERIFY(QFile::copy(stored, path));

        const QString imported = QStringLiteral("Импортировано из вложенной библиотеки: Inner");
        // Each round deletes the Inner entry again, so the embedded library has something to
        // import both times. Without that, the second open would have nothing to show for its
        // sync.
        for (int round = 0; round < 2; ++round) {
            QVERIFY(QFile::remove(QString::fromStdString(inner_entry)));
            reload_custom_library_templates();
            // Puts another document in front, so that showing the module again in round 1 is a
            // visible change.
            window().opens()->new_project();
            settle();
            const QString other = window().documents()->_active_document()->doc_id;
            window().opens()->_open_morv_file(path);
            settle();
            // The log is never cleared between rounds, so the count runs 1, then 2: the sync also
            // happens when the document is already open.
            QCOMPARE(log_text().count(imported), round + 1);
            QVERIFY(QFileInfo::exists(QString::fromStdString(inner_entry)));
            QVERIFY(window().documents()->_active_document()->doc_id != other);
            QCOMPARE(window().documents()->_document_tree_title(
                         *window().documents()->_active_document()),
                     QStringLiteral("Mixer (.morv)"));
        }
        int module_documents = 0;
        // Each comparison adds 0 or 1, so the sum is the number of documents with the module's
        // title.
        for (const OpenProjectDocument& document : window().documents()->open_documents())
            module_documents += window().documents()->_document_tree_title(document) ==
                                QLatin1String("Mixer (.morv)");
        QCOMPARE(module_documents, 1);
        // One "opened" line against two import lines: the second open synced the library but only
        // brought the existing document back.
        QCOMPARE(log_text().count(QStringLiteral("Открыт модуль «Mixer» из ") + path), 1);
    }
};

// The generated moc source is included after this because the Q_OBJECT class is defined in a
// source file and not in a header.
ORVS_QTEST_MAIN(MainWindowOpenTest, true)
#include "test_main_window_open.moc"
