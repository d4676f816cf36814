// Module documents of the window: Save block and Save block as through the real name dialog,
// writing a module document back into the Custom folder and into the instances of the other
// open documents, the module question on close and opening module files. Modules are real
// archives in a temporary user folder; dialogs and boxes are answered by typing and clicking.

#include <QAction>
#include <QApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QtTest>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "blocks/module_edit.hpp"
#include "blocks/module_facade.hpp"
#include "canvas/canvas_scene.hpp"
#include "canvas/canvas_view.hpp"
#include "canvas/node_item.hpp"
#include "canvas/project_state.hpp"
#include "core/app_state.hpp"
#include "models/qt_text.hpp"
#include "qt_test_support.hpp"
#include "storage/file_module_store.hpp"
#include "storage/library_catalog.hpp"
#include "storage/library_templates.hpp"
#include "storage/module_save.hpp"
#include "storage/morv_format.hpp"
#include "storage/oblib.hpp"
#include "ui/add_custom_block_dialog.hpp"
#include "ui/bottom_log.hpp"
#include "ui/main_window.hpp"
#include "ui/window/documents_controller.hpp"
#include "ui/window/library_controller.hpp"
#include "ui/window/open_controller.hpp"
#include "ui/window/panels_controller.hpp"
#include "ui/window/save_controller.hpp"
#include "ui/window_texts.hpp"
#include "window_support.hpp"

using namespace orvs;
using orvs_test::answer_next_modal;
using orvs_test::ModalAnswer;

namespace {

// The id doubles as the title, so a test can find a node by the name it gave. The node starts
// without ports; callers that need some fill `inputs` and `outputs` afterwards.
Node block(const std::string& id, const std::string& source, const std::string& type = "logic") {
    Node node;
    node.id = id;
    node.title = id;
    node.block_type = type;
    node.library_source_id = source;
    node.sheet_name = "List_1";
    return node;
}

// The smallest project that may be stored as a module; `extra_input` gives its face a second
// input.
Project module_inner(const std::string& name, bool extra_input = false) {
    Project project;
    project.name = name;
    // Inputs and outputs are filled pairwise: "enable" stands beside an empty output and "in_1"
    // beside "out_1". A module instance shows these inputs as its own, so the plain face has 2
    // inputs and the one with `extra_input` has 3. The tests tell old from new content by these
    // two counts.
    Node inputs = block("mi", "module_inputs");
    inputs.inputs = {"enable", "in_1"};
    inputs.outputs = {"", "out_1"};
    if (extra_input) {
        inputs.inputs.push_back("in_2");
        inputs.outputs.push_back("out_2");
    }
    Node outputs = block("mo", "module_outputs");
    outputs.inputs = {"in_1"};
    outputs.outputs = {"out_1"};
    // The node with the module inputs must stay first: module_question_on_close reads
    // `nodes.front().inputs.size()` to learn which version of a module is on disk.
    project.nodes = {inputs, outputs};
    return project;
}

// What the name dialog showed before it was answered.
struct NameDialogSeen {
    bool shown = false;
    QString title;
    QString hint;
    QString suggested;
};

// Answers the next name dialog: types the name and clicks OK, or clicks Cancel without a name.
std::shared_ptr<NameDialogSeen> answer_name_dialog(const std::optional<QString>& name) {
    // Shared because the callback runs only when the dialog opens, after this function has
    // returned. The caller reads the same record once the command is through.
    auto seen = std::make_shared<NameDialogSeen>();
    answer_next_modal([seen, name](QWidget* modal) -> QAbstractButton* {
        auto* dialog = qobject_cast<AddCustomBlockToLibraryDialog*>(modal);
        // With another kind of modal `shown` stays false, so a test that checks it fails there
        // instead of comparing empty texts.
        if (!dialog) return nullptr;
        seen->shown = true;
        seen->title = dialog->windowTitle();
        seen->hint = dialog->hint_label()->text();
        seen->suggested = dialog->name_edit()->text();
        if (!name) return dialog->buttons()->button(QDialogButtonBox::Cancel);
        // Key clicks go into whatever the field already holds, so the proposed name is cleared
        // first. Otherwise typing "Boiler_2" over a proposed "Boiler" could give a joined name.
        dialog->name_edit()->clear();
        QTest::keyClicks(dialog->name_edit(), *name);
        return dialog->buttons()->button(QDialogButtonBox::Ok);
    });
    return seen;
}

}  // namespace

