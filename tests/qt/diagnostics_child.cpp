// Ends in the way its first argument names, with the diagnostics log in the folder of its second:
//   exit            a normal end
//   segv            a fatal signal while a Python thread sleeps
//   python-thread   a Python thread that raises, then a normal end
//   python-hook     errors handed to sys.excepthook (one a keyboard interrupt), then a normal end
//   qthread-throw   a C++ exception that leaves a QThread
//   blocked-folder  the log folder is a regular file first, a folder afterwards

#include <pybind11/embed.h>
#include <sys/resource.h>

#include <QCoreApplication>
#include <QThread>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "core/diagnostics.hpp"
#include "core/embedded_python.hpp"
#include "storage/paths.hpp"

namespace pyb = pybind11;

namespace {

class ThrowingThread : public QThread {
protected:
    void run() override { throw std::runtime_error("kaboom in a worker"); }
};

void run_python(const char* code) {
    pyb::gil_scoped_acquire gil;
    pyb::exec(code);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const std::string mode = argv[1];
    const std::string folder = argv[2];
    // A crash on purpose leaves no core file behind.
    const rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    orvs::set_storage_roots(orvs::StorageRoots{folder, folder + "/exe"});

    if (mode == "blocked-folder") {
        std::ofstream(folder + "/exe") << "a file where the log folder should be";
        orvs::append_log_line("lost: the folder cannot be made");
        std::filesystem::remove(folder + "/exe");
        orvs::append_log_line("kept: the set-up is tried again");
        return 0;
    }

    orvs::setup_diagnostics();
    orvs::EmbeddedPython python;
    if (mode == "exit") {
        orvs::append_log_line("last line of the program itself");
        return 0;
    }
    if (mode == "segv") {
        run_python(R"(
import threading
import time
_asleep = threading.Event()
def sleeper_in_python():
    _asleep.set()
    time.sleep(60)
threading.Thread(target=sleeper_in_python, name="sleeper", daemon=True).start()
_asleep.wait(10)
)");
        std::raise(SIGSEGV);
        return 3;
    }
    if (mode == "python-thread") {
        run_python(R"(
import threading
def worker_that_fails():
    raise ValueError("boom in a Python thread")
worker = threading.Thread(target=worker_that_fails, name="worker-py")
worker.start()
worker.join()
)");
        return 0;
    }
    if (mode == "python-hook") {
        run_python(R"(
import sys
for error in (ValueError("unhandled in the interpreter"), KeyboardInterrupt()):
    try:
        raise error
    except BaseException:
        sys.excepthook(*sys.exc_info())
)");
        return 0;
    }
    if (mode == "qthread-throw") {
        QCoreApplication app(argc, argv);
        ThrowingThread thread;
        thread.setObjectName(QStringLiteral("worker-cpp"));
        thread.start();
        thread.wait();
        return 0;
    }
    return 2;
}
