// Shots of the window's Custom library boxes: the delete question for one entry and for
// several, and the refusal of a taken name when a block is added to the library.

#include <QApplication>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>
#include <functional>
#include <memory>

#include "canvas/canvas_scene.hpp"
#include "canvas/project_state.hpp"
#include "gallery.hpp"
#include "storage/file_module_store.hpp"
#include "storage/library_catalog.hpp"
#include "storage/library_templates.hpp"
#include "ui/add_custom_block_dialog.hpp"
#include "ui/main_window.hpp"
#include "ui/right_sidebar.hpp"
#include "ui/window/documents_controller.hpp"
#include "ui/window/library_controller.hpp"
#include "ui/window/panels_controller.hpp"

namespace gallery {
namespace {

// Both the setup and the clean-up use this list, so what is added is also removed. Lamp must stay
// in it: add_refused needs that name to be taken.
const std::vector<std::string> ENTRIES = {"Lamp", "Pump"};

// The window in that language with its own empty settings, and the Custom entries stored.
std::unique_ptr<orvs::MainWindow> library_window(const char* language) {
    // Static, so the folder is still there for every window made during the run. Emptying the
    // settings below keeps one window's saved layout from reaching the next, and it has to happen
    // before the window is constructed.
    static QTemporaryDir settings_folder;
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settings_folder.path());
    QSettings(QStringLiteral("ORVS"), QStringLiteral("Desktop")).clear();
    const orvs::FileModuleStore store;
    orvs::Json templ = orvs::Json::object();
    templ["_block_type"] = "logic";
    templ["code"] = "ctx.outputs['out_1'] = 1";
    for (const std::string& name : ENTRIES) {
        // Names already in the store are skipped, so entries left from an earlier call are not
        // added twice.
        if (!orvs::name_exists_in_custom_store(name, store))
            orvs::add_custom_block(name, templ, store);
    }
    // Done before the window is made, so that it starts with the stored entries already loaded.
    orvs::reload_custom_library_templates();
    auto window = std::make_unique<orvs::MainWindow>();
    window->panels()->apply_language(QString::fromLatin1(language));
    window->resize(1200, 800);
    window->show();
    return window;
}

// Clears the store and then the loaded templates, so that later shots do not find Lamp and Pump in
// either.
void forget_entries() {
    orvs::remove_saved_custom_blocks(ENTRIES);
    orvs::reload_custom_library_templates();
}

// Runs `trigger`; each modal window it opens goes to `answer` until one is a message box,
// which is grabbed and closed with its escape button.
QImage grab_box(const std::function<void()>& trigger,
                const std::function<void(QWidget*)>& answer = {}) {
    QImage image;
    QTimer poll;
    // A modal box holds up the trigger until it is closed, so the work is done from a timer that
    // fires inside the box's own event loop. The lambda may refer to the locals because the timer
    // is destroyed with them.
    QObject::connect(&poll, &QTimer::timeout, [&] {
        QWidget* modal = QApplication::activeModalWidget();
        // The window may not have opened or been shown yet; the next tick looks again.
        if (modal == nullptr || !modal->isVisible()) return;
        auto* box = qobject_cast<QMessageBox*>(modal);
        // Any other modal window goes to the answer and polling continues, so an answer can be
        // called more than once for a window that stays open.
        if (box == nullptr) {
            if (answer) answer(modal);
            return;
        }
        // Stopped first, because the wait below processes events and another tick would enter this
        // handler again for the same box.
        poll.stop();
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 150) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        image = box->grab().toImage();
        // Ends the box's event loop, which lets the trigger return. The image was taken before
        // this, while the box was still showing.
        box->done(QMessageBox::No);
    });
    poll.start(20);
    // Returns only after the modal windows are closed. If no message box comes up, the image stays
    // null.
    trigger();
    return image;
}

QImage delete_question(const char* language, const QStringList& names) {
    auto window = library_window(language);
    const QImage image =
        grab_box([&] { window->library()->_on_library_block_delete_from_panel(names); });
    // Runs after the box is closed, so the question is asked while its entries still exist.
    forget_entries();
    return image;
}

QImage add_refused(const char* language) {
    auto window = library_window(language);
    // A copy: the nodes are changed on it and set_project then puts the whole project back.
    orvs::Project project = window->documents()->project_state()->project;
    orvs::Node node;
    node.id = "A";
    node.title = "Lamp_1";
    node.block_type = "logic";
    node.inputs = {"enable", "in_1"};
    node.outputs = {"out_1"};
    project.nodes = {node};
    window->documents()->project_state()->set_project(project);
    // Brought up to date as the window does on a load.
    window->documents()->project_state()->migrate_loaded_records(orvs::FileModuleStore());
    // Reloaded after the project and its records are in place, so the canvas is built from the
    // project that holds node A, the one named in the request.
    window->scene->reload();
    const QImage image = grab_box([&] { window->library()->_on_add_node_to_library_request("A"); },
                                  [](QWidget* modal) {
                                      // A modal window of another class gives null here and is
                                      // left alone.
                                      auto* dialog =
                                          qobject_cast<orvs::AddCustomBlockToLibraryDialog*>(modal);
                                      if (!dialog) return;
                                      // The block's title is Lamp_1, but the name typed is Lamp,
                                      // which library_window has already stored. Accepting it
                                      // leads to the refusal that grab_box waits for.
                                      dialog->name_edit()->setText(QStringLiteral("Lamp"));
                                      dialog->accept();
                                  });
    forget_entries();
    return image;
}

}  // namespace

std::vector<Shot> library_window_shots() {
    // The grabbed image is the message box alone, so the point is just inside the box's own
    // corner.
    const std::vector<PixelProbe> box{
        {QPoint(2, 2), QColor(0x1B, 0x1D, 0x22), QStringLiteral("box background"), 2}};
    return {
        {QStringLiteral("box_library_delete_one_ru.png"),
         [] {
             // The two names differ only in the blanks around them, so this list of two stands for
             // a single entry.
             return delete_question("ru", {QStringLiteral("Lamp"), QStringLiteral(" Lamp ")});
         },
         box},
        {QStringLiteral("box_library_delete_many_en.png"),
         [] {
             return delete_question("en", {QStringLiteral("Lamp"), QStringLiteral("Pump")});
         },
         box},
        {QStringLiteral("box_add_to_library_refused_ru.png"), [] { return add_refused("ru"); },
         box},
    };
}

}  // namespace gallery
