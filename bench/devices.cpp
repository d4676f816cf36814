// The devices tab shown at its dock size: 1,000 discovery replies merged into 200 rows (the
// table rebuilt on the next turn included), loading 200 stored rows with their passwords from a
// store in memory, and a probe result for 200 rows restyling the dots in place.

#include <QApplication>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench_support_qt.hpp"
#include "ui/devices_panel.hpp"

using namespace orvs;

namespace {

constexpr int ROWS = 200;
constexpr int REPLIES = 1000;

std::string ip_of(int i) {
    return "10.20." + std::to_string(i / 250) + "." + std::to_string(i % 250);
}

std::string mac_of(int i) {
    char text[18];
    std::snprintf(text, sizeof text, "02:00:00:00:%02x:%02x", (i >> 8) & 0xff, i & 0xff);
    return text;
}

Json stored_rows() {
    Json rows = Json::array();
    for (int i = 0; i < ROWS; ++i) {
        rows.push_back({{"row_id", "00000000-0000-4000-8000-" + std::to_string(100000000000 + i)},
                        {"mac_key", mac_of(i)},
                        {"device_name", "Device " + std::to_string(ROWS - i)},
                        {"ip_address", ip_of(i)},
                        {"ssh_login", "root"},
                        {"deployed_block_count", i}});
    }
    return rows;
}

// The rows answer from their addresses; the rest are new devices.
DiscoveryReplies replies() {
    DiscoveryReplies list;
    for (int i = 0; i < REPLIES; ++i) {
        list.push_back(
            {{"device_name", "Found " + std::to_string(i)}, {"ip", ip_of(i)}, {"mac", mac_of(i)}});
    }
    return list;
}

}  // namespace

int main(int argc, char** argv) {
    orvs_bench::prefer_offscreen();
    QApplication app(argc, argv);
    orvs_bench::PrivateFolders folders;
    DevicesPanel::set_credential_store_factory([] {
        auto store = std::make_unique<MemoryCredentialStore>();
        for (int i = 0; i < ROWS; ++i) {
            store->entries().insert(
                QStringLiteral("00000000-0000-4000-8000-%1").arg(100000000000LL + i),
                QStringLiteral("password-%1").arg(i));
        }
        return store;
    });
    const Json rows = stored_rows();
    const DiscoveryReplies found = replies();

    DevicesPanel panel([] { return std::string("en"); });
    panel.resize(360, 700);
    panel.show();
    QApplication::processEvents();

    const double load_ms = orvs_bench::median_ms(5, [&] {
        panel.load_devices_from_settings(rows);
        QApplication::processEvents();
    });

    // Only the merge and the rebuild it schedules are timed, each after a fresh load.
    std::vector<double> merges;
    for (int run = 0; run < 3; ++run) {
        panel.load_devices_from_settings(rows);
        QApplication::processEvents();
        const auto start = std::chrono::steady_clock::now();
        panel.merge_replies(found);
        QApplication::processEvents();
        merges.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
    }
    std::sort(merges.begin(), merges.end());
    const double merge_ms = merges[merges.size() / 2];

    panel.load_devices_from_settings(rows);
    QApplication::processEvents();
    ProbeResults all_online;
    ProbeResults all_offline;
    for (int i = 0; i < ROWS; ++i) {
        all_online.insert(QString::fromStdString(ip_of(i)), true);
        all_offline.insert(QString::fromStdString(ip_of(i)), false);
    }
    bool flip = false;
    const double dots_ms = orvs_bench::median_ms(11, [&] {
        panel.apply_probe_results(flip ? all_offline : all_online);
        flip = !flip;
    });

    std::printf("devices_merge_ms: %.1f\n", merge_ms);
    std::printf("devices_load_ms: %.1f\n", load_ms);
    std::printf("devices_dots_ms: %.2f\n", dots_ms);
    DevicesPanel::set_credential_store_factory({});
    return 0;
}
