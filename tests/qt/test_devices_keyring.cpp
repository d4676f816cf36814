// The device rows' SSH passwords in the desktop's credential store, through the real main
// window and a settings file on disk: a private session bus with GNOME Keyring, a locked
// keyring, a secret service that never answers, and no session bus at all
// (scripts/run_with_keyring.py sets up each).

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDBusVirtualObject>
#include <QElapsedTimer>
#include <QFile>
#include <QPlainTextEdit>
#include <QSettings>
#include <QtTest>

#include "dialog_input_support.hpp"
#include "io/credential_store.hpp"
#include "qt_test_support.hpp"
#include "ui/bottom_log.hpp"
#include "ui/device_dialogs.hpp"
#include "ui/devices_panel.hpp"
#include "ui/main_window.hpp"
#include "ui/right_sidebar.hpp"

using orvs::DeviceSshParams;
using orvs::Json;
using orvs::KeychainCredentialStore;
using orvs::MainWindow;

namespace {

// Drives the credential store directly and through the main window, and compares what the window
// knows with what the settings file holds. Environment variables tell which kind of session the
// program runs in, and a test started in the wrong one fails at its first check. The window tests
// share a pattern: isolate the user folders, store a device list, open a window on it, then read
// the file raw from disk. Where the store works, passwords must survive a restart through it;
// where it does not, a typed password must live only in memory and cause exactly one warning.
const QString ROW_A = QStringLiteral("0a0a0a0a-0000-4000-8000-00000000000a");
const QString ROW_B = QStringLiteral("0b0b0b0b-0000-4000-8000-00000000000b");

// An older list with its passwords in clear.
QString older_clear_list() {
    // The first row has a numeric block count. The second has none, only the text "5" as its
    // project name, from which the window must derive a count of 5.
    return QStringLiteral(
               R"([{"row_id": "%1", "mac_key": "aa:bb:cc:00:00:0a", "device_name": "Hall",)"
               R"( "ip_address": "10.7.0.1", "ssh_login": "pi", "ssh_password": "old-pass-a",)"
               R"( "deployed_block_count": 3},)"
               R"( {"row_id": "%2", "mac_key": "", "device_name": "Stage",)"
               R"( "ip_address": "10.7.0.2", "ssh_login": "admin", "ssh_password": "old-pass-b",)"
               R"( "deployed_project_name": "5"}])")
        .arg(ROW_A, ROW_B);
}

void store_settings(const QString& devices, const QString& selected) {
    // The values reach the disk at the latest when this object is destroyed at the end of the
    // function, so a window opened afterwards finds them. Call this only once the isolated folders
    // exist, or it writes to the user's own settings.
    QSettings stored(QStringLiteral("ORVS"), QStringLiteral("Desktop"));
    stored.setValue(QStringLiteral("ui_language"), QStringLiteral("en"));
    stored.setValue(QStringLiteral("devices_json"), devices);
    stored.setValue(QStringLiteral("device_selected_row_id"), selected);
}

QByteArray settings_on_disk() {
    // QSettings only supplies the path here. Reading the raw bytes shows what is really on disk,
    // not values still held in memory. A file that cannot be opened gives an empty array, so a
    // check that something is absent needs another one that the file has content.
    QFile file(QSettings(QStringLiteral("ORVS"), QStringLiteral("Desktop")).fileName());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QString log_text(const MainWindow& window) { return window.bottom_log->log_output->toPlainText(); }

int count_of(const QString& text, const QString& part) {
    return static_cast<int>(text.count(part));
}

bool keyring_mode() { return qgetenv("ORVS_TEST_CREDENTIAL_STORE") == "keyring"; }

// Takes every call to the secret service and answers none.
class SilentSecretService : public QDBusVirtualObject {
public:
    // Nothing is described to a caller that inspects the object.
    QString introspect(const QString&) const override { return QString(); }
    // True tells Qt that the message has been dealt with, so Qt sends no error reply of its own.
    // With false the caller would get an error at once and its deadline would never be tested.
    bool handleMessage(const QDBusMessage&, const QDBusConnection&) override { return true; }
};

void add_device_by_dialog(orvs::DevicesPanel* panel, const QString& name, const QString& password) {
    // The filler must be set up before the dialog is opened, because the call below returns only
    // after the dialog has been dealt with. The flag it returns then proves that the dialog really
    // appeared.
    auto done = orvs_test::fill_next_dialog<orvs::AddDeviceDialog>([=](orvs::AddDeviceDialog* d) {
        orvs_test::type_into(d->name_edit(), name);
        orvs_test::type_into(d->ip_edit(), QStringLiteral("10.7.0.9"));
        orvs_test::type_into(d->password_edit(), password);
    });
    panel->add_device_interactive();
    QVERIFY(*done);
}

// With a store that cannot be used: a row added with a typed password has it for the run, one
// warning holding `warning_part` says why, and once the window closed the file holds the row
// without the password.
void typed_password_stays_in_memory(MainWindow& window, const QString& warning_part) {
    orvs::RightSidebar* sidebar = window.right_panel;
    add_device_by_dialog(sidebar->devices_tab(), QStringLiteral("Memory"),
                         QStringLiteral("typed-pass"));
    // The new row's id is generated, so it is found through the selection: adding a row selects
    // it.
    const QString row_id = *sidebar->selected_device_row_id();
    QCOMPARE(sidebar->device_ssh_connect_params(row_id)->password, QStringLiteral("typed-pass"));
    // The warning may come after the row was added, hence the retry. The count must be exactly one
    // even when the window also failed to store or read passwords of other rows.
    QTRY_COMPARE(count_of(log_text(window), QStringLiteral("Credential store unavailable")), 1);
    QVERIFY2(log_text(window).contains(warning_part), qPrintable(log_text(window)));
    QVERIFY(window.close());
    // Finding the row in the file shows that the list was written; without this, the missing
    // password below would prove nothing.
    QVERIFY(settings_on_disk().contains(row_id.toUtf8()));
    QVERIFY(!settings_on_disk().contains("typed-pass"));
}

}  // namespace

// Qt Test runs the slots in the order they are declared. The locked test leaves the default
// keyring locked, so tests that need it open must stand before it.
class TestDevicesKeyring : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void store_writes_reads_and_removes_entries();
    void window_restart_keeps_rows_selection_and_passwords();
    void locked_keyring_keeps_passwords_in_memory();
    void without_bus_passwords_live_for_the_run();
    void silent_store_holds_nothing_past_its_deadline();
};

