#pragma once

// The test device of a benchmark that boots one (scripts/device_lab.py).
#include <QString>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>

#include "device_lab.hpp"
#include "io/ssh_client.hpp"
#include "storage/paths.hpp"

namespace orvs_bench {

// A booted device; none, with "skipped: " and the reason printed, where devices cannot run.
inline std::optional<orvs::test::LabDevice> device_or_skip(orvs::test::DeviceLab& lab,
                                                           const std::string& name) {
    if (!lab.unavailable().empty()) {
        std::cout << "skipped: " << lab.unavailable() << "\n";
        return std::nullopt;
    }
    try {
        return lab.up(name);
    } catch (const orvs::test::LabUnavailable& error) {
        std::cout << "skipped: " << error.what() << "\n";
        return std::nullopt;
    }
}

// The device's host keys as this process's only known hosts, and the diagnostics log, in
// `folder`.
inline void trust_device(const orvs::test::LabDevice& device, const QString& folder) {
    std::ofstream(folder.toStdString() + "/known_hosts") << device.known_hosts;
    orvs::KnownHostsStore::set_folder_override(folder.toStdString());
    orvs::set_storage_roots(orvs::StorageRoots{orvs::orvs_repo_root(), folder.toStdString()});
}

}  // namespace orvs_bench
