// Shots of the module dialogs as the window opens them: the module name asked by Save block,
// the module question before a changed module document closes and the missing module file.

#include <QApplication>
#include <QDialog>
#include <QTimer>
#include <functional>
#include <memory>

#include "blocks/module_edit.hpp"
#include "canvas/project_state.hpp"
#include "core/app_state.hpp"
#include "gallery.hpp"
#include "ui/main_window.hpp"
#include "ui/window/documents_controller.hpp"
#include "ui/window/library_controller.hpp"
#include "ui/window/open_controller.hpp"

namespace gallery {
namespace {

// Takes pictures of the module dialogs by driving the window's own controllers. Each shot makes a
// fresh window in one language, puts the project state in place where the question depends on it,
// and hands the controller call to grab_modal. A timer there finds the modal window while the call
// is blocked in it, grabs it and rejects it, so the picture is ready once the call returns.
const QColor DIALOG_BACKGROUND(0x1B, 0x1D, 0x22);

std::unique_ptr<orvs::MainWindow> workspace_window(const char* language) {
    fresh_window_settings(language);
    auto window = std::make_unique<orvs::MainWindow>();
    window->resize(1520, 920);
    window->show();
    window->app_state->set_screen(orvs::Screen::WORKSPACE);
    return window;
}

// The modal window that `open` shows, grabbed once it has painted and then rejected.
QImage grab_modal(const std::function<void()>& open) {
    // Shared by the timer's handler and the delayed grab, so each holds a valid target however
    // late it fires.
    auto image = std::make_shared<QImage>();
    auto* poll = new QTimer(qApp);
    poll->setInterval(20);
    QObject::connect(poll, &QTimer::timeout, poll, [poll, image] {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal || !modal->isVisible()) return;
        poll->stop();
        poll->deleteLater();
        // The delay gives the dialog time to paint. With the modal window as the context object,
        // the grab is dropped if that window is destroyed first.
        QTimer::singleShot(200, modal, [modal, image] {
            *image = modal->grab().toImage();
            // Rejecting ends the dialog's own event loop, and that is what lets the blocked open()
            // return.
            if (auto* dialog = qobject_cast<QDialog*>(modal)) dialog->reject();
        });
    });
    poll->start();
    // The timer has to be running before this call, because nothing after it runs until the dialog
    // closes. The image is read afterwards for the same reason.
    open();
    return *image;
}

orvs::Project module_project(const char* name) {
    orvs::Project project;
    project.name = name;
    return project;
}

QImage module_name_dialog(const char* language) {
    const auto window = workspace_window(language);
    window->documents()->project_state()->set_project(module_project("Boiler"));
    return grab_modal([&window] { window->library()->_on_save_module_block(); });
}

QImage module_close_question(const char* language) {
    const auto window = workspace_window(language);
    orvs::ProjectState* state = window->documents()->project_state();
    state->set_project(orvs::project_for_library_module_edit("Mixer", module_project("Mixer")));
    // Set after set_project, so that loading the project cannot clear the mark of an unsaved
    // change that the question depends on.
    state->set_dirty(true);
    return grab_modal([&window] {
        window->library()->_confirm_and_persist_module_edit_on_close(
            *window->documents()->_active_document());
    });
}

QImage module_file_missing(const char* language) {
    const auto window = workspace_window(language);
    return grab_modal([&window] {
        window->opens()->_open_morv_file(QStringLiteral("/home/operator/Модули/Mixer.morv"));
    });
}

}  // namespace

std::vector<Shot> modules_shots() {
    const std::vector<PixelProbe> corner{
        {QPoint(2, 2), DIALOG_BACKGROUND, QStringLiteral("dialog background")}};
    return {
        {QStringLiteral("module_name_dialog_ru.png"), [] { return module_name_dialog("ru"); },
         corner},
        {QStringLiteral("module_name_dialog_en.png"), [] { return module_name_dialog("en"); },
         corner},
        {QStringLiteral("box_module_close_ru.png"), [] { return module_close_question("ru"); },
         corner},
        {QStringLiteral("box_module_close_en.png"), [] { return module_close_question("en"); },
         corner},
        {QStringLiteral("box_module_missing_ru.png"), [] { return module_file_missing("ru"); },
         corner},
        {QStringLiteral("box_module_missing_en.png"),
         [] { return module_file_missing("en"); },
         corner,
         {"/home/operator/Модули/Mixer.morv"}},
    };
}

}  // namespace gallery