void TestDevicesKeyring::initTestCase() {
    // The other kinds of session have no secret service to wait for at this point.
    if (!keyring_mode()) return;
    // The daemon comes up beside the program; its name on the bus says it is ready.
    QDBusConnectionInterface* bus = QDBusConnection::sessionBus().interface();
    QVERIFY(bus != nullptr);
    QTRY_VERIFY_WITH_TIMEOUT(
        bus->isServiceRegistered(QStringLiteral("org.freedesktop.secrets")).value(), 15000);
}

void TestDevicesKeyring::store_writes_reads_and_removes_entries() {
    QVERIFY2(keyring_mode(), "runs against a private keyring");
    // A service name of its own keeps these entries apart from those the window writes under the
    // default name.
    KeychainCredentialStore store(QStringLiteral("ORVS-test"));
    QVERIFY(store.write(QStringLiteral("k1"), QStringLiteral("pässword \"1\"")));
    // An empty password is still an entry: it must come back as found, with an empty value, and
    // not as missing.
    QVERIFY(store.write(QStringLiteral("k2"), QString()));
    orvs::CredentialReadResult read =
        store.read({QStringLiteral("k1"), QStringLiteral("k2"), QStringLiteral("k3")});
    QVERIFY2(read.error.isEmpty(), qPrintable(read.error));
    QCOMPARE(read.found.value(QStringLiteral("k1")), QStringLiteral("pässword \"1\""));
    QVERIFY(read.found.contains(QStringLiteral("k2")));
    QVERIFY(read.missing.contains(QStringLiteral("k3")));
    QVERIFY(store.remove(QStringLiteral("k1")));
    // This key was never written; removing what is not there counts as success.
    QVERIFY(store.remove(QStringLiteral("k3")));
    read = store.read({QStringLiteral("k1")});
    QVERIFY(read.missing.contains(QStringLiteral("k1")));
    // Keys that are missing are an ordinary answer and must not mark the store as unusable.
    QVERIFY(store.usable());
}

