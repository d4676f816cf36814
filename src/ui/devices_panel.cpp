/*
 * Keeps a list of network devices and shows it, sorted by name, in a table whose rows carry the
 * device's row id as the link back to the data. Rows come from saved settings, from the add dialog
 * and from UDP discovery. A refresh marks all rows offline, runs discovery and a TCP probe as
 * workers on threads of their own, merges the replies and then probes again for the online marks;
 * a cooldown holds the refresh button until that cycle ends. Worker results reach the panel
 * through queued signals, so rows are changed on the panel's thread. Table items are rebuilt from
 * the rows after most changes, while dots and buttons are built just for rows in or near view.
 * Passwords go to a credential store under the row id, and the saved list carries one in clear
 * only where a row still holds a clear copy.
 */
#include "ui/devices_panel.hpp"

#include <QAbstractSocket>
#include <QEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QHostAddress>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTableWidget>
#include <QTextDocument>
#include <QThread>
#include <QTimer>
#include <QToolButton>
#include <QUuid>
#include <QVBoxLayout>
#include <algorithm>
#include <cstring>
#include <limits>

#include "canvas/annotation_icons.hpp"
#include "core/ui_log_i18n.hpp"
#include "models/json_writer.hpp"
#include "models/qt_text.hpp"
#include "ui/device_dialogs.hpp"
#include "ui/sidebar_icons.hpp"
#include "ui/window_texts.hpp"

namespace orvs {

namespace {

// Each entry is a key, the Russian text and the English text. Call sites name the key as a plain
// string, so a key renamed here alone compiles and then shows up on screen as the key itself.
constexpr WindowTextRow DEVICE_TEXTS[] = {
    {"title", "Список устройств", "Device List"},
    {"empty", "Пока нет устройств", "No devices yet"},
    {"add", "+ Добавить", "+ Add"},
    {"refresh", "Обновить", "Refresh"},
    {"column_name", "Имя", "Name"},
    {"column_ip", "IP-адрес", "IP address"},
    {"column_mac", "MAC", "MAC"},
    {"manual", "(вручную)", "(manual)"},
    {"upload_tip", "Загрузить программу на устройство (SSH)", "Upload program to device (SSH)"},
    {"remove_tip", "Удалить устройство", "Remove device"},
    {"menu_settings", "Настройки устройства", "Device settings"},
    {"menu_stop", "Остановить программу (до перезагрузки)", "Stop program (until reboot)"},
    {"menu_restart", "Перезапустить программу", "Restart program"},
    {"menu_reboot", "Перезагрузка", "Reboot"},
    {"discovery_title", "Обнаружение устройств", "Device discovery"},
};

}  // namespace

// The span views a constant array with static storage, so it stays valid for the whole run.
std::span<const WindowTextRow> devices_panel_text_rows() { return DEVICE_TEXTS; }

namespace {

// Every language other than "en" gets the Russian text, which agrees with set_language storing
// just "en" or "ru".
QString device_text(const std::string& language, std::string_view key) {
    for (const WindowTextRow& row : DEVICE_TEXTS) {
        if (key == row.key) return QString::fromUtf8(language == "en" ? row.en : row.ru);
    }
    // An unknown key is returned as the text, so a missing entry is visible in the interface and
    // does not crash.
    return to_qstring(key);
}

QString refresh_tool_tip(const std::string& language) {
    // The port shown is the same constant that start_probe hands to the worker, so the tip follows
    // a change of port.
    const QString port = QString::number(DEVICE_DISCOVERY_TCP_PORT);
    if (language == "en") {
        return QStringLiteral("UDP discovery on the LAN, then TCP connect to port ") + port +
               QStringLiteral(" — green/red by connection");
    }
    return QStringLiteral("Поиск по UDP в сети, затем TCP на порт ") + port +
           QStringLiteral(" — онлайн по подключению");
}

const char* const DOT_ONLINE = "#22c55e";
const char* const DOT_OFFLINE = "#ef4444";

// The radius of 5 is half of the 10-pixel side that build_row_widgets fixes for the label, which
// turns the square into a circle.
QString dot_style(bool online) {
    return QStringLiteral("background-color:") +
           QString::fromLatin1(online ? DOT_ONLINE : DOT_OFFLINE) +
           QStringLiteral("; border-radius: 5px; min-width: 10px; min-height: 10px; border: none;");
}

const char* const DEVICES_TABLE_STYLE =
    "QTableWidget { border: none; background: transparent; outline: none; }"
    "QTableWidget::item:selected, QTableWidget::item:selected:active {"
    " background: #3a4150; color: #e8eaed; }"
    "QHeaderView::section { background: #2b303b; color: #c4cbd4; padding: 4px 6px;"
    " border: none; border-bottom: 1px solid #1e232b; }";

const char* const EMPTY_LABEL_STYLE = "color: #9FA7B5; padding: 8px; font-size: 11px;";

// A received text shown as a tool tip stays plain: Qt reads anything that looks like markup as
// rich text.
QString plain_tool_tip(const QString& text) {
    // Text without markup passes unchanged. Something like "<b>x</b>" is escaped and wrapped in a
    // paragraph that keeps white space, so the tip shows the angle brackets and line breaks as
    // received.
    if (!Qt::mightBeRichText(text)) return text;
    return QStringLiteral("<p style='white-space:pre'>") + text.toHtmlEscaped() +
           QStringLiteral("</p>");
}

QString trimmed_text(const QString& text) { return strip_qstring(text); }

// Returns the trimmed text, not the original: "  " becomes "—" and " cam " becomes "cam". The dash
// is stored in the row as its name, so it is also what gets sorted and saved.
QString blank_as_dash(const QString& text) {
    const QString trimmed = trimmed_text(text);
    return trimmed.isEmpty() ? QStringLiteral("—") : trimmed;
}

// MAC keys are compared as plain strings, so a key from settings, from a dialog or from a caller
// has to pass through here before it is stored or looked up.
QString mac_key_form(const QString& text) { return to_qstring(normalize_mac(to_std_string(text))); }

// A member of a stored row as text: strings as they are, numbers as their text, anything else
// (null, booleans, lists, objects) as empty.
QString member_text(const Json& object, const char* name) {
    const auto found = object.find(name);
    if (found == object.end()) return {};
    if (found->is_string()) return trimmed_text(to_qstring(found->get<std::string>()));
    if (found->is_number()) return trimmed_text(to_qstring(py::text_form(*found)));
    return {};
}

// ASCII decimal digits only, as a count; nothing for other texts or counts past int.
std::optional<int> decimal_count(const QString& text) {
    if (text.isEmpty()) return std::nullopt;
    long long value = 0;
    for (const QChar c : text) {
        // Signs, spaces and digits of other scripts fail this range check, so "-1" and "+5" give
        // nothing.
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) return std::nullopt;
        value = value * 10 + (c.unicode() - '0');
        // Checking after each digit keeps the sum far below the long long limit however long the
        // text is. With a 32-bit int, "2147483647" passes and "2147483648" is refused at its last
        // digit.
        if (value > std::numeric_limits<int>::max()) return std::nullopt;
    }
    return static_cast<int>(value);
}

// The result is a count from 0 up to the int maximum, or -1 for unknown. The count member wins
// whenever it is present: if it is negative, too large or not an integer, the answer is -1 and the
// project name is not consulted.
int stored_block_count(const Json& object) {
    const auto count = object.find("deployed_block_count");
    if (count != object.end()) {
        if (count->is_number_integer()) {
            // An unsigned value is capped at half the unsigned range, which is the largest long
            // long, before the cast. Without the cap a huge value could turn negative; with it,
            // the range check below refuses the value as too large.
            const auto value = count->is_number_unsigned()
                                   ? static_cast<long long>(std::min<std::uint64_t>(
                                         count->get<std::uint64_t>(),
                                         std::numeric_limits<std::uint64_t>::max() / 2))
                                   : count->get<long long>();
            if (value >= 0 && value <= std::numeric_limits<int>::max()) {
                return static_cast<int>(value);
            }
        }
        return -1;
    }
    // Reached only when the count member is absent. A project name made up of digits is read as
    // the count: "42" gives 42, "Line A" gives -1.
    const auto name = object.find("deployed_project_name");
    if (name != object.end() && name->is_string()) {
        return decimal_count(trimmed_text(to_qstring(name->get<std::string>()))).value_or(-1);
    }
    return -1;
}

// The forms of one IP text that the equality rules compare.
struct IpForms {
    // Stays true for blank text. ip_forms_equal refuses such forms, so two rows without an address
    // never count as having the same one.
    bool empty = true;
    // "4:" and the IPv4 value (IPv4-mapped IPv6 addresses included) or "6:" and the IPv6 value.
    QString parsed;
    // Four decimal parts without leading zeros, joined by dots.
    QString digits;
    // The whole trimmed text in lower case. It is the last form compared, and it lets host names
    // typed in place of an address match regardless of case.
    QString lower;
};

IpForms ip_forms(const QString& text) {
    IpForms forms;
    const QString trimmed = trimmed_text(text);
    if (trimmed.isEmpty()) return forms;
    forms.empty = false;
    forms.lower = to_qstring(py::lower(to_std_string(trimmed)));
    const std::string utf8 = to_std_string(trimmed);
    if (is_strict_dotted_quad(utf8)) {
        forms.parsed = QStringLiteral("4:") + trimmed;
    } else if (trimmed.contains(QLatin1Char(':'))) {
        QHostAddress address;
        if (address.setAddress(trimmed) && address.protocol() == QAbstractSocket::IPv6Protocol) {
            bool mapped = false;
            const quint32 v4 = address.toIPv4Address(&mapped);
            forms.parsed = mapped ? QStringLiteral("4:") + QHostAddress(v4).toString()
                                  : QStringLiteral("6:") + address.toString();
        }
    }
    const QStringList parts = trimmed.split(QLatin1Char('.'));
    if (parts.size() == 4) {
        QStringList numbers;
        for (const QString& part : parts) {
            const bool digits_only =
                !part.isEmpty() && std::all_of(part.begin(), part.end(), [](QChar c) {
                    return c >= QLatin1Char('0') && c <= QLatin1Char('9');
                });
            // Leaving the loop early keeps the list shorter than four, and the size check below
            // then leaves the digits form empty.
            if (!digits_only) break;
            // The scan for zeros stops at the last character, so "001" becomes "1" and "000"
            // becomes "0" instead of an empty part.
            qsizetype first = 0;
            while (first + 1 < part.size() && part[first] == QLatin1Char('0')) ++first;
            numbers.append(part.mid(first));
        }
        if (numbers.size() == 4) forms.digits = numbers.join(QLatin1Char('.'));
    }
    return forms;
}

// Tries the strictest form that both sides have. Two parsed addresses of the same family are
// decided by the parsed form alone; otherwise two digits forms decide; the lower-case text is used
// when at least one side lacks a digits form.
bool ip_forms_equal(const IpForms& first, const IpForms& second) {
    if (first.empty || second.empty) return false;
    if (!first.parsed.isEmpty() && !second.parsed.isEmpty()) {
        if (first.parsed == second.parsed) return true;
        // An IPv4 and a plain IPv6 address go on to the text rules, which cannot match them.
        if (first.parsed[0] == second.parsed[0]) return false;
    }
    if (!first.digits.isEmpty() && !second.digits.isEmpty()) return first.digits == second.digits;
    return first.lower == second.lower;
}

// A static inside the function is built at first use, which avoids depending on the initialisation
// order of globals. An empty function means the panel creates its KeychainCredentialStore.
std::function<std::unique_ptr<CredentialStore>()>& credential_store_factory() {
    static std::function<std::unique_ptr<CredentialStore>()> factory;
    return factory;
}

// One set of factories serves all panels. The members are tested one at a time when a worker is
// started, so a test can replace discovery and leave the probe as it is, or the reverse.
DeviceWorkerFactory& worker_factory() {
    static DeviceWorkerFactory factory;
    return factory;
}

QToolButton* row_tool_button(const QIcon& icon, const QString& tool_tip, QWidget* parent) {
    auto* button = new QToolButton(parent);
    button->setAutoRaise(true);
    // The 26-pixel side fits in the 28-pixel row height that the constructor sets for the table.
    button->setFixedSize(26, 26);
    button->setIcon(icon);
    button->setIconSize(QSize(18, 18));
    button->setToolButtonStyle(Qt::ToolButtonIconOnly);
    button->setCursor(Qt::PointingHandCursor);
    button->setToolTip(tool_tip);
    return button;
}

// The button is created without text because retranslate sets it, both at construction and on a
// change of language.
QPushButton* footer_button(QWidget* parent) {
    auto* button = new QPushButton(parent);
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setMinimumHeight(28);
    button->setStyleSheet(QString::fromLatin1(DEVICES_ACTION_PUSH_BUTTON_STYLE));
    return button;
}

}  // namespace

