// The devices panel: IP equality, MAC keys, the merge of discovery replies, the stored list in
// and out, the discovery cycle with workers stepped by hand, the tab driven by real input, and
// the SSH passwords in a credential store held in memory.

#include <QAbstractButton>
#include <QApplication>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QStyle>
#include <QTableWidget>
#include <QTextDocument>
#include <QToolButton>
#include <QtTest>
#include <atomic>
#include <cstdio>
#include <memory>

#include "core/ui_log_i18n.hpp"
#include "dialog_input_support.hpp"
#include "models/json_reader.hpp"
#include "qt_test_support.hpp"
#include "ui/device_dialogs.hpp"
#include "ui/devices_panel.hpp"
#include "ui/right_sidebar.hpp"

using namespace orvs;
using orvs_test::fill_next_dialog;
using orvs_test::type_into;

namespace {

// Stands in for the UDP scan. With busy_ms at 0, run() ends without a result, and the discovery
// counts as running until the test emits finished or failed on the worker. With a time set, run()
// sleeps that long in the worker's thread and then reports an empty result by itself.
class FakeDiscovery : public OrvUdpDiscoveryWorker {
public:
    using OrvUdpDiscoveryWorker::OrvUdpDiscoveryWorker;
    // Holds the thread as a real discovery holds it for its listening window.
    int busy_ms = 0;
    // Atomic because the worker's thread sets it and the test's thread polls it.
    std::atomic<bool> running = false;
    void run() override {
        running = true;
        if (busy_ms > 0) {
            QThread::msleep(static_cast<unsigned long>(busy_ms));
            emit finished({});
        }
    }
};

// Keeps the host list it was made for and reports nothing by itself, so a probe stays open until
// the test emits finished on it. That lets a test hold a cycle at the point where the discovery is
// over but the probe is not.
class FakeProbe : public DeviceLanTcpProbeWorker {
public:
    FakeProbe(const QStringList& hosts, int port, Language language)
        : DeviceLanTcpProbeWorker(hosts, port, language), asked(hosts) {}
    void run() override {}
    QStringList asked;
};

// Workers made by the panels of one test; the test emits their results.
struct FakeWorkers {
    // The factory is static and its functions hold a pointer to this object. An object of this
    // type is therefore declared before the panels of its test, so that it outlives them, and
    // clears the factory when it goes.
    FakeWorkers() {
        DevicesPanel::set_worker_factory(
            {[this](Language language) {
                 auto* worker = new FakeDiscovery(language);
                 // Read when the worker is made, so discovery_busy_ms has to be set before the
                 // cycle starts.
                 worker->busy_ms = discovery_busy_ms;
                 discoveries.append(worker);
                 return worker;
             },
             [this](const QStringList& hosts, int port, Language language) {
                 auto* worker = new FakeProbe(hosts, port, language);
                 probes.append(worker);
                 return worker;
             }});
    }
    ~FakeWorkers() { DevicesPanel::set_worker_factory({}); }
    int discovery_busy_ms = 0;
    // Guarded pointers: the panel disposes of its workers, and an entry turns null when its worker
    // is deleted.
    QList<QPointer<FakeDiscovery>> discoveries;
    QList<QPointer<FakeProbe>> probes;
};

// Every panel made while it lives gets this store (the panel owns a forwarding copy).
struct SharedMemoryStore {
    // The panel takes its store as a unique_ptr and destroys it with itself. Forwarding gives it
    // an object it may own, while the entries stay in memory outside, so they outlive a panel and
    // a second one can read what the first stored.
    class Forwarding : public CredentialStore {
    public:
        explicit Forwarding(MemoryCredentialStore* target) : target_(target) {}

    protected:
        CredentialReadResult do_read(const QStringList& keys) override {
            ++reads;
            CredentialReadResult result = target_->read(keys);
            return result;
        }
        // An empty string means success here and other text is the error, while the target returns
        // a bool and keeps its error aside; the line turns one form into the other, as do_remove
        // does.
        QString do_write(const QString& key, const QString& secret) override {
            return target_->write(key, secret) ? QString() : target_->error();
        }
        QString do_remove(const QString& key) override {
            return target_->remove(key) ? QString() : target_->error();
        }

    public:
        int reads = 0;

    private:
        // Not owned; SharedMemoryStore is declared before the panels in a test so that this stays
        // valid until their stores are gone.
        MemoryCredentialStore* target_;
    };

    SharedMemoryStore() {
        DevicesPanel::set_credential_store_factory(
            [this] { return std::make_unique<Forwarding>(&memory); });
    }
    ~SharedMemoryStore() { DevicesPanel::set_credential_store_factory({}); }
    MemoryCredentialStore memory;
};

Json parse(const char* text) { return py::json_loads(text); }

std::string language_en() { return "en"; }

// Takes the first colour of the style sheet, seven characters from the # on. In DOT_STYLE_ON that
// is the background, #22c55e.
QString dot_colour(QLabel* dot) {
    const QString style = dot->styleSheet();
    return style.mid(style.indexOf(QLatin1Char('#')), 7);
}

const QString ONLINE = QStringLiteral("#22c55e");
const QString OFFLINE = QStringLiteral("#ef4444");
const QString DOT_STYLE_ON = QStringLiteral(
    "background-color:#22c55e; border-radius: 5px; min-width: 10px; min-height: 10px; border: "
    "none;");

// Needs an item in each cell of the column, as the text columns 1 to 3 have.
QStringList column_texts(QTableWidget* table, int column) {
    QStringList texts;
    for (int r = 0; r < table->rowCount(); ++r) texts.append(table->item(r, column)->text());
    return texts;
}

// The table is sorted by name while the panel's map keeps insertion order, so a row is found by
// the id stored under UserRole in its name cell. Gives -1 when no row has it.
int table_row_of(QTableWidget* table, const QString& row_id) {
    for (int r = 0; r < table->rowCount(); ++r) {
        if (table->item(r, 1)->data(Qt::UserRole).toString() == row_id) return r;
    }
    return -1;
}

// In viewport coordinates, so the events that use it go to table->viewport() and not to the table.
QPoint cell_centre(QTableWidget* table, int row, int column) {
    return table->visualRect(table->model()->index(row, column)).center();
}

// Chosen so that map order and display order differ: beta, Alpha, gamma is shown as Alpha, beta,
// gamma, which puts ROW_2 at table row 0 and ROW_1 at table row 1. The second entry has no MAC and
// gets a manual key, the third has no IP, and the first MAC is in a form the load has to convert.
const char* const THREE_ROWS = R"([
  {"row_id": "11111111-1111-4111-8111-111111111111", "mac_key": "AA-BB-CC-00-00-01",
   "device_name": "beta", "ip_address": "10.0.0.2", "ssh_login": "pi", "deployed_block_count": 4},
  {"row_id": "22222222-2222-4222-8222-222222222222", "mac_key": "",
   "device_name": "Alpha", "ip_address": "10.0.0.1", "ssh_login": "", "deployed_block_count": -1},
  {"row_id": "33333333-3333-4333-8333-333333333333", "mac_key": "aa:bb:cc:00:00:03",
   "device_name": "gamma", "ip_address": "", "ssh_login": "root", "deployed_block_count": 0}
])";

// An English panel on screen, loaded with the rows.
void show_english_with_rows(DevicesPanel& panel, const Json& rows) {
    panel.set_language("en");
    panel.resize(420, 300);
    panel.load_devices_from_settings(rows);
    panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
}

const QString ROW_1 = QStringLiteral("11111111-1111-4111-8111-111111111111");
const QString ROW_2 = QStringLiteral("22222222-2222-4222-8222-222222222222");
const QString ROW_3 = QStringLiteral("33333333-3333-4333-8333-333333333333");

}  // namespace

// Qt Test runs the private slots in the order declared here. A slot ending in _data is not a test
// but fills the table for the one of the same name, which then runs once for each row. The class
// is declared in a source file, so the moc output has to be included at the end.
class DevicesPanelTest : public QObject {
    Q_OBJECT

private slots:
    void ip_equality_data();
    void ip_equality();
    void manual_key_and_unspecified_mac_data();
    void manual_key_and_unspecified_mac();
    void merge_data();
    void merge();
    void merge_survives_odd_and_many_replies();
    void one_merge_adds_at_most_the_cap_and_says_how_many_it_left_out();
    void discovered_rows_get_a_password_only_when_the_user_edits_them();
    void load_data();
    void load();
    void no_default_password_unless_the_store_holds_one();
    void load_takes_malformed_lists_apart();
    void snapshot_keeps_member_order_and_display_order_without_password();
    void cycle_refresh_twice_starts_one_cycle();
    void cycle_tab_during_cooldown_starts_a_new_one();
    void cycle_discovery_ending_during_probe_gives_one_more_probe();
    void cycle_probe_without_ipv4_ends_at_once();
    void cycle_discovery_failure_shows_its_box_and_ends();
    void destroying_during_discovery_waits_and_drops_results();
    void tab_cells_and_dots();
    void tab_buttons_remove_and_upload();
    void tab_double_clicks_and_menu();
    void tab_rows_scrolled_into_view_get_their_widgets();
    void tab_add_and_edit_through_dialogs();
    void passwords_stay_in_the_store_never_in_the_list();
    void older_clear_list_moves_into_the_store_at_once();
    void unusable_store_keeps_passwords_for_the_run();
    void network_identity_and_counts();
};