class MainWindowModulesTest : public QObject {
    Q_OBJECT

    std::unique_ptr<orvs_test::IsolatedUserFolders> folders_;
    // Declared after `folders_`, so that even implicit destruction takes the window down before
    // the folders it works in. `cleanup` keeps the same order explicitly.
    std::unique_ptr<MainWindow> window_;

    MainWindow& window() { return *window_; }
    // Looked up on each call rather than kept, because opening a document can change which one is
    // active. A reference held across such a step may belong to another document.
    ProjectState& state() { return *window_->documents()->project_state(); }
    const OpenProjectDocument& active() { return *window_->documents()->_active_document(); }
    QString custom_dir() { return QString::fromStdString(folders_->custom_dir()); }
    QString morv(const QString& name) { return custom_dir() + QLatin1Char('/') + name + ".morv"; }

    // The project in the active document and on the canvas, saved, the log empty.
    void load_active(Project project, std::optional<QString> path = std::nullopt) {
        state().set_project(std::move(project), std::move(path));
        window().scene->reload();
        // Emptied last, so that `logged` and the checks for an empty log see only what the command
        // under test writes.
        window().bottom_log->log_output->clear();
    }

    // Writes straight to the store without the window, so no dialog opens and nothing is logged.
    // The stored name comes from `name`, not from the project: one test stores a project called
    // "old mixer" as "Mixer".
    void store_module(const std::string& name, const Project& inner) {
        save_module(name, inner, FileModuleStore());
    }

    // Empty when the store has no module of that name. Tests that dereference the result directly
    // have stored the module beforehand.
    std::optional<Project> stored(const std::string& name) {
        return FileModuleStore().load_module_project(name);
    }

    // Documents added beside the first one; whichever of them the window made active holds
    // `active_project`, the others the rest in order. Gives the documents in order.
    std::vector<const OpenProjectDocument*> documents(Project active_project,
                                                      std::vector<Project> others) {
        const std::size_t added = others.size();
        // Opens empty module documents until there is one for each of `others` and one for the
        // active project. With three others and one document at the start, the loop runs three
        // times.
        while (window().documents()->open_documents().size() < added + 1)
            window().library()->_open_module_project_document(Project{});
        QCoreApplication::processEvents();
        std::vector<const OpenProjectDocument*> out;
        // `next` advances only for documents that are not active, so `others` is used up exactly
        // when there is one document more than it has entries. More open documents than that would
        // read past its end.
        std::size_t next = 0;
        for (const OpenProjectDocument& document : window().documents()->open_documents()) {
            // The addresses are collected only after all documents are open, since adding one
            // could move the others in their container. Callers must not open or close documents
            // while they use the result.
            out.push_back(&document);
            if (&document == &active()) continue;
            document.state->set_project(others[next++]);
        }
        load_active(std::move(active_project));
        return out;
    }

    QStringList log_lines() {
        // Empty parts are dropped because splitting an empty text would otherwise give one empty
        // string, and `log_lines().isEmpty()` would never hold.
        return window().bottom_log->log_output->toPlainText().split('\n', Qt::SkipEmptyParts);
    }
    bool logged(const QString& line) {
        for (const QString& shown : log_lines())
            if (shown.endsWith(line)) return true;
        return false;
    }

    QStringList files_in(const QString& folder) {
        // Subfolders are left out and the names are sorted, so two listings of an unchanged folder
        // compare equal. A folder that does not exist gives an empty list.
        return QDir(folder).entryList(QDir::Files, QDir::Name);
    }

private slots:
    void init() {
        // The temporary folders must be in place before the window is built, so that it never
        // starts on the real user folders. Qt Test runs this before each test and before each data
        // row, so no row sees modules written by another.
        folders_ = std::make_unique<orvs_test::IsolatedUserFolders>();
        QDir().mkpath(custom_dir());
        window_ = std::make_unique<MainWindow>();
        QVERIFY(orvs_test::show_on_workspace(*window_));
    }

