// The device settings dialog with real widgets: its initial values in both languages, the zone
// list, the time write and its clock, the static group, accept with each invalid field, the
// project line, the log list with its row buttons and clear-all question, and the busy rules.

#include <QCheckBox>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTextDocument>
#include <QToolButton>
#include <QVBoxLayout>
#include <QtTest>

#include "qt_test_support.hpp"
#include "ui/device_settings_dialog.hpp"

using namespace orvs;

namespace {

// Device readings shared by most tests. The gateway and name server carry stray spaces so that
// trimming shows, and the date ends in a zone abbreviation that the dialog must cope with.
// from_device_datetime_read_at is left unset here; a test that needs a known reading time sets it
// itself.
DeviceNetworkSettingsArgs probe_args() {
    DeviceNetworkSettingsArgs args;
    args.ip_address = QStringLiteral("10.0.0.5");
    args.mac_address = QStringLiteral("aa:bb:cc:dd:ee:01");
    args.from_device_gateway = QStringLiteral("  10.0.0.1 ");
    args.from_device_nameserver = QStringLiteral(" 8.8.8.8");
    args.from_device_timezone = QStringLiteral("Europe/Moscow");
    args.from_device_datetime = QStringLiteral("2024-05-01 12:00:00 MSK");
    args.from_device_rtc = QStringLiteral("2024-05-01 09:00:00.000000+00:00");
    return args;
}

// The text a rich-text label shows.
QString shown_text(const QLabel* label) {
    // Renders the label's HTML and reads it back as plain text, so an escaped name such as
    // &lt;b&gt; comes out as <b>. A name put in without escaping would lose its tags here and fail
    // the comparison.
    QTextDocument document;
    document.setHtml(label->text());
    return document.toPlainText();
}

// The button sits inside a holder widget in the cell, and findChild looks through that holder's
// descendants. The result is null when the cell has no widget or the holder has no button, so
// callers check it before use.
QToolButton* cell_button(QTableWidget* table, int row, int column) {
    QWidget* cell = table->cellWidget(row, column);
    return cell ? cell->findChild<QToolButton*>() : nullptr;
}

// Presses Enter in the next message box.
void press_enter_in_next_box() {
    // Must be called before the click that opens the box: the box is expected to run its own event
    // loop inside that click, and this timer is what gets to act meanwhile. It polls every 20 ms
    // until a message box is the active modal widget and visible.
    auto* timer = new QTimer(qApp);
    timer->setInterval(20);
    QObject::connect(timer, &QTimer::timeout, timer, [timer] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !box->isVisible()) return;
        // Stopped before the key press so that Return is sent once. The timer is deleted later
        // rather than at once because this code runs from its own timeout signal.
        timer->stop();
        timer->deleteLater();
        QTest::keyClick(box, Qt::Key_Return);
    });
    timer->start();
}

DeviceLogsSnapshot three_files() {
    return DeviceLogsSnapshot({{QStringLiteral("orvs_2024-05-01.log"), 512},
                               {QStringLiteral("orvs_2024-05-02.log"), 1536},
                               {QStringLiteral("orvs_2024-05-03.log"), 3 * 1048576}});
}

}  // namespace

