// The window's chrome: the menu bar, the main toolbar, the three docks, the application-wide
// function keys and the initial dock sizes.

#include <QActionGroup>
#include <QDockWidget>
#include <QKeySequence>
#include <QMenu>
#include <QMenuBar>
#include <QSettings>
#include <QShortcut>
#include <QToolBar>
#include <QUndoGroup>
#include <functional>
#include <utility>

#include "canvas/annotation_icons.hpp"
#include "core/app_state.hpp"
#include "ui/bottom_log.hpp"
#include "ui/main_window.hpp"
#include "ui/window/device_operations_controller.hpp"
#include "ui/window/documents_controller.hpp"
#include "ui/window/editing_controller.hpp"
#include "ui/window/help_controller.hpp"
#include "ui/window/library_controller.hpp"
#include "ui/window/open_controller.hpp"
#include "ui/window/panels_controller.hpp"
#include "ui/window/run_controller.hpp"
#include "ui/window/save_controller.hpp"

namespace orvs {

namespace {

// Builds the menu bar, docks, toolbar and function keys and connects them to the window's
// controllers and the application state. setup_menu has to run before setup_toolbar, which puts
// the File menu's own actions on the toolbar. Controllers serve as connection contexts, so they
// must exist before these methods run, and setup_docks likewise expects the dock and panel objects
// to be there already. Panel entries and docks are linked both ways: a menu check shows or hides a
// dock, and a dock's visibility change is reported back to the menu.
constexpr int NO_SIZE_LIMIT = 16777215;

// The platform's keys of a standard action; where it gives none (Save As on Linux desktops),
// the key users know from other programs, as the shortcuts page lists it.
QList<QKeySequence> standard_keys(QKeySequence::StandardKey key) {
    // A platform can bind several sequences to one action, and all of them are kept. The switch is
    // reached only when the list is empty, as for SaveAs without a platform key, which then gets
    // Ctrl+Shift+S.
    QList<QKeySequence> keys = QKeySequence::keyBindings(key);
    if (!keys.isEmpty()) return keys;
    switch (key) {
        case QKeySequence::New:
            return {QKeySequence(Qt::CTRL | Qt::Key_N)};
        case QKeySequence::Open:
            return {QKeySequence(Qt::CTRL | Qt::Key_O)};
        case QKeySequence::Save:
            return {QKeySequence(Qt::CTRL | Qt::Key_S)};
        case QKeySequence::SaveAs:
            return {QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_S)};
        // Any other standard key without a platform binding gets an empty list, so its action ends
        // up with no shortcut.
        default:
            return {};
    }
}

QAction* add_entry(QMenu* menu, const QString& text, QKeySequence::StandardKey key) {
    QAction* action = menu->addAction(text);
    // UnknownKey marks an entry that has no shortcut, such as the two for saving a block.
    if (key != QKeySequence::UnknownKey) action->setShortcuts(standard_keys(key));
    return action;
}

// The check is set before the caller connects toggled, so the starting state does not run the show
// or hide handler.
QAction* add_panel_entry(QMenu* menu, const QString& text, bool checked) {
    QAction* action = menu->addAction(text);
    action->setCheckable(true);
    action->setChecked(checked);
    return action;
}

}  // namespace

