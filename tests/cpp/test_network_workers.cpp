// The settings probe and the network write against one booted test device (skipped with the
// reason where devices cannot run): what the probe reads, what the write installs, logs and
// schedules, the failures that must leave the device unchanged and running, a connection cut in
// the middle of an install, and the reboot into the written address.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <thread>

#include "device_lab_suite.hpp"
#include "io/network_settings.hpp"

// Stands outside any namespace on purpose: GoogleTest finds PrintTo by the argument's type, and
// QString lives in the global namespace. Inside the anonymous namespace below it would not be
// found, and failures would print raw bytes.
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

namespace {

// Gives an empty string when the file cannot be opened, without an error.
std::string read_text(const char* path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

using namespace orvs;
using orvs::test::DeviceLab;
using orvs::test::LabDevice;

// The test device cannot set its clocks: these stand in for date and hwclock ahead of the real
// tools in the logins' and sudo's search paths. "date -s ARG" records ARG once it parses;
// hwclock records its arguments and answers -r with a fixed line.
const std::string SHIMS = R"SH(set -e
mkdir -p /var/lib/orvs-shims && chmod 1777 /var/lib/orvs-shims
cat > /usr/local/sbin/date <<'EOF'
#!/bin/sh
if [ "$1" = "-s" ] && [ $# -eq 2 ]; then
    /usr/bin/date -d "$2" >/dev/null 2>&1 || { echo "date: invalid date '$2'" >&2; exit 1; }
    printf '%s\n' "$2" >> /var/lib/orvs-shims/date_set
    exec /usr/bin/date -d "$2"
fi
exec /usr/bin/date "$@"
EOF
cat > /usr/local/sbin/hwclock <<'EOF'
#!/bin/sh
printf '%s\n' "$*" >> /var/lib/orvs-shims/hwclock_args 2>/dev/null || true
case " $* " in *" -r "*) echo "2024-05-01 12:00:00.000000+00:00" ;; esac
exit 0
EOF
chmod 755 /usr/local/sbin/date /usr/local/sbin/hwclock
cp -p /usr/local/sbin/date /usr/local/sbin/hwclock /usr/local/bin/
)SH";

const char* const RTC_LINE = "2024-05-01 12:00:00.000000+00:00";
// Shown by `ps` while a write's deferred reboot waits.
const std::string REBOOT_WAITING = "ps -eo args | grep -c '^bash -c sleep 5; /sbin/reboot' || true";

// Collects everything one worker run signalled. The finished signals are counted rather than
// flagged, so that a second one would show.
struct Outcome {
    QStringList log;
    std::optional<QString> failed;
    std::optional<DeviceSettingsProbe> probe;
    int finished = 0;

    std::string text() const {
        return (log.join('\n') + "\nfailed: " + failed.value_or("-")).toStdString();
    }
};

// Runs the worker on the calling thread, so its signals reach these handlers directly and the
// outcome is complete when run() returns. For the same reason on_line is called in the middle of
// the worker's work, between two steps, and can time or disturb them.
template <class Worker>
Outcome run_worker(Worker& worker, const std::function<void(const QString&)>& on_line = {}) {
    // The handlers keep references to this local after the function returns, so a worker must not
    // be run a second time.
    Outcome outcome;
    QObject::connect(&worker, &DeviceSshWorker::log_message, [&](const QString& line) {
        outcome.log << line;
        if (on_line) on_line(line);
    });
    QObject::connect(&worker, &DeviceSshWorker::failed,
                     [&](const QString& text) { outcome.failed = text; });
    // The probe's finished signal carries the settings it read, the write's carries nothing, so
    // each needs its own handler.
    if constexpr (std::is_same_v<Worker, OrvNetworkSettingsProbeWorker>) {
        QObject::connect(&worker, &Worker::finished, [&](const DeviceSettingsProbe& probe) {
            outcome.probe = probe;
            ++outcome.finished;
        });
    } else {
        QObject::connect(&worker, &Worker::finished, [&] { ++outcome.finished; });
    }
    worker.run();
    // A run ends in exactly one way: either one finished signal or a failure, never both and never
    // neither.
    EXPECT_EQ(outcome.finished + (outcome.failed ? 1 : 0), 1) << outcome.text();
    return outcome;
}

QString q(const std::string& text) { return QString::fromStdString(text); }

// The tests share one booted device and leave their changes on it, so their order matters: the
// static write moves it to another address, and the DHCP write has to come last.
class NetworkOnDevice : public orvs::test::LabDeviceSuite<NetworkOnDevice> {
protected:
    static void SetUpTestSuite() {
        // The same keys answer at the address the write moves the device to.
        const auto moved_keys = [](const LabDevice& device) {
            moved_address_ = lab_->info().at("unused_address").get<std::string>();
            std::string moved = device.known_hosts;
            for (std::size_t at = 0; (at = moved.find(device.address, at)) != std::string::npos;) {
                moved.replace(at, device.address.size(), moved_address_);
                at += moved_address_.size();
            }
            return moved;
        };
        if (!boot("net", moved_keys)) return;
        // Installed once, before the first test. The script runs under set -e, so the first
        // command that fails decides the status.
        const auto shims = lab_->shell(device_->name, SHIMS);
        if (shims.status != 0) boot_error_ = "shims: " + shims.err;
    }

