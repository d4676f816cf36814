#pragma once

// Deployment of a project to a device as the systemd service "orv_prog1.service", and the
// read-back of what a device has deployed.
//
// OrvDeviceDeployWorker validates the project, generates the player script, checks that it
// compiles, uploads it with the verify script, the unit, the drop-in, the player's known-hosts
// file and a new debug-stream token into a private folder made by `mktemp -d` on the device,
// installs each file root-owned under a temporary name beside its target, flushes it and renames
// it over the target, reloads systemd, installs the pinned document store when the environment
// lacks it, and restarts the service. The root commands run in two groups under one sudo each,
// so that a deployment costs a few SSH commands, not one per step; each command still succeeds
// or fails on its own.
// OrvDeviceDeployedProjectWorker reads /com/programms/prog1.py back and gives the project it
// carries as a DeployedBlocksSnapshot.

#include <QMetaType>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "blocks/module_store.hpp"
#include "io/device_ssh_worker.hpp"
#include "models/language.hpp"
#include "models/project.hpp"

namespace orvs {

// The layout on the device.
inline constexpr std::string_view REMOTE_PROGRAM_DIR = "/com/programms";
inline constexpr std::string_view REMOTE_LOG_DIR = "/com/programms/logs";
inline constexpr std::string_view REMOTE_SCRIPT_NAME = "prog1.py";
inline constexpr std::string_view REMOTE_SCRIPT_PATH = "/com/programms/prog1.py";
inline constexpr std::string_view REMOTE_VERIFY_SCRIPT_NAME = "orvs_deploy_verify.py";
inline constexpr std::string_view REMOTE_KNOWN_HOSTS_NAME = "orvs_known_hosts";
inline constexpr std::string_view SERVICE_NAME = "orv_prog1.service";
inline constexpr std::string_view SERVICE_DROP_IN_DIR = "/etc/systemd/system/orv_prog1.service.d";
inline constexpr std::string_view SERVICE_PYTHONPATH_CONF = "98-pythonpath.conf";
inline constexpr std::string_view SERVICE_UNIT_PATH = "/etc/systemd/system/orv_prog1.service";
// Installed files are written under their name with this ending, then renamed over it.
inline constexpr std::string_view INSTALL_TEMP_SUFFIX = ".orvs-new";

// Installs SOURCE (a shell word already) root-owned with MODE beside TARGET under
// INSTALL_TEMP_SUFFIX, flushes it, renames it over TARGET and flushes the folder: a cut
// connection or a power cut leaves the old or the new file.
std::string root_install_command(const std::string& source, std::string_view target,
                                 std::string_view mode);
// The document store the player keeps its state file in, and the one release installed.
inline constexpr std::string_view STORE_PACKAGE = "tinydb";
inline constexpr std::string_view STORE_PACKAGE_PIN = "tinydb==3.15.2";

// Deadlines of the device commands.
inline constexpr std::chrono::seconds SERVICE_COMMAND_TIMEOUT{120};
inline constexpr std::chrono::seconds STORE_STEP_TIMEOUT{180};
inline constexpr std::chrono::seconds COMPILE_CHECK_TIMEOUT{60};

// The unit of a login whose home folder is `home` (20 lines, LF-terminated). The interpreter
// path in ExecStart is written with systemd's quoting when it holds a blank, every "%" doubled.
std::string _systemd_unit(std::string_view home);
// The drop-in "98-pythonpath.conf": its four lines.
std::string service_drop_in_text();
// The verify script "orvs_deploy_verify.py".
extern const std::string_view _DEPLOY_VERIFY_PY;

// Whether a home folder text can go into the unit and the commands: absolute, and without
// control characters, quotes or backslashes.
bool is_usable_home_folder(std::string_view home);

// Whether `script` compiles under the system Python (a child process, `timeout` bounded):
// nothing when it does, else the reason with the line number.
std::optional<std::string> compile_check_script(
    std::string_view script, Language language,
    std::chrono::milliseconds timeout = COMPILE_CHECK_TIMEOUT);

// The known-hosts lines the player's SSH connection blocks need: the application's entries for
// the address and port of every connection block of the (expanded) project that the engine runs
// as "ssh" (connection_kind_name), without repeats; empty when there are none.
std::string player_known_hosts_text(const Project& expanded, const KnownHostsStore& store);

// What a deployment carries: the block count, the project name (trimmed) and one (id, title)
// pair per block, both trimmed, sorted by id. Equal snapshots are the same deployment.
class DeployedBlocksSnapshot {
public:
    using Pairs = std::vector<std::pair<std::string, std::string>>;

    DeployedBlocksSnapshot() = default;
    DeployedBlocksSnapshot(int block_count, std::string project_name, Pairs id_title_sorted)
        : block_count_(block_count),
          project_name_(std::move(project_name)),
          id_title_sorted_(std::move(id_title_sorted)) {}

    int block_count() const { return block_count_; }
    const std::string& project_name() const { return project_name_; }
    const Pairs& id_title_sorted() const { return id_title_sorted_; }

    bool operator==(const DeployedBlocksSnapshot&) const = default;

