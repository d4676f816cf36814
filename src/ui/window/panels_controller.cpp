/*
 * Keeps the interface language, the log output, the screens and the three docks in step with the
 * window's menus. A log line is translated and goes to the bottom panel, or to the diagnostics log
 * when the panel cannot take it. A dock is meant to be visible when the workspace is shown and its
 * menu entry is checked, so the entries remember the user's choice across screen changes, and a
 * dock closed by hand is written back to its entry. A language change sets the texts again from
 * the current language, announces itself by signal and then runs the screen handling once more.
 */
#include "ui/window/panels_controller.hpp"

#include <QAction>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDockWidget>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QSettings>
#include <QSignalBlocker>
#include <QStackedWidget>
#include <QTimer>
#include <QToolBar>
#include <QVBoxLayout>
#include <algorithm>

#include "blocks/module_edit.hpp"
#include "branding.hpp"
#include "canvas/canvas_view.hpp"
#include "canvas/project_state.hpp"
#include "core/app_state.hpp"
#include "core/ui_log_i18n.hpp"
#include "core/version.hpp"
#include "models/language.hpp"
#include "models/qt_text.hpp"
#include "ui/block_editor.hpp"
#include "ui/bottom_log.hpp"
#include "ui/left_library.hpp"
#include "ui/qt_translation.hpp"
#include "ui/right_sidebar.hpp"
#include "ui/screens.hpp"
#include "ui/window/editing_controller.hpp"
#include "ui/window/window_chrome.hpp"
#include "ui/window_texts.hpp"