// Covers the kinds of text an address field can hold. Blank text equals nothing, not even other
// blank text, so rows without an address do not match one another. Surrounding blanks are ignored,
// and IPv6 is compared as an address, with an IPv4-mapped form equal to its plain IPv4 one.
void DevicesPanelTest::ip_equality_data() {
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second");
    QTest::addColumn<bool>("equal");
    QTest::newRow("same v4") << "10.0.0.5"
                             << " 10.0.0.5 " << true;
    QTest::newRow("other v4") << "10.0.0.5"
                              << "10.0.0.6" << false;
    QTest::newRow("empty") << ""
                           << "" << false;
    QTest::newRow("blank") << "  "
                           << "10.0.0.5" << false;
    QTest::newRow("v6 forms") << "fe80::1"
                              << "FE80:0:0:0:0:0:0:1" << true;
    QTest::newRow("mapped") << "::ffff:10.0.0.5"
                            << "10.0.0.5" << true;
    QTest::newRow("mapped other") << "::ffff:10.0.0.6"
                                  << "10.0.0.5" << false;
    QTest::newRow("v6 and v4") << "::1"
                               << "0.0.0.1" << false;
    // Octets count as decimal numbers: 001 is 1 and 010 is 10, not the octal 8 that some address
    // parsers read.
    QTest::newRow("leading zeros") << "192.168.001.010"
                                   << "192.168.1.10" << true;
    QTest::newRow("leading zeros other") << "192.168.001.011"
                                         << "192.168.1.10" << false;
    // 999 is no valid octet, yet 001 still equals 1 beside it, so leading zeros are dropped
    // without a range check.
    QTest::newRow("out of range octets") << "999.1.1.1"
                                         << "999.001.1.1" << true;
    // Twenty nines do not fit in 64 bits, whose largest value is about 1.8e19, so the octets
    // cannot be compared through an integer of that size; the leading zeros still have to go.
    QTest::newRow("twenty-digit octets") << "00000000000000000000099999999999999999999.1.1.1"
                                         << "99999999999999999999.1.1.1" << true;
    // Three parts are not filled up to four as inet_aton would do it. Such text still equals the
    // same text, as the next row shows.
    QTest::newRow("three octets") << "1.2.3"
                                  << "1.2.0.3" << false;
    QTest::newRow("three octets same text") << "1.2.3"
                                            << "1.2.3" << true;
    QTest::newRow("names by lower case") << "Controller-1"
                                         << "controller-1" << true;
    QTest::newRow("name and address") << "controller-1"
                                      << "10.0.0.1" << false;
    // A sign makes the part no octet, although a plain integer conversion would accept it.
    QTest::newRow("signed part") << "+1.2.3.4"
                                 << "1.2.3.4" << false;
}

void DevicesPanelTest::ip_equality() {
    QFETCH(QString, first);
    QFETCH(QString, second);
    QFETCH(bool, equal);
    QCOMPARE(device_ip_equal(first, second), equal);
    QCOMPARE(device_ip_equal(second, first), equal);
}

// A key counts as unspecified when it says nothing about the hardware: a manual key in either
// case, empty text, or twelve zeros with either separator. Colons alone, or manual with too few
// digits behind it, do not count. In a merge such a row is matched by its IP alone.
void DevicesPanelTest::manual_key_and_unspecified_mac_data() {
    QTest::addColumn<QString>("key");
    QTest::addColumn<bool>("unspecified");
    const QString manual = manual_mac_key(QStringLiteral("0a1b2c3d-0000-4000-8000-00000000abcd"));
    QTest::newRow("manual") << manual << true;
    QTest::newRow("manual upper") << manual.toUpper() << true;
    QTest::newRow("empty") << "" << true;
    QTest::newRow("zeros") << "00:00:00:00:00:00" << true;
    QTest::newRow("zeros dashed") << "00-00-00-00-00-00" << true;
    QTest::newRow("colons only") << ":::" << false;
    QTest::newRow("real") << "AA-BB-CC-DD-EE-FF" << false;
    QTest::newRow("manual too short") << "manual0a1b" << false;
}

void DevicesPanelTest::manual_key_and_unspecified_mac() {
    QFETCH(QString, key);
    QFETCH(bool, unspecified);
    QCOMPARE(is_unspecified_mac(key), unspecified);
    const QString row_id = new_device_row_id();
    QCOMPARE(row_id.size(), 36);
    QCOMPARE(row_id, row_id.toLower());
    const QString manual = manual_mac_key(row_id);
    // A 36-character id without its 4 dashes leaves 32, and the prefix manual adds 6, so 38.
    QCOMPARE(manual.size(), 38);
    QVERIFY(manual.startsWith(QStringLiteral("manual")));
    QVERIFY(!manual.contains(QLatin1Char('-')));
    QCOMPARE(manual_mac_key(row_id), manual);
}

// Rows as "name|ip|mac" in map order; replies as JSON.
void DevicesPanelTest::merge_data() {
    // A real MAC matches a row only together with the IP, so a known MAC seen at a new IP adds a
    // row. A manual or all-zero key is matched by the IP alone and replaced by the MAC of the
    // reply. Matched rows keep their name and the IP as it was written.
    QTest::addColumn<QStringList>("rows");
    QTest::addColumn<QString>("replies");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("known MAC from a new IP adds a second row")
        << QStringList{"dev|10.0.0.2|aa:bb:cc:dd:ee:01"}
        << R"([{"device_name": "dev", "ip": "10.0.0.9", "mac": "AA-BB-CC-DD-EE-01"}])"
        << QStringList{"dev|10.0.0.2|aa:bb:cc:dd:ee:01", "dev|10.0.0.9|aa:bb:cc:dd:ee:01"};
    QTest::newRow("manual row takes the MAC and keeps its name")
        << QStringList{"Mine|10.0.0.3|MANUAL"}
        << R"([{"device_name": "Other", "ip": "10.0.0.3", "mac": "aa:bb:cc:dd:ee:03"}])"
        << QStringList{"Mine|10.0.0.3|aa:bb:cc:dd:ee:03"};
    QTest::newRow("two manual rows of one IP both take it")
        << QStringList{"a|10.0.0.4|MANUAL", "b|10.0.0.4|MANUAL"}
        << R"([{"device_name": "x", "ip": "10.0.0.4", "mac": "aa:bb:cc:dd:ee:04"}])"
        << QStringList{"a|10.0.0.4|aa:bb:cc:dd:ee:04", "b|10.0.0.4|aa:bb:cc:dd:ee:04"};
    QTest::newRow("a reply without MAC creates nothing")
        << QStringList{"a|10.0.0.5|MANUAL"}
        << R"([{"device_name": "x", "ip": "10.0.0.5"}, {"device_name": "y", "ip": "10.0.0.6"}])"
        << QStringList{"a|10.0.0.5|MANUAL"};
    QTest::newRow("all-zero MAC matched by IP alone")
        << QStringList{"z|192.168.001.010|00:00:00:00:00:00"}
        << R"([{"device_name": "x", "ip": "192.168.1.10", "mac": "aa:bb:cc:dd:ee:0a"}])"
        << QStringList{"z|192.168.001.010|aa:bb:cc:dd:ee:0a"};
    // Replies are taken in turn: the first makes a row with the all-zero key, the second finds it
    // by IP and puts its own MAC in. The name stays that of the first reply.
    QTest::newRow("an all-zero reply MAC makes a row a later reply of its IP completes")
        << QStringList{} << R"([{"device_name": "z", "ip": "10.0.0.11", "mac": "00:00:00:00:00:00"},
              {"device_name": "y", "ip": "10.0.0.11", "mac": "aa:bb:cc:dd:ee:0b"}])"
        << QStringList{"z|10.0.0.11|aa:bb:cc:dd:ee:0b"};
    QTest::newRow("known row matched by MAC and IP stays")
        << QStringList{"k|::ffff:10.0.0.7|aa:bb:cc:dd:ee:07"}
        << R"([{"device_name": "new name", "ip": "10.0.0.7", "mac": "AA:BB:CC:DD:EE:07"}])"
        << QStringList{"k|::ffff:10.0.0.7|aa:bb:cc:dd:ee:07"};
    QTest::newRow("a name never matches")
        << QStringList{"same|10.0.0.8|aa:bb:cc:dd:ee:08"}
        << R"([{"device_name": "same", "ip": "10.0.0.8", "mac": "aa:bb:cc:dd:ee:99"}])"
        << QStringList{"same|10.0.0.8|aa:bb:cc:dd:ee:08", "same|10.0.0.8|aa:bb:cc:dd:ee:99"};
    // Items that are no JSON object are passed over, and a name of blanks becomes the dash shown
    // for a nameless device.
    QTest::newRow("blank name, non-objects skipped")
        << QStringList{}
        << R"([3, "x", null, {"device_name": "  ", "ip": "10.0.0.1", "mac": "aa:00:00:00:00:01"}])"
        << QStringList{"—|10.0.0.1|aa:00:00:00:00:01"};
}

