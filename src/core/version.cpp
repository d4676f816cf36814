/*
 * Works out one version record for the running program and formats it for display. A readable JSON
 * build record wins, looked for beside the executable and then in the resource root; without one,
 * the record is assembled from a plain version file and, when not packaged, two git calls.
 * Failures along the way turn into fallbacks such as DEFAULT_VERSION or an "unknown" commit. The
 * result is computed once per process, and the argument-free readers at the end all draw on that
 * shared copy.
 */
#include "core/version.hpp"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <algorithm>
#include <mutex>

#include "models/json_reader.hpp"
#include "models/pytext.hpp"
#include "storage/paths.hpp"

namespace orvs {
namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The file's bytes when it is a readable regular file holding UTF-8 text.
std::optional<std::string> read_utf8_file(const std::string& path) {
    QFile file(QString::fromStdString(path));
    if (!QFileInfo(file).isFile() || !file.open(QIODevice::ReadOnly)) return std::nullopt;
    const QByteArray bytes = file.readAll();
    // readAll() has no failure result of its own, so a read that broke off partway shows only in
    // error().
    if (file.error() != QFileDevice::NoError) return std::nullopt;
    std::string text(bytes.constData(), static_cast<std::size_t>(bytes.size()));
    if (!py::is_valid_utf8(text)) return std::nullopt;
    return text;
}

// A member read as text: absent and null give nothing, other values their Python str().
std::string member_text(const Json& object, const char* name) {
    const auto it = object.find(name);
    if (it == object.end() || it->is_null()) return {};
    if (it->is_string()) return it->get<std::string>();
    return py::str(*it);
}

// The first n code points of a UTF-8 text.
std::string first_code_points(const std::string& text, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t count = 0; i < text.size() && count < n; ++count) {
        // Steps over the lead byte, then over its continuation bytes (10xxxxxx), so the cut never
        // falls inside a character. A text shorter than n comes back whole.
        ++i;
        while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    }
    return text.substr(0, i);
}

std::size_t code_point_count(const std::string& text) {
    // Counts the bytes that are not continuation bytes, which is one per code point in valid
    // UTF-8.
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

bool ends_with_dirty(const std::string& text) {
    // The size test must come first: size() is unsigned, and size() - 6 would wrap around for a
    // shorter text.
    return text.size() >= 6 && text.compare(text.size() - 6, 6, "-dirty") == 0;
}

std::string join(const std::string& dir, const char* name) {
    return QDir(QString::fromStdString(dir)).filePath(QString::fromUtf8(name)).toStdString();
}

// Runs git with the arguments; false when it cannot start or does not end in time.
bool run_git(const std::string& folder, const QStringList& arguments, int timeout_ms,
             int& exit_code, std::string& output) {
    QProcess process;
    process.setWorkingDirectory(QString::fromStdString(folder));
    // With the null device as standard input, git reads end of file instead of waiting for input.
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    QElapsedTimer clock;
    clock.start();
    process.start(QStringLiteral("git"), arguments, QIODevice::ReadOnly);
    if (!process.waitForStarted(timeout_ms)) return false;
    // Starting and finishing share one limit: with 5000 ms and 300 ms spent starting, 4700 remain.
    // The floor of 0 matters because QProcess takes -1 as "wait without limit".
    const int left = static_cast<int>(std::max<qint64>(0, timeout_ms - clock.elapsed()));
    if (!process.waitForFinished(left)) {
        // The short wait after kill() lets the process end before the QProcess object is
        // destroyed.
        process.kill();
        process.waitForFinished(1000);
        return false;
    }
    // A crashed git gets -1, so callers that test for 0 do not take its output as a success.
    exit_code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    const QByteArray bytes = process.readAllStandardOutput();
    output = py::repair_utf8(std::string_view(bytes.constData(), bytes.size()));
    return true;
}

BuildInfo development_build_info(const BuildInfoPlaces& places) {
    BuildInfo info;
    info.version = DEFAULT_VERSION;
    std::vector<std::string> folders{places.exe_dir};
    // When both places resolve to the same directory, the version file is looked for only once.
    if (resolved_dir_key(places.resource_root) != resolved_dir_key(places.exe_dir)) {
        folders.push_back(places.resource_root);
    }
    for (const std::string& folder : folders) {
        const auto text = read_utf8_file(join(folder, VERSION_FILENAME));
        // A missing or blank file passes the search on to the next folder. The first file with
        // content ends it, even if that content is no version and yields DEFAULT_VERSION.
        if (text && !py::strip(*text).empty()) {
            info.version = semantic_version_core(*text);
            break;
        }
    }
    info.commit = "unknown";
    if (!places.packaged) {
        const QFileInfo above(QFileInfo(QString::fromStdString(places.exe_dir)).absolutePath());
        if (above.isDir()) {
            const GitProbeResult probe = _git_probe(above.absoluteFilePath().toStdString());
            info.commit = probe.commit;
            info.dirty = probe.dirty;
        }
    }
    // Version 1.2.3 at a1b2c3d with local changes gives "1.2.3-a1b2c3d-dirty". An unknown commit
    // without changes gives plain "1.2.3", but with changes "1.2.3-dev-dirty", since the suffix is
    // then no longer just "dev".
    std::string suffix = info.commit == "unknown" ? "dev" : info.commit;
    if (info.dirty) suffix += "-dirty";
    info.package_version =
        suffix == "dev" || suffix == "unknown" ? info.version : info.version + "-" + suffix;
    info.display = _display_from_parts(info.version, info.commit, info.dirty, std::nullopt);
    return info;
}

}  // namespace