    void cleanup() {
        // The `unique_ptr` owns the window. If closing also deleted it, the reset below would
        // delete it a second time.
        window_->setAttribute(Qt::WA_DeleteOnClose, false);
        // The window goes first because it may still use its folders while it is being destroyed.
        window_.reset();
        folders_.reset();
    }

    // The names the two commands propose and how they answer a typed name.
    void save_block_names_data() {
        QTest::addColumn<bool>("as_new");
        QTest::addColumn<QString>("project_name");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("proposed");
        QTest::addColumn<QString>("refusal");  // the box text, empty when the module is written
        QTest::addColumn<QString>("log_line");
        const QString saved = "Модуль «%1» сохранён в Custom (%1.morv).";
        const QString taken = "Имя уже занято блоком .oblib в Custom. Задайте другое.";
        // Both placeholder names, the Russian and the English one, count as no name: the dialog
        // then proposes an empty text. The spaces around " Untitled " in the next row must not
        // hide that.
        QTest::newRow("untitled project") << false << "Безымянный"
                                          << "Pump"
                                          << ""
                                          << "" << saved.arg("Pump");
        QTest::newRow("english untitled") << false << " Untitled "
                                          << "Pump"
                                          << ""
                                          << "" << saved.arg("Pump");
        // The spaces around the project name are trimmed before it is proposed: " Boiler " becomes
        // "Boiler".
        QTest::newRow("named project") << false << " Boiler "
                                       << "Boiler"
                                       << "Boiler"
                                       << "" << saved.arg("Boiler");
        // Save block replaces an existing module without asking; only the log line differs, saying
        // overwritten instead of saved. The "as new" row with the same typed name is refused
        // instead.
        QTest::newRow("existing module overwritten")
            << false << "Mixer"
            << "Mixer"
            << "Mixer"
            << ""
            << "Модуль «Mixer» перезаписан в Custom (Mixer.morv).";
        QTest::newRow("oblib name") << false << "Valve"
                                    << "Valve"
                                    << "Valve" << taken << "";
        QTest::newRow("catalogue name") << false << "P"
                                        << "TCP_Client"
                                        << "P"
                                        << "Такое имя уже занято стандартным блоком библиотеки."
                                        << "";
        // A plain project proposes its bare name here too. The "_copy" ending appears only when
        // the document is already bound to a module, as the test after this one shows.
        QTest::newRow("as new") << true << "Boiler"
                                << "Boiler_2"
                                << "Boiler"
                                << ""
                                << "Модуль «Boiler_2» сохранён в Custom как новый (Boiler_2.morv).";
        QTest::newRow("as new on an existing module")
            << true << "Boiler"
            << "Mixer"
            << "Boiler"
            << "Модуль «Mixer» уже есть в библиотеке Custom."
            << "";
        QTest::newRow("as new oblib name") << true << "Boiler"
                                           << "Valve"
                                           << "Boiler" << taken << "";
    }

