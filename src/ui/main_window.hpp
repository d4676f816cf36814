#pragma once

// The application's one main window: it builds the widgets, docks, toolbar and menus, answers
// Qt's events and wires the controllers under src/ui/window/, each given a WindowContext (never
// the window): documents, saves, runs, link values, editing, library and modules, help, search.
// The window's own methods are spread over files by area: main_window.cpp (construction,
// preferences, shutdown), main_window_documents.cpp (annotation tools, save actions),
// main_window_menus.cpp and main_window_panels.cpp (menus, toolbar, docks, screens, language,
// About), main_window_log.cpp (the log facade), main_window_open.cpp (new, open, loads, drops),
// main_window_save.cpp (the recent menu), main_window_run.cpp (the shell's side of local runs)
// and main_window_validation.cpp (the check before a device operation).

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMainWindow>
#include <QMap>
#include <QMetaObject>
#include <QPointF>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "canvas/canvas_host.hpp"
#include "core/app_state.hpp"
#include "core/diagnostics.hpp"
#include "core/log_category.hpp"
#include "core/project_search.hpp"
#include "core/runtime_events.hpp"
#include "models/project.hpp"
#include "ui/left_library.hpp"
#include "ui/open_project_document.hpp"
#include "ui/right_sidebar.hpp"
#include "ui/window/thread_waits.hpp"
#include "ui/window/window_context.hpp"

class QAction;
class QActionGroup;
class QDockWidget;
class QLabel;
class QMenu;
class QMessageBox;
class QSettings;
class QStackedWidget;
class QStatusBar;
class QThread;
class QTimer;
class QToolBar;
class QUndoGroup;
class QUndoStack;

namespace orvs {

class AboutScreen;
class BottomLogPanel;
class BusyOverlay;
class BusyOverlayController;
class CanvasScene;
class CanvasView;
class DeviceOperationsController;
class DocumentsController;
class SearchController;
struct ValidationResult;
class LinksController;
class HelpController;
class LibraryController;
class EditingController;
class LinkedBlocksDialog;
struct LibrarySyncApplyResult;
struct MorvContents;
struct ProjectLibraryBundle;
enum class SyncAction;
class ProjectLoadWorker;
class ProjectSearchResultsDialog;
class ProjectState;
class RunController;
class SaveController;
class StartScreen;

// The version line of the About dialog, taken once.
const QString& VERSION_TEXT();
inline constexpr int _ACTIVATE_BUSY_NODE_THRESHOLD = 80;

class MainWindow : public QMainWindow, public WindowShell {
    Q_OBJECT

public:
    explicit MainWindow(bool skip_initial_blank_project = false, QWidget* parent = nullptr);
    ~MainWindow() override;

    // Test hook: how the window makes its right sidebar (a plain RightSidebar when empty).
    using RightSidebarFactory = std::function<RightSidebar*(QWidget* parent)>;
    static void set_right_sidebar_factory(RightSidebarFactory factory);

    // Threads that were still running when the window closed; left alone and never destroyed.
    static int threads_left_running_at_exit();

    // The open documents, the switch between them, the title and the explorer's tree.
    DocumentsController* documents() const { return _documents; }
    // The active document's state; the empty workspace's when none is open.
    ProjectState* project_state() const;
    // Project search and the linked-blocks window.
    SearchController* search() const { return _search; }

private slots:
    void _on_annotate_rect_triggered(bool checked);
    void _on_annotate_text_triggered(bool checked);
    void _on_annotation_exited();
    void _on_application_state_changed(Qt::ApplicationState state);

public:
    // ---- construction, preferences, shutdown (main_window.cpp) ----
    void setup_state_hooks();
    void setup_screen_hooks();
    void setup_autosave();
    void _restore_ui_prefs();
    void _save_ui_prefs();
    void _restore_device_prefs();
    bool application_closing() const override { return _application_closing; }
    QString language() const override { return current_language; }
    // Save, Save as, autosave and the recent list.
    SaveController* saves() const { return _saves; }

    // The window's text of a key in the current language; a missing key gives the key.
    QString tr_text(std::string_view key) const override;
    QString tr_text(const QString& key) const;
    QString tr_text(const char* key) const { return tr_text(std::string_view(key)); }

public slots:
    void _persist_device_prefs();

public:
    // ---- menus, toolbar, docks (main_window_menus.cpp) ----
    void setup_menu();
    void setup_docks();
    void setup_toolbar();
    void _setup_runtime_shortcuts();
    void _apply_initial_layout();

