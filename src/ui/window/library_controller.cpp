/*
 * Keeps the custom library, the open documents and the sidebar list in step when entries are
 * edited, added, deleted, imported or saved as modules. An entry is either a template, edited in
 * the block dialog, or a module, whose inner graph opens as a document of its own. Changes go to
 * the store first; then the templates or block list are refreshed and blocks bound to the entry
 * follow. Dialogs run their own event loop, so documents and blocks are looked up again after
 * them. The last part merges the library that a project or module file carries into the local one.
 */
#include "ui/window/library_controller.hpp"

#include <QAbstractButton>
#include <QAction>
#include <QFileInfo>
#include <QGraphicsView>
#include <QMessageBox>
#include <QPushButton>
#include <QUndoGroup>
#include <QUndoStack>
#include <algorithm>
#include <exception>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "blocks/module_boundary.hpp"
#include "blocks/module_edit.hpp"
#include "blocks/module_facade.hpp"
#include "blocks/module_store.hpp"
#include "canvas/canvas_scene.hpp"
#include "canvas/canvas_view.hpp"
#include "canvas/library_sync.hpp"
#include "canvas/project_state.hpp"
#include "canvas/undo_commands.hpp"
#include "core/app_state.hpp"
#include "core/diagnostics.hpp"
#include "core/error_boundary.hpp"
#include "models/language.hpp"
#include "models/pytext.hpp"
#include "models/qt_text.hpp"
#include "storage/file_module_store.hpp"
#include "storage/library_bundle.hpp"
#include "storage/library_catalog.hpp"
#include "storage/library_templates.hpp"
#include "storage/module_save.hpp"
#include "ui/add_custom_block_dialog.hpp"
#include "ui/block_editor.hpp"
#include "ui/dialog_util.hpp"
#include "ui/library_bundle_sync_dialog.hpp"
#include "ui/right_sidebar.hpp"
#include "ui/window/editing_controller.hpp"
#include "ui/window/window_context.hpp"
#include "ui/window_texts.hpp"