// The id is the row's key in the map, in the saved list and in the credential store. Changing it
// for an existing row would cut that row off from its stored password.
QString new_device_row_id() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toLower(); }

// Building the key from the row id gives each hand-added row a key of its own, so rows without a
// real MAC do not collide. The key marks the row as manual, and the table shows a caption in its
// place.
QString manual_mac_key(const QString& row_id) {
    QString key = QStringLiteral("manual") + row_id;
    key.remove(QLatin1Char('-'));
    return mac_key_form(key);
}

// Blank, manual and all-zero keys count as no MAC at all. Rows with such a key are matched by
// address during a merge and may take the MAC a reply carries. "00:00:00:00:00:00" is reduced to
// twelve zeros and is therefore unspecified.
bool is_unspecified_mac(const QString& mac_key) {
    const QString key = mac_key_form(mac_key);
    if (key.isEmpty() || is_manual_mac_key(to_std_string(key))) return true;
    QString bare = key;
    bare.remove(QLatin1Char(':'));
    // The emptiness test is needed because all_of is true for an empty range.
    return !bare.isEmpty() &&
           std::all_of(bare.begin(), bare.end(), [](QChar c) { return c == QLatin1Char('0'); });
}

// Two blank texts are not equal here, unlike in a plain string comparison.
bool device_ip_equal(const QString& first, const QString& second) {
    return ip_forms_equal(ip_forms(first), ip_forms(second));
}

// The pointer leads into the row storage, so an insert, remove or clear may leave it dangling.
// Callers that open a dialog or add rows must look the id up again.
_OrvDeviceRow* DeviceRowMap::find(const QString& row_id) {
    const auto found = index_.constFind(row_id);
    return found == index_.constEnd() ? nullptr : &rows_[found.value()];
}

const _OrvDeviceRow* DeviceRowMap::find(const QString& row_id) const {
    const auto found = index_.constFind(row_id);
    return found == index_.constEnd() ? nullptr : &rows_[found.value()];
}

// A row whose id is already known is replaced where it stands, keeping its place; a new one goes
// to the end. merge_discovery_replies relies on the latter to know the place of a row it adds.
_OrvDeviceRow& DeviceRowMap::insert(_OrvDeviceRow row) {
    if (_OrvDeviceRow* existing = find(row.row_id)) {
        *existing = std::move(row);
        return *existing;
    }
    // The index entry is written first, while the current size is still the new row's place and
    // before the move empties the row's id.
    index_.insert(row.row_id, rows_.size());
    rows_.push_back(std::move(row));
    return rows_.back();
}

bool DeviceRowMap::remove(const QString& row_id) {
    const auto found = index_.constFind(row_id);
    if (found == index_.constEnd()) return false;
    // Erasing shifts every later row down by one, so the index is rebuilt from scratch: after
    // place 1 of 0, 1, 2 is removed, the row from place 2 sits at place 1. The iterator must be
    // read before the index is cleared.
    rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(found.value()));
    index_.clear();
    for (std::size_t i = 0; i < rows_.size(); ++i) index_.insert(rows_[i].row_id, i);
    return true;
}

void DeviceRowMap::clear() {
    rows_.clear();
    index_.clear();
}