    // ---- screens, docks, lock, language, About, help (main_window_panels.cpp) ----
    void set_workspace_docks_visible(bool visible);
    void _set_panel_visible(const QString& panel, bool visible);
    void _schedule_panel_menu_sync_from_dock(const QString& panel, bool visible);
    void _present_workspace_panels();
    void _schedule_fit_workspace_canvas();
    void _schedule_center_canvas_on_sheet();
    void _sync_panel_lock_actions();
    void apply_language(const QString& language);

public slots:
    void on_screen_changed(const QString& screen_value);
    void _sync_panel_menu_from_left_dock(bool visible);
    void _sync_panel_menu_from_right_dock(bool visible);
    void _sync_panel_menu_from_bottom_dock(bool visible);
    void return_from_about();
    void set_panels_locked(bool locked);
    void reset_panel_layout();
    void show_about_dialog();

public:
    // ---- log facade (main_window_log.cpp) ----
    void log(const QString& text, std::optional<LogCategory> category = std::nullopt) override;
    void log_tr(std::string_view key, std::optional<LogCategory> category = std::nullopt,
                const QVariantMap& values = {}) override;
    void _scene_log(const QString& message, const QVariantMap& values = {});
    void _file_log(const QString& message, DiagnosticsLevel level = DiagnosticsLevel::Debug);

public slots:
    void log_status(const QString& text);
    void _log_discovery_system(const QString& text);

public:
    // Delete, copy, paste, lock, comment, port logs, the block editor and the properties.
    EditingController* editing() const { return _editing; }

public:
    // ---- new, open, loads, drops (main_window_open.cpp) ----
    bool open_project(const QString& path);
    void open_external_lorv_paths(const QStringList& paths);
    void _start_project_load(const QString& path, const QString& busy_message);
    void _start_morv_load(const QString& path, const QString& busy_message);
    void _wait_for_project_load_thread(int timeout_ms = WAIT_PROJECT_LOAD_THREAD_MS);
    bool _attempt_activate_if_project_already_open(const QString& path);
    void _on_project_file_loaded(const orvs::Project& project, const QStringList& warnings);
    void _on_project_file_load_failed(const QString& message);
    void _on_morv_file_loaded(const orvs::MorvContents& contents);
    void _on_morv_file_load_failed(const QString& message);
    void _finish_morv_open(const QString& path, const QString& name, const Project& inner);
    // One load at a time: requests made meanwhile wait here in order and start when it ends.
    struct QueuedLoad {
        bool module = false;
        QString path;
        QString busy_message;
    };
    std::deque<QueuedLoad> _queued_loads;
    bool _load_result_in_progress = false;
    bool _dispatching_queued_loads = false;
    void _enqueue_load(QueuedLoad request);
    void _start_next_queued_load();
    void _begin_load(const QueuedLoad& request);
    void _on_load_thread_finished(QThread* thread);

    // ---- save and the recent list (the saves controller; the menu in main_window_save.cpp) ----
    bool save_project_as(bool blocking = false);
    void refresh_recent_projects_menu();
    void _refresh_start_screen_recent_projects();

public:
    // ---- module documents (main_window_documents.cpp, main_window_open.cpp) ----
    void _open_morv_file(const QString& path);
    void _sync_save_actions_for_active_document();

    // ---- local runs (the run controller; the shell's side in main_window_run.cpp) ----
    void _close_transient_dialogs();
    QString _localize_log_message(const QString& text) const;
    void _set_runtime_controls(bool running);
    // Play, the event drain, Stop and the clean-up of a local run.
    RunController* runs() const { return _runs; }

    // Live link values and the inject dialogs.
    LinksController* links() const { return _links; }
    // Deployment and the other operations on a device row.
    DeviceOperationsController* devices() const { return _devices; }

    // The Custom library, Save block, module documents.
    LibraryController* library() const { return _library; }
    // The help panel and context help.
    HelpController* help() const { return _help; }

    // ---- validation before device operations (main_window_validation.cpp) ----
    // Validates a copy of the active project for deployment; when invalid, logs the error count
    // and shows the validation box. True when valid.
    bool _validate_before_deploy();
    // The critical box with the report and a Help button that opens the topic of the first
    // block the errors name (the validation page without a project or result).
    void _show_validation_error_dialog(const QString& title, const QString& report,
                                       const Project* project, const ValidationResult* result);

public slots:
    void new_project();
    void open_project_dialog();
    void _open_dropped_external_project_paths(const QStringList& paths);
    void open_recent_project(const QString& path);
    void save_project();
    void autosave();
    void run_project();
    void stop_project();
    void _on_shortcut_f10_local_play();

signals:
    // The close was accepted and every step of shutdown has run: the program may end.
    void shutdown_finished();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void changeEvent(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

public:
    // ---- members created by the constructor ----
    QSettings* settings = nullptr;
    AppState* app_state = nullptr;
    LeftLibraryPanel* left_panel = nullptr;
    RightSidebar* right_panel = nullptr;
    // Null once the panel is gone: the log facade then writes to the diagnostics log.
    QPointer<BottomLogPanel> bottom_log;
    CanvasScene* scene = nullptr;
    CanvasView* canvas = nullptr;
    StartScreen* start_screen = nullptr;
    AboutScreen* about_screen = nullptr;
    QStackedWidget* stack = nullptr;
    BusyOverlay* _busy_overlay = nullptr;
    BusyOverlayController* _busy = nullptr;
    QStatusBar* status = nullptr;
    QLabel* selection_status = nullptr;
    QLabel* mode_status = nullptr;

    bool _application_closing = false;

    // The controllers and what they are given.
    WindowContext _context;
    DocumentsController* _documents = nullptr;
    SearchController* _search = nullptr;
    SaveController* _saves = nullptr;
    RunController* _runs = nullptr;
    LinksController* _links = nullptr;
    DeviceOperationsController* _devices = nullptr;
    EditingController* _editing = nullptr;
    LibraryController* _library = nullptr;
    HelpController* _help = nullptr;

    // The one load.
    QThread* _project_load_thread = nullptr;
    QObject* _project_load_worker = nullptr;
    std::optional<QString> _pending_open_path;
    std::optional<QString> _pending_morv_open_path;

    // Auxiliary windows and help.

    QString current_language = QStringLiteral("ru");
    bool _panels_locked = false;
    QByteArray _default_layout_state;
    QTimer* autosave_timer = nullptr;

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

    // ---- helpers of the construction, shutdown and documents ----
private:
    void _start_annotation_tool(bool checked, const QString& mode, QAction* other,
                                const char* status_key);
    void _connect_scene_and_panel_signals();
    void _leave_running_threads_alone();

    // ---- helpers of the menus and panels ----
    // The dock and the Panels entry of "left", "right" or "bottom"; null for any other name.
    QDockWidget* _dock_for_panel(const QString& panel) const;
    QAction* _panel_action_for(const QString& panel) const;
};

}  // namespace orvs
