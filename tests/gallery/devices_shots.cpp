// Shots of the devices tab: a list with online, offline and manual rows and one row selected, the
// same list with a row busy, the empty list, and the two online dots alone.

#include <QLabel>
#include <memory>

#include "gallery.hpp"
#include "models/json_reader.hpp"
#include "ui/devices_panel.hpp"

namespace gallery {
namespace {

constexpr QSize PANEL_SIZE(440, 260);

// The gallery's panels keep their passwords in memory.
struct MemoryStoreForShots {
    MemoryStoreForShots() {
        orvs::DevicesPanel::set_credential_store_factory(
            [] { return std::make_unique<orvs::MemoryCredentialStore>(); });
    }
    ~MemoryStoreForShots() { orvs::DevicesPanel::set_credential_store_factory({}); }
};

const char* const LISTED_DEVICES = R"([
  {"row_id": "5d0c7f7e-8a1b-4c1e-9e55-2f1b8c6a0001", "mac_key": "b8:27:eb:4f:10:a2",
   "device_name": "Boiler room", "ip_address": "192.168.1.40", "ssh_login": "root",
   "deployed_block_count": 12},
  {"row_id": "5d0c7f7e-8a1b-4c1e-9e55-2f1b8c6a0002", "mac_key": "b8:27:eb:4f:10:a3",
   "device_name": "Conference hall", "ip_address": "192.168.1.41", "ssh_login": "root",
   "deployed_block_count": -1},
  {"row_id": "5d0c7f7e-8a1b-4c1e-9e55-2f1b8c6a0003", "mac_key": "",
   "device_name": "Насосная", "ip_address": "192.168.1.57", "ssh_login": "pi",
   "deployed_block_count": -1}
])";

// The list with one row selected; with `busy`, the first row, whose device an operation works on
// (its upload button is the busy mark). `size`: the panel's, by default the gallery's; the right
// dock's default width gives a narrower one.
QImage devices_list(const char* language, bool busy, QSize size = PANEL_SIZE) {
    MemoryStoreForShots store;
    orvs::DevicesPanel panel([language] { return std::string(language); });
    panel.set_language(language);
    panel.load_devices_from_settings(orvs::py::json_loads(LISTED_DEVICES));
    panel.apply_probe_results({{QStringLiteral("192.168.1.40"), true}});
    const QString row = busy ? QStringLiteral("5d0c7f7e-8a1b-4c1e-9e55-2f1b8c6a0001")
                             : QStringLiteral("5d0c7f7e-8a1b-4c1e-9e55-2f1b8c6a0002");
    panel.set_selected_device_row_id(row);
    if (busy) {
        panel.set_device_busy(
            row, QString::fromUtf8(std::string(language) == "en" ? "Uploading the project…"
                                                                 : "Идёт загрузка проекта."));
    }
    return grab_shown(panel, size);
}

QImage devices_empty(const char* language) {
    MemoryStoreForShots store;
    orvs::DevicesPanel panel([language] { return std::string(language); });
    panel.set_language(language);
    return grab_shown(panel, PANEL_SIZE);
}

QImage dot_alone(bool online) {
    MemoryStoreForShots store;
    orvs::DevicesPanel panel([] { return std::string("en"); });
    panel.load_devices_from_settings(orvs::py::json_loads(
        R"([{"row_id": "dot", "mac_key": "b8:27:eb:00:00:01", "ip_address": "10.0.0.1"}])"));
    panel.apply_probe_results({{QStringLiteral("10.0.0.1"), online}});
    grab_shown(panel, PANEL_SIZE);
    // Without the window background a grab would fill: the round dot on transparent.
    QLabel* dot = panel.dot_at(0);
    QImage image(dot->size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    dot->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

}  // namespace

std::vector<Shot> devices_shots() {
    std::vector<Shot> shots;
    for (const char* language : {"ru", "en"}) {
        const QString suffix = QString::fromLatin1(language) + QStringLiteral(".png");
        // A device the user named.
        shots.push_back({QStringLiteral("devices_list_") + suffix,
                         [language] { return devices_list(language, false); },
                         {},
                         {"Насосная"}});
        // As wide as the Devices tab of the right dock at its default 380 pixels.
        shots.push_back({QStringLiteral("devices_list_dock_width_") + suffix,
                         [language] { return devices_list(language, false, QSize(364, 200)); },
                         {},
                         {"Насосная"}});
        shots.push_back({QStringLiteral("devices_busy_row_") + suffix,
                         [language] { return devices_list(language, true); },
                         {},
                         {"Насосная"}});
        shots.push_back({QStringLiteral("devices_empty_") + suffix,
                         [language] { return devices_empty(language); },
                         {}});
    }
    shots.push_back({QStringLiteral("devices_dot_online.png"),
                     [] { return dot_alone(true); },
                     {{QPoint(5, 5), QColor(0x22, 0xc5, 0x5e), QStringLiteral("green dot"), 0}}});
    shots.push_back({QStringLiteral("devices_dot_offline.png"),
                     [] { return dot_alone(false); },
                     {{QPoint(5, 5), QColor(0xef, 0x44, 0x44), QStringLiteral("red dot"), 0}}});
    return shots;
}

}  // namespace gallery
