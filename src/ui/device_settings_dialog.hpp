#pragma once

// The modal settings dialog of a device: its network files (static address or DHCP, interface,
// MAC, name server), the time zone and clock to write with them, the device's clocks, the project
// deployed on it with a remove button, and its log files with download, delete and clear-all.
// It builds the file texts and the time write from its fields; log-file and removal requests go
// out as signals, and the caller answers through the update operations. What the device printed
// is shown as plain text.

#include <QDateTime>
#include <QDialog>
#include <QString>
#include <chrono>
#include <optional>
#include <vector>

#include "io/deploy.hpp"
#include "io/device_logs.hpp"
#include "io/device_time.hpp"

class QCheckBox;
class QComboBox;
class QDateTimeEdit;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QTableWidget;
class QToolButton;

namespace orvs {

using IdTitlePairs = DeployedBlocksSnapshot::Pairs;

// The construction arguments of the dialog.
struct DeviceNetworkSettingsArgs {
    QString ip_address;
    QString mac_address;
    QString from_device_gateway;
    QString from_device_nameserver;
    QString from_device_timezone;
    QString from_device_datetime;
    // When the device printed that date text; none: when the dialog is built.
    std::optional<std::chrono::steady_clock::time_point> from_device_datetime_read_at;
    QString from_device_rtc;
    int deployed_block_count = -1;
    std::optional<QString> deployed_project_name;
    std::optional<IdTitlePairs> device_id_title_sorted;
    std::optional<IdTitlePairs> workspace_id_title_sorted;
};

class DeviceNetworkSettingsDialog : public QDialog {
    Q_OBJECT

public:
    // "en" gives English texts, anything else Russian.
    DeviceNetworkSettingsDialog(const DeviceNetworkSettingsArgs& args, QWidget* parent = nullptr,
                                const QString& language = QStringLiteral("ru"));

    // Update operations.
    void set_deployed_project_info(int count, const std::optional<QString>& name,
                                   const std::optional<IdTitlePairs>& device_pairs,
                                   const std::optional<IdTitlePairs>& workspace_pairs);
    void set_device_logs_loading();
    void set_device_logs(const std::optional<DeviceLogsSnapshot>& snapshot,
                         const std::optional<QString>& error);
    void set_logs_busy(bool busy);

    // Reading operations; each throws SettingsValidationError with the text to show.
    QString build_interfaces_text() const;
    // Nothing for DHCP.
    std::optional<QString> build_resolv_conf_text() const;
    // Nothing while the time check box is off. The clock is the editor's; an editor the user
    // never changed gives the device time it showed, moving on from the probe until it is sent.
    std::optional<DeviceTimeApply> build_time_apply() const;
    // Nothing for DHCP; else the address field trimmed.
    std::optional<QString> sync_ip_if_static() const;
    QString sync_mac() const;

    // The widgets, for tests and the gallery.
    QRadioButton* static_radio() const { return static_radio_; }
    QRadioButton* dhcp_radio() const { return dhcp_radio_; }
    QLineEdit* iface_edit() const { return iface_edit_; }
    QLineEdit* mac_edit() const { return mac_edit_; }
    QGroupBox* static_group() const { return static_group_; }
    QLineEdit* address_edit() const { return address_edit_; }
    QLineEdit* gateway_edit() const { return gateway_edit_; }
    QLineEdit* netmask_edit() const { return netmask_edit_; }
    QLineEdit* nameserver_edit() const { return nameserver_edit_; }
    QCheckBox* time_check() const { return time_check_; }
    QComboBox* timezone_combo() const { return timezone_combo_; }
    QDateTimeEdit* datetime_edit() const { return datetime_edit_; }
    QLabel* device_clock_label() const { return device_clock_label_; }
    QLabel* rtc_label() const { return rtc_label_; }
    QLabel* project_label() const { return project_label_; }
    QToolButton* remove_project_button() const { return remove_project_button_; }
    QLabel* logs_total_label() const { return logs_total_label_; }
    QPushButton* clear_logs_button() const { return clear_logs_button_; }
    QTableWidget* logs_table() const { return logs_table_; }
    QPushButton* write_button() const { return write_button_; }
    QPushButton* cancel_button() const { return cancel_button_; }

signals:
    void remove_deployed_project_requested();
    void log_download_requested(const QString& file_name);
    void log_delete_requested(const QString& file_name);
    void logs_clear_requested();

public slots:
    // Builds the three results in order; the first validation error is shown in a warning box
    // and the dialog stays open.
    void accept() override;

private:
    QString tr_text(const char* ru, const char* en) const;
    void update_static_group();
    void ask_clear_logs();
    void update_clear_button();
    QToolButton* row_button(const QIcon& icon, const QString& tip);

    bool english_;
    QRadioButton* static_radio_;
    QRadioButton* dhcp_radio_;
    QLineEdit* iface_edit_;
    QLineEdit* mac_edit_;
    QGroupBox* static_group_;
    QLineEdit* address_edit_;
    QLineEdit* gateway_edit_;
    QLineEdit* netmask_edit_;
    QLineEdit* nameserver_edit_;
    QCheckBox* time_check_;
    QComboBox* timezone_combo_;
    QDateTimeEdit* datetime_edit_;
    QLabel* device_clock_label_;
    QLabel* rtc_label_;
    QLabel* project_label_;
    QToolButton* remove_project_button_;
    QLabel* logs_total_label_;
    QPushButton* clear_logs_button_;
    QTableWidget* logs_table_;
    QPushButton* write_button_;
    QPushButton* cancel_button_;
    bool logs_busy_ = false;
    // The editor's value as the dialog set it, and the instant it stood for: the device's clock
    // when it was read, else the workstation's when the dialog was built. It moves on from there.
    QDateTime initial_datetime_;
    std::chrono::steady_clock::time_point initial_taken_at_;
};

}  // namespace orvs
