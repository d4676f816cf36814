// The main window: construction and the wiring of its controllers, the window preferences,
// Qt's events and shutdown.

#include "ui/main_window.hpp"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDockWidget>
#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QLabel>
#include <QResizeEvent>
#include <QSettings>
#include <QShowEvent>
#include <QStackedWidget>
#include <QStatusBar>
#include <QThread>
#include <QTimer>
#include <QUndoStack>
#include <QWindowStateChangeEvent>
#include <exception>

#include "branding.hpp"
#include "canvas/canvas_scene.hpp"
#include "canvas/canvas_view.hpp"
#include "canvas/project_state.hpp"
#include "canvas/run_marks.hpp"
#include "core/app_state.hpp"
#include "io/project_workers.hpp"
#include "models/json_writer.hpp"
#include "models/qt_text.hpp"
#include "storage/file_module_store.hpp"
#include "storage/library_templates.hpp"
#include "storage/paths.hpp"
#include "storage/project_file_drop.hpp"
#include "ui/bottom_log.hpp"
#include "ui/busy_overlay.hpp"
#include "ui/left_library.hpp"
#include "ui/right_sidebar.hpp"
#include "ui/screens.hpp"
#include "ui/window/device_operations_controller.hpp"
#include "ui/window/documents_controller.hpp"
#include "ui/window/editing_controller.hpp"
#include "ui/window/help_controller.hpp"
#include "ui/window/library_controller.hpp"
#include "ui/window/links_controller.hpp"
#include "ui/window/open_controller.hpp"
#include "ui/window/panels_controller.hpp"
#include "ui/window/run_controller.hpp"
#include "ui/window/save_controller.hpp"
#include "ui/window/search_controller.hpp"
#include "ui/window/settings_writer.hpp"
#include "ui/window/window_canvas_host.hpp"

