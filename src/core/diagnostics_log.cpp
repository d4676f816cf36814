/*
 * Writes timestamped lines to one process-wide sink, a function that starts out empty and so drops
 * every line. Opening a log file installs a sink that appends to that file, and each writer then
 * calls it under one shared mutex. That mutex is not recursive, so a sink must not itself write a
 * diagnostics line or replace the sink.
 */
#include "core/diagnostics_log.hpp"

#include <chrono>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>

namespace orvs {
namespace {

// Built on first use, so static objects of other files can write lines before main.
std::mutex& sink_mutex() {
    static std::mutex mutex;
    return mutex;
}

DiagnosticsSink& current_sink() {
    static DiagnosticsSink sink;
    return sink;
}

std::string timestamp_now() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &now);
#else
    localtime_r(&now, &local);
#endif
    char buffer[32];
    const std::size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
    return std::string(buffer, n);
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

// Thresholds are tested from the top down: 35 gives Warning, 5 gives Debug.
DiagnosticsLevel diagnostics_level_from_python(int levelno) {
    if (levelno >= 50) return DiagnosticsLevel::Critical;
    if (levelno >= 40) return DiagnosticsLevel::Error;
    if (levelno >= 30) return DiagnosticsLevel::Warning;
    if (levelno >= 20) return DiagnosticsLevel::Info;
    return DiagnosticsLevel::Debug;
}

void write_diagnostics_line(DiagnosticsLevel level, std::string_view message) {
    try {
        std::lock_guard lock(sink_mutex());
        if (current_sink()) current_sink()(level, message);
    } catch (...) {
        // A diagnostics line never fails its writer.
    }
}

bool open_diagnostics_log_file(const std::filesystem::path& path) {
    // Shared because std::function needs a copyable callable and a stream is not one; the file
    // closes with the last copy of the sink.
    auto file = std::make_shared<std::ofstream>(path, std::ios::app | std::ios::binary);
    if (!*file) return false;
    set_diagnostics_sink([file](DiagnosticsLevel level, std::string_view message) {
        *file << timestamp_now() << " [" << diagnostics_level_name(level) << "] " << message
              << '\n';
        // Flushed after each line, so a crash does not take lines still in the stream's buffer
        // with it.
        file->flush();
    });
    return true;
}

DiagnosticsSink set_diagnostics_sink(DiagnosticsSink sink) {
    std::lock_guard lock(sink_mutex());
    DiagnosticsSink previous = std::move(current_sink());
    current_sink() = std::move(sink);
    return previous;
}

}  // namespace orvs