void TestDevicesKeyring::window_restart_keeps_rows_selection_and_passwords() {
    QVERIFY2(keyring_mode(), "runs against a private keyring");
    // Created first so that the settings and both windows use the isolated folders, and destroyed
    // last, after the windows are gone.
    orvs_test::IsolatedUserFolders folders;
    // The second row is selected, so a window that merely picked the first row would be noticed.
    store_settings(older_clear_list(), ROW_B);
    {
        MainWindow window;
        window.show();
        orvs::RightSidebar* sidebar = window.right_panel;
        QCOMPARE(sidebar->selected_device_row_id(), ROW_B);
        // The clear passwords went into the keyring, and the list was written again without them.
        QTRY_VERIFY(!settings_on_disk().isEmpty() && !settings_on_disk().contains("old-pass"));
        // The rows themselves are still in the file, so the passwords left the list and not the
        // list the file.
        QVERIFY(settings_on_disk().contains(ROW_A.toUtf8()));
        const std::optional<DeviceSshParams> params = sidebar->device_ssh_connect_params(ROW_B);
        QVERIFY(params);
        QCOMPARE(params->password, QStringLiteral("old-pass-b"));
        QCOMPARE(sidebar->device_deployed_block_count(ROW_B), 5);
        add_device_by_dialog(sidebar->devices_tab(), QStringLiteral("Added"),
                             QStringLiteral("new-pass-c"));
        // Adding the device moved the selection to the new row; it is set back so that the restart
        // has a known row to restore.
        sidebar->set_selected_device_row_id(ROW_B);
        QVERIFY(window.close());
        QCOMPARE(log_text(window).count(QStringLiteral("Credential store")), 0);
    }
    // "pass-" occurs in "old-pass-a", "old-pass-b" and "new-pass-c", so one search covers the
    // three passwords.
    QVERIFY(!settings_on_disk().contains("pass-"));
    KeychainCredentialStore store;
    // Entries are kept under the row id. The store made here uses the default service name and so
    // sees what the window wrote.
    QCOMPARE(store.read({ROW_A}).found.value(ROW_A), QStringLiteral("old-pass-a"));
    {
        MainWindow again;
        orvs::RightSidebar* sidebar = again.right_panel;
        QCOMPARE(sidebar->selected_device_row_id(), ROW_B);
        const Json rows = sidebar->devices_snapshot_for_settings();
        // Two rows from the older list and the one added by dialog.
        QCOMPARE(rows.size(), std::size_t(3));
        // What every device operation starts from.
        const std::optional<DeviceSshParams> a = sidebar->device_ssh_connect_params(ROW_A);
        QVERIFY(a);
        QCOMPARE(a->host, QStringLiteral("10.7.0.1"));
        // The stored rows name no port, so this is the default.
        QCOMPARE(a->port, 22);
        QCOMPARE(a->login, QStringLiteral("pi"));
        QCOMPARE(a->password, QStringLiteral("old-pass-a"));
        QString added;
        // The added row's id is not known here, so the row is looked up by its name.
        for (const Json& row : rows) {
            if (row["device_name"] == "Added") added = QString::fromStdString(row["row_id"]);
        }
        QCOMPARE(sidebar->device_ssh_connect_params(added)->password, QStringLiteral("new-pass-c"));
        // Removing a row removes its entry.
        sidebar->devices_tab()->remove_device(ROW_A);
        QVERIFY(store.read({ROW_A}).missing.contains(ROW_A));
        QVERIFY(again.close());
    }
}

void TestDevicesKeyring::locked_keyring_keeps_passwords_in_memory() {
    QVERIFY2(keyring_mode(), "runs against a private keyring");
    QDBusInterface service(QStringLiteral("org.freedesktop.secrets"),
                           QStringLiteral("/org/freedesktop/secrets"),
                           QStringLiteral("org.freedesktop.Secret.Service"));
    // The default keyring's path is not fixed, so its alias is resolved first; "Lock" takes a list
    // of such paths.
    const QDBusReply<QDBusObjectPath> collection =
        service.call(QStringLiteral("ReadAlias"), QStringLiteral("default"));
    QVERIFY2(collection.isValid(), qPrintable(collection.error().message()));
    const QDBusMessage locked = service.call(
        QStringLiteral("Lock"), QVariant::fromValue(QList<QDBusObjectPath>{collection.value()}));
    QVERIFY2(locked.type() == QDBusMessage::ReplyMessage, qPrintable(locked.errorMessage()));

    KeychainCredentialStore store;
    // The write must fail with a reason that names the lock, because the window's warning is
    // expected to pass that reason on.
    QVERIFY(!store.write(QStringLiteral("k-locked"), QStringLiteral("x")));
    QVERIFY2(store.error().contains(QStringLiteral("locked")), qPrintable(store.error()));

    orvs_test::IsolatedUserFolders folders;
    store_settings(QStringLiteral("[]"), QString());
    MainWindow window;
    typed_password_stays_in_memory(window, QStringLiteral("locked"));
}

