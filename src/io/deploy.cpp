/*
 * Puts a Python program on a device over SSH as a systemd service, and reads a deployed one back.
 * prepare() fills the script and the known hosts text that work() uploads, so it has to come
 * first. work() uploads as the login into a private folder, moves the files into place as root,
 * installs the document store if it can, and then restarts the service. Failures travel as
 * exceptions, and work() removes the upload folder before passing them on. The read-back worker
 * fetches the script and makes a snapshot of it.
 */
#include "io/deploy.hpp"

#include <QByteArray>
#include <QProcess>
#include <QRandomGenerator>
#include <QStringList>
#include <set>

#include "blocks/connection_kind.hpp"
#include "blocks/module_boundary.hpp"
#include "blocks/module_expand.hpp"
#include "blocks/validation.hpp"
#include "core/engine_process.hpp"
#include "core/ui_log_i18n.hpp"
#include "models/pytext.hpp"
#include "models/qt_text.hpp"
#include "models/types.hpp"

namespace orvs {

namespace {

// std::string does not join with a string_view by "+", so the constants pass through here first.
std::string str(std::string_view text) { return std::string(text); }

const std::string PROGRAM_DIR = str(REMOTE_PROGRAM_DIR);
const std::string SCRIPT_PATH = str(REMOTE_SCRIPT_PATH);
const std::string DROP_IN_PATH = str(SERVICE_DROP_IN_DIR) + "/" + str(SERVICE_PYTHONPATH_CONF);

// The interpreter a login's service runs: home without a trailing "/" + "/py_envs/bin/python3".
std::string interpreter_path(std::string_view home) {
    // "/home/u/" gives "/home/u/py_envs/bin/python3", and "/" gives "/py_envs/bin/python3".
    std::string base(home);
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + "/py_envs/bin/python3";
}

// A path as one ExecStart word: "%" and "$" doubled (systemd's specifiers and variables), in
// double quotes when it holds a blank.
std::string exec_start_word(std::string_view path) {
    // "/home/a b%c" becomes "/home/a b%%c" in double quotes. Quotes and backslashes are not
    // escaped here; is_usable_home_folder refuses homes that hold them.
    std::string out;
    for (char c : path) {
        out += c;
        if (c == '%' || c == '$') out += c;
    }
    if (out.find(' ') != std::string::npos) out = "\"" + out + "\"";
    return out;
}

}  // namespace

// The home must have passed is_usable_home_folder: a line break in it would add a line of its own
// to the unit. Lines that start with "#" are comments to systemd. PYTHONUNBUFFERED lets the
// program's output reach the journal at once, and Restart=always brings the program back ten
// seconds after it exits, also after a clean exit, but not after systemctl stop.
std::string _systemd_unit(std::string_view home) {
    const std::string lines[] = {
        "[Unit]",
        "Description=orv_prog1",
        "After=multi-user.target",
        "",
        "[Service]",
        "Type=simple",
        "WorkingDirectory=" + PROGRAM_DIR,
        "Environment=PYTHONUNBUFFERED=1",
        "StandardOutput=journal",
        "StandardError=journal",
        "# По умолчанию файл store-in-DB: " + PROGRAM_DIR +
            "/orvs_runtime_db.json рядом с prog1.py (хранилище документов TinyDB).",
        "# В окружении нужен пакет " + str(STORE_PACKAGE) +
            "; свой путь задаётся строкой Environment=ORVS_RUNTIME_DB_PATH=/var/lib/orvs/db.json",
        "# Файловый лог: " + str(REMOTE_LOG_DIR) +
            "/orvs_YYYY-MM-DD.log (новый файл каждый день, 30 суток). См. ORVS_RUNTIME_LOG_* в "
            "drop-in.",
        "RestartSec=10",
        "Restart=always",
        "ExecStart=" + exec_start_word(interpreter_path(home)) + " " + SCRIPT_PATH,
        "# Порт отладки TCP (и опционально PYTHONPATH): drop-in " + str(SERVICE_NAME) + ".d/" +
            str(SERVICE_PYTHONPATH_CONF),
        "",
        "[Install]",
        "WantedBy=multi-user.target",
    };
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

// systemd reads a drop-in after the unit itself, so these variables add to the unit's environment
// and win over one of the same name there.
std::string service_drop_in_text() {
    return "[Service]\n"
           "Environment=ORVS_PLAYER_DEBUG_PORT=" +
           std::to_string(DEFAULT_PLAYER_DEBUG_PORT) +
           "\n"
           "Environment=ORVS_RUNTIME_LOG_DIR=" +
           str(REMOTE_LOG_DIR) +
           "\n"
           "Environment=ORVS_RUNTIME_LOG_RETENTION_DAYS=30\n";
}

// Uploaded next to prog1.py for someone to run by hand; work() does not start it. It looks in its
// own folder, whatever the working directory, and exits with 1 when prog1.py is absent, 2 when the
// runtime marker is not in its text and 0 otherwise. The text starts right after the opening
// parenthesis because the "#!" must be the first bytes of the file.
const std::string_view _DEPLOY_VERIFY_PY = R"PY(#!/usr/bin/env python3
# Создан при выгрузке из ORVS; запуск на устройстве: python3 orvs_deploy_verify.py
import datetime
import os
import sys

SCRIPT_NAME = "prog1.py"
RUNTIME_MARKER = "_LIGHT_RUNTIME_ZLIB_B64"


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    now = datetime.datetime.now().isoformat(timespec="seconds")
    print("[ORVS verify] Время: " + now)
    print("[ORVS verify] Рабочая директория: " + os.getcwd())
    print("[ORVS verify] Каталог программы на устройстве: " + here)
    path = os.path.join(here, SCRIPT_NAME)
    if not os.path.isfile(path):
        print("[ORVS verify] Файл " + SCRIPT_NAME + ": не найден")
        return 1
    size = os.path.getsize(path)
    print("[ORVS verify] Файл " + SCRIPT_NAME + ": найден, " + str(size) + " байт")
    with open(path, "r", encoding="utf-8", errors="replace") as handle:
        text = handle.read()
    if RUNTIME_MARKER not in text:
        print("[ORVS verify] " + SCRIPT_NAME + " без встроенного рантайма ("
              + RUNTIME_MARKER + " не найден).")
        return 2
    print("[ORVS verify] Маркер автономного рантайма: OK.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
)PY";

namespace {

// `prefix` is "sudo " for a login's shell, empty for a shell that runs as root. The new file
// reaches the disk before the rename, and the rename before the command ends: a power cut then
// leaves the old file or the whole new one, also where the file system does not order them.
std::string install_command(std::string_view prefix, const std::string& source,
                            std::string_view target, std::string_view mode) {
    // The temporary file sits next to the target, so mv is a rename within one file system and
    // replaces the target in one step. The source must arrive already quoted for the shell; the
    // target is quoted here.
    const std::string temp = shell_quote(std::string(target) + str(INSTALL_TEMP_SUFFIX));
    // For "/a/b" the folder is "/a". For "/a" it is empty, and "/" is synced instead.
    const std::string_view folder = target.substr(0, target.rfind('/'));
    // Repeated before each command, because sudo covers only one command of an "&&" chain.
    const std::string p(prefix);
    return p + "install -o root -g root -m " + str(mode) + " " + source + " " + temp + " && " + p +
           "sync " + temp + " && " + p + "mv -f " + temp + " " + shell_quote(target) + " && " + p +
           "sync " + shell_quote(folder.empty() ? std::string_view("/") : folder);
}

}  // namespace

std::string root_install_command(const std::string& source, std::string_view target,
                                 std::string_view mode) {
    return install_command("sudo ", source, target, mode);
}

// Accepts an absolute UTF-8 path without control characters, quotes or backslashes, since the path
// ends up in shell commands and in the unit. Blanks are allowed; the places that use the path
// quote it. work() puts the folder made by mktemp to the same test.
bool is_usable_home_folder(std::string_view home) {
    if (home.empty() || home.front() != '/') return false;
    // Has to be unsigned: where char is signed, the bytes of non-ASCII letters would be negative
    // and fall below 0x20.
    for (unsigned char c : home) {
        if (c < 0x20 || c == 0x7f || c == '"' || c == '\'' || c == '\\') return false;
    }
    return py::is_valid_utf8(home);
}

// Lets a child Python compile the script without running it; nothing returned means it compiles.
// The timeout counts separately for the start and for the run, so a call can take about twice as
// long, and up to five seconds more after a kill.
std::optional<std::string> compile_check_script(std::string_view script, Language language,
                                                std::chrono::milliseconds timeout) {
    // The child prints nothing for a script that compiles, else "line<TAB>message".
    static const QString probe = QStringLiteral(
        "import sys\n"
        "data = sys.stdin.buffer.read()\n"
        "try:\n"
        "    compile(data, 'prog1.py', 'exec', dont_inherit=True)\n"
        "except SyntaxError as error:\n"
        "    sys.stdout.write('%s\\t%s' % (error.lineno or 0, error.msg))\n"
        "except (ValueError, UnicodeDecodeError) as error:\n"
        "    sys.stdout.write('0\\t%s' % error)\n");
    const bool en = language == Language::EN;
    QProcess child;
    child.setProcessChannelMode(QProcess::SeparateChannels);
    // "-I" and "-S" keep the user's Python variables and site packages out of the check. The
    // script goes through standard input, so no file has to be written.
    child.start(QString::fromStdString(engine_python_executable().string()),
                {QStringLiteral("-I"), QStringLiteral("-S"), QStringLiteral("-c"), probe});
    if (!child.waitForStarted(static_cast<int>(timeout.count()))) {
        return en ? "the compile check of prog1.py could not start Python: " +
                        child.errorString().toStdString()
                  : "Проверка компиляции prog1.py: не удалось запустить Python: " +
                        child.errorString().toStdString();
    }
    child.write(script.data(), static_cast<qint64>(script.size()));
    // The probe reads to the end of its input; with the channel left open it would wait until the
    // timeout.
    child.closeWriteChannel();
    if (!child.waitForFinished(static_cast<int>(timeout.count()))) {
        child.kill();
        // Waits for the killed child to be gone, so that the QProcess is not destroyed while it
        // still runs.
        child.waitForFinished(5000);
        return en ? "the compile check of prog1.py did not end in time"
                  : "Проверка компиляции prog1.py не завершилась вовремя";
    }
    const std::string out = child.readAllStandardOutput().toStdString();
    // Must come before the test for empty output: a child that crashed also prints nothing and
    // would pass for a script that compiles.
    if (child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0) {
        return en ? "the compile check of prog1.py failed: " +
                        py::strip(child.readAllStandardError().toStdString())
                  : "Проверка компиляции prog1.py не удалась: " +
                        py::strip(child.readAllStandardError().toStdString());
    }
    if (out.empty()) return std::nullopt;
    const std::size_t tab = out.find('\t');
    const std::string line = out.substr(0, tab);
    const std::string message = tab == std::string::npos ? out : out.substr(tab + 1);
    return en ? "prog1.py does not compile (line " + line + "): " + message
              : "prog1.py не компилируется (строка " + line + "): " + message;
}

// Takes the expanded project, so that SSH blocks that come from inside modules are covered too.
// The set makes the store be asked once per host and port and gives the lines a stable order. A
// project without SSH blocks gives an empty text.
std::string player_known_hosts_text(const Project& expanded, const KnownHostsStore& store) {
    std::set<std::pair<std::string, int>> hosts;
    for (const Node& node : expanded.nodes) {
        // The blocks the engine runs as SSH clients: by their type and title, as it picks them.
        if (normalize_block_type(node.block_type) != BLOCK_TYPE_CONNECTION ||
            connection_kind_name(node) != "ssh")
            continue;
        const auto address = node.params.find("address");
        std::string host = address == node.params.end() ? "" : py::strip(py::str(*address));
        // A missing or blank address means the device itself.
        if (host.empty()) host = "127.0.0.1";
        int port = 22;
        if (const auto value = node.params.find("port"); value != node.params.end()) {
            try {
                // Read as a floating-point number so that "2222.0" also gives 2222. Text that is
                // no number falls back to 22.
                port = static_cast<int>(std::stod(py::strip(py::str(*value))));
            } catch (const std::exception&) {
                port = 22;
            }
        }
        hosts.emplace(host, port);
    }
    std::string text;
    std::set<std::string> seen;
    for (const auto& [host, port] : hosts) {
        for (const std::string& line : store.entries_for(host, port)) {
            // Two host and port pairs can yield the same line; it is written once.
            if (seen.insert(line).second) text += line + "\n";
        }
    }
    return text;
}

// ----- the deploy worker -------------------------------------------------------------------

OrvDeviceDeployWorker::OrvDeviceDeployWorker(const QString& host, int port, const QString& login,
                                             const QString& password, std::optional<QString> script,
                                             std::optional<Project> project,
                                             const QString& language, DeployOptions options,
                                             QObject* parent)
    : DeviceSshWorker(host, port, login, password, language, parent),
      project_(std::move(project)),
      options_(std::move(options)) {
    // Without a given text script_ stays unset, which is how prepare() knows that it has to
    // generate one from the project.
    if (script) script_ = to_std_string(*script);
    // Lets prepare() use the store without a null check.
    if (!options_.module_store) options_.module_store = std::make_shared<EmptyModuleStore>();
}

std::string OrvDeviceDeployWorker::text(std::string_view key) const {
    struct Row {
        std::string_view key, ru, en;
    };
    static constexpr Row rows[] = {
        {"connect_ok", "Подключение успешно.", "Connection successful."},
        {"uploading", "Идёт загрузка проекта.", "Uploading the project…"},
        {"done_started", "Загрузка прошла успешно, проект запущен.",
         "Upload completed successfully; the project service is running."},
        {"deploy_error", "Ошибка выгрузки:", "Deploy error:"},
        {"store_step_timeout",
         "Установка хранилища документов не завершилась за {seconds} с и прервана; выгрузка "
         "продолжается без неё.",
         "The document store install did not end within {seconds} s and was cut short; the "
         "deployment goes on without it."},
    };
    // An unknown key comes back as its own text instead of failing.
    for (const Row& row : rows) {
        if (row.key == key) return str(language() == Language::EN ? row.en : row.ru);
    }
    return str(key);
}

void OrvDeviceDeployWorker::status(const std::string& line) {
    emit status_message(to_qstring(line));
}

std::optional<std::string> OrvDeviceDeployWorker::failure_line(
    const DeviceSshFailure& failure) const {
    return text("deploy_error") + " " + failure.text;
}

// Either takes the given script or validates, expands and generates one from the project. Both
// ways end in the compile check, and no step here uses the connection, so a project that fails
// validation throws before this method has touched the device.
void OrvDeviceDeployWorker::prepare() {
    const ModuleStore& store = *options_.module_store;
    Project expanded;
    if (script_) {
        script_bytes_ = *script_;
        trace_step("script text given (" + std::to_string(script_bytes_.size()) + " bytes)");
    } else {
        if (!project_) throw std::runtime_error("Deploy: project is missing.");
        status(ui_log_i18n::log_text(language(), "log_deploy_validate_prepare"));
        // The one expansion: validation, the script and the known hosts read it, with one
        // look at the library folders.
        const LookupBatch batch;
        // Declared outside the branch, since the known hosts text at the end needs it after the
        // lookup batch is over.
        expanded = expand_project_modules(*project_, store);
        // Takes both forms: the project as drawn on the canvas and its expansion.
        const ValidationResult validation = validate_project_for_deploy(*project_, expanded, store);
        if (!validation.is_valid())
            throw QuietFailure(format_validation_report(validation, language()));
        int instances = 0;
        for (const Node& node : project_->nodes) {
            // Counted on the canvas project, which still holds the module blocks; the log line
            // sets them beside the canvas total and the number of blocks after expansion.
            if (is_module_instance_node(node, store)) ++instances;
        }
        const int count = static_cast<int>(expanded.nodes.size());
        if (instances > 0) {
            log(ui_log_i18n::log_text(language(), "log_deploy_modules_summary",
                                      {{"modules", std::to_string(instances)},
                                       {"canvas", std::to_string(project_->nodes.size())},
                                       {"deploy", std::to_string(count)}}));
        }
        emit deploy_block_count(count);
        status(ui_log_i18n::log_text(language(), "log_deploy_build_prog1"));
        if (!options_.generate_script) throw std::runtime_error("no script generator");
        script_bytes_ = options_.generate_script(expanded, language());
        reached("generated");
        emit script_prepared(to_qstring(script_bytes_));
        trace_step("prog1.py generated (" + std::to_string(script_bytes_.size()) + " bytes)");
    }
    // Checks the very bytes that upload() sends, for a given script as well as for a generated
    // one.
    if (const auto failure = compile_check_script(script_bytes_, language())) {
        trace_step("compile check: " + *failure);
        throw std::runtime_error(*failure);
    }
    trace_step("compile check passed");
    reached("checked");
    // A given script comes without a project to read hosts from, so its known hosts file is
    // uploaded empty.
    if (!script_) known_hosts_text_ = player_known_hosts_text(expanded, KnownHostsStore());
}

namespace {

// The failure of a device command as the deployment reports it.
[[noreturn]] void throw_command_failure(const SshExecResult& result, Language language) {
    // The message always ends in some detail: exit status 5 without output reads "Command failed
    // (5): code 5". A result with neither signal nor status shows -1.
    const bool en = language == Language::EN;
    std::string detail = result.detail();
    std::string code;
    if (result.exit_signal) {
        code = (en ? "signal " : "сигнал ") + *result.exit_signal;
        if (detail.empty()) detail = "signal " + *result.exit_signal;
    } else {
        code = std::to_string(result.exit_status.value_or(-1));
        if (detail.empty()) detail = "code " + code;
    }
    throw SshError(
        SshErrorKind::CommandError,
        (en ? "Command failed (" : "Команда завершилась с ошибкой (") + code + "): " + detail);
}

// The first line of what the root steps print when one of them fails: the step's number.
constexpr std::string_view FAILED_STEP_MARK = "orvs-step ";

// A shell script that runs `commands` in order as the shell's user, each with its output kept
// in a private folder of its own; the first that fails ends the script with its exit status,
// after FAILED_STEP_MARK and its number on a line, its output and its error output.
std::string steps_script(const std::vector<std::string>& commands) {
    // Each command runs through eval in a subshell, so a cd or an exit in it does not affect the
    // steps after it. The status is saved in s at once, because the next test overwrites "$?".
    // Output of steps that succeed is dropped, and the trap removes the folder however the script
    // ends.
    std::string script =
        "t=$(mktemp -d) || exit 1\n"
        "trap 'rm -rf \"$t\"' EXIT\n"
        "step() {\n"
        "    (eval \"$2\") >\"$t/out\" 2>\"$t/err\"\n"
        "    s=$?\n"
        "    [ \"$s\" -eq 0 ] && return 0\n"
        "    printf '" +
        str(FAILED_STEP_MARK) +
        "%s\\n' \"$1\"\n"
        "    cat \"$t/out\"\n"
        "    cat \"$t/err\" >&2\n"
        "    exit \"$s\"\n"
        "}\n";
    for (std::size_t i = 0; i < commands.size(); ++i) {
        // Steps are numbered from 1; run_root_steps turns the number back into an index. The
        // quoting makes a whole "&&" chain one argument of step.
        script += "step " + std::to_string(i + 1) + " " + shell_single_quote(commands[i]) + "\n";
    }
    return script;
}

}  // namespace

// For a single command whose failure ends the deployment; the error text is made from the
// command's own output.
void OrvDeviceDeployWorker::run_step(SshConnection& ssh, const std::string& command,
                                     std::chrono::milliseconds timeout) {
    const SshExecResult result = ssh.exec(command, timeout);
    if (!result.succeeded()) throw_command_failure(result, language());
}

// Runs the commands in one root shell and works out from its output which of them failed. The
// timeout covers all of them together, not each one. The script is quoted a second time here, on
// top of the quoting of each command, because it is itself an argument of "sh -c".
void OrvDeviceDeployWorker::run_root_steps(SshConnection& ssh,
                                           const std::vector<std::string>& commands,
                                           std::chrono::milliseconds timeout) {
    // One sudo for all of them; the trace shows each as the sudo command it stands for.
    const SshExecResult result =
        ssh.exec("sudo sh -c " + shell_single_quote(steps_script(commands)), timeout,
                 SshConnection::DEFAULT_READ_LIMIT,
                 "sudo sh -c (" + std::to_string(commands.size()) + " commands)");
    // The index of the command that failed, or the number of commands when none did.
    std::size_t failed = commands.size();
    SshExecResult failure = result;
    if (!result.succeeded()) {
        // Without the mark, sudo or the shell failed before the first command.
        failed = 0;
        // Looks only at the very start of the output, so the same words further down in a step's
        // own output are not taken for the mark.
        if (result.out.rfind(FAILED_STEP_MARK, 0) == 0) {
            const std::size_t end = result.out.find('\n');
            // "orvs-step 3\nfoo" gives the number "3", so failed becomes 2 and the reported output
            // is "foo". Without a line feed the length is far too large, and substr cuts it to the
            // rest.
            const std::string number =
                result.out.substr(FAILED_STEP_MARK.size(), end - FAILED_STEP_MARK.size());
            // At most five digits, so stoul cannot overflow. A number outside the list leaves the
            // blame on the first command.
            if (!number.empty() && number.size() < 6 && py::is_ascii_digits(number)) {
                const std::size_t step = std::stoul(number);
                if (step >= 1 && step <= commands.size()) failed = step - 1;
            }
            // Removes the mark line, so that the error shows only what the command printed.
            failure.out = end == std::string::npos ? std::string() : result.out.substr(end + 1);
        }
    }
    // The script stops at the first failure, so every command before it exited with 0 and those
    // after it did not run and are not traced.
    for (std::size_t i = 0; i < commands.size() && i <= failed; ++i) {
        const std::string outcome =
            i < failed
                ? "exit 0"
                : (result.exit_signal ? "exit signal " + *result.exit_signal
                                      : "exit " + std::to_string(result.exit_status.value_or(-1)));
        trace_step("exec: sudo " + commands[i] + " → " + outcome);
    }
    // The script exits with the failed step's own status, so the result carries the right code for
    // the message.
    if (failed < commands.size()) throw_command_failure(failure, language());
}

// Asks the login's shell for its home, since the interpreter path and the unit are built from it.
// An unusable value ends the deployment here, before it reaches a command or the unit.
std::string OrvDeviceDeployWorker::home_folder(SshConnection& ssh) {
    const bool en = language() == Language::EN;
    const SshExecResult result = ssh.exec("printf %s \"$HOME\"");
    if (!result.succeeded()) {
        throw SshError(SshErrorKind::CommandError,
                       en ? "Could not run printf $HOME over SSH."
                          : "Не удалось выполнить printf $HOME по SSH.");
    }
    const std::string home = py::strip(result.out);
    if (!is_usable_home_folder(home)) {
        // Shown in escaped form with broken UTF-8 repaired, so that control characters in the
        // value can be read in the message.
        throw SshError(SshErrorKind::CommandError,
                       (en ? "Invalid $HOME over SSH: " : "Некорректный $HOME по SSH: ") +
                           py::repr_str(py::repair_utf8(home)));
    }
    return home;
}

// Needs home_, debug_token_ and the texts from prepare() to be set. The files are readable by the
// login alone while they wait here; their final owner and mode come from the install commands.
void OrvDeviceDeployWorker::upload(SshConnection& ssh, const std::string& folder) {
    struct Upload {
        std::string_view label;
        std::string name;
        std::string bytes;
    };
    const Upload uploads[] = {
        {REMOTE_SCRIPT_NAME, str(REMOTE_SCRIPT_NAME), script_bytes_},
        {REMOTE_VERIFY_SCRIPT_NAME, str(REMOTE_VERIFY_SCRIPT_NAME), str(_DEPLOY_VERIFY_PY)},
        {SERVICE_NAME, str(SERVICE_NAME), _systemd_unit(home_)},
        {SERVICE_PYTHONPATH_CONF, str(SERVICE_PYTHONPATH_CONF), service_drop_in_text()},
        {REMOTE_KNOWN_HOSTS_NAME, str(REMOTE_KNOWN_HOSTS_NAME), known_hosts_text_},
        {PLAYER_DEBUG_TOKEN_NAME, str(PLAYER_DEBUG_TOKEN_NAME), debug_token_},
    };
    for (const Upload& item : uploads) {
        try {
            ssh.sftp_write(folder + "/" + item.name, item.bytes, 0600);
        } catch (const SshError& error) {
            log(text("deploy_error") + " SFTP (" + str(item.label) + ") — " +
                ssh_error_kind_text(error.kind(), language()) + ": " + error.what());
            // Only the name of the file is added to the log here; work() has to see the error to
            // remove the folder.
            throw;
        }
    }
}

// pip runs only when the package cannot be imported and the environment has a pip. The store is
// optional: a failed install is hidden by the closing "true", and the deployment goes on.
void OrvDeviceDeployWorker::install_store(SshConnection& ssh, const std::string& python,
                                          const std::string& upload_dir) {
    // As the login; the uploaded copies go with their folder.
    const std::string command =
        "if ! " + shell_quote(python) + " -c 'import " + str(STORE_PACKAGE) +
        "' >/dev/null 2>&1 && command -v \"$HOME/py_envs/bin/pip\" >/dev/null 2>&1; "
        "then \"$HOME/py_envs/bin/pip\" install -q --disable-pip-version-check "
        "--timeout 20 --retries 2 " +
        shell_quote(STORE_PACKAGE_PIN) + "; fi; rm -rf " + upload_dir + "; true";
    try {
        // The result is not looked at, because the command ends with "true" whatever pip did.
        ssh.exec(command, options_.store_step_timeout);
    } catch (const SshError& error) {
        // Only a timeout is tolerated; a lost connection, for one, still ends the deployment.
        if (error.kind() != SshErrorKind::Timeout) throw;
        const long long ms = options_.store_step_timeout.count();
        // One decimal, cut off and not rounded: 90000 ms gives "90", 1500 ms gives "1.5" and 1250
        // ms gives "1.2".
        std::string seconds = std::to_string(ms / 1000);
        if (ms % 1000 != 0) seconds += "." + std::to_string(ms % 1000 / 100);
        std::string line = text("store_step_timeout");
        // The text must hold "{seconds}" (9 characters) in both languages; without it find returns
        // npos and replace throws.
        line.replace(line.find("{seconds}"), 9, seconds);
        log(line);
        // The command was cut short, perhaps before its own rm, so the folder is removed again.
        ssh.exec("rm -rf " + upload_dir);
    }
}

void OrvDeviceDeployWorker::reached(std::string_view step) const {
    if (options_.progress) options_.progress(step);
}

namespace {

// 32 random bytes from the system's generator, as 64 hexadecimal digits and a line feed.
std::string new_debug_token() {
    std::uint32_t words[8];
    QRandomGenerator::system()->fillRange(words);
    // sizeof covers the whole array, 8 words of 4 bytes. Their byte order does not matter for
    // random data.
    const QByteArray bytes(reinterpret_cast<const char*>(words), sizeof words);
    return bytes.toHex().toStdString() + "\n";
}

}  // namespace

// The order keeps the time without a running service short: upload, install and the slow pip step
// come first, and the old program is stopped only just before the new one starts.
void OrvDeviceDeployWorker::work(SshConnection& ssh) {
    reached("connected");
    // A token of this deployment's own: the player admits only debug-stream connections that
    // give it, and only root can read it on the device.
    debug_token_ = new_debug_token();
    status(text("connect_ok"));
    // Kept in the member because upload() builds the unit from it.
    home_ = home_folder(ssh);
    const std::string python = interpreter_path(home_);
    // The interpreter check, then a private upload folder (mode 700) that is removed at the
    // end whatever happened: one command.
    constexpr std::string_view no_interpreter = "orvs-no-interpreter";
    // Without an interpreter the command prints the marker instead of a folder, which tells that
    // case from a failing mktemp.
    const SshExecResult made =
        ssh.exec("test -x " + shell_quote(python) + " || { echo " + str(no_interpreter) +
                 "; exit 1; }; mktemp -d \"${TMPDIR:-/tmp}/orvs_deploy.XXXXXXXXXX\"");
    const std::string folder = py::strip(made.out);
    if (!made.succeeded() && folder == no_interpreter) {
        const std::string make_it =
            "python3 -m venv ~/py_envs && ~/py_envs/bin/pip install " + str(STORE_PACKAGE);
        throw SshError(SshErrorKind::CommandError,
                       language() == Language::EN
                           ? "The device has no executable interpreter " + python +
                                 " (systemd 203/EXEC). Create the environment: " + make_it +
                                 ", then deploy again."
                           : "На устройстве нет исполняемого интерпретатора " + python +
                                 " (systemd 203/EXEC). Создайте окружение: " + make_it +
                                 ", затем повторите выгрузку.");
    }
    status(text("uploading"));
    // The folder becomes part of shell commands, one of them "rm -rf", so an empty or relative
    // answer must not get any further.
    if (!made.succeeded() || !is_usable_home_folder(folder)) {
        std::string detail = made.detail();
        if (detail.empty()) detail = "code " + std::to_string(made.exit_status.value_or(-1));
        throw SshError(SshErrorKind::CommandError,
                       (language() == Language::EN ? "Command failed (mktemp): "
                                                   : "Команда завершилась с ошибкой (mktemp): ") +
                           detail);
    }
    // The shell commands take this quoted form, while SFTP takes the plain path.
    const std::string upload_dir = shell_quote(folder);
    try {
        upload(ssh, folder);
        reached("uploaded");
        const auto install = [&](std::string_view name, const std::string& target,
                                 std::string_view mode) {
            // A quoted folder followed by "/" and a file name is still one shell word, so the
            // source is ready for install_command. The prefix is empty because these commands
            // already run in a root shell.
            return install_command("", upload_dir + "/" + str(name), target, mode);
        };
        // The files and the reload: quick steps, one sudo, twice the default deadline.
        run_root_steps(
            ssh,
            {"mkdir -p " + PROGRAM_DIR, "mkdir -p " + str(REMOTE_LOG_DIR),
             install(REMOTE_SCRIPT_NAME, SCRIPT_PATH, "644"),
             install(REMOTE_VERIFY_SCRIPT_NAME, PROGRAM_DIR + "/" + str(REMOTE_VERIFY_SCRIPT_NAME),
                     "644") +
                 " && " +
                 install(REMOTE_KNOWN_HOSTS_NAME, PROGRAM_DIR + "/" + str(REMOTE_KNOWN_HOSTS_NAME),
                         "600") +
                 " && " +
                 install(PLAYER_DEBUG_TOKEN_NAME, PROGRAM_DIR + "/" + str(PLAYER_DEBUG_TOKEN_NAME),
                         "600"),
             install(SERVICE_NAME, str(SERVICE_UNIT_PATH), "644"),
             "mkdir -p " + shell_quote(SERVICE_DROP_IN_DIR),
             install(SERVICE_PYTHONPATH_CONF, DROP_IN_PATH, "644"), "systemctl daemon-reload"},
            2 * SshConnection::DEFAULT_COMMAND_TIMEOUT);
        // Has to follow the root steps, because it deletes the folder they copy from.
        install_store(ssh, python, upload_dir);
        // The reload above has read the unit: enabling it needs no second one.
        const std::string service = str(SERVICE_NAME);
        // A stop that fails is ignored, so the deployment also goes on when there is nothing to
        // stop. The deadline is the sum for both commands, as they share one sudo.
        run_root_steps(ssh,
                       {"systemctl stop " + service + " 2>/dev/null || true",
                        "systemctl enable --no-reload " + service},
                       SERVICE_COMMAND_TIMEOUT + SshConnection::DEFAULT_COMMAND_TIMEOUT);
        reached("starting");
        // Run on its own after the "starting" report, so that a failure here is plainly one of the
        // start.
        run_step(ssh, "sudo systemctl start " + service, SERVICE_COMMAND_TIMEOUT);
    } catch (...) {
        // Over a lost connection nothing can be removed. Removing the folder a second time, after
        // install_store has done so, does no harm.
        if (ssh.is_connected()) {
            try {
                ssh.exec("rm -rf " + upload_dir);
            } catch (const SshError&) {
            }
        }
        // Passes on the original failure; an error from the cleanup has been swallowed above and
        // does not replace it.
        throw;
    }
    reached("started");
}

void OrvDeviceDeployWorker::emit_result() {
    status(text("done_started"));
    emit finished();
}

// ----- read-back -------------------------------------------------------------------------------

OrvDeviceDeployedProjectWorker::OrvDeviceDeployedProjectWorker(const QString& host, int port,
                                                               const QString& login,
                                                               const QString& password,
                                                               QObject* parent)
    : DeviceSshWorker(host, port, login, password, QStringLiteral("ru"), parent) {
    // Registers the snapshot type with Qt so that snapshot_ready can cross threads in a queued
    // connection; the static makes it happen once.
    static const int registered = qRegisterMetaType<orvs::DeployedBlocksSnapshot>();
    (void)registered;
}

// Reads the deployed script and turns the ways this can fail into messages: too large, absent,
// unreadable or empty. Only a text that passes all of them becomes the snapshot.
void OrvDeviceDeployedProjectWorker::work(SshConnection& ssh) {
    const bool en = language() == Language::EN;
    SshExecResult result;
    try {
        // The limit bounds how much of a huge file is taken in; going over it arrives as an
        // exception of its own.
        result = ssh.exec("cat " + SCRIPT_PATH, SshConnection::DEFAULT_COMMAND_TIMEOUT,
                          READBACK_MAX_BYTES);
    } catch (const SshOutputLimitError& error) {
        const std::string most = std::to_string(error.limit());
        throw SshError(SshErrorKind::CommandError,
                       en ? "The file " + SCRIPT_PATH + " is larger than " + most + " bytes"
                          : "Файл " + SCRIPT_PATH + " больше " + most + " байт");
    }
    // A result with neither a signal nor a status counts as success here, so the -1 below stands
    // for an end by signal.
    if (result.exit_signal || result.exit_status.value_or(0) != 0) {
        const int status = result.exit_status.value_or(-1);
        const std::string err = py::strip(result.err);
        // cat exits with 1 for other errors too, so its message has to tell an absent file apart.
        // A message worded differently is shown as it came.
        if (status == 1 && result.err.find("No such file") != std::string::npos) {
            throw SshError(SshErrorKind::CommandError,
                           (en ? "The device has no " : "На устройстве нет ") + SCRIPT_PATH);
        }
        if (!err.empty()) throw SshError(SshErrorKind::CommandError, err);
        const std::string code = result.exit_signal
                                     ? (en ? "signal " : "сигнал ") + *result.exit_signal
                                     : std::to_string(status);
        throw SshError(SshErrorKind::CommandError,
                       en ? "could not read " + SCRIPT_PATH + " (code " + code + ")"
                          : "не удалось прочитать " + SCRIPT_PATH + " (код " + code + ")");
    }
    // Read as it came: the header and its Base64 are ASCII, so the UTF-8 repair of the text
    // would change nothing the snapshot reads, only cost a copy.
    if (py::strip(result.out).empty()) {
        throw SshError(SshErrorKind::CommandError, en ? "The file " + SCRIPT_PATH + " is empty"
                                                      : "Файл " + SCRIPT_PATH + " пуст");
    }
    // Gets the text untrimmed; the strip above served only to test for emptiness.
    snapshot_ = snapshot_from_prog1_text(result.out);
}

void OrvDeviceDeployedProjectWorker::emit_result() { emit snapshot_ready(snapshot_); }

}  // namespace orvs
