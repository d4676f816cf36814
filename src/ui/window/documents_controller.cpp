// The open documents, switching and closing them, the explorer's tree, sheets and the title.

#include "ui/window/documents_controller.hpp"

#include <QAbstractButton>
#include <QEventLoop>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QStatusBar>
#include <QTimer>
#include <QUndoGroup>
#include <QUndoStack>
#include <algorithm>
#include <exception>
#include <memory>

#include "blocks/module_edit.hpp"
#include "branding.hpp"
#include "canvas/canvas_scene.hpp"
#include "canvas/canvas_view.hpp"
#include "canvas/project_state.hpp"
#include "core/app_state.hpp"
#include "core/diagnostics.hpp"
#include "core/log_catalogue.hpp"
#include "models/pytext.hpp"
#include "models/qt_text.hpp"
#include "storage/linked_blocks.hpp"
#include "storage/paths.hpp"
#include "ui/busy_overlay.hpp"
#include "ui/dialog_util.hpp"
#include "ui/left_library.hpp"
#include "ui/window/editing_controller.hpp"
#include "ui/window/library_controller.hpp"
#include "ui/window/save_controller.hpp"
#include "ui/window_texts.hpp"

namespace orvs {
namespace {

// Keeps the list of open documents and decides which of them the canvas, undo group, explorer and
// window title show. A switch is queued: _activate_document notes the request, and _run_activation
// applies the latest one on a later turn of the event loop, then runs its follow-up. A document's
// change signals arrive with its id, which the handlers look up again, so a closed document is
// skipped. Tree rebuilds are gathered into one per turn. With no document open, a blank project
// state and an idle undo stack stand in for the document's own.
constexpr int TITLE_NAME_MAX_CHARS = 200;

QString py_strip(const std::string& text) { return to_qstring(py::strip(text)); }

// A trimmed project name that a new project gets in one of the two languages, or no name.
bool is_default_project_name(const QString& trimmed) {
    // The comparison is exact, so the caller must trim first: an untrimmed default name would pass
    // for one the user chose.
    return trimmed.isEmpty() || trimmed == to_qstring(DEFAULT_PROJECT_NAME) ||
           trimmed == to_qstring(DEFAULT_PROJECT_NAME_EN);
}

// False for a missing path as well as an invalid one, so callers may dereference the optional once
// this has returned true.
bool valid_storage_path(const std::optional<QString>& path) {
    return path && is_valid_project_storage_path(path->toStdString());
}

// The name without its last extension, as a path's stem.
QString file_stem(const QString& file_name) {
    const qsizetype dot = file_name.lastIndexOf(QLatin1Char('.'));
    // A leading dot is no extension and a trailing dot has nothing behind it: ".lorv" and "plan."
    // come back whole, while "a.tar.gz" gives "a.tar".
    if (dot <= 0 || dot == file_name.size() - 1) return file_name;
    return file_name.left(dot);
}

// A name as one line of bounded length for the window title: control characters become blanks.
QString title_safe_name(const QString& name) {
    QString line;
    line.reserve(std::min<qsizetype>(name.size(), TITLE_NAME_MAX_CHARS));
    qsizetype characters = 0;
    for (qsizetype i = 0; i < name.size(); ++i) {
        // Checked before the next character is added, so a name of exactly 200 characters stays as
        // it is and one of 201 gets its first 200 and the ellipsis.
        if (characters == TITLE_NAME_MAX_CHARS) return line + QStringLiteral("…");
        const QChar c = name.at(i);
        // A surrogate pair is copied whole and counted as one character, so the cut cannot fall
        // between its halves.
        if (c.isHighSurrogate() && i + 1 < name.size()) {
            line += c;
            line += name.at(++i);
        } else {
            // Line and paragraph separators are not in the control category, so they are tested by
            // themselves; left in, they could break the title's single line.
            const bool control = c.category() == QChar::Other_Control ||
                                 c == QChar::LineSeparator || c == QChar::ParagraphSeparator;
            line += control ? QLatin1Char(' ') : c;
        }
        ++characters;
    }
    return line;
}

// The sheets the meta lists (each trimmed, blank ones dropped; a list holding anything but texts
// counts as none) or else the one stored active sheet or "List_1", and the stored active sheet
// trimmed.
struct StoredSheets {
    // Holds at least one name once stored_sheets has returned; callers take front() without a
    // check.
    QStringList names;
    // May be empty, and may name a sheet that is not in the list; the callers settle which sheet
    // counts as active.
    QString active;
};

StoredSheets stored_sheets(const Json& meta) {
    StoredSheets sheets;
    if (meta.is_object()) {
        const auto listed = meta.find(META_SHEET_NAMES);
        // A single item of another type makes the whole list count as none. The check also has to
        // come before the loop, since get<std::string>() throws on an item that is no string.
        if (listed != meta.end() && listed->is_array() &&
            std::all_of(listed->begin(), listed->end(),
                        [](const Json& item) { return item.is_string(); })) {
            for (const Json& item : *listed) {
                const QString name = py_strip(item.get<std::string>());
                if (!name.isEmpty()) sheets.names.append(name);
            }
        }
        const auto active = meta.find(META_SHEET_NAME);
        if (active != meta.end() && active->is_string())
            sheets.active = py_strip(active->get<std::string>());
    }
    // Reached for missing meta, a rejected list, an empty list and one of blank names alike. With
    // a stored active sheet "Pumps" the result is the one name "Pumps"; without one it is the
    // default sheet.
    if (sheets.names.isEmpty())
        sheets.names.append(sheets.active.isEmpty() ? to_qstring(DEFAULT_SHEET_NAME)
                                                    : sheets.active);
    return sheets;
}

}  // namespace

// The blank workspace state and the idle stack are made in both cases, because project_state() and
// undo_stack() fall back to them whenever no document is open. The first document's change signals
// are not connected here but in load_initial_scene.
DocumentsController::DocumentsController(const WindowContext& context, bool without_blank_document,
                                         QObject* parent)
    : QObject(parent), context_(context) {
    _undo_group = new QUndoGroup(this);
    _empty_workspace_state = new ProjectState(this);
    _empty_workspace_state->new_project(untitled_project_name());
    _idle_undo_stack = new QUndoStack(this);
    if (without_blank_document) return;
    OpenProjectDocument document = OpenProjectDocument::create(this);
    document.state->new_project(untitled_project_name());
    // Remembered so that _close_pristine_initial_document can later drop this document if it is
    // still untouched.
    _initial_document_id = document.doc_id;
    _open_documents.push_back(document);
    _active_document_id = document.doc_id;
    _undo_group->addStack(document.undo_stack);
    _undo_group->setActiveStack(document.undo_stack);
}

void DocumentsController::load_initial_scene() {
    if (!_open_documents.empty())
        _connect_doc_signals(_open_documents.front());
    else
        _load_scene(_empty_workspace_state, _idle_undo_stack);
}

// Gives the blank workspace state when nothing is open, so a caller that must act on a real
// document has to ask _active_document() instead.
ProjectState* DocumentsController::project_state() const {
    const OpenProjectDocument* document = _active_document();
    return document ? document->state : _empty_workspace_state;
}

QUndoStack* DocumentsController::undo_stack() const {
    const OpenProjectDocument* document = _active_document();
    return document ? document->undo_stack : _idle_undo_stack;
}

// The pointer goes into the vector of open documents and is good only until that vector changes.
// Code that runs a dialog or closes a document has to copy the record or look it up again by id.
const OpenProjectDocument* DocumentsController::_active_document() const {
    if (_open_documents.empty()) return nullptr;
    if (_active_document_id) {
        if (const OpenProjectDocument* document = _document_by_id(*_active_document_id))
            return document;
    }
    // Covers the time after the active document was closed, when the stored id still names it: the
    // first open document counts as active, the same one _close_document has queued for
    // activation.
    return &_open_documents.front();
}

const OpenProjectDocument* DocumentsController::_document_by_id(const QString& doc_id) const {
    for (const OpenProjectDocument& document : _open_documents)
        if (document.doc_id == doc_id) return &document;
    return nullptr;
}

// Requests a switch and returns before it has happened. The latest request wins: if A and then B
// are asked for in one turn, A's run finds its serial outdated and does nothing but end its busy
// mark. The follow-up `then` runs only if its own switch was applied; otherwise it is destroyed
// without a call, which _save_document_interactive relies on to stop waiting.
void DocumentsController::_activate_document(const QString& doc_id, std::function<void()> then) {
    const std::uint64_t serial = ++_activation_serial;
    _pending_activation_id = doc_id;
    // A follow-up of an earlier request that has not run yet is dropped here.
    _pending_activation_then = std::move(then);
    // Paired with the end() in _run_activation, which outdated requests reach too, so the begins
    // and ends stay balanced however many requests pile up.
    context_.busy->begin(context_.tr_text("busy_loading_project"), 0);
    // The queued call lets the current event handler finish first, so the scene is not swapped
    // underneath the code that asked for the switch.
    QTimer::singleShot(0, this, [this, serial, doc_id] { _run_activation(serial, doc_id); });
}

void DocumentsController::_run_activation(std::uint64_t serial, const QString& doc_id) {
    std::function<void()> then;
    bool switched = false;
    if (serial == _activation_serial) {
        // Cleared before the switch and the follow-up run, so that code called from them sees no
        // switch pending and may ask for a new one.
        _pending_activation_id.reset();
        then = std::move(_pending_activation_then);
        // A moved-from std::function has an unspecified state, so it is emptied explicitly;
        // otherwise part of the follow-up might live on in the member.
        _pending_activation_then = {};
        // The document may have been closed between the request and this turn; then nothing is
        // switched and the follow-up is dropped.
        if (_document_by_id(doc_id)) {
            try {
                _apply_activate_document(doc_id);
                switched = true;
            } catch (const std::exception& error) {
                append_log_line(std::string("Document switch failed: ") + error.what(),
                                DiagnosticsLevel::Error);
            }
        }
    }
    context_.busy->end();
    // The busy mark has ended by now, so a follow-up can begin its own or open a dialog. Its
    // exceptions are caught here because they must not pass through Qt's event loop.
    if (!switched || !then) return;
    try {
        then();
    } catch (const std::exception& error) {
        append_log_line(std::string("Step after a document switch failed: ") + error.what(),
                        DiagnosticsLevel::Error);
    }
}

void DocumentsController::_apply_activate_document(const QString& doc_id) {
    const OpenProjectDocument* found = _document_by_id(doc_id);
    if (!found) return;
    // A copy, since the calls and the signal below may lead to code that changes the list and
    // would leave `found` dangling.
    const OpenProjectDocument document = *found;
    // Set before the rest: the title, the highlights and listeners of active_document_changed find
    // the document through this id.
    _active_document_id = document.doc_id;
    _undo_group->setActiveStack(document.undo_stack);
    _load_scene(document.state, document.undo_stack);
    _refresh_explorer_tree();
    _sync_explorer_sheet_highlight(doc_id, _active_sheet_for(document.state));
    context_.explorer->project_tree->set_active_project_row_highlight(doc_id);
    context_.editing->on_canvas_selection_changed();
    update_title();
    emit active_document_changed();
}

// Runs `then` at once if the document is active and no switch is pending. With a switch to another
// document pending, the active one is requested anew: that replaces the pending request, which
// would otherwise take the canvas away right after `then`.
void DocumentsController::_after_switch_to(const QString& doc_id, std::function<void()> then) {
    if (!_pending_activation_id && _is_active_document_id(doc_id)) {
        then();
        return;
    }
    _activate_document(doc_id, std::move(then));
}

// Records are migrated before the scene gets the state, so it draws them in their migrated form.
// The sheet comes last, once the scene holds this project's items.
void DocumentsController::_load_scene(ProjectState* state, QUndoStack* stack) {
    state->migrate_loaded_records(*context_.module_store);
    context_.scene->set_project_state(state);
    context_.scene->set_undo_stack(stack);
    context_.scene->reload();
    context_.scene->set_active_sheet_name(_active_sheet_for(state));
}

bool DocumentsController::_is_active_document_id(const QString& doc_id) const {
    const OpenProjectDocument* active = _active_document();
    return active && active->doc_id == doc_id;
}

void DocumentsController::_connect_doc_signals(const OpenProjectDocument& document) {
    // Dropping earlier connections first makes a repeated call harmless; otherwise one change
    // would run the handlers twice.
    _disconnect_doc_signals(document);
    // The handlers capture the id, not the record: the record passed in may be a local copy or
    // move within the vector.
    const QString doc_id = document.doc_id;
    _doc_signal_handlers[doc_id] = {
        connect(document.state, &ProjectState::project_changed, this,
                [this, doc_id] { _on_document_project_changed(doc_id); }),
        connect(document.state, &ProjectState::dirty_changed, this,
                [this, doc_id](bool) { _on_document_dirty_changed(doc_id); }),
        connect(document.state, &ProjectState::records_changed, this,
                [this, doc_id](const ProjectChanges& changes) {
                    _on_document_records_changed(doc_id, changes);
                }),
    };
}

QString DocumentsController::_add_and_show_document(const OpenProjectDocument& document,
                                                    std::function<void()> then) {
    _undo_group->addStack(document.undo_stack);
    // In the list before the activation is requested, because _run_activation skips an id it
    // cannot find. The switch itself is still queued when this method returns the id, so work that
    // needs the document active belongs in `then`.
    _open_documents.push_back(document);
    _connect_doc_signals(document);
    _activate_document(document.doc_id, std::move(then));
    context_.app_state->set_screen(Screen::WORKSPACE);
    emit workspace_shown();
    return document.doc_id;
}

void DocumentsController::_disconnect_doc_signals(const OpenProjectDocument& document) {
    const auto found = _doc_signal_handlers.find(document.doc_id);
    if (found == _doc_signal_handlers.end()) return;
    for (const QMetaObject::Connection& handler : found->second) disconnect(handler);
    _doc_signal_handlers.erase(found);
}

void DocumentsController::_on_document_dirty_changed(const QString& doc_id) {
    const bool active = _is_active_document_id(doc_id);
    if (active) update_title();
    _update_explorer_heading(doc_id);
    if (active) _sync_explorer_sheet_highlight(doc_id, _active_sheet_for(project_state()));
}

void DocumentsController::_on_document_project_changed(const QString& doc_id) {
    _update_explorer_heading(doc_id);
    // A background document gets its heading updated and nothing more; the scene, status bar and
    // title belong to the active one.
    if (!_is_active_document_id(doc_id)) return;
    // Comes before the status message and the title, so both show a name just taken from the file
    // path.
    _sync_project_name_from_file_path(false);
    const QString active_sheet = _active_sheet_for(project_state());
    context_.scene->set_active_sheet_name(active_sheet);
    _sync_explorer_sheet_highlight(doc_id, active_sheet);
    const Project& project = project_state()->project;
    const LogValues values = {{"name", LogArg(project.name)},
                              {"count", LogArg(static_cast<std::int64_t>(project.nodes.size()))}};
    try {
        context_.status->showMessage(
            to_qstring(render_log_template(context_.tr_text("status_project_blocks").toStdString(),
                                           values)),
            3000);
    } catch (const LogFormatError&) {
        // A template whose placeholders do not fit the values is shown unfilled instead of letting
        // the exception out of a signal handler.
        context_.status->showMessage(context_.tr_text("status_project_blocks"), 3000);
    }
    update_title();
}

void DocumentsController::_on_document_records_changed(const QString& doc_id,
                                                       const ProjectChanges& changes) {
    // Chooses between a full rebuild and retitling single rows. A block added, removed or moved to
    // another sheet alters the tree's structure and needs the rebuild; a new title alone is
    // written into its row; a change of other fields, such as a position, leaves the tree alone.
    if (changes.loaded || changes.sheets) return _refresh_explorer_tree();
    const OpenProjectDocument* document = _document_by_id(doc_id);
    if (!document) return;
    ProjectTree* tree = context_.explorer->project_tree;
    for (const RecordChange& change : changes.records) {
        if (change.record != RecordKind::node) continue;
        if (change.change != ChangeKind::changed || change.has(NodeField::sheet))
            return _refresh_explorer_tree();
        if (!change.has(NodeField::title)) continue;
        for (const std::string& id : change.ids) {
            const Node* node = document->state->get_node(id);
            // If the block is gone or the tree has no row for it, the tree is behind the project,
            // and the rebuild brings it level again.
            if (!node || !tree->set_block_title(doc_id, to_qstring(id), to_qstring(node->title)))
                return _refresh_explorer_tree();
        }
    }
}

void DocumentsController::_update_explorer_heading(const QString& doc_id) {
    if (const OpenProjectDocument* document = _document_by_id(doc_id)) {
        context_.explorer->project_tree->set_project_title(doc_id, _document_tree_title(*document),
                                                           document->state->dirty());
    }
}

// The first that applies wins: the library module being edited, the file name of a valid path, the
// project's own name, the untitled text. A project named "Boiler" and saved as "plan.lorv"
// therefore shows as "plan.lorv".
QString DocumentsController::_document_tree_title(const OpenProjectDocument& document) const {
    const Project& project = document.state->project;
    if (const std::optional<std::string> module = library_edit_module_name(project))
        return to_qstring(*module) + QStringLiteral(" (.morv)");
    if (valid_storage_path(document.state->file_path))
        return QFileInfo(*document.state->file_path).fileName();
    const QString name = py_strip(project.name);
    if (!name.isEmpty()) return name;
    return context_.tr_text("untitled_filename");
}

// Lists the stored sheets first, in their order, then sheets that only blocks name, in block
// order. Stored "A", "B" and blocks on "B" and "C" give "A", "B", "C". If the stored active sheet
// is not among them, the first one counts as active.
ProjectSheets DocumentsController::_project_sheets_for(const ProjectState* state) const {
    ProjectSheets sheets;
    if (!state) return sheets;
    StoredSheets stored = stored_sheets(state->project.meta);
    sheets.sheet_names = std::move(stored.names);
    for (const Node& node : state->project.nodes) {
        const QString name = to_qstring(node_sheet_name(node));
        if (!sheets.sheet_names.contains(name)) sheets.sheet_names.append(name);
    }
    sheets.active_sheet =
        sheets.sheet_names.contains(stored.active) ? stored.active : sheets.sheet_names.front();
    return sheets;
}

// The active sheet as _project_sheets_for gives it, without listing every block's sheet: it is
// called on every change of the active document.
QString DocumentsController::_active_sheet_for(const ProjectState* state) const {
    if (!state) return {};
    const StoredSheets stored = stored_sheets(state->project.meta);
    if (stored.names.contains(stored.active)) return stored.active;
    // The stored list lacks the active sheet, but a block may still be on it; the scan stops at
    // the first such block. This and the fallback below must keep matching _project_sheets_for,
    // whose first name is also the first stored one.
    if (!stored.active.isEmpty()) {
        const std::string wanted = stored.active.toStdString();
        for (const Node& node : state->project.nodes)
            if (node_sheet_name(node) == wanted) return stored.active;
    }
    return stored.names.front();
}

ProjectSheets DocumentsController::_project_sheets() const {
    return _project_sheets_for(project_state());
}

// Maps a sheet to the (id, title) pairs of its blocks in project order. A sheet without blocks has
// no key here; it reaches the tree through the sheet names of the snapshot.
QMap<QString, QList<QPair<QString, QString>>> DocumentsController::_nodes_by_sheet_for(
    const ProjectState* state) const {
    QMap<QString, QList<QPair<QString, QString>>> by_sheet;
    if (!state) return by_sheet;
    for (const Node& node : state->project.nodes) {
        by_sheet[to_qstring(node_sheet_name(node))].append(
            {to_qstring(node.id), to_qstring(node.title)});
    }
    return by_sheet;
}

std::vector<ExplorerProjectSnapshot> DocumentsController::_explorer_snapshots() const {
    std::vector<ExplorerProjectSnapshot> snapshots;
    snapshots.reserve(_open_documents.size());
    for (const OpenProjectDocument& document : _open_documents) {
        ExplorerProjectSnapshot snapshot;
        snapshot.doc_id = document.doc_id;
        snapshot.title = _document_tree_title(document);
        snapshot.is_active = _active_document_id && *_active_document_id == document.doc_id;
        snapshot.is_dirty = document.state->dirty();
        snapshot.nodes_by_sheet = _nodes_by_sheet_for(document.state);
        ProjectSheets sheets = _project_sheets_for(document.state);
        snapshot.sheet_names = std::move(sheets.sheet_names);
        snapshot.active_sheet_name = std::move(sheets.active_sheet);
        snapshots.push_back(std::move(snapshot));
    }
    return snapshots;
}

// Every change of any document asks for a rebuild; those of one turn of the event loop share
// one, made at the end of that turn.
void DocumentsController::_refresh_explorer_tree() {
    if (_explorer_refresh_queued) return;
    _explorer_refresh_queued = true;
    QTimer::singleShot(0, this, [this] { _rebuild_explorer_tree_now(); });
}

void DocumentsController::_rebuild_explorer_tree_now() {
    // Cleared before the rebuild, so a change made while the tree is being filled queues another
    // one and is not lost.
    _explorer_refresh_queued = false;
    context_.explorer->update_open_projects_tree(_explorer_snapshots());
}

void DocumentsController::_sync_explorer_sheet_highlight(const QString& doc_id,
                                                         const QString& sheet_name) {
    if (doc_id.isEmpty()) return;
    if (_is_active_document_id(doc_id))
        context_.explorer->project_tree->set_active_sheet_row_highlight(doc_id, sheet_name);
    // Once more on the next turn, after a rebuild of the tree in between; the requests of one
    // turn share that attempt, made for the latest of them.
    const bool queued = _next_turn_sheet_highlight.has_value();
    _next_turn_sheet_highlight = {doc_id, sheet_name};
    if (queued) return;
    QTimer::singleShot(0, this, [this] {
        // Copied out before the reset, which destroys the stored pair. The optional is sure to
        // hold a value: this call is queued only when one is stored, and nothing else here clears
        // it.
        const auto [doc, sheet] = *_next_turn_sheet_highlight;
        _next_turn_sheet_highlight.reset();
        // Asked again because the active document may have changed since the request; a highlight
        // for a background document would be wrong.
        if (_is_active_document_id(doc))
            context_.explorer->project_tree->set_active_sheet_row_highlight(doc, sheet);
    });
}
// Builds the title as change mark, document name, application name and screen, with "*" in front
// of a name such as "plan.lorv" while there are unsaved changes. Off the workspace an invalid file
// path is dropped from the state first, so this call can change the state and write a log line.
void DocumentsController::update_title() {
    ProjectState* state = project_state();
    const QString mark = state && state->dirty() ? QStringLiteral("*") : QString();
    QString name;
    const OpenProjectDocument* active = _active_document();
    if (context_.app_state->screen() == Screen::WORKSPACE && active) {
        name = _document_tree_title(*active);
    } else {
        _scrub_invalid_project_file_path_if_needed();
        name = state && valid_storage_path(state->file_path)
                   ? QFileInfo(*state->file_path).fileName()
                   : context_.tr_text("untitled_filename");
    }
    const char* screen_key = "screen_home";
    if (context_.app_state->screen() == Screen::WORKSPACE) screen_key = "screen_workspace";
    if (context_.app_state->screen() == Screen::ABOUT) screen_key = "screen_about";
    context_.window->setWindowTitle(mark + title_safe_name(name) + QStringLiteral(" - ") +
                                    QString::fromUtf8(APP_DISPLAY_NAME) + QStringLiteral(" [") +
                                    context_.tr_text(screen_key) + QStringLiteral("]"));
}

QString DocumentsController::_project_name_from_path(const QString& path) {
    const QString file_name = QFileInfo(path).fileName();
    QString name;
    // Tried before the plain stem because ".orvs.json" is a double extension: "plan.orvs.json"
    // gives "plan", where file_stem alone would leave "plan.orvs". The match is case-sensitive;
    // other endings lose just their last extension.
    for (const QLatin1String ending : {QLatin1String(".lorv"), QLatin1String(".orvs.json")}) {
        if (file_name.endsWith(ending)) {
            name = file_name.left(file_name.size() - ending.size());
            // A file called just ".lorv" has nothing before its ending, so its whole name is used.
            if (name.isEmpty()) name = file_stem(file_name);
            return strip_qstring(name);
        }
    }
    return strip_qstring(file_stem(file_name));
}

void DocumentsController::_sync_project_name_from_file_path(bool mark_dirty) {
    ProjectState* state = project_state();
    if (!state || !valid_storage_path(state->file_path)) return;
    // A name the user chose stays, whatever the file is called. A project that still has a default
    // name, or none, and lies at "plan.lorv" becomes "plan".
    if (!is_default_project_name(py_strip(state->project.name))) return;
    const QString name = _project_name_from_path(*state->file_path);
    if (!name.isEmpty()) state->set_project_name(name, mark_dirty);
}
// Returns "save", "discard" or nothing; callers must treat nothing as a refusal to go on. exec()
// runs a nested event loop, so documents can close or change before the answer comes.
std::optional<QString> DocumentsController::_prompt_unsaved_changes(const QString& title,
                                                                    const QString& text) {
    QMessageBox box(context_.window);
    box.setIcon(QMessageBox::Question);
    box.setWindowTitle(title);
    // Project names go into the text, and as plain text a name with markup characters is shown
    // literally.
    box.setTextFormat(Qt::PlainText);
    box.setText(text);
    QPushButton* save = box.addButton(context_.tr_text("exit_save"), QMessageBox::AcceptRole);
    QPushButton* discard =
        box.addButton(context_.tr_text("exit_discard"), QMessageBox::DestructiveRole);
    box.addButton(context_.tr_text("btn_cancel"), QMessageBox::RejectRole);
    box.setDefaultButton(save);
    _size_message_box_buttons(&box);
    box.exec();
    const QAbstractButton* clicked = box.clickedButton();
    if (clicked == save) return QStringLiteral("save");
    if (clicked == discard) return QStringLiteral("discard");
    return std::nullopt;
}

// Works on the buttons the box already has, so it must be called after the last addButton. A
// button gets the larger of its size hint and its text width plus the extra: a text of 70 pixels
// with 40 extra and a hint of 90 gives 110.
void DocumentsController::_size_message_box_buttons(QMessageBox* box,
                                                    std::optional<int> extra_width) {
#ifdef Q_OS_LINUX
    const int extra = extra_width.value_or(40);
#else
    const int extra = extra_width.value_or(28);
#endif
    for (QAbstractButton* button : box->buttons()) {
        button->setMinimumWidth(0);
        // Lifts a minimum width that an application style sheet may set, which would otherwise
        // enter the size hint read below.
        button->setStyleSheet(QStringLiteral("min-width: 0px;"));
        const int text_width = button->fontMetrics().horizontalAdvance(button->text()) + extra;
        button->setMinimumWidth(std::max(button->sizeHint().width(), text_width));
    }
}

// True means the document may be closed: it is unchanged, was saved now, or its changes are given
// up. Cancel and a save that did not go through both return false.
bool DocumentsController::_confirm_discard_document(const OpenProjectDocument& document) {
    if (!document.state->dirty()) return true;
    const QString doc_id = document.doc_id;
    const QString text =
        fill_window_text(context_.tr_text("dlg_close_project_text"),
                         {{QStringLiteral("name"), _document_tree_title(document)}});
    const std::optional<QString> answer =
        _prompt_unsaved_changes(context_.tr_text("dlg_close_project_title"), text);
    if (!answer) return false;
    if (*answer == QLatin1String("save")) return _save_document_interactive(doc_id);
    return true;
}

// Shows the document, then saves it to its valid path or through the save-as route. True only if
// the document is still open afterwards and has no unsaved changes. It blocks in nested event
// loops, so the caller must look up its documents again.
bool DocumentsController::_save_document_interactive(const QString& doc_id) {
    if (!_document_by_id(doc_id)) return false;
    // Waits in a nested loop until the switch has been applied, or its follow-up was dropped
    // (a later switch won, or the document closed).
    struct SwitchWait {
        bool switched = false;
        bool over = false;
        QEventLoop* loop = nullptr;
    };
    // Shared with the follow-up, which may be destroyed after this function has returned; a plain
    // local would be gone by then.
    auto wait = std::make_shared<SwitchWait>();
    QEventLoop loop;
    wait->loop = &loop;
    {
        // A token without an object, used for its deleter, which runs when the last copy goes. The
        // follow-up holds a copy, so the wait ends whether the follow-up was run or dropped.
        const std::shared_ptr<void> over(nullptr, [wait](void*) {
            wait->over = true;
            if (wait->loop) wait->loop->quit();
        });
        // The local token ends with this block and leaves the follow-up's copy as the last one;
        // kept alive in this function, it would hold the loop open forever.
        _activate_document(doc_id, [wait, over] { wait->switched = true; });
    }
    // quit() has no effect on a loop that is not running yet, so a wait that is already over must
    // not enter exec().
    if (!wait->over) loop.exec();
    // The loop lives on this stack, so the token's deleter must not find a pointer to it later.
    wait->loop = nullptr;
    if (!wait->switched) return false;

    const OpenProjectDocument* document = _document_by_id(doc_id);
    if (!document) return false;
    if (valid_storage_path(document->state->file_path)) {
        if (!context_.saves->_save_document_to_path(doc_id, *document->state->file_path, true))
            return false;
    } else if (!context_.saves->_save_document_as(doc_id, true)) {
        return false;
    }
    // Looked up again because saving may show dialogs, during which the document can close or be
    // edited.
    document = _document_by_id(doc_id);
    return document && !document->state->dirty();
}

// Closes without any question; callers ask first. When the last document goes, `replace_empty`
// puts a new blank one in its place and shows the start screen; otherwise the window falls back to
// the blank workspace state.
void DocumentsController::_close_document(const QString& doc_id, bool replace_empty) {
    const auto found = std::find_if(
        _open_documents.begin(), _open_documents.end(),
        [&doc_id](const OpenProjectDocument& document) { return document.doc_id == doc_id; });
    if (found == _open_documents.end()) return;
    // A copy made before the erase, since the pointers to the state and the undo stack are still
    // needed afterwards. Whether it was active must also be found out before the list changes.
    const OpenProjectDocument closed = *found;
    const bool was_active = _is_active_document_id(doc_id);
    // Disconnected first, so that nothing the closing does to the state reaches handlers for a
    // document about to leave the list.
    _disconnect_doc_signals(closed);
    _undo_group->removeStack(closed.undo_stack);
    _open_documents.erase(found);
    // The context_.scene lets go of the closed state before it is deleted.
    if (context_.scene->project_state() == closed.state) {
        _empty_workspace_state->new_project(untitled_project_name());
        _load_scene(_empty_workspace_state, _idle_undo_stack);
    }

    if (_open_documents.empty() && replace_empty) {
        OpenProjectDocument document = OpenProjectDocument::create(this);
        document.state->new_project(untitled_project_name());
        _initial_document_id = document.doc_id;
        _open_documents.push_back(document);
        _undo_group->addStack(document.undo_stack);
        _connect_doc_signals(document);
        _active_document_id = document.doc_id;
        _undo_group->setActiveStack(document.undo_stack);
        _load_scene(document.state, document.undo_stack);
        _refresh_explorer_tree();
        context_.app_state->set_screen(Screen::START);
        context_.editing->on_canvas_selection_changed();
        update_title();
        emit active_document_changed();
    } else if (_open_documents.empty()) {
        _detach_to_empty_workspace();
    } else if (was_active) {
        // The switch happens on a later turn; until then the scene shows the blank state loaded
        // above.
        _activate_document(_open_documents.front().doc_id);
    } else {
        _refresh_explorer_tree();
    }
    // Deleted from the event loop and not here, as this call may come from a handler that is still
    // using these objects.
    closed.state->deleteLater();
    closed.undo_stack->deleteLater();
}

// Tells a blank document nobody has touched: no file, no changes, no blocks or links, and a
// default or blank name. Such documents are closed without a question, so anything of the user's
// must make this false.
bool DocumentsController::_is_pristine_blank_document(const OpenProjectDocument& document) const {
    const ProjectState* state = document.state;
    if (state->file_path || state->dirty()) return false;
    if (!state->project.nodes.empty() || !state->project.links.empty()) return false;
    return is_default_project_name(py_strip(state->project.name));
}

QString DocumentsController::untitled_project_name() const {
    return context_.tr_text("untitled_project_name");
}

void DocumentsController::_close_pristine_initial_document() {
    if (!_initial_document_id) return;
    const OpenProjectDocument* initial = _document_by_id(*_initial_document_id);
    // Reset before the check, so the first document is considered once; if it has been used by
    // then, later calls leave it alone.
    _initial_document_id.reset();
    if (!initial || !_is_pristine_blank_document(*initial)) return;
    // Copied because `initial` points into the list that _close_document erases from.
    const QString doc_id = initial->doc_id;
    _close_document(doc_id, false);
}

void DocumentsController::_rename_pristine_blank_documents() {
    const QString name = untitled_project_name();
    for (const OpenProjectDocument& document : _open_documents) {
        if (!_is_pristine_blank_document(document)) continue;
        // A blank name is the user's own: only the other language's default follows.
        if (py_strip(document.state->project.name).isEmpty()) continue;
        // Set without marking the document changed, which would end its pristine state and bring
        // up a save question for an empty project.
        if (to_qstring(document.state->project.name) != name)
            document.state->set_project_name(name, false);
    }
}

void DocumentsController::_remove_pristine_blank_projects_silent() {
    // The ids are gathered first because _close_document erases from the list, which would
    // invalidate a loop running over it.
    QStringList pristine;
    for (const OpenProjectDocument& document : _open_documents)
        if (_is_pristine_blank_document(document)) pristine.append(document.doc_id);
    for (const QString& doc_id : pristine) _close_document(doc_id, false);
}

// The state for no open document: the id is cleared, so _active_document() gives null and the
// blank project and idle stack take over. The signal goes out last, when scene and title already
// agree.
void DocumentsController::_detach_to_empty_workspace() {
    _active_document_id.reset();
    _undo_group->setActiveStack(_idle_undo_stack);
    // The blank project starts without the history of an earlier one.
    _idle_undo_stack->clear();
    _empty_workspace_state->new_project(untitled_project_name());
    _load_scene(_empty_workspace_state, _idle_undo_stack);
    _refresh_explorer_tree();
    context_.editing->on_canvas_selection_changed();
    update_title();
    emit active_document_changed();
}
// Runs `work` at once between the begin and end of the busy mark. An exception ends the mark too
// and is passed on; without that the overlay would stay up after a failure.
void DocumentsController::_with_busy(const QString& message, const std::function<void()>& work,
                                     std::optional<int> delay_ms) {
    context_.busy->begin(message, delay_ms);
    try {
        work();
    } catch (...) {
        context_.busy->end();
        throw;
    }
    context_.busy->end();
}

void DocumentsController::on_explorer_project_selected(const QString& doc_id) {
    if (!_document_by_id(doc_id)) return;
    const OpenProjectDocument* active = _active_document();
    // Compared with where the window is heading. A second click on a document being switched to
    // asks for nothing, which keeps the waiting follow-up; a click on the still active one cancels
    // the pending switch by requesting it back.
    const QString target = _pending_activation_id.value_or(active ? active->doc_id : QString());
    if (doc_id != target) _activate_document(doc_id);
}

void DocumentsController::on_explorer_project_close_requested(const QString& doc_id) {
    const OpenProjectDocument* document = _document_by_id(doc_id);
    if (!document) return;
    // Copies: each question runs a nested event loop, in which the list may change.
    if (library_edit_module_name(document->state->project)) {
        const OpenProjectDocument module_document = *document;
        if (!context_.library->_confirm_and_persist_module_edit_on_close(module_document)) return;
        document = _document_by_id(doc_id);
        if (!document) return;
    }
    const OpenProjectDocument record = *document;
    if (!_confirm_discard_document(record)) return;
    _close_document(doc_id, true);
}

void DocumentsController::on_project_sheet_renamed(const QString& doc_id, const QString& old_name,
                                                   const QString& new_name) {
    const OpenProjectDocument* document = _document_by_id(doc_id);
    if (!document) return;
    document->state->rename_sheet(old_name, new_name, true);
    // A blank or unchanged name renames nothing, so the undo history is kept then.
    if (!new_name.trimmed().isEmpty() && new_name != old_name) _forget_undo_steps(*document);
}

// A sheet renamed or removed is no undo step; the steps before it would put blocks back on a
// sheet that is no longer listed and links between blocks that are gone.
void DocumentsController::_forget_undo_steps(const OpenProjectDocument& document) {
    if (document.undo_stack) document.undo_stack->clear();
}

void DocumentsController::on_add_sheet_requested(const QString& doc_id) {
    const OpenProjectDocument* document = _document_by_id(doc_id);
    if (!document) return;
    document->state->add_new_sheet(true);
    if (_is_active_document_id(doc_id)) emit sheet_shown();
}

void DocumentsController::on_active_sheet_changed(const QString& doc_id,
                                                  const QString& sheet_name) {
    if (!_document_by_id(doc_id)) return;
    // The ids and names are captured by value, since the follow-up may run after this call has
    // returned.
    _after_switch_to(doc_id, [this, doc_id, sheet_name] {
        _with_busy(context_.tr_text("busy_switching_sheet"), [this, doc_id, sheet_name] {
            const OpenProjectDocument* document = _document_by_id(doc_id);
            // Between request and run the document can close or lose its place, and the sheet must
            // not be set on another document's canvas.
            if (!document || !_is_active_document_id(doc_id)) return;
            document->state->set_active_sheet_name(sheet_name, false);
            context_.scene->set_active_sheet_name(sheet_name);
            _sync_explorer_sheet_highlight(doc_id, sheet_name);
            emit sheet_shown();
        });
    });
}

void DocumentsController::on_explorer_sheet_delete_requested(const QString& doc_id,
                                                             const QString& sheet_name) {
    const OpenProjectDocument* document = _document_by_id(doc_id);
    if (!document) return;
    const QString title = context_.tr_text("dlg_delete_sheet_title");
    auto last_sheet_box = [this, &title] {
        info_box(context_.window, title, context_.tr_text("dlg_delete_sheet_last"));
    };
    // Asked before the question, so the user is not made to confirm something that cannot be done.
    // The count includes sheets that only blocks name.
    if (_project_sheets_for(document->state).sheet_names.size() <= 1) {
        last_sheet_box();
        return;
    }
    {
        QMessageBox box(context_.window);
        box.setIcon(QMessageBox::Question);
        box.setWindowTitle(title);
        box.setTextFormat(Qt::PlainText);
        box.setText(fill_window_text(context_.tr_text("dlg_delete_sheet_text"),
                                     {{QStringLiteral("name"), sheet_name}}));
        QPushButton* ok = box.addButton(context_.tr_text("btn_ok"), QMessageBox::AcceptRole);
        QPushButton* cancel =
            box.addButton(context_.tr_text("btn_cancel"), QMessageBox::RejectRole);
        // Enter on the open box leaves the sheet in place; the removal clears the undo history and
        // so cannot be taken back.
        box.setDefaultButton(cancel);
        box.exec();
        if (box.clickedButton() != ok) return;
    }
    // The question ran a nested event loop: the document may have gone meanwhile.
    document = _document_by_id(doc_id);
    if (!document) return;
    ProjectState* state = document->state;
    // The canvas follows the blocks, links and boxes that go, and shows the sheet left active.
    if (!state->remove_sheet(sheet_name, true)) {
        last_sheet_box();
        return;
    }
    _forget_undo_steps(*document);
    _refresh_explorer_tree();
}

void DocumentsController::on_explorer_block_clicked(const QString& doc_id, const QString& node_id) {
    _show_explorer_block(doc_id, node_id, false);
}

void DocumentsController::on_explorer_block_double_clicked(const QString& doc_id,
                                                           const QString& node_id) {
    _show_explorer_block(doc_id, node_id, true);
}

// Brings a block into view from the explorer: switches document if needed, then to the workspace
// screen and the block's sheet, and selects it. A block deleted in the meantime is skipped without
// a message. `fit` adds the view's focus on the block, as a double click asks for.
void DocumentsController::_show_explorer_block(const QString& doc_id, const QString& node_id,
                                               bool fit) {
    if (!_document_by_id(doc_id)) return;
    _after_switch_to(doc_id, [this, doc_id, node_id, fit] {
        _with_busy(context_.tr_text("busy_switching_sheet"), [this, doc_id, node_id, fit] {
            if (!_is_active_document_id(doc_id)) return;
            ProjectState* state = project_state();
            const std::string id = node_id.toStdString();
            const Node* node = state->get_node(id);
            if (!node) return;
            if (context_.app_state->screen() != Screen::WORKSPACE)
                context_.app_state->set_screen(Screen::WORKSPACE);
            // The name is copied out before the state is changed, so it does not depend on `node`
            // staying valid. The sheet has to be shown before the block on it is selected.
            const QString sheet = to_qstring(node_sheet_name(*node));
            state->set_active_sheet_name(sheet, false);
            context_.scene->set_active_sheet_name(sheet);
            _sync_explorer_sheet_highlight(doc_id, sheet);
            {
                // The selection is shown once, when the hold goes.
                const EditingController::SelectionDisplayHold hold(context_.editing);
                context_.scene->select_nodes({id});
                context_.view->setFocus();
            }
            if (fit)
                QTimer::singleShot(0, context_.view,
                                   [view = context_.view, id] { view->focus_on_node(id); });
        });
    });
}

// Turns a document into the editing copy of a library module just saved. The id is taken by value,
// so it stays good whatever the signal handlers below do to the document list.
void DocumentsController::_bind_document_to_saved_module(QString doc_id,
                                                         const QString& module_name) {
    const OpenProjectDocument* document = _document_by_id(doc_id);
    if (!document) return;
    ProjectState* state = document->state;
    attach_library_module_edit_to_project(state->project, to_std_string(module_name));
    // Cleared before project_changed goes out, because its handler would otherwise take a project
    // name from the old path. Without a path, _save_document_interactive uses the save-as route.
    state->file_path.reset();
    state->set_dirty(false);
    // Emitted by hand: the module data was attached to the Project directly, past the state's own
    // setters.
    emit state->project_changed();
    _refresh_explorer_tree();
    if (!_is_active_document_id(doc_id)) return;
    emit active_document_changed();
    update_title();
}

// For use after a step that may have run an event loop. On null the log line about the closed
// document has been written, so the caller just stops.
const OpenProjectDocument* DocumentsController::_document_still_open(QString doc_id,
                                                                     const QString& name) {
    if (const OpenProjectDocument* document = _document_by_id(doc_id)) return document;
    context_.log_tr("log_save_document_closed", LogCategory::SYSTEM,
                    {{QStringLiteral("name"), name}});
    return nullptr;
}

void DocumentsController::_after_document_saved(const QString& doc_id) {
    const bool active = _is_active_document_id(doc_id);
    if (active) {
        _sync_project_name_from_file_path(false);
        update_title();
        emit active_document_changed();
    }
    // Asked for before the highlights, so that the sheet highlight repeated on the next turn lands
    // on the rebuilt tree.
    _refresh_explorer_tree();
    if (active) {
        _sync_explorer_sheet_highlight(doc_id, _project_sheets().active_sheet);
        context_.explorer->project_tree->set_active_project_row_highlight(doc_id);
    }
}

// Works on the active document's state, or on the blank one when none is open. Any further invalid
// path is reset as well, but the log line appears once in this controller's life, since
// update_title may call this often.
void DocumentsController::_scrub_invalid_project_file_path_if_needed() {
    ProjectState* state = project_state();
    if (!state || !state->file_path) return;
    if (is_valid_project_storage_path(state->file_path->toStdString())) return;
    state->file_path.reset();
    if (_invalid_file_path_logged) return;
    _invalid_file_path_logged = true;
    context_.log_tr("log_invalid_file_path_reset", LogCategory::SYSTEM);
}

// Saves one document after another and stops at the first that is not saved. With A, B and C
// changed and B's save cancelled, A is saved, C is not tried and the result is false.
bool DocumentsController::_save_all_dirty_documents_interactive() {
    // Ids instead of records, because a save runs nested event loops in which documents may close;
    // those that did are passed over.
    std::vector<QString> dirty_ids;
    for (const OpenProjectDocument& document : _open_documents)
        if (document.state->dirty()) dirty_ids.push_back(document.doc_id);
    for (const QString& doc_id : dirty_ids) {
        if (!_document_by_id(doc_id)) continue;
        if (!_save_document_interactive(doc_id)) return false;
    }
    return true;
}

}  // namespace orvs
