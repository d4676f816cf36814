// Starts as the program does, with its diagnostics log and settings in the folder of its
// argument, and opens the main window with one device row (address, login and password from the
// JSON line on standard input, the device's key in the known-hosts folder it names). It starts a
// device test on that row and prints "started"; at the line "close" it closes the window, and at
// its end prints how many threads were left running and ends as the program ends.

#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <iostream>
#include <memory>
#include <string>

#include "canvas/project_state.hpp"
#include "core/app_state.hpp"
#include "core/diagnostics.hpp"
#include "core/embedded_python.hpp"
#include "io/credential_store.hpp"
#include "io/ssh_client.hpp"
#include "models/project.hpp"
#include "storage/paths.hpp"
#include "ui/devices_panel.hpp"
#include "ui/main_window.hpp"
#include "ui/right_sidebar.hpp"
#include "ui/window/documents_controller.hpp"
#include "ui/window/run_controller.hpp"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const std::string folder = argv[1];
    std::string line;
    if (!std::getline(std::cin, line)) return 2;
    const orvs::Json request = orvs::Json::parse(line);
    orvs::set_storage_roots(orvs::StorageRoots{orvs::orvs_repo_root(), folder + "/exe"});
    qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(folder + "/config"));
    orvs::setup_diagnostics();
    auto python = std::make_unique<orvs::EmbeddedPython>();
    orvs::KnownHostsStore::set_folder_override(request.at("known_hosts_dir").get<std::string>());
    const QString password = QString::fromStdString(request.at("password").get<std::string>());
    orvs::DevicesPanel::set_credential_store_factory([password] {
        auto store = std::make_unique<orvs::MemoryCredentialStore>();
        store->entries()[QStringLiteral("d")] = password;
        return store;
    });
    int status = 0;
    {
        QApplication app(argc, argv);
        orvs::MainWindow window;
        orvs::Node node;
        node.id = node.title = "loop";
        node.block_type = "logic";
        orvs::Project project;
        project.name = "close";
        project.nodes = {node};
        window.documents()->project_state()->set_project(project, std::nullopt);
        window.right_panel->devices_tab()->load_devices_from_settings(
            orvs::Json::array({{{"row_id", "d"},
                                {"mac_key", "aa:bb:cc:dd:ee:01"},
                                {"device_name", "lab"},
                                {"ip_address", request.at("host")},
                                {"ssh_login", request.at("login")},
                                {"deployed_block_count", -1}}}));
        window.right_panel->devices_tab()->set_selected_device_row_id(QStringLiteral("d"));
        window.show();
        window.app_state->set_screen(orvs::Screen::WORKSPACE);
        window.runs()->test_project();
        std::cout << (window.runs()->remote_test_thread() ? "started" : "not started") << std::endl;
        QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
        QObject::connect(&input, &QSocketNotifier::activated, &window, [&] {
            std::string command;
            if (!std::getline(std::cin, command) || command == "close") {
                input.setEnabled(false);
                window.close();
            }
        });
        status = app.exec();
    }
    std::cout << "left " << orvs::MainWindow::threads_left_running_at_exit() << std::endl;
    if (orvs::MainWindow::threads_left_running_at_exit() > 0) (void)python.release();
    return status;
}