// Qt Test runs the private slots as tests, and a slot ending in _data fills the table for the slot
// of the same name without the suffix. Every test builds its own dialog without a parent, so no
// widget state passes from one test to another.
class DeviceSettingsDialogTest : public QObject {
    Q_OBJECT

private slots:
    // The texts are matched by position with the list built in initial_values, so an entry added
    // or moved here needs the same change there. The dashes stand for device readings that were
    // not supplied.
    void initial_values_data() {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QStringList>("texts");
        QTest::newRow("ru") << "ru"
                            << QStringList{"Настройки устройства",
                                           "Статический IP",
                                           "Параметры IPv4",
                                           "Записать часовой пояс и время на устройство",
                                           "На устройстве: —",
                                           "RTC (/dev/rtc1): —",
                                           "Очистить",
                                           "Файл",
                                           "Размер",
                                           "Записать",
                                           "Отменить",
                                           "Проект на устройстве: —"};
        QTest::newRow("en") << "en"
                            << QStringList{"Device settings",
                                           "Static",
                                           "IPv4",
                                           "Set timezone and clock on device",
                                           "On device: —",
                                           "RTC (/dev/rtc1): —",
                                           "Clear all",
                                           "File",
                                           "Size",
                                           "Write",
                                           "Cancel",
                                           "Project on device: —"};
    }
    void initial_values() {
        QFETCH(QString, language);
        QFETCH(QStringList, texts);
        // Just the address and MAC are given, so the other values checked below are the dialog's
        // own defaults. The MAC is not a real one on purpose: the dialog shows it as it is, and
        // refuses it only when the user writes, as the invalid field test checks.
        DeviceNetworkSettingsArgs args;
        args.ip_address = QStringLiteral("10.0.0.5");
        args.mac_address = QStringLiteral("manualabc");
        DeviceNetworkSettingsDialog dialog(args, nullptr, language);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        // Same order as the texts column. The project label is read through shown_text because it
        // holds rich text; the other entries are compared as stored.
        const QStringList shown = {dialog.windowTitle(),
                                   dialog.static_radio()->text(),
                                   dialog.static_group()->title(),
                                   dialog.time_check()->text(),
                                   dialog.device_clock_label()->text(),
                                   dialog.rtc_label()->text(),
                                   dialog.clear_logs_button()->text(),
                                   dialog.logs_table()->horizontalHeaderItem(0)->text(),
                                   dialog.logs_table()->horizontalHeaderItem(1)->text(),
                                   dialog.write_button()->text(),
                                   dialog.cancel_button()->text(),
                                   shown_text(dialog.project_label())};
        QCOMPARE(shown, texts);
        QCOMPARE(dialog.size(), QSize(640, 760));
        QCOMPARE(dialog.layout()->contentsMargins(), QMargins(14, 14, 14, 14));
        QCOMPARE(dialog.layout()->spacing(), 12);
        QVERIFY(dialog.static_radio()->isChecked());
        QVERIFY(dialog.static_group()->isEnabled());
        QCOMPARE(dialog.iface_edit()->text(), QStringLiteral("eth0"));
        QCOMPARE(dialog.mac_edit()->text(), QStringLiteral("manualabc"));
        QCOMPARE(dialog.address_edit()->text(), QStringLiteral("10.0.0.5"));
        QCOMPARE(dialog.gateway_edit()->text(), QString());
        QCOMPARE(dialog.netmask_edit()->text(), QStringLiteral("255.255.255.0"));
        QCOMPARE(dialog.nameserver_edit()->text(), QString());
        QVERIFY(!dialog.time_check()->isChecked());
        QVERIFY(!dialog.timezone_combo()->isEditable());
        // The visible limit equals the number of zones, so the open list shows every zone without
        // scrolling. A zone added to the catalogue needs both numbers raised.
        QCOMPARE(dialog.timezone_combo()->maxVisibleItems(), 27);
        QCOMPARE(dialog.timezone_combo()->count(), 27);
        QCOMPARE(dialog.timezone_combo()->currentText(),
                 QStringLiteral("UTC−12:00 — International Date Line West"));
        QVERIFY(dialog.datetime_edit()->calendarPopup());
        QCOMPARE(dialog.datetime_edit()->displayFormat(), QStringLiteral("yyyy-MM-dd HH:mm:ss"));
        // Without a device date: the workstation's local time.
        const QDateTime local = QDateTime::currentDateTime();
        // QTime::secsTo ignores the date, so two readings on either side of midnight differ by
        // almost a day although they are seconds apart. The second condition lets that case
        // through; otherwise the two times must be less than 120 seconds apart.
        QVERIFY(qAbs(dialog.datetime_edit()->dateTime().time().secsTo(local.time())) < 120 ||
                dialog.datetime_edit()->date() != local.date());
        // These labels show text that comes from the device, so they must not be left to guess
        // whether it is markup. The next test feeds a tagged string through the same label.
        QCOMPARE(dialog.device_clock_label()->textFormat(), Qt::PlainText);
        QCOMPARE(dialog.rtc_label()->textFormat(), Qt::PlainText);
        // No deployed block count was given, so there is no known project to remove.
        QVERIFY(!dialog.remove_project_button()->isEnabled());
        QCOMPARE(dialog.remove_project_button()->size(), QSize(26, 26));
        QCOMPARE(dialog.remove_project_button()->iconSize(), QSize(18, 18));
        QVERIFY(dialog.remove_project_button()->autoRaise());
        QCOMPARE(dialog.remove_project_button()->cursor().shape(), Qt::PointingHandCursor);
        QCOMPARE(dialog.remove_project_button()->toolTip(),
                 language == "en" ? QStringLiteral("Remove project from device")
                                  : QStringLiteral("Удалить проект с устройства"));
        QTableWidget* table = dialog.logs_table();
        // Columns are file name, size, download button and delete button. The name takes the spare
        // width, the size fits its contents, and the two button columns are fixed at 36 pixels
        // around 26 pixel buttons.
        QCOMPARE(table->columnCount(), 4);
        QCOMPARE(table->rowCount(), 0);
        QCOMPARE(table->horizontalHeader()->sectionResizeMode(0), QHeaderView::Stretch);
        QCOMPARE(table->horizontalHeader()->sectionResizeMode(1), QHeaderView::ResizeToContents);
        QCOMPARE(table->columnWidth(2), 36);
        QCOMPARE(table->columnWidth(3), 36);
        QVERIFY(table->minimumHeight() >= 140);
        QVERIFY(!table->verticalHeader()->isVisible());
        QCOMPARE(table->verticalHeader()->defaultSectionSize(), 30);
        QCOMPARE(table->editTriggers(), QAbstractItemView::NoEditTriggers);
        QCOMPARE(table->selectionBehavior(), QAbstractItemView::SelectRows);
        QCOMPARE(table->selectionMode(), QAbstractItemView::SingleSelection);
        QVERIFY(!dialog.clear_logs_button()->isEnabled());
    }

