#include "core/embedded_python.hpp"

#include <pybind11/embed.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#endif

#include "core/diagnostics.hpp"

namespace pyb = pybind11;

PYBIND11_EMBEDDED_MODULE(_orvs_host, m) {
    m.def("write_diagnostics", [](int levelno, const std::string& text) {
        pyb::gil_scoped_release release;
        orvs::write_diagnostics_line(orvs::diagnostics_level_from_python(levelno), text);
    });
    m.def("crash_dump_fd", [] { return orvs::crash_dump_fd(); });
}

namespace orvs {
namespace {

std::atomic<bool> g_running{false};
std::atomic<EmbeddedPython::Host*> g_host{nullptr};

// Python's "orvs" logger and its children ("orvs.net") go to the diagnostics log only. The
// logging package is not imported for it: whoever imports it first finds the bridge set up, so
// an interpreter that never logs never loads it.
constexpr const char* LOGGING_BRIDGE = R"(
import sys
import _orvs_host


def _bridge(logging):
    class _DiagnosticsLogHandler(logging.Handler):
        def emit(self, record):
            try:
                text = self.format(record)
            except Exception:
                text = str(getattr(record, "msg", ""))
            _orvs_host.write_diagnostics(record.levelno, text)

    logger = logging.getLogger("orvs")
    logger.setLevel(logging.DEBUG)
    logger.propagate = False
    for old in list(logger.handlers):
        if type(old).__name__ == "_DiagnosticsLogHandler":
            logger.removeHandler(old)
    handler = _DiagnosticsLogHandler(logging.DEBUG)
    handler.setFormatter(logging.Formatter("%(message)s"))
    logger.addHandler(handler)


class _BridgeOnLoggingImport:
    @classmethod
    def find_spec(cls, name, path=None, target=None):
        if name != "logging":
            return None
        sys.meta_path.remove(cls)
        import importlib.util

        found = importlib.util.find_spec("logging")
        if found is None or found.loader is None:
            return found
        load = found.loader.exec_module

        def load_and_bridge(loaded):
            load(loaded)
            _bridge(loaded)

        found.loader.exec_module = load_and_bridge
        return found


if "logging" in sys.modules:
    _bridge(sys.modules["logging"])
elif _BridgeOnLoggingImport not in sys.meta_path:
    sys.meta_path.insert(0, _BridgeOnLoggingImport)
)";

// With the diagnostics log switched on: errors nothing handled, in the interpreter and in its
// threads, go to the log at CRITICAL before the hooks they replace; a fatal fault dumps the
// stacks of every Python thread to the log's crash-dump handle.
constexpr const char* ERROR_HOOKS = R"(
import faulthandler
import sys
import threading
import _orvs_host

_CRITICAL = 50  # logging.CRITICAL


def _trace(exc_type, exc_value, exc_traceback):
    import traceback

    return "".join(traceback.format_exception(exc_type, exc_value, exc_traceback)).rstrip("\n")


def _handle_unhandled_exception(exc_type, exc_value, exc_traceback, _previous=sys.excepthook):
    if not (isinstance(exc_type, type) and issubclass(exc_type, KeyboardInterrupt)):
        _orvs_host.write_diagnostics(
            _CRITICAL, "Unhandled exception:\n" + _trace(exc_type, exc_value, exc_traceback))
    _previous(exc_type, exc_value, exc_traceback)


def _handle_thread_exception(args, _previous=threading.excepthook):
    name = args.thread.name if args.thread is not None else "?"
    _orvs_host.write_diagnostics(
        _CRITICAL,
        "Unhandled thread exception (%s):\n%s"
        % (name, _trace(args.exc_type, args.exc_value, args.exc_traceback)))
    if _previous is not None:
        _previous(args)


sys.excepthook = _handle_unhandled_exception
threading.excepthook = _handle_thread_exception
if _orvs_host.crash_dump_fd() >= 0:
    try:
        faulthandler.enable(file=_orvs_host.crash_dump_fd(), all_threads=True)
    except Exception:
        pass
)";

}  // namespace