namespace orvs {

namespace {

constexpr const char* UNKNOWN_ERROR = "unknown error";

void show_message_box(const WindowContext& context, QMessageBox::Icon icon, const QString& title,
                      const QString& text) {
    QMessageBox box(icon, title, text, QMessageBox::Ok, context.window);
    // Names and failure texts go into these boxes; as plain text, a name such as <b>x</b> is shown
    // as typed instead of being read as markup.
    box.setTextFormat(Qt::PlainText);
    box.button(QMessageBox::Ok)->setText(context.tr_text("btn_ok"));
    box.exec();
}

// Trimmed, non-empty, each once in first-seen order.
std::vector<std::string> cleaned_entry_names(const QStringList& names) {
    std::vector<std::string> cleaned;
    std::unordered_set<std::string> seen;
    for (const QString& name : names) {
        std::string trimmed = py::strip(to_std_string(name));
        // insert reports whether the text was new, so one call both tests and records it. The
        // names " A ", "A" and "" give just "A". The set keeps its own copy, which leaves trimmed
        // free to be moved into the result.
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

std::optional<QString> module_name_of(const OpenProjectDocument& document) {
    // Gives a name just for a document that edits a library module; an ordinary project gives
    // nothing. The save, close and lookup methods below use this to tell the two kinds of document
    // apart.
    const std::optional<std::string> name = library_edit_module_name(document.state->project);
    if (!name) return std::nullopt;
    return to_qstring(*name);
}

// The project name as a suggested module name; a blank or default name suggests nothing.
QString suggested_name_from_project(const Project& project) {
    // The name is trimmed before the comparison, so " Untitled " suggests nothing as well. A blank
    // name needs no test of its own, because trimming leaves an empty text.
    const std::string name = py::strip(project.name);
    if (name == DEFAULT_PROJECT_NAME || name == "Untitled") return {};
    return to_qstring(name);
}

}  // namespace

LibraryController::LibraryController(const WindowContext& context, QObject* parent)
    : QObject(parent), context_(context) {
    RightSidebar* sidebar = context_.sidebar;
    // Without a sidebar there is nothing to connect, and the controller then works through direct
    // calls to its methods.
    if (!sidebar) return;
    connect(sidebar, &RightSidebar::block_double_clicked, this,
            &LibraryController::add_block_from_right_library);
    connect(sidebar, &RightSidebar::library_block_edit_requested, this,
            &LibraryController::_on_library_block_edit_from_panel);
    connect(sidebar, &RightSidebar::library_block_delete_requested, this,
            &LibraryController::_on_library_block_delete_from_panel);
    connect(sidebar, &RightSidebar::custom_blocks_library_changed, this,
            &LibraryController::_on_custom_blocks_library_changed);
    connect(sidebar, &RightSidebar::custom_library_replaced_on_import, this,
            &LibraryController::_on_custom_library_replaced_on_import);
}

void LibraryController::add_block_from_right_library(const QString& library_name) {
    if (!context_.editing->_editing_ready() || !context_.view) return;
    // The middle of what the user sees now, in scene coordinates. The visible rectangle maps to a
    // polygon, so its bounding rectangle supplies the centre at whatever scroll position or zoom
    // the view has.
    const QPointF centre =
        context_.view->mapToScene(context_.view->viewport()->rect()).boundingRect().center();
    const int steps_before = context_.documents->undo_stack()->count();
    context_.editing->add_block_from_library(library_name, centre);
    // A name the library cannot place has been reported already.
    if (context_.documents->undo_stack()->count() == steps_before) return;
    context_.log_tr("log_block_added_from_library", std::nullopt,
                    {{QStringLiteral("block_type"), library_name}});
}

void LibraryController::_on_library_block_edit_from_panel(const QString& entry_name) {
    const std::string name = py::strip(to_std_string(entry_name));
    if (name.empty() || !context_.scene) return;
    const ModuleStore& store = *context_.module_store;
    const QString title = context_.tr_text("dlg_library_title");
    bool is_module = false;
    std::optional<Json> saved;
    // Both store reads share one guard, so a failure in either ends the edit with one message. The
    // module store is asked first: a name found there is treated as a module and the templates are
    // not searched.
    if (const std::optional<std::string> failure = catch_failure(
            [&] {
                is_module = store.name_exists_in_module_store(name);
                if (!is_module) saved = get_saved_custom_template(name);
            },
            UNKNOWN_ERROR, shown_language(*context_.shell))) {
        show_message_box(context_, QMessageBox::Warning, title, to_qstring(*failure));
        return;
    }
    // A module has an inner graph, so it is edited as a document of its own; the block dialog
    // below handles plain templates.
    if (is_module) {
        _open_module_library_editor(to_qstring(name));
        return;
    }
    if (!saved) {
        show_message_box(context_, QMessageBox::Warning, title,
                         context_.tr_text("dlg_library_entry_not_found"));
        return;
    }
    // The dialog edits a block, not a template, so a temporary one is built from the saved entry.
    // It belongs to no project; the edited result is turned back into a template below.
    const Node stub = build_editor_stub_node(name, *saved, store);
    const std::optional<Node> edited = edit_node_with_dialog(
        stub, {}, context_.window, to_std_string(context_.shell->language()), name,
        [this](const Node& node) { emit help_for_node_requested(node); });
    // No result means that the dialog gave nothing to save, so the stored template stays as it
    // was.
    if (!edited) return;
    const Json templ = template_dict_from_node(*edited);
    // The store is written before anything open is touched. If the write fails, the method ends
    // here and the blocks on the sheets keep their present settings.
    if (const std::optional<std::string> failure =
            catch_failure([&] { update_custom_block_template(name, templ); }, UNKNOWN_ERROR,
                          shown_language(*context_.shell))) {
        show_message_box(context_, QMessageBox::Critical, title, to_qstring(*failure));
        return;
    }
    // The template is already stored at this point, so a failure while reloading it or passing it
    // on to bound blocks is logged and the method goes on to refresh the list. The reload comes
    // first; if it throws, the blocks are not updated either.
    const std::optional<std::string> failure = catch_failure(
        [&] {
            reload_custom_library_templates();
            // The editor ran its own event loop: the scene shows whichever document is active now.
            if (context_.editing->_editing_ready())
                apply_library_template_to_synced_nodes(*context_.documents->project_state(),
                                                       *context_.module_store, name, templ);
        },
        UNKNOWN_ERROR);
    if (failure) context_.shell->log(to_qstring(*failure), LogCategory::SYSTEM);
    if (context_.sidebar) context_.sidebar->refresh_library_block_list();
    context_.log_tr("log_library_template_updated", LogCategory::SYSTEM,
                    {{QStringLiteral("name"), to_qstring(name)}});
}

void LibraryController::_on_library_block_delete_from_panel(const QStringList& entry_names) {
    if (entry_names.isEmpty() || !context_.scene) return;
    const ModuleStore& store = *context_.module_store;
    std::vector<std::string> names;
    for (std::string& name : cleaned_entry_names(entry_names)) {
        // Starts as false, so a name whose lookup fails is left out of the deletion, just like one
        // that the store does not know.
        bool exists = false;
        catch_failure([&] { exists = name_exists_in_custom_store(name, store); }, UNKNOWN_ERROR);
        if (exists) names.push_back(std::move(name));
    }
    if (names.empty()) return;

    const QString title = context_.tr_text("dlg_library_title");
    const QString question =
        names.size() == 1 ? fill_window_text(context_.tr_text("dlg_library_delete_one"),
                                             {{QStringLiteral("name"), to_qstring(names.front())}})
                          : fill_window_text(context_.tr_text("dlg_library_delete_many"),
                                             {{QStringLiteral("count"), int(names.size())}});
    QMessageBox box(QMessageBox::Question, title, question, QMessageBox::Yes | QMessageBox::No,
                    context_.window);
    box.setTextFormat(Qt::PlainText);
    box.button(QMessageBox::Yes)->setText(context_.tr_text("btn_yes"));
    box.button(QMessageBox::No)->setText(context_.tr_text("btn_no"));
    // The Enter key then answers No, so a deletion needs a deliberate choice.
    box.setDefaultButton(QMessageBox::No);
    if (box.exec() != QMessageBox::Yes) return;

    // Plain blocks go first, then modules, with the same list given to both since a name may be of
    // either kind. If the first call throws, the second does not run, which is why the result is
    // checked name by name after a failure.
    const std::optional<std::string> failure = catch_failure(
        [&] {
            remove_saved_custom_blocks(names);
            remove_saved_modules(names, store);
        },
        UNKNOWN_ERROR);
    // Done after a failure too, because part of the names may already have been removed.
    catch_failure([] { reload_custom_library_templates(); }, UNKNOWN_ERROR);
    if (failure) {
        // Only what is really gone loses its binding below.
        show_message_box(context_, QMessageBox::Warning, title, to_qstring(*failure));
        std::vector<std::string> gone;
        for (const std::string& name : names) {
            // Starts as true, the opposite of the check before the question: if the lookup fails,
            // the entry counts as still there and its blocks keep their binding.
            bool exists = true;
            catch_failure([&] { exists = name_exists_in_custom_store(name, store); },
                          UNKNOWN_ERROR);
            if (!exists) gone.push_back(name);
        }
        names = std::move(gone);
    }

    if (!names.empty() && context_.editing->_editing_ready()) {
        const std::unordered_set<std::string> removed(names.begin(), names.end());
        // The changed copies are collected first and applied after the loop, because update_node
        // changes the project whose node list is being walked. A block bound to a removed entry
        // stays on the sheet and loses just its library_source_id. The updates go straight to the
        // state of the active document, not through the undo stack.
        std::vector<Node> unbound;
        for (const Node& node : context_.documents->project_state()->project.nodes) {
            if (!node.library_source_id) continue;
            if (!removed.count(py::strip(*node.library_source_id))) continue;
            Node copy = node;
            copy.library_source_id.reset();
            unbound.push_back(std::move(copy));
        }
        ProjectState* state = context_.documents->project_state();
        for (const Node& node : unbound) state->update_node(node);
    }
    _custom_library_changed();
    if (!names.empty())
        context_.log_tr("log_library_custom_removed", LogCategory::SYSTEM,
                        {{QStringLiteral("names"), joined(names, ", ")}});
}

void LibraryController::_custom_library_changed() {
    // The shared last step after entries were added, removed or replaced: the sidebar list is
    // refreshed first, then the signal tells other listeners. Callers finish their store changes
    // before they call it.
    if (context_.sidebar) context_.sidebar->refresh_library_block_list();
    emit custom_library_changed();
}

void LibraryController::_on_custom_blocks_library_changed() {
    // A failed reload is written to the diagnostics log and does not stop the refresh, so the list
    // and the listeners still hear of the change.
    if (const std::optional<std::string> failure =
            catch_failure([] { reload_custom_library_templates(); }, UNKNOWN_ERROR))
        append_log_line(*failure, DiagnosticsLevel::Error);
    _custom_library_changed();
}

void LibraryController::_on_custom_library_replaced_on_import(
    const ReplacedLibraryEntries& replacements) {
    if (!context_.editing->_editing_ready()) return;
    // Each replaced entry is passed on by itself: a failure is logged and the next entry is still
    // handled. Entries with a blank name or with a template that is not a JSON object are skipped.
    for (const auto& [entry_name, templ] : replacements) {
        const std::string name = py::strip(entry_name);
        if (name.empty() || !templ.is_object()) continue;
        const Json copy = templ;
        if (const std::optional<std::string> failure = catch_failure(
                [&] {
                    apply_library_template_to_synced_nodes(*context_.documents->project_state(),
                                                           *context_.module_store, name, copy);
                },
                UNKNOWN_ERROR))
            append_log_line(*failure, DiagnosticsLevel::Error);
    }
}

void LibraryController::_on_add_node_to_library_request(const std::string& node_id) {
    if (!context_.editing->_editing_ready()) return;
    // Kept to compare after the dialog. A different state pointer then means that another document
    // is active, and the block id must not be looked up in that one.
    ProjectState* state = context_.documents->project_state();
    const Node* node = state->get_node(node_id);
    if (!node) return;
    AddCustomBlockToLibraryDialog dialog(to_qstring(node->title), context_.window,
                                         context_.shell->language());
    if (dialog.exec() != QDialog::Accepted) return;
    // The dialog ran its own event loop: the block must still be there, in the same document.
    if (context_.documents->project_state() != state || !context_.editing->_editing_ready()) return;
    node = state->get_node(node_id);
    if (!node) return;
    // A copy taken after the dialog, so it includes changes made while the dialog was open. It
    // supplies both the template to store and the "before" side of the undo step.
    const Node before = *node;
    const QString title = dialog.windowTitle();
    const ModuleStore& store = *context_.module_store;

    std::string name;
    // Validation reports a bad name by throwing, and that text is shown as the refusal. On success
    // it hands back the name to use, which may differ from the typed text, so the steps below work
    // with name and not with the dialog's field.
    if (const std::optional<std::string> refusal = catch_failure(
            [&] {
                name =
                    validate_custom_library_block_name(to_std_string(dialog.block_name()), store);
            },
            UNKNOWN_ERROR, shown_language(*context_.shell))) {
        show_message_box(context_, QMessageBox::Warning, title, to_qstring(*refusal));
        return;
    }
    bool taken = false;
    // If this lookup itself fails, taken stays false and the method goes on to add_custom_block,
    // whose own failure is shown to the user.
    catch_failure([&] { taken = name_exists_in_custom_store(name, store); }, UNKNOWN_ERROR);
    if (taken) {
        show_message_box(context_, QMessageBox::Warning, title,
                         context_.tr_text("dlg_add_to_library_taken"));
        return;
    }
    if (const std::optional<std::string> failure =
            catch_failure([&] { add_custom_block(name, template_dict_from_node(before), store); },
                          UNKNOWN_ERROR, shown_language(*context_.shell))) {
        show_message_box(context_, QMessageBox::Warning, title, to_qstring(*failure));
        return;
    }
    catch_failure([] { reload_custom_library_templates(); }, UNKNOWN_ERROR);
    if (context_.sidebar) context_.sidebar->refresh_library_block_list();

    // The block is bound to its new entry once the entry is stored, so a refused or failed save
    // leaves it unbound. The binding is pushed as an edit of the block; the library write above is
    // done directly and is not part of that undo step.
    Node bound = before;
    bound.library_source_id = name;
    context_.documents->undo_stack()->push(
        new EditNodeCommand(context_.documents->project_state(), before, std::move(bound)));
    context_.log_tr("log_block_added_to_custom", LogCategory::SYSTEM,
                    {{QStringLiteral("name"), to_qstring(name)}});
}

bool LibraryController::_show_open_module_document(const QString& module_name) {
    // A module is edited in one document at a time: if one is already open for this name, it is
    // brought to the front and the caller does not load a second. False means that none was open.
    const OpenProjectDocument* open = _find_open_library_module_doc(module_name);
    if (!open) return false;
    context_.documents->_activate_document(open->doc_id);
    context_.app_state->set_screen(Screen::WORKSPACE);
    emit workspace_requested();
    return true;
}

void LibraryController::_open_module_library_editor(const QString& module_name) {
    const std::string name = py::strip(to_std_string(module_name));
    if (name.empty() || !context_.scene) return;
    // Tested before the store is read, so unsaved edits in an open document of this module are
    // shown again instead of a fresh copy from disk.
    if (_show_open_module_document(to_qstring(name))) return;
    const ModuleStore& store = *context_.module_store;
    const QString title = context_.tr_text("dlg_library_title");
    std::optional<Project> inner;
    std::optional<std::string> path;
    // The path is looked up just when the module loaded. A throw means that the store could not be
    // read; an empty inner without a throw means that there is no such module, and the two get
    // different messages.
    if (const std::optional<std::string> failure = catch_failure(
            [&] {
                inner = store.load_module_project(name);
                if (inner) path = store.find_morv_path(name);
            },
            UNKNOWN_ERROR, shown_language(*context_.shell))) {
        show_message_box(context_, QMessageBox::Warning, title, to_qstring(*failure));
        return;
    }
    if (!inner) {
        show_message_box(context_, QMessageBox::Warning, title,
                         fill_window_text(context_.tr_text("dlg_library_module_not_found"),
                                          {{QStringLiteral("name"), to_qstring(name)}}));
        return;
    }
    if (path) {
        // The module file's own library may replace entries its inner graph uses.
        _sync_morv_embedded_library(to_qstring(*path));
        // Loaded a second time because the sync above may have changed entries in the store. If
        // this read fails or finds nothing, the project from the first read is opened.
        std::optional<Project> again;
        catch_failure([&] { again = store.load_module_project(name); }, UNKNOWN_ERROR);
        if (again) inner = std::move(again);
    }
    _open_module_project_document(project_for_library_module_edit(name, *inner));
    context_.log_tr("log_module_opened_edit", LogCategory::SYSTEM,
                    {{QStringLiteral("name"), to_qstring(name)}});
}

bool LibraryController::_workspace_shown_for_module_save(const QString& title) {
    // Both save commands pass through here first. On another screen the user is told to go to the
    // workspace, and the false result ends the save before a name is asked for.
    if (context_.app_state->screen() == Screen::WORKSPACE) return true;
    info_box(context_.window, title, context_.tr_text("dlg_save_block_workspace"));
    return false;
}

std::optional<QString> LibraryController::_ask_module_name(const QString& title,
                                                           const QString& suggested,
                                                           const QString& hint) {
    // Gives the text as typed, or nothing when the dialog is not accepted. The name is not checked
    // here; both callers pass it to _checked_module_name next.
    AddCustomBlockToLibraryDialog dialog(suggested, context_.window, context_.shell->language(),
                                         hint);
    dialog.setWindowTitle(title);
    // The hint wraps onto a second line; the dialog's own height leaves no room for its buttons.
    dialog.resize(dialog.width(), std::max(dialog.height(), dialog.heightForWidth(dialog.width())));
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    return dialog.block_name();
}

Project LibraryController::_project_payload_for_module_save(
    const OpenProjectDocument& document) const {
    // Works on a copy, so the open document keeps its own meta entry. The entry is removed so that
    // the stored module does not carry it. The object test comes first because a key can be erased
    // just from a JSON object.
    Project payload = document.state->project;
    if (payload.meta.is_object()) payload.meta.erase(MODULE_EDIT_META_KEY);
    return payload;
}

std::optional<QString> LibraryController::_write_module_to_custom(const QString& name,
                                                                  const Project& payload,
                                                                  const QString& title) {
    // Gives the path of the written file, from which the callers take the file name for the log. A
    // failure is shown here, so a caller that gets nothing can simply stop.
    try {
        return to_qstring(save_module(to_std_string(name), payload, *context_.module_store));
    } catch (const std::exception& error) {
        warning_box(context_.window, title,
                    to_qstring(failure_text(error, shown_language(*context_.shell))));
        return std::nullopt;
    }
}

// A checked name for a new module, or nothing after a refusal shown in a box.
std::optional<QString> LibraryController::_checked_module_name(const QString& name,
                                                               const QString& title,
                                                               bool allow_existing_module) {
    // Two separate rules apply. Validation throws for a name it refuses, and allow_existing_module
    // lets Save overwrite a module while Save As asks for a new name. The second test refuses the
    // name of a plain custom block in both cases, so a module cannot take it over.
    QString checked;
    try {
        checked = to_qstring(validate_custom_library_block_name(
            to_std_string(name), *context_.module_store, allow_existing_module));
    } catch (const std::exception& error) {
        warning_box(context_.window, title,
                    to_qstring(failure_text(error, shown_language(*context_.shell))));
        return std::nullopt;
    }
    if (name_exists_in_custom_oblib_store(to_std_string(checked))) {
        warning_box(context_.window, title, context_.tr_text("dlg_save_block_oblib_taken"));
        return std::nullopt;
    }
    return checked;
}

void LibraryController::_on_save_module_block() {
    const QString title = context_.tr_text("dlg_save_block_title");
    if (!_workspace_shown_for_module_save(title)) return;
    const OpenProjectDocument* active = context_.documents->_active_document();
    if (!active) return;
    // A document that already edits a library module is saved back under its own name without a
    // question. The name dialog below is for ordinary projects.
    if (const std::optional<QString> module = module_name_of(*active)) {
        if (_persist_module_library_edit(*active, *module))
            context_.sidebar->refresh_library_block_list();
        return;
    }
    // The name dialog runs its own event loop: the write goes to the document it was asked for.
    const QString doc_id = active->doc_id;
    const QString doc_title = context_.documents->_document_tree_title(*active);
    const std::optional<QString> entered =
        _ask_module_name(title, suggested_name_from_project(active->state->project),
                         context_.tr_text("dlg_save_block_hint"));
    if (!entered) return;
    const std::optional<QString> name = _checked_module_name(*entered, title, true);
    if (!name) return;
    // The active pointer from before the dialog is not used again, as the list of documents may
    // have changed. The document is found by its id, and the project is read from it now, so edits
    // made in the meantime are saved too.
    const OpenProjectDocument* document =
        context_.documents->_document_still_open(doc_id, doc_title);
    if (!document) return;
    const Project payload = _project_payload_for_module_save(*document);
    // Asked before the write, because afterwards the name exists in either case. It decides just
    // which message is logged.
    const bool overwriting =
        context_.module_store->name_exists_in_module_store(to_std_string(*name));
    const std::optional<QString> written = _write_module_to_custom(*name, payload, title);
    if (!written) return;
    // From here on the document belongs to the module it was saved as. This waits for a successful
    // write, so a failed save leaves the document as it was.
    context_.documents->_bind_document_to_saved_module(doc_id, *name);
    _custom_library_changed();
    context_.log_tr(overwriting ? "log_module_overwritten" : "log_module_saved",
                    LogCategory::STATUS,
                    {{QStringLiteral("name"), *name},
                     {QStringLiteral("filename"), QFileInfo(*written).fileName()}});
}

void LibraryController::_on_save_module_block_as() {
    if (const OpenProjectDocument* active = context_.documents->_active_document())
        _save_module_document_as(active->doc_id);
}

void LibraryController::_save_module_document_as(QString doc_id) {
    // The id is taken by value: the caller passes the field of a listed document, and a reference
    // to it could dangle if that document closed while the dialog is open.
    const QString title = context_.tr_text("dlg_save_block_as_title");
    if (!_workspace_shown_for_module_save(title)) return;
    const OpenProjectDocument* start = context_.documents->_document_by_id(doc_id);
    if (!start) return;
    const std::optional<QString> module = module_name_of(*start);
    const QString doc_title = context_.documents->_document_tree_title(*start);
    // A module named Pump suggests Pump_copy, since this command refuses the name of an existing
    // module. An ordinary project suggests its own name.
    const QString suggested = module ? *module + QStringLiteral("_copy")
                                     : suggested_name_from_project(start->state->project);
    const std::optional<QString> entered =
        _ask_module_name(title, suggested, context_.tr_text("dlg_save_block_as_hint"));
    if (!entered) return;
    const std::optional<QString> name = _checked_module_name(*entered, title, false);
    if (!name) return;
    const OpenProjectDocument* document =
        context_.documents->_document_still_open(doc_id, doc_title);
    if (!document) return;
    const Project payload = _project_payload_for_module_save(*document);
    const std::optional<QString> written = _write_module_to_custom(*name, payload, title);
    if (!written) return;
    // An ordinary project becomes the editor of the new module. A document that already edits a
    // module stays bound to that one, so its later saves still go to the original and not to the
    // copy.
    if (!module) context_.documents->_bind_document_to_saved_module(doc_id, *name);
    _custom_library_changed();
    context_.log_tr("log_module_saved_as_new", LogCategory::STATUS,
                    {{QStringLiteral("name"), *name},
                     {QStringLiteral("filename"), QFileInfo(*written).fileName()}});
}

bool LibraryController::_persist_module_library_edit(const OpenProjectDocument& document,
                                                     const QString& module_name) {
    // A copy: the handlers of the changes below may touch the list of open documents.
    const OpenProjectDocument saved = document;
    const std::string name = to_std_string(module_name);
    const ModuleStore& store = *context_.module_store;
    // The stored module is replaced before anything else changes. On failure the document stays
    // dirty, no block is touched and false tells the caller that the edit is not saved.
    try {
        replace_module(name, saved.state->project, store);
    } catch (const std::exception& error) {
        warning_box(context_.window, context_.tr_text("dlg_library_title"),
                    to_qstring(failure_text(error, shown_language(*context_.shell))));
        return false;
    }
    // The copy points to the same state as the listed document, so this clears the dirty mark of
    // the open document itself.
    saved.state->set_dirty(false);

    // The module is saved by now, so trouble from here on is logged as a warning and the method
    // still returns true. Without a facade the blocks that use the module keep their present form.
    std::optional<Json> facade;
    try {
        facade = store.load_module_facade(name);
    } catch (const std::exception& error) {
        append_log_line("Module facade of " + to_std_string(module_name) +
                            " could not be read: " + error.what(),
                        DiagnosticsLevel::Warning);
    }
    if (facade) {
        // New versions of the blocks are collected across the open projects first and applied
        // afterwards, so that neither the document list nor a node list changes while it is
        // walked. If an exception ends the search early, the blocks found up to then are still
        // updated.
        std::vector<std::pair<ProjectState*, Node>> updates;
        try {
            const LookupBatch batch;
            for (const OpenProjectDocument& other : context_.documents->open_documents()) {
                // Documents that edit a library module are passed over; their blocks are not
                // updated here, even when they use the saved module.
                if (library_edit_module_name(other.state->project)) continue;
                for (const Node& node : other.state->project.nodes) {
                    if (resolve_module_name(node, store) != name) continue;
                    updates.emplace_back(other.state,
                                         apply_facade_to_module_instance(node, *facade, store));
                }
            }
        } catch (const std::exception& error) {
            append_log_line("Module instances of " + to_std_string(module_name) +
                                " could not be updated: " + error.what(),
                            DiagnosticsLevel::Warning);
        }
        for (const auto& [state, node] : updates) {
            // The active document takes the change through update_node, the documents in the
            // background through set_node.
            if (state == context_.documents->project_state())
                state->update_node(node);
            else
                state->set_node(node);
        }
    }
    context_.documents->_refresh_explorer_tree();
    context_.log_tr("log_module_saved_custom_hint", LogCategory::SYSTEM,
                    {{QStringLiteral("name"), module_name}});
    return true;
}

bool LibraryController::_persist_module_edit_document(const OpenProjectDocument* document) {
    // True means that a module was really written. No document, no unsaved change, an ordinary
    // project and a failed write all give false, so false alone does not mean an error.
    if (!document || !document->state->dirty()) return false;
    const std::optional<QString> module = module_name_of(*document);
    if (!module) return false;
    if (!_persist_module_library_edit(*document, *module)) return false;
    context_.sidebar->refresh_library_block_list();
    return true;
}

bool LibraryController::_confirm_and_persist_module_edit_on_close(const OpenProjectDocument& open) {
    // A copy: the list of open documents may change while the box is shown.
    const OpenProjectDocument document = open;
    // True lets the close go on. A document without changes, or one that edits no module, has
    // nothing to ask about here.
    if (!document.state->dirty()) return true;
    const std::optional<QString> module = module_name_of(document);
    if (!module) return true;
    const QString doc_title = context_.documents->_document_tree_title(document);
    QMessageBox box(context_.window);
    box.setIcon(QMessageBox::Question);
    box.setWindowTitle(context_.tr_text("dlg_module_title"));
    box.setTextFormat(Qt::PlainText);
    box.setText(fill_window_text(context_.tr_text("dlg_module_save_question"),
                                 {{QStringLiteral("lib"), *module}}));
    QPushButton* save = box.addButton(context_.tr_text("exit_save"), QMessageBox::AcceptRole);
    QPushButton* discard =
        box.addButton(context_.tr_text("dlg_module_discard"), QMessageBox::DestructiveRole);
    box.addButton(context_.tr_text("btn_cancel"), QMessageBox::RejectRole);
    box.setDefaultButton(save);
    box.exec();
    const QAbstractButton* clicked = box.clickedButton();
    // Discard allows the close without a write. Cancel, or closing the box in another way, gives
    // false and the document stays open.
    if (clicked == discard) return true;
    if (clicked != save) return false;
    // The box ran its own event loop: the document may have closed meanwhile.
    const OpenProjectDocument* still_open =
        context_.documents->_document_still_open(document.doc_id, doc_title);
    if (!still_open) return false;
    // A failed write also stops the close, so the unsaved edit is not lost with the document.
    if (!_persist_module_library_edit(*still_open, *module)) return false;
    context_.sidebar->refresh_library_block_list();
    return true;
}

const OpenProjectDocument* LibraryController::_open_module_project_document(
    const Project& project) {
    OpenProjectDocument document = OpenProjectDocument::create(context_.window);
    // The project is put in before the document is added, so it is already filled when it is first
    // shown. The pointer returned is looked up by id in the list of documents, because the local
    // one ends with this method.
    document.state->set_project(project);
    return context_.documents->_document_by_id(
        context_.documents->_add_and_show_document(document));
}

const OpenProjectDocument* LibraryController::_find_open_library_module_doc(
    const QString& module_name) const {
    const QString wanted = strip_qstring(module_name);
    for (const OpenProjectDocument& document : context_.documents->open_documents()) {
        // An ordinary project gives no name, and an empty optional does not equal a text, not even
        // an empty one. The result points to an entry of the open documents, so it has to be used
        // before that list changes.
        if (module_name_of(document) == wanted) return &document;
    }
    return nullptr;
}

// ---- the library a file brings ----

std::map<std::string, SyncAction> LibraryController::_resolve_library_bundle_conflicts(
    const ProjectLibraryBundle& bundle) {
    const std::vector<LibraryBundleEntry> conflicts = conflict_entries(bundle, FileModuleStore());
    std::map<std::string, SyncAction> choices;
    if (conflicts.empty()) return choices;
    // Each conflict starts as "keep local", so cancelling the dialog, or a conflict that it
    // returns no answer for, leaves the local entry alone. An answer that cannot be read as an
    // action falls back to the same choice. Without conflicts no dialog is shown and the map is
    // empty.
    for (const LibraryBundleEntry& entry : conflicts) choices[entry.name] = SyncAction::KEEP_LOCAL;
    LibraryBundleSyncDialog dialog(conflicts, context_.shell->language(), context_.window);
    if (dialog.exec() != QDialog::Accepted) return choices;
    const QMap<QString, QString> resolutions = dialog.resolutions();
    for (auto it = resolutions.cbegin(); it != resolutions.cend(); ++it) {
        const std::optional<SyncAction> action = sync_action_from_value(to_std_string(it.value()));
        choices[to_std_string(it.key())] = action.value_or(SyncAction::KEEP_LOCAL);
    }
    return choices;
}

LibrarySyncApplyResult LibraryController::_sync_library_bundle(const QString& path,
                                                               const ProjectLibraryBundle& bundle,
                                                               const BundleLogKeys& keys) {
    // The user's choices are complete before the store is touched. Entries without a conflict are
    // not in the map, and apply_library_bundle_sync gets them through the bundle itself.
    const std::map<std::string, SyncAction> choices = _resolve_library_bundle_conflicts(bundle);
    const LibrarySyncApplyResult result = apply_library_bundle_sync(
        to_std_string(path), bundle, choices, FileModuleStore(), shown_language(*context_.shell));
    // If all four lists are empty there is nothing to report, and the reload and the list refresh
    // are skipped. Errors count as well, since other entries may have been written before one
    // failed.
    if (!result.imported.empty() || !result.replaced.empty() || !result.kept_local.empty() ||
        !result.errors.empty()) {
        reload_custom_library_templates();
        context_.sidebar->refresh_library_block_list();
    }
    // The first two keys come from the caller, so the log tells a project's library from a
    // module's; the text for kept entries is shared. Each non-empty list gives one line with its
    // names joined by commas, while each error below gets a line of its own.
    const std::pair<const char*, const std::vector<std::string>*> lines[] = {
        {keys.imported, &result.imported},
        {keys.replaced, &result.replaced},
        {"log_bundle_kept_local", &result.kept_local},
    };
    for (const auto& [key, items] : lines) {
        if (items->empty()) continue;
        context_.log_tr(key, LogCategory::SYSTEM,
                        {{QStringLiteral("items"), joined(*items, ", ")}});
    }
    for (const std::string& error : result.errors) {
        context_.log_tr("log_bundle_sync_error", LogCategory::SYSTEM,
                        {{QStringLiteral("err"), to_qstring(error)}});
    }
    return result;
}

Project LibraryController::_sync_embedded_library_on_open(Project project, const QString& path) {
    const std::optional<ProjectLibraryBundle> bundle = pending_library_bundle(project);
    // With no bundle, an empty one or a path of another kind, the library is left alone. The
    // transient library data is still stripped, so both ways out of this method return a project
    // without it.
    if (!bundle || bundle->entries.empty() || !is_lorv_path(to_std_string(path)))
        return strip_transient_library_meta(std::move(project));
    const FileModuleStore store;
    // Counted before the sync, because importing or replacing entries changes the local store that
    // the bundle is compared with.
    const std::map<LocalCompareStatus, int> counts = summarize_bundle_vs_local(*bundle, store);
    const LibrarySyncApplyResult result = _sync_library_bundle(
        path, *bundle, {"log_bundle_imported_project", "log_bundle_replaced_project"});
    Project opened = strip_transient_library_meta(std::move(project));
    // Built from the project as it will be opened and the store as it is after the sync, so the
    // report describes the final state. A box appears just when the report calls for one: a
    // warning if it has problems, otherwise plain information.
    const LibraryOpenReport report = build_library_open_report(opened, *bundle, result, store);
    if (should_notify(report)) {
        const auto [title, body] =
            format_library_open_report(report, shown_language(*context_.shell));
        (has_problems(report) ? warning_box : info_box)(context_.window, to_qstring(title),
                                                        to_qstring(body));
    } else if (const auto identical = counts.find(LocalCompareStatus::IDENTICAL);
               identical != counts.end() && identical->second > 0) {
        context_.log_tr("log_embedded_library_matches", LogCategory::SYSTEM,
                        {{QStringLiteral("count"), identical->second}});
    }
    return opened;
}

void LibraryController::_sync_morv_embedded_library(const QString& path) {
    if (!QFileInfo::exists(path)) return;
    std::optional<ProjectLibraryBundle> bundle;
    try {
        // A module file whose library cannot be read is not reported: the method ends, and
        // _open_module_library_editor goes on with the module it has loaded.
        bundle = read_morv_embedded_bundle(to_std_string(path));
    } catch (const std::exception&) {
        return;
    }
    if (!bundle || bundle->entries.empty()) return;
    _apply_library_bundle_sync(path, *bundle);
}

void LibraryController::_apply_library_bundle_sync(const QString& path,
                                                   const ProjectLibraryBundle& bundle) {
    // Runs the same conflict questions and store changes as for a project, with log texts for a
    // module file. The result is not needed, since the shared method has already logged the names
    // and errors.
    _sync_library_bundle(path, bundle,
                         {"log_bundle_imported_embedded", "log_bundle_replaced_archive"});
}

}  // namespace orvs
