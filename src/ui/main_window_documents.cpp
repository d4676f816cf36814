// Open documents, activation, explorer snapshots, title, sheets and the annotation tools.

#include <QAbstractButton>
#include <QAction>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QResizeEvent>
#include <QShowEvent>
#include <QSignalBlocker>
#include <QStatusBar>
#include <QTimer>
#include <QUndoGroup>
#include <QUndoStack>
#include <algorithm>

#include "blocks/module_edit.hpp"
#include "branding.hpp"
#include "canvas/canvas_scene.hpp"
#include "canvas/canvas_view.hpp"
#include "canvas/project_state.hpp"
#include "core/log_catalogue.hpp"
#include "models/pytext.hpp"
#include "models/qt_text.hpp"
#include "storage/paths.hpp"
#include "ui/busy_overlay.hpp"
#include "ui/main_window.hpp"

namespace orvs {
namespace {

constexpr int TITLE_NAME_MAX_CHARS = 200;

QString py_strip(const std::string& text) { return to_qstring(py::strip(text)); }

bool valid_storage_path(const std::optional<QString>& path) {
    return path && is_valid_project_storage_path(path->toStdString());
}

// The name without its last extension, as a path's stem.
QString file_stem(const QString& file_name) {
    const qsizetype dot = file_name.lastIndexOf(QLatin1Char('.'));
    if (dot <= 0 || dot == file_name.size() - 1) return file_name;
    return file_name.left(dot);
}

// A name as one line of bounded length for the window title: control characters become blanks.
QString title_safe_name(const QString& name) {
    QString line;
    line.reserve(std::min<qsizetype>(name.size(), TITLE_NAME_MAX_CHARS));
    qsizetype characters = 0;
    for (qsizetype i = 0; i < name.size(); ++i) {
        if (characters == TITLE_NAME_MAX_CHARS) return line + QStringLiteral("…");
        const QChar c = name.at(i);
        if (c.isHighSurrogate() && i + 1 < name.size()) {
            line += c;
            line += name.at(++i);
        } else {
            const bool control = c.category() == QChar::Other_Control ||
                                 c == QChar::LineSeparator || c == QChar::ParagraphSeparator;
            line += control ? QLatin1Char(' ') : c;
        }
        ++characters;
    }
    return line;
}

}  // namespace

ProjectState* MainWindow::project_state() const {
    const OpenProjectDocument* document = _active_document();
    return document ? document->state : _empty_workspace_state;
}

QUndoStack* MainWindow::undo_stack() const {
    const OpenProjectDocument* document = _active_document();
    return document ? document->undo_stack : _idle_undo_stack;
}

const OpenProjectDocument* MainWindow::_active_document() const {
    if (_open_documents.empty()) return nullptr;
    if (_active_document_id) {
        if (const OpenProjectDocument* document = _document_by_id(*_active_document_id))
            return document;
    }
    return &_open_documents.front();
}

const OpenProjectDocument* MainWindow::_document_by_id(const QString& doc_id) const {
    for (const OpenProjectDocument& document : _open_documents)
        if (document.doc_id == doc_id) return &document;
    return nullptr;
}

void MainWindow::_activate_document(const QString&, std::function<void()>) {}
void MainWindow::_apply_activate_document(const QString&) {}

bool MainWindow::_is_active_document_id(const QString& doc_id) const {
    const OpenProjectDocument* active = _active_document();
    return active && active->doc_id == doc_id;
}

void MainWindow::_connect_doc_signals(const OpenProjectDocument& document) {
    _disconnect_doc_signals(document);
    const QString doc_id = document.doc_id;
    const QMetaObject::Connection project_handler =
        connect(document.state, &ProjectState::project_changed, this,
                [this, doc_id] { _on_document_project_changed(doc_id); });
    const QMetaObject::Connection dirty_handler =
        connect(document.state, &ProjectState::dirty_changed, this,
                [this, doc_id](bool) { _on_document_dirty_changed(doc_id); });
    _doc_signal_handlers[doc_id] = {project_handler, dirty_handler};
}

void MainWindow::_disconnect_doc_signals(const OpenProjectDocument& document) {
    const auto found = _doc_signal_handlers.find(document.doc_id);
    if (found == _doc_signal_handlers.end()) return;
    disconnect(found->second.first);
    disconnect(found->second.second);
    _doc_signal_handlers.erase(found);
}

void MainWindow::_on_document_dirty_changed(const QString& doc_id) {
    const bool active = _is_active_document_id(doc_id);
    if (active) update_title();
    _refresh_explorer_tree();
    if (active) _sync_explorer_sheet_highlight(doc_id, _project_sheets().active_sheet);
}

void MainWindow::_on_document_project_changed(const QString& doc_id) {
    _refresh_explorer_tree();
    if (!_is_active_document_id(doc_id)) return;
    _sync_project_name_from_file_path(false);
    const QString active_sheet = _project_sheets().active_sheet;
    scene->set_active_sheet_name(active_sheet);
    _sync_explorer_sheet_highlight(doc_id, active_sheet);
    on_canvas_selection_changed();
    const Project& project = project_state()->project;
    const LogValues values = {{"name", LogArg(project.name)},
                              {"count", LogArg(static_cast<std::int64_t>(project.nodes.size()))}};
    try {
        status->showMessage(
            to_qstring(render_log_template(tr_text("status_project_blocks").toStdString(), values)),
            3000);
    } catch (const LogFormatError&) {
        status->showMessage(tr_text("status_project_blocks"), 3000);
    }
    update_title();
}

QString MainWindow::_document_tree_title(const OpenProjectDocument& document) const {
    const Project& project = document.state->project;
    if (const std::optional<std::string> module = library_edit_module_name(project))
        return to_qstring(*module) + QStringLiteral(" (.morv)");
    if (valid_storage_path(document.state->file_path))
        return QFileInfo(*document.state->file_path).fileName();
    const QString name = py_strip(project.name);
    if (!name.isEmpty()) return name;
    return tr_text("untitled_filename");
}

ProjectSheets MainWindow::_project_sheets_for(const ProjectState* state) const {
    ProjectSheets sheets;
    if (!state) return sheets;
    const Project& project = state->project;
    const Json& meta = project.meta;
    auto listed = [&sheets](const QString& name) { return sheets.sheet_names.contains(name); };
    if (meta.is_object()) {
        const auto stored = meta.find("sheet_names");
        if (stored != meta.end() && stored->is_array() &&
            std::all_of(stored->begin(), stored->end(),
                        [](const Json& item) { return item.is_string(); })) {
            for (const Json& item : *stored) {
                const QString name = py_strip(item.get<std::string>());
                if (!name.isEmpty()) sheets.sheet_names.append(name);
            }
        }
    }
    QString meta_active;
    if (meta.is_object()) {
        const auto active = meta.find("sheet_name");
        if (active != meta.end() && active->is_string())
            meta_active = py_strip(active->get<std::string>());
    }
    if (sheets.sheet_names.isEmpty())
        sheets.sheet_names.append(meta_active.isEmpty() ? QStringLiteral("List_1") : meta_active);
    for (const Node& node : project.nodes) {
        QString name = py_strip(node.sheet_name);
        if (name.isEmpty()) name = QStringLiteral("List_1");
        if (!listed(name)) sheets.sheet_names.append(name);
    }
    sheets.active_sheet = listed(meta_active) ? meta_active : sheets.sheet_names.front();
    return sheets;
}
ProjectSheets MainWindow::_project_sheets() const { return _project_sheets_for(project_state()); }
QMap<QString, QList<QPair<QString, QString>>> MainWindow::_nodes_by_sheet_for(
    const ProjectState*) const {
    return {};
}
std::vector<ExplorerProjectSnapshot> MainWindow::_explorer_snapshots() const { return {}; }
void MainWindow::_refresh_explorer_tree() {}
void MainWindow::_sync_explorer_sheet_highlight(const QString&, const QString&) {}
void MainWindow::update_title() {
    ProjectState* state = project_state();
    const QString mark = state && state->dirty() ? QStringLiteral("*") : QString();
    QString name;
    const OpenProjectDocument* active = _active_document();
    if (app_state->screen() == Screen::WORKSPACE && active) {
        name = _document_tree_title(*active);
    } else {
        _scrub_invalid_project_file_path_if_needed();
        name = state && valid_storage_path(state->file_path)
                   ? QFileInfo(*state->file_path).fileName()
                   : tr_text("untitled_filename");
    }
    const char* screen_key = "screen_home";
    if (app_state->screen() == Screen::WORKSPACE) screen_key = "screen_workspace";
    if (app_state->screen() == Screen::ABOUT) screen_key = "screen_about";
    setWindowTitle(mark + title_safe_name(name) + QStringLiteral(" - ") +
                   QString::fromUtf8(APP_DISPLAY_NAME) + QStringLiteral(" [") +
                   tr_text(screen_key) + QStringLiteral("]"));
}

QString MainWindow::_project_name_from_path(const QString& path) {
    const QString file_name = QFileInfo(path).fileName();
    QString name;
    for (const QLatin1String ending : {QLatin1String(".lorv"), QLatin1String(".orvs.json")}) {
        if (file_name.endsWith(ending)) {
            name = file_name.left(file_name.size() - ending.size());
            if (name.isEmpty()) name = file_stem(file_name);
            return strip_qstring(name);
        }
    }
    return strip_qstring(file_stem(file_name));
}

void MainWindow::_sync_project_name_from_file_path(bool mark_dirty) {
    ProjectState* state = project_state();
    if (!state || !valid_storage_path(state->file_path)) return;
    const QString current = py_strip(state->project.name);
    if (!current.isEmpty() && current != to_qstring(DEFAULT_PROJECT_NAME)) return;
    const QString name = _project_name_from_path(*state->file_path);
    if (!name.isEmpty()) state->set_project_name(name, mark_dirty);
}
std::optional<QString> MainWindow::_prompt_unsaved_changes(const QString& title,
                                                           const QString& text) {
    QMessageBox box(this);
    box.setIcon(QMessageBox::Question);
    box.setWindowTitle(title);
    box.setTextFormat(Qt::PlainText);
    box.setText(text);
    QPushButton* save = box.addButton(tr_text("exit_save"), QMessageBox::AcceptRole);
    QPushButton* discard = box.addButton(tr_text("exit_discard"), QMessageBox::DestructiveRole);
    box.addButton(tr_text("btn_cancel"), QMessageBox::RejectRole);
    box.setDefaultButton(save);
    _size_message_box_buttons(&box);
    box.exec();
    const QAbstractButton* clicked = box.clickedButton();
    if (clicked == save) return QStringLiteral("save");
    if (clicked == discard) return QStringLiteral("discard");
    return std::nullopt;
}

void MainWindow::_size_message_box_buttons(QMessageBox* box, std::optional<int> extra_width) {
#ifdef Q_OS_LINUX
    const int extra = extra_width.value_or(40);
#else
    const int extra = extra_width.value_or(28);
#endif
    for (QAbstractButton* button : box->buttons()) {
        button->setMinimumWidth(0);
        button->setStyleSheet(QStringLiteral("min-width: 0px;"));
        const int text_width = button->fontMetrics().horizontalAdvance(button->text()) + extra;
        button->setMinimumWidth(std::max(button->sizeHint().width(), text_width));
    }
}
bool MainWindow::_confirm_discard_document(const OpenProjectDocument&) { return false; }
bool MainWindow::_save_document_interactive(const QString&) { return false; }
void MainWindow::_close_document(const QString&, bool) {}
bool MainWindow::_is_pristine_blank_document(const OpenProjectDocument&) const { return false; }
void MainWindow::_remove_pristine_blank_projects_silent() {}
void MainWindow::_detach_to_empty_workspace() {}
void MainWindow::_with_busy(const QString& message, const std::function<void()>& work,
                            std::optional<int> delay_ms) {
    _busy->begin(message, delay_ms);
    try {
        work();
    } catch (...) {
        _busy->end();
        throw;
    }
    _busy->end();
}

void MainWindow::on_explorer_project_selected(const QString&) {}
void MainWindow::on_explorer_project_close_requested(const QString&) {}
void MainWindow::on_project_sheet_renamed(const QString&, const QString&, const QString&) {}
void MainWindow::on_add_sheet_requested(const QString&) {}
void MainWindow::on_active_sheet_changed(const QString&, const QString&) {}
void MainWindow::on_explorer_sheet_delete_requested(const QString&, const QString&) {}
void MainWindow::on_explorer_block_clicked(const QString&, const QString&) {}
void MainWindow::on_explorer_block_double_clicked(const QString&, const QString&) {}
void MainWindow::_open_project_search() {}
void MainWindow::_run_project_search(const SearchCriteria&) {}
void MainWindow::_on_project_search_result_activated(const QString&) {}
void MainWindow::_on_linked_block_activated(const QString&) {}
void MainWindow::_show_linked_blocks(const std::string&) {}
void MainWindow::_on_annotate_rect_triggered(bool checked) {
    annotation_debug_log(QStringLiteral("toolbar rect triggered checked=") +
                         (checked ? QStringLiteral("True") : QStringLiteral("False")));
    _start_annotation_tool(checked, QStringLiteral("rect"), action_annotate_text,
                           "status_annotate_rect");
}

void MainWindow::_on_annotate_text_triggered(bool checked) {
    _start_annotation_tool(checked, QStringLiteral("text"), action_annotate_rect,
                           "status_annotate_text");
}

void MainWindow::_start_annotation_tool(bool checked, const QString& mode, QAction* other,
                                        const char* status_key) {
    if (!checked) {
        canvas->set_annotation_mode(QString());
        return;
    }
    if (other) {
        const QSignalBlocker blocker(other);
        other->setChecked(false);
    }
    canvas->set_annotation_mode(mode);
    status->showMessage(tr_text(status_key), 5000);
    QTimer::singleShot(0, canvas, [view = canvas] { view->setFocus(); });
}

void MainWindow::_on_annotation_exited() {
    for (QAction* action : {action_annotate_rect, action_annotate_text}) {
        if (!action) continue;
        const QSignalBlocker blocker(action);
        action->setChecked(false);
    }
    canvas->_apply_annotation_cursor(false);
}

void MainWindow::_on_application_state_changed(Qt::ApplicationState state) {
    if (state != Qt::ApplicationActive || app_state->screen() != Screen::WORKSPACE) return;
    if (project_state()->project.nodes.size() <
        static_cast<std::size_t>(_ACTIVATE_BUSY_NODE_THRESHOLD))
        return;
    _with_busy(
        tr_text("busy_please_wait"), [this] { canvas->viewport()->repaint(); }, 0);
}

void MainWindow::resizeEvent(QResizeEvent* event) {
    QMainWindow::resizeEvent(event);
    if (_busy_overlay) _busy_overlay->sync_geometry();
}

void MainWindow::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    if (_busy_overlay) _busy_overlay->sync_geometry();
}

}  // namespace orvs