namespace orvs {
namespace {

// Holds the factory in a function-local static, created on first use. It stays empty until
// set_right_sidebar_factory is called, and the constructor then makes a plain RightSidebar.
MainWindow::RightSidebarFactory& right_sidebar_factory() {
    static MainWindow::RightSidebarFactory factory;
    return factory;
}

// Counts for the whole process rather than per window, so the number can still be read after the
// window is gone.
int threads_left_running = 0;

// A stored text setting: bytes decoded as UTF-8 with replacement characters, anything that is
// not text as empty.
QString setting_text(QSettings* settings, const QString& key) {
    // The type is checked before converting because Qt turns a string list with a single element
    // into that element, which would let a list pass as text. Numbers and booleans still go
    // through toString().
    const QVariant value = settings->value(key);
    if (!value.isValid() || value.isNull()) return {};
    if (value.typeId() == QMetaType::QByteArray) return QString::fromUtf8(value.toByteArray());
    if (value.typeId() == QMetaType::QStringList || value.typeId() == QMetaType::QVariantList ||
        value.typeId() == QMetaType::QVariantMap)
        return {};
    return value.toString();
}

}  // namespace

// Takes effect for windows constructed afterwards, as the factory is consulted once, while the
// constructor makes the sidebar.
void MainWindow::set_right_sidebar_factory(RightSidebarFactory factory) {
    right_sidebar_factory() = std::move(factory);
}

// Returns what _leave_running_threads_alone has counted; it is final once the window has finished
// closing.
int MainWindow::threads_left_running_at_exit() { return threads_left_running; }

// Builds the window in an order that matters. _context is filled step by step, and a controller's
// constructor can rely only on the fields set before it. Connections, docks and menus come next,
// then the default layout is recorded, the stored preferences are applied over it and the first
// document is loaded.
MainWindow::MainWindow(bool skip_initial_blank_project, QWidget* parent) : QMainWindow(parent) {
    // 1
    setWindowTitle(QString::fromUtf8(APP_WINDOW_TITLE));
    resize(1520, 920);

    // 2: the language comes before the menus are built.
    settings = new QSettings(QStringLiteral("ORVS"), QStringLiteral("Desktop"), this);
    app_state = new AppState(this);
    _context.window = this;
    _context.settings = settings;
    _context.chrome = this;
    // A missing language key means Russian. A key that exists but holds no text gives an empty
    // string, which is passed on as it is.
    _panels = new PanelsController(
        _context,
        settings->contains(QStringLiteral("ui_language"))
            ? setting_text(settings, QStringLiteral("ui_language"))
            : QStringLiteral("ru"),
        [this] {
            // Brings back the default layout. The state it uses is recorded only in step 15, so
            // this callback has nothing to restore before then.
            restoreState(_default_layout_state);
            _apply_initial_layout();
        },
        this);
    _context.shell = _panels;
    // 3
    _documents = new DocumentsController(_context, skip_initial_blank_project, this);
    _context.documents = _documents;

    // 4
    ProjectState* canvas_state = _documents->project_state();
    QUndoStack* canvas_stack = _documents->undo_stack();

    // 5: a reload the program began at its start stands for this one; lookups wait for it.
    try {
        if (!take_start_up_library_reload()) reload_custom_library_templates();
    } catch (const std::exception& error) {
        append_log_line(std::string("Custom library reload failed: ") + error.what(),
                        DiagnosticsLevel::Warning);
    }

    // 6
    // The panels are made inside their docks and the pages inside their stack: a widget moved
    // into another parent is styled again, with all its children.
    stack = new QStackedWidget(this);
    left_dock = new QDockWidget(this);
    right_dock = new QDockWidget(this);
    bottom_dock = new QDockWidget(this);
    left_panel = new LeftLibraryPanel(left_dock);
    // A factory that has been set replaces the standard sidebar and gets the dock as the parent
    // for its widget.
    right_panel = right_sidebar_factory() ? right_sidebar_factory()(right_dock)
                                          : new RightSidebar(right_dock);
    bottom_log = new BottomLogPanel(settings, bottom_dock);
    // Each controller connects to the sidebar's requests it answers.
    _context.sidebar = right_panel;
    // Set before the scene is made, as the scene receives this callback. It looks up _panels on
    // each call and forwards the message and its values there.
    _context.canvas_log = [this](const QString& message, const QVariantMap& values) {
        _panels->_scene_log(message, values);
    };
    // One store is shared by the scene and by whatever reads the context, and lives until its last
    // owner lets go of it.
    _context.module_store = std::make_shared<FileModuleStore>();
    scene = new CanvasScene(canvas_state, canvas_stack, _context.canvas_log, _context.module_store,
                            this);
    _context.scene = scene;
    run_marks = new RunMarks(scene, this);
    _context.run_marks = run_marks;
    _context.explorer = left_panel;
    _context.app_state = app_state;
    _editing = new EditingController(_context, this);
    _context.editing = _editing;
    _library = new LibraryController(_context, this);
    _context.library = _library;
    _help = new HelpController(_context, this);
    // The view reports its requests through this host, whose signals are connected to the
    // controllers in step 11, once these all exist.
    auto* canvas_host = new WindowCanvasHost(_editing, this);
    canvas = new CanvasView(scene, canvas_host, stack);
    _context.view = canvas;
    connect(canvas, &CanvasView::annotation_exited, _editing,
            &EditingController::_on_annotation_exited);

    // 7
    start_screen = new StartScreen(stack);
    about_screen = new AboutScreen(stack);
    stack->addWidget(start_screen);
    stack->addWidget(canvas);
    stack->addWidget(about_screen);
    setCentralWidget(stack);

    // 8
    _busy_overlay = new BusyOverlay(this);
    _busy = new BusyOverlayController(_busy_overlay, BUSY_DEFAULT_DELAY_MS, this);
    _context.busy = _busy;
    _saves = new SaveController(_context, this);
    _context.saves = _saves;
    _opens = new OpenController(_context, this);
    _search = new SearchController(_context, this);
    // A save can change the list of recent projects, while the menu showing it belongs to the open
    // controller.
    connect(_saves, &SaveController::recent_projects_changed, _opens,
            &OpenController::refresh_recent_projects_menu);

    // 9
    if (auto* application = qobject_cast<QApplication*>(QCoreApplication::instance())) {
        connect(application, &QGuiApplication::applicationStateChanged, this,
                &MainWindow::_on_application_state_changed);
    }

    // 10
    status = new QStatusBar(this);
    setStatusBar(status);
    selection_status = new QLabel(QStringLiteral("Выбор: нет"), this);
    // Block titles are shown as typed, never as markup.
    selection_status->setTextFormat(Qt::PlainText);
    selection_status->setStyleSheet(QStringLiteral("color:#9FA7B5; padding-right: 10px;"));
    mode_status = new QLabel(QStringLiteral("Режим: Главная"), this);
    mode_status->setStyleSheet(QStringLiteral("color:#9FA7B5;"));
    status->addPermanentWidget(selection_status);
    status->addPermanentWidget(mode_status);

    // 11: the run, worker, dialog and clipboard members start at their declared values.
    _context.status = status;
    _runs = new RunController(_context, this);
    _context.runs = _runs;
    _links = new LinksController(_context, this);
    // Runs at the start and at the end of a run. The counts are reset both times, while the log
    // panel is asked for at the start alone.
    connect(_runs, &RunController::running_changed, this, [this](bool running) {
        // The link value counts belong to one run.
        _links->_reset_link_wire_counts();
        _set_runtime_controls(running);
        if (running) _panels->_show_logs_panel_once();
    });
    connect(_runs, &RunController::link_wire_updated, _links,
            &LinksController::_on_link_wire_updated);
    _devices = new DeviceOperationsController(_context, this);
    connect(_devices, &DeviceOperationsController::deployment_started, _panels,
            &PanelsController::_show_logs_panel_once);
    // These hooks let the run controller reach the device operations without knowing that
    // controller. They read _devices when called, and retry and fail are handed on unchanged for
    // the receiver to call.
    _runs->set_device_test_hooks(DeviceTestHooks{
        .workspace_shown = [this] { return app_state->screen() == Screen::WORKSPACE; },
        .ssh_worker_started = [this] { return _devices->_note_ssh_worker_start(); },
        .host_key_failure =
            [this](const HostKeyOffer& offer, std::uint64_t start, std::function<void()> retry,
                   std::function<void()> fail) {
                _devices->_on_host_key_failure(offer, start, retry, fail);
            }});
    connect(_runs, &RunController::remote_link_wire_updated, _links,
            &LinksController::_on_remote_link_wire_updated);
    // The values sent to inputs belong to one device test.
    connect(_runs, &RunController::device_test_changed, _links,
            [this] { _links->_forget_injected_inputs(); });
    connect(_editing, &EditingController::link_selected, _links,
            &LinksController::_refresh_link_incoming_from_cache);
    connect(_editing, &EditingController::selection_text_changed, selection_status,
            &QLabel::setText);
    connect(_editing, &EditingController::help_for_node_requested, _help,
            &HelpController::_show_help_for_node);
    connect(canvas_host, &WindowCanvasHost::add_to_library_requested, _library,
            &LibraryController::_on_add_node_to_library_request);
    connect(_library, &LibraryController::custom_library_changed, _help,
            &HelpController::_refresh_help_panel_tree);
    connect(_library, &LibraryController::help_for_node_requested, _help,
            &HelpController::_show_help_for_node);
    connect(_library, &LibraryController::workspace_requested, _panels,
            &PanelsController::_present_workspace_panels);
    // The Help buttons of the validation boxes of a deployment and of a run.
    const auto show_help = [this](const QString& topic_id) {
        _help->_show_help(topic_id.isEmpty() ? std::nullopt : std::optional<QString>(topic_id));
    };
    connect(_devices, &DeviceOperationsController::help_requested, _help, show_help);
    connect(_runs, &RunController::help_requested, _help, show_help);
    connect(canvas_host, &WindowCanvasHost::link_inject_requested, _links,
            &LinksController::open_link_inject_dialog);
    connect(canvas_host, &WindowCanvasHost::linked_blocks_requested, _search,
            &SearchController::_show_linked_blocks);
    connect(canvas_host, &WindowCanvasHost::project_files_dropped, _opens,
            &OpenController::_open_dropped_external_project_paths);

    // 12
    setup_menu();
    setup_docks();
    setup_toolbar();
    _setup_runtime_shortcuts();

    // 13, 14
    connect(app_state, &AppState::screen_changed, _panels, &PanelsController::on_screen_changed);
    // Repeats until closeEvent stops it. A close that the user cancels leaves it running, so
    // autosaving goes on.
    autosave_timer = new QTimer(this);
    autosave_timer->setObjectName(QStringLiteral("autosave_timer"));
    autosave_timer->setInterval(AUTOSAVE_INTERVAL_MS);
    connect(autosave_timer, &QTimer::timeout, _saves, &SaveController::autosave);
    autosave_timer->start();

    // 15: the default layout has all three docks shown at their initial sizes.
    _apply_initial_layout();
    // The log dock is shown only while the state is recorded and hidden again right after, so the
    // default layout includes it although a fresh window starts without it.
    if (bottom_dock) bottom_dock->show();
    // Has to come before _restore_ui_prefs; otherwise the user's last layout would be recorded as
    // the default one.
    _default_layout_state = saveState();
    if (bottom_dock) bottom_dock->hide();

    // 16
    _restore_ui_prefs();
    // Devices are loaded before _connect_controllers hooks up device_prefs_dirty, so a change
    // signal sent during the loading does not write the same data back.
    _restore_device_prefs();

    // 17, 18
    _connect_controllers();
    // The provider asks for the language at each call, so the sidebar follows a later switch
    // without being told.
    right_panel->set_discovery_language_provider(
        [this] { return _panels->language().toStdString(); });

    // 19
    _documents->load_initial_scene();

    // 20 - 22
    app_state->set_screen(Screen::START);
    _panels->apply_language(_panels->language());
    right_panel->refresh_library_block_list();
    _documents->update_title();

    // 23
    setAcceptDrops(true);
}

MainWindow::~MainWindow() = default;

// Must run exactly once, since nothing here guards against duplicates: a second call would make
// each slot run twice per signal. It needs the screens, the scene, both side panels and all the
// controllers it names.
void MainWindow::_connect_controllers() {
    connect(start_screen, &StartScreen::create_project_requested, _opens,
            &OpenController::create_project_from_start);
    connect(start_screen, &StartScreen::open_project_requested, _opens,
            &OpenController::open_project_dialog);
    connect(start_screen, &StartScreen::project_files_dropped, _opens,
            &OpenController::_open_dropped_external_project_paths);
    connect(start_screen, &StartScreen::recent_project_requested, _opens,
            &OpenController::open_recent_project);
    connect(start_screen, &StartScreen::show_about_requested, _panels,
            &PanelsController::show_about_dialog);
    connect(about_screen, &AboutScreen::back_requested, _panels,
            &PanelsController::return_from_about);

    connect(scene, &CanvasScene::node_edit_requested, _editing, &EditingController::edit_node);
    connect(scene, &CanvasScene::link_double_clicked, _links,
            &LinksController::on_link_double_clicked);
    connect(scene, &QGraphicsScene::selectionChanged, _editing,
            &EditingController::on_canvas_selection_changed);
    // Two controllers listen to the same signal; the editing one is connected first and so runs
    // first.
    connect(scene, &CanvasScene::followed, _editing, &EditingController::on_scene_followed);
    connect(scene, &CanvasScene::followed, _search, &SearchController::on_scene_followed);

    ProjectTree* tree = left_panel->project_tree;
    connect(tree, &ProjectTree::sheet_renamed, _documents,
            &DocumentsController::on_project_sheet_renamed);
    connect(tree, &ProjectTree::add_sheet_requested, _documents,
            &DocumentsController::on_add_sheet_requested);
    connect(tree, &ProjectTree::active_sheet_changed, _documents,
            &DocumentsController::on_active_sheet_changed);
    connect(tree, &ProjectTree::explorer_block_clicked, _documents,
            &DocumentsController::on_explorer_block_clicked);
    connect(tree, &ProjectTree::explorer_block_double_clicked, _documents,
            &DocumentsController::on_explorer_block_double_clicked);
    connect(tree, &ProjectTree::sheet_delete_requested, _documents,
            &DocumentsController::on_explorer_sheet_delete_requested);
    connect(tree, &ProjectTree::project_selected, _documents,
            &DocumentsController::on_explorer_project_selected);
    connect(tree, &ProjectTree::project_close_requested, _documents,
            &DocumentsController::on_explorer_project_close_requested);
    connect(left_panel, &LeftLibraryPanel::search_requested, _search,
            &SearchController::_open_project_search);
    // A search result is handled by the same slot as a double click in the project tree, so both
    // ways of reaching a block behave alike.
    connect(_search, &SearchController::block_requested, _documents,
            &DocumentsController::on_explorer_block_double_clicked);
    // A document added, or one already open brought forward: its panels and the fit follow.
    const auto show_workspace = [this] {
        _panels->_present_workspace_panels();
        _panels->_schedule_fit_workspace_canvas();
    };
    connect(_documents, &DocumentsController::workspace_shown, _panels, show_workspace);
    connect(_opens, &OpenController::workspace_shown, _panels, show_workspace);
    connect(_documents, &DocumentsController::sheet_shown, _panels,
            &PanelsController::_schedule_center_canvas_on_sheet);
    connect(_documents, &DocumentsController::active_document_changed, _panels,
            &PanelsController::_sync_save_actions_for_active_document);
    connect(_opens, &OpenController::module_opened, _help,
            &HelpController::_refresh_help_panel_tree);
    connect(_panels, &PanelsController::start_screen_shown, _opens,
            &OpenController::_refresh_start_screen_recent_projects);
    // In this order, as the language switch had them.
    connect(_panels, &PanelsController::language_changed, _help, &HelpController::set_language);
    connect(_panels, &PanelsController::language_changed, _search,
            &SearchController::_refresh_linked_blocks_dialog);
    connect(_panels, &PanelsController::language_changed, _links,
            &LinksController::_relabel_link_inject_dialogs);
    connect(_panels, &PanelsController::language_changed, _opens,
            &OpenController::refresh_recent_projects_menu);
    connect(_panels, &PanelsController::language_changed, _documents,
            [this] { _documents->_rename_pristine_blank_documents(); });

    // Queued, like the next connection, so the slot runs later from the window's event loop and
    // not inside the sidebar's own call, even when that call is in the middle of changing its
    // devices.
    connect(right_panel, &RightSidebar::discovery_system_log, _panels,
            &PanelsController::_log_discovery_system, Qt::QueuedConnection);
    connect(right_panel, &RightSidebar::device_prefs_dirty, this,
            &MainWindow::_persist_device_prefs, Qt::QueuedConnection);
}

// Applies geometry first, then the dock and toolbar state, then the panel marks. A missing entry
// leaves the layout the constructor has just made.
void MainWindow::_restore_ui_prefs() {
    const QVariant geometry = settings->value(QStringLiteral("window_geometry"));
    if (geometry.isValid() && !geometry.isNull()) restoreGeometry(geometry.toByteArray());
    const QVariant state = settings->value(QStringLiteral("window_state"));
    if (state.isValid() && !state.isNull()) restoreState(state.toByteArray());

    // The flag is the value used when the key is not stored: on a first start the project and
    // properties panels are marked visible and the log is not. _save_ui_prefs has the same table,
    // and keys and defaults must match.
    const std::pair<QAction*, std::pair<const char*, bool>> marks[] = {
        {panel_action_project, {"panel_left_visible", true}},
        {panel_action_props, {"panel_right_visible", true}},
        {panel_action_logs, {"panel_bottom_visible", false}},
    };
    for (const auto& [action, key_default] : marks) {
        // An action that was not created is skipped here, and _save_ui_prefs writes its default
        // instead.
        if (!action) continue;
        action->setChecked(
            settings->value(QString::fromLatin1(key_default.first), key_default.second).toBool());
    }
    _panels->set_panels_locked(settings->value(QStringLiteral("panels_locked"), false).toBool());
}

void MainWindow::_save_ui_prefs() {
    settings->setValue(QStringLiteral("window_geometry"), saveGeometry());
    settings->setValue(QStringLiteral("window_state"), saveState());
    const std::pair<QAction*, std::pair<const char*, bool>> marks[] = {
        {panel_action_project, {"panel_left_visible", true}},
        {panel_action_props, {"panel_right_visible", true}},
        {panel_action_logs, {"panel_bottom_visible", false}},
    };
    for (const auto& [action, key_default] : marks) {
        settings->setValue(QString::fromLatin1(key_default.first),
                           action ? action->isChecked() : key_default.second);
    }
    settings->setValue(QStringLiteral("panels_locked"), _panels->_panels_locked);
    // Any language other than "en" is stored as "ru", so the next start reads one of these two
    // values.
    settings->setValue(QStringLiteral("ui_language"), _panels->language() == QLatin1String("en")
                                                          ? QStringLiteral("en")
                                                          : QStringLiteral("ru"));
}

// Called on each change the sidebar reports and once more on closing. It takes a full snapshot of
// the devices and the selected row, so a later call simply replaces an earlier one.
void MainWindow::_persist_device_prefs() {
    if (!right_panel) return;
    const Json devices = right_panel->devices_snapshot_for_settings();
    if (!_device_prefs_writer) {
        // Created at the first write, with the same organization and application names as
        // settings, so both address the same stored preferences.
        _device_prefs_writer = std::make_unique<SettingsWriter>(settings->organizationName(),
                                                                settings->applicationName());
    }
    _device_prefs_writer->set_values(
        {{QStringLiteral("devices_json"), to_qstring(py::json_dumps_compact(devices))},
         {QStringLiteral("device_selected_row_id"),
          right_panel->selected_device_row_id().value_or(QString())}});
}

// The device list is loaded before the selection, so the row to select is already there.
void MainWindow::_restore_device_prefs() {
    const QString devices_text = setting_text(settings, QStringLiteral("devices_json"));
    if (!devices_text.trimmed().isEmpty()) {
        const std::string utf8 = devices_text.toStdString();
        // Parsing without exceptions: damaged text gives a discarded value, and the sidebar then
        // keeps the devices it has instead of the start failing.
        Json parsed = Json::parse(utf8, nullptr, false);
        if (!parsed.is_discarded()) right_panel->load_devices_from_settings(parsed);
    }
    // The row id takes priority. The stored MAC address is read only when no row id is present,
    // and either is trimmed before use.
    const QString row_id = setting_text(settings, QStringLiteral("device_selected_row_id"));
    if (!row_id.trimmed().isEmpty()) {
        right_panel->set_selected_device_row_id(row_id.trimmed());
        return;
    }
    const QString mac = setting_text(settings, QStringLiteral("device_selected_mac"));
    if (!mac.trimmed().isEmpty()) right_panel->set_selected_device_mac(mac.trimmed());
}

// Run and Test are available exactly when Stop is not. Each action is checked for null because it
// may not have been created.
void MainWindow::_set_runtime_controls(bool running) {
    if (action_run) action_run->setEnabled(!running);
    if (action_test) action_test->setEnabled(!running);
    if (action_stop) action_stop->setEnabled(running);
}

// Acts only when the application becomes active with the workspace shown and the project has at
// least the threshold number of nodes; smaller projects repaint without a notice.
void MainWindow::_on_application_state_changed(Qt::ApplicationState state) {
    if (state != Qt::ApplicationActive || app_state->screen() != Screen::WORKSPACE) return;
    if (_documents->project_state()->project.nodes.size() <
        static_cast<std::size_t>(_ACTIVATE_BUSY_NODE_THRESHOLD))
        return;
    // repaint() draws at once, where update() would only schedule it, so the drawing takes place
    // while the busy notice is up. The delay of 0 asks for the notice immediately.
    _documents->_with_busy(
        _panels->tr_text("busy_please_wait"), [this] { canvas->viewport()->repaint(); }, 0);
}

void MainWindow::resizeEvent(QResizeEvent* event) {
    QMainWindow::resizeEvent(event);
    // Checked for null because a resize can arrive before the constructor has made the overlay.
    if (_busy_overlay) _busy_overlay->sync_geometry();
}

void MainWindow::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    if (_busy_overlay) _busy_overlay->sync_geometry();
}