// Names are lower-cased once per row rather than in each comparison. The stable sort keeps rows
// with equal names in storage order, so they do not swap between rebuilds. The returned pointers
// hold only until the rows are next added or removed.
std::vector<const _OrvDeviceRow*> DeviceRowMap::display_order() const {
    std::vector<std::pair<std::string, const _OrvDeviceRow*>> keyed;
    keyed.reserve(rows_.size());
    for (const _OrvDeviceRow& row : rows_) {
        keyed.emplace_back(py::lower(to_std_string(row.device_name)), &row);
    }
    // UTF-8 byte order is code-point order.
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<const _OrvDeviceRow*> order;
    order.reserve(keyed.size());
    for (const auto& entry : keyed) order.push_back(entry.second);
    return order;
}

namespace {

// The rows one merge may match, found by key: rows with a specified MAC by that MAC, the others
// by each form of their IP address (any one form that is equal can make two addresses equal).
class MergeIndex {
public:
    // A place is a position in the rows container. The index stays right only while rows are
    // appended, not removed or reordered, during its life.
    explicit MergeIndex(const DeviceRowMap& rows) {
        ips_.reserve(rows.size());
        unspecified_.reserve(rows.size());
        for (std::size_t i = 0; i < rows.size(); ++i) add(i, rows.rows()[i]);
    }

    // Must be called with places in ascending order without gaps: the forms are pushed to the end
    // of the vectors and read back by place.
    void add(std::size_t place, const _OrvDeviceRow& row) {
        ips_.push_back(ip_forms(row.ip_address));
        unspecified_.push_back(is_unspecified_mac(row.mac_key));
        if (unspecified_[place]) {
            index_ip(place);
        } else {
            by_mac_[row.mac_key].push_back(place);
        }
    }

    // The rows a reply matches, in map order.
    std::vector<std::size_t> matches(const QString& mac, const IpForms& ip) const {
        std::vector<std::size_t> found;
        // A reply without an address matches no row, not even one with the same MAC.
        if (ip.empty) return found;
        const auto look_up = [&](const Places& table, const QString& key) {
            if (key.isEmpty()) return;
            const auto entry = table.constFind(key);
            if (entry == table.constEnd()) return;
            for (const std::size_t place : entry.value()) {
                // Sharing a key in one table is not enough, so the full rule is checked again. It
                // also means that a row found by its MAC counts as a match only if its address is
                // equal too.
                if (ip_forms_equal(ips_[place], ip)) found.push_back(place);
            }
        };
        look_up(by_mac_, mac);
        look_up(by_parsed_, ip.parsed);
        look_up(by_digits_, ip.digits);
        look_up(by_lower_, ip.lower);
        // One row can turn up in the parsed, digits and lower tables at once, giving 4, 4, 4 for a
        // single match. Sorting brings the copies together for unique and gives the map order.
        std::sort(found.begin(), found.end());
        found.erase(std::unique(found.begin(), found.end()), found.end());
        return found;
    }

    bool unspecified(std::size_t place) const { return unspecified_[place]; }

    // A row without a specified MAC took `mac`.
    void took_mac(std::size_t place, const QString& mac) {
        // An all-zero MAC from a reply does not settle the row, which stays findable by address so
        // that a later reply can give it a real one.
        if (is_unspecified_mac(mac)) return;
        unspecified_[place] = false;
        const IpForms& ip = ips_[place];
        // The row must leave all the address tables. If it stayed in one, a later reply from
        // another MAC at the same address would still find it there and be taken as already
        // listed.
        for (auto [table, key] :
             {std::pair{&by_parsed_, &ip.parsed}, std::pair{&by_digits_, &ip.digits},
              std::pair{&by_lower_, &ip.lower}}) {
            const auto entry = table->find(*key);
            if (entry == table->end()) continue;
            std::vector<std::size_t>& places = entry.value();
            places.erase(std::remove(places.begin(), places.end(), place), places.end());
        }
        by_mac_[mac].push_back(place);
    }

private:
    // A row without an address enters no table, so no reply can match it.
    void index_ip(std::size_t place) {
        const IpForms& ip = ips_[place];
        if (ip.empty) return;
        if (!ip.parsed.isEmpty()) by_parsed_[ip.parsed].push_back(place);
        if (!ip.digits.isEmpty()) by_digits_[ip.digits].push_back(place);
        by_lower_[ip.lower].push_back(place);
    }

    using Places = QHash<QString, std::vector<std::size_t>>;

    // Indexed by place, in step with the rows. The forms are kept because matches compares them in
    // full and took_mac needs them to find the row's old table entries.
    std::vector<IpForms> ips_;
    std::vector<bool> unspecified_;
    // Several rows may share one key, hence a list of places for each. An unspecified row is held
    // in the address tables, a specified one in the MAC table.
    Places by_mac_;
    Places by_parsed_;
    Places by_digits_;
    Places by_lower_;
};

}  // namespace

// Changes the rows in place and returns how many were added and how many the limit kept out. A
// reply can fill in the MAC of matching rows that lack one, add a new row, or change nothing. The
// online marks are cleared here and are set again by a later probe, not by the reply itself.
DiscoveryMerge merge_discovery_replies(DeviceRowMap& rows, const DiscoveryReplies& replies) {
    for (_OrvDeviceRow& row : rows.rows()) row.online = false;
    MergeIndex index(rows);
    DiscoveryMerge merge;
    for (const Json& reply : replies) {
        if (!reply.is_object()) continue;
        const QString mac = to_qstring(payload_mac_normalized(reply));
        const QString ip = to_qstring(payload_ip(reply));
        const IpForms reply_ip = ip_forms(ip);
        const std::vector<std::size_t> matched = index.matches(mac, reply_ip);
        if (!mac.isEmpty()) {
            for (const std::size_t place : matched) {
                // Rows that already have a specified MAC keep it. When several rows without one
                // share the reply's address, each of them takes the reply's MAC.
                if (!index.unspecified(place)) continue;
                rows.rows()[place].mac_key = mac;
                index.took_mac(place, mac);
            }
        }
        // A reply that matched is finished, and one without a MAC cannot make a row. Rows added
        // earlier in the loop are in the index, so a repeated reply with the same specified MAC
        // and address does not add a second row.
        if (!matched.empty() || mac.isEmpty()) continue;
        // The limit applies to the rows added by one merge, not to the length of the list. The
        // loop goes on after reaching it, so that later replies can still update known rows and
        // the refused ones are counted.
        if (merge.added >= DISCOVERY_MAX_DEVICES) {
            ++merge.not_added;
            continue;
        }
        _OrvDeviceRow row;
        row.row_id = new_device_row_id();
        row.device_name = blank_as_dash(member_text(reply, "device_name"));
        row.ip_address = ip;
        row.mac_key = mac;
        // The row refers to the default password instead of holding a copy; row_password resolves
        // it when a connection is made. Editing the device ends this.
        row.uses_default_password = true;
        // The place is taken before the insert, when the size still equals the position the new
        // row will get. The fresh id ensures that insert appends.
        const std::size_t place = rows.size();
        index.add(place, rows.insert(std::move(row)));
        ++merge.added;
    }
    return merge;
}

// The online mark and the default-password flag are not saved. A row without a clear password is
// written without that member, which tells load_devices_from_settings to ask the credential store
// for it.
Json device_row_settings_object(const _OrvDeviceRow& row) {
    Json object = Json::object();
    object["row_id"] = to_std_string(row.row_id);
    object["mac_key"] = to_std_string(row.mac_key);
    object["device_name"] = to_std_string(row.device_name);
    object["ip_address"] = to_std_string(row.ip_address);
    object["ssh_login"] = to_std_string(row.ssh_login);
    if (!row.clear_password.isEmpty()) object["ssh_password"] = to_std_string(row.clear_password);
    object["deployed_block_count"] = row.deployed_block_count;
    return object;
}

// Takes effect at the next start of a worker, in existing panels as well.
void DevicesPanel::set_worker_factory(DeviceWorkerFactory factory) {
    worker_factory() = std::move(factory);
}