void TestDevicesKeyring::without_bus_passwords_live_for_the_run() {
    // Both conditions are needed: an address in the environment would let the program reach a bus
    // after all.
    QVERIFY2(!keyring_mode() && qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"),
             "runs without a session bus");
    orvs_test::IsolatedUserFolders folders;
    store_settings(older_clear_list(), ROW_A);
    MainWindow window;
    orvs::RightSidebar* sidebar = window.right_panel;
    // With no store to ask, the password comes from the clear text still in the settings file.
    QCOMPARE(sidebar->device_ssh_connect_params(ROW_A)->password, QStringLiteral("old-pass-a"));
    typed_password_stays_in_memory(window, QStringLiteral("Cannot autolaunch D-Bus"));
    // A failed check inside the helper returns only from the helper, so the failure has to be
    // asked for here before going on.
    if (QTest::currentTestFailed()) return;
    // The older clear ones stay until a store takes them.
    QVERIFY(settings_on_disk().contains("old-pass-a"));
}

void TestDevicesKeyring::silent_store_holds_nothing_past_its_deadline() {
    QVERIFY2(qgetenv("ORVS_TEST_CREDENTIAL_STORE") == "silent",
             "runs on a bus whose secret service never answers");
    // A named connection of its own gives the service a place on the bus apart from the program's
    // shared session connection.
    QDBusConnection silent =
        QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("silent"));
    SilentSecretService service;
    // SubPath makes the one object answer for every path below the root, whichever the store
    // calls.
    QVERIFY(silent.registerVirtualObject(QStringLiteral("/"), &service, QDBusConnection::SubPath));
    // The name is claimed after the object is in place, so no call can arrive before there is
    // something to swallow it.
    QVERIFY(silent.registerService(QStringLiteral("org.freedesktop.secrets")));

    // Five keys share one wait; a store that ran past its deadline is not asked again.
    KeychainCredentialStore store(QStringLiteral("ORVS-test"), 1000);
    QElapsedTimer waited;
    waited.start();
    const orvs::CredentialReadResult read =
        store.read({QStringLiteral("k1"), QStringLiteral("k2"), QStringLiteral("k3"),
                    QStringLiteral("k4"), QStringLiteral("k5")});
    // Five separate waits of 1000 ms would take about 5000 ms, so staying under 4000 shows that
    // the keys shared one.
    QVERIFY2(waited.elapsed() < 4000, qPrintable(QString::number(waited.elapsed())));
    QVERIFY(read.found.isEmpty());
    QVERIFY2(read.error.contains(QStringLiteral("did not answer")), qPrintable(read.error));
    QVERIFY(!store.usable());
    waited.restart();
    QVERIFY(!store.write(QStringLiteral("k1"), QStringLiteral("x")));
    // A new attempt would use up the full 1000 ms; finishing sooner shows that the write was
    // refused without asking the service.
    QVERIFY(waited.elapsed() < 1000);

    // A stored list whose passwords are in the store: the rows come with empty passwords, said
    // once; a password typed in this run lives in memory and never reaches the file.
    orvs_test::IsolatedUserFolders folders;
    // The row has no password member, which is how the list looks once its passwords have moved to
    // a store.
    store_settings(QStringLiteral(R"([{"row_id": "%1", "mac_key": "aa:bb:cc:00:00:0a",)"
                                  R"( "device_name": "Hall", "ip_address": "10.7.0.1",)"
                                  R"( "ssh_login": "pi"}])")
                       .arg(ROW_A),
                   ROW_A);
    MainWindow window;
    orvs::RightSidebar* sidebar = window.right_panel;
    QCOMPARE(sidebar->selected_device_row_id(), ROW_A);
    // The row must still be usable, with an empty password, even though its entry could not be
    // read.
    QCOMPARE(sidebar->device_ssh_connect_params(ROW_A)->password, QString());
    typed_password_stays_in_memory(window, QStringLiteral("were not read and are empty"));
}

ORVS_QTEST_MAIN(TestDevicesKeyring, true)

#include "test_devices_keyring.moc"
