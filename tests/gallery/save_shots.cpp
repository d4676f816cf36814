// Shots of saving: the box of a failed save, and the Recent projects submenu empty and full.

#include <QApplication>
#include <QFile>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPainter>
#include <QTemporaryDir>
#include <QTimer>
#include <memory>

#include "canvas/project_state.hpp"
#include "core/app_state.hpp"
#include "gallery.hpp"
#include "ui/main_window.hpp"
#include "ui/window/documents_controller.hpp"
#include "ui/window/save_controller.hpp"

namespace gallery {
namespace {

// Takes pictures of a failed save and of the Recent projects submenu, each in a fresh window on
// the workspace screen. The failed save aims at a path below a regular file in one scratch folder,
// which is made on first use and kept until the program ends; a timer grabs the box and closes it.
// The submenu shots fill the recent list through the save controller, open the real menus and
// paint them over the window's picture.
QTemporaryDir& scratch() {
    static QTemporaryDir folder;
    return folder;
}

// A window on the workspace with its settings in a folder of their own, emptied first.
std::unique_ptr<orvs::MainWindow> shown_window(const char* language) {
    fresh_window_settings(language);
    auto window = std::make_unique<orvs::MainWindow>();
    window->resize(1520, 920);
    window->show();
    window->app_state->set_screen(orvs::Screen::WORKSPACE);
    settle();
    return window;
}

// A save into a folder under a regular file fails in the worker; its box is grabbed and closed.
QImage save_error_box(const char* language) {
    auto window = shown_window(language);
    const QString plain = scratch().filePath(QStringLiteral("plain.txt"));
    // Opening for writing creates the empty file, and the temporary QFile closes it at the end of
    // the statement.
    QFile(plain).open(QIODevice::WriteOnly);
    window->documents()->project_state()->set_dirty(true);
    QImage image;
    auto* watch = new QTimer(window.get());
    watch->setInterval(50);
    QObject::connect(watch, &QTimer::timeout, watch, [watch, &image] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !box->isVisible()) return;
        // Stopped before settle(), during which another tick could handle the same box a second
        // time.
        watch->stop();
        settle(150);
        image = box->grab().toImage();
        box->accept();
    });
    watch->start();
    // The image is returned right after this call, so the call has to last until the box has been
    // grabbed and closed.
    window->saves()->_save_to_path(plain + QStringLiteral("/plant.lorv"), true);
    return image;
}

QImage recent_menu(const char* language, int entries) {
    auto window = shown_window(language);
    // Pushed from the highest number down, so plant_1 is the most recent entry: with 10 entries
    // the order is plant_10, plant_9 and so on to plant_1. With 0 nothing is pushed and the list
    // stays empty.
    for (int i = entries; i >= 1; --i)
        window->saves()->push_recent_project(
            QStringLiteral("/home/user/projects/plant_%1.lorv").arg(i));
    QMenu* file_menu = window->menu_file;
    QMenu* recent = window->recent_projects_menu;
    QMenuBar* bar = window->menuBar();
    // popup() returns at once, where exec() would block until the menu closed.
    file_menu->popup(bar->mapToGlobal(bar->actionGeometry(file_menu->menuAction()).bottomLeft()));
    settle();
    file_menu->setActiveAction(recent->menuAction());
    recent->popup(
        file_menu->mapToGlobal(file_menu->actionGeometry(recent->menuAction()).topRight()));
    settle();
    QImage image = window->grab().toImage();
    // The menus are top-level windows of their own, so the window's grab lacks them and they are
    // painted on top. Global positions become window positions by subtracting the origin: a menu
    // at (140, 80) over a window at (100, 50) is drawn at (40, 30).
    QPainter painter(&image);
    const QPoint origin = window->mapToGlobal(QPoint(0, 0));
    for (QWidget* popup : {static_cast<QWidget*>(file_menu), static_cast<QWidget*>(recent)})
        painter.drawPixmap(popup->pos() - origin, popup->grab());
    // Ended before the image is returned, so that no painter is still active on it.
    painter.end();
    recent->close();
    file_menu->close();
    return image;
}

}  // namespace

std::vector<Shot> save_shots() {
    return {
        {QStringLiteral("box_save_error_ru.png"),
         [] { return save_error_box("ru"); },
         {{QPoint(13, 30), QColor("#ff0000"), QStringLiteral("the critical icon"), 40},
          {QPoint(200, 60), QColor("#1b1d22"), QStringLiteral("the box background"), 8}}},
        {QStringLiteral("box_save_error_en.png"),
         [] { return save_error_box("en"); },
         {{QPoint(13, 30), QColor("#ff0000"), QStringLiteral("the critical icon"), 40}}},
        {QStringLiteral("menu_recent_empty_ru.png"),
         [] { return recent_menu("ru", 0); },
         {{QPoint(30, 212), QColor("#04395e"), QStringLiteral("the open Recent entry"), 8},
          {QPoint(370, 205), QColor("#252526"), QStringLiteral("the placeholder's menu"), 8}}},
        {QStringLiteral("menu_recent_full_en.png"),
         [] { return recent_menu("en", 10); },
         {{QPoint(30, 212), QColor("#04395e"), QStringLiteral("the open Recent entry"), 8},
          {QPoint(220, 470), QColor("#252526"), QStringLiteral("the tenth entry's row"), 8}}},
    };
}

}  // namespace gallery
