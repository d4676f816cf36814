// The Custom library from the window: placing blocks from the sidebar's library, editing and
// deleting Custom entries, adding a canvas block to Custom, and opening a stored module.

#include <QAbstractButton>
#include <QGraphicsView>
#include <QMessageBox>
#include <QUndoStack>
#include <algorithm>
#include <unordered_set>

#include "blocks/module_edit.hpp"
#include "blocks/module_store.hpp"
#include "canvas/canvas_scene.hpp"
#include "canvas/canvas_view.hpp"
#include "canvas/project_state.hpp"
#include "canvas/undo_commands.hpp"
#include "core/app_state.hpp"
#include "core/error_boundary.hpp"
#include "models/pytext.hpp"
#include "models/qt_text.hpp"
#include "storage/library_catalog.hpp"
#include "storage/library_templates.hpp"
#include "storage/module_save.hpp"
#include "ui/add_custom_block_dialog.hpp"
#include "ui/block_editor.hpp"
#include "ui/main_window.hpp"
#include "ui/window/editing_controller.hpp"
#include "ui/window_texts.hpp"

namespace orvs {

namespace {

// Keeps the Custom library, the module store and the blocks on the canvas in step when entries are
// placed, edited, deleted, replaced or opened. Names are stripped on entry, and store calls run
// inside catch_failure, whose returned text ends up in a message box or a log line. After a change
// to a store the templates are reloaded first, and only then are the bound nodes and the right
// panel's list brought up to date. Dialogs run nested event loops, so the state of the document is
// checked again once they close.
constexpr const char* UNKNOWN_ERROR = "unknown error";

void show_message_box(MainWindow* window, QMessageBox::Icon icon, const QString& title,
                      const QString& text) {
    QMessageBox box(icon, title, text, QMessageBox::Ok, window);
    // Entry names and error texts go into the box, so markup is switched off: a block named
    // "<b>x</b>" is shown with its tags instead of in bold.
    box.setTextFormat(Qt::PlainText);
    box.button(QMessageBox::Ok)->setText(window->tr_text("btn_ok"));
    box.exec();
}

// Trimmed, non-empty, each once in first-seen order.
std::vector<std::string> cleaned_entry_names(const QStringList& names) {
    std::vector<std::string> cleaned;
    std::unordered_set<std::string> seen;
    for (const QString& name : names) {
        std::string trimmed = py::strip(to_std_string(name));
        // The second member of insert's result is false for a name already seen. The input " A ",
        // "", "A", "B" therefore gives "A", "B". The set keeps its own copy, which is why the
        // string may be moved into the list afterwards.
        if (trimmed.empty() || !seen.insert(trimmed).second) continue;
        cleaned.push_back(std::move(trimmed));
    }
    return cleaned;
}

QString joined(const std::vector<std::string>& names, const char* separator) {
    QStringList parts;
    for (const std::string& name : names) parts << to_qstring(name);
    return parts.join(QString::fromUtf8(separator));
}

}  // namespace

void MainWindow::add_block_from_right_library(const QString& library_name) {
    if (!_editing->_editing_ready() || !canvas) return;
    // mapToScene returns a polygon, because a transformed view need not show an upright rectangle.
    // The centre of its bounding rectangle is the scene point in the middle of what the user sees
    // now.
    const QPointF centre = canvas->mapToScene(canvas->viewport()->rect()).boundingRect().center();
    const int steps_before = undo_stack()->count();
    _editing->add_block_from_library(library_name, centre);
    // A name the library cannot place has been reported already.
    if (undo_stack()->count() == steps_before) return;
    log_tr("log_block_added_from_library", std::nullopt,
           {{QStringLiteral("block_type"), library_name}});
}

// Routes an entry by where it is stored: a module opens as a document of its own, any other saved
// template is edited in the block dialog and written back.
void MainWindow::_on_library_block_edit_from_panel(const QString& entry_name) {
    const std::string name = py::strip(to_std_string(entry_name));
    if (name.empty() || !scene) return;
    const ModuleStore& store = scene->module_store();
    const QString title = tr_text("dlg_library_title");
    bool is_module = false;
    std::optional<Json> saved;
    if (const std::optional<std::string> failure = catch_failure(
            [&] {
                // The module store is asked first, so a name present in both stores opens as a
                // module. With a plain entry that is missing, saved stays empty and no failure is
                // returned, which keeps "not found" apart from "could not be read".
                is_module = store.name_exists_in_module_store(name);
                if (!is_module) saved = get_saved_custom_template(name);
            },
            UNKNOWN_ERROR)) {
        show_message_box(this, QMessageBox::Warning, title, to_qstring(*failure));
        return;
    }
    if (is_module) {
        _open_module_library_editor(to_qstring(name));
        return;
    }
    if (!saved) {
        show_message_box(this, QMessageBox::Warning, title, tr_text("dlg_library_entry_not_found"));
        return;
    }
    // The dialog works on a temporary node built from the saved template, not on a node of the
    // project. Nothing on the canvas changes until the result has been stored and applied below.
    const Node stub = build_editor_stub_node(name, *saved, store);
    const std::optional<Node> edited =
        edit_node_with_dialog(stub, {}, this, to_std_string(current_language), name,
                              [this](const Node& node) { _show_help_for_node(node); });
    if (!edited) return;
    const Json templ = template_dict_from_node(*edited);
    // Storing comes before everything else: if it fails, the method returns with the loaded
    // templates and the canvas blocks still on the old version.
    if (const std::optional<std::string> failure =
            catch_failure([&] { update_custom_block_template(name, templ); }, UNKNOWN_ERROR)) {
        show_message_box(this, QMessageBox::Critical, title, to_qstring(*failure));
        return;
    }
    const std::optional<std::string> failure = catch_failure(
        [&] {
            reload_custom_library_templates();
            // The editor ran its own event loop: the scene shows whichever document is active now.
            if (_editing->_editing_ready())
                scene->apply_library_template_to_synced_nodes(name, templ);
        },
        UNKNOWN_ERROR);
    // By now the template is stored, so a failure to reload it or apply it is only logged, and the
    // panel refresh and the success line still follow.
    if (failure) log(to_qstring(*failure), LogCategory::SYSTEM);
    if (right_panel) right_panel->refresh_library_block_list();
    log_tr("log_library_template_updated", LogCategory::SYSTEM,
           {{QStringLiteral("name"), to_qstring(name)}});
}

// Deletes the chosen entries after one question for all of them, then clears the library binding
// of canvas blocks that pointed at them. The blocks themselves stay on the canvas.
void MainWindow::_on_library_block_delete_from_panel(const QStringList& entry_names) {
    if (entry_names.isEmpty() || !scene) return;
    const ModuleStore& store = scene->module_store();
    std::vector<std::string> names;
    for (std::string& name : cleaned_entry_names(entry_names)) {
        // Starts as false, so a name whose lookup throws is left out of the question and of the
        // deletion.
        bool exists = false;
        catch_failure([&] { exists = name_exists_in_custom_store(name, store); }, UNKNOWN_ERROR);
        if (exists) names.push_back(std::move(name));
    }
    if (names.empty()) return;

    const QString title = tr_text("dlg_library_title");
    const QString question =
        names.size() == 1 ? fill_window_text(tr_text("dlg_library_delete_one"),
                                             {{QStringLiteral("name"), to_qstring(names.front())}})
                          : fill_window_text(tr_text("dlg_library_delete_many"),
                                             {{QStringLiteral("count"), int(names.size())}});
    QMessageBox box(QMessageBox::Question, title, question, QMessageBox::Yes | QMessageBox::No,
                    this);
    box.setTextFormat(Qt::PlainText);
    box.button(QMessageBox::Yes)->setText(tr_text("btn_yes"));
    box.button(QMessageBox::No)->setText(tr_text("btn_no"));
    // Pressing Enter at once answers No. Only an explicit Yes passes the test below.
    box.setDefaultButton(QMessageBox::No);
    if (box.exec() != QMessageBox::Yes) return;

    const std::optional<std::string> failure = catch_failure(
        [&] {
            // Both stores get the full list, since the names may be a mix of plain blocks and
            // modules. If the first call throws, the second does not run, so a failure can leave
            // part of the list deleted.
            remove_saved_custom_blocks(names);
            remove_saved_modules(names, store);
        },
        UNKNOWN_ERROR);
    // Runs after a failure too, because some entries may already be gone and the loaded templates
    // have to match what is left.
    catch_failure([] { reload_custom_library_templates(); }, UNKNOWN_ERROR);
    if (failure) {
        // Only what is really gone loses its binding below.
        show_message_box(this, QMessageBox::Warning, title, to_qstring(*failure));
        std::vector<std::string> gone;
        for (const std::string& name : names) {
            // Starts as true, the reverse of the check before the question: a name that cannot be
            // looked up counts as still there and its blocks keep their binding. With A and B
            // chosen and only A really removed, names shrinks to A.
            bool exists = true;
            catch_failure([&] { exists = name_exists_in_custom_store(name, store); },
                          UNKNOWN_ERROR);
            if (!exists) gone.push_back(name);
        }
        names = std::move(gone);
    }

    if (!names.empty() && _editing->_editing_ready()) {
        const std::unordered_set<std::string> removed(names.begin(), names.end());
        // Changed copies are gathered first and applied in a second loop, so apply_node_update is
        // not called while the project's node list is being walked.
        std::vector<Node> unbound;
        for (const Node& node : project_state()->project.nodes) {
            if (!node.library_source_id) continue;
            // The stored id is stripped just as the panel's names were, so a block bound to " Pump
            // " is found when "Pump" is deleted.
            if (!removed.count(py::strip(*node.library_source_id))) continue;
            Node copy = node;
            copy.library_source_id.reset();
            unbound.push_back(std::move(copy));
        }
        for (const Node& node : unbound) scene->apply_node_update(node);
    }
    if (right_panel) right_panel->refresh_library_block_list();
    _refresh_help_panel_tree();
    // After a failed removal the list may have become empty, and then no removal is reported.
    if (!names.empty())
        log_tr("log_library_custom_removed", LogCategory::SYSTEM,
               {{QStringLiteral("names"), joined(names, ", ")}});
}

void MainWindow::_on_custom_blocks_library_changed() {
    // A failed reload goes to the diagnostics log without a message box, and the panel and the
    // help tree are refreshed all the same.
    if (const std::optional<std::string> failure =
            catch_failure([] { reload_custom_library_templates(); }, UNKNOWN_ERROR))
        _file_log(to_qstring(*failure), DiagnosticsLevel::Error);
    if (right_panel) right_panel->refresh_library_block_list();
    _refresh_help_panel_tree();
}

// Pushes imported entries into the canvas blocks bound to them. A blank name or a template that is
// not a JSON object is skipped, and a failure on one entry is logged without stopping the rest.
void MainWindow::_on_custom_library_replaced_on_import(const ReplacedLibraryEntries& replacements) {
    if (!_editing->_editing_ready()) return;
    for (const auto& [entry_name, templ] : replacements) {
        const std::string name = py::strip(entry_name);
        if (name.empty() || !templ.is_object()) continue;
        // A lambda cannot capture a structured binding before C++20, so the template gets a
        // variable of its own.
        const Json copy = templ;
        if (const std::optional<std::string> failure = catch_failure(
                [&] { scene->apply_library_template_to_synced_nodes(name, copy); }, UNKNOWN_ERROR))
            _file_log(to_qstring(*failure), DiagnosticsLevel::Error);
    }
}

// Saves a canvas block as a new Custom entry and binds the block to it. The name is validated,
// then checked for a clash, then stored; the block is touched only when all three have passed.
void MainWindow::_on_add_node_to_library_request(const std::string& node_id) {
    if (!_editing->_editing_ready()) return;
    ProjectState* state = project_state();
    const Node* node = state->get_node(node_id);
    if (!node) return;
    AddCustomBlockToLibraryDialog dialog(to_qstring(node->title), this, current_language);
    if (dialog.exec() != QDialog::Accepted) return;
    // The dialog ran its own event loop: the block must still be there, in the same document.
    if (project_state() != state || !_editing->_editing_ready()) return;
    // The earlier pointer may dangle after the dialog, as the node list can have changed
    // meanwhile, so the node is looked up by id again.
    node = state->get_node(node_id);
    if (!node) return;
    // A full copy serves both as the source of the template and as the old state of the undo step.
    const Node before = *node;
    const QString title = dialog.windowTitle();
    const ModuleStore& store = scene->module_store();

    std::string name;
    if (const std::optional<std::string> refusal = catch_failure(
            [&] {
                name =
                    validate_custom_library_block_name(to_std_string(dialog.block_name()), store);
            },
            UNKNOWN_ERROR)) {
        show_message_box(this, QMessageBox::Warning, title, to_qstring(*refusal));
        return;
    }
    bool taken = false;
    catch_failure([&] { taken = name_exists_in_custom_store(name, store); }, UNKNOWN_ERROR);
    if (taken) {
        show_message_box(this, QMessageBox::Warning, title, tr_text("dlg_add_to_library_taken"));
        return;
    }
    if (const std::optional<std::string> failure =
            catch_failure([&] { add_custom_block(name, template_dict_from_node(before), store); },
                          UNKNOWN_ERROR)) {
        show_message_box(this, QMessageBox::Warning, title, to_qstring(*failure));
        return;
    }
    catch_failure([] { reload_custom_library_templates(); }, UNKNOWN_ERROR);
    if (right_panel) right_panel->refresh_library_block_list();

    // The binding is set only once the entry exists, so a block never points at an entry that
    // failed to save. push runs the command at once; undoing it concerns the node, and nothing
    // here takes the entry back out of the library.
    Node bound = before;
    bound.library_source_id = name;
    undo_stack()->push(new EditNodeCommand(scene, before, std::move(bound)));
    log_tr("log_block_added_to_custom", LogCategory::SYSTEM,
           {{QStringLiteral("name"), to_qstring(name)}});
}

void MainWindow::_open_module_library_editor(const QString& module_name) {
    const std::string name = py::strip(to_std_string(module_name));
    if (name.empty() || !scene) return;
    // A module that is already open is brought to the front instead of being loaded into a second
    // document, which would give two separate edits of one module.
    if (const OpenProjectDocument* open = _find_open_library_module_doc(to_qstring(name))) {
        _activate_document(open->doc_id);
        app_state->set_screen(Screen::WORKSPACE);
        _present_workspace_panels();
        return;
    }
    const ModuleStore& store = scene->module_store();
    const QString title = tr_text("dlg_library_title");
    // Two outcomes are kept apart: a throw gives a failure text, while an empty inner without one
    // means the store has no such module. The path is asked for only after a successful load.
    std::optional<Project> inner;
    std::optional<std::string> path;
    if (const std::optional<std::string> failure = catch_failure(
            [&] {
                inner = store.load_module_project(name);
                if (inner) path = store.find_morv_path(name);
            },
            UNKNOWN_ERROR)) {
        show_message_box(this, QMessageBox::Warning, title, to_qstring(*failure));
        return;
    }
    if (!inner) {
        show_message_box(this, QMessageBox::Warning, title,
                         fill_window_text(tr_text("dlg_library_module_not_found"),
                                          {{QStringLiteral("name"), to_qstring(name)}}));
        return;
    }
    if (path) {
        // The module file's own library may replace entries its inner graph uses.
        _sync_morv_embedded_library(to_qstring(*path));
        // The module is loaded again because the sync above may have changed entries it uses. If
        // this second load throws or finds nothing, the first result is kept and still opens.
        std::optional<Project> again;
        catch_failure([&] { again = store.load_module_project(name); }, UNKNOWN_ERROR);
        if (again) inner = std::move(again);
    }
    _open_module_project_document(project_for_library_module_edit(name, *inner));
    log_tr("log_module_opened_edit", LogCategory::SYSTEM,
           {{QStringLiteral("name"), to_qstring(name)}});
}

}  // namespace orvs
