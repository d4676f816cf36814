#pragma once

// The right dock: the Properties, Library and Devices tabs.

#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>
#include <QWidget>
#include <functional>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "models/project.hpp"

namespace orvs {

// How the window reaches a device row over SSH.
struct DeviceSshParams {
    QString host;
    int port = 22;
    QString login;
    QString password;
};

using LibraryTemplateReplacement = std::pair<QString, QVariantMap>;

class RightSidebar : public QWidget {
    Q_OBJECT

public:
    explicit RightSidebar(QWidget* parent = nullptr);

    void set_discovery_language_provider(std::function<QString()> provider);
    void set_language(const QString& language);

    bool has_incoming_log(const QString& link_id) const;
    QVariantList incoming_log_values(const QString& link_id) const;
    void clear_link_incoming_log(const QString& link_id);
    void append_link_incoming_entry(const QString& link_id, const QVariant& value);
    std::optional<QString> selected_link_id() const;

    // Virtual so that a test can watch what the window shows.
    virtual void set_node_data(const std::optional<QVariantMap>& data);
    virtual void set_link_data(const std::optional<QString>& summary, const QString& link_id = {});
    void refresh_library_block_list();

    // The device-list operations that the window's preferences use are virtual so that a test can
    // watch them.
    virtual void set_selected_device_row_id(const std::optional<QString>& row_id);
    virtual void set_selected_device_mac(const std::optional<QString>& mac);
    virtual Json devices_snapshot_for_settings() const;
    int device_deployed_block_count(const QString& row_id) const;
    void set_device_deployed_block_count(const QString& row_id, int count);
    virtual void load_devices_from_settings(const Json& value);
    std::optional<DeviceSshParams> device_ssh_connect_params(const QString& row_id) const;
    // Name, IP and MAC, or nothing for an unknown row.
    std::optional<std::tuple<QString, QString, QString>> device_summary(
        const QString& row_id) const;
    // IP address and MAC key.
    std::pair<QString, QString> device_network_dialog_defaults(const QString& row_id) const;
    void apply_device_network_identity(const QString& row_id, const std::optional<QString>& ip,
                                       const QString& mac);
    virtual std::optional<QString> selected_device_row_id() const;
    std::optional<QString> selected_device_mac_for_actions() const;

signals:
    void properties_changed(const QVariantMap& data);
    void block_double_clicked(const QString& library_name);
    void library_block_edit_requested(const QString& entry_name);
    void library_block_delete_requested(const QStringList& entry_names);
    void custom_blocks_library_changed();
    void custom_library_replaced_on_import(
        const std::vector<orvs::LibraryTemplateReplacement>& replacements);
    void discovery_system_log(const QString& line);
    void device_deploy_requested(const QString& row_id);
    void device_network_interfaces_requested(const QString& row_id);
    void device_reboot_requested(const QString& row_id);
    void device_program_stop_requested(const QString& row_id);
    void device_program_restart_requested(const QString& row_id);
    void device_prefs_dirty();
    void link_incoming_cleared(const QString& link_id);

private:
    std::function<QString()> language_provider_;
    QString language_ = QStringLiteral("ru");
};

}  // namespace orvs