std::filesystem::path executable_path() {
#ifdef _WIN32
    wchar_t buffer[32768];
    const DWORD n = GetModuleFileNameW(nullptr, buffer, static_cast<DWORD>(std::size(buffer)));
    if (n == 0) return {};
    return std::filesystem::path(std::wstring(buffer, n));
#else
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    return exe;
#endif
}

std::filesystem::path executable_dir() { return executable_path().parent_path(); }

struct EmbeddedPython::Host {
    std::mutex mutex;
    std::condition_variable changed;
    std::atomic<bool> started{false};
    bool stop = false;
    std::optional<std::filesystem::path> package_dir;
    std::thread thread;

    // The interpreter's whole life on its own thread: started, the GIL released until the
    // owner ends it, then taken back and the interpreter ended on the thread that started it.
    void run() {
        start_interpreter();
        PyThreadState* saved = PyEval_SaveThread();
        {
            std::unique_lock lock(mutex);
            started = true;
            changed.notify_all();
            changed.wait(lock, [this] { return stop; });
        }
        PyEval_RestoreThread(saved);
        pyb::finalize_interpreter();
    }

    void start_interpreter() {
        // No signal handlers: Qt owns the process's signals; the program folder stays off
        // sys.path.
        pyb::initialize_interpreter(false, 0, nullptr, false);
        package_dir = find_engine_package_dir();
        try {
            pyb::module_ sys = pyb::module_::import("sys");
            if (package_dir) {
                const auto utf8 = package_dir->u8string();
                const pyb::str dir(std::string(utf8.begin(), utf8.end()));
                pyb::list path = sys.attr("path");
                if (path.contains(dir)) path.attr("remove")(dir);
                path.insert(0, dir);
            } else {
                write_diagnostics_line(DiagnosticsLevel::Error,
                                       "[ORVS-runtime] engine package orvs_app not found");
            }
            // The thread that ends the interpreter is the one threading takes for the main one.
            pyb::module_::import("threading");
            pyb::dict scope;
            scope["__name__"] = "orvs_diagnostics_bridge";
            pyb::exec(LOGGING_BRIDGE, scope);
            if (diagnostics_hooks_installed()) pyb::exec(ERROR_HOOKS, scope);
        } catch (const pyb::error_already_set& e) {
            write_diagnostics_line(DiagnosticsLevel::Error,
                                   std::string("[ORVS-runtime] Python start-up: ") + e.what());
        }
    }

    void begin() {
        std::lock_guard lock(mutex);
        if (!stop && !thread.joinable()) thread = std::thread([this] { run(); });
    }

    void wait_started() {
        if (started) return;
        begin();
        std::unique_lock lock(mutex);
        changed.wait(lock, [this] { return started.load(); });
    }
};

EmbeddedPython::EmbeddedPython(Start start) {
    bool expected = false;
    if (!g_running.compare_exchange_strong(expected, true)) {
        throw std::logic_error("the embedded Python interpreter is already running");
    }
    host_ = std::make_unique<Host>();
    g_host = host_.get();
    if (start == Start::Now) host_->wait_started();
}

EmbeddedPython::~EmbeddedPython() {
    bool begun = false;
    {
        std::lock_guard lock(host_->mutex);
        host_->stop = true;
        begun = host_->thread.joinable();
    }
    host_->changed.notify_all();
    // One never begun is not begun now to be ended at once.
    if (begun) host_->thread.join();
    g_host = nullptr;
    g_running = false;
}

bool EmbeddedPython::is_running() { return g_running.load(); }

void EmbeddedPython::begin_start() {
    if (Host* host = g_host.load()) host->begin();
}

bool EmbeddedPython::wait_until_started() {
    Host* host = g_host.load();
    if (host == nullptr) return false;
    host->wait_started();
    return true;
}

const std::optional<std::filesystem::path>& EmbeddedPython::engine_package_dir() const {
    host_->wait_started();
    return host_->package_dir;
}

}  // namespace orvs