    void save_block_names() {
        QFETCH(bool, as_new);
        QFETCH(QString, project_name);
        QFETCH(QString, typed);
        QFETCH(QString, proposed);
        QFETCH(QString, refusal);
        QFETCH(QString, log_line);
        // Every row starts with the same two names taken in Custom: "Mixer" as a module and
        // "Valve" as an .oblib block. The old Mixer has 2 nodes, so finding 3 after the command
        // proves that it was replaced.
        store_module("Mixer", module_inner("old mixer"));
        write_oblib(BlockLibKind::Custom, "Valve", *node_template_for_library_name("Custom_Code"));
        // The block was written directly to disk after the window had been built, so the templates
        // are loaded again before a command checks names against them.
        reload_custom_library_templates();
        Project project = module_inner(to_std_string(project_name));
        project.nodes.push_back(block("extra", "logic"));
        load_active(project);
        // Set by hand so that both outcomes can be seen: a written module clears the flag, a
        // refused name leaves it set.
        state().set_dirty(true);
        const QStringList before = files_in(custom_dir());

        // The answers are arranged before the command runs, because the command blocks in its
        // modal dialog until something answers. The name dialog comes first, the refusal box after
        // it.
        const auto seen = answer_name_dialog(typed);
        std::shared_ptr<ModalAnswer> box;
        if (!refusal.isEmpty()) box = answer_next_modal(QMessageBox::Ok);
        as_new ? window().library()->_on_save_module_block_as()
               : window().library()->_on_save_module_block();

        QVERIFY(seen->shown);
        QCOMPARE(seen->suggested, proposed);
        QCOMPARE(seen->title, as_new ? QString("Сохранить блок как") : QString("Сохранить блок"));
        QCOMPARE(seen->hint,
                 as_new
                     ? QString("Сохранить копию текущей схемы как новый модуль (.morv) в Custom.")
                     : QString("Текущий проект будет сохранён как модуль (.morv) в разделе "
                               "Custom."));
        if (!refusal.isEmpty()) {
            QTRY_VERIFY(box->answered);
            QCOMPARE(box->window_title, seen->title);
            QCOMPARE(box->text, refusal);
            // A refusal must leave no trace: the same files, no module marker on the project,
            // still unsaved, and an empty log.
            QCOMPARE(files_in(custom_dir()), before);
            QVERIFY(!library_edit_module_name(state().project));
            QVERIFY(state().dirty());
            QVERIFY(log_lines().isEmpty());
            return;
        }
        QVERIFY(logged(log_line));
        const std::optional<Project> module = stored(to_std_string(typed));
        QVERIFY(module.has_value());
        QCOMPARE(module->nodes.size(), std::size_t(3));
        // The payload never carries the marker of the document it came from.
        QVERIFY(!module->meta.contains(MODULE_EDIT_META_KEY));
        // The project's own document becomes the module's document.
        QCOMPARE(window().documents()->_document_tree_title(active()), typed + " (.morv)");
        // The document gives up its project path when it becomes the module's document, so a later
        // Save goes to the module and not to a project file.
        QVERIFY(!state().file_path.has_value());
        QVERIFY(!state().dirty());
        QCOMPARE(window().action_save->toolTip(), QString("Сохранить модуль (.morv)"));
        QCOMPARE(window().action_save_as->toolTip(),
                 QString("Сохранить блок как новый модуль (.morv)"));
    }

    // A module document's Save as proposes a copy and leaves the document on its own module.
    void save_block_as_on_a_module_document_keeps_its_module() {
        store_module("Lamp", module_inner("Lamp"));
        // This builds the project with the marker that binds a document to its module. The title
        // "Lamp (.morv)" checked below depends on it.
        load_active(project_for_library_module_edit("Lamp", *stored("Lamp")));
        const auto seen = answer_name_dialog(QString("Lamp_copy"));
        window().library()->_on_save_module_block_as();
        QCOMPARE(seen->suggested, QString("Lamp_copy"));
        QVERIFY(logged("Модуль «Lamp_copy» сохранён в Custom как новый (Lamp_copy.morv)."));
        QVERIFY(QFileInfo::exists(morv("Lamp_copy")));
        QCOMPARE(window().documents()->_document_tree_title(active()), QString("Lamp (.morv)"));
        // The copy is stored without the marker. With it, the new module would carry a binding to
        // "Lamp".
        QVERIFY(!stored("Lamp_copy")->meta.contains(MODULE_EDIT_META_KEY));

        // Cancelled: nothing written, nothing logged.
        window().bottom_log->log_output->clear();
        const QStringList before = files_in(custom_dir());
        const auto cancelled = answer_name_dialog(std::nullopt);
        window().library()->_on_save_module_block_as();
        QVERIFY(cancelled->shown);
        QCOMPARE(files_in(custom_dir()), before);
        QVERIFY(log_lines().isEmpty());
    }

    void save_block_needs_the_workspace() {
        load_active(module_inner("Pump"));
        // Outside the workspace each command shows a message box in place of the name dialog, so
        // only a box answer is arranged here. The empty folder at the end shows that neither
        // command wrote anything.
        window().app_state->set_screen(Screen::START);
        for (const bool as_new : {false, true}) {
            const auto box = answer_next_modal(QMessageBox::Ok);
            as_new ? window().library()->_on_save_module_block_as()
                   : window().library()->_on_save_module_block();
            QTRY_VERIFY(box->answered);
            QCOMPARE(box->window_title,
                     as_new ? QString("Сохранить блок как") : QString("Сохранить блок"));
            QCOMPARE(box->text,
                     QString("Откройте рабочую область проекта перед сохранением модуля."));
        }
        QVERIFY(files_in(custom_dir()).isEmpty());
    }

