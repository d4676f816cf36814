#include "ui/right_sidebar.hpp"

#include <QTabWidget>
#include <QVBoxLayout>

namespace orvs {

RightSidebar::RightSidebar(QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new QTabWidget(this));
}

void RightSidebar::set_discovery_language_provider(std::function<QString()> provider) {
    language_provider_ = std::move(provider);
}

void RightSidebar::set_language(const QString& language) { language_ = language; }

bool RightSidebar::has_incoming_log(const QString&) const { return false; }

QVariantList RightSidebar::incoming_log_values(const QString&) const { return {}; }

void RightSidebar::clear_link_incoming_log(const QString&) {}

void RightSidebar::append_link_incoming_entry(const QString&, const QVariant&) {}

std::optional<QString> RightSidebar::selected_link_id() const { return std::nullopt; }

void RightSidebar::set_node_data(const std::optional<QVariantMap>&) {}

void RightSidebar::set_link_data(const std::optional<QString>&, const QString&) {}

void RightSidebar::refresh_library_block_list() {}

void RightSidebar::set_selected_device_row_id(const std::optional<QString>&) {}

void RightSidebar::set_selected_device_mac(const std::optional<QString>&) {}

Json RightSidebar::devices_snapshot_for_settings() const { return Json::array(); }

int RightSidebar::device_deployed_block_count(const QString&) const { return -1; }

void RightSidebar::set_device_deployed_block_count(const QString&, int) {}

void RightSidebar::load_devices_from_settings(const Json&) {}

std::optional<DeviceSshParams> RightSidebar::device_ssh_connect_params(const QString&) const {
    return std::nullopt;
}

std::optional<std::tuple<QString, QString, QString>> RightSidebar::device_summary(
    const QString&) const {
    return std::nullopt;
}

std::pair<QString, QString> RightSidebar::device_network_dialog_defaults(const QString&) const {
    return {};
}

void RightSidebar::apply_device_network_identity(const QString&, const std::optional<QString>&,
                                                 const QString&) {}

std::optional<QString> RightSidebar::selected_device_row_id() const { return std::nullopt; }

std::optional<QString> RightSidebar::selected_device_mac_for_actions() const {
    return std::nullopt;
}

}  // namespace orvs
