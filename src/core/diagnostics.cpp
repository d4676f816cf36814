/*
 * Writes the process-wide diagnostics log through a rotating file handler, with a second
 * descriptor for the fatal signal handler. setup_diagnostics does its work once: it writes the
 * start-up lines and hooks std::terminate and process exit, while setup_qt_diagnostics separately
 * routes Qt messages here. Records pass through append_log_line, which has the handler created on
 * first use, so logging also works before setup. It swallows failures, so callers are not told of
 * a lost record. DiagnosticsBudget sits on top and leaves out lines that come too fast.
 */
#include "core/diagnostics.hpp"

#include <QMessageLogContext>
#include <QString>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <fstream>
#include <memory>
#include <system_error>
#include <typeinfo>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#endif
#if defined(__linux__)
#include <sys/syscall.h>
#endif
#if __has_include(<execinfo.h>)
#include <execinfo.h>
#define ORVS_HAVE_EXECINFO 1
#endif
#if __has_include(<cxxabi.h>)
#include <cxxabi.h>
#define ORVS_HAVE_CXXABI 1
#endif

#include "branding.hpp"
#include "core/version.hpp"
#include "models/pytext.hpp"
#include "storage/paths.hpp"

namespace fs = std::filesystem;

namespace orvs {
namespace {

// ---- files by descriptor: whole records go out in one write, so a crash loses nothing written

#ifdef _WIN32
int open_append(const fs::path& path) {
    // Binary mode keeps a newline as one byte, so the record sizes compared with the rotation
    // limit match what reaches the file.
    return _wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_APPEND | _O_BINARY | _O_NOINHERIT,
                  _S_IREAD | _S_IWRITE);
}
long long write_some(int fd, const char* data, std::size_t size) {
    return _write(fd, data, static_cast<unsigned>(size));
}
long long end_offset(int fd) { return _lseeki64(fd, 0, SEEK_END); }
bool cut_to_zero(int fd) { return _chsize_s(fd, 0) == 0; }
void close_fd(int fd) { _close(fd); }
#else
int open_append(const fs::path& path) {
    // O_APPEND places each write at the file's current end, which matters because the handler and
    // the crash descriptor both open the log path. O_CLOEXEC keeps the descriptor out of programs
    // started with exec.
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}
long long write_some(int fd, const char* data, std::size_t size) { return ::write(fd, data, size); }
long long end_offset(int fd) { return ::lseek(fd, 0, SEEK_END); }
bool cut_to_zero(int fd) { return ::ftruncate(fd, 0) == 0; }
void close_fd(int fd) { ::close(fd); }
#endif

void write_all(int fd, const char* data, std::size_t size) {
    // A write may take only part of the data, so the loop moves on by what was taken. An
    // interrupted call is repeated; any other error gives up the rest. There is no allocation and
    // no lock, because the signal handler comes through here too.
    while (size > 0) {
        const long long n = write_some(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

fs::path path_from_utf8(std::string_view text) {
    // A plain char string would be read in the active code page on Windows; char8_t text is taken
    // as UTF-8 everywhere.
    return fs::path(std::u8string(text.begin(), text.end()));
}

std::string utf8_of(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// "%Y-%m-%d %H:%M:%S" in local time, formatted once per second and thread.
const char* timestamp_now() {
    // Kept per thread, so the returned pointer needs no lock. Its text stays the same until this
    // thread calls again in another second.
    thread_local std::time_t cached_second = -1;
    thread_local char cached[32] = {};
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    if (now != cached_second) {
        std::tm local{};
#ifdef _WIN32
        localtime_s(&local, &now);
#else
        localtime_r(&now, &local);
#endif
        // The buffer's contents are unspecified when strftime returns 0, so the text is made
        // empty.
        if (std::strftime(cached, sizeof cached, "%Y-%m-%d %H:%M:%S", &local) == 0) cached[0] = 0;
        cached_second = now;
    }
    return cached;
}

// ---- the process-wide log

std::mutex g_setup_mutex;
// Set once, when the handler is fully built. The acquire loads pair with the release store in
// ensure_logger.
std::atomic<SafeRotatingFileHandler*> g_handler{nullptr};
// Holds -1 until the logger has opened the file and again after log_shutdown; the signal handler
// then writes no dump.
std::atomic<int> g_crash_fd{-1};
std::atomic<bool> g_setup_done{false};
// Called after the log entry is written, so a handler installed earlier still gets its turn.
std::terminate_handler g_previous_terminate = nullptr;

fs::path default_log_file_path() {
    return path_from_utf8(orvs_exe_dir()) / DIAGNOSTICS_LOG_FILENAME;
}

// ---- native stacks

std::string demangled(const char* name) {
#ifdef ORVS_HAVE_CXXABI
    int status = 0;
    // The demangler returns malloc memory, hence std::free. A name it cannot read is passed on
    // unchanged.
    std::unique_ptr<char, void (*)(void*)> text(
        abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
    if (status == 0 && text) return text.get();
#endif
    return name;
}

std::string native_stack_text() {
    std::string text = "Native stack (most recent call first):";
#ifdef ORVS_HAVE_EXECINFO
    void* frames[128];
    const int count = backtrace(frames, 128);
    // The pointers and their strings share one malloc block, so a single free releases them. If it
    // is null, each frame shows as a question mark.
    std::unique_ptr<char*, void (*)(void*)> symbols(backtrace_symbols(frames, count), std::free);
    for (int i = 0; i < count; ++i) {
        std::string line = symbols ? symbols.get()[i] : "?";
        // "file(mangled+0x1f) [0x...]": show the function's readable name.
        const auto open = line.find('(');
        const auto plus = line.find('+', open == std::string::npos ? 0 : open);
        // A frame such as file(+0x1f) has no name between the bracket and the plus sign and is
        // left as it is.
        if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
            const std::string mangled = line.substr(open + 1, plus - open - 1);
            line.replace(open + 1, plus - open - 1, demangled(mangled.c_str()));
        }
        text += "\n  ";
        text += line;
    }
#else
    text += "\n  (not available on this platform)";
#endif
    return text;
}

bool current_thread_is_main() {
#if defined(__linux__)
    // On Linux the main thread's kernel thread id equals the process id.
    return static_cast<long>(::getpid()) == static_cast<long>(::syscall(SYS_gettid));
#elif defined(_WIN32)
    return false;
#else
    return pthread_main_np() != 0;
#endif
}

std::string current_thread_name() {
#if defined(_WIN32)
    return "?";
#else
    char name[64] = {};
    if (pthread_getname_np(pthread_self(), name, sizeof name) != 0 || name[0] == 0) return "?";
    return name;
#endif
}

std::string current_exception_text() {
    const std::exception_ptr error = std::current_exception();
    if (!error) return "std::terminate called without an active exception";
    try {
        // Throwing it again is the way to reach the object behind an exception_ptr. Standard
        // exceptions give type and message, others only the type where the C++ ABI can name it.
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return demangled(typeid(e).name()) + ": " + e.what();
    } catch (...) {
#ifdef ORVS_HAVE_CXXABI
        if (const std::type_info* type = abi::__cxa_current_exception_type()) {
            return demangled(type->name());
        }
#endif
        return "unknown exception";
    }
}

[[noreturn]] void terminate_with_log() {
    // Building the text can itself throw, for example when memory runs out. The entry is then
    // given up, and the process still goes on to the steps below.
    try {
        const std::string header = current_thread_is_main() ? std::string("Unhandled exception:")
                                                            : "Unhandled thread exception (" +
                                                                  current_thread_name() + "):";
        append_log_line(header + "\n" + current_exception_text() + "\n" + native_stack_text(),
                        DiagnosticsLevel::Critical);
    } catch (...) {
    }
    // The comparison prevents endless recursion if this function is itself the saved handler.
    if (g_previous_terminate != nullptr && g_previous_terminate != &terminate_with_log) {
        g_previous_terminate();
    }
    // Reached when there is no earlier handler or it returns. On POSIX systems abort raises
    // SIGABRT, so a crash dump can follow the exception record.
    std::abort();
}

// ---- crash dump on fatal signals: only async-signal-safe calls, never the writer's lock

#ifndef _WIN32
constexpr int FATAL_SIGNALS[] = {SIGSEGV, SIGFPE, SIGABRT, SIGBUS, SIGILL};

void write_signal_safe(int fd, const char* text) {
    std::size_t size = 0;
    while (text[size] != 0) ++size;
    write_all(fd, text, size);
}

void fatal_signal_handler(int signal_number) {
    const int fd = g_crash_fd.load(std::memory_order_relaxed);
    if (fd >= 0) {
        // Converted by hand because the printf family is not async-signal-safe. Digits come out
        // last first: for 10 the loop stores 0 and then 1, and the second loop turns them round.
        char number[16];
        int length = 0;
        for (int value = signal_number; value > 0 && length < 15; value /= 10) {
            number[length++] = static_cast<char>('0' + value % 10);
        }
        char digits[16];
        for (int i = 0; i < length; ++i) digits[i] = number[length - 1 - i];
        digits[length] = 0;
        write_signal_safe(fd, "Crash dump: fatal signal ");
        write_signal_safe(fd, digits);
        write_signal_safe(fd, ", native stack of the crashing thread (most recent call first):\n");
#ifdef ORVS_HAVE_EXECINFO
        void* frames[128];
        const int count = backtrace(frames, 128);
        backtrace_symbols_fd(frames, count, fd);
#endif
        write_signal_safe(fd, "Crash dump: end\n");
    }
    // With the default action back in place, raising the signal again ends the process as if it
    // had not been caught, so its parent sees the true signal and a core dump remains possible.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal_number, &fallback, nullptr);
    raise(signal_number);
}

void install_fatal_signal_handlers() {
#ifdef ORVS_HAVE_EXECINFO
    // The first backtrace loads the unwinder; done here so the handler does not allocate.
    void* warm_up[4];
    backtrace(warm_up, 4);
#endif
    // A stack overflow leaves no stack for the handler: give this thread an alternate one.
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) != 0) {
        // Static because the stack must outlive this function. It is installed only when the
        // thread has no alternate stack yet, so an existing one stays in use.
        static char alternate_stack[64 * 1024];
        stack_t stack{};
        stack.ss_sp = alternate_stack;
        stack.ss_size = sizeof alternate_stack;
        sigaltstack(&stack, nullptr);
    }
    for (const int signal_number : FATAL_SIGNALS) {
        struct sigaction action {};
        action.sa_handler = fatal_signal_handler;
        sigemptyset(&action.sa_mask);
        // SA_NODEFER leaves the signal unblocked in the handler, so its closing raise acts at
        // once. SA_ONSTACK is what makes the handler use the alternate stack.
        action.sa_flags = SA_NODEFER | SA_ONSTACK;
        sigaction(signal_number, &action, nullptr);
    }
}
#else
void install_fatal_signal_handlers() {}
#endif

SafeRotatingFileHandler* ensure_logger() {
    // The first load spares the lock once the handler exists. The second, under the lock, stops
    // two threads that both found null from building two handlers.
    if (SafeRotatingFileHandler* handler = g_handler.load(std::memory_order_acquire)) {
        return handler;
    }
    std::lock_guard lock(g_setup_mutex);
    if (SafeRotatingFileHandler* handler = g_handler.load(std::memory_order_acquire)) {
        return handler;
    }
    const fs::path path = default_log_file_path();
    std::error_code error;
    fs::create_directories(path.parent_path(), error);
    // Nothing is published on failure, so the next record tries the whole set-up again.
    if (error) return nullptr;
    auto handler = std::make_unique<SafeRotatingFileHandler>(path);
    if (!handler->is_open()) return nullptr;
    const int crash_fd = open_append(path);
    // Without this descriptor only the crash dump is lost; ordinary records still work. It is
    // stored before the handlers go in, so a signal that arrives right afterwards finds it.
    if (crash_fd >= 0) {
        g_crash_fd.store(crash_fd);
        install_fatal_signal_handlers();
    }
    // Lives until the process ends, so that late records and the exit step can still use it.
    SafeRotatingFileHandler* installed = handler.release();
    g_handler.store(installed, std::memory_order_release);
    return installed;
}

void log_shutdown() {
    append_log_line(std::string(APP_DISPLAY_NAME) + " process exiting");
    if (SafeRotatingFileHandler* handler = g_handler.load(std::memory_order_acquire)) {
        handler->flush();
        // A record that comes later still gets through, because write_record opens the file again.
        handler->close();
        // Taken away from the signal handler before it is closed, so that a later crash does not
        // write to a descriptor number the system has given to another file.
        const int fd = g_crash_fd.exchange(-1);
        if (fd >= 0) close_fd(fd);
    }
}

void qt_handler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    append_log_line(qt_message_line(context, message), qt_message_level(type));
    if (type == QtFatalMsg) {
        // Qt ends the process when this returns.
        if (SafeRotatingFileHandler* handler = g_handler.load(std::memory_order_acquire)) {
            handler->flush();
        }
    }
}

}  // namespace

const char* diagnostics_level_name(DiagnosticsLevel level) {
    switch (level) {
        case DiagnosticsLevel::Debug:
            return "DEBUG";
        case DiagnosticsLevel::Info:
            return "INFO";
        case DiagnosticsLevel::Warning:
            return "WARNING";
        case DiagnosticsLevel::Error:
            return "ERROR";
        case DiagnosticsLevel::Critical:
            return "CRITICAL";
    }
    return "INFO";
}

DiagnosticsLevel diagnostics_level_from_python(int levelno) {
    // Values between Python's standard levels round down: 35 gives Warning, and anything below 20
    // gives Debug.
    if (levelno >= 50) return DiagnosticsLevel::Critical;
    if (levelno >= 40) return DiagnosticsLevel::Error;
    if (levelno >= 30) return DiagnosticsLevel::Warning;
    if (levelno >= 20) return DiagnosticsLevel::Info;
    return DiagnosticsLevel::Debug;
}

// ---- SafeRotatingFileHandler

SafeRotatingFileHandler::SafeRotatingFileHandler(fs::path path, std::uint64_t max_bytes,
                                                 int backup_count)
    : path_(std::move(path)), max_bytes_(max_bytes), backup_count_(backup_count) {
    // A failed open is not reported from here: ensure_logger asks is_open, and write_record tries
    // to open again for each record.
    std::lock_guard lock(mutex_);
    open_locked();
}

SafeRotatingFileHandler::~SafeRotatingFileHandler() { close(); }

bool SafeRotatingFileHandler::is_open() const { return fd_ >= 0; }

// Call with mutex_ held. An open descriptor is left alone, so this can run before each record.
bool SafeRotatingFileHandler::open_locked() noexcept {
    if (fd_ < 0) fd_ = open_append(path_);
    return fd_ >= 0;
}

void SafeRotatingFileHandler::close_locked() noexcept {
    if (fd_ >= 0) close_fd(fd_);
    fd_ = -1;
}

void SafeRotatingFileHandler::write_record(DiagnosticsLevel level,
                                           std::string_view message) noexcept {
    try {
        std::string record;
        // The additions take at most 32 bytes: 19 for the time, 8 for CRITICAL and 5 for brackets,
        // spaces and newline. A valid message therefore fits without another allocation.
        record.reserve(message.size() + 40);
        record += timestamp_now();
        record += " [";
        record += diagnostics_level_name(level);
        record += "] ";
        if (py::is_valid_utf8(message)) {
            record += message;
        } else {
            record += py::repair_utf8(message);
        }
        record += '\n';

        // Taken only after the record is built, so that threads wait for each other just for the
        // file work.
        std::lock_guard lock(mutex_);
        if (!open_locked()) return;
        // Asked of the file and not counted here, so bytes appended through another descriptor are
        // included.
        const long long size = end_offset(fd_);
        // An empty file is never rotated: a record too large for any file goes into it, instead
        // of pushing a real backup out for an empty one.
        if (size > 0 && static_cast<std::uint64_t>(size) + record.size() >= max_bytes_) {
            rotate_locked();
            if (fd_ < 0) return;
        }
        write_all(fd_, record.data(), record.size());
    } catch (...) {
        // A record that cannot be written is dropped.
    }
}

// Nothing to do: write_record hands its bytes to the system at once and keeps no buffer in the
// process.
void SafeRotatingFileHandler::flush() noexcept {}

void SafeRotatingFileHandler::close() noexcept {
    std::lock_guard lock(mutex_);
    close_locked();
}

// Uses the filesystem calls that throw; rotate_locked catches the error and starts the current
// file over.
bool SafeRotatingFileHandler::shift_backups_locked() {
    const auto numbered = [this](int n) {
        fs::path p = path_;
        p += "." + std::to_string(n);
        return p;
    };
    // Goes from the highest number down so that no backup is overwritten before it has moved. With
    // three backups, .2 replaces .3, .1 becomes .2, and then the current file becomes .1.
    for (int i = backup_count_ - 1; i >= 1; --i) {
        const fs::path source = numbered(i);
        const fs::path target = numbered(i + 1);
        if (fs::exists(source)) {
            if (fs::exists(target)) fs::remove(target);
            fs::rename(source, target);
        }
    }
    const fs::path first = numbered(1);
    // Still there when backup_count_ is 1, because the loop above then does nothing.
    if (fs::exists(first)) fs::remove(first);
    if (fs::exists(path_)) fs::rename(path_, first);
    return true;
}

void SafeRotatingFileHandler::rotate_locked() noexcept {
    // Closed first so that open_locked below opens a file at path_ instead of keeping the
    // descriptor of the renamed one.
    close_locked();
    bool shifted = false;
    try {
        // With no backups allowed nothing is renamed, and the current file is emptied below.
        shifted = backup_count_ > 0 && shift_backups_locked();
    } catch (...) {
        shifted = false;
    }
    // fd_ then stays at -1, which write_record checks before it writes.
    if (!open_locked()) return;
    // A rotation that failed: start the current file over and write on in it.
    if (!shifted) cut_to_zero(fd_);
}

// ---- the process-wide log

void setup_diagnostics() {
    // The exchange lets one caller through, even when several threads arrive together.
    if (g_setup_done.exchange(true)) return;
    try {
        ensure_logger();
        append_log_line(std::string(60, '='));
        append_log_line(std::string(APP_DISPLAY_NAME) + " process started");
        append_log_line(std::string(APP_DISPLAY_NAME) + " " + format_app_version_display());
        // The embedded interpreter's version text, one line as the build read it off that
        // interpreter: asking the library at start would load it.
        append_log_line("Python " ORVS_PYTHON_VERSION_TEXT);
        append_log_line(std::string("frozen=") + (is_packaged_build() ? "True" : "False"));
        append_log_line("exe_dir=" + orvs_exe_dir());
        append_log_line("log_file=" + utf8_of(log_file_path()));
        append_log_line("argv=" + python_list_repr(process_arguments()));
        std::error_code error;
        const fs::path cwd = fs::current_path(error);
        append_log_line("cwd=" + (error ? std::string() : utf8_of(cwd)));
    } catch (...) {
    }
    // Outside the try block, so the hooks go in even when writing the start-up lines throws.
    g_previous_terminate = std::set_terminate(terminate_with_log);
    std::atexit(log_shutdown);
}

bool diagnostics_hooks_installed() { return g_setup_done.load(); }

void setup_qt_diagnostics() { qInstallMessageHandler(qt_handler); }

void append_log_line(std::string_view message, DiagnosticsLevel level) noexcept {
    try {
        if (SafeRotatingFileHandler* handler = ensure_logger())
            handler->write_record(level, message);
    } catch (...) {
    }
}

void write_diagnostics_line(DiagnosticsLevel level, std::string_view message) {
    append_log_line(message, level);
}

// A token bucket counted in bytes: refill adds BYTES_PER_S for each second passed, up to
// BURST_BYTES, and write pays for its line from it. The counters have no lock, so threads that
// share one budget must take turns.
DiagnosticsBudget::DiagnosticsBudget(std::string source)
    : source_(std::move(source)), last_(Clock::now()) {}

void DiagnosticsBudget::refill() {
    const Clock::time_point now = Clock::now();
    tokens_ = std::min(static_cast<double>(BURST_BYTES),
                       tokens_ + static_cast<double>(BYTES_PER_S) *
                                     std::chrono::duration<double>(now - last_).count());
    last_ = now;
}

void DiagnosticsBudget::write(DiagnosticsLevel level, std::string_view message) {
    refill();
    // The extra byte is for the newline; the time and level that write_record adds are not
    // charged.
    const double cost = static_cast<double>(message.size() + 1);
    // A line that costs more than BURST_BYTES is left out however long the pause before it, since
    // the bucket holds no more than that.
    if (cost > tokens_) {
        ++left_out_;
        return;
    }
    tokens_ -= cost;
    // Reports the gap before the line that ends it, so the notice stands where lines are absent.
    // The notice is not charged to the budget.
    flush();
    append_log_line(message, level);
}

// Lines left out after the last accepted one are reported only when this is called directly.
void DiagnosticsBudget::flush() {
    if (left_out_ == 0) return;
    append_log_line("[ORVS-runtime] " + source_ + ": " + std::to_string(left_out_) +
                        " line(s) left out of this log (too many at once)",
                    DiagnosticsLevel::Warning);
    left_out_ = 0;
}

fs::path log_file_path() {
    // Before the handler exists, the answer is the path it would open.
    if (SafeRotatingFileHandler* handler = g_handler.load(std::memory_order_acquire)) {
        return handler->path();
    }
    return default_log_file_path();
}

int crash_dump_fd() { return g_crash_fd.load(); }

DiagnosticsLevel qt_message_level(QtMsgType type) {
    switch (type) {
        case QtDebugMsg:
            return DiagnosticsLevel::Debug;
        case QtInfoMsg:
            return DiagnosticsLevel::Info;
        case QtWarningMsg:
            return DiagnosticsLevel::Warning;
        case QtCriticalMsg:
            // Qt's critical messages do not end the process, so they count as errors; Critical is
            // kept for the fatal type.
            return DiagnosticsLevel::Error;
        case QtFatalMsg:
            return DiagnosticsLevel::Critical;
    }
    return DiagnosticsLevel::Info;
}

std::string qt_message_line(const QMessageLogContext& context, const QString& message) {
    std::string line = "Qt";
    // Release builds of Qt code leave the file null by default, and the place is then omitted.
    if (context.file != nullptr && context.file[0] != 0) {
        line += " (";
        line += context.file;
        line += ":" + std::to_string(context.line) + ")";
    }
    line += ": ";
    line += message.toStdString();
    return line;
}

std::vector<std::string> process_arguments() {
    std::vector<std::string> arguments;
#ifdef _WIN32
    int count = 0;
    // The wide command line keeps characters outside the active code page. The list is one block,
    // which LocalFree releases.
    if (LPWSTR* list = CommandLineToArgvW(GetCommandLineW(), &count)) {
        for (int i = 0; i < count; ++i) {
            arguments.push_back(QString::fromWCharArray(list[i]).toStdString());
        }
        LocalFree(list);
    }
#else
    // Linux lists the arguments here, each ended by a null byte, so spaces within them survive.
    // Where the file does not exist, the result is empty.
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string argument;
    while (std::getline(in, argument, '\0')) arguments.push_back(argument);
#endif
    return arguments;
}

std::string python_list_repr(const std::vector<std::string>& items) {
    std::string text = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) text += ", ";
        text += py::repr_str(items[i]);
    }
    return text + "]";
}

}  // namespace orvs