    // After Save block the document saves into its module: Save block again, and the Save of a
    // changed module document, rewrite the module and write no project file.
    void a_bound_document_saves_into_its_module() {
        QTemporaryDir projects;
        // The path is only set on the document and no file is created there. The project folder
        // must therefore still be empty at the end, which proves that no Save fell back to it.
        const QString path = projects.filePath("pump.lorv");
        load_active(module_inner("Pump"), path);
        answer_name_dialog(QString("Pump"));
        window().library()->_on_save_module_block();
        QVERIFY(library_edit_module_name(state().project) == std::optional<std::string>("Pump"));
        QVERIFY(!state().file_path.has_value());

        state().add_node(block("added", "logic"));
        QVERIFY(state().dirty());
        window().saves()->save_project();
        QVERIFY(!state().dirty());
        // The 2 nodes of the plain module plus "added" make 3; "second" makes 4 further down.
        QCOMPARE(stored("Pump")->nodes.size(), std::size_t(3));
        // Written back with its marker, as the document holds it.
        QVERIFY(library_edit_module_name(*stored("Pump")) == std::optional<std::string>("Pump"));
        QVERIFY(
            logged("Модуль «Pump» сохранён в Custom; обновите экземпляры через «Обновить из "
                   "библиотеки»."));
        // Nothing to write without changes.
        QVERIFY(!window().library()->_persist_module_edit_document(&active()));

        // Save block on a module document writes it back even without changes.
        state().add_node(block("second", "logic"));
        // Clears the flag that adding the node has set, so the 4 nodes found on disk can only come
        // from a write that ignored it. No name dialog is answered here, since a bound document
        // already knows its module.
        state().set_dirty(false);
        window().library()->_on_save_module_block();
        QCOMPARE(stored("Pump")->nodes.size(), std::size_t(4));
        QVERIFY(files_in(projects.path()).isEmpty());
        QCOMPARE(files_in(custom_dir()), QStringList{"Pump.morv"});
    }

    // A write-back brings every instance in the other project documents to the new face; those
    // documents are then unsaved, and the canvas of the active one shows the new block.
    void write_back_updates_the_instances_of_other_documents() {
        // The module must be stored before the instances are built, because their ports are read
        // from the store. Without it there would be no node to dereference.
        store_module("Mixer", module_inner("Mixer"));
        const FileModuleStore store;
        const Node shown =
            *build_module_instance_node("Mixer", "Mixer_1", 100, 100, "List_1", store);
        Node hidden = *build_module_instance_node("Mixer", "Mixer_2", 50, 50, "List_1", store);
        hidden.id = "hidden";
        Project plant;
        plant.name = "Plant";
        plant.nodes = {shown, block("other", "logic")};
        Project hall;
        hall.name = "Hall";
        hall.nodes = {hidden};
        Project quiet;
        quiet.name = "Quiet";
        quiet.nodes = {block("lone", "logic")};
        // The edited module has the additional input while the stored one does not, so the
        // write-back really changes the face: from "enable" and "in_1" to those two and "in_2".
        const Project edit = project_for_library_module_edit("Mixer", module_inner("Mixer", true));
        const auto docs = documents(plant, {hall, quiet, edit});
        const OpenProjectDocument* module_doc = nullptr;
        // Found by its marker and not by position, since the place of each project depends on
        // which document the window made active.
        for (const OpenProjectDocument* document : docs)
            if (library_edit_module_name(document->state->project)) module_doc = document;
        QVERIFY(module_doc != nullptr);
        // The write-back does nothing for an unchanged document, so the edit has to be marked as a
        // change.
        module_doc->state->set_dirty(true);
        QVERIFY(!state().dirty());
        QCOMPARE(window().scene->node_items().at(shown.id)->inputs().size(), std::size_t(2));

        QVERIFY(window().library()->_persist_module_edit_document(module_doc));
        QVERIFY(!module_doc->state->dirty());
        for (const OpenProjectDocument* document : docs) {
            const Project& project = document->state->project;
            if (document == module_doc) continue;
            // Plant and Hall hold an instance and become unsaved. Quiet has none and must stay
            // clean, so the update may touch only documents it really alters.
            QCOMPARE(document->state->dirty(), project.name != "Quiet");
            for (const Node& node : project.nodes)
                if (node.block_type == "module") QCOMPARE(node.inputs.size(), std::size_t(3));
        }
        QVERIFY(state().dirty());
        // Looked up again by id, not kept from before the write-back, because the update may
        // replace the canvas item and leave an old pointer dangling.
        const NodeItem* item = window().scene->node_items().at(shown.id);
        QVERIFY(item->inputs() == state().get_node(shown.id)->inputs);
        QCOMPARE(item->inputs().size(), std::size_t(3));
    }

