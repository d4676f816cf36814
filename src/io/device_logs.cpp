/*
 * Lists, downloads, deletes and clears the log files in a device's log folder over SSH. A listing
 * comes from SFTP or, when that fails, from a find command; both parsers drop names outside a
 * small ASCII set and feed a snapshot that sorts the files and sums their sizes. The workers for
 * one file check its name when built, and join it to the folder only when they run. For logins
 * other than root the file and clear commands go through sudo, while root reads and removes single
 * files by SFTP. Results wait in a member until emit_result sends them.
 */
#include "io/device_logs.hpp"

#include <QDir>
#include <QFile>
#include <QTemporaryFile>
#include <algorithm>
#include <cstdio>
#include <limits>

#include "io/deploy.hpp"
#include "models/pytext.hpp"
#include "models/qt_text.hpp"

namespace orvs {

namespace {

bool is_log_file_name(std::string_view name) {
    // "/", spaces and quotes are not in the set, so a name cannot leave the folder or split a
    // command. "-x" does pass; it is used behind the folder's path, where a command does not take
    // it for an option.
    if (name.empty() || name == "." || name == "..") return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '.' || c == '_' || c == '-';
    });
}

qint64 clamped_size(std::uint64_t size) {
    constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<qint64>::max());
    // The limit comes before the cast: a size of 2^64 - 1 becomes 2^63 - 1 and not a negative
    // number.
    return static_cast<qint64>(std::min(size, largest));
}

// A whole number as Python's int() reads one (an optional sign, ASCII digits); beyond 64 bits it
// stays at the largest value.
std::optional<qint64> whole_number(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (!py::is_ascii_digits(text)) return std::nullopt;
    qint64 value = 0;
    for (char c : text) {
        // Tests for overflow before the multiplication. With 922337203685477580 read so far, a
        // next digit 7 gives exactly the largest value, while 8 lowers the bound to
        // 922337203685477579 and ends the loop at the largest value.
        if (value > (std::numeric_limits<qint64>::max() - (c - '0')) / 10) {
            value = std::numeric_limits<qint64>::max();
            break;
        }
        value = value * 10 + (c - '0');
    }
    // Cannot overflow, since the value is at most 2^63 - 1, whose negative also fits.
    return negative ? -value : value;
}

// Regular files that are not hidden, also with a subfolder beside them; a missing folder is
// nothing to clear.
std::string clear_command() {
    const std::string folder(REMOTE_LOG_DIR);
    // A missing folder makes the test succeed, so the status is 0 and find never starts. The
    // quotes around .* keep the shell from expanding the pattern; a failing rm makes find's status
    // non-zero.
    return "test ! -d " + folder + " || find " + folder +
           " -mindepth 1 -maxdepth 1 -type f ! -name '.*' -exec rm -f -- {} +";
}

}  // namespace

DeviceLogsSnapshot::DeviceLogsSnapshot(QList<DeviceLogFile> files) : files_(std::move(files)) {
    for (DeviceLogFile& file : files_) {
        file.size_bytes = std::max<qint64>(file.size_bytes, 0);
        total_bytes_ += file.size_bytes;
    }
    // The fixed order also serves operator==, which compares the lists in order: two listings of
    // the same files are equal even when the device returned them differently, unless names differ
    // only in case.
    std::stable_sort(files_.begin(), files_.end(),
                     [](const DeviceLogFile& a, const DeviceLogFile& b) {
                         return a.name.toLower() < b.name.toLower();
                     });
}

// Defined here and not in the header: make_shared stores the deleter in this file, so other code
// can drop its copies of the handle without knowing the type.
struct DownloadedLog::File {
    QString path;
    ~File() { QFile::remove(path); }
};

DownloadedLog::DownloadedLog(const QString& path) {
    auto file = std::make_shared<File>();
    file->path = path;
    file_ = std::move(file);
}

QString DownloadedLog::path() const { return file_ ? file_->path : QString(); }

InvalidLogFileName::InvalidLogFileName() : std::invalid_argument("invalid log file name") {}

QString validate_remote_log_basename(const QString& name) {
    const std::string trimmed = py::strip(to_std_string(name));
    if (!is_log_file_name(trimmed)) throw InvalidLogFileName();
    return to_qstring(trimmed);
}

// The unit is chosen before rounding, so 1048575 gives "1024.0 KB" and not "1.00 MB"; 1536 gives
// "1.5 KB".
QString format_log_byte_size(qint64 byte_count) {
    const qint64 n = std::max<qint64>(byte_count, 0);
    char text[64];
    if (n < 1024) {
        std::snprintf(text, sizeof text, "%lld B", static_cast<long long>(n));
    } else if (n < 1048576) {
        std::snprintf(text, sizeof text, "%.1f KB", static_cast<double>(n) / 1024.0);
    } else if (n < 1073741824) {
        std::snprintf(text, sizeof text, "%.2f MB", static_cast<double>(n) / 1048576.0);
    } else {
        std::snprintf(text, sizeof text, "%.2f GB", static_cast<double>(n) / 1073741824.0);
    }
    return QString::fromLatin1(text);
}