void MainWindow::dragEnterEvent(QDragEnterEvent* event) {
    if (mime_data_has_acceptable_project_file(event->mimeData())) {
        event->acceptProposedAction();
        return;
    }
    QMainWindow::dragEnterEvent(event);
}

// Enter and move make the same test, since Qt asks again while the drag moves over the window.
// Other content goes to the base class.
void MainWindow::dragMoveEvent(QDragMoveEvent* event) {
    if (mime_data_has_acceptable_project_file(event->mimeData())) {
        event->acceptProposedAction();
        return;
    }
    QMainWindow::dragMoveEvent(event);
}

void MainWindow::dropEvent(QDropEvent* event) {
    const QStringList paths = project_file_paths_from_mime_data(event->mimeData());
    // Without a usable project path the event stays with the base class and is not accepted here.
    if (paths.isEmpty()) {
        QMainWindow::dropEvent(event);
        return;
    }
    event->acceptProposedAction();
    // The same slot serves files dropped on the start screen and on the canvas, so all three
    // places open them alike.
    _opens->_open_dropped_external_project_paths(paths);
}

void MainWindow::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    if (event->type() != QEvent::WindowStateChange) return;
    const auto* change = static_cast<QWindowStateChangeEvent*>(event);
    const bool was_minimised = change->oldState().testFlag(Qt::WindowMinimized);
    const bool is_minimised = windowState().testFlag(Qt::WindowMinimized);
    // Reacts only to the step out of the minimised state while the workspace is shown. A change
    // from normal to maximised, for example, passes without touching the docks.
    if (was_minimised && !is_minimised && app_state->screen() == Screen::WORKSPACE)
        QTimer::singleShot(0, this, [this] { _panels->set_workspace_docks_visible(true); });
}