    // The module question before a changed module document closes, and what each answer leaves
    // for the general unsaved-changes question that follows.
    void module_question_on_close_data() {
        QTest::addColumn<QString>("answer");  // a button text, or "" for no box at all
        QTest::addColumn<bool>("module_document");
        QTest::addColumn<bool>("dirty");
        QTest::addColumn<bool>("module_stored");
        QTest::addColumn<bool>("may_close");
        QTest::addColumn<bool>("dirty_after");
        // Discarding lets the close go on but keeps the document marked as changed, so the general
        // question still has something to ask about. Saving clears the mark, and Cancel stops the
        // close with everything as it was.
        QTest::newRow("discard") << "Не сохранять" << true << true << true << true << true;
        QTest::newRow("save") << "Сохранить" << true << true << true << true << false;
        QTest::newRow("cancel") << "Отмена" << true << true << true << false << true;
        // The user chooses to save, but the module no longer exists in Custom. A second box says
        // so, the close is stopped and the changes stay unsaved.
        QTest::newRow("save refused") << "Сохранить" << true << true << false << false << true;
        QTest::newRow("clean module document") << "" << true << false << true << true << false;
        // An ordinary project gets no module question even when changed. The call allows the close
        // and leaves the flag for the general question.
        QTest::newRow("changed project") << "" << false << true << true << true << true;
    }

    void module_question_on_close() {
        QFETCH(QString, answer);
        QFETCH(bool, module_document);
        QFETCH(bool, dirty);
        QFETCH(bool, module_stored);
        QFETCH(bool, may_close);
        QFETCH(bool, dirty_after);
        if (module_stored) store_module("Mixer", module_inner("Mixer"));
        // The open version always has 3 inputs and the stored one 2, so the count read back at the
        // end tells whether the module was written.
        const Project inner = module_inner("Mixer", true);
        load_active(module_document ? project_for_library_module_edit("Mixer", inner) : inner);
        state().set_dirty(dirty);

        std::shared_ptr<ModalAnswer> question;
        auto default_button = std::make_shared<QString>();
        std::shared_ptr<ModalAnswer> refusal;
        if (!answer.isEmpty()) {
            question = answer_next_modal([answer, default_button](QWidget* modal) {
                auto* box = qobject_cast<QMessageBox*>(modal);
                // A modal that is no message box, or has no default button, is not answered. The
                // button texts are read here because the box exists only while it is open.
                if (!box || !box->defaultButton()) return static_cast<QAbstractButton*>(nullptr);
                *default_button = box->defaultButton()->text();
                for (QAbstractButton* button : box->buttons())
                    if (button->text() == answer) return button;
                return static_cast<QAbstractButton*>(nullptr);
            });
        }
        if (!module_stored) refusal = answer_next_modal(QMessageBox::Ok);
        QCOMPARE(window().library()->_confirm_and_persist_module_edit_on_close(active()),
                 may_close);
        // Checks both directions: the question was answered where one was expected, and none was
        // arranged in the rows with an empty answer.
        QCOMPARE(question != nullptr && question->answered, !answer.isEmpty());
        if (question) {
            QCOMPARE(question->window_title, QString("Модуль"));
            QCOMPARE(question->text,
                     QString("Сохранить изменения модуля «Mixer» в библиотеку Custom?"));
            QCOMPARE(*default_button, QString("Сохранить"));
        }
        if (refusal) {
            QVERIFY(refusal->answered);
            QCOMPARE(refusal->window_title, QString("Библиотека"));
            QCOMPARE(refusal->text, QString("Модуль «Mixer» не найден в библиотеке Custom."));
        }
        QCOMPARE(state().dirty(), dirty_after);
        const bool written = answer == "Сохранить" && module_stored;
        // 3 inputs mean the edit was written, 2 that the old module is untouched, and 0 that no
        // module exists. After a refused save it must still be 0: the write-back does not create a
        // missing module.
        QCOMPARE(stored("Mixer").has_value() ? stored("Mixer")->nodes.front().inputs.size()
                                             : std::size_t(0),
                 std::size_t(written         ? 3
                             : module_stored ? 2
                                             : 0));
    }

