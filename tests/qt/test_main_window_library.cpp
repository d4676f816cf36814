// The Custom library from the window: the real sidebar's library browser, the real block editor
// and add dialog, Custom entries and modules written as files into a temporary user folder, and
// every box answered with a click.

#include <QApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QDockWidget>
#include <QFile>
#include <QGraphicsView>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QUndoStack>
#include <QtTest>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "blocks/module_edit.hpp"
#include "canvas/canvas_scene.hpp"
#include "canvas/canvas_view.hpp"
#include "canvas/node_item.hpp"
#include "canvas/project_state.hpp"
#include "core/app_state.hpp"
#include "library_fixtures.hpp"
#include "models/qt_text.hpp"
#include "qt_test_support.hpp"
#include "storage/file_module_store.hpp"
#include "storage/library_catalog.hpp"
#include "storage/library_templates.hpp"
#include "storage/module_save.hpp"
#include "ui/add_custom_block_dialog.hpp"
#include "ui/block_editor.hpp"
#include "ui/bottom_log.hpp"
#include "ui/main_window.hpp"
#include "ui/right_sidebar.hpp"
#include "ui/window/documents_controller.hpp"
#include "ui/window/library_controller.hpp"
#include "window_support.hpp"

using namespace orvs;
using orvs::testing_support::custom_template;
using orvs::testing_support::module_project;
using orvs_test::answer_next_modal;
using orvs_test::ModalAnswer;

namespace {

// The id doubles as the title, so the add dialog's suggested name can be checked against it. The
// code "old = 1" equals the template code that custom_library() stores, so a block whose code
// differs after a test was rewritten by a sync. An empty entry makes an unbound block.
Node bound_block(const std::string& id, const std::optional<std::string>& entry, double x = 100,
                 double y = 100) {
    Node node;
    node.id = id;
    node.title = id;
    node.block_type = "custom";
    node.x = x;
    node.y = y;
    node.inputs = {"enable", "in_1"};
    node.outputs = {"out_1"};
    node.input_types = {{"enable", "Int"}};
    node.code = "old = 1";
    node.sheet_name = "List_1";
    // Kept exactly as given, with no trimming: the deletion test binds a block to " Pump " and
    // relies on the blanks staying in.
    node.library_source_id = entry;
    return node;
}

// The one sheet, List_1, is the sheet bound_block() puts its nodes on and the one load() makes
// active; the three places have to agree.
Project project_of(std::vector<Node> nodes) {
    Project project;
    project.nodes = std::move(nodes);
    project.meta["sheet_names"] = std::vector<std::string>{"List_1"};
    project.meta["sheet_name"] = "List_1";
    return project;
}

// The button of a message box, noting whether it was the box's default.
orvs_test::ModalButtonChooser box_button(QMessageBox::StandardButton which,
                                         std::shared_ptr<bool> default_was_no) {
    // The flag is shared and captured by value, so it stays valid however long the chooser is
    // kept. It is written only when a message box is actually seen, so a caller that starts it at
    // false also learns that the box came.
    return [which, default_was_no](QWidget* modal) -> QAbstractButton* {
        auto* box = qobject_cast<QMessageBox*>(modal);
        // The cast gives null for any other modal widget, so this has to come before the default
        // button is read.
        if (!box) return nullptr;
        *default_was_no = box->defaultButton() == box->button(QMessageBox::No);
        return box->button(which);
    };
}

}  // namespace

// One window serves all the tests, so each test sets its own start: custom_library() rewrites the
// folder and the browser's list, then load() puts a project into the first document and empties
// the undo stack and the log. With load() last, the counts a test takes of undo steps and log
// lines begin at zero. Requests are then emitted as the browser's own signals, and settle() waits
// before anything is compared.
class MainWindowLibraryTest : public QObject {
    Q_OBJECT

    std::unique_ptr<orvs_test::IsolatedUserFolders> folders_;
    // Declared after the folders, so that it is destroyed before them even when cleanupTestCase()
    // does not run.
    std::unique_ptr<MainWindow> window_;

