#pragma once

// The application's one main window, a shell: it builds the widgets, docks, toolbar and menus,
// answers Qt's events, keeps the window preferences and shuts down, and wires the controllers
// under src/ui/window/, each given a WindowContext (never the window). main_window.cpp holds the
// construction, the wiring, the preferences, the events and the shutdown; main_window_menus.cpp
// the menus, the toolbar, the docks and the function keys.

#include <QByteArray>
#include <QMainWindow>
#include <QPointer>
#include <functional>
#include <memory>

#include "ui/window/window_chrome.hpp"
#include "ui/window/window_context.hpp"

class QSettings;
class QStatusBar;
class QTimer;

namespace orvs {

class AppState;
class BusyOverlay;
class BusyOverlayController;
class CanvasScene;
class CanvasView;
class DeviceOperationsController;
class DocumentsController;
class EditingController;
class HelpController;
class LeftLibraryPanel;
class LibraryController;
class LinksController;
class OpenController;
class PanelsController;
class RightSidebar;
class RunController;
class RunMarks;
class SaveController;
class SearchController;
class SettingsWriter;

inline constexpr int _ACTIVATE_BUSY_NODE_THRESHOLD = 80;

class MainWindow : public QMainWindow, public WindowChrome {
    Q_OBJECT

public:
    explicit MainWindow(bool skip_initial_blank_project = false, QWidget* parent = nullptr);
    ~MainWindow() override;

    // Test hook: how the window makes its right sidebar (a plain RightSidebar when empty).
    using RightSidebarFactory = std::function<RightSidebar*(QWidget* parent)>;
    static void set_right_sidebar_factory(RightSidebarFactory factory);

    // Threads that were still running when the window closed; left alone and never destroyed.
    static int threads_left_running_at_exit();

    // ---- the controllers ----
    // The open documents, the switch between them, the title and the explorer's tree.
    DocumentsController* documents() const { return _documents; }
    // New, open, the recent entries, drops and the one load.
    OpenController* opens() const { return _opens; }
    // Save, Save as, autosave and the recent list.
    SaveController* saves() const { return _saves; }
    // Play, the event drain, Stop and the clean-up of a local run; the device test.
    RunController* runs() const { return _runs; }
    // Live link values and the inject dialogs.
    LinksController* links() const { return _links; }
    // Deployment, its check and the other operations on a device row.
    DeviceOperationsController* devices() const { return _devices; }
    // Delete, copy, paste, lock, comment, port logs, the block editor, the properties, the
    // annotation tools.
    EditingController* editing() const { return _editing; }
    // The Custom library, Save block, module documents.
    LibraryController* library() const { return _library; }
    // The help panel and context help.
    HelpController* help() const { return _help; }
    // Project search and the linked-blocks window.
    SearchController* search() const { return _search; }
    // Screens, docks, the panel lock, About, the language and the log facade.
    PanelsController* panels() const { return _panels; }

    // Run, Stop and Test as a run that began (true) or ended leaves them.
    void _set_runtime_controls(bool running);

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
    CanvasScene* scene = nullptr;
    CanvasView* canvas = nullptr;
    RunMarks* run_marks = nullptr;
    BusyOverlay* _busy_overlay = nullptr;
    BusyOverlayController* _busy = nullptr;
    QStatusBar* status = nullptr;

private:
    // ---- construction (main_window.cpp) ----
    void _connect_controllers();
    void _restore_ui_prefs();
    void _save_ui_prefs();
    void _restore_device_prefs();
    // Hands the devices list to the writer thread; the close waits for it.
    void _persist_device_prefs();
    // A repaint under the busy overlay when a large project's window comes back to the front.
    void _on_application_state_changed(Qt::ApplicationState state);
    void _leave_running_threads_alone();

    // ---- menus, toolbar, docks and keys (main_window_menus.cpp) ----
    void setup_menu();
    void setup_docks();
    void setup_toolbar();
    void _setup_runtime_shortcuts();
    // The initial dock sizes, without size caps.
    void _apply_initial_layout();

    // The controllers and what they are given.
    WindowContext _context;
    DocumentsController* _documents = nullptr;
    OpenController* _opens = nullptr;
    SearchController* _search = nullptr;
    SaveController* _saves = nullptr;
    RunController* _runs = nullptr;
    LinksController* _links = nullptr;
    DeviceOperationsController* _devices = nullptr;
    EditingController* _editing = nullptr;
    LibraryController* _library = nullptr;
    HelpController* _help = nullptr;
    PanelsController* _panels = nullptr;

    // The dock layout as built, for the layout reset.
    QByteArray _default_layout_state;
    std::unique_ptr<SettingsWriter> _device_prefs_writer;
    QTimer* autosave_timer = nullptr;
};

}  // namespace orvs
