#pragma once

// The right dock's sidebar: Properties (the inspector of the selected block or link), Library and
// Devices. It never changes a document: edits leave as `properties_changed`.

#include <QString>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/runtime_events.hpp"
#include "models/project.hpp"
#include "ui/devices_panel.hpp"
#include "ui/library_browser.hpp"
#include "ui/link_data_monitor.hpp"
#include "ui/window_texts.hpp"

class QFormLayout;
class QLabel;
class QLineEdit;
class QSplitter;
class QTabWidget;
class QTableWidget;
class QTableWidgetItem;
class QTextEdit;

namespace orvs {

// The sidebar's own texts in both languages.
std::span<const WindowTextRow> sidebar_text_rows();

class RightSidebar : public QWidget {
    Q_OBJECT

public:
    static constexpr int DEVICES_TAB_INDEX = 2;

    // The pages are made when the sidebar is first shown or first used: the start screen
    // shows none of them.
    explicit RightSidebar(QWidget* parent = nullptr);
    bool pages_built() const { return tabs_ != nullptr; }
    void ensure_pages() const;

    void set_discovery_language_provider(std::function<std::string()> provider);
    void set_language(const std::string& language);

    // The per-link data log of the link mode.
    bool has_incoming_log(const std::string& link_id) const;
    std::vector<RuntimeValue> incoming_log_values(const std::string& link_id) const;
    std::vector<IncomingLogEntry> incoming_log_entries(const std::string& link_id) const;
    void clear_link_incoming_log(const std::string& link_id);
    void append_link_incoming_entry(const std::string& link_id, const RuntimeValue& value,
                                    const QTime& time = incoming_log_time());
    std::optional<std::string> selected_link_id() const { return selected_link_id_; }

    // Shows one block ("title", "params", "hidden_param_keys"), or nothing. Virtual, as the
    // two below, so that a test can watch what the window shows.
    virtual void set_node_data(const std::optional<Json>& data);
    // Shows a link by its endpoint summary; an empty summary leaves link mode.
    virtual void set_link_data(const std::optional<std::string>& summary,
                               const std::optional<std::string>& link_id = std::nullopt);

    void refresh_library_block_list();

    // The devices list. Its operations are virtual so that a test can watch them and give the
    // window device rows.
    virtual void set_selected_device_row_id(const std::optional<QString>& row_id);
    virtual void set_selected_device_mac(const std::optional<QString>& mac);
    virtual Json devices_snapshot_for_settings() const;
    virtual int device_deployed_block_count(const QString& row_id) const;
    virtual void set_device_deployed_block_count(const QString& row_id, int count);
    // The busy mark of a device row (DevicesPanel::set_device_busy).
    virtual void set_device_busy(const QString& row_id, const std::optional<QString>& step);
    virtual void load_devices_from_settings(const Json& value);
    virtual std::optional<DeviceSshParams> device_ssh_connect_params(const QString& row_id) const;
    // Name, IP and MAC, or nothing for an unknown row.
    virtual std::optional<std::tuple<QString, QString, QString>> device_summary(
        const QString& row_id) const;
    // IP address and MAC key.
    virtual std::pair<QString, QString> device_network_dialog_defaults(const QString& row_id) const;
    virtual void apply_device_network_identity(const QString& row_id,
                                               const std::optional<QString>& ip,
                                               const QString& mac);
    virtual std::optional<QString> selected_device_row_id() const;
    std::optional<QString> selected_device_mac_for_actions() const;
    // The panel's default SSH password of new rows.
    QString default_ssh_password();

    const std::string& language() const { return language_; }
    // The language of discovery and probe log lines.
    std::string discovery_language() const;

    // The widgets, for the window's tests and the gallery.
    QTabWidget* tab_widget() const { return built(tabs_); }
    QWidget* properties_tab() const { return built(properties_tab_); }
    LibraryBrowser* library_tab() const { return built(library_tab_); }
    DevicesPanel* devices_tab() const { return built(devices_tab_); }
    QWidget* name_row() const { return built(name_row_); }
    QLabel* name_label() const { return built(name_label_); }
    QLineEdit* name_edit() const { return built(name_edit_); }
    QSplitter* params_splitter() const { return built(splitter_); }
    QLabel* params_label() const { return built(params_label_); }
    QTableWidget* params_table() const { return built(params_table_); }
    QLabel* notes_label() const { return built(notes_label_); }
    QTextEdit* notes_edit() const { return built(notes_edit_); }
    QWidget* link_section() const { return built(link_section_); }
    QLabel* link_row_label() const { return built(link_row_label_); }
    QLabel* link_summary_label() const { return built(link_summary_label_); }
    LinkDataMonitor* link_monitor() const { return built(link_monitor_); }
    bool link_mode() const { return link_mode_; }

signals:
    void properties_changed(const orvs::Json& properties);
    void block_double_clicked(const QString& entry_name);
    void library_block_edit_requested(const QString& entry_name);
    void library_block_delete_requested(const QStringList& entry_names);
    void custom_blocks_library_changed();
    void custom_library_replaced_on_import(const orvs::ReplacedLibraryEntries& entries);
    void discovery_system_log(const QString& line);
    void device_deploy_requested(const QString& row_id);
    void device_network_interfaces_requested(const QString& row_id);
    void device_reboot_requested(const QString& row_id);
    void device_program_stop_requested(const QString& row_id);
    void device_program_restart_requested(const QString& row_id);
    void device_prefs_dirty();
    void link_incoming_cleared(const QString& link_id);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void build_pages();
    // A page's widget, the pages made first.
    template <typename Widget>
    Widget* built(Widget* const& member) const {
        ensure_pages();
        return member;
    }
    QWidget* build_properties_tab();
    void apply_tab_font();

    void rebuild_params_table();
    void apply_default_column_split();
    void apply_params_notes_split();
    void set_block_fields_enabled(bool enabled);
    void clear_notes();
    // "Link: " and the summary, or the no-link text without one.
    void update_link_info_text(const std::optional<std::string>& summary = std::nullopt);
    void apply_link_properties_layout(bool on);

    void on_params_props_table_item_changed(QTableWidgetItem* item);
    void show_params_warning(const QString& message);
    Json collect_params_from_ui() const;
    void emit_properties_changed();

    void on_tab_changed(int index);

    std::string language_ = "ru";
    bool updating_ = false;
    Json param_baseline_ = Json::object();
    std::set<std::string> hidden_param_keys_;
    std::optional<std::string> selected_link_id_;
    bool link_mode_ = false;
    int devices_tab_index_ = DEVICES_TAB_INDEX;
    std::function<std::string()> discovery_language_provider_;
    bool language_set_ = false;

    QTabWidget* tabs_ = nullptr;
    QWidget* properties_tab_ = nullptr;
    LibraryBrowser* library_tab_ = nullptr;
    DevicesPanel* devices_tab_ = nullptr;
    QWidget* name_row_ = nullptr;
    QLabel* name_label_ = nullptr;
    QLineEdit* name_edit_ = nullptr;
    QSplitter* splitter_ = nullptr;
    QLabel* params_label_ = nullptr;
    QTableWidget* params_table_ = nullptr;
    QLabel* notes_label_ = nullptr;
    QTextEdit* notes_edit_ = nullptr;
    QWidget* link_section_ = nullptr;
    QLabel* link_row_label_ = nullptr;
    QLabel* link_summary_label_ = nullptr;
    LinkDataMonitor* link_monitor_ = nullptr;
};

}  // namespace orvs