// Has to be called before a panel is constructed, since the constructor creates the store once and
// keeps it.
void DevicesPanel::set_credential_store_factory(
    std::function<std::unique_ptr<CredentialStore>()> factory) {
    credential_store_factory() = std::move(factory);
}

DevicesPanel::DevicesPanel(std::function<std::string()> discovery_language, QWidget* parent)
    : QWidget(parent), discovery_language_(std::move(discovery_language)) {
    const auto& make_store = credential_store_factory();
    store_ = make_store ? make_store() : std::make_unique<KeychainCredentialStore>();

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(3);
    title_label_ = new QLabel(this);
    title_label_->setTextFormat(Qt::PlainText);
    layout->addWidget(title_label_);

    stack_ = new QStackedWidget(this);
    // The columns are 0 online dot, 1 name, 2 IP, 3 MAC, 4 upload and 5 remove. These numbers are
    // used directly throughout the panel, so moving a column means changing them all.
    table_ = new QTableWidget(0, 6, stack_);
    table_->setMinimumHeight(96);
    table_->verticalHeader()->setVisible(false);
    table_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    table_->verticalHeader()->setDefaultSectionSize(28);
    table_->setShowGrid(false);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setSelectionMode(QAbstractItemView::SingleSelection);
    table_->setFocusPolicy(Qt::StrongFocus);
    table_->setContextMenuPolicy(Qt::CustomContextMenu);
    // The row buttons take their look from the table: a style sheet of their own on each of
    // thousands of buttons would cost more than the rest of a rebuild.
    table_->setStyleSheet(QString::fromLatin1(DEVICES_TABLE_STYLE) +
                          QString::fromLatin1(DEVICE_TABLE_TOOL_BUTTON_STYLE));
    QHeaderView* header = table_->horizontalHeader();
    header->setStretchLastSection(false);
    header->setSectionResizeMode(0, QHeaderView::Fixed);
    header->resizeSection(0, 26);
    // An address is read in full or not at all: the IP column is as wide as the widest address
    // listed and the MAC column as a whole MAC; the name takes the rest.
    header->setSectionResizeMode(1, QHeaderView::Stretch);
    // At the dock's default width the name is cut rather than the list scrolled sideways.
    header->setMinimumSectionSize(16);
    header->setSectionResizeMode(2, QHeaderView::Fixed);
    header->setSectionResizeMode(3, QHeaderView::Fixed);
    // The header captions do not exist yet at this point, which is why fit_address_columns checks
    // for a missing caption.
    fit_address_columns();
    for (int column : {4, 5}) {
        header->setSectionResizeMode(column, QHeaderView::Fixed);
        header->resizeSection(column, 36);
    }
    // The items have to exist before retranslate sets the texts of columns 1 to 3. The other
    // columns get blank items because Qt would otherwise show column numbers there.
    for (int column = 0; column < 6; ++column) {
        table_->setHorizontalHeaderItem(column, new QTableWidgetItem);
    }
    stack_->addWidget(table_);

    auto* empty_page = new QWidget(stack_);
    auto* empty_layout = new QVBoxLayout(empty_page);
    empty_layout->setContentsMargins(0, 0, 0, 0);
    empty_layout->addStretch(1);
    empty_label_ = new QLabel(empty_page);
    empty_label_->setTextFormat(Qt::PlainText);
    empty_label_->setAlignment(Qt::AlignCenter);
    empty_label_->setWordWrap(true);
    empty_label_->setStyleSheet(QString::fromLatin1(EMPTY_LABEL_STYLE));
    empty_layout->addWidget(empty_label_);
    empty_layout->addStretch(1);
    // The table is page 0 and this page is 1. rebuild_table switches by these numbers, so the
    // order of the two addWidget calls matters.
    stack_->addWidget(empty_page);
    layout->addWidget(stack_, 1);

    auto* footer = new QHBoxLayout;
    footer->setSpacing(6);
    add_button_ = footer_button(this);
    refresh_button_ = footer_button(this);
    refresh_button_->setIcon(_white_refresh_icon());
    refresh_button_->setIconSize(QSize(18, 18));
    footer->addWidget(add_button_);
    footer->addWidget(refresh_button_);
    footer->addStretch(1);
    layout->addLayout(footer);

    connect(add_button_, &QPushButton::clicked, this, &DevicesPanel::add_device_interactive);
    connect(refresh_button_, &QPushButton::clicked, this, [this] { request_discovery(false); });
    connect(table_, &QTableWidget::itemSelectionChanged, this, &DevicesPanel::emit_prefs_dirty);
    connect(table_, &QTableWidget::customContextMenuRequested, this,
            &DevicesPanel::on_context_menu);
    connect(table_, &QTableWidget::cellDoubleClicked, this, &DevicesPanel::on_cell_double_clicked);
    connect(table_->verticalScrollBar(), &QScrollBar::valueChanged, this,
            &DevicesPanel::build_visible_row_widgets);
    // Resizes are watched on the viewport, whose height decides which rows are visible; font and
    // style changes are watched on the table itself.
    table_->viewport()->installEventFilter(this);
    table_->installEventFilter(this);

    retranslate();
    rebuild_table(std::nullopt);
}

DevicesPanel::~DevicesPanel() {
    // A worker still running is waited for (each ends within its own limits); its late results
    // go nowhere.
    for (auto it = workers_.begin(); it != workers_.end(); ++it) {
        QThread* thread = it.key();
        // Disconnecting comes first, so that nothing a worker reports during the wait is delivered
        // to a panel that is being destroyed.
        QObject::disconnect(it.value(), nullptr, this, nullptr);
        QObject::disconnect(thread, nullptr, this, nullptr);
        // A quit takes effect when the thread is back in its event loop, so the wait lasts until
        // the worker's run has returned. After that nothing executes in the worker's thread and
        // both objects can be deleted from here.
        thread->quit();
        thread->wait();
        delete it.value();
        delete thread;
    }
}

void DevicesPanel::set_language(const std::string& language) {
    language_ = language == "en" ? "en" : "ru";
    retranslate();
    // Cells and tool tips hold translated text, such as the caption for manual rows, so new
    // captions alone would leave the list in two languages.
    rebuild_keeping_selection();
}

void DevicesPanel::retranslate() {
    title_label_->setText(device_text(language_, "title"));
    empty_label_->setText(device_text(language_, "empty"));
    add_button_->setText(device_text(language_, "add"));
    refresh_button_->setText(device_text(language_, "refresh"));
    refresh_button_->setToolTip(refresh_tool_tip(language_));
    table_->horizontalHeaderItem(1)->setText(device_text(language_, "column_name"));
    table_->horizontalHeaderItem(2)->setText(device_text(language_, "column_ip"));
    table_->horizontalHeaderItem(3)->setText(device_text(language_, "column_mac"));
    // The translated IP caption sets the least width of that column, so the width is computed
    // again.
    fit_address_columns();
}

// Builds the row's widgets if needed, so a caller also gets the dot of a row that has not been
// scrolled into view. An index outside the table gives null.
QLabel* DevicesPanel::dot_at(int table_row) {
    if (table_row < 0 || static_cast<std::size_t>(table_row) >= dots_.size()) return nullptr;
    return build_row_widgets(table_row);
}

// The id is kept as user data on the name item in column 1. A negative row, as Qt gives for "no
// current row" or a click below the list, yields nothing.
std::optional<QString> DevicesPanel::row_id_at(int table_row) const {
    const QTableWidgetItem* item = table_row >= 0 ? table_->item(table_row, 1) : nullptr;
    if (item == nullptr) return std::nullopt;
    return item->data(Qt::UserRole).toString();
}

