#pragma once

// The application's one main window: every open document, the canvas, the panels, the settings
// store, the timers and the worker threads. Its methods are spread over files by area:
// main_window.cpp (construction, preferences, shutdown), main_window_documents.cpp (open
// documents, title, sheets, annotation tools), main_window_menus.cpp and main_window_panels.cpp
// (menus, toolbar, docks, screens, language, About, context help), main_window_log.cpp (the log
// facade), main_window_editing.cpp (canvas editing and library updates) and
// main_window_open.cpp (new, open, loads, drops), main_window_save.cpp (save, autosave, recent
// projects), main_window_modules.cpp (module documents), main_window_run.cpp (local runs),
// main_window_links.cpp (live link values and inject) and main_window_library.cpp (the Custom
// library from the window).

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
class WindowHelpPanel;
struct ValidationResult;
class LinkInjectDialog;
class LinkedBlocksDialog;
struct LibrarySyncApplyResult;
struct MorvContents;
struct ProjectLibraryBundle;
enum class SyncAction;
class ProjectLoadWorker;
class ProjectSaveWorker;
class ProjectSearchResultsDialog;
class ProjectState;
class RuntimeUiQueue;
class RuntimeWorker;
class StartScreen;

// The version line of the About dialog, taken once.
const QString& VERSION_TEXT();
inline constexpr double _PASTE_SAME_SHEET_OFFSET = 24.0;
inline constexpr int _ACTIVATE_BUSY_NODE_THRESHOLD = 80;

inline constexpr int WAIT_RUNTIME_THREAD_MS = 12000;
inline constexpr int WAIT_AUTOSAVE_THREAD_MS = 8000;
inline constexpr int WAIT_INTERACTIVE_SAVE_THREAD_MS = 120000;
inline constexpr int WAIT_PROJECT_LOAD_THREAD_MS = 30000;

// The sheets of a document and its active sheet.
struct ProjectSheets {
    QStringList sheet_names;
    QString active_sheet;
};

class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    explicit MainWindow(bool skip_initial_blank_project = false, QWidget* parent = nullptr);
    ~MainWindow() override;

    // Test hook: how the window makes its right sidebar (a plain RightSidebar when empty).
    using RightSidebarFactory = std::function<RightSidebar*(QWidget* parent)>;
    static void set_right_sidebar_factory(RightSidebarFactory factory);

    // Threads that were still running when the window closed; left alone and never destroyed.
    static int threads_left_running_at_exit();

    // ---- documents (main_window_documents.cpp) ----
    ProjectState* project_state() const;
    QUndoStack* undo_stack() const;
    const OpenProjectDocument* _active_document() const;
    const OpenProjectDocument* _document_by_id(const QString& doc_id) const;
    const std::vector<OpenProjectDocument>& open_documents() const { return _open_documents; }

    // A switch requested now and made on the next turn; `then` runs after this switch, and is
    // dropped when a later request wins or the document closed meanwhile.
    void _activate_document(const QString& doc_id, std::function<void()> then = {});
    void _apply_activate_document(const QString& doc_id);
    void _connect_doc_signals(const OpenProjectDocument& document);
    // Adds a new document to the list and its undo stack to the group, switches to it (then
    // runs `then` after the switch) and shows it on the workspace. Gives its id.
    QString _add_and_show_document(const OpenProjectDocument& document,
                                   std::function<void()> then = {});
    void _disconnect_doc_signals(const OpenProjectDocument& document);
    QString _document_tree_title(const OpenProjectDocument& document) const;
    ProjectSheets _project_sheets_for(const ProjectState* state) const;
    ProjectSheets _project_sheets() const;
    QMap<QString, QList<QPair<QString, QString>>> _nodes_by_sheet_for(
        const ProjectState* state) const;
    std::vector<ExplorerProjectSnapshot> _explorer_snapshots() const;
    void _refresh_explorer_tree();
    void _sync_explorer_sheet_highlight(const QString& doc_id, const QString& sheet_name);
    void update_title();
    static QString _project_name_from_path(const QString& path);
    void _sync_project_name_from_file_path(bool mark_dirty);
    void _bind_document_to_saved_module(QString doc_id, const QString& module_name);
    // The document when it is still open; otherwise nothing, after a log line that its save
    // (asked for before a dialog) does nothing.
    const OpenProjectDocument* _document_still_open(QString doc_id, const QString& name);
    // "save", "discard", or nothing for Cancel.
    std::optional<QString> _prompt_unsaved_changes(const QString& title, const QString& text);
    void _size_message_box_buttons(QMessageBox* box, std::optional<int> extra_width = std::nullopt);
    bool _confirm_discard_document(const OpenProjectDocument& document);
    bool _save_document_interactive(const QString& doc_id);
    void _close_document(const QString& doc_id, bool replace_empty = true);
    bool _is_pristine_blank_document(const OpenProjectDocument& document) const;
    void _remove_pristine_blank_projects_silent();
    void _detach_to_empty_workspace();
    // Runs `work` under the busy overlay and ends the overlay in every case.
    void _with_busy(const QString& message, const std::function<void()>& work,
                    std::optional<int> delay_ms = std::nullopt);
    // `then` at once when the document is active and no switch is waiting, else after a switch
    // to it.
    void _after_switch_to(const QString& doc_id, std::function<void()> then);
    // The linked-blocks window in the current language, its block's links computed again.
    void _refresh_linked_blocks_dialog();

