// Shots of the main window at its built size: the start page and the workspace, each menu open,
// the toolbar, locked panels, the About dialog and the canvas context menus.

#include <QApplication>
#include <QDialog>
#include <QDockWidget>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QTimer>
#include <QToolBar>
#include <memory>

#include "canvas/canvas_scene.hpp"
#include "canvas/canvas_view.hpp"
#include "canvas/node_item.hpp"
#include "canvas/project_state.hpp"
#include "core/app_state.hpp"
#include "gallery.hpp"
#include "storage/file_module_store.hpp"
#include "ui/main_window.hpp"
#include "ui/window/documents_controller.hpp"
#include "ui/window/panels_controller.hpp"

namespace gallery {
namespace {

// Renders the main window in its various states, a new window for each shot, so menus, selection
// and log lines do not carry over. The helpers build on each other: shown_window() opens the start
// page, show_workspace() loads a small sample project and fits it into view, and the page
// functions add menus, locks or log lines before grabbing. Event loop pauses between the steps
// matter, since later steps read geometry that earlier ones change. The probe points are fixed
// coordinates, so they hold only for this window size and this layout.
const QSize WINDOW_SIZE(1520, 920);

// The settings are written before the window is constructed, so its constructor already finds the
// language there. The caller owns the window and has to grab the image before the pointer goes out
// of scope.
std::unique_ptr<orvs::MainWindow> shown_window(const char* language) {
    fresh_window_settings(language);
    auto window = std::make_unique<orvs::MainWindow>();
    window->resize(WINDOW_SIZE);
    window->show();
    settle();
    return window;
}

// Links refer to the id, not the title: the block titled "TCP_Client" is reached as "tcp". The
// position is in scene coordinates.
orvs::Node block(const std::string& id, const std::string& title, double x, double y,
                 std::vector<std::string> inputs, std::vector<std::string> outputs,
                 const std::string& type = "logic") {
    orvs::Node node;
    node.id = id;
    node.title = title;
    node.block_type = type;
    node.x = x;
    node.y = y;
    node.inputs = std::move(inputs);
    node.outputs = std::move(outputs);
    return node;
}

// Nothing here checks the ends, so the ids and port names must be spelled exactly as in the blocks
// they join.
orvs::Link wire(const std::string& id, const std::string& from, const std::string& from_port,
                const std::string& to, const std::string& to_port) {
    orvs::Link link;
    link.id = id;
    link.source_node_id = from;
    link.source_port = from_port;
    link.target_node_id = to;
    link.target_port = to_port;
    return link;
}

void load_sample_project(orvs::MainWindow& window) {
    // Works on a copy of the current project, so fields other than the nodes and links keep the
    // values the window gave them.
    orvs::Project project = window.documents()->project_state()->project;
    project.nodes = {
        block("start", "Start", 0, 0, {}, {"out_1"}, "init"),
        block("tcp", "TCP_Client", 300, -60, {"enable", "in_1"}, {"status", "out_1"}, "connection"),
        block("and", "and", 300, 140, {"enable", "in_1", "in_2"}, {"out_1"}),
        block("log", "Log", 620, 60, {"enable", "in_1"}, {"out_1"}),
    };
    project.links = {
        wire("l1", "start", "out_1", "tcp", "in_1"),
        wire("l2", "start", "out_1", "and", "in_1"),
        wire("l3", "tcp", "out_1", "log", "in_1"),
        wire("l4", "and", "out_1", "log", "in_1"),
    };
    window.documents()->project_state()->set_project(project);
    // Brought up to date as the window does on a load.
    window.documents()->project_state()->migrate_loaded_records(orvs::FileModuleStore());
    // The scene is rebuilt last, after the records have been migrated, so that the canvas shows
    // their final form.
    window.scene->reload();
}

// The screen and the log panel are set before the fit, because both change the room left for the
// canvas. The first pause lets the layout take its new size, and the second lets the fitted view
// repaint.
void show_workspace(orvs::MainWindow& window, bool with_logs) {
    load_sample_project(window);
    window.app_state->set_screen(orvs::Screen::WORKSPACE);
    window.panel_action_logs->setChecked(with_logs);
    settle();
    window.canvas->fit_nodes_in_view();
    settle();
}

// Writes one line for each category listed here, so their styles can be compared in one picture.
// The language is read from the window itself, so the window must already be set up.
void log_every_category(orvs::MainWindow& window) {
    const bool en = window.panels()->current_language == QLatin1String("en");
    const std::pair<orvs::LogCategory, const char*> lines[] = {
        {orvs::LogCategory::SYSTEM,
         en ? "Autosaved: plant_autosave.lorv" : "Автосохранение: plant_autosave.lorv"},
        {orvs::LogCategory::STATUS, en ? "Graph running" : "Граф запущен"},
        {orvs::LogCategory::CONNECTION, "[TCP_Client] connected to 127.0.0.1:5000"},
        {orvs::LogCategory::BLOCK_CODE, "[Log] ctx.log: level=42"},
        {orvs::LogCategory::USER_PORTS, "[and] in_1 = True"},
    };
    // The literals hold Cyrillic, so they are decoded as UTF-8; a Latin-1 conversion would garble
    // them.
    for (const auto& [category, text] : lines)
        window.panels()->log(QString::fromUtf8(text), category);
}

// The window with its open menus painted where they stand on the screen.
QImage with_popups(QWidget& window, const std::vector<QWidget*>& popups) {
    // Menus are top-level windows of their own, so grabbing the main window leaves them out and
    // they have to be painted on top.
    QImage image = window.grab().toImage();
    QPainter painter(&image);
    const QPoint origin = window.mapToGlobal(QPoint(0, 0));
    // A popup's position is in screen coordinates: with the window's origin at (100, 50), a menu
    // at (300, 80) is drawn at (200, 30). Later entries cover earlier ones, so a submenu goes
    // after its parent. What lies outside the window is cut off.
    for (QWidget* popup : popups) painter.drawPixmap(popup->pos() - origin, popup->grab());
    return image;
}

QImage window_page(const char* language, bool workspace) {
    auto window = shown_window(language);
    if (workspace) {
        show_workspace(*window, true);
        log_every_category(*window);
        settle();
    }
    return window->grab().toImage();
}

// The pointer to member lets one function serve each menu, although the window it belongs to is
// created only here. The menus are opened with popup(), which returns at once, where exec() would
// block until they closed.
QImage menu_open(const char* language, QMenu* orvs::MainWindow::*menu, bool with_panels) {
    auto window = shown_window(language);
    show_workspace(*window, false);
    QMenu* opened = (*window).*menu;
    QMenuBar* bar = window->menuBar();
    opened->popup(bar->mapToGlobal(bar->actionGeometry(opened->menuAction()).bottomLeft()));
    settle();
    std::vector<QWidget*> popups{opened};
    if (with_panels) {
        QMenu* panels = window->menu_panels;
        // Makes the entry look chosen, as it would with its submenu open. The submenu is then
        // placed at the entry's top right corner, which can be computed only once the parent menu
        // is laid out.
        opened->setActiveAction(panels->menuAction());
        panels->popup(opened->mapToGlobal(opened->actionGeometry(panels->menuAction()).topRight()));
        settle();
        popups.push_back(panels);
    }
    const QImage image = with_popups(*window, popups);
    // Closed from the innermost outwards, the submenu before its parent, while the window that
    // holds them still exists.
    for (auto it = popups.rbegin(); it != popups.rend(); ++it) (*it)->close();
    return image;
}

// Grabbed without the window, so its probes count from the toolbar's own corner.
QImage toolbar(const char* language) {
    auto window = shown_window(language);
    return window->toolbar->grab().toImage();
}

QImage panels_locked(const char* language) {
    auto window = shown_window(language);
    show_workspace(*window, true);
    window->panels()->set_panels_locked(true);
    settle();
    return window->grab().toImage();
}

QImage about_dialog(const char* language) {
    auto window = shown_window(language);
    QImage image;
    // Set up before the dialog opens, because show_about_dialog() must last until the dialog
    // closes for the image to be ready at the return. The timer fires in the dialog's event loop,
    // takes the picture and accepts the dialog, which lets the call end. For the same reason the
    // captured reference is still valid then.
    QTimer::singleShot(300, window.get(), [&image] {
        if (QWidget* dialog = QApplication::activeModalWidget()) {
            image = dialog->grab().toImage();
            if (auto* box = qobject_cast<QDialog*>(dialog)) box->accept();
        }
    });
    window->panels()->show_about_dialog();
    return image;
}

QImage context_menu(const char* language, bool on_block) {
    auto window = shown_window(language);
    show_workspace(*window, false);
    // Used as it stands for the canvas menu, in viewport coordinates; the sample blocks are
    // expected to leave this corner free.
    QPoint at(30, 30);
    if (on_block) {
        for (QGraphicsItem* item : window->scene->items()) {
            auto* node = dynamic_cast<orvs::NodeItem*>(item);
            // The scene also holds items that are not blocks, for which the cast gives null. The
            // block is found by its id, and its centre is turned from scene into viewport
            // coordinates, which depend on the fit done before.
            if (!node || node->node_id() != "and") continue;
            node->setSelected(true);
            at = window->canvas->mapFromScene(node->sceneBoundingRect().center());
        }
    }
    settle();
    QMenu* menu = window->canvas->build_context_menu(at);
    // Qt may shift a menu to keep it on the screen; with_popups() reads the position afterwards,
    // so the picture follows the shift.
    menu->popup(window->canvas->viewport()->mapToGlobal(at));
    settle();
    const QImage image = with_popups(*window, {menu});
    menu->close();
    menu->deleteLater();
    return image;
}

const QColor PAGE(0x1E, 0x1E, 0x1E);
const QColor MENU(0x25, 0x25, 0x26);
const QColor TOOLBAR(0x1F, 0x20, 0x24);
const QColor DIALOG(0x1B, 0x1D, 0x22);

// Leaves out the tolerance, which keeps the default of PixelProbe.
PixelProbe probe(int x, int y, const QColor& colour, const char* what) {
    return {QPoint(x, y), colour, QString::fromLatin1(what)};
}

// Adds two points that are seen in each full window shot. They do not suit a picture of a single
// part: the toolbar shot brings its own points.
std::vector<PixelProbe> chrome(std::vector<PixelProbe> more = {}) {
    more.push_back(probe(700, 15, MENU, "menu bar"));
    more.push_back(probe(1000, 60, TOOLBAR, "toolbar"));
    return more;
}

}  // namespace

std::vector<Shot> window_shots() {
    const std::vector<PixelProbe> start = chrome({probe(5, 200, PAGE, "start page")});
    std::vector<Shot> shots = {
        {QStringLiteral("window_start_ru.png"), [] { return window_page("ru", false); }, start},
        {QStringLiteral("window_start_en.png"), [] { return window_page("en", false); }, start},
        {QStringLiteral("window_workspace_ru.png"), [] { return window_page("ru", true); },
         chrome()},
        {QStringLiteral("window_workspace_en.png"), [] { return window_page("en", true); },
         chrome()},
        {QStringLiteral("toolbar_en.png"),
         [] { return toolbar("en"); },
         {probe(1, 1, TOOLBAR, "toolbar corner"), probe(1000, 20, TOOLBAR, "toolbar")}},
        {QStringLiteral("panels_locked_ru.png"), [] { return panels_locked("ru"); }, chrome()},
        {QStringLiteral("about_dialog_ru.png"),
         [] { return about_dialog("ru"); },
         {probe(2, 2, DIALOG, "dialog background")}},
        {QStringLiteral("about_dialog_en.png"),
         [] { return about_dialog("en"); },
         {probe(2, 2, DIALOG, "dialog background")}},
        // A point inside the open menu, which the window shows in another colour.
        {QStringLiteral("context_menu_block_en.png"), [] { return context_menu("en", true); },
         chrome({probe(850, 760, MENU, "context menu")})},
        {QStringLiteral("context_menu_canvas_ru.png"), [] { return context_menu("ru", false); },
         chrome({probe(510, 215, MENU, "context menu")})},
    };
    // Each name gives two files, so "file" makes menu_file_ru.png and menu_file_en.png. The point
    // has to lie inside the open Russian menu, in window coordinates, and moves if the menu titles
    // change width.
    const struct {
        const char* name;
        QMenu* orvs::MainWindow::*menu;
        QPoint inside;
    } menus[] = {
        {"file", &orvs::MainWindow::menu_file, QPoint(200, 200)},
        {"run", &orvs::MainWindow::menu_run, QPoint(405, 60)},
        {"view", &orvs::MainWindow::menu_view, QPoint(300, 150)},
        {"language", &orvs::MainWindow::menu_language, QPoint(330, 70)},
        {"help", &orvs::MainWindow::menu_help, QPoint(400, 90)},
    };
    for (const auto& row : menus) {
        // The member pointer is copied into the callback, which runs after this function has
        // returned and the table is gone.
        shots.push_back({QStringLiteral("menu_%1_ru.png").arg(QLatin1String(row.name)),
                         [menu = row.menu] { return menu_open("ru", menu, false); },
                         chrome({{row.inside, MENU, QStringLiteral("open menu")}})});
        // The English menus are narrower: their place is not probed.
        shots.push_back({QStringLiteral("menu_%1_en.png").arg(QLatin1String(row.name)),
                         [menu = row.menu] { return menu_open("en", menu, false); }, chrome()});
    }
    shots.push_back({QStringLiteral("menu_panels_ru.png"),
                     [] { return menu_open("ru", &orvs::MainWindow::menu_view, true); },
                     chrome({probe(600, 170, MENU, "open Panels submenu")})});
    shots.push_back({QStringLiteral("menu_panels_en.png"),
                     [] { return menu_open("en", &orvs::MainWindow::menu_view, true); }, chrome()});
    return shots;
}

}  // namespace gallery
