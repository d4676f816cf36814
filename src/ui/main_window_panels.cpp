// Screens, the docks and the Panels menu, the panel lock and the layout reset, the About dialog
// and the language switch.

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDockWidget>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QSettings>
#include <QSignalBlocker>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTimer>
#include <QToolBar>
#include <QVBoxLayout>
#include <algorithm>

#include "branding.hpp"
#include "canvas/canvas_scene.hpp"
#include "canvas/canvas_view.hpp"
#include "canvas/project_state.hpp"
#include "ui/block_editor.hpp"
#include "ui/bottom_log.hpp"
#include "ui/main_window.hpp"
#include "ui/screens.hpp"
#include "ui/window/documents_controller.hpp"
#include "ui/window/editing_controller.hpp"
#include "ui/window/help_controller.hpp"
#include "ui/window/links_controller.hpp"
#include "ui/window/search_controller.hpp"
#include "ui/window_help.hpp"

namespace orvs {

namespace {

// Switches between the start, workspace and about screens and keeps docks, menu marks and texts in
// step with them. Dock visibility follows from two things: the workspace must be shown and the
// panel's menu entry must be checked. The marks hold the user's choice while the docks are hidden
// on other screens, so changes of a dock flow back into them only on the workspace. Locking and
// layout reset act on the same three docks. A language switch fetches the texts again and then
// replays the screen, selection and title updates that build their own.
constexpr int NO_SIZE_LIMIT = 16777215;

// The label has no parent yet; adding it to the dialog's layout hands it over to the dialog, which
// deletes it.
QLabel* about_label(const QString& text, const QString& style) {
    auto* label = new QLabel(text);
    label->setTextFormat(Qt::PlainText);
    label->setStyleSheet(style);
    return label;
}

}  // namespace

// Also called by apply_language with the unchanged screen, so it must stay harmless when repeated.
void MainWindow::on_screen_changed(const QString& value) {
    const Screen screen = screen_from_value(value);
    const char* mode_key = "mode_home";
    switch (screen) {
        case Screen::START:
            // The list is refilled before the start screen comes up, so projects opened meanwhile
            // are already in it.
            _refresh_start_screen_recent_projects();
            stack->setCurrentWidget(start_screen);
            set_workspace_docks_visible(false);
            break;
        case Screen::WORKSPACE:
            stack->setCurrentWidget(canvas);
            set_workspace_docks_visible(true);
            mode_key = "mode_workspace";
            break;
        case Screen::ABOUT:
            stack->setCurrentWidget(about_screen);
            set_workspace_docks_visible(false);
            mode_key = "mode_about";
            break;
    }
    mode_status->setText(tr_text(mode_key));
    _documents->update_title();
}

// The names "left", "right" and "bottom" are the shared keys for docks and menu entries; any other
// name gives null.
QDockWidget* MainWindow::_dock_for_panel(const QString& panel) const {
    if (panel == QLatin1String("left")) return left_dock;
    if (panel == QLatin1String("right")) return right_dock;
    if (panel == QLatin1String("bottom")) return bottom_dock;
    return nullptr;
}

// Must accept the same names as _dock_for_panel, because set_workspace_docks_visible uses both
// results without a null check.
QAction* MainWindow::_panel_action_for(const QString& panel) const {
    if (panel == QLatin1String("left")) return panel_action_project;
    if (panel == QLatin1String("right")) return panel_action_props;
    if (panel == QLatin1String("bottom")) return panel_action_logs;
    return nullptr;
}

void MainWindow::set_workspace_docks_visible(bool visible) {
    // Does nothing until all three docks exist.
    if (!left_dock || !right_dock || !bottom_dock) return;
    for (const char* panel : {"left", "right", "bottom"}) {
        const QString name = QString::fromLatin1(panel);
        // On the workspace with the logs entry unchecked, true && false keeps the bottom dock
        // hidden while the other two follow their own marks. With visible false all three are
        // hidden, and the marks stay as they are.
        _dock_for_panel(name)->setVisible(visible && _panel_action_for(name)->isChecked());
    }
}

void MainWindow::_set_panel_visible(const QString& panel, bool visible) {
    if (QDockWidget* dock = _dock_for_panel(panel)) dock->setVisible(visible);
}

// The flag alone does not tell which dock changed, so each dock has a small method that adds its
// name.
void MainWindow::_sync_panel_menu_from_left_dock(bool visible) {
    _schedule_panel_menu_sync_from_dock(QStringLiteral("left"), visible);
}

void MainWindow::_sync_panel_menu_from_right_dock(bool visible) {
    _schedule_panel_menu_sync_from_dock(QStringLiteral("right"), visible);
}

void MainWindow::_sync_panel_menu_from_bottom_dock(bool visible) {
    _schedule_panel_menu_sync_from_dock(QStringLiteral("bottom"), visible);
}

void MainWindow::_schedule_panel_menu_sync_from_dock(const QString& panel, bool visible) {
    QAction* entry = _panel_action_for(panel);
    // Changes off the workspace are ignored; otherwise moving to the start screen would clear the
    // marks and the docks would not come back.
    if (!entry || app_state->screen() != Screen::WORKSPACE) return;
    if (visible) {
        // A shown dock is certain and marked at once; a hidden one is judged later, below.
        entry->setChecked(true);
        return;
    }
    // Leaving the workspace or minimising hides the docks too; only a dock that stays hidden on
    // the shown workspace was closed by the user.
    QTimer::singleShot(0, this, [this, panel] {
        QDockWidget* dock = _dock_for_panel(panel);
        if (app_state->screen() != Screen::WORKSPACE || isMinimized() || dock->isVisible()) return;
        _panel_action_for(panel)->setChecked(false);
    });
}

// The logs entry is left alone, so the bottom dock appears only if it was already checked.
void MainWindow::_present_workspace_panels() {
    panel_action_project->setChecked(true);
    panel_action_props->setChecked(true);
    set_workspace_docks_visible(true);
}

void MainWindow::_schedule_fit_workspace_canvas() {
    // Runs from the event loop about 100 ms later, after layout events already queued. With the
    // canvas as context object, the timer is dropped if the canvas is destroyed first.
    QTimer::singleShot(100, canvas, [view = canvas] { view->fit_nodes_in_view(); });
}

void MainWindow::_schedule_center_canvas_on_sheet() {
    // Has a shorter delay than the fit above: if both are scheduled together, centring runs first
    // and the fit has the last word.
    QTimer::singleShot(50, canvas, [view = canvas] { view->center_content_in_view(); });
}

// The target depends on the project, not on the screen About was opened from: with no nodes it is
// the start screen.
void MainWindow::return_from_about() {
    const bool has_blocks = !project_state()->project.nodes.empty();
    app_state->set_screen(has_blocks ? Screen::WORKSPACE : Screen::START);
}

void MainWindow::set_panels_locked(bool locked) {
    _panels_locked = locked;
    // Closing stays possible in both states; locking only takes away moving and floating.
    QDockWidget::DockWidgetFeatures features = QDockWidget::DockWidgetClosable;
    if (locked) {
        // The present size becomes the upper limit, but not below a floor: a left dock 300 wide is
        // capped at 300, one 150 wide at 220. Only growth is limited.
        left_dock->setMaximumWidth(std::max(220, left_dock->width()));
        right_dock->setMaximumWidth(std::max(280, right_dock->width()));
        bottom_dock->setMaximumHeight(std::max(180, bottom_dock->height()));
    } else {
        // This is Qt's default maximum widget size, so setting it lifts the cap that locking put
        // on the dock.
        left_dock->setMaximumWidth(NO_SIZE_LIMIT);
        right_dock->setMaximumWidth(NO_SIZE_LIMIT);
        bottom_dock->setMaximumHeight(NO_SIZE_LIMIT);
        features |= QDockWidget::DockWidgetMovable | QDockWidget::DockWidgetFloatable;
    }
    for (QDockWidget* dock : {left_dock, right_dock, bottom_dock}) dock->setFeatures(features);
    _sync_panel_lock_actions();
    log_tr(locked ? "log_panels_locked" : "log_panels_unlocked", LogCategory::SYSTEM);
}

// Only marks the entry that fits _panels_locked; the other entry is not touched here.
void MainWindow::_sync_panel_lock_actions() {
    (_panels_locked ? menu_lock_panels : menu_unlock_panels)->setChecked(true);
}

void MainWindow::reset_panel_layout() {
    // The saved state goes first, and the steps after it settle sizes, marks, visibility and lock,
    // which it could otherwise disturb.
    restoreState(_default_layout_state);
    _apply_initial_layout();
    for (QAction* entry : {panel_action_project, panel_action_logs, panel_action_props}) {
        // Blocks the entry's signals for this one pass, so that checking it does not show a dock
        // by itself; visibility is set once for all three below.
        const QSignalBlocker quiet(entry);
        entry->setChecked(true);
    }
    // The default layout shows all three docks; off the workspace they stay hidden.
    set_workspace_docks_visible(app_state->screen() == Screen::WORKSPACE);
    // Unlocking last removes any size caps left by an earlier lock and restores moving and
    // floating.
    set_panels_locked(false);
    log_tr("log_layout_reset", LogCategory::SYSTEM);
}

// The dialog lives on the stack and exec blocks until it is closed; its child widgets are deleted
// with it.
void MainWindow::show_about_dialog() {
    QDialog dialog(this);
    dialog.setWindowTitle(tr_text("dlg_about_modal_title"));
    dialog.setModal(true);
    dialog.resize(520, 280);
    auto* layout = new QVBoxLayout(&dialog);
    layout->setContentsMargins(22, 18, 22, 18);
    layout->setSpacing(10);
    layout->addWidget(
        about_label(tr_text("dlg_about_modal_header"),
                    QStringLiteral("font-size: 30px; font-weight: 700; color: #E5ECFA;")));
    layout->addWidget(about_label(QString::fromUtf8(APP_SUBTITLE),
                                  QStringLiteral("font-size: 13px; color: #97A7C3;")));
    layout->addSpacing(8);
    // The version text comes from the build information files.
    layout->addWidget(about_label(QStringLiteral("Version ") + VERSION_TEXT(),
                                  QStringLiteral("font-size: 12px; color: #C9D5EB;")));
    // Line height needs rich text; the body is the window's own text, escaped all the same.
    QString body = tr_text("dlg_about_modal_body").toHtmlEscaped();
    // Comes after the escaping, or the inserted tags would be escaped too: "a<b", a line break and
    // "c" become "a&lt;b<br>c".
    body.replace(QLatin1Char('\n'), QStringLiteral("<br>"));
    auto* description =
        new QLabel(QStringLiteral("<div style=\"line-height: 135%;\">%1</div>").arg(body));
    description->setTextFormat(Qt::RichText);
    description->setStyleSheet(QStringLiteral("font-size: 12px; color: #C9D5EB;"));
    description->setWordWrap(true);
    layout->addWidget(description);
    // The stretch takes up the spare height and keeps the button at the bottom.
    layout->addStretch(1);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, &dialog);
    connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    layout->addWidget(buttons);
    dialog.exec();
}