void DevicesPanelTest::merge() {
    QFETCH(QStringList, rows);
    QFETCH(QString, replies);
    QFETCH(QStringList, expected);
    DeviceRowMap map;
    for (const QString& entry : rows) {
        const QStringList fields = entry.split(QLatin1Char('|'));
        _OrvDeviceRow row;
        row.row_id = new_device_row_id();
        row.device_name = fields[0];
        row.ip_address = fields[1];
        // The manual key depends on the new row id, so the data rows write MANUAL in its place;
        // the result is turned back the same way before the comparison below.
        row.mac_key =
            fields[2] == QStringLiteral("MANUAL") ? manual_mac_key(row.row_id) : fields[2];
        // Set on purpose, so that the check in the loop below shows the merge clearing it.
        row.online = true;
        row.ssh_password = QStringLiteral("kept");
        map.insert(row);
    }
    const Json parsed = py::json_loads(replies.toStdString());
    merge_discovery_replies(map, DiscoveryReplies(parsed.begin(), parsed.end()));
    QStringList got;
    for (std::size_t i = 0; i < map.size(); ++i) {
        const _OrvDeviceRow& row = map.rows()[i];
        const bool manual = is_manual_mac_key(row.mac_key.toStdString());
        got.append(row.device_name + "|" + row.ip_address + "|" +
                   (manual ? QStringLiteral("MANUAL") : row.mac_key));
        QVERIFY(!row.online);
        // A row made from a reply holds no password: it uses the default one until edited.
        const bool added = i >= static_cast<std::size_t>(rows.size());
        QCOMPARE(row.ssh_password, added ? QString() : QStringLiteral("kept"));
        QCOMPARE(row.uses_default_password, added);
    }
    QCOMPARE(got, expected);
}

void DevicesPanelTest::merge_survives_odd_and_many_replies() {
    DeviceRowMap map;
    DiscoveryReplies replies;
    const std::string long_name(10000, 'n');
    replies.push_back({{"device_name", long_name + "<b>x</b>\x01\n"},
                       {"ip", "10.1.0.1"},
                       {"mac", "aa:bb:cc:00:00:01"}});
    replies.push_back({{"device_name", 12}, {"ip", 5}, {"mac", "aa:bb:cc:00:00:02"}});
    // An empty MAC adds no row, so the expected size is 2 + 1000 = 1002. That is below the limit
    // of 1024 for one merge.
    replies.push_back({{"device_name", Json::array()}, {"ip", "controller-1"}, {"mac", ""}});
    for (int i = 0; i < 1000; ++i) {
        replies.push_back(
            {{"device_name", "d" + std::to_string(i)},
             {"ip", "10.2." + std::to_string(i / 250) + "." + std::to_string(i % 250)},
             {"mac", "02:00:00:00:" + std::to_string(i / 100) + ":" + std::to_string(i % 100)}});
    }
    merge_discovery_replies(map, replies);
    QCOMPARE(map.size(), std::size_t(1002));
    // Trimmed as Python trims: the newline goes, the control character stays.
    QCOMPARE(map.rows()[0].device_name.size(), 10000 + 9);
    QCOMPARE(map.rows()[1].device_name, QStringLiteral("12"));
    QCOMPARE(map.rows()[1].ip_address, QStringLiteral("5"));

    // A name holding markup stays text in its cell and its MAC tool tip.
    SharedMemoryStore store;
    DevicesPanel panel(language_en);
    panel.set_language("en");
    panel.merge_replies(
        {{{"device_name", "<b>bold</b>"}, {"ip", "10.1.0.2"}, {"mac", "<i>aa</i>"}}});
    // The rows change at once, but the table may follow them later from the event loop, so it is
    // waited for.
    QTRY_COMPARE(panel.table()->rowCount(), 1);
    QCOMPARE(panel.table()->item(0, 1)->text(), QStringLiteral("<b>bold</b>"));
    // The tool tip is rich text. Rendering it gives the tags back as visible characters only if
    // they were escaped.
    QTextDocument shown;
    shown.setHtml(panel.table()->item(0, 3)->toolTip());
    QCOMPARE(shown.toPlainText(), QStringLiteral("<i>aa</i>"));
}

void DevicesPanelTest::one_merge_adds_at_most_the_cap_and_says_how_many_it_left_out() {
    SharedMemoryStore store;
    DevicesPanel panel(language_en);
    panel.set_language("en");
    panel.load_devices_from_settings(
        parse(R"([{"row_id": "77777777-7777-4777-8777-777777777777", "ip_address": "10.7.0.5"}])"));
    QSignalSpy log(&panel, &DevicesPanel::discovery_system_log);
    DiscoveryReplies flood;
    // Gives 10000 distinct pairs of MAC and IP: i >> 8 goes up to 39 and i & 0xff to 255, so two
    // hex digits hold each part and the text is 17 characters plus the closing zero.
    for (int i = 0; i < 10000; ++i) {
        char mac[18];
        std::snprintf(mac, sizeof mac, "02:f1:00:00:%02x:%02x", i >> 8, i & 0xff);
        flood.push_back(
            {{"mac", mac},
             {"ip", "127.1." + std::to_string(i / 256) + "." + std::to_string(i % 256)}});
    }
    // The hand-added row answers last and still takes its MAC: matching is never capped.
    flood.push_back({{"mac", "aa:bb:cc:dd:ee:05"}, {"ip", "10.7.0.5"}});
    panel.merge_replies(flood);
    QCOMPARE(panel.rows().size(), std::size_t(1 + DISCOVERY_MAX_DEVICES));
    QCOMPARE(panel.rows().rows()[0].mac_key, QStringLiteral("aa:bb:cc:dd:ee:05"));
    QCOMPARE(log.count(), 1);
    // 10000 new devices less the 1024 added leaves 8976. The last reply is no part of it, since it
    // completed the loaded row.
    QCOMPARE(log[0][0].toString(),
             QStringLiteral("Device discovery: 8976 replies of new devices not added (one scan "
                            "adds at most 1024 devices)"));
    QTRY_COMPARE(panel.table()->rowCount(), int(1 + DISCOVERY_MAX_DEVICES));

    // The next scan matches the rows it added by MAC and IP, and adds the next 1,024.
    panel.merge_replies(flood);
    // The first 1024 replies now match and use up none of the limit, so the next 1024 are added
    // and 10000 - 2048 = 7952 are left out.
    QCOMPARE(panel.rows().size(), std::size_t(1 + 2 * DISCOVERY_MAX_DEVICES));
    QCOMPARE(log.count(), 2);
    QVERIFY(log[1][0].toString().startsWith(QStringLiteral("Device discovery: 7952 replies ")));
}

void DevicesPanelTest::discovered_rows_get_a_password_only_when_the_user_edits_them() {
    SharedMemoryStore store;
    // The default password is an entry of the same store under a key of its own, beside the
    // entries keyed by row id.
    store.memory.entries().insert(QString::fromLatin1(DEFAULT_SSH_PASSWORD_KEY),
                                  QStringLiteral("dflt-pw"));
    DevicesPanel panel(language_en);
    show_english_with_rows(panel, Json::array());
    panel.merge_replies(
        {{{"device_name", "found"}, {"ip", "10.8.0.1"}, {"mac", "aa:00:00:00:08:01"}}});
    const QString row_id = panel.rows().rows()[0].row_id;
    // An empty password together with uses_default_password is how a row says that the default
    // applies; the default itself is put in when a connection asks for its parameters.
    QCOMPARE(panel.rows().rows()[0].ssh_password, QString());
    QVERIFY(!store.memory.entries().contains(row_id));
    // Its connections use the default password; nothing holds it for the row.
    QCOMPARE(panel.device_ssh_connect_params(row_id)->password, QStringLiteral("dflt-pw"));

    // Editing the row without touching the password gives it the password shown.
    QString shown;
    // The handler is armed before the call, because the dialog is answered while
    // edit_device_interactive is still running; the flag behind edited tells afterwards whether
    // that happened.
    auto edited = fill_next_dialog<DevicePropertiesDialog>(
        [&](DevicePropertiesDialog* dialog) { shown = dialog->password_edit()->text(); });
    panel.edit_device_interactive(row_id);
    QVERIFY(*edited);
    QCOMPARE(shown, QStringLiteral("dflt-pw"));
    QVERIFY(!panel.rows().rows()[0].uses_default_password);
    QCOMPARE(store.memory.entries().value(row_id), QStringLiteral("dflt-pw"));
}

