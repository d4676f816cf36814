// Shots of the window's link inject: the box when nothing runs, the dialog as the window opens it
// during a run, with values shown on its link, and the box of a send to a device test that has
// no debug connection.

#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QThread>
#include <QTimer>
#include <functional>
#include <memory>

#include "canvas/canvas_scene.hpp"
#include "canvas/project_state.hpp"
#include "core/app_state.hpp"
#include "core/link_wire_value.hpp"
#include "core/runtime_worker.hpp"
#include "gallery.hpp"
#include "io/remote_player_test.hpp"
#include "storage/file_module_store.hpp"
#include "ui/link_inject_dialog.hpp"
#include "ui/main_window.hpp"
#include "ui/window/documents_controller.hpp"
#include "ui/window/links_controller.hpp"
#include "ui/window/run_controller.hpp"

namespace gallery {
namespace {

// A shown window in the language, its settings in a folder of their own, with two blocks and
// the link "L" between them on its canvas.
std::unique_ptr<orvs::MainWindow> window_with_link(const char* language) {
    fresh_window_settings(language);
    auto window = std::make_unique<orvs::MainWindow>();
    window->resize(1520, 920);
    window->show();
    orvs::Project project = window->documents()->project_state()->project;
    orvs::Node source;
    source.id = "src";
    source.title = "Sensor";
    source.outputs = {"out_1"};
    orvs::Node target;
    target.id = "relay";
    target.title = "Relay";
    target.x = 300;
    target.inputs = {"in_1"};
    orvs::Link link;
    link.id = "L";
    link.source_node_id = "src";
    link.source_port = "out_1";
    link.target_node_id = "relay";
    link.target_port = "in_1";
    project.nodes = {source, target};
    project.links = {link};
    window->documents()->project_state()->set_project(project);
    // Brought up to date as the window does on a load.
    window->documents()->project_state()->migrate_loaded_records(orvs::FileModuleStore());
    window->scene->reload();
    window->app_state->set_screen(orvs::Screen::WORKSPACE);
    settle(200);
    return window;
}

// The first message box that `trigger` shows, grabbed once painted and then accepted.
QImage first_box(const std::function<void()>& trigger) {
    QImage image;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr || !box->isVisible()) return;
        poll.stop();
        settle(150);
        image = box->grab().toImage();
        box->accept();
    });
    poll.start(20);
    trigger();
    return image;
}

QImage not_running_box(const char* language) {
    auto window = window_with_link(language);
    return first_box([&] { window->links()->open_link_inject_dialog("L"); });
}

// A send from a dialog bound to a device test whose worker has no debug connection.
QImage tcp_fail_box(const char* language) {
    auto window = window_with_link(language);
    orvs::RemotePlayerTestWorker worker(QStringLiteral("192.0.2.40"), 22, QStringLiteral("root"),
                                        QStringLiteral("gallery-pw"),
                                        window->documents()->project_state()->project);
    QThread thread;
    thread.start();
    window->runs()->_adopt_remote_test(&thread, &worker);
    window->links()->open_link_inject_dialog("L");
    window->runs()->_adopt_remote_test(nullptr, nullptr);
    QImage image;
    if (auto* dialog = window->findChild<orvs::LinkInjectDialog*>()) {
        dialog->value_field()->setText(QStringLiteral("1"));
        image = first_box([&] { dialog->send_button()->click(); });
        delete dialog;
    }
    thread.quit();
    thread.wait();
    return image;
}

QImage dialog_from_window(const char* language) {
    orvs::set_incoming_log_clock([] { return QTime(9, 41, 3, 120); });
    auto window = window_with_link(language);
    // What the window counts as a run: a worker and its running thread; no engine is needed
    // for the picture.
    orvs::RuntimeWorker worker(window->documents()->project_state()->project, {});
    QThread thread;
    thread.start();
    window->runs()->_adopt_runtime(&thread, &worker);
    for (const orvs::RuntimeValue& value :
         {orvs::RuntimeValue::text("21.5"), orvs::RuntimeValue::text("21.7"),
          orvs::RuntimeValue::bytes(std::string("\x02OK\x03", 4))}) {
        window->links()->_on_link_wire_updated(QStringLiteral("L"), value);
    }
    window->links()->open_link_inject_dialog("L");
    QImage image;
    if (auto* dialog = window->findChild<orvs::LinkInjectDialog*>()) {
        dialog->value_field()->setText(QStringLiteral("\\x01\\x00"));
        settle(250);
        image = dialog->grab().toImage();
        delete dialog;
    }
    window->runs()->_adopt_runtime(nullptr, nullptr);
    thread.quit();
    thread.wait();
    orvs::set_incoming_log_clock({});
    return image;
}

}  // namespace

std::vector<Shot> links_shots() {
    const std::vector<PixelProbe> box{
        {QPoint(2, 2), QColor(0x1B, 0x1D, 0x22), QStringLiteral("box background"), 2}};
    std::vector<Shot> shots;
    for (const char* language : {"ru", "en"}) {
        const QString suffix = QString::fromLatin1(language) + QStringLiteral(".png");
        shots.push_back({QStringLiteral("box_inject_not_running_") + suffix,
                         [language] { return not_running_box(language); }, box});
        shots.push_back({QStringLiteral("box_inject_tcp_fail_") + suffix,
                         [language] { return tcp_fail_box(language); }, box});
        shots.push_back(
            {QStringLiteral("link_inject_from_window_") + suffix,
             [language] { return dialog_from_window(language); },
             {{QPoint(100, 300), QColor(0x1F, 0x1F, 0x1F), QStringLiteral("incoming view"), 2}}});
    }
    return shots;
}

}  // namespace gallery
