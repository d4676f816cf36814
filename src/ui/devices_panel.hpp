#pragma once

// The Devices tab of the right sidebar: the device rows found on the LAN or added by hand, their
// SSH logins and passwords, the online dots of the reachability probe, and the requests the
// window's device operations carry out. Passwords live in the credential store, one entry per
// row id; the settings form of the list never holds one, except an older clear one that the
// store has not taken yet.

#include <QHash>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "io/credential_store.hpp"
#include "io/discovery.hpp"
#include "models/pytext.hpp"
#include "ui/window_texts.hpp"

class QLabel;
class QPoint;
class QPushButton;
class QStackedWidget;
class QTableWidget;
class QThread;
class QToolButton;

namespace orvs {

struct _OrvDeviceRow {
    QString row_id;
    QString device_name = QStringLiteral("—");
    QString ip_address;
    QString mac_key;
    bool online = false;
    QString ssh_login = QStringLiteral("root");
    QString ssh_password;
    // A row that discovery made has no password of its own until the user edits it: its
    // connections use the default SSH password, which is never copied into the row.
    bool uses_default_password = false;
    int deployed_block_count = -1;
    // A password read in clear from an older list and not yet taken by the credential store:
    // the settings form keeps it until then, so that nothing is lost.
    QString clear_password;
};

// How the window reaches a device row over SSH.
struct DeviceSshParams {
    QString host;
    int port = 22;
    QString login;
    QString password;
};

// A random UUID in its 36-character lower-case form.
QString new_device_row_id();
// "manual" and the row id without hyphens, in MAC key form.
QString manual_mac_key(const QString& row_id);
// A manual key, empty in MAC key form, or zeros only once the ":" are removed.
bool is_unspecified_mac(const QString& mac_key);
// Whether a row's IP and a reply's IP name the same address (numeric forms, IPv4-mapped IPv6
// addresses and leading zeros included).
bool device_ip_equal(const QString& first, const QString& second);

// The rows by row id, in the order they entered; that order breaks every tie.
class DeviceRowMap {
public:
    _OrvDeviceRow* find(const QString& row_id);
    const _OrvDeviceRow* find(const QString& row_id) const;
    // Appends the row; a row id already present is replaced in place.
    _OrvDeviceRow& insert(_OrvDeviceRow row);
    bool remove(const QString& row_id);
    void clear();
    bool empty() const { return rows_.empty(); }
    std::size_t size() const { return rows_.size(); }
    std::vector<_OrvDeviceRow>& rows() { return rows_; }
    const std::vector<_OrvDeviceRow>& rows() const { return rows_; }
    // Name in lower case, then code points; equal names in entry order.
    std::vector<const _OrvDeviceRow*> display_order() const;

private:
    std::vector<_OrvDeviceRow> rows_;
    QHash<QString, std::size_t> index_;
};

// What one merge of discovery replies did: rows added, and replies of new devices left out
// because the merge had added DISCOVERY_MAX_DEVICES rows already.
struct DiscoveryMerge {
    std::size_t added = 0;
    std::size_t not_added = 0;
};

// Merges the replies of one discovery into the rows, all of which go offline. Rows are found by
// hash lookups on the MAC key and on the forms of the IP address, so a reply costs the same
// however many rows there are. Rows made from replies use the default SSH password.
DiscoveryMerge merge_discovery_replies(DeviceRowMap& rows, const DiscoveryReplies& replies);

// The settings form of one row, members in their stored order.
Json device_row_settings_object(const _OrvDeviceRow& row);

// Where the panel's workers come from; tests hand in fakes that they step by hand.
struct DeviceWorkerFactory {
    std::function<OrvUdpDiscoveryWorker*(Language)> discovery;
    std::function<DeviceLanTcpProbeWorker*(const QStringList&, int, Language)> probe;
};

// The Devices tab's own texts in both languages.
std::span<const WindowTextRow> devices_panel_text_rows();

class DevicesPanel : public QWidget {
    Q_OBJECT

public:
    DevicesPanel(std::function<std::string()> discovery_language, QWidget* parent = nullptr);
    ~DevicesPanel() override;

    // For the panels made after the call; an empty function restores the defaults (the real
    // workers, the desktop's credential store).
    static void set_worker_factory(DeviceWorkerFactory factory);
    static void set_credential_store_factory(
        std::function<std::unique_ptr<CredentialStore>()> factory);

    void set_language(const std::string& language);

    void load_devices_from_settings(const Json& value);
    Json devices_snapshot_for_settings() const;
    void set_selected_device_row_id(const std::optional<QString>& row_id);
    void set_selected_device_mac(const std::optional<QString>& mac);
    std::optional<QString> selected_device_row_id() const;
    std::optional<DeviceSshParams> device_ssh_connect_params(const QString& row_id) const;
    std::optional<std::tuple<QString, QString, QString>> device_summary(
        const QString& row_id) const;
    std::pair<QString, QString> device_network_dialog_defaults(const QString& row_id) const;
    void apply_device_network_identity(const QString& row_id, const std::optional<QString>& ip,
                                       const QString& mac);
    int device_deployed_block_count(const QString& row_id) const;
    void set_device_deployed_block_count(const QString& row_id, int count);
    // A row whose device an operation works on: with a step, its upload button shows the busy
    // mark with the step as its tool tip and takes no click; without one it is back as it was.
    void set_device_busy(const QString& row_id, const std::optional<QString>& step);
    std::optional<QString> device_busy_step(const QString& row_id) const;