    // This and the accessors below look the object up on every call and need the window to exist,
    // that is, between initTestCase() and cleanupTestCase().
    MainWindow& window() { return *window_; }
    CanvasScene& scene() { return *window_->scene; }
    CanvasView& view() { return *window_->canvas; }
    ProjectState& state() { return *window_->documents()->project_state(); }
    QUndoStack& stack() { return *window_->documents()->undo_stack(); }
    LibraryBrowser& browser() { return *window_->right_panel->library_tab(); }

    // The active document shows the project; any other document is closed first.
    void load(Project project) {
        // Stops at one document, so front() below is valid as long as the list was not empty,
        // which initTestCase() checks.
        while (window().documents()->_open_documents.size() > 1)
            window().documents()->_open_documents.pop_back();
        window().documents()->_apply_activate_document(
            window().documents()->_open_documents.front().doc_id);
        // Comes after the activation above, so that state() gives the project state of the
        // document just made active.
        state().set_project(std::move(project));
        state().set_active_sheet_name(QStringLiteral("List_1"));
        scene().reload();
        scene().set_active_sheet_name(QStringLiteral("List_1"));
        // Emptied after the project is in place, so that a later stack().count() counts only what
        // the test itself did.
        stack().clear();
        scene().clearSelection();
        window().bottom_log->log_output->clear();
        QCoreApplication::processEvents();
    }

    // A second, inactive document holding the project.
    ProjectState& other_document(Project project) {
        OpenProjectDocument document = OpenProjectDocument::create(&window());
        document.state->set_project(std::move(project));
        // Only appended, not activated. The returned reference outlives the local document because
        // the copy in the list points to the same state; the next load() takes that copy off the
        // list again.
        window().documents()->_open_documents.push_back(document);
        return *document.state;
    }

    // The user Custom folder holds exactly these block files and modules.
    void custom_library(const std::vector<std::string>& blocks,
                        const std::vector<std::string>& modules = {}) {
        QDir folder(to_qstring(folders_->custom_dir()));
        // This removes the folder itself along with its contents, so it has to be made again
        // before anything is saved into it.
        folder.removeRecursively();
        QDir().mkpath(folder.path());
        const FileModuleStore store;
        for (const std::string& name : blocks)
            add_custom_block(name, custom_template("old = 1"), store);
        for (const std::string& name : modules) save_module(name, module_project(), store);
        // The files changed on disk without the window taking part, so the templates are read
        // again first and the sidebar's list is refreshed from them afterwards.
        reload_custom_library_templates();
        window().right_panel->refresh_library_block_list();
    }

    // Asks a newly made store rather than the browser's list, so a test can check storage and
    // display separately. Blocks and modules are both found this way.
    bool in_custom(const std::string& name) {
        return name_exists_in_custom_store(name, FileModuleStore());
    }

    // Splitting an empty text would give one empty line; skipping empty parts makes a cleared log
    // an empty list, which the import test relies on.
    QStringList log_lines() {
        return window().bottom_log->log_output->toPlainText().split('\n', Qt::SkipEmptyParts);
    }
    // Counts the lines that contain the text, not the ones equal to it, so a common beginning such
    // as "Удалено из библиотеки Custom:" finds a message whatever names follow.
    int logged(const QString& line) {
        int count = 0;
        for (const QString& shown : log_lines())
            if (shown.contains(line)) ++count;
        return count;
    }

    // The id must exist in that project, as the node is dereferenced unchecked.
    std::optional<std::string> source_of(const ProjectState& in, const std::string& id) {
        return in.get_node(id)->library_source_id;
    }

    // Waits until no modal widget is active, then runs three rounds of events, since handling one
    // event may post another that needs a further round.
    void settle() {
        QTRY_VERIFY(QApplication::activeModalWidget() == nullptr);
        for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
    }

private slots:
    void initTestCase() {
        // The temporary folders come first, so that the window is already built on them and not on
        // the real user's library.
        folders_ = std::make_unique<orvs_test::IsolatedUserFolders>();
        window_ = std::make_unique<MainWindow>();
        QVERIFY(orvs_test::show_on_workspace(*window_));
        QVERIFY(!window_->documents()->_open_documents.empty());
    }