void MainWindow::apply_language(const QString& language) {
    // Any value other than "en" selects Russian, so "de" is stored as "ru". This must precede the
    // text lookups below, which are to give the new language.
    current_language =
        language == QLatin1String("en") ? QStringLiteral("en") : QStringLiteral("ru");
    settings->setValue(QStringLiteral("ui_language"), current_language);

    const std::pair<QMenu*, const char*> menus[] = {
        {menu_file, "menu_file"},
        {menu_run, "menu_run"},
        {menu_view, "menu_view"},
        {menu_language, "menu_language"},
        {menu_help, "menu_help"},
        {menu_panels, "menu_panels"},
        {recent_projects_menu, "menu_recent_submenu"},
    };
    // The menus and actions in these tables are used without a null check, so all of them must be
    // built before this method runs.
    for (const auto& [menu, key] : menus) menu->setTitle(tr_text(key));

    const std::pair<QAction*, const char*> entries[] = {
        {menu_debug_keep_alive, "menu_debug_keep_alive"},
        {action_new, "menu_new_project"},
        {action_open, "menu_open"},
        {action_save, "menu_save"},
        {action_save_as, "menu_save_as"},
        {menu_save_block, "menu_save_block"},
        {menu_save_block_as, "menu_save_block_as"},
        {menu_home, "menu_home_full"},
        {menu_workspace, "menu_workspace_full"},
        {menu_about, "menu_about"},
        {menu_help_action, "menu_help_page"},
        {panel_action_project, "panel_project"},
        {panel_action_logs, "panel_logs"},
        {panel_action_props, "panel_props"},
        {menu_lock_panels, "lock_panels"},
        {menu_unlock_panels, "unlock_panels"},
        {menu_reset_panels, "reset_panel_layout"},
    };
    for (const auto& [action, key] : entries) action->setText(tr_text(key));

    left_dock->setWindowTitle(tr_text("dock_project"));
    bottom_dock->setWindowTitle(tr_text("dock_logs"));
    right_dock->setWindowTitle(tr_text("dock_props"));
    toolbar->setWindowTitle(tr_text("toolbar_title"));

    const std::pair<QAction*, const char*> texts[] = {
        {_undo_action, "undo"}, {_redo_action, "redo"}, {action_run, "run"},
        {action_stop, "stop"},  {action_test, "test"},
    };
    for (const auto& [action, key] : texts) action->setText(tr_text(key));
    const std::pair<QAction*, const char*> tips[] = {
        {_undo_action, "tip_undo"},
        {_redo_action, "tip_redo"},
        {action_new, "tip_new"},
        {action_open, "tip_open"},
        {action_save, "tip_save"},
        {action_save_as, "tip_save_as"},
        {action_run, "tip_run"},
        {action_stop, "tip_stop"},
        {action_test, "tip_test"},
        {action_annotate_rect, "tip_annotate_rect"},
        {action_annotate_text, "tip_annotate_text"},
    };
    for (const auto& [action, key] : tips) action->setToolTip(tr_text(key));
    // Must follow the tips table, which has just given both save actions their project texts. If
    // the active document edits a module, "tip_save" is replaced by "tip_save_module" here.
    _sync_save_actions_for_active_document();

    // A neutral text for now; the selection handler near the end runs for the current selection.
    selection_status->setText(tr_text("selection_none"));

    (current_language == QLatin1String("en") ? menu_language_en : menu_language_ru)
        ->setChecked(true);
    _sync_panel_lock_actions();

    right_panel->set_language(current_language.toStdString());
    _help->set_language(current_language);
    left_panel->set_language(current_language);

    // Labels and tooltips are two separate lists over the same categories; a category added to one
    // belongs in the other as well.
    bottom_log->set_filter_labels(tr_text("log_filter_menu"), tr_text("log_filter_clear_tip"),
                                  {{LogCategory::USER_PORTS, tr_text("log_cat_user_ports")},
                                   {LogCategory::CONNECTION, tr_text("log_cat_connection")},
                                   {LogCategory::BLOCK_CODE, tr_text("log_cat_block_code")},
                                   {LogCategory::SYSTEM, tr_text("log_cat_system")}},
                                  tr_text("log_filter_clear_ctx"),
                                  tr_text("log_filter_menu_tooltip"),
                                  {{LogCategory::USER_PORTS, tr_text("log_tip_user_ports")},
                                   {LogCategory::CONNECTION, tr_text("log_tip_connection")},
                                   {LogCategory::BLOCK_CODE, tr_text("log_tip_block_code")},
                                   {LogCategory::SYSTEM, tr_text("log_tip_system")}});
    // The text box is found by its type inside the log panel, and the placeholder is skipped if
    // there is none.
    if (auto* box = bottom_log->findChild<QPlainTextEdit*>()) {
        box->setPlaceholderText(tr_text("log_placeholder"));
    }

    _documents->_refresh_explorer_tree();

    start_screen->set_language(tr_text("start_btn_create"), tr_text("start_btn_open"),
                               tr_text("start_btn_about"), tr_text("start_recent_title"));
    about_screen->set_language(tr_text("about_page_title"), tr_text("about_page_body"),
                               tr_text("about_page_back"));

    QMap<QString, QString> context_labels;
    for (const ContextMenuText& row : context_menu_builtin_texts()) {
        // The row's key serves both as the menu's identifier and as the key of its text.
        context_labels.insert(QString::fromLatin1(row.key), tr_text(row.key));
    }
    canvas->set_context_menu_labels(context_labels);

    // The linked-blocks dialog and the open link inject dialogs take the new texts here.
    _search->_refresh_linked_blocks_dialog();
    _links->_relabel_link_inject_dialogs();

    // This rebuilds the menu and also refills the start screen's list, so the placeholder for an
    // empty list changes language in both places.
    refresh_recent_projects_menu();

    // The screen has not changed; the call is there to write the mode text in the new language.
    on_screen_changed(screen_value(app_state->screen()));
    _editing->on_canvas_selection_changed();
    _documents->update_title();
}

}  // namespace orvs