void DevicesPanel::rebuild_table(const std::optional<QString>& selected_row_id,
                                 bool row_widgets_now) {
    // Clearing and restoring the selection would otherwise raise itemSelectionChanged and report
    // the settings as changed on every rebuild.
    const QSignalBlocker blocker(table_);
    table_->clearSelection();
    // Dropping the rows also deletes their cell widgets, so the stored dot and button pointers are
    // cleared together with them.
    table_->setRowCount(0);
    dots_.clear();
    upload_buttons_.clear();
    if (rows_.empty()) {
        stack_->setCurrentIndex(1);
        table_->setEnabled(false);
        return;
    }
    stack_->setCurrentIndex(0);
    table_->setEnabled(true);
    const QString manual_text = device_text(language_, "manual");
    const std::vector<const _OrvDeviceRow*> order = rows_.display_order();
    table_->setRowCount(static_cast<int>(order.size()));
    // A null entry means that the row's widgets are not built yet; build_row_widgets replaces it.
    dots_.assign(order.size(), nullptr);
    int selected_table_row = -1;
    for (int r = 0; r < static_cast<int>(order.size()); ++r) {
        const _OrvDeviceRow& row = *order[static_cast<std::size_t>(r)];
        if (selected_row_id && row.row_id == *selected_row_id) selected_table_row = r;
        auto* name = new QTableWidgetItem(row.device_name);
        name->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
        // A narrow panel cuts the name; the tool tip holds it whole.
        name->setToolTip(plain_tool_tip(row.device_name));
        name->setData(Qt::UserRole, row.row_id);
        table_->setItem(r, 1, name);
        auto* ip = new QTableWidgetItem(row.ip_address);
        ip->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
        table_->setItem(r, 2, ip);
        // A manual key is of no use to the reader, so the cell shows a caption, while the tool tip
        // still holds the key.
        const bool manual = is_manual_mac_key(to_std_string(row.mac_key));
        auto* mac = new QTableWidgetItem(manual ? manual_text : row.mac_key);
        mac->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
        mac->setToolTip(plain_tool_tip(row.mac_key));
        table_->setItem(r, 3, mac);
    }
    if (selected_table_row >= 0) {
        table_->setCurrentCell(selected_table_row, 1);
    } else {
        // With no row to select, the current cell is cleared explicitly so that
        // selected_device_row_id reports none.
        table_->setCurrentCell(-1, -1);
    }
    fit_address_columns();
    // merge_replies passes false here and builds the widgets in a later turn of the event loop.
    if (row_widgets_now) build_visible_row_widgets();
}

bool DevicesPanel::eventFilter(QObject* watched, QEvent* event) {
    if (watched == table_->viewport() && event->type() == QEvent::Resize) {
        // A taller view reveals rows that may have no widgets yet.
        build_visible_row_widgets();
    }
    if (watched == table_ &&
        (event->type() == QEvent::Polish || event->type() == QEvent::FontChange ||
         event->type() == QEvent::StyleChange)) {
        fit_address_columns();
    }
    // The event is only observed: the base class decides the result and the table still handles
    // it.
    return QWidget::eventFilter(watched, event);
}

void DevicesPanel::fit_address_columns() {
    // Texts in the table's font and the style's text margins on both sides of a cell, with a
    // pixel to spare.
    const QFontMetrics metrics = table_->fontMetrics();
    // The cell's text margin is taken as one pixel more than the style's focus margin. With a
    // focus margin of 2 this gives 2 * (2 + 1) + 2 = 8 pixels.
    const int margin = 2 * (table_->style()->pixelMetric(QStyle::PM_FocusFrameHMargin) + 1) + 2;
    QHeaderView* header = table_->horizontalHeader();
    // A MAC key is lower case.
    int widest_digit = 0;
    // Digits may differ in width in a proportional font, so the widest one stands for all of them.
    for (const QChar digit : QStringLiteral("0123456789abcdef"))
        widest_digit = std::max(widest_digit, metrics.horizontalAdvance(digit));
    // A MAC has 12 hexadecimal digits and 5 colons. With digits 7 wide, colons 3 wide and a margin
    // of 8, the column is 84 + 15 + 8 = 107 pixels.
    header->resizeSection(
        3, 12 * widest_digit + 5 * metrics.horizontalAdvance(QLatin1Char(':')) + margin);
    // An address of a typed row can be any text: past 15 characters it is cut.
    int widest = 0;
    if (QTableWidgetItem* caption = table_->horizontalHeaderItem(2))
        widest = header->fontMetrics().horizontalAdvance(caption->text());
    for (const _OrvDeviceRow& row : rows_.rows())
        widest = std::max(widest, metrics.horizontalAdvance(row.ip_address.left(15)));
    header->resizeSection(2, widest + margin);
}

void DevicesPanel::build_visible_row_widgets() {
    // Bound by the dots: the table's rows may run ahead of them inside a rebuild.
    const int count = std::min(table_->rowCount(), static_cast<int>(dots_.size()));
    if (count == 0 || table_->viewport()->height() <= 0) return;
    const int first = table_->rowAt(0);
    if (first < 0) return;
    // rowAt gives -1 when the list ends above the bottom of the view; the last row is then used as
    // the end.
    const int last = table_->rowAt(table_->viewport()->height() - 1);
    // A row past the view's end on each side, so that scrolling by one row finds it built.
    const int end = std::min(count - 1, (last < 0 ? count - 1 : last) + 1);
    // With 100 rows and rows 10 to 19 in view, rows 9 to 20 are visited. Those already built
    // return at once, so calling this on every scroll step is cheap.
    for (int r = std::max(0, first - 1); r <= end; ++r) build_row_widgets(r);
}

QLabel* DevicesPanel::build_row_widgets(int table_row) {
    // A reference to the slot, so the assignment further down also records the row as built. The
    // index is not checked here; the callers keep it within the dots.
    QLabel*& dot = dots_[static_cast<std::size_t>(table_row)];
    if (dot != nullptr) return dot;
    const std::optional<QString> row_id = row_id_at(table_row);
    const _OrvDeviceRow* row = row_id ? rows_.find(*row_id) : nullptr;
    if (row == nullptr) return nullptr;
    // The icons are created once, at the first call, and shared by all rows.
    static const QIcon upload_icon = _export_import_icons().second;
    static const QIcon remove_icon = white_cross_outline_icon();

    auto* wrapper = new QWidget(table_->viewport());
    // Clicks on the dot pass through to the table, so they select the row or open its properties
    // like clicks on the text.
    wrapper->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* wrapper_layout = new QHBoxLayout(wrapper);
    wrapper_layout->setContentsMargins(2, 0, 2, 0);
    dot = new QLabel(wrapper);
    dot->setFixedSize(10, 10);
    dot->setStyleSheet(dot_style(row->online));
    wrapper_layout->addWidget(dot, 0, Qt::AlignCenter);
    table_->setCellWidget(table_row, 0, wrapper);

    // The handlers capture a copy of the id and not the table row or a row pointer, since either
    // may be out of date by the time of a click.
    const QString id = *row_id;
    QToolButton* upload =
        row_tool_button(upload_icon, device_text(language_, "upload_tip"), table_->viewport());
    connect(upload, &QToolButton::clicked, this, [this, id] { emit device_deploy_requested(id); });
    table_->setCellWidget(table_row, 4, upload);
    // The button must be registered before show_busy_mark, which finds it by id. That call
    // restores the busy look of a device whose button was recreated by a rebuild.
    upload_buttons_[id] = upload;
    show_busy_mark(id);
    QToolButton* remove =
        row_tool_button(remove_icon, device_text(language_, "remove_tip"), table_->viewport());
    // Queued: the button is deleted by the rebuild that the removal makes.
    connect(
        remove, &QToolButton::clicked, this, [this, id] { remove_device(id); },
        Qt::QueuedConnection);
    table_->setCellWidget(table_row, 5, remove);
    return dot;
}

// The busy step is kept by row id apart from the button, so it survives rebuilds and can be set
// for a row that is not built yet. Passing no step clears it.
void DevicesPanel::set_device_busy(const QString& row_id, const std::optional<QString>& step) {
    if (step) {
        busy_steps_[row_id] = *step;
    } else {
        busy_steps_.remove(row_id);
    }
    show_busy_mark(row_id);
}

std::optional<QString> DevicesPanel::device_busy_step(const QString& row_id) const {
    const auto found = busy_steps_.constFind(row_id);
    if (found == busy_steps_.constEnd()) return std::nullopt;
    return *found;
}