namespace orvs {

namespace {

// The same value as Qt's QWIDGETSIZE_MAX, (1 << 24) - 1; setting it as a maximum lifts an earlier
// limit.
constexpr int NO_SIZE_LIMIT = 16777215;

// Plain text format keeps "<" or "&" in a text from being read as markup. The label has no parent
// until a layout takes it, so the caller must add it to one.
QLabel* about_label(const QString& text, const QString& style) {
    auto* label = new QLabel(text);
    label->setTextFormat(Qt::PlainText);
    label->setStyleSheet(style);
    return label;
}

}  // namespace

const QString& VERSION_TEXT() {
    // Formatted on the first call and kept until the program ends, which is what makes returning a
    // reference possible.
    static const QString text = to_qstring(format_app_version_display());
    return text;
}

PanelsController::PanelsController(const WindowContext& context, QString language,
                                   std::function<void()> restore_default_layout, QObject* parent)
    : QObject(parent),
      current_language(std::move(language)),
      context_(context),
      restore_default_layout_(std::move(restore_default_layout)) {
    // Qt's own texts follow the stored language from the start, before any box can open.
    apply_qt_translation(current_language);
}

QString PanelsController::tr_text(std::string_view key) const {
    // The language is looked up at the moment of the call. A widget keeps the text it was given,
    // so a text set elsewhere has to be set again in apply_language or by a listener of
    // language_changed.
    return window_text(current_language.toStdString(), key);
}

// ---- the log facade ----

void PanelsController::log(const QString& text, std::optional<LogCategory> category) {
    // Translated before the output is chosen, so the panel and the diagnostics log get the same
    // wording.
    const QString line = _localize_log_message(text);
    BottomLogPanel* bottom_log = context_.chrome->bottom_log;
    // During shutdown the panel is passed over even if it still exists.
    if (_application_closing || bottom_log == nullptr) {
        append_log_line(to_std_string(line), DiagnosticsLevel::Info);
        return;
    }
    // An exception from the panel must not reach the code that merely wanted to log; the line goes
    // to the diagnostics log instead.
    try {
        bottom_log->log(line, category);
    } catch (...) {
        append_log_line(to_std_string(line), DiagnosticsLevel::Info);
    }
}

void PanelsController::log_tr(std::string_view key, std::optional<LogCategory> category,
                              const QVariantMap& values) {
    // The values are put into the text of the current language first; log() then runs its own line
    // translation over the result.
    log(fill_window_text(tr_text(key), values), category);
}

void PanelsController::_scene_log(const QString& message, const QVariantMap& values) {
    // The annotation tools' traces are for the developer: the diagnostics log, not the user's.
    if (message.startsWith(QStringLiteral("annotation: "))) {
        _file_log(fill_window_text(message, values), DiagnosticsLevel::Debug);
        return;
    }
    // The prefix decides how the message is read: "log_..." is the key of a window text, anything
    // else is the text itself. Both take their values the same way.
    if (message.startsWith(QStringLiteral("log_"))) {
        log_tr(to_std_string(message), LogCategory::SYSTEM, values);
    } else {
        log(fill_window_text(message, values), LogCategory::SYSTEM);
    }
}

void PanelsController::_file_log(const QString& message, DiagnosticsLevel level) {
    append_log_line(to_std_string(message), level);
}

void PanelsController::log_status(const QString& text) { log(text, LogCategory::STATUS); }

void PanelsController::_log_discovery_system(const QString& text) {
    log(text, LogCategory::SYSTEM);
}

QString PanelsController::_localize_log_message(const QString& text) const {
    return to_qstring(translate_log_line(language_from_setting(to_std_string(current_language)),
                                         to_std_string(text)));
}

// ---- screens, docks, lock, About ----

void PanelsController::on_screen_changed(const QString& value) {
    const WindowChrome& ui = *context_.chrome;
    const Screen screen = screen_from_value(value);
    // This default serves the start screen, whose case does not set a key.
    const char* mode_key = "mode_home";
    switch (screen) {
        case Screen::START:
            // Sent before the page is switched, so directly connected listeners can prepare the
            // start screen while it is not yet in front.
            emit start_screen_shown();
            ui.stack->setCurrentWidget(ui.start_screen);
            set_workspace_docks_visible(false);
            break;
        case Screen::WORKSPACE:
            ui.stack->setCurrentWidget(context_.view);
            set_workspace_docks_visible(true);
            mode_key = "mode_workspace";
            break;
        case Screen::ABOUT:
            ui.stack->setCurrentWidget(ui.about_screen);
            set_workspace_docks_visible(false);
            mode_key = "mode_about";
            break;
    }
    ui.mode_status->setText(tr_text(mode_key));
    context_.documents->update_title();
}

// Must know the same panel names as _panel_action_for: set_workspace_docks_visible uses both
// answers without testing them. An unknown name gives null.
QDockWidget* PanelsController::_dock_for_panel(const QString& panel) const {
    const WindowChrome& ui = *context_.chrome;
    if (panel == QLatin1String("left")) return ui.left_dock;
    if (panel == QLatin1String("right")) return ui.right_dock;
    if (panel == QLatin1String("bottom")) return ui.bottom_dock;
    return nullptr;
}

QAction* PanelsController::_panel_action_for(const QString& panel) const {
    const WindowChrome& ui = *context_.chrome;
    if (panel == QLatin1String("left")) return ui.panel_action_project;
    if (panel == QLatin1String("right")) return ui.panel_action_props;
    if (panel == QLatin1String("bottom")) return ui.panel_action_logs;
    return nullptr;
}

void PanelsController::set_workspace_docks_visible(bool visible) {
    const WindowChrome& ui = *context_.chrome;
    // The docks are made before their menu entries: both must be there.
    if (!ui.left_dock || !ui.right_dock || !ui.bottom_dock || !ui.panel_action_project ||
        !ui.panel_action_props || !ui.panel_action_logs)
        return;
    for (const char* panel : {"left", "right", "bottom"}) {
        const QString name = QString::fromLatin1(panel);
        // With the logs entry unchecked, showing the workspace gives true && false and the bottom
        // dock stays hidden. Off the workspace the docks hide but the entries keep their checks,
        // so coming back restores the same set.
        _dock_for_panel(name)->setVisible(visible && _panel_action_for(name)->isChecked());
    }
}

void PanelsController::_show_logs_panel_once() {
    QAction* entry = context_.chrome->panel_action_logs;
    // An entry already checked returns without using up the one time.
    if (_logs_panel_shown_for_work || !entry || entry->isChecked()) return;
    // Set only when this call opens the panel; if the user closes it afterwards, later calls leave
    // it closed.
    _logs_panel_shown_for_work = true;
    entry->setChecked(true);
}

void PanelsController::_set_panel_visible(const QString& panel, bool visible) {
    if (QDockWidget* dock = _dock_for_panel(panel)) dock->setVisible(visible);
}

void PanelsController::_sync_panel_menu_from_left_dock(bool visible) {
    _schedule_panel_menu_sync_from_dock(QStringLiteral("left"), visible);
}

void PanelsController::_sync_panel_menu_from_right_dock(bool visible) {
    _schedule_panel_menu_sync_from_dock(QStringLiteral("right"), visible);
}

void PanelsController::_sync_panel_menu_from_bottom_dock(bool visible) {
    _schedule_panel_menu_sync_from_dock(QStringLiteral("bottom"), visible);
}

void PanelsController::_schedule_panel_menu_sync_from_dock(const QString& panel, bool visible) {
    QAction* entry = _panel_action_for(panel);
    // Off the workspace the docks are hidden by the screen change, which says nothing about what
    // the user wants.
    if (!entry || context_.app_state->screen() != Screen::WORKSPACE) return;
    // A dock becoming visible needs no second look, so its entry is checked at once; only hiding
    // is ambiguous and has to wait.
    if (visible) {
        entry->setChecked(true);
        return;
    }
    // Leaving the workspace or minimising hides the docks too; only a dock that stays hidden on
    // the shown workspace was closed by the user.
    QTimer::singleShot(0, this, [this, panel] {
        // Dock, screen and window state are read afresh, because the turn in between may have
        // changed them. If the dock was hidden and shown again meanwhile, the entry stays checked.
        QDockWidget* dock = _dock_for_panel(panel);
        if (context_.app_state->screen() != Screen::WORKSPACE || context_.window->isMinimized() ||
            dock->isVisible())
            return;
        // From here on set_workspace_docks_visible keeps this dock hidden until its entry is
        // checked again.
        _panel_action_for(panel)->setChecked(false);
    });
}

// The logs entry is left as it is, so the bottom dock appears only if it was already wanted.
void PanelsController::_present_workspace_panels() {
    const WindowChrome& ui = *context_.chrome;
    ui.panel_action_project->setChecked(true);
    ui.panel_action_props->setChecked(true);
    // Needed even with both entries checked before: setChecked with an unchanged value emits no
    // toggled signal, so nothing would show the docks.
    set_workspace_docks_visible(true);
}

void PanelsController::_schedule_fit_workspace_canvas() {
    // With the view as context the timer drops the call if the view is destroyed first, so the
    // captured pointer is not used after that. Scheduled together with the centring below, which
    // waits 50 ms, this fit at 100 ms comes second.
    QTimer::singleShot(100, context_.view, [view = context_.view] { view->fit_nodes_in_view(); });
}

void PanelsController::_schedule_center_canvas_on_sheet() {
    QTimer::singleShot(50, context_.view,
                       [view = context_.view] { view->center_content_in_view(); });
}

void PanelsController::return_from_about() {
    // The project's content decides, not the screen the user came from: with no blocks on the
    // canvas, leaving About leads to the start screen even from the workspace.
    const bool has_blocks = !context_.documents->project_state()->project.nodes.empty();
    context_.app_state->set_screen(has_blocks ? Screen::WORKSPACE : Screen::START);
}

void PanelsController::set_panels_locked(bool locked) {
    const WindowChrome& ui = *context_.chrome;
    _panels_locked = locked;
    // Closing stays possible in both states; the lock takes away moving, floating and growing.
    QDockWidget::DockWidgetFeatures features = QDockWidget::DockWidgetClosable;
    if (locked) {
        // The current size becomes the upper limit, but not below a floor. A left dock 300 wide is
        // capped at 300, one 180 wide at max(220, 180) = 220. Shrinking is not limited here.
        ui.left_dock->setMaximumWidth(std::max(220, ui.left_dock->width()));
        ui.right_dock->setMaximumWidth(std::max(280, ui.right_dock->width()));
        ui.bottom_dock->setMaximumHeight(std::max(180, ui.bottom_dock->height()));
    } else {
        // The limits set while locked would otherwise remain and the docks could not be widened
        // again.
        ui.left_dock->setMaximumWidth(NO_SIZE_LIMIT);
        ui.right_dock->setMaximumWidth(NO_SIZE_LIMIT);
        ui.bottom_dock->setMaximumHeight(NO_SIZE_LIMIT);
        features |= QDockWidget::DockWidgetMovable | QDockWidget::DockWidgetFloatable;
    }
    for (QDockWidget* dock : {ui.left_dock, ui.right_dock, ui.bottom_dock})
        dock->setFeatures(features);
    _sync_panel_lock_actions();
    log_tr(locked ? "log_panels_locked" : "log_panels_unlocked", LogCategory::SYSTEM);
}

// Checks the entry that matches the state and does not uncheck the other one here.
void PanelsController::_sync_panel_lock_actions() {
    const WindowChrome& ui = *context_.chrome;
    (_panels_locked ? ui.menu_lock_panels : ui.menu_unlock_panels)->setChecked(true);
}

void PanelsController::reset_panel_layout() {
    const WindowChrome& ui = *context_.chrome;
    // The layout comes first; the entries, the visibility and the lock are then brought in line
    // with it.
    restore_default_layout_();
    for (QAction* entry : {ui.panel_action_project, ui.panel_action_logs, ui.panel_action_props}) {
        // Blocked so that listeners of an entry do not act on a half-updated set; the docks are
        // shown or hidden in one go after the loop.
        const QSignalBlocker quiet(entry);
        entry->setChecked(true);
    }
    // The default layout shows all three docks; off the workspace they stay hidden.
    set_workspace_docks_visible(context_.app_state->screen() == Screen::WORKSPACE);
    // Also removes the size limits of a locked layout. It logs a line of its own, so a reset
    // writes two lines.
    set_panels_locked(false);
    log_tr("log_layout_reset", LogCategory::SYSTEM);
}

void PanelsController::show_about_dialog() {
    // The dialog lives on the stack until exec returns. The labels, the layout and the buttons
    // belong to it and are deleted with it, which is why they are made with new and not deleted
    // here.
    QDialog dialog(context_.window);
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
    // Must follow the escaping: the other way round the inserted "<br>" would itself be escaped
    // and appear as text.
    body.replace(QLatin1Char('\n'), QStringLiteral("<br>"));
    auto* description =
        new QLabel(QStringLiteral("<div style=\"line-height: 135%;\">%1</div>").arg(body));
    description->setTextFormat(Qt::RichText);
    description->setStyleSheet(QStringLiteral("font-size: 12px; color: #C9D5EB;"));
    description->setWordWrap(true);
    layout->addWidget(description);
    layout->addStretch(1);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, &dialog);
    // Without this the Ok button would not close the dialog, since the button box only emits
    // accepted.
    connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    layout->addWidget(buttons);
    dialog.exec();
}