void DevicesPanelTest::load_data() {
    QTest::addColumn<QString>("entry");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("login");
    QTest::addColumn<QString>("password");
    // A count of -1 means that the number of blocks is not known.
    QTest::addColumn<int>("count");
    // Whether the row's key is the one computed from its id, which happens when the entry has no
    // usable MAC.
    QTest::addColumn<bool>("manual");
    // The store holds "stored" for row r1 and "dflt" as the default.
    QTest::newRow("stored password")
        << R"({"row_id": "r1", "mac_key": "AA-BB-CC-DD-EE-FF", "device_name": " d ",
              "ip_address": "1.2.3.4", "ssh_login": " pi ", "deployed_block_count": 7})"
        << "d"
        << "pi"
        << "stored" << 7 << false;
    // With nothing but an id, the name becomes a dash, the login root, and the password the
    // default one.
    QTest::newRow("defaults") << R"({"row_id": "r2"})"
                              << "—"
                              << "root"
                              << "dflt" << -1 << true;
    // A password in the list itself wins over the default and, as load() checks, makes the list be
    // saved again. Blanks in that member count as no password.
    QTest::newRow("older clear password")
        << R"({"row_id": "r3", "ssh_password": "clear!", "deployed_block_count": 2})"
        << "—"
        << "root"
        << "clear!" << 2 << true;
    QTest::newRow("blank clear password") << R"({"row_id": "r4", "ssh_password": "  "})"
                                          << "—"
                                          << "root"
                                          << "dflt" << -1 << true;
    // Without a count the project name is tried: after trimming it must be plain ASCII digits, so
    // 12 is taken while 1e3 and digits of another script give -1.
    QTest::newRow("project name digits") << R"({"row_id": "r5", "deployed_project_name": " 12 "})"
                                         << "—"
                                         << "root"
                                         << "dflt" << 12 << true;
    QTest::newRow("project name exponent") << R"({"row_id": "r6", "deployed_project_name": "1e3"})"
                                           << "—"
                                           << "root"
                                           << "dflt" << -1 << true;
    QTest::newRow("project name other digits")
        << R"({"row_id": "r7", "deployed_project_name": "١٢"})"
        << "—"
        << "root"
        << "dflt" << -1 << true;
    QTest::newRow("count wins over name")
        << R"({"row_id": "r8", "deployed_block_count": 3, "deployed_project_name": "9"})"
        << "—"
        << "root"
        << "dflt" << 3 << true;
    // The count has to be a JSON integer that fits: text, a fraction, a truth value and a number
    // beyond 64 bits each give -1 rather than a cut or converted value.
    QTest::newRow("count text") << R"({"row_id": "r9", "deployed_block_count": "12"})"
                                << "—"
                                << "root"
                                << "dflt" << -1 << true;
    QTest::newRow("count fraction") << R"({"row_id": "r9", "deployed_block_count": 12.5})"
                                    << "—"
                                    << "root"
                                    << "dflt" << -1 << true;
    QTest::newRow("count bool") << R"({"row_id": "r9", "deployed_block_count": true})"
                                << "—"
                                << "root"
                                << "dflt" << -1 << true;
    QTest::newRow("count huge")
        << R"({"row_id": "r9", "deployed_block_count": 1000000000000000000000000000000})"
        << "—"
        << "root"
        << "dflt" << -1 << true;
    // A member of another type does not spoil the entry. A null name counts as missing, a number
    // as login becomes its text, and an object in place of the MAC leads to a manual key.
    QTest::newRow("members of other types")
        << R"({"row_id": "r9", "device_name": null, "ip_address": [1], "ssh_login": 5,
              "mac_key": {}})"
        << "—"
        << "5"
        << "dflt" << -1 << true;
}

void DevicesPanelTest::load() {
    QFETCH(QString, entry);
    QFETCH(QString, name);
    QFETCH(QString, login);
    QFETCH(QString, password);
    QFETCH(int, count);
    QFETCH(bool, manual);
    SharedMemoryStore store;
    store.memory.entries().insert(QStringLiteral("r1"), QStringLiteral("stored"));
    store.memory.entries().insert(QString::fromLatin1(DEFAULT_SSH_PASSWORD_KEY),
                                  QStringLiteral("dflt"));
    DevicesPanel panel(language_en);
    panel.set_language("en");
    QSignalSpy dirty(&panel, &DevicesPanel::device_prefs_dirty);
    const Json list = Json::array({py::json_loads(entry.toStdString())});
    panel.load_devices_from_settings(list);
    QCOMPARE(panel.rows().size(), std::size_t(1));
    const _OrvDeviceRow& row = panel.rows().rows()[0];
    QCOMPARE(row.device_name, name);
    QCOMPARE(row.ssh_login, login);
    QCOMPARE(row.ssh_password, password);
    QCOMPARE(row.deployed_block_count, count);
    QCOMPARE(row.mac_key == manual_mac_key(row.row_id), manual);
    QVERIFY(!row.online);
    QVERIFY(!panel.selected_device_row_id());
    // Only a move of a clear password into the store makes the list be written again, once the
    // load has returned.
    QCOMPARE(dirty.count(), 0);
    QVERIFY(orvs_test::deliver_posted_events());
    QCOMPARE(dirty.count(), entry.contains(QStringLiteral("clear!")) ? 1 : 0);
}

void DevicesPanelTest::no_default_password_unless_the_store_holds_one() {
    SharedMemoryStore store;
    DevicesPanel panel(language_en);
    panel.set_language("en");
    panel.load_devices_from_settings(parse(R"([{"row_id": "r2", "ip_address": "10.0.0.2"}])"));
    panel.merge_replies(
        {{{"device_name", "new"}, {"ip", "10.0.0.3"}, {"mac", "aa:00:00:00:00:03"}}});
    QCOMPARE(panel.rows().size(), std::size_t(2));
    // Covers a loaded row and a discovered one: without a default in the store the password stays
    // empty, and no built-in one takes its place.
    for (const _OrvDeviceRow& row : panel.rows().rows()) {
        QCOMPARE(row.ssh_login, QStringLiteral("root"));
        QCOMPARE(row.ssh_password, QString());
    }
}

void DevicesPanelTest::load_takes_malformed_lists_apart() {
    SharedMemoryStore store;
    DevicesPanel panel(language_en);
    panel.set_language("en");
    // Valid JSON that is no list gives no rows and shows page 1 of the stack, the one for an empty
    // list.
    for (const char* text : {R"({"row_id": "x"})", R"("text")", "12", "null"}) {
        panel.load_devices_from_settings(parse(text));
        QCOMPARE(panel.rows().size(), std::size_t(0));
        QCOMPARE(panel.stack()->currentIndex(), 1);
        QVERIFY(!panel.table()->isEnabled());
    }
    // The four items that are no objects are dropped and three remain. An id may occur once: the
    // first entry keeps its id, the second gets a new 36-character one, and so does the entry
    // whose id is empty.
    panel.load_devices_from_settings(
        parse(R"([1, "a", null, [], {"row_id": "same", "device_name": "first"},
                  {"row_id": "same", "device_name": "second"}, {"row_id": ""}])"));
    QCOMPARE(panel.rows().size(), std::size_t(3));
    QCOMPARE(panel.rows().rows()[0].row_id, QStringLiteral("same"));
    QCOMPARE(panel.rows().rows()[0].device_name, QStringLiteral("first"));
    QCOMPARE(panel.rows().rows()[1].device_name, QStringLiteral("second"));
    QCOMPARE(panel.rows().rows()[1].row_id.size(), 36);
    QCOMPARE(panel.rows().rows()[2].row_id.size(), 36);
}

void DevicesPanelTest::snapshot_keeps_member_order_and_display_order_without_password() {
    SharedMemoryStore store;
    store.memory.entries().insert(ROW_1, QStringLiteral("secret-1"));
    DevicesPanel panel(language_en);
    panel.set_language("en");
    // The fourth entry, added below, brings two things: a name that differs from another one just
    // in case, and a clear password that has to end in the store and not in the snapshot.
    Json list = parse(THREE_ROWS);
    list.push_back(parse(R"({"row_id": "44444444-4444-4444-8444-444444444444",
                            "device_name": "alpha", "ssh_password": "secret-4"})"));
    panel.load_devices_from_settings(list);
    const Json snapshot = panel.devices_snapshot_for_settings();
    QCOMPARE(snapshot.size(), std::size_t(4));
    // "Alpha" and "alpha" tie and keep map order.
    QStringList names;
    for (const Json& object : snapshot) {
        names.append(QString::fromStdString(object["device_name"].get<std::string>()));
        std::vector<std::string> members;
        for (auto it = object.begin(); it != object.end(); ++it) members.push_back(it.key());
        // Compared with the whole list, so an added, missing or reordered member fails, a password
        // included.
        QCOMPARE(members,
                 (std::vector<std::string>{"row_id", "mac_key", "device_name", "ip_address",
                                           "ssh_login", "deployed_block_count"}));
    }
    QCOMPARE(names, (QStringList{"Alpha", "alpha", "beta", "gamma"}));
    QCOMPARE(column_texts(panel.table(), 1), names);
    const std::string text = snapshot.dump();
    QVERIFY(text.find("secret") == std::string::npos);
    // Index 2 is beta by display order. Its MAC was loaded with dashes and capitals and is written
    // in lower case with colons.
    QCOMPARE(snapshot[2]["mac_key"].get<std::string>(), std::string("aa:bb:cc:00:00:01"));
    QCOMPARE(store.memory.entries().value(QStringLiteral("44444444-4444-4444-8444-444444444444")),
             QStringLiteral("secret-4"));
}