void MainWindow::setup_menu() {
    auto* bar = new QMenuBar(this);
    setMenuBar(bar);

    menu_file = bar->addMenu(_panels->tr_text("menu_file"));
    action_new = add_entry(menu_file, _panels->tr_text("menu_new_project"), QKeySequence::New);
    // The controller is passed as the context object, so Qt drops the connection when it is
    // destroyed. The lambda also discards the checked flag that triggered carries.
    connect(action_new, &QAction::triggered, _opens, [this] { _opens->new_project(); });
    action_open = add_entry(menu_file, _panels->tr_text("menu_open"), QKeySequence::Open);
    connect(action_open, &QAction::triggered, _opens, [this] { _opens->open_project_dialog(); });
    action_save = add_entry(menu_file, _panels->tr_text("menu_save"), QKeySequence::Save);
    connect(action_save, &QAction::triggered, _saves, [this] { _saves->save_project(); });
    action_save_as = add_entry(menu_file, _panels->tr_text("menu_save_as"), QKeySequence::SaveAs);
    connect(action_save_as, &QAction::triggered, _saves, [this] { _saves->save_project_as(); });
    menu_save_block =
        add_entry(menu_file, _panels->tr_text("menu_save_block"), QKeySequence::UnknownKey);
    connect(menu_save_block, &QAction::triggered, _library,
            [this] { _library->_on_save_module_block(); });
    menu_save_block_as =
        add_entry(menu_file, _panels->tr_text("menu_save_block_as"), QKeySequence::UnknownKey);
    connect(menu_save_block_as, &QAction::triggered, _library,
            [this] { _library->_on_save_module_block_as(); });
    recent_projects_menu = menu_file->addMenu(_panels->tr_text("menu_recent_submenu"));
    // Filling comes after the submenu has been created, since the controller needs a menu to put
    // the entries in.
    _opens->refresh_recent_projects_menu();

    menu_run = bar->addMenu(_panels->tr_text("menu_run"));
    menu_debug_keep_alive = menu_run->addAction(_panels->tr_text("menu_debug_keep_alive"));
    menu_debug_keep_alive->setCheckable(true);
    // The saved value is applied before toggled is connected, so restoring it is not taken for a
    // user's change. A missing setting counts as on.
    menu_debug_keep_alive->setChecked(
        settings->value(QStringLiteral("debug_keep_alive_on_finish"), true).toBool());
    connect(menu_debug_keep_alive, &QAction::toggled, this,
            [this](bool on) { _runs->_on_debug_keep_alive_toggled(on); });

    menu_view = bar->addMenu(_panels->tr_text("menu_view"));
    menu_home = menu_view->addAction(_panels->tr_text("menu_home_full"));
    connect(menu_home, &QAction::triggered, this, [this] { app_state->set_screen(Screen::START); });
    menu_workspace = menu_view->addAction(_panels->tr_text("menu_workspace_full"));
    connect(menu_workspace, &QAction::triggered, this,
            [this] { app_state->set_screen(Screen::WORKSPACE); });
    menu_panels = menu_view->addMenu(_panels->tr_text("menu_panels"));
    // The starting checks match the docks: project and properties are shown, while logs is off
    // because setup_docks hides the bottom dock.
    panel_action_project = add_panel_entry(menu_panels, _panels->tr_text("panel_project"), true);
    panel_action_logs = add_panel_entry(menu_panels, _panels->tr_text("panel_logs"), false);
    panel_action_props = add_panel_entry(menu_panels, _panels->tr_text("panel_props"), true);
    const std::pair<QAction*, const char*> panel_entries[] = {{panel_action_project, "left"},
                                                              {panel_action_logs, "bottom"},
                                                              {panel_action_props, "right"}};
    for (const auto& [entry, panel] : panel_entries) {
        // toggled fires for clicks and for changes of the check made by code, so a check altered
        // by dock synchronisation reaches _set_panel_visible too. The panel name is captured as a
        // QString copy, because the loop variable is gone by the time the handler runs.
        connect(entry, &QAction::toggled, this,
                [this, panel = QString::fromLatin1(panel)](bool on) {
                    _panels->_set_panel_visible(panel, on);
                });
    }
    menu_view->addSeparator();
    view_lock_group = new QActionGroup(this);
    // Lock and unlock are two checkable entries of which one at most is checked. Neither is
    // checked here, so the group starts with no choice shown.
    view_lock_group->setExclusive(true);
    menu_lock_panels = menu_view->addAction(_panels->tr_text("lock_panels"));
    menu_unlock_panels = menu_view->addAction(_panels->tr_text("unlock_panels"));
    for (QAction* entry : {menu_lock_panels, menu_unlock_panels}) {
        entry->setCheckable(true);
        view_lock_group->addAction(entry);
    }
    // triggered reacts to the user only. With toggled, checking one entry would also signal the
    // other being unchecked, and setting the check from code would call set_panels_locked again.
    connect(menu_lock_panels, &QAction::triggered, _panels,
            [this] { _panels->set_panels_locked(true); });
    connect(menu_unlock_panels, &QAction::triggered, _panels,
            [this] { _panels->set_panels_locked(false); });
    menu_reset_panels = menu_view->addAction(_panels->tr_text("reset_panel_layout"));
    connect(menu_reset_panels, &QAction::triggered, _panels,
            [this] { _panels->reset_panel_layout(); });

    menu_language = bar->addMenu(_panels->tr_text("menu_language"));
    language_action_group = new QActionGroup(this);
    language_action_group->setExclusive(true);
    // The language names are literals and not translated texts, so they are created the same
    // whichever interface language is active.
    menu_language_en = menu_language->addAction(QStringLiteral("English"));
    menu_language_ru = menu_language->addAction(QStringLiteral("Russian"));
    for (QAction* entry : {menu_language_en, menu_language_ru}) {
        entry->setCheckable(true);
        language_action_group->addAction(entry);
    }
    // As with the lock entries, triggered keeps a check set by code from applying the language a
    // second time.
    connect(menu_language_en, &QAction::triggered, _panels,
            [this] { _panels->apply_language(QStringLiteral("en")); });
    connect(menu_language_ru, &QAction::triggered, _panels,
            [this] { _panels->apply_language(QStringLiteral("ru")); });

    menu_help = bar->addMenu(_panels->tr_text("menu_help"));
    menu_help_action = menu_help->addAction(_panels->tr_text("menu_help_page"));
    connect(menu_help_action, &QAction::triggered, _help,
            [this] { _help->_on_menu_help_triggered(); });
    menu_help->addSeparator();
    menu_about = menu_help->addAction(_panels->tr_text("menu_about"));
    connect(menu_about, &QAction::triggered, _panels, [this] { _panels->show_about_dialog(); });
}

