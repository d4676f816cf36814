#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "storage/paths.hpp"

namespace orvs {

// The one embedded Python interpreter of the process. Construct it once in main() before the
// QApplication; it starts the interpreter without Python's signal handlers, puts the folder that
// holds the engine package `orvs_app` first on sys.path, forwards the "orvs" loggers to the
// diagnostics log and releases the GIL. Every later use takes the GIL with
// pybind11::gil_scoped_acquire. The destructor takes the GIL back and ends the interpreter.
class EmbeddedPython {
public:
    EmbeddedPython();
    ~EmbeddedPython();
    EmbeddedPython(const EmbeddedPython&) = delete;
    EmbeddedPython& operator=(const EmbeddedPython&) = delete;

    // True between construction and destruction of the process's instance.
    static bool is_running();

    // The folder put on sys.path, when one holding orvs_app was found.
    const std::optional<std::filesystem::path>& engine_package_dir() const { return package_dir_; }

private:
    void* saved_thread_state_ = nullptr;
    std::optional<std::filesystem::path> package_dir_;
};

// The running executable and its folder (empty when they cannot be told).
std::filesystem::path executable_path();
std::filesystem::path executable_dir();

}  // namespace orvs
