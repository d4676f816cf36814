/*
 * Builds a device's settings form from values already read from that device, then turns the edited
 * fields back into file texts and a clock value. The constructor creates the widgets once; after
 * that the project line and the log table change through the setter methods, which the caller may
 * call repeatedly. Nothing here touches the device: clicks on the log and project buttons leave as
 * signals, and the build methods only return data. Pressing the write button runs those build
 * methods as a check, and the dialog closes only when none of them throws.
 */
#include "ui/device_settings_dialog.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTableWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include "canvas/annotation_icons.hpp"
#include "io/network_settings.hpp"
#include "models/qt_text.hpp"
#include "ui/dialog_util.hpp"
#include "ui/sidebar_icons.hpp"

namespace orvs {
namespace {

// A 26 px button in a 36 px column leaves about 5 px on either side, and the 18 px icon sits
// inside the button with 4 px around it. Change the three together, or the buttons in the log
// table get clipped.
constexpr int ROW_BUTTON_SIDE = 26;
constexpr int ROW_ICON_SIDE = 18;
constexpr int BUTTON_COLUMN_WIDTH = 36;
// The groups keep the dialog within its 760 px.
const QMargins GROUP_MARGINS(10, 4, 10, 4);

// The name as rich text: markup and both quotes escaped.
QString escaped(const QString& text) {
    // The apostrophe is replaced after toHtmlEscaped, since the replacement itself holds an
    // ampersand: done the other way round, that ampersand would be escaped again and the entity
    // would show up as text.
    return text.toHtmlEscaped().replace(QLatin1Char('\''), QStringLiteral("&#x27;"));
}

// The fields of a date and time, in UTC, which has no gaps or repeats.
QDateTime fields_of(const QDate& date, const QTime& time) {
    // Keeps the wall-clock digits and only relabels them as UTC; no zone conversion takes place.
    // Milliseconds are dropped, so 14:30:15.250 becomes 14:30:15, and build_time_apply can compare
    // two such values for equality.
    return QDateTime(date, QTime(time.hour(), time.minute(), time.second()), Qt::UTC);
}

// A QLabel guesses the format of its text by default and would render something that looks like
// markup. The labels made here show strings printed by the device, so the format is fixed to
// plain.
QLabel* plain_label(QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    return label;
}

}  // namespace

// The Russian text comes first, the English second. Both are read as UTF-8, which the Cyrillic
// literals need. It relies on english_, which the constructor therefore sets in its initializer
// list, before the first text is asked for.
QString DeviceNetworkSettingsDialog::tr_text(const char* ru, const char* en) const {
    return QString::fromUtf8(english_ ? en : ru);
}

DeviceNetworkSettingsDialog::DeviceNetworkSettingsDialog(const DeviceNetworkSettingsArgs& args,
                                                         QWidget* parent, const QString& language)
    : QDialog(parent), english_(language == QLatin1String("en")) {
    setWindowTitle(tr_text("Настройки устройства", "Device settings"));
    setModal(true);
    resize(640, 760);

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(14, 14, 14, 14);
    root->setSpacing(12);

    auto* hint = new QLabel(tr_text("/etc/network/interfaces — статический адрес или DHCP.",
                                    "/etc/network/interfaces — static IP or DHCP."),
                            this);
    hint->setTextFormat(Qt::PlainText);
    hint->setWordWrap(true);
    root->addWidget(hint);

    auto* mode_row = new QHBoxLayout();
    static_radio_ = new QRadioButton(tr_text("Статический IP", "Static"), this);
    dhcp_radio_ = new QRadioButton(QStringLiteral("DHCP"), this);
    // Checked before toggled is connected: the slot uses static_group_, which has not been created
    // at this point. The matching enabled state is set by the update_static_group call at the end
    // of the constructor.
    static_radio_->setChecked(true);
    mode_row->addWidget(static_radio_);
    mode_row->addWidget(dhcp_radio_);
    mode_row->addStretch(1);
    root->addLayout(mode_row);

    auto* link_form = new QFormLayout();
    link_form->setVerticalSpacing(10);
    // The interface name and, further down, the netmask start from fixed defaults, as the
    // arguments carry neither. The other network fields start from the arguments.
    iface_edit_ = new QLineEdit(QStringLiteral("eth0"), this);
    mac_edit_ = new QLineEdit(args.mac_address, this);
    link_form->addRow(tr_text("Интерфейс", "Interface"), iface_edit_);
    link_form->addRow(QStringLiteral("MAC"), mac_edit_);
    root->addLayout(link_form);

    static_group_ = new QGroupBox(tr_text("Параметры IPv4", "IPv4"), this);
    auto* static_form = new QFormLayout(static_group_);
    static_form->setContentsMargins(GROUP_MARGINS);
    static_form->setVerticalSpacing(10);
    address_edit_ = new QLineEdit(args.ip_address, static_group_);
    gateway_edit_ = new QLineEdit(args.from_device_gateway.trimmed(), static_group_);
    netmask_edit_ = new QLineEdit(QStringLiteral("255.255.255.0"), static_group_);
    nameserver_edit_ = new QLineEdit(args.from_device_nameserver.trimmed(), static_group_);
    static_form->addRow(tr_text("Адрес", "Address"), address_edit_);
    static_form->addRow(tr_text("Шлюз", "Gateway"), gateway_edit_);
    static_form->addRow(tr_text("Маска", "Netmask"), netmask_edit_);
    static_form->addRow(tr_text("DNS-серверы", "Nameservers"), nameserver_edit_);
    root->addWidget(static_group_);
    // Watching one radio button is enough: the two share a parent and exclude each other, so
    // choosing DHCP unchecks the static button and fires its toggled signal too.
    connect(static_radio_, &QRadioButton::toggled, this, [this] { update_static_group(); });

    auto* time_group = new QGroupBox(tr_text("Дата и время", "Date and time"), this);
    auto* time_layout = new QVBoxLayout(time_group);
    time_layout->setContentsMargins(GROUP_MARGINS);
    time_layout->setSpacing(6);
    // Off at the start: accepting the network settings alone must not write a clock.
    time_check_ = new QCheckBox(
        tr_text("Записать часовой пояс и время на устройство", "Set timezone and clock on device"),
        time_group);
    time_layout->addWidget(time_check_);
    auto* time_form = new QFormLayout();
    time_form->setVerticalSpacing(10);
    // The zone list is as wide as its longest label; where that does not fit beside the caption,
    // the caption goes above it.
    time_form->setRowWrapPolicy(QFormLayout::WrapLongRows);
    timezone_combo_ = new QComboBox(time_group);
    timezone_combo_->setEditable(false);
    timezone_combo_->setInsertPolicy(QComboBox::NoInsert);
    timezone_combo_->setMaxVisibleItems(27);
    // The longest label would widen the dialog past its size.
    timezone_combo_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    timezone_combo_->setMinimumContentsLength(24);
    // The label is what the user sees, the id is stored as item data. Lookups below and
    // build_time_apply go by the id, so the labels can be reworded freely.
    for (const auto& [label, id] : build_timezone_combo_entries()) {
        timezone_combo_->addItem(to_qstring(label), to_qstring(id));
    }
    // The device's zone is first mapped to a catalog id and searched among the item data. If
    // findData gives -1, the zone is appended under its own id, so a zone outside the catalog is
    // still shown and can be written back unchanged. With 30 entries listed, the new one gets
    // index 30, which is count() - 1 after the insertion. A blank zone selects the first entry.
    const std::string device_zone = to_std_string(args.from_device_timezone.trimmed());
    if (!device_zone.empty()) {
        const int at = timezone_combo_->findData(to_qstring(resolve_iana_to_catalog(device_zone)));
        if (at >= 0) {
            timezone_combo_->setCurrentIndex(at);
        } else {
            timezone_combo_->addItem(to_qstring(timezone_display_for_id(device_zone)),
                                     to_qstring(device_zone));
            timezone_combo_->setCurrentIndex(timezone_combo_->count() - 1);
        }
    } else {
        timezone_combo_->setCurrentIndex(0);
    }
    datetime_edit_ = new QDateTimeEdit(time_group);
    datetime_edit_->setCalendarPopup(true);
    datetime_edit_->setDisplayFormat(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    // The same time spec as fields_of uses, set before the first value, so digits go into the
    // editor and come back out without being shifted by a zone.
    datetime_edit_->setTimeSpec(Qt::UTC);
    const std::optional<QDateTime> device_time =
        parse_datetime_from_probe(to_std_string(args.from_device_datetime));
    // The workstation's local clock stands in when the device's date text cannot be parsed.
    const QDateTime local = QDateTime::currentDateTime();
    initial_datetime_ = device_time ? fields_of(device_time->date(), device_time->time())
                                    : fields_of(local.date(), local.time());
    datetime_edit_->setDateTime(initial_datetime_);
    // The read instant belongs to the device's clock, so it counts only if that clock was parsed.
    // When the workstation's time is shown instead, pairing it with an earlier read instant would
    // make it run ahead by the difference; now is the right instant then.
    initial_taken_at_ = device_time && args.from_device_datetime_read_at
                            ? *args.from_device_datetime_read_at
                            : std::chrono::steady_clock::now();
    timezone_combo_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    time_form->addRow(tr_text("Часовой пояс", "Timezone"), timezone_combo_);
    time_form->addRow(tr_text("Дата и время", "Date and time"), datetime_edit_);
    time_layout->addLayout(time_form);
    const QString dash = QStringLiteral("—");
    device_clock_label_ = plain_label(time_group);
    // Shows the text as it arrived, not the parsed value, so a date that could not be parsed is
    // still visible to the user.
    device_clock_label_->setText(
        tr_text("На устройстве: ", "On device: ") +
        (args.from_device_datetime.isEmpty() ? dash : args.from_device_datetime));
    rtc_label_ = plain_label(time_group);
    rtc_label_->setText(QStringLiteral("RTC (/dev/rtc1): ") +
                        (args.from_device_rtc.isEmpty() ? dash : args.from_device_rtc));
    time_layout->addWidget(device_clock_label_);
    time_layout->addWidget(rtc_label_);
    root->addWidget(time_group);

    auto* project_row = new QHBoxLayout();
    project_label_ = new QLabel(this);
    // Rich text is needed for the bold and italic parts, so the project name has to pass through
    // escaped() before it gets here.
    project_label_->setTextFormat(Qt::RichText);
    project_label_->setWordWrap(true);
    project_row->addWidget(project_label_, 1);
    remove_project_button_ = new QToolButton(this);
    remove_project_button_->setAutoRaise(true);
    remove_project_button_->setToolButtonStyle(Qt::ToolButtonIconOnly);
    remove_project_button_->setFixedSize(ROW_BUTTON_SIDE, ROW_BUTTON_SIDE);
    remove_project_button_->setIcon(white_cross_outline_icon());
    remove_project_button_->setIconSize(QSize(ROW_ICON_SIDE, ROW_ICON_SIDE));
    remove_project_button_->setCursor(Qt::PointingHandCursor);
    remove_project_button_->setToolTip(
        tr_text("Удалить проект с устройства", "Remove project from device"));
    connect(remove_project_button_, &QToolButton::clicked, this,
            &DeviceNetworkSettingsDialog::remove_deployed_project_requested);
    project_row->addWidget(remove_project_button_);
    root->addLayout(project_row);
    // Has to follow the creation of both project_label_ and remove_project_button_, since it
    // writes to each.
    set_deployed_project_info(args.deployed_block_count, args.deployed_project_name,
                              args.device_id_title_sorted, args.workspace_id_title_sorted);

    auto* logs_group = new QGroupBox(tr_text("Файлы логов", "Log files"), this);
    auto* logs_layout = new QVBoxLayout(logs_group);
    logs_layout->setContentsMargins(GROUP_MARGINS);
    logs_layout->setSpacing(6);
    auto* total_row = new QHBoxLayout();
    logs_total_label_ = new QLabel(logs_group);
    logs_total_label_->setTextFormat(Qt::RichText);
    logs_total_label_->setWordWrap(true);
    clear_logs_button_ = new QPushButton(tr_text("Очистить", "Clear all"), logs_group);
    clear_logs_button_->setEnabled(false);
    connect(clear_logs_button_, &QPushButton::clicked, this,
            &DeviceNetworkSettingsDialog::ask_clear_logs);
    total_row->addWidget(logs_total_label_, 1);
    total_row->addWidget(clear_logs_button_);
    logs_layout->addLayout(total_row);
    logs_table_ = new QTableWidget(0, 4, logs_group);
    logs_table_->setHorizontalHeaderLabels(
        {tr_text("Файл", "File"), tr_text("Размер", "Size"), QString(), QString()});
    QHeaderView* header = logs_table_->horizontalHeader();
    header->setSectionResizeMode(0, QHeaderView::Stretch);
    header->setSectionResizeMode(1, QHeaderView::ResizeToContents);
    for (int column : {2, 3}) {
        header->setSectionResizeMode(column, QHeaderView::Fixed);
        logs_table_->setColumnWidth(column, BUTTON_COLUMN_WIDTH);
    }
    logs_table_->setMinimumHeight(140);
    logs_table_->verticalHeader()->setVisible(false);
    logs_table_->verticalHeader()->setDefaultSectionSize(30);
    logs_table_->setShowGrid(true);
    logs_table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    logs_table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    logs_table_->setSelectionMode(QAbstractItemView::SingleSelection);
    logs_layout->addWidget(logs_table_);
    // Stretch 1 gives the log group the spare height when the dialog grows; the parts above it
    // were added without a stretch.
    root->addWidget(logs_group, 1);

    auto* buttons = new QDialogButtonBox(this);
    write_button_ = buttons->addButton(tr_text("Записать", "Write"), QDialogButtonBox::AcceptRole);
    cancel_button_ =
        buttons->addButton(tr_text("Отменить", "Cancel"), QDialogButtonBox::RejectRole);
    // Goes to the override below, which may refuse to close. Cancelling goes straight to reject
    // and validates nothing.
    connect(buttons, &QDialogButtonBox::accepted, this, &DeviceNetworkSettingsDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &DeviceNetworkSettingsDialog::reject);
    root->addWidget(buttons);
    update_static_group();
}

// Disabling the group disables its fields but keeps their text, so switching to DHCP and back
// loses nothing the user typed.
void DeviceNetworkSettingsDialog::update_static_group() {
    static_group_->setEnabled(static_radio_->isChecked());
}

// A negative count, the default in the arguments, means there is no project to show: a dash
// appears and removal is disabled. Zero or more enables removal, even if the name is missing.
void DeviceNetworkSettingsDialog::set_deployed_project_info(
    int count, const std::optional<QString>& name, const std::optional<IdTitlePairs>& device_pairs,
    const std::optional<IdTitlePairs>& workspace_pairs) {
    QString body;
    if (count < 0) {
        body = QStringLiteral("—");
        remove_project_button_->setEnabled(false);
    } else {
        remove_project_button_->setEnabled(true);
        // Three cases: a name with visible characters is shown, a blank one reads as untitled, and
        // an absent one as unavailable. Trimming serves the test only; the name itself is shown
        // with its spaces.
        if (name && !name->trimmed().isEmpty()) {
            body = escaped(*name);
        } else if (name) {
            body = QStringLiteral("<i>%1</i>").arg(tr_text("Без названия", "Untitled"));
        } else {
            body = QStringLiteral("<i>%1</i>")
                       .arg(tr_text("Название недоступно", "Project name unavailable"));
        }
        // Without workspace pairs no comparison is mentioned at all. With them, missing device
        // pairs keep the initial "unavailable" wording, equal pairs read as a match and others as
        // a mismatch.
        if (workspace_pairs) {
            const char* ru = "сравнение недоступно";
            const char* en = "comparison unavailable";
            if (device_pairs && *device_pairs == *workspace_pairs) {
                ru = "совпадает с открытым проектом";
                en = "matches open project";
            } else if (device_pairs) {
                ru = "не совпадает с открытым проектом";
                en = "does not match open project";
            }
            body += QStringLiteral(" — <i>%1</i>").arg(tr_text(ru, en));
        }
    }
    // Here and above, arg() runs on a literal and not on text that already holds the name, so a
    // project called "50%1" keeps its percent sign and digit.
    project_label_->setText(tr_text("Проект на устройстве", "Project on device") +
                            QStringLiteral(": <b>%1</b>").arg(body));
}

void DeviceNetworkSettingsDialog::set_device_logs_loading() {
    logs_total_label_->setText(tr_text("Загрузка списка логов…", "Loading log files…"));
    // Removing the rows also deletes their buttons, so no download or delete can be requested from
    // the old list while a new one loads.
    logs_table_->setRowCount(0);
    update_clear_button();
}

// The button is created without a parent and without a click handler. The caller has to connect it
// and put it into a layout, which then takes over ownership.
QToolButton* DeviceNetworkSettingsDialog::row_button(const QIcon& icon, const QString& tip) {
    auto* button = new QToolButton();
    button->setAutoRaise(true);
    button->setFixedSize(ROW_BUTTON_SIDE, ROW_BUTTON_SIDE);
    button->setIcon(icon);
    button->setIconSize(QSize(ROW_ICON_SIDE, ROW_ICON_SIDE));
    button->setStyleSheet(QString::fromLatin1(DEVICE_TABLE_TOOL_BUTTON_STYLE));
    button->setCursor(Qt::PointingHandCursor);
    button->setToolTip(tip);
    return button;
}

// A non-empty error wins over a snapshot and leaves the table empty. An empty error string counts
// as no error, and with neither error nor snapshot a default snapshot is shown. The busy flag is
// left as it is, so a list arriving during an operation does not unlock the table.
void DeviceNetworkSettingsDialog::set_device_logs(const std::optional<DeviceLogsSnapshot>& snapshot,
                                                  const std::optional<QString>& error) {
    logs_table_->setRowCount(0);
    if (error && !error->isEmpty()) {
        // The label renders rich text, so the error is escaped before it is joined on.
        logs_total_label_->setText(tr_text("Файлы логов недоступны", "Log files unavailable") +
                                   QStringLiteral(": ") + error->toHtmlEscaped());
        update_clear_button();
        return;
    }
    // A local copy that must live until the end of the method, because files and file below are
    // references into it.
    const DeviceLogsSnapshot shown = snapshot.value_or(DeviceLogsSnapshot());
    logs_total_label_->setText(tr_text("Общий размер", "Total size") +
                               QStringLiteral(": <b>%1</b>")
                                   .arg(format_log_byte_size(shown.total_bytes()).toHtmlEscaped()));
    // Built on the first call and reused for later rows and refreshes. Being local statics, they
    // are not created before the application object that icon pixmaps depend on.
    static const QIcon download_icon = _export_import_icons().second;
    static const QIcon delete_icon = white_cross_outline_icon();
    const QList<DeviceLogFile>& files = shown.files();
    // Holds back repainting while the rows are filled. It has to be switched on again after the
    // loop, or the table would stay frozen on screen.
    logs_table_->setUpdatesEnabled(false);
    logs_table_->setRowCount(static_cast<int>(files.size()));
    for (int row = 0; row < logs_table_->rowCount(); ++row) {
        const DeviceLogFile& file = files[row];
        logs_table_->setItem(row, 0, new QTableWidgetItem(file.name));
        auto* size = new QTableWidgetItem(format_log_byte_size(file.size_bytes));
        size->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
        logs_table_->setItem(row, 1, size);
        // Copied so that the click handlers can capture it by value: they run long after this
        // method has returned and the snapshot behind file is gone.
        const QString name = file.name;
        QToolButton* download =
            row_button(download_icon, tr_text("Скачать лог-файл", "Download log file"));
        connect(download, &QToolButton::clicked, this,
                [this, name] { emit log_download_requested(name); });
        QToolButton* remove =
            row_button(delete_icon, tr_text("Удалить лог-файл", "Delete log file"));
        connect(remove, &QToolButton::clicked, this,
                [this, name] { emit log_delete_requested(name); });
        // Download goes to column 2 and delete to column 3. Each button is wrapped in a cell
        // widget because a widget set directly would be stretched over the cell instead of
        // centred; the table takes ownership of the wrapper and deletes it with the row.
        int column = 2;
        for (QToolButton* button : {download, remove}) {
            auto* cell = new QWidget();
            auto* layout = new QHBoxLayout(cell);
            layout->setContentsMargins(0, 0, 0, 0);
            layout->addWidget(button, 0, Qt::AlignCenter);
            logs_table_->setCellWidget(row, column++, cell);
        }
    }
    logs_table_->setUpdatesEnabled(true);
    update_clear_button();
}

// Disabling the table also disables the row buttons inside it. The flag is remembered because the
// clear button depends on the row count as well.
void DeviceNetworkSettingsDialog::set_logs_busy(bool busy) {
    logs_busy_ = busy;
    logs_table_->setEnabled(!busy);
    update_clear_button();
}

// Call this after each change to the rows or to logs_busy_. Three rows while idle enable the
// button; three rows while busy, or no rows at all, disable it.
void DeviceNetworkSettingsDialog::update_clear_button() {
    clear_logs_button_->setEnabled(!logs_busy_ && logs_table_->rowCount() > 0);
}

void DeviceNetworkSettingsDialog::ask_clear_logs() {
    QMessageBox box(
        QMessageBox::Question, tr_text("Очистка лог-файлов", "Clear log files"),
        tr_text("Удалить все лог-файлы на устройстве?", "Delete all log files on the device?"),
        QMessageBox::Yes | QMessageBox::No, this);
    // The standard buttons would otherwise take their captions from Qt's own translation, which
    // need not match the language chosen for this dialog.
    box.setTextFormat(Qt::PlainText);
    box.button(QMessageBox::Yes)->setText(tr_text("Да", "Yes"));
    box.button(QMessageBox::No)->setText(tr_text("Нет", "No"));
    // Pressing Enter straight away thus deletes nothing. Even after Yes the rows stay in the table
    // until the caller sends a new list.
    box.setDefaultButton(QMessageBox::No);
    if (box.exec() == QMessageBox::Yes) emit logs_clear_requested();
}

// The interface name is checked first, then the MAC, in both modes, so a bad MAC blocks DHCP too.
// The four address fields are read for a static setup only: a wrong address left in the disabled
// group does not stop a switch to DHCP.
QString DeviceNetworkSettingsDialog::build_interfaces_text() const {
    const std::string iface = validate_iface_name(to_std_string(iface_edit_->text()));
    const std::string mac = validate_mac_for_interfaces(to_std_string(mac_edit_->text()));
    if (dhcp_radio_->isChecked()) return to_qstring(build_interfaces_dhcp(iface, mac));
    return to_qstring(build_interfaces_static(
        iface, mac, to_std_string(address_edit_->text()), to_std_string(gateway_edit_->text()),
        to_std_string(netmask_edit_->text()), to_std_string(nameserver_edit_->text())));
}

// Uses the same name server field as the static interfaces text, so the two files agree.
std::optional<QString> DeviceNetworkSettingsDialog::build_resolv_conf_text() const {
    if (dhcp_radio_->isChecked()) return std::nullopt;
    return to_qstring(build_resolv_conf(to_std_string(nameserver_edit_->text())));
}

std::optional<DeviceTimeApply> DeviceNetworkSettingsDialog::build_time_apply() const {
    if (!time_check_->isChecked()) return std::nullopt;
    const QString data = timezone_combo_->currentData().toString();
    // An entry with a blank id falls back to its visible label, which then has to pass
    // validate_timezone like an id.
    const QString zone_text = data.trimmed().isEmpty() ? timezone_combo_->currentText() : data;
    DeviceTimeApply apply;
    apply.timezone = validate_timezone(to_std_string(zone_text));
    const QDateTime shown = datetime_edit_->dateTime();
    apply.when = fields_of(shown.date(), shown.time());
    // Both sides went through fields_of, so equal digits mean equal values; an edit that was
    // undone also counts as unchanged. If 12:00:00 was read and the dialog is accepted 40 seconds
    // later, the read instant travels along, so the elapsed 40 seconds can still be added. A
    // changed value leaves when_taken_at at its default.
    if (apply.when == initial_datetime_) apply.when_taken_at = initial_taken_at_;
    return apply;
}

// Only trims; the address is not validated here, so call it after accept has succeeded.
std::optional<QString> DeviceNetworkSettingsDialog::sync_ip_if_static() const {
    if (dhcp_radio_->isChecked()) return std::nullopt;
    return address_edit_->text().trimmed();
}

// Applies the same check as build_interfaces_text, so the MAC returned here is the one placed in
// the file. Unlike the IP address, it is returned in DHCP mode too.
QString DeviceNetworkSettingsDialog::sync_mac() const {
    return to_qstring(validate_mac_for_interfaces(to_std_string(mac_edit_->text())));
}

// The results are thrown away: the calls are made for their exceptions alone, and the caller
// builds the values again afterwards. Parts that do not apply, such as the clock with its box
// unchecked, return early and cannot block. Exceptions of other types are not caught here.
void DeviceNetworkSettingsDialog::accept() {
    try {
        build_interfaces_text();
        build_resolv_conf_text();
        build_time_apply();
    } catch (const SettingsValidationError& error) {
        warning_box(this, windowTitle(),
                    QString::fromStdString(error.message(english_ ? Language::EN : Language::RU)));
        return;
    }
    // The base method closes the dialog with the Accepted result; calling this override instead
    // would recurse.
    QDialog::accept();
}

}  // namespace orvs
