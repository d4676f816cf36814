// The interpreter module: everything of the program that needs the Python library.

#include <pybind11/embed.h>

#include <string>

#include "core/python_module_api.hpp"

namespace pyb = pybind11;
using orvs::python_module::CodeCheck;

namespace {

// Borrowed from the caller of start() and used until finish() has ended the interpreter, so it
// must live that long. While it is null, diagnostics are dropped.
const orvs::python_module::HostCalls* g_host = nullptr;
// The thread state that start() gave up together with the GIL; finish() needs it to take the GIL
// back.
PyThreadState* g_saved = nullptr;

// Passes the length along, so text with NUL bytes inside arrives whole.
void write_diagnostics(int levelno, const std::string& text) {
    if (g_host != nullptr) g_host->write_diagnostics(levelno, text.data(), text.size());
}

}  // namespace

// Compiled in and registered before the interpreter starts, so the scripts below can import it
// without a file on sys.path.
PYBIND11_EMBEDDED_MODULE(_orvs_host, m) {
    m.def("write_diagnostics", [](int levelno, const std::string& text) {
        // The host may block while writing, and other Python threads should not wait for that.
        // `text` is already a C++ copy, so no Python object is touched without the GIL.
        pyb::gil_scoped_release release;
        write_diagnostics(levelno, text);
    });
    // -1 stands for no handle; ERROR_HOOKS turns faulthandler on only for 0 and above.
    m.def("crash_dump_fd", [] { return g_host != nullptr ? g_host->crash_dump_fd() : -1; });
}

namespace {

constexpr int ERROR_LEVEL = 40;  // logging.ERROR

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

// Compiles the source without running it, then parses it again with the 3.9 grammar. compile()
// also catches errors that parsing alone lets through, such as a "return" outside a function. The
// tree must hold two statements, the added __future__ import and one "async def": "x = 1" fails on
// the type of the second, and two functions fail on the count.
constexpr const char* CHECK_SOURCE = R"(
import ast
import warnings


def block_function_compiles(source):
    text = "from __future__ import annotations\n" + source
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            compile(text, "<orvs_block_function>", "exec", dont_inherit=True)
            tree = ast.parse(text, feature_version=(3, 9))
    except Exception:
        return False
    return len(tree.body) == 2 and isinstance(tree.body[1], ast.AsyncFunctionDef)
)";

// Stores the host first, so that a failure during set-up can already be reported. A Python error
// there is logged and start-up goes on, and the GIL is released at the end either way.
void start(const orvs::python_module::HostCalls* host, const char* package_dir, bool error_hooks) {
    g_host = host;
    // No signal handlers: the program owns the process's signals; its folder stays off sys.path.
    pyb::initialize_interpreter(false, 0, nullptr, false);
    // The Python objects made in this block are destroyed at its end, while the GIL is still held.
    try {
        pyb::module_ sys = pyb::module_::import("sys");
        if (package_dir != nullptr) {
            const pyb::str dir(package_dir);
            pyb::list path = sys.attr("path");
            // An entry already in the list is taken out first, so the folder moves to the front
            // instead of being added a second time.
            if (path.contains(dir)) path.attr("remove")(dir);
            path.insert(0, dir);
        }
        // The thread that ends the interpreter is the one threading takes for the main one.
        pyb::module_::import("threading");
        // Both scripts run in a dictionary of their own, which keeps their names out of __main__;
        // their functions keep it alive afterwards.
        pyb::dict scope;
        scope["__name__"] = "orvs_diagnostics_bridge";
        pyb::exec(LOGGING_BRIDGE, scope);
        if (error_hooks) pyb::exec(ERROR_HOOKS, scope);
    } catch (const pyb::error_already_set& e) {
        write_diagnostics(ERROR_LEVEL, std::string("[ORVS-runtime] Python start-up: ") + e.what());
    }
    // Without this release, the gil_scoped_acquire in the checks would wait forever on any other
    // thread.
    g_saved = PyEval_SaveThread();
}

// Must run on the thread that called start(), whose state is restored here. The host is cleared
// last, because Python code that runs while the interpreter shuts down may still log.
void finish() {
    PyEval_RestoreThread(g_saved);
    pyb::finalize_interpreter();
    g_host = nullptr;
}

// Passes leaves *text alone. Refused puts the wrapper's formatted message there; Failed means the
// check itself threw, and *text holds that exception's message.
CodeCheck check_block_user_code(const char* code, std::size_t size, bool lang_en,
                                std::string* text) {
    // Declared outside the try block, so the Python objects inside it and a caught Python error
    // are released with the GIL held.
    pyb::gil_scoped_acquire gil;
    try {
        const pyb::module_ wrapper = pyb::module_::import("orvs_app.core.block_user_code");
        const pyb::str source(code, size);
        const pyb::object error = wrapper.attr("compile_block_user_code")(source);
        if (error.is_none()) return CodeCheck::Passes;
        *text = wrapper.attr("format_block_user_code_error")(source, error, lang_en)
                    .cast<std::string>();
        return CodeCheck::Refused;
    } catch (const pyb::error_already_set& e) {
        *text = e.what();
    } catch (const std::exception& e) {
        *text = e.what();
    }
    return CodeCheck::Failed;
}

// False covers both a source that does not qualify and a Python error in the check; the caller
// cannot tell them apart.
bool block_function_compiles(const char* source, std::size_t size) {
    pyb::gil_scoped_acquire gil;
    try {
        // defined once per interpreter, in its main module
        pyb::dict scope = pyb::module_::import("__main__").attr("__dict__");
        // Kept in the interpreter's own __main__ and not in a C++ static, which would outlive
        // finish() and point into a dead interpreter.
        if (!scope.contains("_orvs_block_function_compiles")) {
            // These are the function's globals, so the imports of CHECK_SOURCE stay out of
            // __main__.
            pyb::dict own;
            own["__builtins__"] = pyb::module_::import("builtins");
            pyb::exec(CHECK_SOURCE, own);
            scope["_orvs_block_function_compiles"] = own["block_function_compiles"];
        }
        const pyb::object check = scope["_orvs_block_function_compiles"];
        return check(pyb::str(source, size)).cast<bool>();
    } catch (const pyb::error_already_set&) {
        return false;
    }
}

// Filled by position, so the order here must follow the fields of Calls.
constexpr orvs::python_module::Calls CALLS{orvs::python_module::API_VERSION, start, finish,
                                           check_block_user_code, block_function_compiles};

}  // namespace

#ifdef _WIN32
// extern "C" keeps the name unmangled, so that the entry can be looked up by its plain name in the
// loaded library.
#define ORVS_MODULE_ENTRY extern "C" __declspec(dllexport)
#else
#define ORVS_MODULE_ENTRY extern "C" __attribute__((visibility("default")))
#endif

// The table is static: the caller does not own it, and the pointer holds as long as this module
// stays loaded.
ORVS_MODULE_ENTRY const orvs::python_module::Calls* orvs_python_module_calls() { return &CALLS; }
