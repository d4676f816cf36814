// The shell's side of the documents: the annotation tools, the repaint after the application
// comes back, the busy overlay's geometry and the save actions of the active document.

#include <QAction>
#include <QResizeEvent>
#include <QShowEvent>
#include <QSignalBlocker>
#include <QStatusBar>
#include <QTimer>

#include "blocks/module_edit.hpp"
#include "canvas/canvas_view.hpp"
#include "canvas/project_state.hpp"
#include "ui/busy_overlay.hpp"
#include "ui/main_window.hpp"
#include "ui/window/documents_controller.hpp"

namespace orvs {

ProjectState* MainWindow::project_state() const { return _documents->project_state(); }

void MainWindow::_on_annotate_rect_triggered(bool checked) {
    _file_log(QStringLiteral("annotation: toolbar rect triggered checked=") +
              (checked ? QStringLiteral("True") : QStringLiteral("False")));
    _start_annotation_tool(checked, QStringLiteral("rect"), action_annotate_text,
                           "status_annotate_rect");
}

void MainWindow::_on_annotate_text_triggered(bool checked) {
    _start_annotation_tool(checked, QStringLiteral("text"), action_annotate_rect,
                           "status_annotate_text");
}

// Both annotation buttons end up here. Unchecking one passes an empty mode to the canvas and
// returns before the other button, the status bar or the focus is touched.
void MainWindow::_start_annotation_tool(bool checked, const QString& mode, QAction* other,
                                        const char* status_key) {
    if (!checked) {
        canvas->set_annotation_mode(QString());
        return;
    }
    // Keeps the two tools exclusive. Signals are blocked so that nothing connected to the other
    // action reacts to this uncheck while the new mode is being set.
    if (other) {
        const QSignalBlocker blocker(other);
        other->setChecked(false);
    }
    canvas->set_annotation_mode(mode);
    status->showMessage(tr_text(status_key), 5000);
    // Runs once control is back in the event loop, after the current click is handled. With the
    // canvas as context object, Qt drops the call if the canvas is destroyed first.
    QTimer::singleShot(0, canvas, [view = canvas] { view->setFocus(); });
}

// The way back from the canvas: whichever tool was on, both actions are unchecked with signals
// blocked, and a null action is skipped.
void MainWindow::_on_annotation_exited() {
    for (QAction* action : {action_annotate_rect, action_annotate_text}) {
        if (!action) continue;
        const QSignalBlocker blocker(action);
        action->setChecked(false);
    }
    canvas->_apply_annotation_cursor(false);
}

void MainWindow::_on_application_state_changed(Qt::ApplicationState state) {
    if (state != Qt::ApplicationActive || app_state->screen() != Screen::WORKSPACE) return;
    // A project of 79 nodes returns here; one of 80 goes on to the overlay.
    if (project_state()->project.nodes.size() <
        static_cast<std::size_t>(_ACTIVATE_BUSY_NODE_THRESHOLD))
        return;
    // repaint() paints immediately, where update() would only queue it, so the drawing happens
    // inside the callback.
    _documents->_with_busy(
        tr_text("busy_please_wait"), [this] { canvas->viewport()->repaint(); }, 0);
}

void MainWindow::resizeEvent(QResizeEvent* event) {
    QMainWindow::resizeEvent(event);
    // The overlay pointer starts null, so an event that comes before it is created is ignored.
    if (_busy_overlay) _busy_overlay->sync_geometry();
}

void MainWindow::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    if (_busy_overlay) _busy_overlay->sync_geometry();
}

// Only the tooltips change. With no active document, or a project that yields no module name, the
// plain save texts are used.
void MainWindow::_sync_save_actions_for_active_document() {
    const OpenProjectDocument* active = _documents->_active_document();
    const bool module = active && library_edit_module_name(active->state->project);
    action_save->setToolTip(tr_text(module ? "tip_save_module" : "tip_save"));
    action_save_as->setToolTip(tr_text(module ? "tip_save_block_as" : "tip_save_as"));
}

}  // namespace orvs