    void cleanupTestCase() {
        // The unique_ptr owns the window, so a close must not make the window delete itself as
        // well.
        window_->setAttribute(Qt::WA_DeleteOnClose, false);
        window_.reset();
    }

    // Delete lists from the browser: names trimmed, blanks and repeats dropped, names outside
    // Custom ignored; one name or several in the question, No as its default; the bindings of
    // the active document dropped without an undo step, other documents untouched.
    void deleting_entries() {
        struct Case {
            const char* what;
            QStringList names;
            std::optional<QString> question;  // none: no box at all
            bool yes;
            // Names expected to leave Custom. The same list decides which blocks must lose their
            // binding, so storage and scene are held to one expectation.
            std::vector<std::string> gone;
            // Empty means that no deletion line at all may appear in the log.
            QString line;
        };
        const QString lamp_question = QStringLiteral(
            "Удалить из библиотеки Custom блок «Lamp»? Экземпляры на сцене останутся, но "
            "перестанут синхронизироваться с библиотекой.");
        // In the first case five names shrink to one: both spellings of Lamp are the same name,
        // and the empty one, TCP_Client and Nope drop out, so the question is the one for a single
        // name. In the second, three names shrink to two, and the question gives the number 2.
        const std::vector<Case> cases = {
            {"a name twice, with blanks, an empty one and names outside Custom",
             {"Lamp", "  Lamp ", "", "TCP_Client", "Nope"},
             lamp_question,
             true,
             {"Lamp"},
             "Удалено из библиотеки Custom: Lamp"},
            {"a block file and a module",
             {"Pump", "Mixer", " Pump"},
             "Удалить из библиотеки 2 блоков? Экземпляры на сцене останутся без привязки к "
             "шаблону.",
             true,
             {"Pump", "Mixer"},
             "Удалено из библиотеки Custom: Pump, Mixer"},
            {"answered No", {"Lamp"}, lamp_question, false, {}, ""},
            {"nothing in Custom", {"", "   ", "Nope"}, std::nullopt, false, {}, ""},
        };
        for (const Case& c : cases) {
            // Built again for each case, because the case before may have deleted entries and
            // dropped bindings.
            custom_library({"Lamp", "Pump"}, {"Mixer"});
            // B is bound to " Pump " with blanks, so deleting Pump must find bindings by their
            // trimmed name. D has no binding.
            load(project_of({bound_block("A", "Lamp"), bound_block("B", " Pump ", 300),
                             bound_block("C", "Mixer", 500), bound_block("D", std::nullopt, 700)}));
            ProjectState& other = other_document(project_of({bound_block("A2", "Lamp")}));
            auto default_was_no = std::make_shared<bool>(false);
            // Set up before the signal is emitted: the box runs inside the request, and the emit
            // does not return until something answers it.
            const std::shared_ptr<ModalAnswer> answer = answer_next_modal(
                box_button(c.yes ? QMessageBox::Yes : QMessageBox::No, default_was_no));

            emit browser().library_block_delete_requested(c.names);
            settle();
            // A box comes, if at all, inside the request's handling.
            answer->stop();

            // Compares both ways: a missing box fails a case that expects a question, and an
            // unexpected box fails one that does not.
            QVERIFY2(answer->answered == c.question.has_value(), c.what);
            if (c.question) {
                QCOMPARE(answer->window_title, QStringLiteral("Библиотека"));
                QCOMPARE(answer->text, *c.question);
                QVERIFY2(*default_was_no, c.what);
            }
            for (const std::string name : {"Lamp", "Pump", "Mixer"}) {
                const bool gone = std::count(c.gone.begin(), c.gone.end(), name) > 0;
                QVERIFY2(in_custom(name) != gone, (std::string(c.what) + ": " + name).c_str());
            }
            auto unbound = [&](const char* entry) {
                return std::count(c.gone.begin(), c.gone.end(), std::string(entry)) > 0;
            };
            QCOMPARE(source_of(state(), "A").has_value(), !unbound("Lamp"));
            QCOMPARE(source_of(state(), "B").has_value(), !unbound("Pump"));
            QCOMPARE(source_of(state(), "C").has_value(), !unbound("Mixer"));
            // Deleting an entry takes away the binding only; the block keeps its code.
            QCOMPARE(state().get_node("A")->code, std::string("old = 1"));
            // With value_or a lost binding shows up as a failed comparison instead of an
            // exception.
            QCOMPARE(source_of(other, "A2").value_or(""), std::string("Lamp"));
            QCOMPARE(stack().count(), 0);
            // The common beginning is checked in both directions here; the full line, with its
            // names in order, must then appear exactly once.
            QCOMPARE(logged(QStringLiteral("Удалено из библиотеки Custom:")) > 0,
                     !c.line.isEmpty());
            if (!c.line.isEmpty()) QCOMPARE(logged(c.line), 1);
            // custom_library() had put Lamp into this list, so its absence shows that the request
            // itself refreshed the browser.
            const bool listed =
                !browser().blocks_list()->findItems("Lamp", Qt::MatchExactly).isEmpty();
            QCOMPARE(listed, !unbound("Lamp"));
        }
    }

