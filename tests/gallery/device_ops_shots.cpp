// Shots of the boxes of the device operations: the deployment's refusal, validation and failure,
// the questions before a program stop or restart, a reboot, a removal and a log deletion, the
// network write's result, the host-key question and the device test's refusal; the window's status
// bar during a deployment and after it. Nothing reaches a device: the one worker that runs fails on
// its empty project before any connection.

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QSettings>
#include <QSignalBlocker>
#include <QTabWidget>
#include <QTimer>
#include <functional>
#include <map>
#include <memory>

#include "canvas/canvas_scene.hpp"
#include "canvas/project_state.hpp"
#include "core/app_state.hpp"
#include "gallery.hpp"
#include "io/credential_store.hpp"
#include "io/deploy.hpp"
#include "models/json_reader.hpp"
#include "models/qt_text.hpp"
#include "ui/device_settings_dialog.hpp"
#include "ui/devices_panel.hpp"
#include "ui/main_window.hpp"
#include "ui/right_sidebar.hpp"
#include "ui/window/device_operations_controller.hpp"
#include "ui/window/panels_controller.hpp"
#include "ui/window/run_controller.hpp"

namespace gallery {
namespace {

// Message boxes and status bar states of the device operations are provoked in a real main window
// by calling its controllers' handlers directly. ops_window builds the window with OneRow as the
// right sidebar, so the handlers find connection data for the id "row"; grab_box then runs a
// trigger, catches the box it brings up and answers it. deployment_status does without a box and
// replays the steps of a deployment by hand. Factories set on the classes are shared by the whole
// process, so each function that installs one also clears it.
const QColor DIALOG(0x1B, 0x1D, 0x22);

// One device row at a documentation address.
class OneRow : public orvs::RightSidebar {
public:
    using RightSidebar::RightSidebar;
    // Only the id "row" resolves; any other gives nullopt. The triggers below therefore have to
    // pass exactly this id to get past the lookup of connection data.
    std::optional<orvs::DeviceSshParams> device_ssh_connect_params(
        const QString& id) const override {
        if (id != QStringLiteral("row")) return std::nullopt;
        return orvs::DeviceSshParams{QStringLiteral("192.0.2.40"), 22, QStringLiteral("root"),
                                     QStringLiteral("gallery-pw")};
    }
};

// With workspace false the window stays on the start screen, which is what the two refusal shots
// need. The settings are reset before the window is constructed, so that it starts in the
// requested language.
std::unique_ptr<orvs::MainWindow> ops_window(const char* language, bool workspace = true) {
    fresh_window_settings(language);
    // The factory is static and needed only while the constructor runs. It is cleared right after,
    // so that windows built later by other shots do not get this sidebar.
    orvs::MainWindow::set_right_sidebar_factory([](QWidget* parent) { return new OneRow(parent); });
    auto window = std::make_unique<orvs::MainWindow>();
    orvs::MainWindow::set_right_sidebar_factory({});
    window->resize(1520, 920);
    window->show();
    window->app_state->set_screen(workspace ? orvs::Screen::WORKSPACE : orvs::Screen::START);
    // Lets pending events run, so a trigger meets a window that is already laid out.
    settle();
    return window;
}

// The first message box `trigger` shows, grabbed once painted, then left with No (or OK).
QImage grab_box(const std::function<void()>& trigger) {
    QImage image;
    QTimer poll;
    // A message box run with exec() blocks the trigger, but its nested event loop still fires
    // timers. That is why the box is looked for from a timer that was started before the trigger.
    QObject::connect(&poll, &QTimer::timeout, &poll, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !box->isVisible() || !image.isNull()) return;
        // Stopped before the delayed grab is scheduled; otherwise the next ticks, 20 ms apart,
        // would schedule further grabs of the same box during the 200 ms wait.
        poll.stop();
        // The box is the timer's context object, so if it is destroyed within the 200 ms the
        // lambda does not run and never touches a dead pointer.
        QTimer::singleShot(200, box, [&image, box] {
            image = box->grab().toImage();
            // No comes first, so a question is declined and its operation does not start. A box
            // with neither No nor OK is rejected, which keeps the trigger from hanging in it.
            QAbstractButton* leave = box->button(QMessageBox::No);
            if (!leave) leave = box->button(QMessageBox::Ok);
            if (leave)
                leave->click();
            else
                box->reject();
        });
    });
    poll.start(20);
    trigger();
    QElapsedTimer clock;
    clock.start();
    // Needed when the trigger returns before its box appears, as when a worker reports a failure
    // later. After 20 seconds without a box the image is returned null.
    while (image.isNull() && clock.elapsed() < 20000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return image;
}

QImage deploy_workspace(const char* language) {
    auto window = ops_window(language, false);
    // Asked for from the start screen, so the deployment is refused before any worker is made.
    return grab_box([&] { window->devices()->_on_device_deploy_requested("row"); });
}

QImage deploy_validation(const char* language) {
    auto window = ops_window(language);
    return grab_box([&] { window->devices()->_validate_before_deploy(); });
}

QImage deploy_failed(const char* language) {
    auto window = ops_window(language);
    // The workspace is open here, so the same request as in deploy_workspace gets further and ends
    // in the worker's failure.
    QImage image = grab_box([&] { window->devices()->_on_device_deploy_requested("row"); });
    QElapsedTimer clock;
    clock.start();
    // The box may be answered while the worker is still winding down. Waiting for it, for 20
    // seconds at most, keeps the window from being destroyed under a running operation.
    while (window->devices()->any_running() && clock.elapsed() < 20000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return image;
}

// One handler serves both questions: restart true asks about a restart, false about a stop.
QImage program_question(const char* language, bool restart) {
    auto window = ops_window(language);
    return grab_box(
        [&] { window->devices()->_on_device_program_control_requested("row", restart); });
}

QImage reboot_question(const char* language) {
    auto window = ops_window(language);
    return grab_box([&] { window->devices()->_on_device_reboot_requested("row"); });
}

QImage remove_question(const char* language) {
    auto window = ops_window(language);
    return grab_box(
        [&] { window->devices()->_on_device_deployed_project_remove_requested("row"); });
}

QImage network_written(const char* language) {
    auto window = ops_window(language);
    orvs::DeviceOperationsController& ops = *window->devices();
    // These fields are what a network write would have left for its finish handler. Filling them
    // and calling the handler directly gives the result box without any write.
    ops._iface_apply_row_id = QStringLiteral("row");
    ops._iface_apply_new_ip = QStringLiteral("192.0.2.41");
    ops._iface_apply_new_mac = QStringLiteral("aa:bb:cc:dd:ee:01");
    return grab_box([&] { ops._on_iface_ssh_finished_queued(); });
}

QImage log_delete_question(const char* language) {
    auto window = ops_window(language);
    orvs::DeviceOperationsController& ops = *window->devices();
    // Declared after the window, its parent, so it is destroyed first and leaves the parent's
    // child list; the window then does not delete a stack object.
    orvs::DeviceNetworkSettingsDialog dialog(orvs::DeviceNetworkSettingsArgs{}, window.get(),
                                             QString::fromLatin1(language));
    ops._device_settings_dialog = &dialog;
    ops._device_logs_ssh_params = orvs::DeviceSshParams{"192.0.2.40", 22, "root", ""};
    QImage image = grab_box([&] { ops._on_device_log_delete_requested("orvs_2026-12-16.log"); });
    // The controller holds a plain pointer to the local dialog, so it is cleared before the dialog
    // goes out of scope.
    ops._device_settings_dialog = nullptr;
    ops._device_logs_ssh_params.reset();
    return image;
}

QImage host_key(const char* language) {
    auto window = ops_window(language);
    const orvs::HostKeyOffer offer{"192.0.2.40", 22, "ssh-ed25519",
                                   "SHA256:m2V3nH0dT4b0o3kq1pQ7c8X9yZ5aB6cD7eF8gH9iJ0k", ""};
    // Both callbacks are empty, so whichever the answer leads to, no connection is tried.
    return grab_box([&] {
        window->devices()->_on_host_key_failure(
            offer, 0, [] {}, [] {});
    });
}

// The window while a deployment uploads, and once it has succeeded, as the deployment leaves it:
// the Logs panel shown, the row busy and the step in the status bar, then the row free and the
// result in the status bar.
QImage deployment_status(const char* language, bool done) {
    // Set before the window is built, as its devices panel may ask for a store from then on;
    // passwords stay in memory.
    orvs::DevicesPanel::set_credential_store_factory(
        [] { return std::make_unique<orvs::MemoryCredentialStore>(); });
    auto window = ops_window(language);
    orvs::DevicesPanel* panel = window->right_panel->devices_tab();
    panel->load_devices_from_settings(orvs::py::json_loads(
        R"([{"row_id": "row", "mac_key": "b8:27:eb:4f:10:a2", "device_name": "Boiler room",
             "ip_address": "192.0.2.40", "ssh_login": "root", "deployed_block_count": 1}])"));
    panel->set_selected_device_row_id(QStringLiteral("row"));
    {
        // Shown without the tab change's discovery: nothing of the gallery goes on the network.
        const QSignalBlocker quiet(window->right_panel->tab_widget());
        window->right_panel->tab_widget()->setCurrentWidget(panel);
    }
    orvs::DeviceOperationsController& ops = *window->devices();
    // Constructed only for its texts in the chosen language. It is never started, so the address
    // is not contacted.
    const orvs::OrvDeviceDeployWorker texts(QStringLiteral("192.0.2.40"), 22,
                                            QStringLiteral("root"), QString(), std::nullopt,
                                            std::nullopt, QString::fromLatin1(language), {});
    window->panels()->_show_logs_panel_once();
    ops._begin_row_busy({QStringLiteral("row"), orvs::to_qstring(texts.text("uploading"))});
    orvs::PanelsController& shell = *window->panels();
    const auto status_line = [&](std::string_view key) {
        shell.log(orvs::to_qstring(texts.text(key)), orvs::LogCategory::STATUS);
    };
    status_line("connect_ok");
    status_line("uploading");
    // The finished state goes on from the uploading one: a third status line, the result, then the
    // row is freed, in the order a real deployment follows.
    if (done) {
        status_line("done_started");
        ops._show_result(orvs::to_qstring(texts.text("done_started")));
        ops._end_row_busy(QStringLiteral("row"));
    }
    settle();
    QImage image = window->grab().toImage();
    // In the uploading picture the row has to be still busy when grabbed, so it is freed only
    // afterwards, before the window goes.
    if (!done) ops._end_row_busy(QStringLiteral("row"));
    // Destroyed explicitly while the memory store factory is still in place; left to the end of
    // the function, the window would outlive it.
    window.reset();
    orvs::DevicesPanel::set_credential_store_factory({});
    return image;
}

QImage device_test_refused(const char* language) {
    auto window = ops_window(language, false);
    return grab_box([&] { window->runs()->test_project(); });
}

PixelProbe background() { return {QPoint(5, 5), DIALOG, QStringLiteral("box background")}; }

}  // namespace