private:
    void _run_activation(std::uint64_t serial, const QString& doc_id);
    // The scene on that state and stack, rebuilt and on the state's active sheet.
    void _load_scene(ProjectState* state, QUndoStack* stack);
    void _show_explorer_block(const QString& doc_id, const QString& node_id, bool fit);
    void _rebuild_explorer_tree_now();
    QString _active_sheet_for(const ProjectState* state) const;

    std::uint64_t _activation_serial = 0;
    // The document of the latest switch not applied yet, and what runs after it.
    std::optional<QString> _pending_activation_id;
    std::function<void()> _pending_activation_then;
    bool _explorer_refresh_queued = false;
    std::optional<std::pair<QString, QString>> _next_turn_sheet_highlight;

public slots:
    void on_explorer_project_selected(const QString& doc_id);
    void on_explorer_project_close_requested(const QString& doc_id);
    void on_project_sheet_renamed(const QString& doc_id, const QString& old_name,
                                  const QString& new_name);
    void on_add_sheet_requested(const QString& doc_id);
    void on_active_sheet_changed(const QString& doc_id, const QString& sheet_name);
    void on_explorer_sheet_delete_requested(const QString& doc_id, const QString& sheet_name);
    void on_explorer_block_clicked(const QString& doc_id, const QString& node_id);
    void on_explorer_block_double_clicked(const QString& doc_id, const QString& node_id);
    void _open_project_search();
    void _run_project_search(const orvs::SearchCriteria& criteria);
    void _on_project_search_result_activated(const QString& node_id);
    void _on_linked_block_activated(const QString& node_id);
    void _show_linked_blocks(const std::string& node_id);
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
    void _scrub_invalid_project_file_path_if_needed();
    bool _save_all_dirty_documents_interactive();
    bool _qthread_is_running(QThread* thread) const;
    // A nested event loop until the thread's finished arrives or the time limit passes.
    void _wait_for_qthread(QThread* thread, int timeout_ms = WAIT_INTERACTIVE_SAVE_THREAD_MS);
    bool application_closing() const { return _application_closing; }

    // The window's text of a key in the current language; a missing key gives the key.
    QString tr_text(std::string_view key) const;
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
    QString _help_topic_for_selection() const;
    void _show_help(const std::optional<QString>& topic_id = std::nullopt,
                    const std::optional<Node>& context_node = std::nullopt);
    void _refresh_help_panel_tree();
    void _show_help_for_node(const Node& node);

public slots:
    void on_screen_changed(const QString& screen_value);
    void _sync_panel_menu_from_left_dock(bool visible);
    void _sync_panel_menu_from_right_dock(bool visible);
    void _sync_panel_menu_from_bottom_dock(bool visible);
    void return_from_about();
    void set_panels_locked(bool locked);
    void reset_panel_layout();
    void show_about_dialog();
    void _on_menu_help_triggered();
    void _on_shortcut_f1_help();

public:
    // ---- log facade (main_window_log.cpp) ----
    void log(const QString& text, std::optional<LogCategory> category = std::nullopt);
    void log_tr(std::string_view key, std::optional<LogCategory> category = std::nullopt,
                const QVariantMap& values = {});
    void _scene_log(const QString& message, const QVariantMap& values = {});
    void _file_log(const QString& message, DiagnosticsLevel level = DiagnosticsLevel::Debug);

public slots:
    void log_status(const QString& text);
    void _log_discovery_system(const QString& text);

