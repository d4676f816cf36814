// The main window's Devices tab against a discovery flood, inside a test-device lab session: a
// host in a namespace of the lab answers one scan for 10,000 devices, a real device answers
// beside it. The interface thread's work is watched through two Refreshes.
// Without a lab the case skips with the reason.

#include <QApplication>
#include <QElapsedTimer>
#include <QPushButton>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <algorithm>
#include <memory>
#include <string>

#include "device_lab.hpp"
#include "interface_stall_meter.hpp"
#include "io/credential_store.hpp"
#include "io/discovery.hpp"
#include "lab_responder.hpp"
#include "qt_test_support.hpp"
#include "ui/devices_panel.hpp"
#include "ui/main_window.hpp"
#include "ui/right_sidebar.hpp"

using namespace orvs;
using orvs::test::DeviceLab;
using orvs::test::LabDevice;
using orvs::test::LabResponder;
using orvs::test::LabUnavailable;

class MainWindowDiscoveryFloodTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        folders_ = std::make_unique<orvs_test::IsolatedUserFolders>();
        DevicesPanel::set_credential_store_factory(
            [] { return std::make_unique<MemoryCredentialStore>(); });
    }
    void cleanupTestCase() { DevicesPanel::set_credential_store_factory({}); }

    // 10,000 replies in one scan add at most 1,024 rows and hide no real device; the interface
    // thread never stops for more than 50 ms, and the next Refresh takes as long as the first.
    void a_flood_of_replies_neither_freezes_the_window_nor_hides_a_device() {
        DeviceLab lab;
        if (!lab.unavailable().empty()) QSKIP(lab.unavailable().c_str());
        std::optional<LabDevice> flooder, real;
        try {
            flooder = lab.up_namespace("flood");
            real = lab.up_namespace("real");
        } catch (const LabUnavailable& error) {
            QSKIP(error.what());
        }
        QTemporaryDir scripts;
        // The flood claims loopback addresses, so that every probe of them is refused at once
        // and the cycle's length is the scan's.
        LabResponder flood(
            *flooder,
            {{"replies",
              {{{"delay", 0.0}, {"many", 10000}, {"spacing", 0.0001}, {"ip_prefix", "127.1"}}}}},
            scripts);
        const Json real_reply = {
            {"mac", "02:00:00:00:00:0c"}, {"ip", real->address}, {"device_name", "real"}};
        LabResponder answering(*real, {{"replies", {{{"delay", 0.8}, {"json", real_reply}}}}},
                               scripts);
        QVERIFY(flood.ready() && answering.ready());

        MainWindow window;
        window.resize(1200, 800);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        DevicesPanel* panel = window.right_panel->devices_tab();
        orvs::test::InterfaceStallMeter stalls;
        qint64 cycle_ms[2] = {0, 0};
        double longest_stall_ms = 0;
        for (qint64& took : cycle_ms) {
            QTRY_VERIFY_WITH_TIMEOUT(panel->refresh_button()->isEnabled(), 20000);
            QElapsedTimer cycle;
            stalls.start();
            cycle.start();
            QTest::mouseClick(panel->refresh_button(), Qt::LeftButton);
            QVERIFY(!panel->refresh_button()->isEnabled());
            QTRY_VERIFY_WITH_TIMEOUT(panel->refresh_button()->isEnabled(), 60000);
            took = cycle.elapsed();
            // The table is rebuilt on the turn after the merge.
            QTRY_COMPARE(panel->table()->rowCount(), int(panel->rows().size()));
            stalls.stop();
            longest_stall_ms = std::max(longest_stall_ms, stalls.longest_busy_ms());
        }
        qInfo("cycles %lld ms and %lld ms, longest stall %.1f ms", cycle_ms[0], cycle_ms[1],
              longest_stall_ms);

        const auto& rows = panel->rows().rows();
        QVERIFY(rows.size() <= 2 * DISCOVERY_MAX_DEVICES);
        QVERIFY(std::any_of(rows.begin(), rows.end(), [&](const _OrvDeviceRow& row) {
            return row.device_name == QStringLiteral("real") &&
                   row.ip_address == QString::fromStdString(real->address);
        }));
        for (const _OrvDeviceRow& row : rows) {
            QVERIFY(row.uses_default_password);
            QCOMPARE(row.ssh_password, QString());
        }
        QVERIFY2(longest_stall_ms < 50, qPrintable(QString::number(longest_stall_ms)));
        QVERIFY2(cycle_ms[1] < cycle_ms[0] + 1000,
                 qPrintable(QString("%1 then %2 ms").arg(cycle_ms[0]).arg(cycle_ms[1])));
    }

private:
    std::unique_ptr<orvs_test::IsolatedUserFolders> folders_;
};

ORVS_QTEST_MAIN(MainWindowDiscoveryFloodTest, true)
#include "test_main_window_discovery_flood.moc"