    void opening_module_files() {
        QTemporaryDir folder;
        // Only the path is formed and no file is created, so opening it must end in the message
        // box.
        const QString gone = folder.filePath("gone.morv");
        const auto box = answer_next_modal(QMessageBox::Ok);
        window().opens()->_open_morv_file(gone);
        QTRY_VERIFY(box->answered);
        QCOMPARE(box->class_name, QString("QMessageBox"));
        QCOMPARE(box->window_title, QString("Модуль"));
        QCOMPARE(box->text, "Файл не найден:\n" + gone);

        // A folder named like a module file is no file either.
        QVERIFY(QDir().mkpath(folder.filePath("dir.morv")));
        const auto folder_box = answer_next_modal(QMessageBox::Ok);
        window().opens()->_open_morv_file(folder.filePath("dir.morv"));
        QTRY_VERIFY(folder_box->answered);
        QCOMPARE(folder_box->text, "Файл не найден:\n" + folder.filePath("dir.morv"));
    }

    // A module document is named after its module, found by it and saved through it.
    void module_documents_are_named_for_their_module() {
        store_module("Mixer", module_inner("Mixer"));
        const OpenProjectDocument* document = window().library()->_open_module_project_document(
            project_for_library_module_edit("Mixer", *stored("Mixer")));
        QVERIFY(document != nullptr);
        // Copied as a value, so the later lookup is compared by id and does not depend on the
        // document pointer staying valid.
        const QString doc_id = document->doc_id;
        QCOMPARE(window().documents()->_document_tree_title(*document), QString("Mixer (.morv)"));
        QVERIFY(!document->state->file_path.has_value());
        QVERIFY(!document->state->dirty());
        QVERIFY(window().app_state->screen() == Screen::WORKSPACE);
        // The lookup trims the name, so " Mixer " finds the document of "Mixer". A module that is
        // not open gives a null pointer.
        QCOMPARE(window().library()->_find_open_library_module_doc(" Mixer ")->doc_id, doc_id);
        QVERIFY(window().library()->_find_open_library_module_doc("Lamp") == nullptr);

        // The Save tooltips follow the active document and the language.
        load_active(project_for_library_module_edit("Lamp", module_inner("Lamp")));
        // `load_active` swaps the project inside the open document without switching documents, so
        // the Save actions are brought up to date by hand. The language change below renews the
        // tooltips by itself.
        window().panels()->_sync_save_actions_for_active_document();
        QCOMPARE(window().action_save->toolTip(), QString("Сохранить модуль (.morv)"));
        window().panels()->apply_language("en");
        QCOMPARE(window().action_save->toolTip(), QString("Save module (.morv)"));
        QCOMPARE(window().action_save_as->toolTip(), QString("Save block as a new module (.morv)"));
        load_active(module_inner("Plain"));
        window().panels()->_sync_save_actions_for_active_document();
        QCOMPARE(window().action_save->toolTip(), QString("Save project"));
        QCOMPARE(window().action_save_as->toolTip(), QString("Save as"));
        // Both block commands stay available for a plain project, since that is how it first
        // becomes a module.
        QVERIFY(window().menu_save_block->isEnabled());
        QVERIFY(window().menu_save_block_as->isEnabled());
        QVERIFY(missed_window_text_keys().empty());
    }
};

// The `Q_OBJECT` class is defined in this source file and not in a header, so its moc code has to
// be included here, after the class.
ORVS_QTEST_MAIN(MainWindowModulesTest, false)
#include "test_main_window_modules.moc"