    static DeployedBlocksSnapshot from_project_dict(const Json& project);

private:
    int block_count_ = 0;
    std::string project_name_;
    Pairs id_title_sorted_;
};

std::string project_title_from_project_dict(const Json& project);
int project_block_count_from_dict(const Json& project);
DeployedBlocksSnapshot::Pairs sorted_block_id_title_pairs_from_project_dict(const Json& project);
DeployedBlocksSnapshot::Pairs sorted_block_id_title_pairs_from_project(const Project& project);
// The snapshot of the project as it would be deployed: modules expanded on a copy.
DeployedBlocksSnapshot deploy_comparison_snapshot_from_project(const Project& project,
                                                               const ModuleStore& store);
// The most bytes a read-back takes of prog1.py: a 2,000-block script is some 3.3 MB.
inline constexpr std::size_t READBACK_MAX_BYTES = 64u * 1024u * 1024u;
// The project embedded in a player script (the first match of the header line of
// _ORVS_PROJECT_B64), read with the project reader's limits (names and values, nesting, blocks).
// Throws std::runtime_error with the reason.
Json load_embedded_project_dict_from_prog1_text(std::string_view script);
// The snapshot of that project, taken as it is read: only the name and each block's id and
// title are kept, so a hostile script costs time and memory in proportion to its size, within
// the same limits.
DeployedBlocksSnapshot snapshot_from_prog1_text(std::string_view script);
int project_block_count_from_prog1_text(std::string_view script);

// Generates the whole player script of the deployment's expanded project in a language (the
// window binds it to generate_expanded_deploy_script with its module store and block check),
// so that a deployment expands its modules once.
using DeployScriptGenerator = std::function<std::string(const Project& expanded, Language)>;

struct DeployOptions {
    // Where module instances are expanded from; none means no stored modules.
    std::shared_ptr<const ModuleStore> module_store;
    // Required when a project (not a script text) is deployed.
    DeployScriptGenerator generate_script;
    // Called in the worker's thread as the run reaches "generated", "checked", "connected",
    // "uploaded", "starting" (before `systemctl start`) and "started": the benchmark's clock.
    std::function<void(std::string_view step)> progress;
    // The deadline of the store step; past it that step alone ends, with one log line.
    std::chrono::milliseconds store_step_timeout = STORE_STEP_TIMEOUT;
};

class OrvDeviceDeployWorker final : public DeviceSshWorker {
    Q_OBJECT

public:
    // With `script`, its UTF-8 bytes are uploaded as they are (no validation or generation);
    // otherwise `project` (copied here, in the caller's thread) is validated and generated.
    OrvDeviceDeployWorker(const QString& host, int port, const QString& login,
                          const QString& password, std::optional<QString> script,
                          std::optional<Project> project, const QString& language,
                          DeployOptions options, QObject* parent = nullptr);

    // The worker texts: connect_ok, uploading, done_started, deploy_error, and
    // store_step_timeout ({seconds}: the step's deadline).
    std::string text(std::string_view key) const;

signals:
    void status_message(const QString& text);
    void script_prepared(const QString& script);
    void deploy_block_count(int count);
    void finished();

protected:
    void prepare() override;
    void work(SshConnection& ssh) override;
    void emit_result() override;
    std::optional<std::string> failure_line(const DeviceSshFailure& failure) const override;

private:
    void status(const std::string& line);
    void reached(std::string_view step) const;
    std::string home_folder(SshConnection& ssh);
    void upload(SshConnection& ssh, const std::string& folder);
    // Installs the document store when the environment lacks it; best effort: a failure, or its
    // deadline passing, never fails the deployment, only a lost connection does.
    void install_store(SshConnection& ssh, const std::string& python,
                       const std::string& upload_dir);
    void run_step(SshConnection& ssh, const std::string& command,
                  std::chrono::milliseconds timeout = SshConnection::DEFAULT_COMMAND_TIMEOUT);
    // Runs `commands` in order as root under one sudo within `timeout`; the first that fails
    // fails the step with its own status and output. The trace holds each as a sudo command.
    void run_root_steps(SshConnection& ssh, const std::vector<std::string>& commands,
                        std::chrono::milliseconds timeout);

    std::optional<std::string> script_;
    std::optional<Project> project_;
    DeployOptions options_;
    std::string script_bytes_;
    std::string known_hosts_text_;
    std::string debug_token_;
    std::string home_;
};

class OrvDeviceDeployedProjectWorker final : public DeviceSshWorker {
    Q_OBJECT

public:
    OrvDeviceDeployedProjectWorker(const QString& host, int port, const QString& login,
                                   const QString& password, QObject* parent = nullptr);

signals:
    void snapshot_ready(const orvs::DeployedBlocksSnapshot& snapshot);

protected:
    void work(SshConnection& ssh) override;
    void emit_result() override;
    // Nothing is logged; the failure text alone goes to the window.
    std::optional<std::string> failure_line(const DeviceSshFailure&) const override {
        return std::nullopt;
    }

private:
    DeployedBlocksSnapshot snapshot_;
};

}  // namespace orvs

Q_DECLARE_METATYPE(orvs::DeployedBlocksSnapshot)