void DevicesPanelTest::cycle_refresh_twice_starts_one_cycle() {
    SharedMemoryStore store;
    FakeWorkers workers;
    DevicesPanel panel(language_en);
    panel.set_language("en");
    panel.load_devices_from_settings(parse(THREE_ROWS));
    QSignalSpy log(&panel, &DevicesPanel::discovery_system_log);
    panel.show();
    // Three requests in a row: two clicks and one direct call, which a disabled button would not
    // stop. The fake discovery reports nothing, so the first cycle is still running and the other
    // two are dropped.
    QTest::mouseClick(panel.refresh_button(), Qt::LeftButton);
    QTest::mouseClick(panel.refresh_button(), Qt::LeftButton);
    panel.request_discovery(false);
    QCOMPARE(workers.discoveries.size(), 1);
    // The first probe starts with the discovery, on every row's IP text.
    QCOMPARE(workers.probes.size(), 1);
    // In map order, with an empty text for the row without an IP; choosing usable addresses is
    // left to the probe worker.
    QCOMPARE(workers.probes[0]->asked, (QStringList{"10.0.0.2", "10.0.0.1", ""}));
    QVERIFY(!panel.refresh_button()->isEnabled());
    QCOMPARE(log.count(), 1);
    QCOMPARE(log[0][0].toString(), QString::fromStdString(ui_log_i18n::log_text(
                                       Language::EN, "log_discovery_udp_start")));
    QCOMPARE(log[0][0].toString(), QStringLiteral("Device discovery: starting UDP scan…"));
}

void DevicesPanelTest::cycle_tab_during_cooldown_starts_a_new_one() {
    SharedMemoryStore store;
    FakeWorkers workers;
    RightSidebar sidebar;
    sidebar.set_language("en");
    DevicesPanel* panel = sidebar.devices_tab();
    sidebar.load_devices_from_settings(parse(THREE_ROWS));
    sidebar.show();
    sidebar.tab_widget()->setCurrentIndex(RightSidebar::DEVICES_TAB_INDEX);
    QCOMPARE(workers.discoveries.size(), 1);
    // The tab opened again while the discovery runs starts nothing.
    sidebar.tab_widget()->setCurrentIndex(0);
    sidebar.tab_widget()->setCurrentIndex(RightSidebar::DEVICES_TAB_INDEX);
    QCOMPARE(workers.discoveries.size(), 1);
    // The fake worker reports nothing by itself, so the test ends the discovery here. The panel
    // may take the result later from the event loop, hence the wait.
    emit workers.discoveries[0]->finished({});
    QTRY_VERIFY(!panel->discovery_running());
    // The first probe still runs: the cooldown holds Refresh, the tab starts a new cycle.
    QVERIFY(panel->refresh_cooldown());
    // The click has no effect while the open probe holds the cooldown. Opening the tab is not held
    // back by it, and a second discovery is counted.
    QTest::mouseClick(panel->refresh_button(), Qt::LeftButton);
    QCOMPARE(workers.discoveries.size(), 1);
    sidebar.tab_widget()->setCurrentIndex(0);
    sidebar.tab_widget()->setCurrentIndex(RightSidebar::DEVICES_TAB_INDEX);
    QCOMPARE(workers.discoveries.size(), 2);
}

void DevicesPanelTest::cycle_discovery_ending_during_probe_gives_one_more_probe() {
    SharedMemoryStore store;
    FakeWorkers workers;
    DevicesPanel panel(language_en);
    panel.set_language("en");
    panel.load_devices_from_settings(parse(THREE_ROWS));
    QSignalSpy dirty(&panel, &DevicesPanel::device_prefs_dirty);
    panel.request_discovery(false);
    QCOMPARE(workers.probes.size(), 1);
    emit workers.discoveries[0]->finished(
        {{{"device_name", "new"}, {"ip", "10.0.0.9"}, {"mac", "aa:00:00:00:00:09"}}});
    QTRY_VERIFY(!panel.discovery_running());
    // The first probe is still open, so the end of the discovery starts no second one beside it;
    // one more is due when the first ends.
    QCOMPARE(workers.probes.size(), 1);
    // Ends the first probe: its result, online for ROW_2, is applied and the due probe starts, now
    // with the row just merged at the end of the list.
    emit workers.probes[0]->finished({{QStringLiteral("10.0.0.1"), true}});
    QTRY_COMPARE(workers.probes.size(), 2);
    // The rerun probes the merged list; the first results were applied.
    QCOMPARE(workers.probes[1]->asked, (QStringList{"10.0.0.2", "10.0.0.1", "", "10.0.0.9"}));
    QVERIFY(panel.rows().find(ROW_2)->online);
    QVERIFY(!panel.refresh_button()->isEnabled());
    // The second result reverses ROW_2 and brings the new device online. No discovery ended during
    // it, so the cycle is over: no third probe, no cooldown, Refresh enabled.
    emit workers.probes[1]->finished(
        {{QStringLiteral("10.0.0.9"), true}, {QStringLiteral("10.0.0.1"), false}});
    QTRY_VERIFY(panel.refresh_button()->isEnabled());
    QCOMPARE(workers.probes.size(), 2);
    QVERIFY(!panel.refresh_cooldown());
    QVERIFY(!panel.rows().find(ROW_2)->online);
    QVERIFY(dirty.count() >= 3);
    // The dots follow in place.
    QTRY_COMPARE(panel.table()->rowCount(), 4);
    // The merged row is last in the map but sorted by name in the table, so its table row is
    // looked up.
    const int new_row = table_row_of(panel.table(), panel.rows().rows()[3].row_id);
    QCOMPARE(panel.dot_at(new_row)->styleSheet(), DOT_STYLE_ON);
    QCOMPARE(dot_colour(panel.dot_at(table_row_of(panel.table(), ROW_2))), OFFLINE);
}

void DevicesPanelTest::cycle_probe_without_ipv4_ends_at_once() {
    SharedMemoryStore store;
    // Sets just the discovery maker. The probe maker is left empty, so the panel uses its own
    // probe worker, whose answer to a list without IPv4 is the point of the test. The fake
    // discovery reports after 50 ms by itself.
    DevicesPanel::set_worker_factory({[](Language language) {
                                          auto* worker = new FakeDiscovery(language);
                                          worker->busy_ms = 50;
                                          return worker;
                                      },
                                      {}});
    DevicesPanel panel(language_en);
    panel.set_language("en");
    panel.load_devices_from_settings(
        parse(R"([{"row_id": "a", "ip_address": "controller-1"}, {"row_id": "b"}])"));
    QSignalSpy log(&panel, &DevicesPanel::discovery_system_log);
    panel.request_discovery(false);
    // The probe counts as running right after the request, even with nothing to probe; its end
    // comes later through the event loop, and Refresh is enabled once the discovery has ended too.
    QVERIFY(panel.probe_running());
    QTRY_VERIFY(panel.refresh_button()->isEnabled());
    QVERIFY(!panel.probe_running());
    QVERIFY(!panel.discovery_running());
    bool said = false;
    for (const QList<QVariant>& line : log) {
        said = said || line[0].toString() == QStringLiteral("TCP: no IPv4 addresses to probe.");
    }
    QVERIFY(said);
    DevicesPanel::set_worker_factory({});
}

void DevicesPanelTest::cycle_discovery_failure_shows_its_box_and_ends() {
    SharedMemoryStore store;
    FakeWorkers workers;
    DevicesPanel panel(language_en);
    panel.set_language("en");
    panel.show();
    panel.request_discovery(false);
    QCOMPARE(workers.probes.size(), 0);
    emit workers.discoveries[0]->failed(QStringLiteral("<b>bind</b> failed"));
    QTRY_VERIFY(panel.findChild<QMessageBox*>() != nullptr);
    QMessageBox* box = panel.findChild<QMessageBox*>();
    QCOMPARE(box->windowTitle(), QStringLiteral("Device discovery"));
    QCOMPARE(box->text(), QStringLiteral("<b>bind</b> failed"));
    QCOMPARE(box->textFormat(), Qt::PlainText);
    QVERIFY(panel.refresh_button()->isEnabled());
    box->close();
}

