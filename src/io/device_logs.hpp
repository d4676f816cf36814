#pragma once

// The player's log files on a device (the log folder of the deployment layout): the records the
// device settings dialog shows, and the four workers that list, download, delete and clear them
// over SSH. A login other than "root" works through sudo without a password prompt.
//
// File names are checked by validate_remote_log_basename wherever they come from (a listing, a
// caller), so they never need quoting in a command.

#include <QByteArray>
#include <QList>
#include <QMetaType>
#include <QString>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "io/device_ssh_worker.hpp"

namespace orvs {

struct DeviceLogFile {
    QString name;  // passes validate_remote_log_basename
    qint64 size_bytes = 0;
    bool operator==(const DeviceLogFile&) const = default;
};

// The files of the log folder, sorted by lower-case name (equal names keep their order), and
// the sum of their sizes.
class DeviceLogsSnapshot {
public:
    DeviceLogsSnapshot() = default;
    // Sizes below 0 count as 0.
    explicit DeviceLogsSnapshot(QList<DeviceLogFile> files);

    const QList<DeviceLogFile>& files() const { return files_; }
    qint64 total_bytes() const { return total_bytes_; }
    bool operator==(const DeviceLogsSnapshot&) const = default;

private:
    QList<DeviceLogFile> files_;
    qint64 total_bytes_ = 0;
};

// The largest log file a download takes; a larger one is refused before any byte moves.
inline constexpr std::uint64_t DOWNLOAD_MAX_BYTES = 256u * 1024u * 1024u;

// A downloaded log file, held in a temporary file of its own (mode 600) rather than in memory;
// the file goes when the last copy of this handle does.
class DownloadedLog {
public:
    DownloadedLog() = default;
    // Takes over the file at `path`, whatever happens next.
    explicit DownloadedLog(const QString& path);

    bool is_valid() const { return file_ != nullptr; }
    QString path() const;
    qint64 size() const { return size_; }
    void set_size(qint64 size) { size_ = size; }

private:
    struct File;
    std::shared_ptr<const File> file_;
    qint64 size_ = 0;
};

// "invalid log file name".
class InvalidLogFileName : public std::invalid_argument {
public:
    InvalidLogFileName();
};

// The trimmed name when it is a log file name: not empty, "." or "..", only ASCII letters,
// digits, ".", "_" and "-". Throws InvalidLogFileName otherwise.
QString validate_remote_log_basename(const QString& name);

// "0 B", "1023 B", "1.0 KB", "1.5 KB", "1.00 MB", "1.00 GB" (1024-based; below 0 counts as 0).
QString format_log_byte_size(qint64 byte_count);

// The log files of an SFTP listing: regular files with valid names, sizes at least 0.
QList<DeviceLogFile> log_files_from_sftp_listing(const std::vector<SftpEntry>& entries);

// The log files of the shell fall-back's output, one "size<TAB>name" line each; lines without a
// tab, with a size that is not a whole number or with an invalid name are skipped.
QList<DeviceLogFile> log_files_from_find_output(std::string_view output);

// The shell fall-back of the listing: the folder's regular files, sorted by name.
std::string device_logs_find_command();

// The common part of the log workers: sudo unless the login is "root"; a failure logged as the
// worker's prefix, the error's kind, ": " and its text, then the trace.
class DeviceLogsSshBase : public DeviceSshWorker {
    Q_OBJECT

public:
    DeviceLogsSshBase(const QString& host, int port, const QString& login, const QString& password,
                      QObject* parent = nullptr);

protected:
    bool uses_sudo() const { return uses_sudo_; }
    // With sudo: "sudo sh -c " and the command in single quotes; without: the command itself.
    std::string shell_wrapped(const std::string& command) const;
    // Runs the wrapped command; a status other than 0 or an exit signal is an SshCommandError
    // whose text is the error output, else the output, else "command failed (N)" (for a
    // signal "command killed by signal NAME", with the output behind). Returns the result.
    SshExecResult run_command(SshConnection& ssh, const std::string& command,
                              std::chrono::milliseconds timeout);
    // The failure run_command makes of a result that did not succeed.
    static void check_result(const SshExecResult& result);
    // run_command's trimmed output.
    std::string command_step(SshConnection& ssh, const std::string& command);
    virtual const char* error_prefix() const = 0;
    std::optional<std::string> failure_line(const DeviceSshFailure& failure) const override;

private:
    bool uses_sudo_;
};

class OrvDeviceLogsListWorker : public DeviceLogsSshBase {
    Q_OBJECT

public:
    using DeviceLogsSshBase::DeviceLogsSshBase;

signals:
    void snapshot_ready(const orvs::DeviceLogsSnapshot& snapshot);

protected:
    void work(SshConnection& ssh) override;
    void emit_result() override { emit snapshot_ready(snapshot_); }
    const char* error_prefix() const override { return "Device logs list error: "; }

private:
    DeviceLogsSnapshot snapshot_;
};

// A worker on one log file: the name is checked when the worker is built.
class DeviceLogFileSshBase : public DeviceLogsSshBase {
    Q_OBJECT

public:
    // Throws InvalidLogFileName for a bad name, before anything else happens.
    DeviceLogFileSshBase(const QString& host, int port, const QString& login,
                         const QString& password, const QString& file_name,
                         QObject* parent = nullptr);

protected:
    const QString& file_name() const { return file_name_; }
    std::string remote_path() const;

private:
    QString file_name_;
};

// Checks the file first (a regular file of at most DOWNLOAD_MAX_BYTES, else it is refused before
// any byte moves), then streams it into a temporary file within the transfer's deadline.
class OrvDeviceLogDownloadWorker : public DeviceLogFileSshBase {
    Q_OBJECT

public:
    OrvDeviceLogDownloadWorker(const QString& host, int port, const QString& login,
                               const QString& password, const QString& file_name,
                               QObject* parent = nullptr);

signals:
    void download_ready(const QString& file_name, const orvs::DownloadedLog& content);

protected:
    void work(SshConnection& ssh) override;
    void emit_result() override { emit download_ready(file_name(), content_); }
    const char* error_prefix() const override { return "Device log download error: "; }

private:
    // The file's size, once it is known to be a regular file that is not too large.
    std::uint64_t checked_size(SshConnection& ssh, const std::string& path);

    DownloadedLog content_;
};

class OrvDeviceLogDeleteWorker : public DeviceLogFileSshBase {
    Q_OBJECT

public:
    using DeviceLogFileSshBase::DeviceLogFileSshBase;

signals:
    void finished();

protected:
    void work(SshConnection& ssh) override;
    void emit_result() override { emit finished(); }
    const char* error_prefix() const override { return "Device log delete error: "; }
};

class OrvDeviceLogsClearWorker : public DeviceLogsSshBase {
    Q_OBJECT

public:
    using DeviceLogsSshBase::DeviceLogsSshBase;

signals:
    void finished();

protected:
    void work(SshConnection& ssh) override;
    void emit_result() override { emit finished(); }
    const char* error_prefix() const override { return "Device logs clear error: "; }
};

}  // namespace orvs

Q_DECLARE_METATYPE(orvs::DeviceLogsSnapshot)
Q_DECLARE_METATYPE(orvs::DownloadedLog)