public:
    // ---- canvas editing and library updates (main_window_editing.cpp) ----
    void delete_selected_entities();
    void copy_selected_nodes();
    void paste_nodes(const std::optional<QPointF>& scene_point = std::nullopt);
    void set_selected_blocks_locked(bool locked);
    void set_selected_blocks_commented(bool commented);
    void toggle_selection_commented();
    void set_selected_links_commented(const CanvasIds& link_ids, bool commented);
    bool canvas_port_log_menu_eligible(const CanvasIds& node_ids);
    bool canvas_port_log_menu_checked(const CanvasIds& node_ids);
    void toggle_selected_nodes_port_log(const CanvasIds& node_ids);
    void set_all_project_port_logs(bool enabled);
    void _sync_running_worker_port_log(const std::string& node_id);
    QString _nodes_sheet_name(const std::vector<Node>& nodes) const;
    std::pair<double, double> _paste_translation(const QString& active_sheet) const;
    CanvasIds _port_log_eligible_node_ids(const CanvasIds& node_ids) const;
    static bool _node_has_any_port_log(const Node& node);
    static std::optional<Node> _node_with_port_log_flags(const Node& node, bool enabled);

    void add_block_from_library(const QString& library_name, const QPointF& scene_point);
    bool canvas_library_update_menu_eligible(const CanvasIds& node_ids);
    bool canvas_all_library_update_menu_eligible(const CanvasIds& node_ids);
    void _on_update_node_from_library_request(const std::string& node_id);
    void _on_update_all_nodes_from_library_request();
    void _on_add_node_to_library_request(const std::string& node_id);

public slots:
    void edit_node(const QString& node_id);
    void on_properties_changed(const orvs::Json& data);
    void on_canvas_selection_changed();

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
    Project _sync_embedded_library_on_open(const Project& project, const QString& path);
    void _sync_morv_embedded_library(const QString& path);
    void _apply_library_bundle_sync(const QString& path, const ProjectLibraryBundle& bundle);
    std::map<std::string, SyncAction> _resolve_library_bundle_conflicts(
        const ProjectLibraryBundle& bundle);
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
    // The library sync of steps shared by projects and module files, logged with their wording.
    struct BundleLogKeys {
        const char* imported;
        const char* replaced;
    };
    LibrarySyncApplyResult _sync_library_bundle(const QString& path,
                                                const ProjectLibraryBundle& bundle,
                                                const BundleLogKeys& keys);

    // ---- save, autosave, recent projects (main_window_save.cpp) ----
    // Of the active document; each acts on the document it started with. The ids go by value:
    // a dialog's event loop may reallocate the list of documents they would point into.
    bool save_project_as(bool blocking = false);
    bool _save_to_path(const QString& path, bool blocking = false);
    bool _save_document_as(QString doc_id, bool blocking = false);
    bool _save_document_to_path(QString doc_id, const QString& path, bool blocking = false);
    void push_recent_project(const QString& path);
    void refresh_recent_projects_menu();
    void _refresh_start_screen_recent_projects();
    void _wait_for_autosave_threads(int timeout_ms = WAIT_AUTOSAVE_THREAD_MS);
    void _wait_for_interactive_save_threads(int timeout_ms = WAIT_INTERACTIVE_SAVE_THREAD_MS);
    // Without an id: whether any interactive save is asked for or running.
    bool _interactive_save_in_progress(const std::optional<QString>& doc_id = std::nullopt) const;
    void _wait_for_interactive_save(const QString& doc_id,
                                    int timeout_ms = WAIT_INTERACTIVE_SAVE_THREAD_MS);
    QString _autosave_target_path_for(const OpenProjectDocument& document) const;
    static QString _autosave_path_for(const QString& file_path);
    // The stored list, newest first; a stored value that is not a JSON array of texts reads as
    // empty, and items that are not texts are left out.
    QStringList _recent_projects() const;

private:
    void _start_interactive_save_worker(const QString& doc_id, const Project& project,
                                        const QString& save_path);
    void _on_interactive_save_finished(const QString& doc_id, const QString& target_path);
    void _on_interactive_save_failed(const QString& doc_id, const QString& message);
    void _on_interactive_save_thread_finished(const QString& doc_id);
    void _release_interactive_save(const QString& doc_id);