    void device_readings_fill_the_fields() {
        DeviceNetworkSettingsArgs args = probe_args();
        args.from_device_rtc = QStringLiteral("<b>rtc</b>");
        DeviceNetworkSettingsDialog dialog(args, nullptr, "en");
        QCOMPARE(dialog.gateway_edit()->text(), QStringLiteral("10.0.0.1"));
        QCOMPARE(dialog.nameserver_edit()->text(), QStringLiteral("8.8.8.8"));
        QCOMPARE(dialog.device_clock_label()->text(),
                 QStringLiteral("On device: 2024-05-01 12:00:00 MSK"));
        // Device text stays literal.
        QCOMPARE(dialog.rtc_label()->text(), QStringLiteral("RTC (/dev/rtc1): <b>rtc</b>"));
        QCOMPARE(dialog.datetime_edit()->dateTime().toString("yyyy-MM-dd HH:mm:ss"),
                 QStringLiteral("2024-05-01 12:00:00"));
    }

    // Each row gives the zone the device reports, the id and label selected for it, the number of
    // list entries and the id written back. The written id is the selected one, which may differ
    // from what the device reported.
    void zone_list_data() {
        QTest::addColumn<QString>("device_zone");
        QTest::addColumn<QString>("selected_id");
        QTest::addColumn<QString>("selected_label");
        QTest::addColumn<int>("count");
        QTest::addColumn<QString>("written");
        QTest::newRow("catalogue id")
            << "Europe/Moscow"
            << "Europe/Moscow"
            << "UTC+03:00 (MSK, EAT) — Moscow Time (Moscow, Istanbul, Nairobi)" << 27
            << "Europe/Moscow";
        // Asia/Kolkata is UTC+05:30 and the list has no such entry, so the dialog settles on the
        // UTC+06:00 one. The spaces around the id check that it is trimmed before the lookup.
        QTest::newRow("half hour")
            << " Asia/Kolkata "
            << "Asia/Omsk"
            << "UTC+06:00 (OMSK) — Omsk Time (Astana, Omsk)" << 27 << "Asia/Omsk";
        QTest::newRow("utc") << "UTC"
                             << "Europe/London"
                             << "UTC±00:00 (GMT, WET) — Greenwich Mean Time (London, Lisbon)" << 27
                             << "Europe/London";
        // An id outside the catalogue is kept as an extra entry labelled with the id itself, hence
        // 28 entries instead of 27. Writing the time then leaves the device's zone unchanged
        // rather than replacing it with a catalogue zone.
        QTest::newRow("unknown id") << "Mars/Olympus_Mons"
                                    << "Mars/Olympus_Mons"
                                    << "Mars/Olympus_Mons" << 28 << "Mars/Olympus_Mons";
        // With no zone from the device, the UTC−12:00 entry is selected. Its id is Etc/GMT+12
        // because the Etc names use the opposite sign to the usual offset notation.
        QTest::newRow("none") << ""
                              << "Etc/GMT+12"
                              << "UTC−12:00 — International Date Line West" << 27 << "Etc/GMT+12";
    }
    void zone_list() {
        QFETCH(QString, device_zone);
        QFETCH(QString, selected_id);
        QFETCH(QString, selected_label);
        QFETCH(int, count);
        QFETCH(QString, written);
        DeviceNetworkSettingsArgs args = probe_args();
        args.from_device_timezone = device_zone;
        DeviceNetworkSettingsDialog dialog(args, nullptr, "ru");
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QCOMPARE(dialog.timezone_combo()->count(), count);
        QCOMPARE(dialog.timezone_combo()->currentData().toString(), selected_id);
        QCOMPARE(dialog.timezone_combo()->currentText(), selected_label);
        // While the time box is unticked there is nothing to write, whatever zone is selected.
        QVERIFY(!dialog.build_time_apply());
        // Clicks near the left edge, where the tick mark is. A check box reacts only over its mark
        // and text, so a click in the middle of a wide one could land on empty space.
        QTest::mouseClick(dialog.time_check(), Qt::LeftButton, {},
                          QPoint(8, dialog.time_check()->height() / 2));
        QVERIFY(dialog.time_check()->isChecked());
        const std::optional<DeviceTimeApply> apply = dialog.build_time_apply();
        QVERIFY(apply);
        QCOMPARE(QString::fromStdString(apply->timezone), written);
    }