// Configures and places docks that already exist. Each row of the table pairs a dock with its
// panel, its allowed sides and its starting side.
void MainWindow::setup_docks() {
    setDockNestingEnabled(true);
    setDockOptions(dockOptions() | QMainWindow::AnimatedDocks);
    // Gives all dock areas the tab position of the top area, so the tabs of stacked docks sit on
    // the same side everywhere.
    setTabPosition(Qt::AllDockWidgetAreas, tabPosition(Qt::TopDockWidgetArea));

    struct DockRow {
        // Holds the address of the window's dock member. The loop dereferences it without a check,
        // so the member has to be set before this method is called.
        QDockWidget** dock;
        const char* title_key;
        const char* object_name;
        QWidget* content;
        Qt::DockWidgetAreas allowed;
        Qt::DockWidgetArea area;
    };
    const DockRow rows[] = {
        {&left_dock, "dock_project", "left_project_dock", left_panel,
         Qt::LeftDockWidgetArea | Qt::RightDockWidgetArea, Qt::LeftDockWidgetArea},
        {&right_dock, "dock_props", "right_properties_dock", right_panel,
         Qt::LeftDockWidgetArea | Qt::RightDockWidgetArea, Qt::RightDockWidgetArea},
        {&bottom_dock, "dock_logs", "bottom_logs_dock", bottom_log,
         Qt::BottomDockWidgetArea | Qt::TopDockWidgetArea, Qt::BottomDockWidgetArea},
    };
    for (const DockRow& row : rows) {
        QDockWidget* dock = *row.dock;
        dock->setWindowTitle(_panels->tr_text(row.title_key));
        // QMainWindow recognises docks by object name when it saves and restores its state.
        // Changing one of these names makes a layout saved earlier lose that dock's place.
        dock->setObjectName(QString::fromLatin1(row.object_name));
        dock->setWidget(row.content);
        dock->setAllowedAreas(row.allowed);
        dock->setFeatures(QDockWidget::DockWidgetMovable | QDockWidget::DockWidgetFloatable |
                          QDockWidget::DockWidgetClosable);
        addDockWidget(row.area, dock);
    }
    left_dock->setMinimumWidth(220);
    right_dock->setMinimumWidth(280);
    bottom_dock->setMinimumHeight(180);
    // Hidden before visibilityChanged is connected below, so this first hide does not go through
    // the menu synchronisation; the logs entry already starts unchecked.
    bottom_dock->hide();

    connect(left_dock, &QDockWidget::visibilityChanged, _panels,
            &PanelsController::_sync_panel_menu_from_left_dock);
    connect(right_dock, &QDockWidget::visibilityChanged, _panels,
            &PanelsController::_sync_panel_menu_from_right_dock);
    connect(bottom_dock, &QDockWidget::visibilityChanged, _panels,
            &PanelsController::_sync_panel_menu_from_bottom_dock);
}