void DevicesPanel::show_busy_mark(const QString& row_id) {
    QToolButton* upload = upload_buttons_.value(row_id);
    // The row's widgets are not built; the mark is applied when they are.
    if (!upload) return;
    static const QIcon upload_icon = _export_import_icons().second;
    static const QIcon busy_icon = _busy_icon();
    const auto step = busy_steps_.constFind(row_id);
    const bool busy = step != busy_steps_.constEnd();
    upload->setIcon(busy ? busy_icon : upload_icon);
    upload->setToolTip(busy ? plain_tool_tip(*step) : device_text(language_, "upload_tip"));
    // The upload button is disabled while busy, so it cannot request a second upload to the same
    // device.
    upload->setEnabled(!busy);
}

void DevicesPanel::rebuild_keeping_selection() { rebuild_table(selected_device_row_id()); }

void DevicesPanel::update_dots() {
    // Rows not built yet take their state when they are.
    for (int r = 0; r < static_cast<int>(dots_.size()); ++r) {
        QLabel* dot = dots_[static_cast<std::size_t>(r)];
        if (dot == nullptr) continue;
        const std::optional<QString> row_id = row_id_at(r);
        const _OrvDeviceRow* row = row_id ? rows_.find(*row_id) : nullptr;
        if (row == nullptr) continue;
        const QString style = dot_style(row->online);
        // Setting a style sheet makes Qt restyle the widget even if the text is the same, so
        // unchanged dots are skipped.
        if (dot->styleSheet() != style) dot->setStyleSheet(style);
    }
}

void DevicesPanel::set_all_offline() {
    for (_OrvDeviceRow& row : rows_.rows()) row.online = false;
    update_dots();
}

void DevicesPanel::select_row_id(const QString& row_id) {
    for (int r = 0; r < table_->rowCount(); ++r) {
        if (row_id_at(r) == row_id) {
            // Selecting from code is not a change by the user and must not report the settings as
            // changed. An id that is not in the table leaves the selection as it is.
            const QSignalBlocker blocker(table_);
            table_->setCurrentCell(r, 1);
            return;
        }
    }
}

void DevicesPanel::emit_prefs_dirty() {
    // The flag is set while the list is being loaded, which would otherwise report the settings
    // just read as changed.
    if (!suppress_dirty_) emit device_prefs_dirty();
}

void DevicesPanel::log_line(std::string_view key, const LogValues& values) {
    // Log lines follow the language given by the callback, which may differ from the panel's own;
    // the latter is used only if no callback was given.
    const Language language =
        language_from_setting(discovery_language_ ? discovery_language_() : language_);
    emit discovery_system_log(to_qstring(ui_log_i18n::log_text(language, key, values)));
}

void DevicesPanel::note_store_failure(int unread) {
    // Reports at most once per panel, and only when the store as a whole is unusable. The flag is
    // set before the delayed log, so several failures in one turn also give one line.
    if (store_failure_logged_ || store_->usable()) return;
    store_failure_logged_ = true;
    const std::string error = to_std_string(store_->error());
    // On the next turn, as the list's rewrite: a failure at start-up comes before the window
    // listens to the panel.
    QTimer::singleShot(0, this, [this, error, unread] {
        if (unread > 0) {
            log_line("log_credential_passwords_unread", {{"count", unread}, {"err", error}});
        } else {
            log_line("log_credential_store_unavailable", {{"err", error}});
        }
    });
}

// Once the store holds the password, the clear copy is erased and no longer reaches the saved
// list. On failure the clear copy is left as it was, so a password loaded in clear is still there
// at the next save.
void DevicesPanel::store_password(_OrvDeviceRow& row) {
    if (store_->write(row.row_id, row.ssh_password)) {
        row.clear_password.clear();
    } else {
        note_store_failure(0);
    }
}

void DevicesPanel::forget_password(const QString& row_id) {
    if (!store_->remove(row_id)) note_store_failure(0);
}

// Being const, this does not read the store: if the default has not been read yet, the result is
// empty. That is why merge_replies reads it before new rows can be used.
QString DevicesPanel::row_password(const _OrvDeviceRow& row) const {
    return row.uses_default_password ? default_ssh_password_.value_or(QString()) : row.ssh_password;
}

// The first read is remembered even if it found nothing, so the store is asked once and later
// calls return the same value, possibly empty.
QString DevicesPanel::default_ssh_password() {
    if (!default_ssh_password_) {
        const QString key = QString::fromLatin1(DEFAULT_SSH_PASSWORD_KEY);
        const CredentialReadResult read = store_->read({key});
        default_ssh_password_ = read.found.value(key);
        note_store_failure(0);
    }
    return *default_ssh_password_;
}

void DevicesPanel::load_devices_from_settings(const Json& value) {
    suppress_dirty_ = true;
    rows_.clear();
    std::vector<QString> stored_ids;
    if (value.is_array()) {
        for (const Json& entry : value) {
            if (!entry.is_object()) continue;
            _OrvDeviceRow row;
            row.row_id = member_text(entry, "row_id");
            // A missing or repeated id gets a new one. Otherwise insert would replace the earlier
            // row, and of two entries with one id only the second would remain.
            if (row.row_id.isEmpty() || rows_.find(row.row_id) != nullptr) {
                row.row_id = new_device_row_id();
            }
            row.mac_key = mac_key_form(member_text(entry, "mac_key"));
            if (row.mac_key.isEmpty()) row.mac_key = manual_mac_key(row.row_id);
            row.device_name = blank_as_dash(member_text(entry, "device_name"));
            row.ip_address = member_text(entry, "ip_address");
            const QString login = member_text(entry, "ssh_login");
            row.ssh_login = login.isEmpty() ? QStringLiteral("root") : login;
            const auto clear = entry.find("ssh_password");
            if (clear != entry.end() && clear->is_string()) {
                row.clear_password = to_qstring(clear->get<std::string>());
                // A password of white space alone counts as none, which sends the row to the store
                // lookup below.
                if (trimmed_text(row.clear_password).isEmpty()) row.clear_password.clear();
            }
            row.ssh_password = row.clear_password;
            row.deployed_block_count = stored_block_count(entry);
            if (row.clear_password.isEmpty()) stored_ids.push_back(row.row_id);
            rows_.insert(std::move(row));
        }
    }

    // One wait for every entry, the default's included.
    int unread = 0;
    if (!stored_ids.empty()) {
        const QString default_key = QString::fromLatin1(DEFAULT_SSH_PASSWORD_KEY);
        // The default's key travels in the same request because it is the fallback for rows
        // without an entry of their own. If every row has a clear password, nothing is read here
        // and default_ssh_password reads it on demand.
        QStringList keys{default_key};
        for (const QString& row_id : stored_ids) keys.append(row_id);
        const CredentialReadResult read = store_->read(keys);
        default_ssh_password_ = read.found.value(default_key);
        for (const QString& row_id : stored_ids) {
            _OrvDeviceRow* row = rows_.find(row_id);
            const auto found = read.found.constFind(row_id);
            // There are three outcomes. A stored password that is not blank is used; a blank or
            // definitely missing one is replaced by the default; one that could not be read leaves
            // the password empty and is counted, so that a failed read is not mistaken for a
            // missing entry.
            if (found != read.found.constEnd() && !trimmed_text(found.value()).isEmpty()) {
                row->ssh_password = found.value();
            } else if (found != read.found.constEnd() || read.missing.contains(row_id)) {
                row->ssh_password = *default_ssh_password_;
            } else {
                ++unread;
            }
        }
        note_store_failure(unread);
    }

    // Clear passwords of an older list move into the store at once, and the list is rewritten.
    bool moved = false;
    for (_OrvDeviceRow& row : rows_.rows()) {
        if (row.clear_password.isEmpty()) continue;
        store_password(row);
        // True once at least one password has moved. If no write succeeded, the list is unchanged
        // and need not be saved again.
        moved = moved || row.clear_password.isEmpty();
    }
    rebuild_table(std::nullopt);
    suppress_dirty_ = false;
    // On the next turn: the window loads the list before it listens to the panel.
    if (moved) QTimer::singleShot(0, this, [this] { emit device_prefs_dirty(); });
}

