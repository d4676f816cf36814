// The settings probe and the network write over SSH.
#include "core/ui_log_i18n.hpp"
#include "io/deploy.hpp"
#include "io/network_settings.hpp"
#include "models/pytext.hpp"
#include "models/qt_text.hpp"

namespace orvs {
namespace {

// A hostile or broken device cannot make the probe hold more than this.
constexpr std::size_t PROBE_READ_LIMIT = 8u * 1024u * 1024u;
// Counted in bytes, not characters.
constexpr std::size_t REBOOT_ERROR_SHOWN = 500;

// A command ended by a signal becomes an SshError here. A non-zero exit status does not: it is
// passed on in the result for the caller to judge.
RemoteCommandResult run_remote(SshConnection& ssh, const std::string& command) {
    SshExecResult result = ssh.exec(command);
    if (result.exit_signal) {
        throw SshError(SshErrorKind::CommandError,
                       command + " killed by signal " + *result.exit_signal);
    }
    return RemoteCommandResult{result.exit_status, std::move(result.out), std::move(result.err)};
}

}  // namespace

// ----- probe -------------------------------------------------------------------------------------

OrvNetworkSettingsProbeWorker::OrvNetworkSettingsProbeWorker(const QString& host, int port,
                                                             const QString& username,
                                                             const QString& password,
                                                             const QString& language,
                                                             QObject* parent)
    : DeviceSshWorker(host, port, username, password, language, parent) {
    // Qt needs the type registered to carry it through a queued signal between threads. The static
    // makes this happen once, however many workers are created.
    static const int registered = qRegisterMetaType<orvs::DeviceSettingsProbe>();
    (void)registered;
}

void OrvNetworkSettingsProbeWorker::work(SshConnection& ssh) {
    // Taken before the command goes out, so the time spent on the connection and the command
    // counts as age of the reading.
    const auto sent = std::chrono::steady_clock::now();
    const SshExecResult result = ssh.exec(settings_probe_command(),
                                          SshConnection::DEFAULT_COMMAND_TIMEOUT, PROBE_READ_LIMIT);
    // The line feed keeps an unfinished last line of the output apart from the error text. The
    // exit status is not consulted; whatever could not be read is an empty field.
    probe_ = parse_settings_probe_output(result.out + "\n" + result.err);
    // Has to follow the parse, which replaces the whole struct and leaves read_at unset.
    probe_.read_at = sent;
}

void OrvNetworkSettingsProbeWorker::emit_result() {
    for (const std::string& line : probe_log_lines(probe_, language())) log(line);
    emit finished(probe_);
}

std::optional<std::string> OrvNetworkSettingsProbeWorker::failure_line(
    const DeviceSshFailure& failure) const {
    return std::string(language() == Language::EN
                           ? "Network: could not read the settings from the device — "
                           : "Сеть: не удалось прочитать настройки с устройства — ") +
           failure.shown();
}

// ----- write -------------------------------------------------------------------------------------

OrvNetworkInterfacesWorker::OrvNetworkInterfacesWorker(
    const QString& host, int port, const QString& username, const QString& password,
    const QString& interfaces_text, const std::optional<QString>& resolv_text,
    const std::optional<DeviceTimeApply>& time_apply, const QString& language, QObject* parent)
    : DeviceCommandWorker(host, port, username, password, language, parent),
      interfaces_(to_std_string(interfaces_text)),
      resolv_(resolv_text ? to_std_string(*resolv_text) : std::string()),
      time_apply_(time_apply) {}

void OrvNetworkInterfacesWorker::prepare() {
    log(text("log_ssh_connect", {{"host", host()}, {"port", port()}, {"user", login()}}));
}

std::string OrvNetworkInterfacesWorker::apply_step(SshConnection& ssh, const std::string& command,
                                                   const char* success_key,
                                                   const LogValues& values) {
    log(text("log_ssh_exec", {{"cmd", command}}));
    std::string out =
        run_checked_command([&](const std::string& line) { return run_remote(ssh, line); }, command,
                            [this](const std::string& line) { log(line); }, language());
    // Logged only once the checked run has returned, so a command that makes it throw leaves no
    // success line.
    if (success_key != nullptr) log(text(success_key, values));
    return out;
}

// Uploads to the private folder, lets root put the file in place, then deletes the upload. The
// upload path is shell-quoted because its folder name came from the device; `target` goes in as
// given, and the callers here pass constants.
void OrvNetworkInterfacesWorker::install(SshConnection& ssh, const std::string& folder,
                                         const char* name, const std::string& bytes,
                                         const char* target, const char* removed_key) {
    const std::string upload = folder + "/" + name;
    log(text("log_sftp_write",
             {{"path", upload}, {"size", static_cast<std::int64_t>(bytes.size())}}));
    ssh.sftp_write(upload, bytes, 0600);
    apply_step(ssh, root_install_command(shell_quote(upload), target, "644"),
               "log_ssh_file_installed", {{"path", target}});
    // The upload has to go, as the rmdir in work() removes only an empty folder.
    apply_step(ssh, "rm -f " + shell_quote(upload), removed_key);
}

void OrvNetworkInterfacesWorker::work(SshConnection& ssh) {
    log(text("log_ssh_session_ok"));
    const RemoteCommandRunner runner = [&](const std::string& line) {
        return run_remote(ssh, line);
    };
    const DeviceLogFunction logger = [this](const std::string& line) { log(line); };
    // A zone the device lacks fails the write before anything is changed.
    std::string zone;
    if (time_apply_) zone = check_device_time_zone(runner, *time_apply_, logger, language());
    // A private upload folder: nobody else on the device can replace what is installed.
    const std::string folder =
        apply_step(ssh, "mktemp -d \"${TMPDIR:-/tmp}/orvs_network.XXXXXXXXXX\"");
    // The name was printed by the device and becomes part of later commands, "rm -rf" among them,
    // so it is checked before any use.
    if (!is_usable_home_folder(folder)) {
        throw SshError(SshErrorKind::CommandError,
                       "mktemp -d: unusable folder " + py::repr_str(py::repair_utf8(folder)));
    }
    // Covers everything done while the folder exists. Whatever fails, the folder is removed if the
    // connection still stands, and an SshError from that clean-up is swallowed so that the first
    // error is the one rethrown.
    try {
        install(ssh, folder, TMP_REMOTE_NAME, interfaces_, TARGET_REMOTE, "log_ssh_temp_removed");
        if (!resolv_.empty()) {
            install(ssh, folder, TMP_RESOLV_REMOTE_NAME, resolv_, TARGET_RESOLV_REMOTE,
                    "log_ssh_resolv_temp_removed");
        }
        apply_step(ssh, "rmdir " + shell_quote(folder));
    } catch (...) {
        if (ssh.is_connected()) {
            try {
                ssh.exec("rm -rf " + shell_quote(folder));
            } catch (const SshError&) {
            }
        }
        throw;
    }
    // Runs after both files are installed, with the zone that was checked before the first change.
    if (time_apply_) {
        write_device_time(runner, zone, *time_apply_, logger, language());
    }
    // Flushes the new files to disk before the restart is scheduled.
    apply_step(ssh, "sudo sync", "log_ssh_sync_ok");
    schedule_reboot(ssh);
}

// An SshError is logged here and not passed on: the files are already installed, so the write
// still counts as done. The command sleeps five seconds in the background with its streams
// redirected, which lets the call return before the device goes down.
void OrvNetworkInterfacesWorker::schedule_reboot(SshConnection& ssh) {
    log(text("log_ssh_reboot_scheduled"));
    // Quoting makes the whole script one argument of `bash -c`; unquoted, its redirections and "&"
    // would apply to the sudo command itself.
    const std::string command = "sudo bash -c " + shell_single_quote(DEFERRED_REBOOT_SHELL);
    log(text("log_ssh_exec", {{"cmd", command}}));
    try {
        const SshExecResult result = ssh.exec(command);
        // -1 stands for a missing exit status. Calling ssh.exec directly, not run_remote, means an
        // end by signal is no error here.
        log(text("log_ssh_reboot_deferred",
                 {{"code", static_cast<std::int64_t>(result.exit_status.value_or(-1))}}));
        const std::string err = py::strip(result.err);
        // The cut can fall inside a UTF-8 character, so the repair comes after it.
        if (!err.empty()) log(py::repair_utf8(err.substr(0, REBOOT_ERROR_SHOWN)));
    } catch (const SshError& error) {
        log(text("log_ssh_reboot_send_error",
                 {{"exc", ssh_error_kind_text(error.kind(), language()) + ": " + error.what()}}));
    }
}

void OrvNetworkInterfacesWorker::emit_result() {
    log(text("log_ssh_network_done"));
    emit finished();
}

std::string OrvNetworkInterfacesWorker::failure_text(const std::string& exc) const {
    return text("log_ssh_network_exception", {{"exc", exc}});
}

}  // namespace orvs