    void untouched_clock_moves_on_and_a_changed_one_is_written_as_shown() {
        DeviceNetworkSettingsDialog dialog(probe_args(), nullptr, "en");
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        // Ticking the box must not count as editing the clock; the value still has to move on with
        // time after this.
        dialog.time_check()->setChecked(true);
        // Time itself is what is checked: the dialog stays open over a second of the clock.
        QTest::qWait(1100);
        // A set when_taken_at marks the value as a reading made at that moment, and
        // write_device_time adds the time passed since. An empty one means that the value is sent
        // as it stands.
        std::optional<DeviceTimeApply> apply = dialog.build_time_apply();
        QVERIFY(apply && apply->when_taken_at);
        // The fake runner records the commands in order and answers every one with code 0 and
        // empty output, so the write runs through to its end without a device.
        std::vector<std::string> commands;
        const RemoteCommandRunner runner = [&](const std::string& command) {
            commands.push_back(command);
            return RemoteCommandResult{0, {}, {}};
        };
        write_device_time(runner, apply->timezone, *apply, [](const std::string&) {});
        // The order matters to the next check: the command that sets the date is the fourth of the
        // five, at index 3.
        QCOMPARE(commands.size(), size_t(5));
        // Sent at least the second the dialog stayed open after the device's 12:00:00.
        const std::string sent = commands[3];
        // rfind with position 0 is a "starts with" test. Leaving the seconds open allows for a
        // slow run, up to 12:00:59, while the next check rules out the unmoved 12:00:00.
        QVERIFY2(sent.rfind("sudo date -s '2024-05-01 12:00:", 0) == 0, sent.c_str());
        QVERIFY2(sent != "sudo date -s '2024-05-01 12:00:00'", sent.c_str());

        // The user steps the year up: written as shown, with no clock of its own.
        dialog.datetime_edit()->setFocus();
        // The Up key changes the section the cursor is in, so the year must be selected first. The
        // expected 2025-05-01 12:00:00 also shows that the editor keeps the original time on
        // display while the dialog is open.
        dialog.datetime_edit()->setCurrentSection(QDateTimeEdit::YearSection);
        QTest::keyClick(dialog.datetime_edit(), Qt::Key_Up);
        apply = dialog.build_time_apply();
        QVERIFY(apply && !apply->when_taken_at);
        QCOMPARE(QString::fromStdString(format_device_datetime(apply->when)),
                 QStringLiteral("2025-05-01 12:00:00"));
    }

    // The device's clock as the probe read it moves on from that reading, however long the
    // dialog took to open (a read-back, a host-key question) and stayed open.
    void untouched_clock_moves_on_from_the_probe_data() {
        // The 3 and 40 second rows would fail if the count started when the dialog opened instead
        // of when the probe answered.
        QTest::addColumn<int>("probe_age_s");  // how long before the dialog the probe answered
        QTest::newRow("read as the dialog opens") << 0;
        QTest::newRow("read 3 s before") << 3;
        QTest::newRow("read 40 s before") << 40;
    }
    void untouched_clock_moves_on_from_the_probe() {
        QFETCH(int, probe_age_s);
        DeviceNetworkSettingsArgs args = probe_args();
        // The reading is dated back on the steady clock, which does not jump when the
        // workstation's own time is changed. With an age of 40, the device's 12:00:00 is taken as
        // 40 seconds old already.
        const auto read_at = std::chrono::steady_clock::now() - std::chrono::seconds(probe_age_s);
        args.from_device_datetime_read_at = read_at;
        DeviceNetworkSettingsDialog dialog(args, nullptr, "en");
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        dialog.time_check()->setChecked(true);
        const std::optional<DeviceTimeApply> apply = dialog.build_time_apply();
        QVERIFY(apply);
        std::string sent;
        // Keeps just the command that sets the date, so this test does not depend on how many
        // other commands the write sends or in what order.
        const RemoteCommandRunner runner = [&](const std::string& command) {
            if (command.rfind("sudo date -s ", 0) == 0) sent = command;
            return RemoteCommandResult{0, {}, {}};
        };
        // The write reads the clock somewhere between these two points. They give the lowest and
        // highest shift it may have applied, so the check needs no fixed tolerance for a slow
        // machine.
        const auto before = std::chrono::steady_clock::now();
        write_device_time(runner, apply->timezone, *apply, [](const std::string&) {});
        const auto after = std::chrono::steady_clock::now();
        // 12:00:00 on the device when read: the time since then, within the second it shows.
        const QDateTime probed(QDate(2024, 5, 1), QTime(12, 0, 0), Qt::UTC);
        // Splits the command at its single quotes and takes the part between the first two, which
        // is the date and time sent.
        QDateTime written = QDateTime::fromString(QString::fromStdString(sent).section('\'', 1, 1),
                                                  QStringLiteral("yyyy-MM-dd HH:mm:ss"));
        // Relabels the parsed value as UTC without shifting its digits. Both ends are then in UTC,
        // so a daylight saving change on the workstation cannot alter the difference.
        written.setTimeSpec(Qt::UTC);
        const auto seconds_since = [&](std::chrono::steady_clock::time_point at) {
            return std::chrono::duration_cast<std::chrono::seconds>(at - read_at).count();
        };
        // With an age of 40 and a write 0.3 seconds after read_at plus 40, both bounds truncate to
        // 40 and the command must carry 12:00:40. If a second boundary falls between before and
        // after, either second passes.
        const qint64 moved = probed.secsTo(written);
        QVERIFY2(moved >= seconds_since(before) && moved <= seconds_since(after),
                 qPrintable(QString::fromStdString(sent)));
    }

