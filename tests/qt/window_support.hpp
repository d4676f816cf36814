#pragma once

// The main window as the window tests start it: shown at 1200 × 800 with its canvas on screen.

#include <QStackedWidget>
#include <QTest>

#include "canvas/canvas_view.hpp"
#include "core/app_state.hpp"
#include "ui/main_window.hpp"

namespace orvs_test {

// Shows the window, switches it to the workspace and waits until the canvas is visible.
inline bool show_on_workspace(orvs::MainWindow& window) {
    window.resize(1200, 800);
    window.show();
    if (!QTest::qWaitForWindowExposed(&window)) return false;
    window.app_state->set_screen(orvs::Screen::WORKSPACE);
    window.stack->setCurrentWidget(window.canvas);
    return QTest::qWaitFor([&] { return window.canvas->isVisible(); });
}

}  // namespace orvs_test