    // Without a password argument the device's own one for that login is used; a test passes one
    // only to be refused.
    static Outcome probe(const std::string& login, std::optional<std::string> password = {}) {
        OrvNetworkSettingsProbeWorker worker(q(device_->address), device_->port, q(login),
                                             q(password.value_or(device_->password(login))));
        return run_worker(worker);
    }

    // No resolver text and no time leave those steps out of the write. The language is fixed to
    // "en", because the tests compare the log lines word for word.
    static Outcome write(const std::string& login, const std::string& interfaces,
                         const std::optional<std::string>& resolv,
                         const std::optional<DeviceTimeApply>& time,
                         const std::function<void(const QString&)>& on_line = {}) {
        OrvNetworkInterfacesWorker worker(
            q(device_->address), device_->port, q(login), q(device_->password(login)),
            q(interfaces), resolv ? std::optional<QString>(q(*resolv)) : std::nullopt, time, "en");
        return run_worker(worker, on_line);
    }

    // A root session opened before a write: reads what the write left before the reboot.
    static std::unique_ptr<SshConnection> root_session() {
        auto ssh = std::make_unique<SshConnection>(
            SshTarget{device_->address, device_->port, "root", device_->password("root")});
        ssh->connect();
        return ssh;
    }

    // Filled in while the device boots, when the known keys are extended, and read later as the
    // target of the static write.
    static inline std::string moved_address_;
};

const std::string ZONEINFO = "/usr/share/zoneinfo/";

TEST_F(NetworkOnDevice, ProbeReadsRouteResolverZoneClockAndRtc) {
    // Sets a zone that differs from the one the second half expects, so the two sources of the
    // zone cannot be confused.
    shell("echo Europe/Moscow > /etc/timezone");
    const Outcome first = probe("orv");
    ASSERT_TRUE(first.probe) << first.text();
    EXPECT_EQ(first.probe->gateway, "10.213.0.1");
    EXPECT_EQ(first.probe->nameserver, "10.213.0.1");
    EXPECT_EQ(first.probe->timezone, "Europe/Moscow");
    // The clock keeps running, so only the form of the value is checked, not the value itself.
    EXPECT_TRUE(parse_datetime_from_probe(first.probe->system_datetime))
        << first.probe->system_datetime;
    EXPECT_EQ(first.probe->rtc_datetime, RTC_LINE);
    ASSERT_EQ(first.log.size(), 2) << first.text();
    EXPECT_EQ(first.log[0], q("Сеть: с устройства — gateway=10.213.0.1, DNS=10.213.0.1, "
                              "TZ=Europe/Moscow, время=" +
                              first.probe->system_datetime));
    EXPECT_EQ(first.log[1], q(std::string("RTC (") + RTC_LINE + ")"));

    // No default route, an empty resolver file, no /etc/timezone: the interfaces file's gateway
    // and name server, and the link target of /etc/localtime.
    shell(
        "cp -p /etc/network/interfaces /root/interfaces.kept && cp -p /etc/resolv.conf "
        "/root/resolv.kept && ip route del default && : > /etc/resolv.conf && "
        "printf 'auto eth0\\niface eth0 inet static\\n    gateway 10.213.0.254\\n"
        "    dns-nameservers 1.1.1.1\\n    dns-nameserver 9.9.9.9\\n' > "
        "/etc/network/interfaces && rm -f /etc/timezone && ln -sf " +
        ZONEINFO + "Asia/Tokyo /etc/localtime");
    // With no default route and an empty resolver file, the probe can answer only from its
    // fallbacks.
    const Outcome second = probe("root");
    // Restores the route and the files before the first assertion, since a failed assertion ends
    // the test and would leave the shared device without its gateway.
    shell(
        "cp -p /root/interfaces.kept /etc/network/interfaces && cp -p /root/resolv.kept "
        "/etc/resolv.conf && ip route add default via 10.213.0.1 && echo Europe/Moscow > "
        "/etc/timezone");
    ASSERT_TRUE(second.probe) << second.text();
    EXPECT_EQ(second.probe->gateway, "10.213.0.254");
    EXPECT_EQ(second.probe->nameserver, "9.9.9.9");
    // With /etc/timezone gone, the zone is the part of the link target that follows the zoneinfo
    // folder.
    EXPECT_EQ(second.probe->timezone, "Asia/Tokyo");
}

TEST_F(NetworkOnDevice, ProbeWithAWrongPasswordFailsWithItsLineAndTrace) {
    const Outcome outcome = probe("orv", std::string("not the password"));
    ASSERT_TRUE(outcome.failed) << outcome.text();
    ASSERT_GE(outcome.log.size(), 2) << outcome.text();
    EXPECT_EQ(
        outcome.log[0],
        "Сеть: не удалось прочитать настройки с устройства — вход не принят: " + *outcome.failed);
    // The lines after the first are the trace, told apart by an indent of two spaces.
    for (qsizetype i = 1; i < outcome.log.size(); ++i) {
        EXPECT_TRUE(outcome.log[i].startsWith("  ")) << outcome.text();
    }
    // Looks through the log and the failure text together: the rejected password must not appear
    // in either.
    EXPECT_FALSE(outcome.text().find("not the password") != std::string::npos);
}

TEST_F(NetworkOnDevice, FailedWritesChangeNothingAndScheduleNoReboot) {
    const std::string static_text = build_interfaces_static(
        "eth0", "02:0d:00:00:00:77", device_->address, "10.213.0.1", "255.255.255.0", "10.213.0.1");
    // The three files a write may replace, kept as one text to be compared after both failures.
    const std::string before = shell("cat /etc/network/interfaces /etc/resolv.conf /etc/timezone");
    // A failed write must also clear away its temporary folder, which this listing would otherwise
    // show.
    const std::string temp_before = shell("ls -A /tmp");

    // A catalogue zone whose file the device lacks.
    shell("mv " + ZONEINFO + "Pacific/Kiritimati /root/Kiritimati");
    const Outcome lacking =
        write("orv", static_text, build_resolv_conf("10.213.0.1"),
              DeviceTimeApply{"Pacific/Kiritimati", QDateTime(QDate(2024, 5, 1), QTime(12, 0))});
    shell("mv /root/Kiritimati " + ZONEINFO + "Pacific/Kiritimati");
    ASSERT_TRUE(lacking.failed) << lacking.text();
    EXPECT_EQ(*lacking.failed,
              q("Command failed (1): no time zone file " + ZONEINFO + "Pacific/Kiritimati"));
    // No upload was logged, so the zone is checked before anything is sent to the device.
    EXPECT_EQ(lacking.log.filter("SFTP").size(), 0) << lacking.text();

    // A login without sudo fails at the first sudo command with its text.
    const Outcome nosudo = write("nosudo", static_text, std::nullopt, std::nullopt);
    ASSERT_TRUE(nosudo.failed) << nosudo.text();
    EXPECT_TRUE(nosudo.failed->startsWith("Command failed (1): ")) << nosudo.text();
    EXPECT_TRUE(nosudo.failed->contains("sudo")) << nosudo.text();
    // Looks for a whole line equal to this text and gives -1 when there is none.
    const qsizetype exception_at =
        nosudo.log.indexOf("Network (SSH): exception — " + *nosudo.failed);
    ASSERT_GE(exception_at, 0) << nosudo.text();
    // The line just before the exception names the command that failed, so the uploads went
    // through and the first use of sudo stopped the write.
    EXPECT_TRUE(nosudo.log[exception_at - 1].startsWith("SSH: running: sudo install "))
        << nosudo.text();

    EXPECT_EQ(shell("cat /etc/network/interfaces /etc/resolv.conf /etc/timezone"), before);
    EXPECT_EQ(shell("ls -A /tmp"), temp_before);
    // The pattern is tied to the start of the command line, so the shell that runs this very check
    // is not counted. With no match grep prints 0 and exits with 1, which the trailing "|| true"
    // hides.
    EXPECT_EQ(shell(REBOOT_WAITING), "0\n");
}

TEST_F(NetworkOnDevice, ConnectionCutInTheMiddleOfAnInstallLeavesTheOldOrTheNewFile) {
    const std::string old_text = shell("cat /etc/network/interfaces");
    const std::string new_text = build_interfaces_static(
        "eth0", "02:0d:00:00:00:78", device_->address, "10.213.0.1", "255.255.255.0", "10.213.0.1");
    // Each step of the install: the upload, the copy beside the file and rename, the clean-up.
    for (const QString& step : {QString("SFTP: writing"), QString("SSH: running: sudo install"),
                                QString("SSH: running: rm -f")}) {
        std::future<void> cut;
        const Outcome outcome =
            write("orv", new_text, std::nullopt, std::nullopt, [&](const QString& line) {
                // The future becomes valid with the first match, so the power is cut once even if
                // the same step is logged again.
                if (!cut.valid() && line.startsWith(step)) {
                    // Cut from another thread: this handler runs inside the write, and waiting
                    // here for the power-off would hold the write still at its log line instead of
                    // interrupting it at work.
                    cut = std::async(std::launch::async, [] { lab_->power_off(device_->name); });
                }
            });
        ASSERT_TRUE(cut.valid()) << outcome.text();
        // Waits until the device is really off, and passes on an error from the cut, before it is
        // booted again.
        cut.get();
        lab_->boot(device_->name);
        const std::string now = shell("cat /etc/network/interfaces");
        // Either complete text is acceptable, since the cut may land before or after the rename. A
        // mixture, a shortened file or an empty one is not.
        EXPECT_TRUE(now == old_text || now == new_text) << step.toStdString() << ":\n" << now;
        EXPECT_EQ(shell("stat -c '%U %G %a' /etc/network/interfaces"), "root root 644\n");
        // Put the old file back for the next cut.
        lab_->exec(device_->name, {"sh", "-c", "cat > /etc/network/interfaces"}, old_text);
    }
}

TEST_F(NetworkOnDevice, StaticWriteWithTimeInstallsRebootsAndComesBackAtTheNewAddress) {
    const std::string mac = "02:0d:5e:00:00:01";
    // The name server is passed with quotation marks around it. They are kept in the interfaces
    // file, as the check below shows, while the resolver file ends up with the bare address.
    const std::string interfaces = build_interfaces_static(
        "eth0", mac, moved_address_, "10.213.0.1", "255.255.255.0", "\"10.213.0.1\"");
    const std::string resolv = build_resolv_conf("\"10.213.0.1\"");
    ASSERT_NE(interfaces.find("dns-nameserver \"10.213.0.1\"\n"), std::string::npos);
    // Clears the earlier records and the zone file, so that what is found later can come only from
    // this write.
    shell("rm -f /var/lib/orvs-shims/* /etc/timezone");
    // Every sync the write runs is recorded.
    lab_->exec(device_->name,
               {"sh", "-c",
                "cat > /usr/local/bin/sync && chmod 755 /usr/local/bin/sync && "
                ": > /var/lib/orvs-sync.log"},
               read_text(ORVS_FIXTURES_DIR "/sync_recorder.sh"));

    std::unique_ptr<SshConnection> root = root_session();
    // The zero value means that the reboot command was not seen; the assertion after the write
    // relies on it.
    std::chrono::steady_clock::time_point reboot_sent{};
    const Outcome outcome =
        write("orv", interfaces, resolv,
              DeviceTimeApply{"Asia/Tokyo", QDateTime(QDate(2024, 5, 1), QTime(12, 0))},
              [&](const QString& line) {
                  // The line is logged before the command is sent, so the measured time starts no
                  // later than the device's own 5 seconds.
                  if (line.startsWith("SSH: running: sudo bash -c 'nohup"))
                      reboot_sent = std::chrono::steady_clock::now();
              });
    const auto written_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(outcome.finished) << outcome.text();
    ASSERT_NE(reboot_sent, std::chrono::steady_clock::time_point{}) << outcome.text();
    // The reboot waits in the background, its shell perhaps still starting when the write
    // returns: it is seen before its 5 s are up, unless this check itself comes that late.
    const auto late = [&] {
        // Gives up at 4.5 seconds, half a second before the reboot is due, so that the loop does
        // not query a device that is already going down.
        return std::chrono::steady_clock::now() - reboot_sent >= std::chrono::milliseconds(4500);
    };
    // Noted before the loop, because it alone excuses a missing sighting: if the first check is
    // already too late, the loop never runs and nothing can be seen. If the loop did run, the
    // waiting reboot must have been found.
    const bool first_check_late = late();
    std::string seen;
    while (seen != "1\n" && !late()) seen = root->exec(REBOOT_WAITING).out;
    EXPECT_TRUE(seen == "1\n" || first_check_late) << seen;
    // Error output is joined to the normal output, because the proof that the temporary folder is
    // gone is the error text of ls.
    const SshExecResult left = root->exec("ls -d /tmp/orvs_network.* 2>&1");
    root.reset();
    EXPECT_NE(left.out.find("No such file"), std::string::npos) << left.out;

    // The Part's lines in order; commands shown as sent.
    const std::string reboot =
        "sudo bash -c 'nohup bash -c '\"'\"'sleep 5; /sbin/reboot'\"'\"' "
        "</dev/null >/dev/null 2>&1 &'";
    // Prefixes are used because the temporary folder gets a random ending and some lines carry
    // details that vary. The equal count checked below still catches an additional or missing
    // line.
    const std::vector<std::string> expected_prefixes = {
        "SSH: connecting to " + device_->address + ":22 as orv…",
        "SSH: session established.",
        "SSH exec: test -f /usr/share/zoneinfo/Asia/Tokyo",
        "SSH: running: mktemp -d",
        "/tmp/orvs_network.",
        "SFTP: writing /tmp/orvs_network.",
        "SSH: running: sudo install -o root -g root -m 644 /tmp/orvs_network.",
        "File installed: /etc/network/interfaces",
        "SSH: running: rm -f /tmp/orvs_network.",
        "Temporary file removed.",
        "SFTP: writing /tmp/orvs_network.",
        "SSH: running: sudo install -o root -g root -m 644 /tmp/orvs_network.",
        "File installed: /etc/resolv.conf",
        "SSH: running: rm -f /tmp/orvs_network.",
        "Temporary resolv.conf removed.",
        "SSH: running: rmdir /tmp/orvs_network.",
        "SSH exec: timedatectl set-timezone Asia/Tokyo 2>/dev/null || true",
        "SSH exec: echo Asia/Tokyo | sudo tee /etc/timezone.orvs-new >/dev/null && sudo sync "
        "/etc/timezone.orvs-new && sudo mv -f /etc/timezone.orvs-new /etc/timezone && sudo sync "
        "/etc",
        "SSH exec: sudo ln -sfn /usr/share/zoneinfo/Asia/Tokyo /etc/localtime.orvs-new && sudo "
        "mv -Tf /etc/localtime.orvs-new /etc/localtime && sudo sync /etc",
        "SSH exec: sudo date -s '2024-05-01 12:00:00'",
        "Wed May  1 12:00:00",
        "SSH exec: sudo hwclock -f /dev/rtc1 -w",
        "Time written: 2024-05-01 12:00:00, zone Asia/Tokyo, RTC /dev/rtc1.",
        "SSH: running: sudo sync",
        "Disk synchronized (sync).",
        "Device: reboot scheduled in ~5 s to apply network settings…",
        "SSH: running: " + reboot,
        "SSH: deferred reboot (command exit code 0).",
        "Configuration written; the device should reboot in a few seconds and appear on the "
        "network with new settings.",
    };
    ASSERT_EQ(outcome.log.size(), static_cast<qsizetype>(expected_prefixes.size()))
        << outcome.text();
    for (std::size_t i = 0; i < expected_prefixes.size(); ++i) {
        EXPECT_TRUE(outcome.log[static_cast<qsizetype>(i)].startsWith(q(expected_prefixes[i])))
            << i << ": " << outcome.log[static_cast<qsizetype>(i)].toStdString();
    }
    // Entries 5 and 10 are the two uploads, first the interfaces file and then the resolver file.
    // Each has to report the exact byte count of its text.
    EXPECT_TRUE(outcome.log[5].endsWith("/orvs_network_interfaces.orvs (" +
                                        QString::number(interfaces.size()) + " bytes)…"));
    EXPECT_TRUE(outcome.log[10].endsWith("/orvs_resolv.conf.orvs (" +
                                         QString::number(resolv.size()) + " bytes)…"));

    // The deferred reboot: the container ends as a power cycle, not before its 5 s.
    EXPECT_EQ(lab_->wait_stopped(device_->name, 90), 133);
    // Counted from the return of the write, slightly after the 5 seconds began, hence the half
    // second of allowance.
    EXPECT_GE(std::chrono::steady_clock::now() - written_at, std::chrono::milliseconds(4500));
    // The device object is replaced, so the shell calls and the probe below use the new address.
    device_ = lab_->boot(device_->name, moved_address_);
    ASSERT_EQ(device_->address, moved_address_);

    // Each new file reached the disk before its rename and the folder after it, then the whole
    // disk before the reboot.
    EXPECT_EQ(shell("cat /var/lib/orvs-sync.log"),
              "/etc/network/interfaces.orvs-new 1\n/etc/network 1\n"
              "/etc/resolv.conf.orvs-new 1\n/etc 1\n"
              "/etc/timezone.orvs-new 1\n/etc 1\n"
              "/etc 1\n(all)\n");
    // Takes the recorder away, so that the next test runs with the device's own sync again.
    shell("rm -f /usr/local/bin/sync");
    EXPECT_EQ(shell("cat /etc/network/interfaces"), interfaces);
    EXPECT_EQ(shell("cat /etc/resolv.conf"), resolv);
    EXPECT_EQ(resolv, "# Generated by NetworkManager\nnameserver 10.213.0.1\n");
    EXPECT_EQ(shell("stat -c '%U %G %a' /etc/network/interfaces /etc/resolv.conf"),
              "root root 644\nroot root 644\n");
    EXPECT_EQ(shell("cat /etc/timezone; readlink /etc/localtime"),
              "Asia/Tokyo\n/usr/share/zoneinfo/Asia/Tokyo\n");
    EXPECT_EQ(shell("cat /var/lib/orvs-shims/date_set"), "2024-05-01 12:00:00\n");
    EXPECT_NE(shell("cat /var/lib/orvs-shims/hwclock_args").find("-f /dev/rtc1 -w\n"),
              std::string::npos);
    EXPECT_NE(shell("ip -o link show eth0").find(mac), std::string::npos);
    EXPECT_NE(shell("ip -4 -o addr show eth0").find(moved_address_ + "/24"), std::string::npos);
    // The probe answers at the new address with what was written.
    const Outcome again = probe("orv");
    ASSERT_TRUE(again.probe) << again.text();
    EXPECT_EQ(again.probe->nameserver, "10.213.0.1");
    EXPECT_EQ(again.probe->timezone, "Asia/Tokyo");
}

// Last: the device has no DHCP server to come back with.
TEST_F(NetworkOnDevice, DhcpWriteSendsNoResolverFileAndReboots) {
    // Read just before the write, since the earlier static write has already replaced the file the
    // device came with.
    const std::string resolv_before = shell("cat /etc/resolv.conf");
    const std::string dhcp = build_interfaces_dhcp("eth0", "02:0d:5e:00:00:02");
    std::unique_ptr<SshConnection> root = root_session();
    // An empty resolver text counts like none at all: it must not be installed as an empty file.
    const Outcome outcome = write("root", dhcp, std::string(), std::nullopt);
    ASSERT_TRUE(outcome.finished) << outcome.text();
    // Both files are read over the session opened earlier, in the seconds before the reboot,
    // because afterwards the device can no longer be reached.
    const SshExecResult left =
        root->exec("cat /etc/network/interfaces; echo ==; cat /etc/resolv.conf");
    root.reset();
    EXPECT_EQ(left.out, dhcp + "==\n" + resolv_before);
    // One upload, the interfaces file, and no log line that mentions the resolver: the step is
    // skipped altogether and not merely given nothing to write.
    EXPECT_EQ(outcome.log.filter("SFTP: writing").size(), 1) << outcome.text();
    EXPECT_EQ(outcome.log.filter("resolv").size(), 0) << outcome.text();
    EXPECT_EQ(lab_->wait_stopped(device_->name, 90), 133);
}

}  // namespace