// Needs three dot-separated digit runs at the start and ignores what follows: "1.2.3-rc1" gives
// "1.2.3", while "1.2" and "v1.2.3" give DEFAULT_VERSION.
std::string semantic_version_core(std::string_view text) {
    const std::string trimmed = py::strip(text);
    std::size_t i = 0;
    for (int part = 0; part < 3; ++part) {
        if (part > 0) {
            if (i >= trimmed.size() || trimmed[i] != '.') return DEFAULT_VERSION;
            ++i;
        }
        const std::size_t start = i;
        while (i < trimmed.size() && is_ascii_digit(trimmed[i])) ++i;
        if (i == start) return DEFAULT_VERSION;
    }
    return trimmed.substr(0, i);
}

std::string _display_from_parts(const std::string& version, const std::string& commit, bool dirty,
                                const std::optional<std::string>& built_at) {
    std::string label = commit == "unknown" ? "dev" : commit;
    // A commit text that already ends in "-dirty" is not marked twice.
    if (dirty && !ends_with_dirty(label)) label += "-dirty";
    // Ten code points hold the date of an ISO timestamp: "2024-05-17T10:00:00Z" shows as
    // "2024-05-17". A shorter build time is left out.
    if (built_at && code_point_count(*built_at) >= 10) {
        return version + " (" + label + ", " + first_code_points(*built_at, 10) + ")";
    }
    return version + " (" + label + ")";
}

std::string format_splash_version_label(const BuildInfo& info) {
    if (info.commit.empty() || info.commit == "unknown" || info.commit == "dev") {
        return info.version;
    }
    std::string commit = info.commit;
    if (info.dirty && !ends_with_dirty(commit)) commit += "-dirty";
    return info.version + " (build " + commit + ")";
}

std::optional<BuildInfo> read_build_info_file(const std::string& path) {
    const auto text = read_utf8_file(path);
    if (!text) return std::nullopt;
    Json data;
    try {
        data = py::json_loads(*text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!data.is_object()) return std::nullopt;
    BuildInfo info;
    // A missing version member arrives as empty text and so becomes DEFAULT_VERSION.
    info.version = semantic_version_core(member_text(data, "version"));
    info.commit = py::strip(member_text(data, "commit"));
    if (info.commit.empty()) info.commit = "unknown";
    const auto dirty = data.find("dirty");
    info.dirty = dirty != data.end() && py::truthy(*dirty);
    const auto built_at = data.find("built_at");
    if (built_at != data.end() && py::truthy(*built_at)) {
        info.built_at = py::strip(member_text(data, "built_at"));
    }
    info.package_version = py::strip(member_text(data, "package_version"));
    if (info.package_version.empty()) info.package_version = info.version;
    info.display = py::strip(member_text(data, "display"));
    // Comes after the other fields are settled, because the fallback is built from their final
    // values. A display text in the record is used as it stands.
    if (info.display.empty()) {
        info.display = _display_from_parts(info.version, info.commit, info.dirty, info.built_at);
    }
    info.describe = py::strip(member_text(data, "describe"));
    return info;
}

GitProbeResult _git_probe(const std::string& folder, int timeout_ms) {
    GitProbeResult result;
    int head_code = 0;
    std::string head;
    if (!run_git(folder,
                 {QStringLiteral("rev-parse"), QStringLiteral("--short"), QStringLiteral("HEAD")},
                 timeout_ms, head_code, head)) {
        return {};
    }
    int status_code = 0;
    std::string status;
    // Each call has its own time limit, so a probe can take about twice timeout_ms. If this second
    // call fails to run, the commit already read is dropped too.
    if (!run_git(folder, {QStringLiteral("status"), QStringLiteral("--porcelain")}, timeout_ms,
                 status_code, status)) {
        return {};
    }
    const std::string commit = py::strip(head);
    if (head_code == 0 && !commit.empty()) result.commit = commit;
    // Porcelain output is empty when there is nothing to report, so untracked files that git lists
    // also count as dirty.
    result.dirty = status_code == 0 && !py::strip(status).empty();
    return result;
}

BuildInfo compute_build_info(const BuildInfoPlaces& places) {
    // The first record that parses is taken whole; fields are not merged between the two places.
    for (const std::string& folder : {places.exe_dir, places.resource_root}) {
        if (auto info = read_build_info_file(join(folder, BUILD_INFO_FILENAME))) return *info;
    }
    return development_build_info(places);
}

const BuildInfo& read_build_info() {
    static std::once_flag once;
    static BuildInfo info;
    // Concurrent first callers wait here until the record is filled. Later changes to the files or
    // the git tree are not seen by this process. If the computation throws, the flag stays unset
    // and the next call tries again.
    std::call_once(once, [] {
        info = compute_build_info({orvs_exe_dir(), orvs_repo_root(), is_packaged_build()});
    });
    return info;
}

std::string read_app_version() { return read_build_info().version; }

std::string read_package_version() { return read_build_info().package_version; }

std::string format_app_version_display() { return read_build_info().display; }

std::string format_splash_version_label() { return format_splash_version_label(read_build_info()); }

}  // namespace orvs
