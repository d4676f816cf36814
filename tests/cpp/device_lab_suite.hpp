#pragma once

// A GoogleTest suite whose cases share one booted test device: booted once before the first
// case, trusted through a known-hosts folder of the suite's own, and removed after the last.
// A case fails with the boot error when the device would not boot, and is skipped with the
// reason where devices cannot run here.
//
//   class OnDevice : public orvs::test::LabDeviceSuite<OnDevice> {
//   protected:
//       static void SetUpTestSuite() { boot("ops"); }
//   };

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "device_lab.hpp"
#include "io/ssh_client.hpp"

namespace orvs::test {

// `Suite` is the deriving fixture: each suite has a device of its own.
template <class Suite>
class LabDeviceSuite : public ::testing::Test {
protected:
    // Boots the device named `name`; its host keys, and the lines `more_known_hosts` gives for
    // it, become the known hosts of every SSH connection. False when there is no device.
    static bool boot(const std::string& name,
                     const std::function<std::string(const LabDevice&)>& more_known_hosts = {}) {
        lab_ = new DeviceLab;
        if (!lab_->unavailable().empty()) return false;
        try {
            device_ = lab_->up(name);
            known_hosts_ = new QTemporaryDir;
            std::ofstream(known_hosts_->filePath("known_hosts").toStdString())
                << device_->known_hosts + (more_known_hosts ? more_known_hosts(*device_) : "");
        } catch (const LabUnavailable&) {
            return false;
        } catch (const std::exception& error) {
            boot_error_ = error.what();  // a device that does not boot fails every case
            return false;
        }
        KnownHostsStore::set_folder_override(known_hosts_->path().toStdString());
        return true;
    }

    static void TearDownTestSuite() {
        KnownHostsStore::set_folder_override(std::nullopt);
        if (device_) lab_->down(device_->name);
        delete known_hosts_;
        delete lab_;
        device_.reset();
    }

    void SetUp() override {
        if (!boot_error_.empty()) FAIL() << boot_error_;
        if (!device_) GTEST_SKIP() << lab_->unavailable();
    }

    // A command as root on the device; it must succeed.
    static std::string shell(const std::string& command) {
        const auto run = lab_->shell(device_->name, command);
        EXPECT_EQ(run.status, 0) << command << "\n" << run.err;
        return run.out;
    }

    static inline DeviceLab* lab_ = nullptr;
    static inline std::optional<LabDevice> device_;
    static inline std::string boot_error_;
    static inline QTemporaryDir* known_hosts_ = nullptr;
};

}  // namespace orvs::test