void DevicesPanelTest::destroying_during_discovery_waits_and_drops_results() {
    SharedMemoryStore store;
    FakeWorkers workers;
    workers.discovery_busy_ms = 1500;
    auto sidebar = std::make_unique<RightSidebar>();
    sidebar->load_devices_from_settings(parse(THREE_ROWS));
    sidebar->devices_tab()->request_discovery(false);
    QCOMPARE(workers.discoveries.size(), 1);
    QPointer<FakeDiscovery> worker = workers.discoveries[0];
    // Waits until run() has begun; otherwise the panel could be destroyed before the thread does
    // any work, and there would be nothing to wait for.
    QTRY_VERIFY_WITH_TIMEOUT(worker->running, orvs_test::WAIT_CAP_MS);
    QElapsedTimer clock;
    clock.start();
    // Has to block until the worker's thread has ended, since a thread still running with a
    // deleted worker would use freed memory.
    sidebar.reset();
    // The worker's own 1.5 s, never a hang.
    QVERIFY2(clock.elapsed() < orvs_test::WAIT_CAP_MS,
             qPrintable(QString::number(clock.elapsed())));
    QVERIFY(worker.isNull());
    // Its late result, queued to the panel that is gone, is dropped.
    QVERIFY(orvs_test::deliver_posted_events());
}

void DevicesPanelTest::tab_cells_and_dots() {
    SharedMemoryStore store;
    DevicesPanel panel(language_en);
    show_english_with_rows(panel, parse(THREE_ROWS));
    QTableWidget* table = panel.table();
    QCOMPARE(panel.stack()->currentIndex(), 0);
    QCOMPARE(table->columnCount(), 6);
    QCOMPARE(table->horizontalHeaderItem(1)->text(), QStringLiteral("Name"));
    QCOMPARE(table->horizontalHeaderItem(2)->text(), QStringLiteral("IP address"));
    QCOMPARE(table->columnWidth(0), 26);
    QCOMPARE(table->columnWidth(4), 36);
    // A whole MAC and a whole address fit their cells, also as narrow as the right dock's tab.
    for (const int width : {420, 364}) {
        panel.resize(width, 300);
        QTRY_COMPARE(panel.width(), width);
        // Widths are measured with the table's own font, so the check holds whatever font the
        // platform picks. The sample MACs use b, d and 8, which are wide characters in a
        // proportional font.
        const QFontMetrics metrics = table->fontMetrics();
        // The style's text margins on both sides of a cell.
        const int margins = 2 * (table->style()->pixelMetric(QStyle::PM_FocusFrameHMargin) + 1);
        for (const QString mac : {"bb:dd:bb:dd:bb:dd", "88:88:88:88:88:88", "ab:cd:ef:00:00:01"})
            QVERIFY2(metrics.horizontalAdvance(mac) + margins <= table->columnWidth(3),
                     qPrintable(mac + QStringLiteral(" at ") + QString::number(width)));
        QVERIFY(metrics.horizontalAdvance(QStringLiteral("10.0.0.2")) + margins <=
                table->columnWidth(2));
        // The name keeps the rest, and the columns fit the list without a sideways scroll.
        QVERIFY(table->columnWidth(1) >= 40);
        QVERIFY(!table->horizontalScrollBar()->isVisible());
    }
    QCOMPARE(table->rowHeight(0), 28);
    QCOMPARE(column_texts(table, 1), (QStringList{"Alpha", "beta", "gamma"}));
    QCOMPARE(column_texts(table, 2), (QStringList{"10.0.0.1", "10.0.0.2", ""}));
    QCOMPARE(column_texts(table, 3),
             (QStringList{"(manual)", "aa:bb:cc:00:00:01", "aa:bb:cc:00:00:03"}));
    // The cell says (manual), while the tool tip gives the full key.
    QCOMPARE(table->item(0, 3)->toolTip(), manual_mac_key(ROW_2));
    QCOMPARE(table->item(0, 1)->data(Qt::UserRole).toString(), ROW_2);
    QCOMPARE(panel.dot_at(0)->size(), QSize(10, 10));
    QCOMPARE(dot_colour(panel.dot_at(0)), OFFLINE);
    QCOMPARE(panel.refresh_button()->text(), QStringLiteral("Refresh"));
    QVERIFY(panel.refresh_button()->toolTip().contains(QStringLiteral("port 7889")));
    QCOMPARE(panel.refresh_button()->iconSize(), QSize(18, 18));

    // A probe result restyles the dots without a rebuild.
    QWidget* first_cell = table->cellWidget(0, 0);
    panel.apply_probe_results({{QStringLiteral("10.0.0.1"), true}});
    QCOMPARE(table->cellWidget(0, 0), first_cell);
    QCOMPARE(panel.dot_at(0)->styleSheet(), DOT_STYLE_ON);
    QCOMPARE(dot_colour(panel.dot_at(1)), OFFLINE);

    // Switching the language changes the texts already on screen, cells and headers included,
    // without a new load.
    panel.set_language("ru");
    QCOMPARE(column_texts(table, 3)[0], QStringLiteral("(вручную)"));
    QCOMPARE(table->horizontalHeaderItem(2)->text(), QStringLiteral("IP-адрес"));
    QCOMPARE(panel.title_label()->text(), QStringLiteral("Список устройств"));
    QCOMPARE(panel.add_button()->text(), QStringLiteral("+ Добавить"));
}

void DevicesPanelTest::tab_buttons_remove_and_upload() {
    SharedMemoryStore store;
    store.memory.entries().insert(ROW_1, QStringLiteral("p1"));
    DevicesPanel panel(language_en);
    show_english_with_rows(panel, parse(THREE_ROWS));
    QTableWidget* table = panel.table();
    QSignalSpy deploy(&panel, &DevicesPanel::device_deploy_requested);
    QSignalSpy dirty(&panel, &DevicesPanel::device_prefs_dirty);
    // Column 4 holds the upload button and column 5 the remove button. Table row 1 is beta, which
    // is ROW_1.
    auto* upload = qobject_cast<QToolButton*>(table->cellWidget(1, 4));
    QVERIFY(upload != nullptr);
    QCOMPARE(upload->toolTip(), QStringLiteral("Upload program to device (SSH)"));
    QTest::mouseClick(upload, Qt::LeftButton);
    QCOMPARE(deploy.count(), 1);
    QCOMPARE(deploy[0][0].toString(), ROW_1);

    // Selecting a row by a click marks the list dirty; removing it leaves none selected.
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, cell_centre(table, 1, 1));
    QCOMPARE(panel.selected_device_row_id(), ROW_1);
    // One signal so far: the upload did not mark the list dirty, the selection did.
    QCOMPARE(dirty.count(), 1);
    QTest::mouseClick(qobject_cast<QToolButton*>(table->cellWidget(1, 5)), Qt::LeftButton);
    QTRY_COMPARE(table->rowCount(), 2);
    QVERIFY(!panel.selected_device_row_id());
    QVERIFY(table->selectedItems().isEmpty());
    // Removing the row also removes its password from the store, so no entry is left for an id
    // that no longer exists.
    QVERIFY(!store.memory.entries().contains(ROW_1));
    QCOMPARE(dirty.count(), 2);
    // Each removal rebuilds the table, so the wait for the new row count has to come before the
    // button of row 0 is fetched again.
    for (int left = 2; left > 0; --left) {
        QTest::mouseClick(qobject_cast<QToolButton*>(table->cellWidget(0, 5)), Qt::LeftButton);
        QTRY_COMPARE(table->rowCount(), left - 1);
    }
    QCOMPARE(panel.stack()->currentIndex(), 1);
    QVERIFY(!table->isEnabled());
    QCOMPARE(panel.empty_label()->text(), QStringLiteral("No devices yet"));
}