// The menus, actions, docks and panels are used without a null check, so the window must be fully
// built before this is called.
void PanelsController::apply_language(const QString& language) {
    const WindowChrome& ui = *context_.chrome;
    // Just two values can result: "en" stays, and anything else, an empty or unknown setting
    // included, becomes "ru".
    current_language =
        language == QLatin1String("en") ? QStringLiteral("en") : QStringLiteral("ru");
    context_.settings->setValue(QStringLiteral("ui_language"), current_language);
    // Comes after the member is set and before the signal further down, so listeners find Qt's own
    // texts already switched.
    apply_qt_translation(current_language);

    const std::pair<QMenu*, const char*> menus[] = {
        {ui.menu_file, "menu_file"},
        {ui.menu_run, "menu_run"},
        {ui.menu_view, "menu_view"},
        {ui.menu_language, "menu_language"},
        {ui.menu_help, "menu_help"},
        {ui.menu_panels, "menu_panels"},
        {ui.recent_projects_menu, "menu_recent_submenu"},
    };
    for (const auto& [menu, key] : menus) menu->setTitle(tr_text(key));

    const std::pair<QAction*, const char*> entries[] = {
        {ui.menu_debug_keep_alive, "menu_debug_keep_alive"},
        {ui.action_new, "menu_new_project"},
        {ui.action_open, "menu_open"},
        {ui.action_save, "menu_save"},
        {ui.action_save_as, "menu_save_as"},
        {ui.menu_save_block, "menu_save_block"},
        {ui.menu_save_block_as, "menu_save_block_as"},
        {ui.menu_home, "menu_home_full"},
        {ui.menu_workspace, "menu_workspace_full"},
        {ui.menu_about, "menu_about"},
        {ui.menu_help_action, "menu_help_page"},
        {ui.panel_action_project, "panel_project"},
        {ui.panel_action_logs, "panel_logs"},
        {ui.panel_action_props, "panel_props"},
        {ui.menu_lock_panels, "lock_panels"},
        {ui.menu_unlock_panels, "unlock_panels"},
        {ui.menu_reset_panels, "reset_panel_layout"},
    };
    for (const auto& [action, key] : entries) action->setText(tr_text(key));

    ui.left_dock->setWindowTitle(tr_text("dock_project"));
    ui.bottom_dock->setWindowTitle(tr_text("dock_logs"));
    ui.right_dock->setWindowTitle(tr_text("dock_props"));
    ui.toolbar->setWindowTitle(tr_text("toolbar_title"));

    const std::pair<QAction*, const char*> texts[] = {
        {ui._undo_action, "undo"}, {ui._redo_action, "redo"}, {ui.action_run, "run"},
        {ui.action_stop, "stop"},  {ui.action_test, "test"},
    };
    for (const auto& [action, key] : texts) action->setText(tr_text(key));
    const std::pair<QAction*, const char*> tips[] = {
        {ui._undo_action, "tip_undo"},
        {ui._redo_action, "tip_redo"},
        {ui.action_new, "tip_new"},
        {ui.action_open, "tip_open"},
        {ui.action_save, "tip_save"},
        {ui.action_save_as, "tip_save_as"},
        {ui.action_run, "tip_run"},
        {ui.action_stop, "tip_stop"},
        {ui.action_test, "tip_test"},
        {ui.action_annotate_rect, "tip_annotate_rect"},
        {ui.action_annotate_text, "tip_annotate_text"},
    };
    // The save entries get their project tips here, whatever document is active.
    for (const auto& [action, key] : tips) action->setToolTip(tr_text(key));
    // Has to come after the loop, which would otherwise overwrite the module tips with the project
    // ones.
    _sync_save_actions_for_active_document();

    // A neutral text; the selection handler is called near the end, so whatever it reports comes
    // after this and is not overwritten.
    ui.selection_status->setText(tr_text("selection_none"));

    (current_language == QLatin1String("en") ? ui.menu_language_en : ui.menu_language_ru)
        ->setChecked(true);
    _sync_panel_lock_actions();

    context_.sidebar->set_language(current_language.toStdString());
    context_.explorer->set_language(current_language);

    ui.bottom_log->set_filter_labels(tr_text("log_filter_menu"), tr_text("log_filter_clear_tip"),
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
    ui.bottom_log->set_copy_labels(tr_text("log_copy_ctx"), tr_text("log_copy_all_ctx"));
    // The text box is found by type anywhere below the panel; if there is none, just the
    // placeholder is skipped.
    if (auto* box = ui.bottom_log->findChild<QPlainTextEdit*>()) {
        box->setPlaceholderText(tr_text("log_placeholder"));
    }

    // Follows the explorer's own language switch above, so the refresh runs with the new language
    // in place.
    context_.documents->_refresh_explorer_tree();

    ui.start_screen->set_language(tr_text("start_btn_create"), tr_text("start_btn_open"),
                                  tr_text("start_btn_about"), tr_text("start_recent_title"));
    ui.about_screen->set_language(tr_text("about_page_title"), tr_text("about_page_body"),
                                  tr_text("about_page_back"));

    QMap<QString, QString> context_labels;
    // The labels are built from the shared table, so a row added there gets its text here without
    // another change.
    for (const ContextMenuText& row : context_menu_builtin_texts()) {
        context_labels.insert(QString::fromLatin1(row.key), tr_text(row.key));
    }
    context_.view->set_context_menu_labels(context_labels);

    // The help panel, the linked-blocks dialog, the open link inject dialogs and the Recent
    // projects menu take the new texts here.
    emit language_changed(current_language);

    // The screen has not changed, but this sets the mode text in the new language. It also applies
    // dock visibility again and, on the start screen, emits start_screen_shown once more.
    on_screen_changed(screen_value(context_.app_state->screen()));
    context_.editing->on_canvas_selection_changed();
    context_.documents->update_title();
}

void PanelsController::_sync_save_actions_for_active_document() {
    const WindowChrome& ui = *context_.chrome;
    const OpenProjectDocument* active = context_.documents->_active_document();
    // Without an active document the test stops before the state is read, and the project tips are
    // used.
    const bool module = active && library_edit_module_name(active->state->project);
    ui.action_save->setToolTip(tr_text(module ? "tip_save_module" : "tip_save"));
    ui.action_save_as->setToolTip(tr_text(module ? "tip_save_block_as" : "tip_save_as"));
}

}  // namespace orvs
