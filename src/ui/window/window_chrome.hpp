#pragma once

// The widgets the shell builds around the canvas and hands to the controllers that steer them:
// the central stack with its screens, the status labels, the docks with the bottom log, the
// menus, the toolbar and their entries. The shell fills them once; null until it has.

#include <QPointer>

class QAction;
class QActionGroup;
class QDockWidget;
class QLabel;
class QMenu;
class QStackedWidget;
class QToolBar;

namespace orvs {

class AboutScreen;
class BottomLogPanel;
class StartScreen;

struct WindowChrome {
    // ---- screens and status ----
    StartScreen* start_screen = nullptr;
    AboutScreen* about_screen = nullptr;
    QStackedWidget* stack = nullptr;
    QLabel* selection_status = nullptr;
    QLabel* mode_status = nullptr;
    // Null once the panel is gone: the log facade then writes to the diagnostics log.
    QPointer<BottomLogPanel> bottom_log;

    // ---- menus, toolbar and docks ----
    QMenu* menu_file = nullptr;
    QMenu* menu_run = nullptr;
    QMenu* menu_view = nullptr;
    QMenu* menu_language = nullptr;
    QMenu* menu_help = nullptr;
    QMenu* recent_projects_menu = nullptr;
    QMenu* menu_panels = nullptr;
    QAction* action_new = nullptr;
    QAction* action_open = nullptr;
    QAction* action_save = nullptr;
    QAction* action_save_as = nullptr;
    QAction* menu_save_block = nullptr;
    QAction* menu_save_block_as = nullptr;
    QAction* menu_debug_keep_alive = nullptr;
    QAction* menu_home = nullptr;
    QAction* menu_workspace = nullptr;
    QAction* panel_action_project = nullptr;
    QAction* panel_action_logs = nullptr;
    QAction* panel_action_props = nullptr;
    QAction* menu_lock_panels = nullptr;
    QAction* menu_unlock_panels = nullptr;
    QAction* menu_reset_panels = nullptr;
    QAction* menu_language_en = nullptr;
    QAction* menu_language_ru = nullptr;
    QAction* menu_help_action = nullptr;
    QAction* menu_about = nullptr;
    QActionGroup* view_lock_group = nullptr;
    QActionGroup* language_action_group = nullptr;
    QActionGroup* _annotation_tool_group = nullptr;
    QToolBar* toolbar = nullptr;
    QAction* _undo_action = nullptr;
    QAction* _redo_action = nullptr;
    QAction* action_run = nullptr;
    QAction* action_stop = nullptr;
    QAction* action_test = nullptr;
    QAction* action_annotate_rect = nullptr;
    QAction* action_annotate_text = nullptr;
    QDockWidget* left_dock = nullptr;
    QDockWidget* right_dock = nullptr;
    QDockWidget* bottom_dock = nullptr;
};

}  // namespace orvs
