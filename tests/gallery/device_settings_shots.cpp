// Shots of the device settings dialog: a static set-up with three log files and a matching
// project in both languages, a DHCP set-up, the log list loading, and a log list that failed.

#include <QCheckBox>
#include <QRadioButton>

#include "gallery.hpp"
#include "ui/device_settings_dialog.hpp"

namespace gallery {
namespace {

// The device settings dialog is built from one set of sample arguments and then brought into one
// of four states before it is grabbed. shot_args supplies the data, settings applies the Variant
// and takes the picture, and device_settings_shots chooses which pairs of variant and language are
// worth a file. The dialog gets its log list only through its setters, so no device is asked.
const QColor DIALOG_BACKGROUND(0x1B, 0x1D, 0x22);

// Full is shot in both languages and the other three in one language each, five files in all.
enum class Variant { Full, Dhcp, Loading, LogsError };

orvs::DeviceNetworkSettingsArgs shot_args(bool en) {
    orvs::DeviceNetworkSettingsArgs args;
    args.ip_address = QStringLiteral("192.168.1.40");
    args.mac_address = QStringLiteral("3e:47:74:c2:f9:d9");
    args.from_device_gateway = QStringLiteral("192.168.1.1");
    args.from_device_nameserver = QStringLiteral("192.168.1.1");
    args.from_device_timezone = QStringLiteral("Europe/Moscow");
    args.from_device_datetime = QStringLiteral("2024-05-01 12:00:00 MSK");
    args.from_device_rtc = QStringLiteral("2024-05-01 09:00:00.000000+00:00");
    args.deployed_block_count = 42;
    args.deployed_project_name = en ? QStringLiteral("Boiler room") : QStringLiteral("Котельная");
    // The same pairs serve as the device's blocks and the workspace's blocks, so the dialog
    // compares two equal lists and shows a matching project. Changing only one of them would
    // change what the picture is about.
    const orvs::IdTitlePairs pairs = {{"1", "Pump"}, {"2", "Valve"}};
    args.device_id_title_sorted = pairs;
    args.workspace_id_title_sorted = pairs;
    return args;
}

QImage settings(const char* language, Variant variant) {
    const bool en = QLatin1String(language) == QLatin1String("en");
    orvs::DeviceNetworkSettingsDialog dialog(shot_args(en), nullptr, QString::fromLatin1(language));
    // The state is applied before the grab, and dialog.size() is read after it, so a change of
    // size caused by a variant is in the picture.
    switch (variant) {
        case Variant::Full:
            dialog.time_check()->setChecked(true);
            // The sizes span three magnitudes: 734 is below 1024, 18432 is 18 x 1024, and 1258291
            // is about 1.2 x 1024 x 1024.
            dialog.set_device_logs(
                orvs::DeviceLogsSnapshot({{QStringLiteral("orvs_2024-04-29.log"), 18432},
                                          {QStringLiteral("orvs_2024-04-30.log"), 1258291},
                                          {QStringLiteral("orvs_2024-05-01.log"), 734}}),
                std::nullopt);
            break;
        case Variant::Dhcp:
            dialog.dhcp_radio()->setChecked(true);
            // An empty snapshot says that the list arrived and holds no files, unlike the nullopt
            // of LogsError, where no list arrived.
            dialog.set_device_logs(orvs::DeviceLogsSnapshot(), std::nullopt);
            break;
        case Variant::Loading:
            dialog.set_device_logs_loading();
            break;
        case Variant::LogsError:
            // A failure is passed as no snapshot plus a text, the reverse of the other two calls,
            // which give a snapshot and no text.
            dialog.set_device_logs(
                std::nullopt, QStringLiteral("no connection to 192.168.1.40 port 22 within 10 s"));
            break;
    }
    const QImage image = grab_shown(dialog, dialog.size());
    dialog.close();
    return image;
}

}  // namespace

std::vector<Shot> device_settings_shots() {
    const PixelProbe corner{QPoint(2, 2), DIALOG_BACKGROUND, QStringLiteral("dialog background"),
                            2};
    std::vector<Shot> shots;
    for (const char* language : {"ru", "en"}) {
        // Passing the char pointer straight to arg() works because the language codes are plain
        // ASCII.
        shots.push_back({QStringLiteral("dialog_device_settings_%1.png").arg(language),
                         [language] { return settings(language, Variant::Full); },
                         {corner},
                         {},
                         true});
    }
    shots.push_back({QStringLiteral("dialog_device_settings_dhcp_en.png"),
                     [] { return settings("en", Variant::Dhcp); },
                     {corner},
                     {},
                     true});
    shots.push_back({QStringLiteral("dialog_device_settings_loading_ru.png"),
                     [] { return settings("ru", Variant::Loading); },
                     {corner}});
    shots.push_back({QStringLiteral("dialog_device_settings_logs_error_en.png"),
                     [] { return settings("en", Variant::LogsError); },
                     {corner}});
    return shots;
}

}  // namespace gallery
