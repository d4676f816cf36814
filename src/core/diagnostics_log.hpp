#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

namespace orvs {

// Levels of the diagnostics log, as Python's logging names them.
enum class DiagnosticsLevel { Debug, Info, Warning, Error, Critical };

const char* diagnostics_level_name(DiagnosticsLevel level);

// Maps a Python logging level number (10, 20, ...) onto the nearest level at or below it.
DiagnosticsLevel diagnostics_level_from_python(int levelno);

using DiagnosticsSink = std::function<void(DiagnosticsLevel, std::string_view)>;

// Writes one line to the diagnostics log. Never fails the caller; thread-safe.
void write_diagnostics_line(DiagnosticsLevel level, std::string_view message);

// Appends lines "YYYY-mm-dd HH:MM:SS [LEVEL] message" (UTF-8) to the file. Returns false when
// the file cannot be opened; the previous sink then stays.
bool open_diagnostics_log_file(const std::filesystem::path& path);

// Replaces the sink (an empty function drops every line). Returns the previous one.
DiagnosticsSink set_diagnostics_sink(DiagnosticsSink sink);

}  // namespace orvs
