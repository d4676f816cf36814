// The C++ side of the test-device lab: a device comes up with its accounts, runs commands with
// byte-exact input and output, and boots again after a power cut.
#include <gtest/gtest.h>

#include "device_lab.hpp"

namespace {

using orvs::test::DeviceLab;
using orvs::test::LabDevice;
using orvs::test::LabUnavailable;

TEST(DeviceLabClient, DeviceRunsCommandsAndBootsAgainAfterAPowerCut) {
    DeviceLab lab;
    // A machine that cannot run the lab skips the test; up() can still find this out later and
    // throws LabUnavailable, which is treated alike.
    if (!lab.unavailable().empty()) GTEST_SKIP() << lab.unavailable();
    LabDevice device;
    try {
        // Quotes, blanks and a letter outside ASCII check that the password survives its way into
        // the device.
        device = lab.up("", {{"orv", "pass 'word' ü"}});
    } catch (const LabUnavailable& error) {
        GTEST_SKIP() << error.what();
    }
    EXPECT_EQ(device.password("orv"), "pass 'word' ü");
    EXPECT_FALSE(device.password("root").empty());
    EXPECT_TRUE(device.accounts.at("orv").sudo);
    EXPECT_FALSE(device.accounts.at("nosudo").sudo);
    EXPECT_FALSE(device.accounts.at("novenv").py_envs);
    EXPECT_EQ(device.fingerprint.rfind("SHA256:", 0), 0u) << device.fingerprint;
    EXPECT_NE(device.known_hosts.find(device.address + " ssh-ed25519 "), std::string::npos);

    // The explicit length keeps the zero byte; a plain literal would end at it after "a".
    const std::string bytes("a\0b\xff\n", 5);
    const auto echoed = lab.exec(device.name, {"cat"}, bytes);
    EXPECT_EQ(echoed.status, 0);
    EXPECT_EQ(echoed.out, bytes);
    const auto failed = lab.shell(device.name, "echo out; echo err >&2; exit 3");
    EXPECT_EQ(failed.status, 3);
    EXPECT_EQ(failed.out, "out\n");
    EXPECT_EQ(failed.err, "err\n");

    // Written before the power cut and read after the boot, the marker shows that the device kept
    // its disk.
    lab.shell(device.name, "echo kept > /root/marker");
    lab.power_off(device.name);
    EXPECT_NE(lab.wait_stopped(device.name, 30), 133);
    // A command on a stopped device is reported through its status.
    EXPECT_NE(lab.shell(device.name, "true").status, 0);
    const LabDevice again = lab.boot(device.name);
    EXPECT_EQ(again.address, device.address);
    EXPECT_EQ(again.fingerprint, device.fingerprint);
    // Process 1 named systemd shows that a real init came up again.
    EXPECT_EQ(lab.shell(device.name, "cat /proc/1/comm /root/marker").out, "systemd\nkept\n");
    lab.down(device.name);
}

}  // namespace