QList<DeviceLogFile> log_files_from_sftp_listing(const std::vector<SftpEntry>& entries) {
    constexpr std::uint32_t FILE_TYPE_BITS = 0170000;
    constexpr std::uint32_t REGULAR_FILE_BITS = 0100000;
    QList<DeviceLogFile> files;
    for (const SftpEntry& entry : entries) {
        const std::string name = py::strip(entry.name);
        if (!is_log_file_name(name) || !entry.has_attributes) continue;
        // Either sign is enough: the entry's type, or the file type bits of its mode. Mode 0100644
        // masked with 0170000 leaves 0100000, a regular file; a folder's 040755 leaves 040000.
        const bool regular =
            entry.type == SftpEntry::Type::Regular ||
            (entry.permissions && (*entry.permissions & FILE_TYPE_BITS) == REGULAR_FILE_BITS);
        if (!regular) continue;
        files.append({to_qstring(name), clamped_size(entry.size.value_or(0))});
    }
    return files;
}

QList<DeviceLogFile> log_files_from_find_output(std::string_view output) {
    QList<DeviceLogFile> files;
    for (std::string_view raw : py::split_lines_lf(output)) {
        const std::string line = py::strip(raw);
        // Trimming comes first, so a line with nothing before its tab loses the tab and is
        // skipped. Otherwise the first tab splits: "1234<TAB>run.log" gives size 1234, and a
        // second tab would stay in the name and make it invalid.
        const std::size_t tab = line.find('\t');
        if (tab == std::string::npos) continue;
        const std::string name = py::strip(std::string_view(line).substr(tab + 1));
        const std::optional<qint64> size =
            whole_number(py::strip(std::string_view(line).substr(0, tab)));
        if (name.empty() || !size || !is_log_file_name(name)) continue;
        files.append({to_qstring(name), std::max<qint64>(*size, 0)});
    }
    return files;
}

std::string device_logs_find_command() {
    // find gets a backslash and a "t", which its -printf turns into a tab; sort gets a real tab
    // character, as its -t takes a single character.
    return "find " + std::string(REMOTE_LOG_DIR) +
           " -maxdepth 1 -type f -printf '%s\\t%f\\n' 2>/dev/null | sort -t '\t' -k2";
}

DeviceLogsSshBase::DeviceLogsSshBase(const QString& host, int port, const QString& login,
                                     const QString& password, QObject* parent)
    : DeviceSshWorker(host, port, login, password, QStringLiteral("ru"), parent),
      uses_sudo_(py::lower(py::strip(to_std_string(login))) != "root") {
    static const int registered = qRegisterMetaType<orvs::DeviceLogsSnapshot>();
    (void)registered;
}

std::string DeviceLogsSshBase::shell_wrapped(const std::string& command) const {
    // The whole command goes to one sh under sudo, so pipes, "||" and redirections run with its
    // rights too, not just the first program.
    return uses_sudo_ ? "sudo sh -c " + shell_single_quote(command) : command;
}

SshExecResult DeviceLogsSshBase::run_command(SshConnection& ssh, const std::string& command,
                                             std::chrono::milliseconds timeout) {
    SshExecResult result = ssh.exec(shell_wrapped(command), timeout);
    check_result(result);
    return result;
}

void DeviceLogsSshBase::check_result(const SshExecResult& result) {
    const std::string detail = result.detail();
    // Looked at first, because a command killed by a signal reports no exit status to show.
    if (result.exit_signal) {
        throw SshError(SshErrorKind::CommandError, "command killed by signal " +
                                                       *result.exit_signal +
                                                       (detail.empty() ? "" : ": " + detail));
    }
    if (!result.succeeded()) {
        throw SshError(SshErrorKind::CommandError,
                       detail.empty()
                           ? "command failed (" + std::to_string(*result.exit_status) + ")"
                           : detail);
    }
}

std::string DeviceLogsSshBase::command_step(SshConnection& ssh, const std::string& command) {
    return py::strip(run_command(ssh, command, SshConnection::DEFAULT_COMMAND_TIMEOUT).out);
}

std::optional<std::string> DeviceLogsSshBase::failure_line(const DeviceSshFailure& failure) const {
    return error_prefix() + failure.shown();
}

void OrvDeviceLogsListWorker::work(SshConnection& ssh) {
    std::string sftp_error;
    // SFTP runs with the login's own rights. The fall-back goes through command_step and so
    // through sudo, which can list a folder the login itself cannot read.
    try {
        snapshot_ = DeviceLogsSnapshot(
            log_files_from_sftp_listing(ssh.sftp_list(std::string(REMOTE_LOG_DIR))));
        return;
    } catch (const std::exception& error) {
        sftp_error = "SFTP readdir " + std::string(REMOTE_LOG_DIR) + ": " + error.what();
    }
    log("Device logs SFTP list fallback: " + sftp_error);
    try {
        snapshot_ = DeviceLogsSnapshot(
            log_files_from_find_output(command_step(ssh, device_logs_find_command())));
    } catch (const SshError& error) {
        throw SshError(error.kind(), "не удалось прочитать " + std::string(REMOTE_LOG_DIR) +
                                         " (SFTP: " + sftp_error + "; shell: " + error.what() +
                                         ")");
    }
}

