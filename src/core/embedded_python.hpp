#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "storage/paths.hpp"

namespace orvs {

namespace python_module {
struct Calls;
}

// The one embedded Python interpreter of the process. Construct it once in main() before the
// QApplication. The interpreter runs on a thread of its own, which starts it without Python's
// signal handlers, puts the folder that holds the engine package `orvs_app` first on sys.path,
// forwards the "orvs" loggers to the diagnostics log, releases the GIL and, at destruction,
// takes the GIL back and ends the interpreter.
//
// Started `Later`, the constructor returns at once and the interpreter starts on `begin_start`
// or on its first use, whichever comes first; every use goes through `calls`, which waits for
// the start. Started `Now`, the constructor returns once the interpreter is up. Everything that
// needs the Python library lives in the interpreter module, which the interpreter's thread loads
// first, so a process that never uses the interpreter never loads that library.
class EmbeddedPython {
public:
    enum class Start { Now, Later };

    explicit EmbeddedPython(Start start = Start::Now);
    ~EmbeddedPython();
    EmbeddedPython(const EmbeddedPython&) = delete;
    EmbeddedPython& operator=(const EmbeddedPython&) = delete;

    // True between construction and destruction of the process's instance.
    static bool is_running();

    // Starts the process's interpreter on its thread unless that has begun; returns at once.
    static void begin_start();

    // Begins the start if need be and blocks until the process's interpreter has started; then
    // the interpreter module's calls, null when none runs (none constructed, or its module could
    // not be loaded). Never holds the GIL while it waits.
    static const python_module::Calls* calls();

    // The folder put on sys.path, when one holding orvs_app was found (waits for the start).
    const std::optional<std::filesystem::path>& engine_package_dir() const;

    struct Host;

private:
    std::unique_ptr<Host> host_;
};

// The running executable and its folder (empty when they cannot be told).
std::filesystem::path executable_path();
std::filesystem::path executable_dir();

}  // namespace orvs