void DevicesPanelTest::tab_double_clicks_and_menu() {
    SharedMemoryStore store;
    DevicesPanel panel(language_en);
    show_english_with_rows(panel, parse(THREE_ROWS));
    QTableWidget* table = panel.table();

    // Double clicks on the button columns open nothing; on the text a properties dialog.
    int dialogs = 0;
    // A modal dialog runs its own event loop, during which the test function cannot act. The timer
    // fires in that loop every 20 ms, counts the dialog and rejects it.
    auto counter = std::make_unique<QTimer>();
    QObject::connect(counter.get(), &QTimer::timeout, [&] {
        if (auto* dialog =
                qobject_cast<DevicePropertiesDialog*>(QApplication::activeModalWidget())) {
            ++dialogs;
            dialog->reject();
        }
    });
    counter->start(20);
    for (int column : {4, 5}) {
        // The click goes to a corner of the cell and straight to the viewport, so the table gets
        // the event and not the button in the cell.
        const QRect cell = table->visualRect(table->model()->index(0, column));
        QTest::mouseDClick(table->viewport(), Qt::LeftButton, {}, cell.topLeft() + QPoint(1, 1));
    }
    // A dialog would be up by now, or answered inside the double click.
    QVERIFY(orvs_test::deliver_posted_events());
    QVERIFY(QApplication::activeModalWidget() == nullptr);
    QCOMPARE(dialogs, 0);
    QCOMPARE(table->rowCount(), 3);
    // A row is clicked first, as a user does.
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, cell_centre(table, 0, 2));
    QTest::mouseDClick(table->viewport(), Qt::LeftButton, {}, cell_centre(table, 0, 2));
    QTRY_COMPARE(dialogs, 1);
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, cell_centre(table, 1, 0));
    QTest::mouseDClick(table->viewport(), Qt::LeftButton, {}, cell_centre(table, 1, 0));
    QTRY_COMPARE(dialogs, 2);
    counter.reset();

    // The menu's four entries, each with the row id of the row under the pointer.
    const QStringList entries{"Device settings", "Stop program (until reboot)", "Restart program",
                              "Reboot"};
    QSignalSpy settings(&panel, &DevicesPanel::device_network_interfaces_requested);
    QSignalSpy stop(&panel, &DevicesPanel::device_program_stop_requested);
    QSignalSpy restart(&panel, &DevicesPanel::device_program_restart_requested);
    QSignalSpy reboot(&panel, &DevicesPanel::device_reboot_requested);
    for (const QString& entry : entries) {
        QStringList seen;
        // Armed before the request, because the menu runs inside it. The timer collects the
        // entries, makes the wanted one active and presses Return, so the menu is closed when the
        // emit returns. Without a menu, seen stays empty and the comparison below fails.
        QTimer::singleShot(50, [&] {
            auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            if (!menu) return;
            for (QAction* action : menu->actions()) {
                seen.append(action->text());
                if (action->text() == entry) menu->setActiveAction(action);
            }
            QTest::keyClick(menu, Qt::Key_Return);
        });
        emit table->customContextMenuRequested(cell_centre(table, 2, 1));
        QCOMPARE(seen, entries);
        QCOMPARE(panel.selected_device_row_id(), ROW_3);
    }
    // Each entry was chosen once, so a count of 1 per signal means that no choice was lost and
    // none sent a signal twice.
    for (QSignalSpy* spy : {&settings, &stop, &restart, &reboot}) {
        QCOMPARE(spy->count(), 1);
        QCOMPARE(spy->at(0)[0].toString(), ROW_3);
    }
    // Below the last row there is no menu.
    // A menu would run inside the request, where the timer closes it, or be up when it returns.
    bool opened = false;
    // Context of the timer: declared after opened, it is destroyed first, so a timer still pending
    // then is dropped and cannot write to a variable that is gone.
    QObject guard;
    QTimer::singleShot(50, &guard, [&] {
        if (auto* menu = QApplication::activePopupWidget()) {
            opened = true;
            menu->close();
        }
    });
    emit table->customContextMenuRequested(QPoint(40, table->viewport()->height() - 2));
    QVERIFY(QApplication::activePopupWidget() == nullptr);
    QVERIFY(!opened);
}

void DevicesPanelTest::tab_rows_scrolled_into_view_get_their_widgets() {
    SharedMemoryStore store;
    Json rows = Json::array();
    ProbeResults probe;
    for (int i = 0; i < 60; ++i) {
        // Three digits throughout, so sorting by name keeps the order of i and table row r is
        // row-(100 + r).
        const std::string n = std::to_string(100 + i);
        rows.push_back({{"row_id", "row-" + n},
                        {"device_name", "d" + n},
                        {"ip_address", "10.6.0." + n},
                        {"mac_key", "aa:00:00:00:01:" + n}});
        probe.insert(QString::fromStdString("10.6.0." + n), i % 2 == 1);
    }
    DevicesPanel panel(language_en);
    show_english_with_rows(panel, rows);
    panel.apply_probe_results(probe);
    QTableWidget* table = panel.table();
    QSignalSpy deploy(&panel, &DevicesPanel::device_deploy_requested);
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, cell_centre(table, 0, 1));
    // Ctrl+End makes the last cell current and scrolls it into view. Row widgets are built as rows
    // come into view, so the button at row 59 is waited for.
    QTest::keyClick(table, Qt::Key_End, Qt::ControlModifier);
    QTRY_VERIFY(table->cellWidget(59, 4) != nullptr);
    QVERIFY(table->visualRect(table->model()->index(59, 4)).intersects(table->viewport()->rect()));
    // A row built after the probe shows the probe's state, and follows the next one in place.
    for (const int r : {58, 59}) {
        auto* dot = table->cellWidget(r, 0)->findChild<QLabel*>();
        QVERIFY(dot != nullptr);
        QCOMPARE(dot_colour(dot), r % 2 == 1 ? ONLINE : OFFLINE);
    }
    // A host missing from the results counts as offline, so an empty set turns row 59 back.
    panel.apply_probe_results({});
    QCOMPARE(dot_colour(table->cellWidget(59, 0)->findChild<QLabel*>()), OFFLINE);
    QTest::mouseClick(qobject_cast<QToolButton*>(table->cellWidget(59, 4)), Qt::LeftButton);
    QCOMPARE(deploy.count(), 1);
    QCOMPARE(deploy[0][0].toString(), QStringLiteral("row-159"));
    // Removes row-158. The row after it, row-159, moves from table row 59 to 58, and its new
    // button has to send its own id and not the one formerly at that place.
    QTest::mouseClick(qobject_cast<QToolButton*>(table->cellWidget(58, 5)), Qt::LeftButton);
    QTRY_COMPARE(table->rowCount(), 59);
    QVERIFY(!panel.rows().find(QStringLiteral("row-158")));
    // The rebuild keeps the current row in view, its widgets built again.
    QTRY_VERIFY(table->cellWidget(58, 4) != nullptr);
    QTest::mouseClick(qobject_cast<QToolButton*>(table->cellWidget(58, 4)), Qt::LeftButton);
    QCOMPARE(deploy.count(), 2);
    QCOMPARE(deploy[1][0].toString(), QStringLiteral("row-159"));
}

void DevicesPanelTest::tab_add_and_edit_through_dialogs() {
    SharedMemoryStore store;
    store.memory.entries().insert(QString::fromLatin1(DEFAULT_SSH_PASSWORD_KEY),
                                  QStringLiteral("dflt-pw"));
    FakeWorkers workers;
    DevicesPanel panel(language_en);
    show_english_with_rows(panel, Json::array());
    QSignalSpy dirty(&panel, &DevicesPanel::device_prefs_dirty);

    QString offered;
    // A blank login becomes root, and the blanks around the IP are cut off. The typed password
    // replaces the offered default and is stored under the new row's id.
    auto added = fill_next_dialog<AddDeviceDialog>([&](AddDeviceDialog* dialog) {
        offered = dialog->password_edit()->text();
        type_into(dialog->name_edit(), QStringLiteral("Hall"));
        type_into(dialog->ip_edit(), QStringLiteral(" 10.9.0.1 "));
        type_into(dialog->login_edit(), QString());
        type_into(dialog->password_edit(), QStringLiteral("typed"));
    });
    QTest::mouseClick(panel.add_button(), Qt::LeftButton);
    QVERIFY(*added);
    QCOMPARE(offered, QStringLiteral("dflt-pw"));
    QCOMPARE(panel.rows().size(), std::size_t(1));
    const _OrvDeviceRow row = panel.rows().rows()[0];
    QCOMPARE(row.ssh_login, QStringLiteral("root"));
    QCOMPARE(row.ip_address, QStringLiteral("10.9.0.1"));
    QCOMPARE(row.mac_key, manual_mac_key(row.row_id));
    QCOMPARE(panel.selected_device_row_id(), row.row_id);
    QCOMPARE(store.memory.entries().value(row.row_id), QStringLiteral("typed"));
    QCOMPARE(dirty.count(), 1);
    QVERIFY(workers.discoveries.isEmpty() && workers.probes.isEmpty());

    // An edit to an empty password keeps it until the next load gives it the default.
    auto edited = fill_next_dialog<DevicePropertiesDialog>([&](DevicePropertiesDialog* dialog) {
        type_into(dialog->name_edit(), QString());
        type_into(dialog->password_edit(), QString());
    });
    QTest::mouseClick(panel.table()->viewport(), Qt::LeftButton, {},
                      cell_centre(panel.table(), 0, 1));
    QTest::mouseDClick(panel.table()->viewport(), Qt::LeftButton, {},
                       cell_centre(panel.table(), 0, 1));
    QTRY_VERIFY(*edited);
    QTRY_COMPARE(panel.rows().rows()[0].ssh_password, QString());
    QCOMPARE(panel.rows().rows()[0].device_name, QStringLiteral("—"));
    // An empty password the user chose stays empty in this panel and is not replaced by the
    // default.
    QCOMPARE(panel.device_ssh_connect_params(row.row_id)->password, QString());
    QCOMPARE(panel.selected_device_row_id(), row.row_id);
    const Json saved = panel.devices_snapshot_for_settings();
    // A second panel on the same store plays the next start. The snapshot holds no password and
    // the row has none of its own to be found, so the default applies.
    DevicesPanel next(language_en);
    next.set_language("en");
    next.load_devices_from_settings(saved);
    QCOMPARE(next.device_ssh_connect_params(row.row_id)->password, QStringLiteral("dflt-pw"));
}

