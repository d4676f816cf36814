#pragma once

// What the program and its interpreter module say to each other. The module holds everything
// that needs the Python library, so that library is loaded only when the interpreter first
// starts; the module and the program are always built together.

#include <cstddef>
#include <string>

namespace orvs::python_module {

inline constexpr int API_VERSION = 1;

// The program's side, handed to the module when the interpreter starts.
struct HostCalls {
    // A record of a Python logger, with Python's level number.
    void (*write_diagnostics)(int levelno, const char* text, std::size_t size);
    // The diagnostics log's crash-dump handle, -1 when there is none.
    int (*crash_dump_fd)();
};

// What a block-code check found.
enum class CodeCheck { Passes, Refused, Failed };

struct Calls {
    int api_version;
    // Starts the interpreter on the calling thread without Python's signal handlers, puts
    // `package_dir` (UTF-8, or null) first on sys.path, sets up the logging bridge and, when
    // asked, the error hooks; then releases the GIL.
    void (*start)(const HostCalls* host, const char* package_dir, bool error_hooks);
    // Takes the GIL back and ends the interpreter, on the thread that started it.
    void (*finish)();
    // Refused: `text` is the interface's error message; Failed: `text` is why no check ran.
    CodeCheck (*check_block_user_code)(const char* code, std::size_t size, bool lang_en,
                                       std::string* text);
    bool (*block_function_compiles)(const char* source, std::size_t size);
};

}  // namespace orvs::python_module

// The module's one entry point.
extern "C" const orvs::python_module::Calls* orvs_python_module_calls();
inline constexpr const char* ORVS_PYTHON_MODULE_ENTRY = "orvs_python_module_calls";