public:
    // ---- module documents (main_window_modules.cpp) ----
    void _open_morv_file(const QString& path);
    const OpenProjectDocument* _open_module_project_document(const Project& project);
    const OpenProjectDocument* _find_open_library_module_doc(const QString& module_name) const;
    void _sync_save_actions_for_active_document();
    bool _confirm_and_persist_module_edit_on_close(const OpenProjectDocument& document);
    // Writes a module document back into its stored module and updates the instances in the
    // other open documents; false after a refusal, which keeps the document's changes.
    bool _persist_module_library_edit(const OpenProjectDocument& document,
                                      const QString& module_name);
    // Save of a module document with unsaved changes.
    bool _persist_module_edit_document(const OpenProjectDocument* document);
    // The active project without its module-edit marker.
    Project _project_payload_for_module_save(const OpenProjectDocument& document) const;
    // Save block as of that document, whichever document is active once its dialog returns.
    void _save_module_document_as(QString doc_id);
    // The written file's path, or nothing after a refusal shown in a box with that title.
    std::optional<QString> _write_module_to_custom(const QString& name, const Project& payload,
                                                   const QString& title);
    bool _workspace_shown_for_module_save(const QString& title);
    std::optional<QString> _ask_module_name(const QString& title, const QString& suggested,
                                            const QString& hint);
    std::optional<QString> _checked_module_name(const QString& name, const QString& title,
                                                bool allow_existing_module);

    // ---- local runs (main_window_run.cpp) ----
    void _close_transient_dialogs();
    bool _runtime_sessions_running() const;
    void _request_stop_runtime_sessions();
    void _wait_for_runtime_threads(int timeout_ms = WAIT_RUNTIME_THREAD_MS);
    QString _localize_log_message(const QString& text) const;
    void _set_runtime_controls(bool running);
    void _start_runtime(bool test_mode);
    // The node time limit of a Play: 0 for none, else 1 .. 86400 seconds.
    double _runtime_node_timeout_sec() const;
    std::optional<std::string> _runtime_state_db_path_for_play() const;
    bool _debug_keep_alive_enabled() const;
    void _stop_local_runtime_only();
    void _on_runtime_thread_finished();
    void _finalize_runtime_thread_cleanup();
    void _on_port_output_updated(const QString& node_id, const QString& port,
                                 const RuntimeValue& value);
    // A drain tick is under way (a box it shows runs a nested loop inside it).
    bool _runtime_ui_draining = false;
    // The thread finished during a tick; its clean-up runs once the tick is over.
    bool _runtime_cleanup_after_drain = false;

    // ---- live link values and inject (main_window_links.cpp) ----
    // `emit_seq`: the engine's count of values reported on the link so far, when the event has it.
    void _on_link_wire_updated(const QString& link_id, const RuntimeValue& value,
                               std::optional<std::int64_t> emit_seq = std::nullopt);
    void _refresh_link_incoming_from_cache(const QString& link_id);
    void open_link_inject_dialog(const std::string& link_id);
    // Shows the values between the shown count and `seq` that the engine still keeps.
    void _fill_link_wire_gap(const QString& link_id, quint64 shown, quint64 seq);
    // A non-empty value into the sidebar's log of the link and every open dialog of the link.
    void _push_link_wire_value_to_ui(const QString& link_id, const RuntimeValue& value);
    // The sent value (1 for a pulse) as the last value of the link's target input.
    void _handle_link_inject_send(const Link& link, const RuntimeValue& value, bool pulse);
    // The open dialogs take the label table of the current language.
    void _relabel_link_inject_dialogs();
    LinkInjectDialog* _link_inject_dialog_for(const QString& link_id) const;
    // The engine's answer for each link peeked in this turn of the event loop (none: it gave
    // no answer); later gaps of the turn are filled from it.
    QHash<QString, std::optional<LinkWireHistoryTail>> _link_wire_turn_tails;
    // The worker whose counts _link_wire_gui_seq holds.
    QPointer<QObject> _link_wire_seq_worker;

    // ---- the Custom library from the window (main_window_library.cpp) ----
    void _open_module_library_editor(const QString& module_name);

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
    void _on_debug_keep_alive_toggled(bool checked);
    void _process_runtime_ui_queue();
    void _on_save_module_block();
    void _on_save_module_block_as();
    void add_block_from_right_library(const QString& library_name);
    void _on_library_block_edit_from_panel(const QString& entry_name);
    void _on_library_block_delete_from_panel(const QStringList& entry_names);
    void _on_custom_blocks_library_changed();
    void _on_custom_library_replaced_on_import(const orvs::ReplacedLibraryEntries& replacements);
    void on_link_double_clicked(const QString& link_id);
    void _sync_inject_dialogs_after_panel_clear(const QString& link_id);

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
    QUndoGroup* _undo_group = nullptr;
    std::vector<OpenProjectDocument> _open_documents;
    std::optional<QString> _active_document_id;
    std::map<QString, std::pair<QMetaObject::Connection, QMetaObject::Connection>>
        _doc_signal_handlers;
    ProjectState* _empty_workspace_state = nullptr;
    QUndoStack* _idle_undo_stack = nullptr;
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

    // Local run and device test.
    QThread* runtime_thread = nullptr;
    RuntimeWorker* runtime_worker = nullptr;
    bool _runtime_shutting_down = false;
    bool _application_closing = false;
    std::shared_ptr<RuntimeUiQueue> _runtime_ui_queue;
    QTimer* _runtime_ui_timer = nullptr;

    // Live link values.
    std::map<std::pair<std::string, std::string>, RuntimeValue> _remote_target_input_cache;
    QHash<QString, RuntimeValue> _link_wire_last_nonempty;
    QHash<QString, quint64> _link_wire_gui_seq;
    QList<QPointer<LinkInjectDialog>> _link_inject_dialogs;

    // Saves, autosaves and the one load.
    std::map<QString, QThread*> _autosave_threads;
    std::map<QString, ProjectSaveWorker*> _autosave_workers;
    std::map<QString, QThread*> _interactive_save_threads;
    std::map<QString, ProjectSaveWorker*> _interactive_save_workers;
    std::set<QString> _interactive_save_pending;
    QThread* _project_load_thread = nullptr;
    QObject* _project_load_worker = nullptr;
    std::optional<QString> _pending_open_path;
    std::optional<QString> _pending_morv_open_path;

    // Auxiliary windows and help.
    QPointer<LinkedBlocksDialog> _linked_blocks_dialog;
    std::optional<QString> _linked_blocks_node_id;
    QPointer<ProjectSearchResultsDialog> _project_search_results_dialog;
    QPointer<WindowHelpPanel> _help_panel;

    QString current_language = QStringLiteral("ru");
    std::vector<Node> _node_clipboard;
    std::vector<Link> _link_clipboard;
    QString _clipboard_source_sheet = QStringLiteral("List_1");
    int _paste_serial = 0;
    bool _panels_locked = false;
    bool _invalid_file_path_logged = false;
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
    bool _is_active_document_id(const QString& doc_id) const;
    void _on_document_dirty_changed(const QString& doc_id);
    void _on_document_project_changed(const QString& doc_id);
    void _start_annotation_tool(bool checked, const QString& mode, QAction* other,
                                const char* status_key);
    CanvasCallbacks _canvas_callbacks();
    void _connect_scene_and_panel_signals();
    void _leave_running_threads_alone();

    // ---- helpers of the menus and panels ----
    // The dock and the Panels entry of "left", "right" or "bottom"; null for any other name.
    QDockWidget* _dock_for_panel(const QString& panel) const;
    QAction* _panel_action_for(const QString& panel) const;
    // The one selected block of the workspace when it exists in the active project.
    std::optional<Node> _single_selected_workspace_node() const;
    // ---- canvas editing helpers (main_window_editing.cpp) ----
private:
    // While one lives, selection changes are not shown; the last one to go shows the selection
    // once (a command that removes or selects many items would otherwise show it per item).
    class SelectionDisplayHold {
    public:
        explicit SelectionDisplayHold(MainWindow* window);
        ~SelectionDisplayHold();
        SelectionDisplayHold(const SelectionDisplayHold&) = delete;
        SelectionDisplayHold& operator=(const SelectionDisplayHold&) = delete;

    private:
        MainWindow* window_;
    };
    int _selection_display_holds = 0;
    // The scene, the active document and its undo stack all exist.
    bool _editing_ready() const;
    void _info_box(const QString& title, const QString& text);
    // One macro with one "Edit Block" per pair (before, after); nothing at all without pairs.
    int _push_node_edits(const QString& macro_text, std::vector<std::pair<Node, Node>> edits);
    // The blocks' port logs switched on or off in one macro; gives the ids that changed.
    std::vector<std::string> _apply_port_log_flags(const CanvasIds& node_ids, bool enabled,
                                                   const QString& macro_text);
};

}  // namespace orvs
