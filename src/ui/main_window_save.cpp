// The shell's side of saving: the forwards to the saves controller, what follows a save in the
// window, and the recent-projects menu.

#include <QAction>
#include <QMenu>

#include "ui/main_window.hpp"
#include "ui/screens.hpp"
#include "ui/window/save_controller.hpp"

namespace orvs {

void MainWindow::save_project() { _saves->save_project(); }

bool MainWindow::save_project_as(bool blocking) { return _saves->save_project_as(blocking); }

void MainWindow::autosave() { _saves->autosave(); }

void MainWindow::refresh_recent_projects_menu() {
    if (!recent_projects_menu) return;
    recent_projects_menu->clear();
    _refresh_start_screen_recent_projects();
    const QStringList paths = _saves->_recent_projects();
    if (paths.isEmpty()) {
        recent_projects_menu->addAction(tr_text("recent_empty_placeholder"))->setEnabled(false);
        return;
    }
    for (const QString& path : paths) {
        // "&" would mark a shortcut letter; the entry shows the path as it is.
        QAction* entry = recent_projects_menu->addAction(
            QString(path).replace(QLatin1Char('&'), QStringLiteral("&&")));
        connect(entry, &QAction::triggered, this, [this, path] { open_recent_project(path); });
    }
}

void MainWindow::_refresh_start_screen_recent_projects() {
    if (!start_screen) return;
    start_screen->set_recent_projects(_saves->_recent_projects(),
                                      tr_text("recent_empty_placeholder"));
}
}  // namespace orvs
