// Shots of the device dialogs: adding a device by hand, the properties of a row added by hand
// (its manual key), and the confirmation before an upload.

#include <QLineEdit>

#include "gallery.hpp"
#include "ui/device_dialogs.hpp"

namespace gallery {
namespace {

// Three device dialogs are filled with fixed sample data and photographed once per language, six
// shots in all. A shot's closure constructs its dialog on the stack, hands it to grab_dialog,
// which shows, grabs and closes it, and returns the image. The colours below are what the probes
// expect at fixed points, so a change in a dialog's layout can move a probe off its target.
const QColor DIALOG_BACKGROUND(0x1B, 0x1D, 0x22);
const QColor FIELD_BACKGROUND(0x1F, 0x1F, 0x1F);
const QColor BUTTON_BACKGROUND(0x2F, 0x33, 0x3A);
const QString MANUAL_KEY = QStringLiteral("manual3f2a9c0d1b7e4a5c8d6f0e1a2b3c4d5e");

// Both sides are wrapped so that the text is compared and not the addresses of two char pointers.
bool english(const char* language) { return QLatin1String(language) == QLatin1String("en"); }

// The size passed on is the one the dialog has before it is shown, so the picture follows the
// dialog's own layout. Closing comes after the grab, and the caller's stack still owns the dialog.
QImage grab_dialog(QDialog& dialog) {
    const QImage image = grab_shown(dialog, dialog.size());
    dialog.close();
    return image;
}

QImage add_device(const char* language) {
    orvs::AddDeviceDialog dialog(nullptr, QString::fromLatin1(language),
                                 QStringLiteral("kqzwmrtp"));
    // Typed in through the dialog's own edits, since the constructor is given no name or address
    // for the new device.
    dialog.name_edit()->setText(english(language) ? QStringLiteral("Boiler room")
                                                  : QStringLiteral("Котельная"));
    dialog.ip_edit()->setText(QStringLiteral("192.168.1.40"));
    return grab_dialog(dialog);
}

QImage device_properties(const char* language) {
    orvs::DevicePropertiesDialog dialog(
        english(language) ? QStringLiteral("Pump station") : QStringLiteral("Насосная"),
        QStringLiteral("192.168.1.41"), MANUAL_KEY, QStringLiteral("root"),
        QStringLiteral("kqzwmrtp"), nullptr, QString::fromLatin1(language));
    return grab_dialog(dialog);
}

// The controller title carries bold tags on purpose of the picture: it shows whether the dialog
// prints them as they are or renders them as rich text.
QImage deploy_confirm(const char* language) {
    const bool en = english(language);
    orvs::DeviceDeployConfirmDialog dialog(
        nullptr, QString::fromLatin1(language),
        en ? QStringLiteral("Boiler room") : QStringLiteral("Котельная"),
        QStringLiteral("/home/operator/projects/boiler_room.lorv"), 42,
        en ? QStringLiteral("Controller <b>1</b>") : QStringLiteral("Контроллер <b>1</b>"),
        QStringLiteral("192.168.1.40"), QStringLiteral("aa:bb:cc:dd:ee:01"));
    return grab_dialog(dialog);
}

}  // namespace

std::vector<Shot> device_dialog_shots() {
    const PixelProbe corner{QPoint(2, 2), DIALOG_BACKGROUND, QStringLiteral("dialog background"),
                            2};
    // The IP field's right end, the name field's right end, the upload button left of its text.
    const PixelProbe ip_field{QPoint(400, 125), FIELD_BACKGROUND, QStringLiteral("IP field"), 2};
    const PixelProbe name_field{QPoint(400, 33), FIELD_BACKGROUND, QStringLiteral("name field"), 2};
    std::vector<Shot> shots;
    for (const char* language : {"ru", "en"}) {
        const bool en = english(language);
        const QString suffix = QStringLiteral("_%1.png").arg(QLatin1String(language));
        // The button sits at a different height in each language: y is 315 in English and 331, 16
        // pixels lower, in Russian.
        const PixelProbe upload{QPoint(276, en ? 315 : 331), BUTTON_BACKGROUND,
                                QStringLiteral("upload button"), 2};
        // The closure copies the language pointer, which points to a string literal and so stays
        // valid after the loop and this function have ended.
        shots.push_back({QStringLiteral("dialog_add_device") + suffix,
                         [language] { return add_device(language); },
                         {corner, ip_field}});
        shots.push_back({QStringLiteral("dialog_device_properties") + suffix,
                         [language] { return device_properties(language); },
                         {corner, name_field}});
        shots.push_back({QStringLiteral("dialog_deploy_confirm") + suffix,
                         [language] { return deploy_confirm(language); },
                         {corner, upload}});
    }
    return shots;
}

}  // namespace gallery