    // Switching to DHCP disables the static group but must not clear or reset it: an edited
    // address has to survive the trip to DHCP and back.
    void static_group_follows_the_radio_buttons_and_keeps_its_values() {
        DeviceNetworkSettingsDialog dialog(probe_args(), nullptr, "en");
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        dialog.address_edit()->setText(QStringLiteral("10.0.0.9"));
        QTest::mouseClick(dialog.dhcp_radio(), Qt::LeftButton, {},
                          QPoint(8, dialog.dhcp_radio()->height() / 2));
        QVERIFY(dialog.dhcp_radio()->isChecked());
        QVERIFY(!dialog.static_group()->isEnabled());
        QCOMPARE(dialog.address_edit()->text(), QStringLiteral("10.0.0.9"));
        QTest::mouseClick(dialog.static_radio(), Qt::LeftButton, {},
                          QPoint(8, dialog.static_radio()->height() / 2));
        QVERIFY(dialog.static_group()->isEnabled());
        QCOMPARE(dialog.address_edit()->text(), QStringLiteral("10.0.0.9"));
    }

    // Each row spoils one field and leaves the rest valid, so the message shown belongs to that
    // field's check. The field number is an index into the edits array of the test; 6 has no line
    // edit and is handled apart.
    void invalid_field_keeps_the_dialog_open_data() {
        QTest::addColumn<QString>("language");
        QTest::addColumn<int>("field");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("message");
        // Fields: 0 interface, 1 MAC, 2 address, 3 gateway, 4 netmask, 5 name server, 6 zone.
        QTest::newRow("interface") << "ru" << 0 << "1eth"
                                   << "Некорректное имя интерфейса (например eth0).";
        QTest::newRow("manual key") << "en" << 1 << "manual3f2a9c0d"
                                    << "The MAC must be six octets, for example 3e:47:74:c2:f9:d9";
        QTest::newRow("manual key ru") << "ru" << 1 << "manual3f2a9c0d"
                                       << "MAC должен быть в виде шести октетов, например "
                                          "3e:47:74:c2:f9:d9";
        // An address of spaces alone is treated as missing, with the same kind of message as an
        // empty gateway or netmask, not as a malformed address.
        QTest::newRow("address") << "ru" << 2 << "  "
                                 << "Укажите IP-адрес.";
        // The address goes into a line of the interfaces text, so a line feed inside it would
        // start a second line there. It must be refused with a message of its own, not cut or
        // written.
        QTest::newRow("address line feed")
            << "ru" << 2 << "10.0.0.5\npre-up touch /x"
            << "Некорректный адрес: недопустимый управляющий символ.";
        QTest::newRow("gateway") << "en" << 3 << ""
                                 << "Enter the gateway.";
        QTest::newRow("gateway ru") << "ru" << 3 << ""
                                    << "Укажите шлюз.";
        QTest::newRow("netmask") << "ru" << 4 << ""
                                 << "Укажите маску сети.";
        // A bare number is read as a prefix length, and for IPv4 that ends at 32, so 33 is the
        // first value out of range.
        QTest::newRow("netmask 33") << "ru" << 4 << "33"
                                    << "Некорректная маска сети: 33";
        QTest::newRow("name server") << "ru" << 5 << ""
                                     << "Укажите DNS (nameserver).";
        // The dialog lists and selects an unknown zone the device reports, as zone_list shows. The
        // malformed id is therefore turned down only when the user writes.
        QTest::newRow("zone") << "en" << 6 << "Europe//Paris"
                              << "Select a timezone from the list (e.g. UTC+03:00 Moscow Time).";
        QTest::newRow("zone ru")
            << "ru" << 6 << "Europe//Paris"
            << "Выберите часовой пояс из списка (например, «UTC+03:00 Moscow Time»).";
    }
    void invalid_field_keeps_the_dialog_open() {
        QFETCH(QString, language);
        QFETCH(int, field);
        QFETCH(QString, value);
        QFETCH(QString, message);
        DeviceNetworkSettingsArgs args = probe_args();
        // The zone list is not editable, so a bad zone can get in only as the device's reading,
        // before the dialog is built.
        if (field == 6) args.from_device_timezone = value;
        DeviceNetworkSettingsDialog dialog(args, nullptr, language);
        QLineEdit* edits[] = {dialog.iface_edit(),   dialog.mac_edit(),
                              dialog.address_edit(), dialog.gateway_edit(),
                              dialog.netmask_edit(), dialog.nameserver_edit()};
        if (field < 6) edits[field]->setText(value);
        // Ticked in every row because the zone matters only when the time is to be written;
        // without it the zone rows would have nothing to refuse.
        dialog.time_check()->setChecked(true);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QStringList before;
        for (QLineEdit* edit : edits) before << edit->text();
        // Armed before the click, because the message box holds the click until it is answered.
        const auto answer = orvs_test::answer_next_modal(QMessageBox::Ok);
        QTest::mouseClick(dialog.write_button(), Qt::LeftButton);
        QTRY_VERIFY(answer->answered);
        QCOMPARE(answer->window_title, language == "en" ? QStringLiteral("Device settings")
                                                        : QStringLiteral("Настройки устройства"));
        QCOMPARE(answer->text, message);
        QVERIFY(dialog.isVisible());
        // Rejected is also the result of a dialog that has not finished, so it shows only that
        // nothing was accepted. The visibility check above is what proves the dialog stayed open.
        QCOMPARE(dialog.result(), int(QDialog::Rejected));
        QStringList after;
        for (QLineEdit* edit : edits) after << edit->text();
        QCOMPARE(after, before);
    }

