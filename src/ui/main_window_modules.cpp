// Module documents: Save block, Save block as, write-back, opening module files.

#include <QAbstractButton>
#include <QAction>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QUndoGroup>
#include <algorithm>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "blocks/module_boundary.hpp"
#include "blocks/module_edit.hpp"
#include "blocks/module_facade.hpp"
#include "canvas/canvas_scene.hpp"
#include "canvas/project_state.hpp"
#include "core/app_state.hpp"
#include "models/pytext.hpp"
#include "models/qt_text.hpp"
#include "storage/library_catalog.hpp"
#include "storage/module_save.hpp"
#include "ui/add_custom_block_dialog.hpp"
#include "ui/dialog_util.hpp"
#include "ui/main_window.hpp"
#include "ui/window_texts.hpp"

namespace orvs {
namespace {

// Turns canvas documents into library modules, writes edited modules back and spreads a changed
// facade to the module's instances in the open projects. A document whose project carries a module
// name is written back directly; another one is asked for a name, checked, copied, written and
// then bound to the new module. Name and question boxes run nested event loops, so the code keeps
// a document's id and title across them and looks the document up again before writing. Errors
// thrown by the storage functions end here in a message box or the log, and the methods report the
// outcome through an empty optional or false.
void warning_box(QWidget* parent, const QString& title, const QString& text) {
    QMessageBox box(QMessageBox::Warning, title, text, QMessageBox::Ok, parent);
    // Error messages and file paths may hold characters such as "<", which Qt's automatic text
    // format could take for markup.
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

// An empty result means an ordinary project. The save, close and tooltip code below choose their
// branch by this test.
std::optional<QString> module_name_of(const OpenProjectDocument& document) {
    const std::optional<std::string> name = library_edit_module_name(document.state->project);
    if (!name) return std::nullopt;
    return to_qstring(*name);
}

// The project name as a suggested module name; a blank or default name suggests nothing.
QString suggested_name_from_project(const Project& project) {
    // Stripped before the comparison, so "  Untitled " also counts as a default name and leaves
    // the dialog field empty.
    const std::string name = py::strip(project.name);
    if (name == DEFAULT_PROJECT_NAME || name == "Untitled") return {};
    return to_qstring(name);
}

}  // namespace

bool MainWindow::_workspace_shown_for_module_save(const QString& title) {
    if (app_state->screen() == Screen::WORKSPACE) return true;
    info_box(this, title, tr_text("dlg_save_block_workspace"));
    return false;
}

std::optional<QString> MainWindow::_ask_module_name(const QString& title, const QString& suggested,
                                                    const QString& hint) {
    // The returned text is not checked here; both callers pass it on to _checked_module_name
    // before using it.
    AddCustomBlockToLibraryDialog dialog(suggested, this, current_language, hint);
    dialog.setWindowTitle(title);
    // The hint wraps onto a second line; the dialog's own height leaves no room for its buttons.
    dialog.resize(dialog.width(), std::max(dialog.height(), dialog.heightForWidth(dialog.width())));
    // An empty optional stands for a cancelled dialog, so callers can tell it from any text the
    // user accepted.
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    return dialog.block_name();
}

// Works on a copy: the module must not be stored with the mark that says "this document edits a
// module", while the open document keeps its own mark.
Project MainWindow::_project_payload_for_module_save(const OpenProjectDocument& document) const {
    Project payload = document.state->project;
    // Only an object can hold the key; any other kind of meta is passed on as it is.
    if (payload.meta.is_object()) payload.meta.erase(MODULE_EDIT_META_KEY);
    return payload;
}

std::optional<QString> MainWindow::_write_module_to_custom(const QString& name,
                                                           const Project& payload,
                                                           const QString& title) {
    try {
        // The callers use the returned text as a path and log its file name. On failure the box is
        // already shown, so they just return.
        return to_qstring(save_module(to_std_string(name), payload, scene->module_store()));
    } catch (const std::exception& error) {
        warning_box(this, title, QString::fromUtf8(error.what()));
        return std::nullopt;
    }
}

// A checked name for a new module, or nothing after a refusal shown in a box.
std::optional<QString> MainWindow::_checked_module_name(const QString& name, const QString& title,
                                                        bool allow_existing_module) {
    QString checked;
    try {
        // The validator returns the name to use, and callers continue with that instead of the
        // typed text. With allow_existing_module false, the name of an existing module is meant to
        // be refused here.
        checked = to_qstring(validate_custom_library_block_name(
            to_std_string(name), scene->module_store(), allow_existing_module));
    } catch (const std::exception& error) {
        warning_box(this, title, QString::fromUtf8(error.what()));
        return std::nullopt;
    }
    // A second, separate check against the custom oblib store. It applies even when
    // allow_existing_module is true, since that flag only concerns modules.
    if (name_exists_in_custom_oblib_store(to_std_string(checked))) {
        warning_box(this, title, tr_text("dlg_save_block_oblib_taken"));
        return std::nullopt;
    }
    return checked;
}

void MainWindow::_on_save_module_block() {
    const QString title = tr_text("dlg_save_block_title");
    if (!_workspace_shown_for_module_save(title)) return;
    const OpenProjectDocument* active = _active_document();
    if (!active) return;
    // A document already tied to a module needs no name: it is written back to that module, and
    // the rest of this method is skipped.
    if (const std::optional<QString> module = module_name_of(*active)) {
        if (_persist_module_library_edit(*active, *module))
            right_panel->refresh_library_block_list();
        return;
    }
    // The name dialog runs its own event loop: the write goes to the document it was asked for.
    const QString doc_id = active->doc_id;
    // Read before the dialog opens, because _document_still_open needs the title at a time when
    // the document itself may be gone.
    const QString doc_title = _document_tree_title(*active);
    const std::optional<QString> entered = _ask_module_name(
        title, suggested_name_from_project(active->state->project), tr_text("dlg_save_block_hint"));
    if (!entered) return;
    // True lets the user pick the name of an existing module, so this path can overwrite one.
    const std::optional<QString> name = _checked_module_name(*entered, title, true);
    if (!name) return;
    // The pointer in active must not be used after the dialogs; the id is resolved again.
    const OpenProjectDocument* document = _document_still_open(doc_id, doc_title);
    if (!document) return;
    const Project payload = _project_payload_for_module_save(*document);
    // Asked before the write, as afterwards the name is present in both cases. It only selects the
    // log message.
    const bool overwriting =
        scene->module_store().name_exists_in_module_store(to_std_string(*name));
    const std::optional<QString> written = _write_module_to_custom(*name, payload, title);
    if (!written) return;
    // Binding follows a successful write, so a failed one leaves the document's path, mark and
    // dirty flag untouched.
    _bind_document_to_saved_module(doc_id, *name);
    right_panel->refresh_library_block_list();
    _refresh_help_panel_tree();
    log_tr(overwriting ? "log_module_overwritten" : "log_module_saved", LogCategory::STATUS,
           {{QStringLiteral("name"), *name},
            {QStringLiteral("filename"), QFileInfo(*written).fileName()}});
}

void MainWindow::_on_save_module_block_as() {
    if (const OpenProjectDocument* active = _active_document())
        _save_module_document_as(active->doc_id);
}

// The id is taken by value: the caller passes the field of an open document, which may vanish
// while the dialog runs.
void MainWindow::_save_module_document_as(QString doc_id) {
    const QString title = tr_text("dlg_save_block_as_title");
    if (!_workspace_shown_for_module_save(title)) return;
    const OpenProjectDocument* start = _document_by_id(doc_id);
    if (!start) return;
    const std::optional<QString> module = module_name_of(*start);
    const QString doc_title = _document_tree_title(*start);
    // For a document editing module "Filter" the dialog proposes "Filter_copy"; an ordinary
    // project proposes its own name, if it has a usable one.
    const QString suggested = module ? *module + QStringLiteral("_copy")
                                     : suggested_name_from_project(start->state->project);
    const std::optional<QString> entered =
        _ask_module_name(title, suggested, tr_text("dlg_save_block_as_hint"));
    if (!entered) return;
    // False refuses existing module names, so this path creates a new module and does not replace
    // one.
    const std::optional<QString> name = _checked_module_name(*entered, title, false);
    if (!name) return;
    const OpenProjectDocument* document = _document_still_open(doc_id, doc_title);
    if (!document) return;
    const Project payload = _project_payload_for_module_save(*document);
    const std::optional<QString> written = _write_module_to_custom(*name, payload, title);
    if (!written) return;
    // Only an ordinary project becomes the editor of the new module. A document that already edits
    // "Filter" stays bound to "Filter" after being saved as "Filter_copy", with its dirty flag
    // unchanged.
    if (!module) _bind_document_to_saved_module(doc_id, *name);
    right_panel->refresh_library_block_list();
    _refresh_help_panel_tree();
    log_tr("log_module_saved_as_new", LogCategory::STATUS,
           {{QStringLiteral("name"), *name},
            {QStringLiteral("filename"), QFileInfo(*written).fileName()}});
}

bool MainWindow::_persist_module_library_edit(const OpenProjectDocument& document,
                                              const QString& module_name) {
    // A copy: the handlers of the changes below may touch the list of open documents.
    const OpenProjectDocument saved = document;
    const std::string name = to_std_string(module_name);
    const ModuleStore& store = scene->module_store();
    try {
        // The write comes first, and everything after it depends on it. If it throws, the document
        // stays dirty and no instance is touched.
        replace_module(name, saved.state->project, store);
    } catch (const std::exception& error) {
        warning_box(this, tr_text("dlg_library_title"), QString::fromUtf8(error.what()));
        return false;
    }
    // The copied document shares its state pointer with the open one, so this clears the flag of
    // the real document.
    saved.state->set_dirty(false);

    std::optional<Json> facade;
    try {
        // Read back from the store after the write, so the instances receive the facade of the
        // module as saved. A failure here is only logged, since the module itself is already
        // written.
        facade = store.load_module_facade(name);
    } catch (const std::exception& error) {
        _file_log(QStringLiteral("Module facade of ") + module_name +
                      QStringLiteral(" could not be read: ") + QString::fromUtf8(error.what()),
                  DiagnosticsLevel::Warning);
    }
    if (facade) {
        // New nodes are collected first and applied afterwards: applying them inside the scan
        // would change the node lists, and perhaps the document list, while they are being walked.
        // If the scan throws, the updates gathered so far are still applied.
        std::vector<std::pair<ProjectState*, Node>> updates;
        try {
            const LookupBatch batch;
            for (const OpenProjectDocument& other : _open_documents) {
                // Documents that are themselves module edits are passed over; only instances in
                // ordinary projects are updated.
                if (library_edit_module_name(other.state->project)) continue;
                for (const Node& node : other.state->project.nodes) {
                    if (resolve_module_name(node, store) != name) continue;
                    updates.emplace_back(other.state,
                                         apply_facade_to_module_instance(node, *facade, store));
                }
            }
        } catch (const std::exception& error) {
            _file_log(QStringLiteral("Module instances of ") + module_name +
                          QStringLiteral(" could not be updated: ") +
                          QString::fromUtf8(error.what()),
                      DiagnosticsLevel::Warning);
        }
        for (const auto& [state, node] : updates) {
            // The project on the canvas is updated through the scene, the others directly in their
            // state, as the scene holds just one project state at a time.
            if (state == scene->project_state())
                scene->apply_node_update(node);
            else
                state->set_node(node);
        }
    }
    _refresh_explorer_tree();
    log_tr("log_module_saved_custom_hint", LogCategory::SYSTEM,
           {{QStringLiteral("name"), module_name}});
    // True means the module was written, even if the facade or the instances could not be updated.
    return true;
}

// True only when a write took place. A null document, a clean one, an ordinary project and a
// failed write all give false.
bool MainWindow::_persist_module_edit_document(const OpenProjectDocument* document) {
    if (!document || !document->state->dirty()) return false;
    const std::optional<QString> module = module_name_of(*document);
    if (!module) return false;
    if (!_persist_module_library_edit(*document, *module)) return false;
    right_panel->refresh_library_block_list();
    return true;
}

// The result answers whether closing may go on, not whether something was saved: a clean document,
// an ordinary project and a discarded edit also give true.
bool MainWindow::_confirm_and_persist_module_edit_on_close(const OpenProjectDocument& open) {
    // A copy: the list of open documents may change while the box is shown.
    const OpenProjectDocument document = open;
    if (!document.state->dirty()) return true;
    const std::optional<QString> module = module_name_of(document);
    if (!module) return true;
    const QString doc_title = _document_tree_title(document);
    QMessageBox box(this);
    box.setIcon(QMessageBox::Question);
    box.setWindowTitle(tr_text("dlg_module_title"));
    box.setTextFormat(Qt::PlainText);
    box.setText(
        fill_window_text(tr_text("dlg_module_save_question"), {{QStringLiteral("lib"), *module}}));
    QPushButton* save = box.addButton(tr_text("exit_save"), QMessageBox::AcceptRole);
    QPushButton* discard =
        box.addButton(tr_text("dlg_module_discard"), QMessageBox::DestructiveRole);
    box.addButton(tr_text("btn_cancel"), QMessageBox::RejectRole);
    box.setDefaultButton(save);
    box.exec();
    const QAbstractButton* clicked = box.clickedButton();
    if (clicked == discard) return true;
    // Cancel, Escape and closing the box all end here and keep the document open.
    if (clicked != save) return false;
    // The box ran its own event loop: the document may have closed meanwhile.
    const OpenProjectDocument* still_open = _document_still_open(document.doc_id, doc_title);
    if (!still_open) return false;
    // A failed write stops the closing too, so the edits are not lost with the document.
    if (!_persist_module_library_edit(*still_open, *module)) return false;
    right_panel->refresh_library_block_list();
    return true;
}

// The project is set before the document is added and shown. The result is looked up by the id
// that adding returned, because the local document is only a copy.
const OpenProjectDocument* MainWindow::_open_module_project_document(const Project& project) {
    OpenProjectDocument document = OpenProjectDocument::create(this);
    document.state->set_project(project);
    return _document_by_id(_add_and_show_document(document));
}

const OpenProjectDocument* MainWindow::_find_open_library_module_doc(
    const QString& module_name) const {
    const QString wanted = strip_qstring(module_name);
    for (const OpenProjectDocument& document : _open_documents) {
        // An empty optional never equals a string, so ordinary projects cannot match, even for a
        // blank name. The result points into _open_documents and must not be kept across changes
        // to that list.
        if (module_name_of(document) == wanted) return &document;
    }
    return nullptr;
}

void MainWindow::_open_morv_file(const QString& path) {
    // Other suffixes are ignored without a message; ".MORV" is accepted as well.
    if (!path.endsWith(QStringLiteral(".morv"), Qt::CaseInsensitive)) return;
    const QFileInfo file(path);
    // isFile is false for a directory as well as for a missing path, so both get the same message.
    if (!file.isFile()) {
        warning_box(this, tr_text("dlg_module_title"),
                    tr_text("dlg_module_file_not_found") + QLatin1Char('\n') + path);
        return;
    }
    _start_morv_load(path, fill_window_text(tr_text("busy_loading_project_named"),
                                            {{QStringLiteral("name"), file.fileName()}}));
}

void MainWindow::_bind_document_to_saved_module(QString doc_id, const QString& module_name) {
    const OpenProjectDocument* document = _document_by_id(doc_id);
    if (!document) return;
    ProjectState* state = document->state;
    attach_library_module_edit_to_project(state->project, to_std_string(module_name));
    // The document now belongs to the library module, so a path to a project file must not remain
    // for it.
    state->file_path.reset();
    state->set_dirty(false);
    // Emitted after the mark, path and dirty flag are set, so that listeners see the finished
    // state.
    emit state->project_changed();
    _refresh_explorer_tree();
    // Tooltips and window title describe the active document; binding one in the background must
    // not change them.
    if (!_is_active_document_id(doc_id)) return;
    _sync_save_actions_for_active_document();
    update_title();
}

// Run again whenever the active document's kind or the language changes. Without an active
// document the ordinary project tips are used.
void MainWindow::_sync_save_actions_for_active_document() {
    const OpenProjectDocument* active = _active_document();
    const bool module = active && module_name_of(*active);
    action_save->setToolTip(tr_text(module ? "tip_save_module" : "tip_save"));
    action_save_as->setToolTip(tr_text(module ? "tip_save_block_as" : "tip_save_as"));
}

}  // namespace orvs
