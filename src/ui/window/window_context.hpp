#pragma once

// What a controller of the window gets: the few shared pieces it works with, never the window
// itself. The shell fills it once its widgets exist; controllers talk to each other through
// signals or through these pieces.

class QSettings;
class QStatusBar;
class QWidget;

namespace orvs {

class AppState;
class BusyOverlayController;
class CanvasScene;
class CanvasView;
class DocumentsController;
class RightSidebar;
class WindowLog;
class WindowTextsSource;

struct WindowContext {
    // The parent of the controllers' boxes and dialogs.
    QWidget* window = nullptr;
    QSettings* settings = nullptr;
    AppState* app_state = nullptr;
    WindowTextsSource* texts = nullptr;
    WindowLog* log = nullptr;
    DocumentsController* documents = nullptr;
    RightSidebar* sidebar = nullptr;
    CanvasScene* scene = nullptr;
    CanvasView* canvas = nullptr;
    QStatusBar* status = nullptr;
    BusyOverlayController* busy = nullptr;
};

}  // namespace orvs
