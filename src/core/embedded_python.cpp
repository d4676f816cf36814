#include "core/embedded_python.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

#include "core/diagnostics.hpp"
#include "core/dynamic_library.hpp"
#include "core/python_module_api.hpp"

namespace orvs {
namespace {

std::atomic<bool> g_running{false};
std::atomic<EmbeddedPython::Host*> g_host{nullptr};

void write_python_record(int levelno, const char* text, std::size_t size) {
    write_diagnostics_line(diagnostics_level_from_python(levelno), std::string(text, size));
}

int python_crash_dump_fd() { return crash_dump_fd(); }

constexpr python_module::HostCalls HOST_CALLS{write_python_record, python_crash_dump_fd};

// The module beside the program, or an installed one's; a development run also takes the one
// its build made, an installed program never looks there.
std::vector<std::filesystem::path> python_module_candidates() {
    std::vector<std::filesystem::path> candidates;
    const auto dir = executable_dir();
    if (!dir.empty()) {
        candidates.push_back(dir / ORVS_PYTHON_MODULE_FILE);
        candidates.push_back(dir.parent_path() / "lib" / "orvs" / ORVS_PYTHON_MODULE_FILE);
    }
    if (!is_packaged_build()) {
        candidates.push_back(std::filesystem::path(ORVS_PYTHON_MODULE_DIR) /
                             ORVS_PYTHON_MODULE_FILE);
    }
    return candidates;
}

// Loads the interpreter module; null, with the reason in the diagnostics log, when it cannot.
const python_module::Calls* load_python_module() {
    // Global symbols: the interpreter's C extensions bind to the Python library's.
    const LoadedLibrary library = load_library(python_module_candidates(), LibrarySymbols::Global);
    std::string failure = library.error;
    if (library.handle != nullptr) {
        using Entry = const python_module::Calls* (*)();
        const auto entry =
            reinterpret_cast<Entry>(library_symbol(library.handle, ORVS_PYTHON_MODULE_ENTRY));
        const python_module::Calls* calls = entry != nullptr ? entry() : nullptr;
        if (calls != nullptr && calls->api_version == python_module::API_VERSION) return calls;
        failure = "the interpreter module does not match this program";
    }
    write_diagnostics_line(DiagnosticsLevel::Error,
                           "[ORVS-runtime] embedded Python not available: " + failure);
    return nullptr;
}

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
    // Null when the interpreter module could not be loaded: no interpreter runs then.
    const python_module::Calls* calls = nullptr;
    std::thread thread;

    // The interpreter's whole life on its own thread: the module loaded, the interpreter
    // started, the GIL released until the owner ends it, then taken back and the interpreter
    // ended on the thread that started it.
    void run() {
        const python_module::Calls* loaded = load_python_module();
        package_dir = find_engine_package_dir();
        if (loaded != nullptr) {
            if (!package_dir) {
                write_diagnostics_line(DiagnosticsLevel::Error,
                                       "[ORVS-runtime] engine package orvs_app not found");
            }
            std::string dir;
            if (package_dir) {
                const auto utf8 = package_dir->u8string();
                dir.assign(utf8.begin(), utf8.end());
            }
            loaded->start(&HOST_CALLS, package_dir ? dir.c_str() : nullptr,
                          diagnostics_hooks_installed());
        }
        {
            std::unique_lock lock(mutex);
            calls = loaded;
            started = true;
            changed.notify_all();
            changed.wait(lock, [this] { return stop; });
        }
        if (loaded != nullptr) loaded->finish();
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

const python_module::Calls* EmbeddedPython::calls() {
    Host* host = g_host.load();
    if (host == nullptr) return nullptr;
    host->wait_started();
    return host->calls;
}

const std::optional<std::filesystem::path>& EmbeddedPython::engine_package_dir() const {
    host_->wait_started();
    return host_->package_dir;
}

}  // namespace orvs
