// Deploys a 2,000-block project into a test device of its own (scripts/device_lab.py) and prints
// where the time goes, one figure a line:
//   generate_ms       validation, expansion, rendering, bundle and compression of prog1.py
//   check_ms          the compile check of the script in a child Python
//   script_bytes      the size of prog1.py
//   connect_ms        the SSH connection with its host-key check and login
//   upload_ms         home folder, interpreter check, upload folder and the six uploads
//   install_ms        the install commands up to `systemctl start`, that one included
//   start_to_pong_ms  from `systemctl start` to the new player's pong through an SSH channel
//   total_ms          from run() to that pong
// Run outside a lab session, it starts one for itself; where devices cannot run it prints
// "skipped: " and the reason.
#include <unistd.h>

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QThread>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_grid_project.hpp"
#include "bench_lab.hpp"
#include "core/block_function_check.hpp"
#include "core/embedded_python.hpp"
#include "io/deploy.hpp"
#include "io/player_debug_stream.hpp"
#include "io/ssh_client.hpp"
#include "player/codegen.hpp"
#include "storage/paths.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// Asks the player for a pong over a direct-tcpip channel until it answers; its time or nothing.
std::optional<Clock::time_point> wait_for_pong(orvs::SshConnection& ssh, const std::string& token,
                                               Clock::time_point give_up) {
    while (Clock::now() < give_up) {
        std::optional<Clock::time_point> pong;
        orvs::PlayerDebugStreamClient* self = nullptr;
        orvs::PlayerDebugHandlers handlers;
        handlers.log_plain = [&](const std::string& text) {
            if (text.find("pong") != std::string::npos) {
                pong = Clock::now();
                self->request_stop();
            }
        };
        handlers.connection_failed = [](const std::string&) {};
        orvs::PlayerDebugStreamClient client(
            ssh.open_forward_stream("127.0.0.1", orvs::DEFAULT_PLAYER_DEBUG_PORT), "127.0.0.1",
            orvs::DEFAULT_PLAYER_DEBUG_PORT, orvs::Language::EN, handlers, token);
        self = &client;
        // A client that hears nothing is stopped after 5 s; one that ends sooner ends the wait.
        std::mutex mutex;
        std::condition_variable ended;
        bool done = false;
        std::thread stopper([&] {
            std::unique_lock<std::mutex> lock(mutex);
            if (!ended.wait_for(lock, std::chrono::seconds(5), [&] { return done; }))
                client.request_stop();
        });
        client.run();
        client.request_stop();
        {
            const std::lock_guard<std::mutex> lock(mutex);
            done = true;
        }
        ended.notify_one();
        stopper.join();
        if (pong) return pong;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
}

int run_bench(int argc, char** argv) {
    orvs::test::DeviceLab lab;
    const std::optional<orvs::test::LabDevice> booted = orvs_bench::device_or_skip(lab, "bench");
    if (!booted) return 0;
    const orvs::test::LabDevice& device = *booted;
    QCoreApplication app(argc, argv);
    QTemporaryDir folder;
    orvs_bench::trust_device(device, folder.path());

    const std::string login = "orv";
    orvs::Project project = orvs_bench::grid_project(2000);
    // The first block keeps the player running, as a site's project does.
    project.nodes[0].code = "async def idle():\n    pass\nawait repeat(1.0, idle)\n";
    std::mutex mutex;
    std::map<std::string, Clock::time_point> at;
    std::size_t script_bytes = 0;
    auto store = std::make_shared<orvs::EmptyModuleStore>();
    orvs::DeployOptions options{.module_store = store,
                                .generate_script =
                                    [store](const orvs::Project& p, orvs::Language language) {
                                        return orvs::generate_expanded_deploy_script(
                                            p, *store, orvs::embedded_block_function_check(),
                                            language);
                                    },
                                .progress =
                                    [&](std::string_view step) {
                                        std::lock_guard lock(mutex);
                                        at[std::string(step)] = Clock::now();
                                    }};
    auto* worker = new orvs::OrvDeviceDeployWorker(
        QString::fromStdString(device.address), device.port, QString::fromStdString(login),
        QString::fromStdString(device.password(login)), std::nullopt, project, "en", options);
    QThread thread;
    worker->moveToThread(&thread);
    std::string failure;
    QObject::connect(worker, &orvs::OrvDeviceDeployWorker::script_prepared, worker,
                     [&](const QString& script) { script_bytes = script.toUtf8().size(); });
    QObject::connect(worker, &orvs::OrvDeviceDeployWorker::failed, worker,
                     [&](const QString& text) { failure = text.toStdString(); });
    QObject::connect(&thread, &QThread::started, worker, &orvs::DeviceSshWorker::run);
    QObject::connect(worker, &orvs::OrvDeviceDeployWorker::finished, &thread, &QThread::quit);
    QObject::connect(worker, &orvs::OrvDeviceDeployWorker::failed, &thread, &QThread::quit);
    QObject::connect(&thread, &QThread::finished, &app, &QCoreApplication::quit);

    // The connection that asks for the pong is made before the run, so that its own connect
    // stays out of the figures.
    orvs::SshConnection probe({device.address, device.port, login, device.password(login)});
    probe.connect();

    const Clock::time_point begin = Clock::now();
    thread.start();
    app.exec();
    thread.wait();
    delete worker;
    if (!failure.empty()) {
        lab.down(device.name);
        std::cerr << "deployment failed: " << failure << "\n";
        return 1;
    }
    // The new deployment's token, as root reads it on the device.
    std::string token =
        lab.shell(device.name, "cat /com/programms/" + std::string(orvs::PLAYER_DEBUG_TOKEN_NAME))
            .out;
    while (!token.empty() && token.back() == '\n') token.pop_back();
    const auto pong = wait_for_pong(probe, token, Clock::now() + std::chrono::seconds(60));
    if (!pong) {
        const auto state =
            lab.exec(device.name, {"/bin/sh", "-c",
                                   "systemctl status orv_prog1.service --no-pager; "
                                   "journalctl -u orv_prog1.service -n 40 --no-pager; ss -tlnp"});
        std::cerr << state.out << state.err;
    }
    lab.down(device.name);
    if (!pong) {
        std::cerr << "the new player gave no pong\n";
        return 1;
    }
    std::printf("generate_ms: %.0f\n", ms_between(begin, at["generated"]));
    std::printf("check_ms: %.0f\n", ms_between(at["generated"], at["checked"]));
    std::printf("script_bytes: %zu\n", script_bytes);
    std::printf("connect_ms: %.0f\n", ms_between(at["checked"], at["connected"]));
    std::printf("upload_ms: %.0f\n", ms_between(at["connected"], at["uploaded"]));
    std::printf("install_ms: %.0f\n", ms_between(at["uploaded"], at["started"]));
    std::printf("start_to_pong_ms: %.0f\n", ms_between(at["starting"], *pong));
    std::printf("total_ms: %.0f\n", ms_between(begin, *pong));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv("ORVS_DEVICE_LAB") && !std::getenv("ORVS_DEVICE_LAB_UNAVAILABLE")) {
        // A session of its own: the device's network exists only inside it.
        const std::string lab_script = std::string(ORVS_SOURCE_ROOT) + "/scripts/device_lab.py";
        const std::string self = std::filesystem::canonical("/proc/self/exe").string();
        std::vector<char*> args{const_cast<char*>(ORVS_PYTHON_EXECUTABLE),
                                const_cast<char*>(lab_script.c_str()), const_cast<char*>("session"),
                                const_cast<char*>("--"), const_cast<char*>(self.c_str())};
        for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
        args.push_back(nullptr);
        execv(ORVS_PYTHON_EXECUTABLE, args.data());
        std::perror("device_lab.py");
        return 1;
    }
    orvs::EmbeddedPython python;
    try {
        return run_bench(argc, argv);
    } catch (const std::exception& error) {
        std::cerr << "bench_device_deploy: " << error.what() << "\n";
        return 1;
    }
}