    // Edit on a module entry opens that module as a document of its own, once, after the
    // library inside its file came into the local one; a module that is not stored gives the box.
    void editing_a_module_entry_opens_its_module_document() {
        custom_library({"Lamp"}, {"Mixer"});
        // The module file carries the Lamp it uses; the local copy is gone.
        replace_module("Mixer", module_project({testing_support::make_node("L", "Lamp", "custom")}),
                       FileModuleStore());
        // Removed only after the module was written. Lamp is then absent from Custom before the
        // edit request, and finding it there afterwards shows that opening the module brought it
        // in.
        remove_saved_custom_blocks({"Lamp"});
        reload_custom_library_templates();
        QVERIFY(!in_custom("Lamp"));
        load(project_of({bound_block("A", "Lamp")}));
        // load() has just cut the list down to one document, so this is 1 and the opened module
        // makes it 2.
        const std::size_t documents = window().documents()->_open_documents.size();

        emit browser().library_block_edit_requested(QStringLiteral(" Mixer "));
        settle();
        QCOMPARE(window().documents()->_open_documents.size(), documents + 1);
        // A copy, not a reference: the load() below takes the document off the list, and the copy
        // is what puts it back.
        const OpenProjectDocument opened = window().documents()->_open_documents.back();
        QCOMPARE(library_edit_module_name(opened.state->project).value_or(""),
                 std::string("Mixer"));
        // The new document has no file path of its own; the module it belongs to is known from its
        // project, as the comparison above reads it.
        QVERIFY(!opened.state->file_path);
        QCOMPARE(logged(QStringLiteral("Открыт модуль «Mixer» для редактирования (.morv).")), 1);
        QVERIFY(in_custom("Lamp"));
        QCOMPARE(logged(QStringLiteral("Импортировано из вложенной библиотеки: Lamp")), 1);
        QCOMPARE(window().app_state->screen(), Screen::WORKSPACE);
        QTRY_COMPARE(window().documents()->_active_document()->doc_id, opened.doc_id);

        // The opened module goes back in as an inactive document. The second request must find and
        // activate it, leaving the count at 2, and log nothing, as load() emptied the log.
        load(project_of({bound_block("A", "Lamp")}));
        window().documents()->_open_documents.push_back(opened);
        emit browser().library_block_edit_requested(QStringLiteral("Mixer"));
        settle();
        QCOMPARE(window().documents()->_open_documents.size(), documents + 1);
        QTRY_COMPARE(window().documents()->_active_document()->doc_id, opened.doc_id);
        QCOMPARE(logged(QStringLiteral("Открыт модуль")), 0);

        auto missing = answer_next_modal(QMessageBox::Ok);
        // Called directly because an unknown name sent through the browser's signal ends in a
        // different box, "Запись не найдена.", as the block entry test shows.
        window().library()->_open_module_library_editor(QStringLiteral("Ghost"));
        settle();
        QVERIFY(missing->answered);
        QCOMPARE(missing->window_title, QStringLiteral("Библиотека"));
        QCOMPARE(missing->text, QStringLiteral("Модуль «Ghost» не найден."));
    }