std::vector<Shot> device_ops_shots() {
    const std::vector<PixelProbe> probes = {background()};
    using Box = QImage (*)(const char*);
    // Plain function pointers, which lambdas without captures convert to; the two program
    // questions use such lambdas to fix the restart flag.
    const std::pair<const char*, Box> boxes[] = {
        {"box_deploy_workspace", deploy_workspace},
        {"box_deploy_validation", deploy_validation},
        {"box_deploy_failed", deploy_failed},
        {"box_program_restart_question",
         [](const char* language) { return program_question(language, true); }},
        {"box_program_stop_question",
         [](const char* language) { return program_question(language, false); }},
        {"box_reboot_question", reboot_question},
        {"box_remove_project_question", remove_question},
        {"box_network_written", network_written},
        {"box_log_delete_question", log_delete_question},
        {"box_host_key", host_key},
        {"box_device_test_refused", device_test_refused},
    };
    std::vector<Shot> shots;
    for (const auto& [name, box] : boxes) {
        for (const char* language : {"ru", "en"}) {
            // The eleven boxes in two languages give 22 shots, named like box_host_key_en.png. The
            // closure copies the function pointer, because the table is local and gone by the time
            // a shot runs.
            shots.push_back(
                {QStringLiteral("%1_%2.png").arg(QLatin1String(name), QLatin1String(language)),
                 [box, language] { return box(language); }, probes});
        }
    }
    for (const char* language : {"ru", "en"}) {
        const QString suffix = QString::fromLatin1(language) + QStringLiteral(".png");
        shots.push_back({QStringLiteral("window_deployment_step_") + suffix,
                         [language] { return deployment_status(language, false); },
                         {}});
        shots.push_back({QStringLiteral("window_deployment_result_") + suffix,
                         [language] { return deployment_status(language, true); },
                         {}});
    }
    return shots;
}

}  // namespace gallery
