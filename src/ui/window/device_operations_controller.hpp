#pragma once

// The operations on a device row over SSH, each one device worker in a QThread of its own: the
// deployment (upload button and F12) with its validation first, the device settings and their
// log files, program stop and restart, reboot, project removal; and the host-key questions.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantMap>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "io/deploy.hpp"
#include "io/device_logs.hpp"
#include "io/device_program.hpp"
#include "io/device_time.hpp"
#include "io/network_settings.hpp"
#include "io/ssh_client.hpp"
#include "ui/device_settings_dialog.hpp"
#include "ui/right_sidebar.hpp"

class QThread;

namespace orvs {

struct ValidationResult;
struct WindowContext;

// Whether a log file name from a device's listing may go on to a worker: not blank, no "/", no
// NUL or other control character, not "." or "..", at most 255 bytes of UTF-8.
bool is_plain_log_file_name(const QString& name);

// The settings request record: from the request until its dialog opens.
struct NetworkProbeContext {
    QString device_row_id;
    DeviceSshParams ssh;
    QString ip0;
    QString mac0;
    bool probe_done = false;
    bool project_fetch_done = false;
    int block_count = -1;
    std::optional<IdTitlePairs> device_id_title_sorted;
    std::optional<QString> device_project_name;
    QString from_device_gateway;
    QString from_device_nameserver;
    QString from_device_timezone;
    QString from_device_datetime;
    std::optional<std::chrono::steady_clock::time_point> from_device_datetime_read_at;
    QString from_device_rtc;
    QString from_device_mac;
};

class DeviceOperationsController : public QObject {
    Q_OBJECT

public:
    DeviceOperationsController(const WindowContext& context, QObject* parent);

    // ---- requests ----
    void _on_device_deploy_requested(const QString& row_id);
    void _on_shortcut_f12_deploy();
    void _on_device_network_interfaces_requested(const QString& row_id);
    void _on_device_program_stop_requested(const QString& row_id);
    void _on_device_program_restart_requested(const QString& row_id);
    void _on_device_program_control_requested(const QString& row_id, bool restart);
    void _on_device_reboot_requested(const QString& row_id);
    void _on_device_deployed_project_remove_requested(const QString& row_id);
    void _on_device_log_download_requested(const QString& file_name);
    void _on_device_log_delete_requested(const QString& file_name);
    void _on_device_logs_clear_requested();

    // ---- the check before a deployment ----
    // Validates a copy of the active project for deployment; when invalid, logs the error count
    // and shows the validation box. True when valid.
    bool _validate_before_deploy();
    // The critical box with the report and a Help button that asks for the topic of the first
    // block the errors name (the validation page without a project or result).
    void _show_validation_error_dialog(const QString& title, const QString& report,
                                       const Project* project, const ValidationResult* result);

    // ---- results ----
    void _save_deploy_script_locally(const QString& script);
    void _on_device_deployed_snapshot_fetched(const QVariant& snapshot);
    void _on_device_log_downloaded(const QString& file_name, const QVariant& content);
    void _maybe_open_device_settings_dialog();

    // The project summary of the confirmation: name, file path or "—", blocks as drawn.
    struct ProjectDeploySummary {
        QString name;
        QString path;
        int block_count = 0;
    };
    ProjectDeploySummary _project_deploy_summary() const;
    // The open project's (id, title) pairs as deployed; nothing off the workspace.
    std::optional<IdTitlePairs> _workspace_block_id_title_pairs() const;

    void _on_iface_ssh_finished_queued();
    // An SSH worker starts: its place in the order of starts, for the host-key answers.
    std::uint64_t _note_ssh_worker_start() { return ++_start_serial; }
    // A failure with an unknown host key: asks once per host and key (`serial`: the worker's
    // start), then `retry` after Yes or `fail` after No.
    using Retry = std::function<void()>;
    void _on_host_key_failure(const HostKeyOffer& offer, std::uint64_t serial, const Retry& retry,
                              const std::function<void()>& fail);

    // ---- busy rows and the status bar (the gallery shows them) ----
    // The row an operation works on and the step it is at: the row's busy mark and the status
    // bar show it until the operation's thread ends.
    struct BusyMark {
        QString row_id;
        QString step;
    };
    void _begin_row_busy(const BusyMark& mark);
    // The row's operation reached another step.
    void _set_row_step(const QString& row_id, const QString& step);
    void _end_row_busy(const QString& row_id);
    // A result line of a successful operation, in the status bar for a few seconds.
    void _show_result(const QString& text);

    // ---- what runs (for the window and its tests) ----
    bool deploy_running() const { return _deploy_thread != nullptr; }
    bool any_running() const;
    // The operations' threads that exist.
    std::vector<QThread*> running_threads() const;
    DeviceNetworkSettingsDialog* device_settings_dialog() const { return _device_settings_dialog; }
    const std::optional<NetworkProbeContext>& network_probe_ctx() const {
        return _network_probe_ctx;
    }
    // Closes the settings dialog (shutdown's transient dialogs).
    void close_settings_dialog();