    // Edit on a block entry: the real editor on a stand-alone block, the entry stored again and
    // the bound blocks of the active document only take the new template. When the entry goes
    // while the editor is open, the store's refusal comes in a critical box and nothing changes.
    void editing_a_custom_block_entry() {
        struct Case {
            const char* what;
            bool entry_removed_meanwhile;
        };
        for (const Case c : {Case{"saved", false}, Case{"entry gone before Save", true}}) {
            custom_library({"Lamp", "Pump"});
            load(project_of({bound_block("A", "Lamp"), bound_block("B", "Pump", 300),
                             bound_block("C", std::nullopt, 500)}));
            ProjectState& other = other_document(project_of({bound_block("A2", "Lamp")}));
            auto seen_title = std::make_shared<QString>();
            const std::string custom_dir = folders_->custom_dir();
            const bool remove = c.entry_removed_meanwhile;
            // Returns null for anything but the editor, so this chooser does not press a button in
            // the refusal box that follows.
            auto editor = answer_next_modal([=](QWidget* modal) -> QAbstractButton* {
                auto* dialog = qobject_cast<BlockEditorDialog*>(modal);
                if (!dialog) return nullptr;
                *seen_title = dialog->name_edit()->text();
                dialog->code_edit()->setPlainText(QStringLiteral("ctx.outputs['out_1'] = 2"));
                // Runs while the editor is open and before Save is pressed. It deletes every
                // .oblib file in the folder, so Pump's file goes together with Lamp's.
                if (remove) {
                    for (const QString& file :
                         QDir(to_qstring(custom_dir)).entryList({QStringLiteral("*.oblib")}))
                        QFile::remove(to_qstring(custom_dir) + '/' + file);
                }
                return dialog->save_button();
            });
            std::shared_ptr<ModalAnswer> refusal;
            if (remove)
                refusal = answer_next_modal([editor](QWidget* modal) -> QAbstractButton* {
                    auto* box = qobject_cast<QMessageBox*>(modal);
                    // Both choosers are waiting at the same time; the check on the editor's answer
                    // keeps this one idle until Save has been pressed.
                    if (!box || !editor->answered) return nullptr;
                    // Only a critical box is accepted. One with another icon gets no button, so
                    // the wait for the refusal below would fail.
                    return box->icon() == QMessageBox::Critical ? box->button(QMessageBox::Ok)
                                                                : nullptr;
                });

            emit browser().library_block_edit_requested(QStringLiteral("  Lamp "));
            // settle() only looks at whether a modal is up at that moment, so the refusal is
            // waited for by itself first.
            if (refusal) QTRY_VERIFY(refusal->answered);
            settle();

            QVERIFY2(editor->answered, c.what);
            QCOMPARE(*seen_title, QStringLiteral("Lamp"));
            const std::string edited = "ctx.outputs['out_1'] = 2";
            if (remove) {
                QCOMPARE(refusal->window_title, QStringLiteral("Библиотека"));
                QVERIFY2(refusal->text.contains(QStringLiteral("«Lamp» не найдена")),
                         qPrintable(refusal->text));
                QCOMPARE(state().get_node("A")->code, std::string("old = 1"));
                // Searches for the beginning of the success line, so no update of any entry may
                // have been reported.
                QCOMPARE(logged(QStringLiteral("Шаблон библиотеки")), 0);
            } else {
                QCOMPARE(get_saved_custom_template("Lamp").value_or(Json())["code"], Json(edited));
                QCOMPARE(state().get_node("A")->code, edited);
                QCOMPARE(logged(QStringLiteral("Шаблон библиотеки «Lamp» обновлён; "
                                               "синхронизированы привязанные блоки на сцене.")),
                         1);
            }
            // B is bound to another entry, C to none, and A2 is in the inactive document, so in
            // both cases all three keep their old code.
            QCOMPARE(state().get_node("B")->code, std::string("old = 1"));
            QCOMPARE(state().get_node("C")->code, std::string("old = 1"));
            QCOMPARE(other.get_node("A2")->code, std::string("old = 1"));
        }

        auto missing = answer_next_modal(QMessageBox::Ok);
        emit browser().library_block_edit_requested(QStringLiteral("Nope"));
        settle();
        QVERIFY(missing->answered);
        QCOMPARE(missing->window_title, QStringLiteral("Библиотека"));
        QCOMPARE(missing->text, QStringLiteral("Запись не найдена."));
    }

