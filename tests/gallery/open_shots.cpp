// Shots of the boxes of opening files, each shown by the window's own open path on real files:
// a project already open, a file that cannot be read, and the report of an embedded library;
// and the box of a project that fails validation before a deployment.

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTimer>
#include <functional>
#include <memory>
#include <string>

#include "canvas/project_state.hpp"
#include "gallery.hpp"
#include "models/qt_text.hpp"
#include "storage/file_module_store.hpp"
#include "storage/library_templates.hpp"
#include "storage/oblib.hpp"
#include "storage/project_repository.hpp"
#include "ui/main_window.hpp"
#include "ui/window/device_operations_controller.hpp"
#include "ui/window/documents_controller.hpp"
#include "ui/window/open_controller.hpp"

namespace gallery {
namespace {

// Drives the window's open path, and its check before a deployment, with input made to end in a
// message box. Each shot prepares a file in a temporary folder or a project in the window's state,
// then passes the triggering call to next_box, which polls for the box, grabs it and presses OK.
// Loading goes on in a thread after open_project returns, so the helpers keep events flowing until
// that thread is gone, and the window has to live until then.
const QColor BOX_BACKGROUND(0x1B, 0x1D, 0x22);

std::unique_ptr<orvs::MainWindow> window_in(const char* language) {
    fresh_window_settings(language);
    auto window = std::make_unique<orvs::MainWindow>();
    window->resize(1520, 920);
    window->show();
    settle(150);
    return window;
}

void save_project(const QString& path, const orvs::Project& project) {
    orvs::JsonProjectRepository().save(project, orvs::to_std_string(path), orvs::FileModuleStore());
}

// The picture of the next message box that `trigger` leads to, answered with OK; null when
// none comes within the time.
QImage next_box(orvs::MainWindow& window, const std::function<void()>& trigger) {
    QImage image;
    QTimer poll;
    poll.setInterval(20);
    // The timer also fires inside the nested event loop of a box that blocks the trigger, so a box
    // shown during the call and one shown later by a finished load are both caught.
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !box->isVisible()) return;
        // Stopped before settle() lets further events through, or the next tick would enter this
        // handler again for the same box.
        poll.stop();
        settle(150);
        image = box->grab().toImage();
        // A click makes the box report OK as its answer, as a user's press would. The box must
        // have an OK button, since button() returns null for one it lacks.
        box->button(QMessageBox::Ok)->click();
    });
    poll.start();
    trigger();
    QElapsedTimer clock;
    // Started after the trigger has returned, so time spent in a blocking box does not count. Both
    // loops share the 15 seconds: a box that comes after 12 leaves 3 for the thread to finish.
    clock.start();
    while (image.isNull() && clock.elapsed() < 15000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // The caller destroys the window soon after this, so the load is given time to end first.
    while (window.opens()->project_load_thread() != nullptr && clock.elapsed() < 15000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return image;
}

QImage already_open(const char* language) {
    // Declared before the window and so destroyed after it, which keeps the file on disk for as
    // long as the window exists.
    QTemporaryDir work;
    const QString path = work.path() + QStringLiteral("/plant.lorv");
    save_project(path, orvs::Project());
    auto window = window_in(language);
    // The first open has to finish before the second one starts, because the box is about a
    // project that is already open.
    window->opens()->open_project(path);
    while (window->opens()->project_load_thread() != nullptr) settle(20);
    settle(100);
    return next_box(*window, [&] { window->opens()->open_project(path); });
}

QImage open_error(const char* language) {
    QTemporaryDir work;
    const QString path = work.path() + QStringLiteral("/broken.lorv");
    QFile file(path);
    if (file.open(QIODevice::WriteOnly)) file.write("not a project archive");
    // Closing flushes the text to disk before the window reads the file.
    file.close();
    auto window = window_in(language);
    return next_box(*window, [&] { window->opens()->open_project(path); });
}

// A project that brings a Custom block this workstation lacks.
QImage library_report(const char* language) {
    QTemporaryDir work;
    orvs::Json templ = orvs::Json::object();
    templ["_block_type"] = "custom";
    templ["inputs"] = orvs::Json::array({"enable", "in_1"});
    templ["outputs"] = orvs::Json::array({"out_1"});
    templ["code"] = "ctx.out = 1";
    // The block is written to this workstation's library first, so that it is there to be packed
    // when the project is saved.
    const QString entry =
        orvs::to_qstring(orvs::write_oblib(orvs::BlockLibKind::Custom, "Gallery_Mixer", templ));
    orvs::Project project;
    orvs::Node node;
    node.id = "m1";
    node.title = "Gallery_Mixer";
    node.block_type = "custom";
    node.library_source_id = "Gallery_Mixer";
    project.nodes = {node};
    const QString path = work.path() + QStringLiteral("/plant.lorv");
    save_project(path, project);
    // Removed once the project is saved, and the templates are reloaded so that the copy in memory
    // goes too. The open that follows then meets a block missing here.
    QFile::remove(entry);
    orvs::reload_custom_library_templates();
    auto window = window_in(language);
    QImage image = next_box(*window, [&] { window->opens()->open_project(path); });
    // Opening may have put the block into the library again; this clears it for the shots that
    // follow. Removing a file that is not there just returns false.
    QFile::remove(entry);
    orvs::reload_custom_library_templates();
    return image;
}

// Two blocks joined from a port the first one lacks.
QImage validation_error(const char* language) {
    auto window = window_in(language);
    orvs::Project project = window->documents()->project_state()->project;
    for (const char* id : {"pump", "valve"}) {
        orvs::Node node;
        node.id = id;
        // Compared through std::string, since == on two char pointers would compare addresses and
        // not the text.
        node.title = id == std::string("pump") ? "Насос" : "Valve";
        node.block_type = "logic";
        node.library_source_id = "and";
        node.inputs = {"enable", "in_1"};
        node.outputs = {"out_1"};
        project.nodes.push_back(node);
    }
    orvs::Link link;
    link.id = "L1";
    link.source_node_id = "pump";
    link.source_port = "out_9";
    link.target_node_id = "valve";
    link.target_port = "in_1";
    project.links = {link};
    window->documents()->project_state()->set_project(project);
    return next_box(*window, [&] { window->devices()->_validate_before_deploy(); });
}

}  // namespace

std::vector<Shot> open_shots() {
    const std::vector<PixelProbe> corner{
        {QPoint(2, 2), BOX_BACKGROUND, QStringLiteral("box background"), 2}};
    return {
        {QStringLiteral("box_already_open_ru.png"), [] { return already_open("ru"); }, corner},
        {QStringLiteral("box_already_open_en.png"), [] { return already_open("en"); }, corner},
        {QStringLiteral("box_open_error_ru.png"), [] { return open_error("ru"); }, corner},
        {QStringLiteral("box_open_error_en.png"), [] { return open_error("en"); }, corner},
        {QStringLiteral("box_library_report_en.png"), [] { return library_report("en"); }, corner},
        {QStringLiteral("box_validation_error_ru.png"), [] { return validation_error("ru"); },
         corner},
        {QStringLiteral("box_validation_error_en.png"),
         [] { return validation_error("en"); },
         corner,
         {"Насос"}},
    };
}

}  // namespace gallery