    void valid_accepts_give_the_texts_for_static_and_dhcp() {
        DeviceNetworkSettingsDialog dialog(probe_args(), nullptr, "en");
        // The quotes are typed as part of the value. They are kept in the interfaces text but
        // removed for resolv.conf, where the line must read nameserver 8.8.8.8.
        dialog.nameserver_edit()->setText(QStringLiteral("\"8.8.8.8\""));
        dialog.time_check()->setChecked(true);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QTest::mouseClick(dialog.write_button(), Qt::LeftButton);
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QVERIFY(dialog.build_interfaces_text().contains("dns-nameserver \"8.8.8.8\"\n"));
        QVERIFY(dialog.build_interfaces_text().contains("address 10.0.0.5\n"));
        QCOMPARE(dialog.build_resolv_conf_text(),
                 std::optional<QString>("# Generated by NetworkManager\nnameserver 8.8.8.8\n"));
        QVERIFY(dialog.build_time_apply());
        QCOMPARE(QString::fromStdString(dialog.build_time_apply()->timezone),
                 QStringLiteral("Europe/Moscow"));
        QCOMPARE(dialog.sync_ip_if_static(), std::optional<QString>("10.0.0.5"));
        QCOMPARE(dialog.sync_mac(), QStringLiteral("aa:bb:cc:dd:ee:01"));

        // An empty address is an error in static mode but must not block DHCP, which does not use
        // it. The MAC is still checked and rewritten: AA-BB-CC-DD-EE-02 becomes aa:bb:cc:dd:ee:02.
        DeviceNetworkSettingsDialog dhcp(probe_args(), nullptr, "en");
        dhcp.dhcp_radio()->setChecked(true);
        dhcp.address_edit()->setText(QString());
        dhcp.mac_edit()->setText(QStringLiteral("AA-BB-CC-DD-EE-02"));
        dhcp.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dhcp));
        QTest::mouseClick(dhcp.write_button(), Qt::LeftButton);
        QCOMPARE(dhcp.result(), int(QDialog::Accepted));
        QCOMPARE(dhcp.build_interfaces_text(),
                 QStringLiteral("auto lo\niface lo inet loopback\n\nauto eth0\niface eth0 inet "
                                "dhcp\nhwaddress ether aa:bb:cc:dd:ee:02\n"));
        // DHCP leaves the resolver text and the address to sync empty, so a caller has to test
        // these optionals before using them. The time result is empty for another reason: its box
        // was not ticked in this dialog.
        QVERIFY(!dhcp.build_resolv_conf_text());
        QVERIFY(!dhcp.sync_ip_if_static());
        QVERIFY(!dhcp.build_time_apply());
    }

    void project_line_data() {
        QTest::addColumn<QString>("language");
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("name");    // 0 none, 1 blank, 2 the markup name
        QTest::addColumn<int>("device");  // 0 none, 1 equal pairs, 2 other pairs
        QTest::addColumn<bool>("workspace");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<bool>("enabled");
        // Holds tags, an ampersand and both kinds of quotes, the characters that rich text would
        // interpret. The user must see them unchanged.
        const QString markup = "<b>Boiler</b> & \"Pump\" 'A'";
        // A count of -1 means that no project is known. It wins over the name and the matching
        // pairs given in the same row: the line shows a dash and the remove button is off.
        QTest::newRow("none known")
            << "en" << -1 << 2 << 1 << true << "Project on device: —" << false;
        // A blank name and an absent one are different cases: blank shows as Untitled, absent as a
        // note that the name is unavailable. With no open project to compare, neither line gets a
        // matching note.
        QTest::newRow("blank name")
            << "en" << 3 << 1 << 0 << false << "Project on device: Untitled" << true;
        QTest::newRow("no name") << "ru" << 3 << 0 << 0 << false
                                 << "Проект на устройстве: Название недоступно" << true;
        QTest::newRow("markup") << "en" << 3 << 2 << 0 << false << "Project on device: " + markup
                                << true;
        QTest::newRow("matching") << "en" << 3 << 2 << 1 << true
                                  << "Project on device: " + markup + " — matches open project"
                                  << true;
        QTest::newRow("not matching")
            << "ru" << 3 << 2 << 2 << true
            << "Проект на устройстве: " + markup + " — не совпадает с открытым проектом" << true;
        QTest::newRow("no comparison")
            << "en" << 3 << 2 << 0 << true
            << "Project on device: " + markup + " — comparison unavailable" << true;
    }
    void project_line() {
        QFETCH(QString, language);
        QFETCH(int, count);
        QFETCH(int, name);
        QFETCH(int, device);
        QFETCH(bool, workspace);
        QFETCH(QString, shown);
        QFETCH(bool, enabled);
        const IdTitlePairs pairs = {{"1", "Pump"}, {"2", "Valve"}};
        // Differs from the other list in one title only, so equal ids and an equal length are not
        // enough for a match. The count of 3 used in the rows differs from both lists' length and
        // plays no part in the comparison.
        const IdTitlePairs other = {{"1", "Pump"}, {"2", "Valve 2"}};
        DeviceNetworkSettingsArgs args = probe_args();
        // The dialog starts with a project already known, so the later call has to replace an
        // existing line and button state, not just fill empty ones.
        args.deployed_block_count = 3;
        args.deployed_project_name = QStringLiteral("first");
        DeviceNetworkSettingsDialog dialog(args, nullptr, language);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        const QString caption = language == "en" ? QStringLiteral("Project on device")
                                                 : QStringLiteral("Проект на устройстве");
        QCOMPARE(shown_text(dialog.project_label()), caption + QStringLiteral(": first"));
        std::optional<QString> name_value;
        if (name == 1) name_value = QStringLiteral("   ");
        if (name == 2) name_value = QStringLiteral("<b>Boiler</b> & \"Pump\" 'A'");
        std::optional<IdTitlePairs> device_pairs;
        if (device == 1) device_pairs = pairs;
        if (device == 2) device_pairs = other;
        dialog.set_deployed_project_info(count, name_value, device_pairs,
                                         workspace ? std::optional(pairs) : std::nullopt);
        QCOMPARE(shown_text(dialog.project_label()), shown);
        QCOMPARE(dialog.remove_project_button()->isEnabled(), enabled);
        // Looks at the label's source, not its rendered text: the quotes in the name must be
        // stored escaped, so the raw form may not appear. It holds trivially in rows without the
        // markup name.
        QVERIFY(!dialog.project_label()->text().contains("\"Pump\""));
        if (enabled) {
            QSignalSpy removed(&dialog,
                               &DeviceNetworkSettingsDialog::remove_deployed_project_requested);
            QTest::mouseClick(dialog.remove_project_button(), Qt::LeftButton);
            QCOMPARE(removed.count(), 1);
        }
    }

    // One dialog goes through the states in turn, so each step also checks that nothing is left
    // over from the one before: rows, total or the state of the clear button.
    void log_list_states() {
        DeviceNetworkSettingsDialog dialog(probe_args(), nullptr, "en");
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        dialog.set_device_logs_loading();
        QCOMPARE(dialog.logs_total_label()->text(), QStringLiteral("Loading log files…"));
        QVERIFY(!dialog.clear_logs_button()->isEnabled());

        dialog.set_device_logs(three_files(), std::nullopt);
        QCOMPARE(shown_text(dialog.logs_total_label()), QStringLiteral("Total size: 3.00 MB"));
        QTableWidget* table = dialog.logs_table();
        QCOMPARE(table->rowCount(), 3);
        QCOMPARE(table->item(0, 0)->text(), QStringLiteral("orvs_2024-05-01.log"));
        QCOMPARE(table->item(0, 1)->text(), QStringLiteral("512 B"));
        QCOMPARE(table->item(1, 1)->text(), QStringLiteral("1.5 KB"));
        QCOMPARE(table->item(2, 1)->text(), QStringLiteral("3.00 MB"));
        // Alignment is a set of flags and may include a vertical part, so the right-align bit is
        // tested instead of comparing the whole value.
        QVERIFY(table->item(1, 1)->textAlignment() & Qt::AlignRight);
        QVERIFY(dialog.clear_logs_button()->isEnabled());
        // The two buttons are taken from different rows, so the names in the signals show that
        // each button is tied to the file of its own row.
        QToolButton* download = cell_button(table, 1, 2);
        QToolButton* remove = cell_button(table, 2, 3);
        QVERIFY(download && remove);
        QCOMPARE(download->toolTip(), QStringLiteral("Download log file"));
        QCOMPARE(remove->toolTip(), QStringLiteral("Delete log file"));
        QCOMPARE(download->size(), QSize(26, 26));
        QCOMPARE(download->iconSize(), QSize(18, 18));
        QVERIFY(download->autoRaise());
        QCOMPARE(download->cursor().shape(), Qt::PointingHandCursor);
        QVERIFY(download->styleSheet().contains("rgba(255,255,255,30)"));
        QSignalSpy downloads(&dialog, &DeviceNetworkSettingsDialog::log_download_requested);
        QSignalSpy deletes(&dialog, &DeviceNetworkSettingsDialog::log_delete_requested);
        QTest::mouseClick(download, Qt::LeftButton);
        QTest::mouseClick(remove, Qt::LeftButton);
        QCOMPARE(downloads.count(), 1);
        QCOMPARE(downloads.at(0).at(0).toString(), QStringLiteral("orvs_2024-05-02.log"));
        QCOMPARE(deletes.count(), 1);
        QCOMPARE(deletes.at(0).at(0).toString(), QStringLiteral("orvs_2024-05-03.log"));

        // No snapshot but an error text: the reason is shown with its angle brackets intact, and
        // the old rows go. The download and remove pointers belonged to those rows and must not be
        // used from here on.
        dialog.set_device_logs(std::nullopt, QStringLiteral("SshTimeout: <no answer>"));
        QCOMPARE(shown_text(dialog.logs_total_label()),
                 QStringLiteral("Log files unavailable: SshTimeout: <no answer>"));
        QCOMPARE(table->rowCount(), 0);
        QVERIFY(!dialog.clear_logs_button()->isEnabled());

        // An empty snapshot is a successful answer with no files, unlike the missing one above. It
        // shows a total of 0 B, and there is nothing to clear.
        dialog.set_device_logs(DeviceLogsSnapshot(), std::nullopt);
        QCOMPARE(shown_text(dialog.logs_total_label()), QStringLiteral("Total size: 0 B"));
        QVERIFY(!dialog.clear_logs_button()->isEnabled());

        QList<DeviceLogFile> many;
        // Names are padded with zeros to four digits, f0000.log to f0999.log, so name order and
        // number order agree. The last row is checked to show that the list is not cut short.
        for (int i = 0; i < 1000; ++i)
            many.push_back({QStringLiteral("f%1.log").arg(i, 4, 10, QChar('0')), i});
        dialog.set_device_logs(DeviceLogsSnapshot(many), std::nullopt);
        QCOMPARE(table->rowCount(), 1000);
        QCOMPARE(table->item(999, 0)->text(), QStringLiteral("f0999.log"));
    }

    void clear_all_asks_with_no_as_the_default() {
        DeviceNetworkSettingsDialog dialog(probe_args(), nullptr, "ru");
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        dialog.set_device_logs(three_files(), std::nullopt);
        QSignalSpy cleared(&dialog, &DeviceNetworkSettingsDialog::logs_clear_requested);

        auto no = orvs_test::answer_next_modal(QMessageBox::No);
        QTest::mouseClick(dialog.clear_logs_button(), Qt::LeftButton);
        QTRY_VERIFY(no->answered);
        QCOMPARE(no->window_title, QStringLiteral("Очистка лог-файлов"));
        QCOMPARE(no->text, QStringLiteral("Удалить все лог-файлы на устройстве?"));
        QCOMPARE(no->button_text, QStringLiteral("Нет"));
        QCOMPARE(cleared.count(), 0);

        // Return presses the box's default button. The count staying at 0 therefore shows that the
        // default is not Yes, so a hasty Enter deletes nothing.
        press_enter_in_next_box();
        QTest::mouseClick(dialog.clear_logs_button(), Qt::LeftButton);
        QCOMPARE(cleared.count(), 0);

        auto yes = orvs_test::answer_next_modal(QMessageBox::Yes);
        QTest::mouseClick(dialog.clear_logs_button(), Qt::LeftButton);
        QTRY_VERIFY(yes->answered);
        // The spy has watched all three clicks, so a count of 1 means that only the confirmed one
        // sent the request.
        QCOMPARE(cleared.count(), 1);
    }

    // The table follows the busy flag alone. The clear button needs more: files in the list, no
    // loading and no busy operation, so it is on in just one of the five rows.
    void busy_rules_data() {
        QTest::addColumn<int>("files");
        QTest::addColumn<bool>("loading");
        QTest::addColumn<bool>("busy");
        QTest::addColumn<bool>("table_enabled");
        QTest::addColumn<bool>("clear_enabled");
        QTest::newRow("files, busy") << 3 << false << true << false << false;
        QTest::newRow("files, free") << 3 << false << false << true << true;
        QTest::newRow("empty, free") << 0 << false << false << true << false;
        QTest::newRow("empty, busy") << 0 << false << true << false << false;
        QTest::newRow("loading, busy then free") << 3 << true << false << true << false;
    }
    void busy_rules() {
        QFETCH(int, files);
        QFETCH(bool, loading);
        QFETCH(bool, busy);
        QFETCH(bool, table_enabled);
        QFETCH(bool, clear_enabled);
        DeviceNetworkSettingsDialog dialog(probe_args(), nullptr, "en");
        dialog.set_device_logs(files ? three_files() : DeviceLogsSnapshot(), std::nullopt);
        // Loading starts while three files are already listed, then a busy spell begins and ends.
        // The end of that spell must not turn the clear button back on, because the new list has
        // not arrived yet.
        if (loading) {
            dialog.set_device_logs_loading();
            dialog.set_logs_busy(true);
        }
        dialog.set_logs_busy(busy);
        QCOMPARE(dialog.logs_table()->isEnabled(), table_enabled);
        QCOMPARE(dialog.clear_logs_button()->isEnabled(), clear_enabled);
    }
};

// Supplies main with the application object that widgets need. The generated moc source is
// included below it because the class is declared in this source file, not in a header, and its
// definition must come first.
QTEST_MAIN(DeviceSettingsDialogTest)
#include "test_device_settings_dialog.moc"