    // The default SSH password of new rows, from the credential store (empty without one).
    QString default_ssh_password();

    // Refresh, or the tab becoming current (`from_tab`), which may start a cycle during the
    // cooldown.
    void request_discovery(bool from_tab);
    void merge_replies(const DiscoveryReplies& replies);
    void apply_probe_results(const ProbeResults& results);

    // Opens the add-device dialog; opens the properties dialog of a row.
    void add_device_interactive();
    void edit_device_interactive(const QString& row_id);
    void remove_device(const QString& row_id);

    const DeviceRowMap& rows() const { return rows_; }
    bool discovery_running() const { return discovery_thread_ != nullptr; }
    bool probe_running() const { return probe_thread_ != nullptr; }
    bool refresh_cooldown() const { return refresh_cooldown_; }
    QTableWidget* table() const { return table_; }
    QStackedWidget* stack() const { return stack_; }
    QPushButton* add_button() const { return add_button_; }
    QPushButton* refresh_button() const { return refresh_button_; }
    QLabel* title_label() const { return title_label_; }
    QLabel* empty_label() const { return empty_label_; }
    // The online dot of a table row (its row's widgets are built when they were not yet).
    QLabel* dot_at(int table_row);

signals:
    void device_deploy_requested(const QString& row_id);
    void device_network_interfaces_requested(const QString& row_id);
    void device_program_stop_requested(const QString& row_id);
    void device_program_restart_requested(const QString& row_id);
    void device_reboot_requested(const QString& row_id);
    void device_prefs_dirty();
    void discovery_system_log(const QString& line);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // The table holds every row's texts; the dot and the two buttons of a row are built when
    // the row comes into view (or its dot is asked for), since thousands of cell widgets would
    // make each rebuild slow.
    // `row_widgets_now` false leaves the widgets of the rows in view to the caller.
    void rebuild_table(const std::optional<QString>& selected_row_id, bool row_widgets_now = true);
    void build_visible_row_widgets();
    void fit_address_columns();
    QLabel* build_row_widgets(int table_row);
    void rebuild_keeping_selection();
    void update_dots();
    void set_all_offline();
    void select_row_id(const QString& row_id);
    std::optional<QString> row_id_at(int table_row) const;
    void emit_prefs_dirty();
    // The busy mark of the row's upload button, when that button is built.
    void show_busy_mark(const QString& row_id);
    void retranslate();

    void start_probe();
    void start_discovery();
    void on_discovery_finished(const DiscoveryReplies& replies);
    void on_discovery_failed(const QString& message);
    void on_probe_finished(const ProbeResults& results);
    void end_cycle();
    Language worker_language() const;
    template <typename Worker, typename Result>
    QThread* start_worker(Worker* worker, void (Worker::*finished)(const Result&),
                          void (DevicesPanel::*on_finished)(const Result&));
    // The result of the slot's thread was handled: the slot is freed, and the thread and its
    // worker are deleted once the thread has finished.
    void retire(QThread*& slot);
    void drop_thread(QThread* thread);

    void on_context_menu(const QPoint& position);
    void on_cell_double_clicked(int table_row, int column);

    // The password a row's connections use: its own, or the default one for a row discovery made.
    QString row_password(const _OrvDeviceRow& row) const;
    // Store calls: the first failure is logged once and the store is not asked again.
    void store_password(_OrvDeviceRow& row);
    void forget_password(const QString& row_id);
    // `unread`: rows whose password did not arrive.
    void note_store_failure(int unread);
    void log_line(std::string_view key, const LogValues& values = {});

    std::function<std::string()> discovery_language_;
    std::string language_ = "ru";
    DeviceRowMap rows_;
    std::unique_ptr<CredentialStore> store_;
    std::optional<QString> default_ssh_password_;
    bool store_failure_logged_ = false;
    bool suppress_dirty_ = false;
    bool refresh_cooldown_ = false;
    bool probe_rerun_pending_ = false;
    QThread* discovery_thread_ = nullptr;
    QThread* probe_thread_ = nullptr;
    QHash<QThread*, QObject*> workers_;
    // Threads that ended before their result was handled.
    std::set<QThread*> finished_threads_;

    QLabel* title_label_ = nullptr;
    QStackedWidget* stack_ = nullptr;
    QTableWidget* table_ = nullptr;
    QLabel* empty_label_ = nullptr;
    QPushButton* add_button_ = nullptr;
    QPushButton* refresh_button_ = nullptr;
    // One per table row; null until the row's widgets are built.
    std::vector<QLabel*> dots_;
    // The busy rows' steps, and the upload buttons of the rows built so far.
    QHash<QString, QString> busy_steps_;
    QHash<QString, QPointer<QToolButton>> upload_buttons_;
};

}  // namespace orvs