void DevicesPanelTest::passwords_stay_in_the_store_never_in_the_list() {
    SharedMemoryStore store;
    Json saved;
    QString row_id;
    {
        // The first panel lives in a block of its own, so what the second one knows can come just
        // from the snapshot and the store.
        DevicesPanel panel(language_en);
        panel.set_language("en");
        panel.merge_replies(
            {{{"device_name", "d"}, {"ip", "10.3.0.1"}, {"mac", "aa:00:00:00:00:31"}}});
        row_id = panel.rows().rows()[0].row_id;
        auto edited = fill_next_dialog<DevicePropertiesDialog>([](DevicePropertiesDialog* dialog) {
            type_into(dialog->login_edit(), QStringLiteral("admin"));
            type_into(dialog->password_edit(), QStringLiteral("s3cret pass"));
        });
        panel.edit_device_interactive(row_id);
        QVERIFY(*edited);
        saved = panel.devices_snapshot_for_settings();
    }
    QVERIFY(saved.dump().find("s3cret") == std::string::npos);
    QCOMPARE(store.memory.entries().value(row_id), QStringLiteral("s3cret pass"));
    DevicesPanel again(language_en);
    again.set_language("en");
    again.load_devices_from_settings(saved);
    const std::optional<DeviceSshParams> params = again.device_ssh_connect_params(row_id);
    QVERIFY(params);
    QCOMPARE(params->host, QStringLiteral("10.3.0.1"));
    QCOMPARE(params->port, 22);
    QCOMPARE(params->login, QStringLiteral("admin"));
    QCOMPARE(params->password, QStringLiteral("s3cret pass"));
}

void DevicesPanelTest::older_clear_list_moves_into_the_store_at_once() {
    SharedMemoryStore store;
    DevicesPanel panel(language_en);
    panel.set_language("en");
    QSignalSpy dirty(&panel, &DevicesPanel::device_prefs_dirty);
    QSignalSpy log(&panel, &DevicesPanel::discovery_system_log);
    panel.load_devices_from_settings(parse(
        R"([{"row_id": "a", "ip_address": "10.4.0.1", "ssh_password": "old-a"},
            {"row_id": "b", "ip_address": "10.4.0.2", "ssh_password": "old-b"}])"));
    // Two passwords moved, one signal: the request to save is collected. The events are delivered
    // once more so that a second signal, if there were one, would have arrived before the count is
    // checked again.
    QTRY_COMPARE(dirty.count(), 1);
    QVERIFY(orvs_test::deliver_posted_events());
    QCOMPARE(dirty.count(), 1);
    QCOMPARE(log.count(), 0);
    QCOMPARE(store.memory.entries().value(QStringLiteral("a")), QStringLiteral("old-a"));
    QCOMPARE(store.memory.entries().value(QStringLiteral("b")), QStringLiteral("old-b"));
    QVERIFY(panel.devices_snapshot_for_settings().dump().find("old-") == std::string::npos);
    QCOMPARE(panel.device_ssh_connect_params(QStringLiteral("b"))->password,
             QStringLiteral("old-b"));
}

void DevicesPanelTest::unusable_store_keeps_passwords_for_the_run() {
    SharedMemoryStore store;
    // From here on the store fails with this text, and the panel has to go on without it.
    store.memory.set_failure(QStringLiteral("Cannot autolaunch D-Bus without X11 $DISPLAY"));
    DevicesPanel panel(language_en);
    panel.set_language("en");
    QSignalSpy log(&panel, &DevicesPanel::discovery_system_log);
    QSignalSpy dirty(&panel, &DevicesPanel::device_prefs_dirty);
    panel.load_devices_from_settings(parse(
        R"([{"row_id": "a", "ip_address": "10.5.0.1", "ssh_password": "old-a"},
            {"row_id": "b", "ip_address": "10.5.0.2"}])"));
    // The clear member stays in the list until a store takes it; the unread row is empty.
    QCOMPARE(dirty.count(), 0);
    const Json snapshot = panel.devices_snapshot_for_settings();
    // Dropping the member here would lose the password with the next save, because the store has
    // not taken it. The password edited for b below gets no such member.
    QCOMPARE(snapshot[0]["ssh_password"].get<std::string>(), std::string("old-a"));
    QVERIFY(!snapshot[1].contains("ssh_password"));
    QCOMPARE(panel.device_ssh_connect_params(QStringLiteral("b"))->password, QString());
    // A password set in this run lives in memory and is never written in clear.
    auto edited = fill_next_dialog<DevicePropertiesDialog>([](DevicePropertiesDialog* dialog) {
        type_into(dialog->password_edit(), QStringLiteral("new-b"));
    });
    panel.edit_device_interactive(QStringLiteral("b"));
    QVERIFY(*edited);
    QCOMPARE(panel.device_ssh_connect_params(QStringLiteral("b"))->password,
             QStringLiteral("new-b"));
    QVERIFY(panel.devices_snapshot_for_settings().dump().find("new-b") == std::string::npos);
    panel.remove_device(QStringLiteral("a"));
    // The failed load, edit and removal together give one line, with the store's own error in it;
    // after the remaining events there is still one.
    QTRY_COMPARE(log.count(), 1);
    QVERIFY(orvs_test::deliver_posted_events());
    QCOMPARE(log.count(), 1);
    QVERIFY(log[0][0].toString().contains(QStringLiteral("Cannot autolaunch D-Bus")));
    QVERIFY(log[0][0].toString().contains(QStringLiteral("1 device(s)")));
    QVERIFY(store.memory.entries().isEmpty());
}

void DevicesPanelTest::network_identity_and_counts() {
    SharedMemoryStore store;
    DevicesPanel panel(language_en);
    panel.set_language("en");
    QSignalSpy dirty(&panel, &DevicesPanel::device_prefs_dirty);
    panel.load_devices_from_settings(parse(THREE_ROWS));
    // The MAC is trimmed and converted before the lookup. A selection made by this call, unlike
    // one made by a click, does not mark the list dirty.
    panel.set_selected_device_mac(QStringLiteral(" AA-BB-CC-00-00-03 "));
    QCOMPARE(panel.selected_device_row_id(), ROW_3);
    // An unknown id leaves the selection as it was and does not clear it.
    panel.set_selected_device_row_id(QStringLiteral("nope"));
    QCOMPARE(panel.selected_device_row_id(), ROW_3);
    QCOMPARE(dirty.count(), 0);
    QVERIFY(!panel.device_ssh_connect_params(ROW_3));
    QVERIFY(!panel.device_summary(QStringLiteral("nope")));
    // The summary is a tuple with the IP at index 1 and the MAC key at index 2; a missing IP is
    // given as a dash there.
    QCOMPARE(std::get<2>(*panel.device_summary(ROW_2)), manual_mac_key(ROW_2));
    QCOMPARE(std::get<1>(*panel.device_summary(ROW_3)), QStringLiteral("—"));
    QCOMPARE(panel.device_network_dialog_defaults(QStringLiteral("nope")),
             std::make_pair(QString(), QString()));
    panel.apply_device_network_identity(ROW_2, QStringLiteral(" 10.0.0.50 "),
                                        QStringLiteral("AA-BB-CC-00-00-02"));
    QCOMPARE(panel.device_network_dialog_defaults(ROW_2),
             std::make_pair(QStringLiteral("10.0.0.50"), QStringLiteral("aa:bb:cc:00:00:02")));
    QCOMPARE(panel.selected_device_row_id(), ROW_3);
    // No value for the IP leaves the old one in place while the MAC changes.
    panel.apply_device_network_identity(ROW_2, std::nullopt, QStringLiteral("aa:bb:cc:00:00:22"));
    QCOMPARE(panel.device_network_dialog_defaults(ROW_2).first, QStringLiteral("10.0.0.50"));
    panel.set_device_deployed_block_count(ROW_1, 17);
    panel.set_device_deployed_block_count(QStringLiteral("nope"), 3);
    QCOMPARE(panel.device_deployed_block_count(ROW_1), 17);
    QCOMPARE(panel.device_deployed_block_count(QStringLiteral("nope")), -1);
    // Two identity changes and one count make 3; the call with the unknown id adds none.
    QCOMPARE(dirty.count(), 3);
}

ORVS_QTEST_MAIN(DevicesPanelTest, false)

#include "test_devices_panel.moc"