    // "Add block to library" from the block's menu: refused names in a warning box titled as
    // the dialog, nothing stored or bound; a good name stored, the block bound in one undo step
    // whose undo keeps the entry.
    void adding_a_block_to_the_library() {
        custom_library({"Lamp"}, {"Mixer"});
        Node block = bound_block("A", std::nullopt);
        // Differs from the stored templates' "old = 1", so the entry saved later can be recognised
        // as made from this block.
        block.code = "kept = 3";
        load(project_of({block}));
        struct Case {
            QString typed;
            QString refusal;
        };
        // Each row fails for its own reason. Mixer and Lamp are both taken but get different
        // texts, as module and as block; "  Lamp  " is compared trimmed; 81 letters are one more
        // than the 80 allowed; the tab is not among the permitted characters; TCP_Client belongs
        // to a standard block.
        const std::vector<Case> refused = {
            {"Mixer", "Модуль «Mixer» уже есть в библиотеке Custom."},
            {"Lamp", "Блок с таким именем уже есть в Custom. Задайте другое имя."},
            {"  Lamp  ", "Блок с таким именем уже есть в Custom. Задайте другое имя."},
            {QString(81, QLatin1Char('n')), "Имя не длиннее 80 символов."},
            {"bad\tname", "Допустимы буквы, цифры, пробел, «-», «_», «.», круглые скобки."},
            {"TCP_Client", "Такое имя уже занято стандартным блоком библиотеки."},
            {"", "Введите имя блока."},
        };
        // Sets up the dialog's answer first and then triggers the menu action, found by its data
        // and not by its caption, which depends on the language. The caller gets the answer object
        // to check that the dialog came.
        auto add_with = [&](const QString& typed, std::shared_ptr<QString> suggested) {
            // The typed text is captured by value, since the returned answer object outlives this
            // call.
            auto dialog = answer_next_modal([typed, suggested](QWidget* modal) -> QAbstractButton* {
                auto* add = qobject_cast<AddCustomBlockToLibraryDialog*>(modal);
                if (!add) return nullptr;
                *suggested = add->name_edit()->text();
                add->name_edit()->setText(typed);
                return add->buttons()->button(QDialogButtonBox::Ok);
            });
            NodeItem* item = scene().node_items().at("A");
            // The block's centre is turned into view coordinates next, so it is first scrolled
            // into the visible part of the canvas.
            view().ensureVisible(item);
            // The menu is built without being shown, so nothing has to close a popup.
            QMenu* menu =
                view().build_context_menu(view().mapFromScene(item->sceneBoundingRect().center()));
            menu->deleteLater();
            for (QAction* action : menu->actions())
                if (action->data().toString() == QLatin1String("ctx_add_to_library"))
                    action->trigger();
            return dialog;
        };
        for (const Case& c : refused) {
            auto suggested = std::make_shared<QString>();
            // Two answers wait in each round: this one for the warning box, the one from
            // add_with() for the dialog.
            auto box = answer_next_modal(QMessageBox::Ok);
            auto dialog = add_with(c.typed, suggested);
            settle();
            QVERIFY2(dialog->answered, qPrintable(c.typed));
            QVERIFY2(box->answered, qPrintable(c.typed));
            QCOMPARE(*suggested, QStringLiteral("A"));
            QCOMPARE(box->window_title, QStringLiteral("Добавить блок в библиотеку"));
            QCOMPARE(box->text, c.refusal);
            QVERIFY(!source_of(state(), "A"));
            QCOMPARE(stack().count(), 0);
        }
        // "A" was the suggested name in each round, so this shows that no refused attempt stored
        // the block under it.
        QVERIFY(!in_custom("A"));

        auto suggested = std::make_shared<QString>();
        // Blanks at the ends are trimmed, while the inner space and the parentheses are permitted
        // characters and stay in the name.
        auto dialog = add_with(QStringLiteral("  Lamp (new) "), suggested);
        settle();
        QVERIFY(dialog->answered);
        QCOMPARE(get_saved_custom_template("Lamp (new)").value_or(Json())["code"],
                 Json("kept = 3"));
        QCOMPARE(source_of(state(), "A").value_or(""), std::string("Lamp (new)"));
        QCOMPARE(stack().count(), 1);
        QCOMPARE(logged(QStringLiteral("Блок «Lamp (new)» добавлен в библиотеку (Custom).")), 1);
        QVERIFY(!browser().blocks_list()->findItems("Lamp (new)", Qt::MatchExactly).isEmpty());
        // The undo step covers the block's binding and not the library, which is why the entry is
        // still looked for afterwards.
        stack().undo();
        QVERIFY(!source_of(state(), "A"));
        QVERIFY(in_custom("Lamp (new)"));
    }