// Runs the shutdown in order: close the dialogs, stop the runs, ask about unsaved documents, wait
// for the file threads, store the preferences, then accept. The user can cancel only at the
// question, and the closed dialogs and stopped runs are not brought back then.
void MainWindow::closeEvent(QCloseEvent* event) {
    // The waits below run nested event loops; a second close arriving there must not start a
    // second shutdown.
    if (_panels->_application_closing) {
        event->ignore();
        return;
    }
    _panels->_application_closing = true;
    _runs->set_runtime_shutting_down(true);
    // Undoes the closing flags so that a later close starts afresh. While a session is still
    // stopping, the runtime stays marked as shutting down.
    auto cancel_close = [this, event] {
        _panels->_application_closing = false;
        if (!_runs->_runtime_sessions_running()) _runs->set_runtime_shutting_down(false);
        event->ignore();
    };

    _links->_close_link_inject_dialogs();
    _devices->close_settings_dialog();
    _search->close_dialogs();
    if (_runs->_runtime_sessions_running()) {
        // All sessions are asked to stop before the wait, which is limited in time; a thread that
        // takes longer is dealt with at the end.
        _runs->_request_stop_runtime_sessions();
        _runs->_wait_for_runtime_threads(WAIT_RUNTIME_THREAD_MS);
    }

    int dirty_count = 0;
    for (const OpenProjectDocument& document : _documents->open_documents())
        if (document.state->dirty()) ++dirty_count;
    if (dirty_count > 0) {
        // One unsaved document has its own sentence, several get the count: with three of them
        // "{n}" becomes "3".
        const QString text =
            dirty_count == 1 ? _panels->tr_text("exit_text")
                             : _panels->tr_text("exit_text_multi")
                                   .replace(QStringLiteral("{n}"), QString::number(dirty_count));
        const std::optional<QString> answer =
            _documents->_prompt_unsaved_changes(_panels->tr_text("exit_title"), text);
        // No answer means the question was cancelled. An answer other than "save" goes on without
        // saving.
        if (!answer) {
            cancel_close();
            return;
        }
        // A save that does not complete keeps the window open, so the changes are not lost with
        // it.
        if (*answer == QLatin1String("save") &&
            !_documents->_save_all_dirty_documents_interactive()) {
            cancel_close();
            return;
        }
    }

    // The waits come after the question, as the answer may itself have started saving. Each has
    // its own time limit, so a stuck thread cannot block the exit for ever.
    _saves->_wait_for_autosave_threads(WAIT_AUTOSAVE_THREAD_MS);
    _saves->_wait_for_interactive_save_threads(WAIT_INTERACTIVE_SAVE_THREAD_MS);
    _opens->_wait_for_project_load_thread(WAIT_PROJECT_LOAD_THREAD_MS);

    _persist_device_prefs();
    // The device writer is separate from settings, so it needs its own flush; settings->sync()
    // below covers the values written by _save_ui_prefs.
    if (_device_prefs_writer) _device_prefs_writer->flush();
    _save_ui_prefs();
    settings->sync();
    // No autosave starts after this: its thread would outlive the window, which is destroyed
    // once the event loop has ended.
    autosave_timer->stop();
    _leave_running_threads_alone();
    event->accept();
    // Sent last, when everything is stored and the event accepted, so a receiver may go on to end
    // the program.
    emit shutdown_finished();
}

void MainWindow::_leave_running_threads_alone() {
    // A thread that outlived its wait keeps running until the process ends: destroying its
    // QThread object now would abort the process, so it is taken out of the window's ownership.
    // Every worker thread is a child of the controller that started it (runs, the device test,
    // loads and saves, each device operation): all are handled alike.
    for (QThread* thread : findChildren<QThread*>()) {
        // Finished threads keep their parent and are destroyed with it as usual.
        if (!qthread_is_running(thread)) continue;
        thread->setParent(nullptr);
        ++threads_left_running;
        append_log_line("A worker thread was still running at exit and is left to the process end",
                        DiagnosticsLevel::Warning);
    }
}

}  // namespace orvs
