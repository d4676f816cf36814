/*
 * Drives a device's service over SSH with fixed shell commands: stop or restart it, reboot the
 * device, or remove the project. In each worker prepare() logs a line before any connection
 * exists, work() sends the commands, and failure_text() words the line that the base class logs on
 * failure. command_step() throws on a failed command, and the exception leaves work(), so the
 * commands after it do not run. The reboot worker calls ssh.exec() itself, because losing the
 * connection is an expected end there.
 */
#include "io/device_program.hpp"

#include "core/ui_log_i18n.hpp"
#include "io/deploy.hpp"

namespace orvs {

namespace {

// The player's state file at its default place, beside the script.
constexpr std::string_view RUNTIME_DB_NAME = "orvs_runtime_db.json";

// The result is plain shell text, so a caller may append a redirection or "|| true" to it.
std::string service_command(const char* verb) {
    return std::string("sudo systemctl ") + verb + " " + std::string(SERVICE_NAME);
}

}  // namespace

std::string DeviceCommandWorker::text(const char* key, const LogValues& values) const {
    return ui_log_i18n::log_text(language(), key, values);
}

void DeviceCommandWorker::command_step(SshConnection& ssh, const std::string& command,
                                       std::chrono::milliseconds timeout) {
    log(text("log_ssh_exec", {{"cmd", command}}));
    const SshExecResult result = ssh.exec(command, timeout);
    if (result.succeeded()) return;
    const std::string detail = result.detail().empty() ? "no output" : result.detail();
    // A killed command has no exit status, yet it did not do its job.
    if (result.exit_signal) {
        throw SshError(SshErrorKind::CommandError,
                       command + " killed by signal " + *result.exit_signal + ": " + detail);
    }
    // exit_status may be read only after the signal case has thrown: for a killed command the
    // optional is empty.
    throw SshError(SshErrorKind::CommandError,
                   command + " exit " + std::to_string(*result.exit_status) + ": " + detail);
}

// A line is returned for each failure, so these workers also get the trace logged; only a
// QuietFailure, which never reaches this call, stays silent.
std::optional<std::string> DeviceCommandWorker::failure_line(
    const DeviceSshFailure& failure) const {
    return failure_text(failure.shown());
}

OrvDeviceProgramServiceWorker::OrvDeviceProgramServiceWorker(const QString& host, int port,
                                                             const QString& login,
                                                             const QString& password, bool restart,
                                                             const QString& language,
                                                             QObject* parent)
    : DeviceCommandWorker(host, port, login, password, language, parent), restart_(restart) {}

void OrvDeviceProgramServiceWorker::prepare() {
    log(text("log_ssh_connect_program", {{"host", host()},
                                         {"port", port()},
                                         {"action", text(restart_ ? "log_ssh_program_action_restart"
                                                                  : "log_ssh_program_action_stop")},
                                         {"service", SERVICE_NAME}}));
}

void OrvDeviceProgramServiceWorker::work(SshConnection& ssh) {
    command_step(ssh, service_command("stop"), SERVICE_COMMAND_TIMEOUT);
    // A failed stop throws before this line. If the start fails, the service stays stopped and the
    // run ends with `failed`.
    if (restart_) command_step(ssh, service_command("start"), SERVICE_COMMAND_TIMEOUT);
}

std::string OrvDeviceProgramServiceWorker::failure_text(const std::string& exc) const {
    return text(
        "log_ssh_program_fail",
        {{"label", text(restart_ ? "log_ssh_program_label_restart" : "log_ssh_program_label_stop")},
         {"exc", exc}});
}

void OrvDeviceRebootWorker::prepare() {
    log(text("log_ssh_connect_reboot", {{"host", host()}, {"port", port()}}));
}

void OrvDeviceRebootWorker::work(SshConnection& ssh) {
    log(text("log_ssh_run_reboot"));
    SshExecResult result;
    try {
        result = ssh.exec("sudo reboot");
    } catch (const SshError& error) {
        // The device going down takes the connection with it.
        log(text("log_ssh_reboot_disconnect",
                 {{"exc", ssh_error_kind_text(error.kind(), language()) + ": " + error.what()}}));
        // A normal return makes run() emit `finished`, so an SshError from exec() counts as a
        // reboot under way.
        return;
    }
    // A signal here is the device ending the session while it goes down.
    if (result.exit_signal || result.succeeded()) return;
    // Only a refused or failed command gets here, for example exit status 1 from sudo, while the
    // device stays up.
    const std::string detail = result.detail().empty() ? "no output" : result.detail();
    throw SshError(SshErrorKind::CommandError,
                   "sudo reboot exit " + std::to_string(*result.exit_status) + ": " + detail);
}

std::string OrvDeviceRebootWorker::failure_text(const std::string& exc) const {
    return text("log_ssh_reboot_fail", {{"exc", exc}});
}

void OrvDeviceRemoveProjectWorker::prepare() {
    log(text("log_ssh_connect_remove", {{"host", host()}, {"port", port()}}));
}

void OrvDeviceRemoveProjectWorker::work(SshConnection& ssh) {
    std::string files = "sudo rm -f";
    for (std::string_view name : {REMOTE_SCRIPT_NAME, REMOTE_VERIFY_SCRIPT_NAME, RUNTIME_DB_NAME,
                                  REMOTE_KNOWN_HOSTS_NAME, PLAYER_DEBUG_TOKEN_NAME}) {
        // The paths go into one rm command, separated by blanks and without quotes, so the folder
        // and the names must hold no blanks or shell characters.
        files += " " + std::string(REMOTE_PROGRAM_DIR) + "/" + std::string(name);
    }
    // The service may be stopped, disabled or gone already: the first two never fail on that.
    command_step(ssh, service_command("stop") + " 2>/dev/null || true", SERVICE_COMMAND_TIMEOUT);
    // This has to come before the unit file is deleted, since systemctl reads that file to find
    // the start-up links it must remove.
    command_step(ssh, service_command("disable") + " 2>/dev/null || true");
    // rm -f exits with 0 for files that do not exist, so a removal that broke off halfway can be
    // run again from the start.
    command_step(ssh, files);
    command_step(ssh, "sudo rm -f " + std::string(SERVICE_UNIT_PATH));
    command_step(ssh, "sudo rm -rf " + std::string(SERVICE_DROP_IN_DIR));
    // Comes last so that systemd rereads its units once the unit file and the drop-in folder are
    // gone.
    command_step(ssh, "sudo systemctl daemon-reload", SERVICE_COMMAND_TIMEOUT);
}

std::string OrvDeviceRemoveProjectWorker::failure_text(const std::string& exc) const {
    return text("log_ssh_remove_exception", {{"exc", exc}});
}

}  // namespace orvs