void MainWindow::setup_toolbar() {
    toolbar = new QToolBar(_panels->tr_text("toolbar_title"), this);
    // Needed for saving and restoring the window state, as with the docks' names.
    toolbar->setObjectName(QStringLiteral("MainToolBar"));
    toolbar->setMovable(false);
    toolbar->setFloatable(false);
    toolbar->setToolButtonStyle(Qt::ToolButtonIconOnly);
    toolbar->setIconSize(QSize(24, 24));
    // Keeps a right click from being passed on to the main window, whose standard popup menu could
    // hide the toolbar.
    toolbar->setContextMenuPolicy(Qt::PreventContextMenu);
    addToolBar(Qt::TopToolBarArea, toolbar);

    const std::pair<QAction*, QIcon> file_actions[] = {
        {action_new, white_new_project_tool_icon()},
        {action_save, save_tool_icon()},
        {action_save_as, save_as_tool_icon()},
        {action_open, open_project_tool_icon()},
    };
    // These are the very actions of the File menu, not copies. The icon is therefore set for both
    // places, and disabling an action later disables it in both.
    for (const auto& [action, icon] : file_actions) {
        action->setIcon(icon);
        toolbar->addAction(action);
    }
    toolbar->addSeparator();

    // Undo and redo come from the group, so they act on whichever stack is active in it and are
    // enabled only while that stack has a step to take.
    _undo_action = _documents->undo_group()->createUndoAction(this, QStringLiteral("Отменить"));
    _undo_action->setShortcut(QKeySequence::Undo);
    _undo_action->setIcon(undo_tool_icon());
    _redo_action = _documents->undo_group()->createRedoAction(this, QStringLiteral("Повторить"));
    _redo_action->setShortcut(QKeySequence::Redo);
    _redo_action->setIcon(redo_tool_icon());
    // The group's own prefix is fixed when the action is made; the step's name follows the
    // interface language's word instead (connected after the group's, so it is the last word).
    const auto prefixed = [this](QAction* action, const char* key) {
        // With the word "Undo", a step named "Move" gives "Undo Move", and an empty step gives
        // just "Undo". The word is looked up on each signal, so a language change shows at the
        // next one. All captures are by value because the handler outlives the call that makes it.
        return [this, action, key](const QString& step) {
            const QString word = _panels->tr_text(key);
            action->setText(step.isEmpty() ? word : word + QLatin1Char(' ') + step);
        };
    };
    connect(_documents->undo_group(), &QUndoGroup::undoTextChanged, _undo_action,
            prefixed(_undo_action, "undo"));
    connect(_documents->undo_group(), &QUndoGroup::redoTextChanged, _redo_action,
            prefixed(_redo_action, "redo"));
    toolbar->addAction(_undo_action);
    toolbar->addAction(_redo_action);
    toolbar->addSeparator();

    action_run = new QAction(play_tool_icon(), _panels->tr_text("run"), this);
    connect(action_run, &QAction::triggered, _runs, [this] { _runs->run_project(); });
    action_stop = new QAction(white_stop_tool_icon(), _panels->tr_text("stop"), this);
    connect(action_stop, &QAction::triggered, _runs, [this] { _runs->stop_project(); });
    // Nothing is running while the toolbar is being built, so Stop starts disabled.
    action_stop->setEnabled(false);
    action_test = new QAction(white_bug_tool_icon(), _panels->tr_text("test"), this);
    connect(action_test, &QAction::triggered, this, [this] { _runs->test_project(); });
    toolbar->addAction(action_run);
    toolbar->addAction(action_stop);
    toolbar->addAction(action_test);
    toolbar->addSeparator();

    action_annotate_rect = new QAction(white_rect_tool_icon(), QString(), this);
    action_annotate_rect->setCheckable(true);
    // The flag is the state after the click: true when the tool has just been switched on, false
    // when its button was pressed again to switch it off.
    connect(action_annotate_rect, &QAction::triggered, _editing,
            [this](bool checked) { _editing->_on_annotate_rect_triggered(checked); });
    action_annotate_text = new QAction(white_text_tool_icon(), QString(), this);
    action_annotate_text->setCheckable(true);
    connect(action_annotate_text, &QAction::triggered, _editing,
            [this](bool checked) { _editing->_on_annotate_text_triggered(checked); });
    toolbar->addAction(action_annotate_rect);
    toolbar->addAction(action_annotate_text);
    _annotation_tool_group = new QActionGroup(this);
    // At most one tool is checked, and clicking the checked one clears it; a strictly exclusive
    // group would not let the user leave a tool by its button. Picking the other tool unchecks the
    // first without a triggered signal, so only the newly picked tool's handler is called.
    _annotation_tool_group->setExclusionPolicy(QActionGroup::ExclusionPolicy::ExclusiveOptional);
    _annotation_tool_group->addAction(action_annotate_rect);
    _annotation_tool_group->addAction(action_annotate_text);

#ifdef Q_OS_MACOS
    setUnifiedTitleAndToolBarOnMac(false);
#endif
}