    // A double click in the library list places one block, top left in the middle of the
    // visible canvas, with its line and one undo step.
    void double_click_in_the_library_places_a_block_in_the_middle() {
        custom_library({"Lamp"});
        load(project_of({}));
        // Scrolls to a point far from the scene's origin, so a block placed at a fixed or default
        // position would not pass for one in the middle.
        view().centerOn(QPointF(2500, 1300));
        QCoreApplication::processEvents();
        // Taken before the double click, from the viewport's rectangle mapped into the scene; this
        // is the point the block's x and y must match.
        const QPointF centre = view().mapToScene(view().viewport()->rect()).boundingRect().center();
        // The library tab is brought to the front and the item scrolled into view before its
        // rectangle is read, so that the clicks land on the visible row.
        window().right_panel->tab_widget()->setCurrentWidget(&browser());
        QListWidget* list = browser().blocks_list();
        const QList<QListWidgetItem*> found = list->findItems("Lamp", Qt::MatchExactly);
        QCOMPARE(found.size(), 1);
        list->scrollToItem(found.first());
        const QPoint at = list->visualItemRect(found.first()).center();
        // The click, the double click and the release form one gesture, which must add one block
        // and not one for each press.
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, at);
        QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, at);
        QTest::mouseRelease(list->viewport(), Qt::LeftButton, {}, at);
        settle();
        QCOMPARE(state().project.nodes.size(), std::size_t(1));
        // The size check above ends the test on a mismatch, so front() is not reached on an empty
        // list.
        const Node& placed = state().project.nodes.front();
        QCOMPARE(placed.library_source_id.value_or(""), std::string("Lamp"));
        QCOMPARE(QPointF(placed.x, placed.y), centre);
        QCOMPARE(stack().count(), 1);
        QCOMPARE(logged(QStringLiteral("Блок добавлен из библиотеки: Lamp")), 1);
    }

    // Entries an import replaced: each well-formed pair updates the bound blocks of the active
    // document; a pair with an empty name or a template that is no map is passed over.
    void entries_replaced_on_import() {
        custom_library({"Lamp", "Pump"});
        load(project_of({bound_block("A", "Lamp"), bound_block("B", "Pump", 300),
                         bound_block("C", std::nullopt, 500)}));
        ProjectState& other = other_document(project_of({bound_block("A2", "Lamp")}));
        // The one usable pair stands third, after an empty name and an array and before a plain
        // text. Lamp must still be updated, which shows that a bad pair is skipped without ending
        // the whole update. Its name has blanks to be trimmed.
        ReplacedLibraryEntries replaced = {
            {"", custom_template("blank = 1")},
            {"Pump", Json::array({1, 2})},
            {" Lamp ", custom_template("new = 2")},
            {"Pump", Json("text")},
        };
        emit browser().custom_library_replaced_on_import(replaced);
        settle();
        QCOMPARE(state().get_node("A")->code, std::string("new = 2"));
        QCOMPARE(state().get_node("B")->code, std::string("old = 1"));
        QCOMPARE(state().get_node("C")->code, std::string("old = 1"));
        QCOMPARE(other.get_node("A2")->code, std::string("old = 1"));
        // The blocks change without an undo step, and the check below requires that no log line is
        // written either.
        QCOMPARE(stack().count(), 0);
        QVERIFY(log_lines().isEmpty());
    }
};

ORVS_QTEST_MAIN(MainWindowLibraryTest, true)
#include "test_main_window_library.moc"