DeviceLogFileSshBase::DeviceLogFileSshBase(const QString& host, int port, const QString& login,
                                           const QString& password, const QString& file_name,
                                           QObject* parent)
    : DeviceLogsSshBase(host, port, login, password, parent),
      file_name_(validate_remote_log_basename(file_name)) {}

std::string DeviceLogFileSshBase::remote_path() const {
    return std::string(REMOTE_LOG_DIR) + "/" + to_std_string(file_name_);
}

OrvDeviceLogDownloadWorker::OrvDeviceLogDownloadWorker(const QString& host, int port,
                                                       const QString& login,
                                                       const QString& password,
                                                       const QString& file_name, QObject* parent)
    : DeviceLogFileSshBase(host, port, login, password, file_name, parent) {
    static const int registered = qRegisterMetaType<orvs::DownloadedLog>();
    (void)registered;
}

std::uint64_t OrvDeviceLogDownloadWorker::checked_size(SshConnection& ssh,
                                                       const std::string& path) {
    bool regular = false;
    std::optional<std::uint64_t> size;
    if (uses_sudo()) {
        // "regular file|1234", "regular empty file|0", "fifo|0", …
        const std::string out = command_step(ssh, "stat -L -c '%F|%s' -- " + path);
        const std::size_t bar = out.rfind('|');
        if (bar != std::string::npos) {
            // A test for the start of the text, so "regular empty file" counts as well.
            regular = out.rfind("regular", 0) == 0;
            const std::string digits = out.substr(bar + 1);
            // At most 19 digits are taken, which always fit in 64 bits, so stoull cannot throw.
            // Longer numbers leave the size unknown, and that is refused below.
            if (py::is_ascii_digits(digits) && digits.size() < 20) size = std::stoull(digits);
        }
    } else {
        const SftpFileInfo info = ssh.sftp_stat(path);
        regular = info.regular;
        size = info.size;
    }
    if (!regular) throw std::runtime_error("log file is not a regular file");
    if (!size || *size > DOWNLOAD_MAX_BYTES) {
        throw std::runtime_error("log file is larger than " + std::to_string(DOWNLOAD_MAX_BYTES) +
                                 " bytes" + (size ? " (" + std::to_string(*size) + " bytes)" : ""));
    }
    return *size;
}

void OrvDeviceLogDownloadWorker::work(SshConnection& ssh) {
    const std::string path = remote_path();
    const std::uint64_t size = checked_size(ssh, path);
    QTemporaryFile temp(QDir::tempPath() + QStringLiteral("/orvs_log_XXXXXX"));
    // The DownloadedLog made below removes the file instead; with auto-removal on, the file would
    // vanish when this method returns. If a later step throws, that handle goes out of scope and
    // deletes the partial file.
    temp.setAutoRemove(false);
    if (!temp.open()) {
        throw std::runtime_error("cannot make a file for the download: " +
                                 to_std_string(temp.errorString()));
    }
    DownloadedLog download(temp.fileName());
    const SshByteSink into_file = [&temp](std::string_view bytes) {
        if (temp.write(bytes.data(), static_cast<qint64>(bytes.size())) !=
            static_cast<qint64>(bytes.size())) {
            throw std::runtime_error("cannot write the download: " +
                                     to_std_string(temp.errorString()));
        }
    };
    // The file may have grown since: the cap holds for what is read, too.
    std::uint64_t total = 0;
    if (uses_sudo()) {
        // Other logins read the file as the output of sudo's cat: nothing is written on the
        // device.
        std::uint64_t counted = 0;
        const SshExecResult result = ssh.exec_to(
            shell_wrapped("cat " + path),
            [&](std::string_view bytes) {
                counted += bytes.size();
                into_file(bytes);
            },
            SshConnection::transfer_timeout(size), DOWNLOAD_MAX_BYTES);
        // Without this check, the output of a cat that failed halfway would pass as the whole
        // file.
        check_result(result);
        total = counted;
    } else {
        total = ssh.sftp_read_to(path, into_file, DOWNLOAD_MAX_BYTES);
    }
    // checked_size lets a file of 0 bytes through, so an empty log is refused here.
    if (total == 0) throw std::runtime_error("empty log download");
    // Writes are buffered, so a full disk may show only now.
    if (!temp.flush()) {
        throw std::runtime_error("cannot write the download: " + to_std_string(temp.errorString()));
    }
    temp.close();
    // The size is held per handle, not shared like the file, so it must be set before the copy.
    download.set_size(static_cast<qint64>(total));
    content_ = download;
}

void OrvDeviceLogDeleteWorker::work(SshConnection& ssh) {
    const std::string path = remote_path();
    if (uses_sudo()) {
        // With -f, a file that is already gone counts as deleted.
        command_step(ssh, "rm -f " + path);
    } else {
        ssh.sftp_remove(path);
    }
}

void OrvDeviceLogsClearWorker::work(SshConnection& ssh) { command_step(ssh, clear_command()); }

}  // namespace orvs