void MainWindow::_setup_runtime_shortcuts() {
    // Each lambda has a type of its own; std::function gives them a common one so they fit in a
    // single array.
    const std::pair<QKeySequence, std::function<void()>> keys[] = {
        {QKeySequence(Qt::Key_F1), [this] { _help->_on_shortcut_f1_help(); }},
        {QKeySequence(Qt::Key_F10), [this] { _runs->_on_shortcut_f10_local_play(); }},
        {QKeySequence(Qt::Key_F11), [this] { _runs->_on_shortcut_f11_device_test(); }},
        {QKeySequence(Qt::Key_F12), [this] { _devices->_on_shortcut_f12_deploy(); }},
    };
    for (const auto& [key, slot] : keys) {
        auto* shortcut = new QShortcut(key, this);
        // The keys work while any window of the application is active, for instance a floating
        // dock, and not just when the main window has the focus.
        shortcut->setContext(Qt::ApplicationShortcut);
        // The connection stores its own copy of the function, so the local array may go away when
        // the method returns.
        connect(shortcut, &QShortcut::activated, this, slot);
    }
}

void MainWindow::_apply_initial_layout() {
    // The starting sizes lie above the minimums from setup_docks: 280 over 220 on the left, 380
    // over 280 on the right and 220 over 180 at the bottom.
    resizeDocks({left_dock, right_dock}, {280, 380}, Qt::Horizontal);
    resizeDocks({bottom_dock}, {220}, Qt::Vertical);
    // Lifts any upper limit on the docks, so the user can drag them as large as the window
    // permits. The minimums stay in force.
    left_dock->setMaximumWidth(NO_SIZE_LIMIT);
    right_dock->setMaximumWidth(NO_SIZE_LIMIT);
    bottom_dock->setMaximumHeight(NO_SIZE_LIMIT);
}

}  // namespace orvs
