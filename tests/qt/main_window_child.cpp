// Starts as the program does, with the diagnostics log in the folder of its argument, opens the
// main window with a worker thread that never ends, closes the window once it is shown and ends
// as the program ends.

#include <QApplication>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <memory>
#include <string>

#include "core/diagnostics.hpp"
#include "core/embedded_python.hpp"
#include "storage/paths.hpp"
#include "ui/main_window.hpp"
#include "ui/window/run_controller.hpp"

namespace {

class EndlessThread : public QThread {
protected:
    void run() override {
        for (;;) QThread::msleep(50);
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const std::string folder = argv[1];
    orvs::set_storage_roots(orvs::StorageRoots{folder, folder + "/exe"});
    qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(folder + "/config"));
    orvs::setup_diagnostics();
    auto python = std::make_unique<orvs::EmbeddedPython>();
    int status = 0;
    {
        QApplication app(argc, argv);
        orvs::MainWindow window;
        auto* thread = new EndlessThread;
        thread->setParent(&window);
        window.runs()->_adopt_runtime(thread);
        thread->start();
        window.show();
        QTimer::singleShot(200, &window, [&window] { window.close(); });
        status = app.exec();
        orvs::append_log_line("child: the window closed");
    }
    if (orvs::MainWindow::threads_left_running_at_exit() > 0) (void)python.release();
    return status;
}