    // Thread and worker fields: set while the operation runs.
    QThread* _deploy_thread = nullptr;
    OrvDeviceDeployWorker* _deploy_worker = nullptr;
    QThread* _deployed_project_fetch_thread = nullptr;
    OrvDeviceDeployedProjectWorker* _deployed_project_fetch_worker = nullptr;
    QThread* _network_probe_thread = nullptr;
    OrvNetworkSettingsProbeWorker* _network_probe_worker = nullptr;
    QThread* _iface_ssh_thread = nullptr;
    OrvNetworkInterfacesWorker* _iface_ssh_worker = nullptr;
    QThread* _device_logs_list_thread = nullptr;
    OrvDeviceLogsListWorker* _device_logs_list_worker = nullptr;
    QThread* _device_log_op_thread = nullptr;
    DeviceSshWorker* _device_log_op_worker = nullptr;
    QThread* _device_program_thread = nullptr;
    OrvDeviceProgramServiceWorker* _device_program_worker = nullptr;
    QThread* _device_reboot_thread = nullptr;
    OrvDeviceRebootWorker* _device_reboot_worker = nullptr;
    QThread* _device_remove_project_thread = nullptr;
    OrvDeviceRemoveProjectWorker* _device_remove_project_worker = nullptr;

    // Further state.
    std::optional<QString> _deploy_device_row_id;
    int _deploy_block_count = -1;
    std::optional<QString> _deployed_project_fetch_row_id;
    std::optional<NetworkProbeContext> _network_probe_ctx;
    std::optional<QString> _iface_apply_row_id;
    std::optional<QString> _iface_apply_new_ip;
    std::optional<QString> _iface_apply_new_mac;
    bool _device_program_restart = false;
    std::optional<QString> _device_remove_project_row_id;
    QPointer<DeviceNetworkSettingsDialog> _device_settings_dialog;
    std::optional<DeviceSshParams> _device_logs_ssh_params;
    // A list was asked for while one ran: it runs once that one has ended.
    bool _device_logs_list_again = false;

signals:
    // A host-key question is about to show (tests and the gallery watch it).
    void host_key_question_shown(const orvs::HostKeyOffer& offer);
    // A deployment's worker starts (the Logs panel shows then, once in a session).
    void deployment_started();
    // The validation box's Help button: help on that topic (empty: none).
    void help_requested(const QString& topic_id);

private:
    // How one start of a worker reports: its result connections, its failure, and a way to
    // start it once more after an accepted host key.
    using FailureHandler = std::function<void(const QString& text)>;

    QThread* _start_thread(DeviceSshWorker* worker, const std::function<void(QThread*)>& clear,
                           const FailureHandler& on_failed, const Retry& retry,
                           const std::optional<BusyMark>& mark = std::nullopt);
    // A keyed window text with its values, as a log line shows it.
    QString _filled(std::string_view key, const QVariantMap& values = {}) const;

    // The operations' worker starts (also the retries after a host key was accepted).
    void _start_deploy_worker(const DeviceSshParams& ssh, const Project& project);
    void _start_settings_project_fetch();
    void _start_network_probe(const DeviceSshParams& ssh);
    void _start_iface_write(const DeviceSshParams& ssh, const QString& interfaces,
                            const std::optional<QString>& resolv,
                            const std::optional<DeviceTimeApply>& time_apply);
    void _start_device_logs_list_fetch();
    void _refresh_device_settings_logs();
    void _start_log_op(const QString& kind, const QString& file_name);
    void _start_program_worker(const DeviceSshParams& ssh, const QString& row_id, bool restart);
    void _start_reboot_worker(const DeviceSshParams& ssh, const QString& row_id);
    void _start_remove_worker(const DeviceSshParams& ssh, const QString& row_id);
    void _open_device_network_apply_dialog(const NetworkProbeContext& ctx);
    void _on_iface_ssh_failed(const QString& text);
    void _on_network_probe_result(const std::optional<DeviceSettingsProbe>& probe);
    void _on_deployed_project_fetch_failed(const QString& text);
    void _release_log_buttons();
    // A log file name that is no plain name: one log line, nothing started.
    void _refuse_log_name(const QString& file_name);

    // The clear functions, each for the thread whose `finished` arrived.
    void _clear_deploy_thread_ref(QThread* thread);

    // The busy rules, with any_running: the only exclusion between operations, window-wide.
    bool _program_busy() const;
    bool _log_op_running() const { return _device_log_op_thread != nullptr; }

    QString _text(const char* ru, const char* en) const;
    void _box(int icon, const QString& title, const QString& text, QWidget* parent = nullptr);
    bool _ask(const QString& title, const QString& text, QWidget* parent = nullptr);
    QString _no_ssh_text() const;

    const WindowContext& context_;

    // The open host-key questions by host, port and fingerprint, with what waits on each answer;
    // and the last answer on each key with the count of starts made by then: a worker started
    // before the answer follows it, a later one asks again.
    struct HostKeyWaiter {
        Retry retry;
        std::function<void()> fail;
    };
    std::map<std::string, std::vector<HostKeyWaiter>> _host_key_waiters;
    // The rows operations work on: how many run on each, and the step shown last.
    struct RowBusy {
        int count = 0;
        QString step;
    };
    std::map<QString, RowBusy> _busy_rows;
    // The last result line the status bar was given.
    QString _status_result;
    std::map<std::string, std::pair<bool, std::uint64_t>> _host_key_answers;
    std::uint64_t _start_serial = 0;
};

}  // namespace orvs