Json DevicesPanel::devices_snapshot_for_settings() const {
    Json list = Json::array();
    // The list is saved in display order, so after the next load the storage order is the sorted
    // one.
    for (const _OrvDeviceRow* row : rows_.display_order()) {
        list.push_back(device_row_settings_object(*row));
    }
    return list;
}

void DevicesPanel::set_selected_device_row_id(const std::optional<QString>& row_id) {
    if (row_id && rows_.find(*row_id)) select_row_id(*row_id);
}

// Selects the first row with this key in storage order; a blank or unknown key leaves the
// selection alone.
void DevicesPanel::set_selected_device_mac(const std::optional<QString>& mac) {
    if (!mac) return;
    const QString key = mac_key_form(*mac);
    if (key.isEmpty()) return;
    for (const _OrvDeviceRow& row : rows_.rows()) {
        if (row.mac_key == key) {
            select_row_id(row.row_id);
            return;
        }
    }
}

std::optional<QString> DevicesPanel::selected_device_row_id() const {
    return row_id_at(table_->currentRow());
}

// Nothing is returned for an unknown row or one without an address, so a caller need not check the
// host for blank text. The password comes from row_password and may be empty.
std::optional<DeviceSshParams> DevicesPanel::device_ssh_connect_params(
    const QString& row_id) const {
    const _OrvDeviceRow* row = rows_.find(row_id);
    if (row == nullptr) return std::nullopt;
    const QString host = trimmed_text(row->ip_address);
    if (host.isEmpty()) return std::nullopt;
    return DeviceSshParams{host, 22, row->ssh_login, row_password(*row)};
}

std::optional<std::tuple<QString, QString, QString>> DevicesPanel::device_summary(
    const QString& row_id) const {
    const _OrvDeviceRow* row = rows_.find(row_id);
    if (row == nullptr) return std::nullopt;
    return std::make_tuple(blank_as_dash(row->device_name), blank_as_dash(row->ip_address),
                           blank_as_dash(row->mac_key));
}

std::pair<QString, QString> DevicesPanel::device_network_dialog_defaults(
    const QString& row_id) const {
    const _OrvDeviceRow* row = rows_.find(row_id);
    if (row == nullptr) return {};
    return {trimmed_text(row->ip_address), row->mac_key};
}

void DevicesPanel::apply_device_network_identity(const QString& row_id,
                                                 const std::optional<QString>& ip,
                                                 const QString& mac) {
    _OrvDeviceRow* row = rows_.find(row_id);
    if (row == nullptr) return;
    row->mac_key = mac_key_form(mac);
    // A missing or blank address keeps the one the row already has, whereas the MAC is replaced in
    // any case.
    if (ip && !trimmed_text(*ip).isEmpty()) row->ip_address = trimmed_text(*ip);
    // The user's selection is kept; if there is none, the changed row becomes selected.
    rebuild_table(selected_device_row_id().value_or(row_id));
    emit_prefs_dirty();
}

int DevicesPanel::device_deployed_block_count(const QString& row_id) const {
    const _OrvDeviceRow* row = rows_.find(row_id);
    // An unknown row gives the same -1 as a row whose count is unknown.
    return row ? row->deployed_block_count : -1;
}

void DevicesPanel::set_device_deployed_block_count(const QString& row_id, int count) {
    _OrvDeviceRow* row = rows_.find(row_id);
    if (row == nullptr) return;
    // The count is not shown in the table, so saving is enough and no rebuild follows.
    row->deployed_block_count = count;
    emit_prefs_dirty();
}

void DevicesPanel::remove_device(const QString& row_id) {
    if (!rows_.remove(row_id)) return;
    forget_password(row_id);
    // The table still shows the removed row at this point, so its id can come back as the selected
    // one and is then dropped before the rebuild.
    std::optional<QString> selected = selected_device_row_id();
    if (selected == row_id) selected.reset();
    rebuild_table(selected);
    emit_prefs_dirty();
}

void DevicesPanel::add_device_interactive() {
    AddDeviceDialog dialog(window(), to_qstring(language_), default_ssh_password());
    if (dialog.exec() != QDialog::Accepted) return;
    const DeviceDialogValues values = dialog.values();
    _OrvDeviceRow row;
    // The id is made after the dialog has closed and feeds both the manual MAC key and the
    // password's entry in the store, so it has to be set before either.
    row.row_id = new_device_row_id();
    row.device_name = blank_as_dash(values.name);
    row.ip_address = trimmed_text(values.ip);
    row.mac_key = manual_mac_key(row.row_id);
    row.ssh_login =
        trimmed_text(values.login).isEmpty() ? QStringLiteral("root") : trimmed_text(values.login);
    // A blank password field means the default. The value is copied into the row and stored under
    // its own id, so the row does not follow the default afterwards.
    row.ssh_password =
        trimmed_text(values.password).isEmpty() ? default_ssh_password() : values.password;
    _OrvDeviceRow& added = rows_.insert(std::move(row));
    store_password(added);
    rebuild_table(added.row_id);
    emit_prefs_dirty();
}

void DevicesPanel::edit_device_interactive(const QString& row_id) {
    const _OrvDeviceRow* current = rows_.find(row_id);
    if (current == nullptr) return;
    DevicePropertiesDialog dialog(current->device_name, current->ip_address, current->mac_key,
                                  current->ssh_login, row_password(*current), window(),
                                  to_qstring(language_));
    // The dialog runs its own event loop, in which discovery may add rows and move the storage.
    // The pointer taken before it is not used past this line.
    if (dialog.exec() != QDialog::Accepted) return;
    // The row may have gone while the dialog was open.
    _OrvDeviceRow* row = rows_.find(row_id);
    if (row == nullptr) return;
    const DeviceDialogValues values = dialog.edited_values();
    row->device_name = blank_as_dash(values.name);
    row->ip_address = trimmed_text(values.ip);
    row->ssh_login =
        trimmed_text(values.login).isEmpty() ? QStringLiteral("root") : trimmed_text(values.login);
    // The user has acted on the row: from now on it has a password of its own.
    if (row->uses_default_password || values.password != row->ssh_password) {
        row->ssh_password = values.password;
        row->uses_default_password = false;
        store_password(*row);
    }
    // A new name can change the row's position in the sorted table, so the whole table is rebuilt
    // and the selection restored by id.
    rebuild_keeping_selection();
    emit_prefs_dirty();
}

void DevicesPanel::on_cell_double_clicked(int table_row, int column) {
    // Columns 4 and 5 hold the buttons, where a quick double click must not open the properties.
    if (column > 3) return;
    if (const std::optional<QString> row_id = row_id_at(table_row)) {
        edit_device_interactive(*row_id);
    }
}

void DevicesPanel::on_context_menu(const QPoint& position) {
    const int table_row = table_->rowAt(position.y());
    const std::optional<QString> row_id = row_id_at(table_row);
    if (!row_id) return;
    // The row is selected first, so the user sees which device the menu acts on.
    table_->setCurrentCell(table_row, 1);
    QMenu menu(this);
    QAction* settings = menu.addAction(device_text(language_, "menu_settings"));
    QAction* stop = menu.addAction(device_text(language_, "menu_stop"));
    QAction* restart = menu.addAction(device_text(language_, "menu_restart"));
    QAction* reboot = menu.addAction(device_text(language_, "menu_reboot"));
    // The result is null when the menu is dismissed, and none of the comparisons below then holds.
    // The id is a copy, so a rebuild while the menu is open does not affect it.
    QAction* chosen = menu.exec(table_->viewport()->mapToGlobal(position));
    if (chosen == settings) emit device_network_interfaces_requested(*row_id);
    if (chosen == stop) emit device_program_stop_requested(*row_id);
    if (chosen == restart) emit device_program_restart_requested(*row_id);
    if (chosen == reboot) emit device_reboot_requested(*row_id);
}

