#pragma once

// The diagnostics log "orvs.log": one rotating UTF-8 file beside the program that receives the
// start banner, the closing line, unhandled errors of C++ and of the embedded Python, Qt's own
// messages, the crash dump and the records of the Python loggers "orvs" and "orvs.net".

#include <QtGlobal>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class QMessageLogContext;
class QString;

namespace orvs {

// Levels of the diagnostics log, as Python's logging names them.
enum class DiagnosticsLevel { Debug, Info, Warning, Error, Critical };

const char* diagnostics_level_name(DiagnosticsLevel level);

// Maps a Python logging level number (10, 20, ...) onto the nearest level at or below it.
DiagnosticsLevel diagnostics_level_from_python(int levelno);

inline constexpr std::uint64_t DIAGNOSTICS_MAX_BYTES = 10485760;
inline constexpr int DIAGNOSTICS_BACKUP_COUNT = 5;
inline constexpr const char* DIAGNOSTICS_LOG_FILENAME = "orvs.log";

// Appends records "YYYY-mm-dd HH:MM:SS [LEVEL] message\n" to one file, rotating it to
// name.1 ... name.N before a record would make it reach the size limit. Records of different
// threads never interleave. Writing never fails the caller: a record that cannot be written is
// dropped, a rotation that fails empties the current file and writing goes on in it.
class SafeRotatingFileHandler {
public:
    explicit SafeRotatingFileHandler(std::filesystem::path path,
                                     std::uint64_t max_bytes = DIAGNOSTICS_MAX_BYTES,
                                     int backup_count = DIAGNOSTICS_BACKUP_COUNT);
    ~SafeRotatingFileHandler();
    SafeRotatingFileHandler(const SafeRotatingFileHandler&) = delete;
    SafeRotatingFileHandler& operator=(const SafeRotatingFileHandler&) = delete;

    // False when the file could not be opened at construction.
    bool is_open() const;
    const std::filesystem::path& path() const { return path_; }

    void write_record(DiagnosticsLevel level, std::string_view message) noexcept;
    // Records are written through at once; flush only makes the closing order explicit.
    void flush() noexcept;
    // Closes the file; a later record opens it again.
    void close() noexcept;

private:
    bool open_locked() noexcept;
    void close_locked() noexcept;
    void rotate_locked() noexcept;
    bool shift_backups_locked();

    std::filesystem::path path_;
    std::uint64_t max_bytes_;
    int backup_count_;
    std::mutex mutex_;
    int fd_ = -1;
};

// Switches the log on: opens the file, writes the banner, installs the error hooks and
// registers the closing line for process exit. Only the first call in a process acts.
void setup_diagnostics();

// True once setup_diagnostics has run in this process.
bool diagnostics_hooks_installed();

// Routes Qt's messages into the log (and no longer to standard error).
void setup_qt_diagnostics();

// Writes one record from any thread; sets the log up on first use and tries again after a set-up
// that failed. Never throws.
void append_log_line(std::string_view message,
                     DiagnosticsLevel level = DiagnosticsLevel::Info) noexcept;

// The file the log writes to once it is up; before that, the file it would open.
std::filesystem::path log_file_path();

// The second handle on the log file for the crash dump, or -1.
int crash_dump_fd();

// The level and the line of one Qt message: "Qt (file:line): message" or "Qt: message".
DiagnosticsLevel qt_message_level(QtMsgType type);
std::string qt_message_line(const QMessageLogContext& context, const QString& message);

// The process arguments, program name first, as UTF-8 texts.
std::vector<std::string> process_arguments();

// The banner's argv line value: Python's repr() of the list of texts.
std::string python_list_repr(const std::vector<std::string>& items);

// Writes one line to the diagnostics log (the form the engine host and the interpreter use).
void write_diagnostics_line(DiagnosticsLevel level, std::string_view message);

// Lines of one source that may come in floods (an engine's output, its log records), written
// to the diagnostics log within a byte budget: a burst of `burst_bytes`, then `bytes_per_s`.
// What the budget refuses is counted; the next line written, and `flush`, are preceded by one
// line that says how many lines of the source were left out, so that a flood can neither rotate
// the log's earlier records away nor pass unnoticed. Used from one thread.
class DiagnosticsBudget {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t BURST_BYTES = 256u << 10;
    static constexpr std::size_t BYTES_PER_S = 4u << 10;

    explicit DiagnosticsBudget(std::string source);

    void write(DiagnosticsLevel level, std::string_view message);
    // Writes the count of what was left out since the last line, if anything was.
    void flush();

private:
    void refill();

    std::string source_;
    double tokens_ = static_cast<double>(BURST_BYTES);
    Clock::time_point last_;
    std::uint64_t left_out_ = 0;
};

}  // namespace orvs