// Starts one refresh cycle. The cooldown turns away the button until end_cycle, but not a call
// with from_tab set; a discovery already running turns away both.
void DevicesPanel::request_discovery(bool from_tab) {
    if (discovery_running()) return;
    if (refresh_cooldown_ && !from_tab) return;
    refresh_cooldown_ = true;
    // A rerun left over from the previous cycle is dropped, because the discovery started here
    // leads to a probe of its own when it succeeds.
    probe_rerun_pending_ = false;
    refresh_button_->setEnabled(false);
    set_all_offline();
    log_line("log_discovery_udp_start");
    const bool any_ip = std::any_of(rows_.rows().begin(), rows_.rows().end(), [](const auto& row) {
        return !trimmed_text(row.ip_address).isEmpty();
    });
    // Known addresses are probed alongside the discovery, so their marks need not wait for it. A
    // probe still running is left to finish.
    if (any_ip && !probe_running()) start_probe();
    start_discovery();
}

Language DevicesPanel::worker_language() const {
    return language_from_setting(discovery_language_ ? discovery_language_() : language_);
}

// Every connection is queued, the result before the thread is told to end; the thread ends as
// soon as the worker has reported.
template <typename Worker, typename Result>
QThread* DevicesPanel::start_worker(Worker* worker, void (Worker::*finished)(const Result&),
                                    void (DevicesPanel::*on_finished)(const Result&)) {
    // The thread has no parent; the workers map keeps thread and worker together until drop_thread
    // or the destructor deletes them.
    auto* thread = new QThread;
    worker->moveToThread(thread);
    workers_.insert(thread, worker);
    connect(thread, &QThread::started, worker, &Worker::run);
    connect(worker, finished, this, on_finished, Qt::QueuedConnection);
    // The direct connection runs quit in the worker's thread, so the thread can end even while the
    // interface is busy.
    connect(worker, finished, thread, &QThread::quit, Qt::DirectConnection);
    connect(worker, &Worker::log_message, this, &DevicesPanel::discovery_system_log,
            Qt::QueuedConnection);
    connect(
        thread, &QThread::finished, this, [this, thread] { drop_thread(thread); },
        Qt::QueuedConnection);
    // The thread is returned unstarted, so the caller can first store it in its slot and make
    // further connections. Results are ignored while the slot is null.
    return thread;
}

void DevicesPanel::start_discovery() {
    const DeviceWorkerFactory& factory = worker_factory();
    OrvUdpDiscoveryWorker* worker = factory.discovery
                                        ? factory.discovery(worker_language())
                                        : new OrvUdpDiscoveryWorker(worker_language());
    discovery_thread_ = start_worker(worker, &OrvUdpDiscoveryWorker::finished,
                                     &DevicesPanel::on_discovery_finished);
    // A failure is the other way a discovery can end, so it needs its own route to the panel and
    // its own quit. Both must be connected before the start, or an early failure could be missed.
    connect(worker, &OrvUdpDiscoveryWorker::failed, this, &DevicesPanel::on_discovery_failed,
            Qt::QueuedConnection);
    connect(worker, &OrvUdpDiscoveryWorker::failed, discovery_thread_, &QThread::quit,
            Qt::DirectConnection);
    discovery_thread_->start();
}

void DevicesPanel::start_probe() {
    QStringList hosts;
    // The list may be empty after a discovery that found nothing. The probe is started all the
    // same, because the cycle is closed when its result arrives.
    for (const _OrvDeviceRow& row : rows_.rows()) hosts.append(row.ip_address);
    const DeviceWorkerFactory& factory = worker_factory();
    DeviceLanTcpProbeWorker* worker =
        factory.probe
            ? factory.probe(hosts, DEVICE_DISCOVERY_TCP_PORT, worker_language())
            : new DeviceLanTcpProbeWorker(hosts, DEVICE_DISCOVERY_TCP_PORT, worker_language());
    probe_thread_ =
        start_worker(worker, &DeviceLanTcpProbeWorker::finished, &DevicesPanel::on_probe_finished);
    probe_thread_->start();
}

void DevicesPanel::drop_thread(QThread* thread) {
    // A thread may end before its result has been handled; it is dropped once both happened.
    if (thread == discovery_thread_ || thread == probe_thread_) {
        finished_threads_.insert(thread);
        return;
    }
    delete workers_.take(thread);
    thread->deleteLater();
}

// The slot is cleared before drop_thread is called, since drop_thread would otherwise see the
// thread as still in use and merely note it again. If the thread has not finished yet, its
// finished signal finds the slot empty and drops it then.
void DevicesPanel::retire(QThread*& slot) {
    QThread* thread = slot;
    slot = nullptr;
    if (finished_threads_.erase(thread) > 0) drop_thread(thread);
}

void DevicesPanel::on_discovery_finished(const DiscoveryReplies& replies) {
    // Without a thread in the slot no discovery is pending, so the result is ignored.
    if (discovery_thread_ == nullptr) return;
    retire(discovery_thread_);
    merge_replies(replies);
    // A probe still running was given the addresses from before the merge. It is left to finish,
    // and the pending flag makes on_probe_finished start another with the new rows.
    if (probe_running()) {
        probe_rerun_pending_ = true;
    } else {
        start_probe();
    }
}

void DevicesPanel::on_discovery_failed(const QString& message) {
    if (discovery_thread_ == nullptr) return;
    retire(discovery_thread_);
    auto* box = new QMessageBox(QMessageBox::Warning, device_text(language_, "discovery_title"),
                                message, QMessageBox::Ok, window());
    box->setTextFormat(Qt::PlainText);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // Unlike exec, open returns at once, so the cycle is closed below without waiting for the
    // user; the box deletes itself when closed.
    box->open();
    // If a probe is still running, the button stays disabled until on_probe_finished ends the
    // cycle.
    if (!probe_running() && !probe_rerun_pending_) end_cycle();
}

// Applies the results, then either runs the probe again for rows merged meanwhile or ends the
// cycle. With a discovery still running it does neither, because that discovery's end takes over.
void DevicesPanel::on_probe_finished(const ProbeResults& results) {
    if (probe_thread_ == nullptr) return;
    retire(probe_thread_);
    apply_probe_results(results);
    if (probe_rerun_pending_) {
        probe_rerun_pending_ = false;
        start_probe();
    } else if (!discovery_running()) {
        end_cycle();
    }
}

void DevicesPanel::end_cycle() {
    refresh_cooldown_ = false;
    refresh_button_->setEnabled(true);
}

void DevicesPanel::merge_replies(const DiscoveryReplies& replies) {
    // The rows change here at once, while the table shows the old ones until the delayed rebuild.
    // Both stay usable in between because table rows are resolved by id.
    const DiscoveryMerge merge = merge_discovery_replies(rows_, replies);
    // Read once here, so that the new rows' connections find it.
    if (merge.added > 0) default_ssh_password();
    if (merge.not_added > 0) {
        log_line("log_discovery_rows_not_added",
                 {{"count", static_cast<std::int64_t>(merge.not_added)},
                  {"limit", static_cast<std::int64_t>(DISCOVERY_MAX_DEVICES)}});
    }
    update_dots();
    // The rebuild, the widgets of the rows in view and the write of the list each take a turn
    // of their own, so that the interface never waits for all three at once.
    QTimer::singleShot(0, this, [this] {
        // The selection is read when the timer fires, not when it is set, so a selection made in
        // between is kept.
        rebuild_table(selected_device_row_id(), false);
        QTimer::singleShot(0, this, [this] {
            build_visible_row_widgets();
            emit_prefs_dirty();
        });
    });
}

void DevicesPanel::apply_probe_results(const ProbeResults& results) {
    for (_OrvDeviceRow& row : rows_.rows()) {
        const QString ip = trimmed_text(row.ip_address);
        // An address that the results do not mention counts as offline, as does a row without an
        // address.
        row.online = !ip.isEmpty() && results.value(ip, false);
    }
    update_dots();
    emit_prefs_dirty();
}

}  // namespace orvs
