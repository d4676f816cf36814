// The device workers for log files, the program's service, reboot and removal: their rules, and
// the workers against one booted test device (skipped with the reason where it cannot run), with
// the device's host keys and the outcomes of its commands.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTextStream>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "device_lab_suite.hpp"
#include "io/device_logs.hpp"
#include "io/device_program.hpp"

// Readable failures.
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

namespace orvs {
// gtest finds PrintTo by argument-dependent lookup, so this overload has to stay in the namespace
// of DeviceLogFile. A failed list comparison then shows names and sizes.
inline void PrintTo(const DeviceLogFile& file, std::ostream* out) {
    *out << '{' << file.name.toStdString() << ", " << file.size_bytes << '}';
}
}  // namespace orvs

namespace {

using namespace orvs;
using orvs::test::DeviceLab;
using orvs::test::LabDevice;

// ----- rules -------------------------------------------------------------------------------------

TEST(DeviceLogRules, ByteSizesChangeUnitAtEachPowerOf1024) {
    // The unit is chosen from the raw count before rounding. 1048575 is still below 1024 * 1024,
    // so it is shown in KB, and 1023.999 rounds up to "1024.0 KB". KB takes one decimal, MB and GB
    // take two, and a negative count reads as zero.
    const std::vector<std::pair<qint64, const char*>> cases = {
        {-5, "0 B"},
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.0 KB"},
        {1536, "1.5 KB"},
        {1048575, "1024.0 KB"},
        {1048576, "1.00 MB"},
        {1073741823, "1024.00 MB"},
        {1073741824, "1.00 GB"},
        {5LL * 1073741824 + 536870912, "5.50 GB"},
    };
    for (const auto& [count, text] : cases) {
        EXPECT_EQ(format_log_byte_size(count), QString::fromLatin1(text)) << count;
    }
}

// Blanks are trimmed from the ends before the name is judged, so two spaces count as an empty
// name, while a blank inside the name is refused. The 300 letters show that length is no ground
// for refusal.
TEST(DeviceLogRules, FileNamesAreTrimmedAndOnlyPlainNamesPass) {
    EXPECT_EQ(validate_remote_log_basename(" orvs_2024-05-01.log\t"), "orvs_2024-05-01.log");
    EXPECT_EQ(validate_remote_log_basename(QString(300, 'a')), QString(300, 'a'));
    for (const char* bad : {"", "  ", ".", "..", "../x", "a/b", "a\\b", "a b", "ü.log", "a\nb",
                            "x;rm", "$(id)", "'q'"}) {
        EXPECT_THROW(validate_remote_log_basename(QString::fromUtf8(bad)), InvalidLogFileName)
            << bad;
    }
    // The loop above already proves that this name throws, so the try needs no failure branch and
    // only pins the message.
    try {
        validate_remote_log_basename("../x");
    } catch (const InvalidLogFileName& error) {
        EXPECT_STREQ(error.what(), "invalid log file name");
    }
}

// The name is checked in the constructor, before run() could open a connection, so this rule needs
// no device and the address is never contacted.
TEST(DeviceLogRules, DownloadAndDeleteRefuseABadNameWhenBuilt) {
    for (const char* bad : {"../x", "", "a b"}) {
        EXPECT_THROW(OrvDeviceLogDownloadWorker("10.0.0.1", 22, "root", "pw", bad),
                     InvalidLogFileName)
            << bad;
        EXPECT_THROW(OrvDeviceLogDeleteWorker("10.0.0.1", 22, "root", "pw", bad),
                     InvalidLogFileName)
            << bad;
    }
}

// An entry must be a regular file, carry attributes and have a plain name once trimmed.
// Type::Unknown falls back on the file type bits of the mode, as 0100600 does for A.log.
TEST(DeviceLogRules, SftpListingKeepsRegularFilesWithPlainNames) {
    using Type = SftpEntry::Type;
    // noattrs.log is dropped although it is marked Regular and has a size, because its last field
    // says that the server sent no attributes. nosize.log stays and counts as 0 bytes.
    std::vector<SftpEntry> entries = {
        {"b.log", Type::Regular, 3, 0100644, true},
        {"A.log", Type::Unknown, 7, 0100600, true},  // regular by its permission bits
        {".", Type::Directory, 4096, 040755, true},
        {"..", Type::Directory, 4096, 040755, true},
        {"sub", Type::Directory, 4096, 040755, true},
        {"link.log", Type::Symlink, 5, 0120777, true},
        {"a b.log", Type::Regular, 1, 0100644, true},
        {"../x", Type::Regular, 1, 0100644, true},
        {"nosize.log", Type::Regular, std::nullopt, 0100644, true},
        {"noattrs.log", Type::Regular, 9, std::nullopt, false},
        {" padded.log ", Type::Regular, 2, 0100644, true},
        {std::string(300, 'z'), Type::Regular, 1, 0100644, true},
    };
    const DeviceLogsSnapshot snapshot(log_files_from_sftp_listing(entries));
    // The snapshot sorts by name, so this order differs from the order of the entries. The total
    // is 7 + 3 + 0 + 2 + 1 = 13.
    const QList<DeviceLogFile> expected = {
        {"A.log", 7}, {"b.log", 3}, {"nosize.log", 0}, {"padded.log", 2}, {QString(300, 'z'), 1}};
    EXPECT_EQ(snapshot.files(), expected);
    EXPECT_EQ(snapshot.total_bytes(), 13);
}

// Bad lines are skipped one by one and do not fail the listing. A negative size becomes 0, a size
// too large for qint64 becomes its maximum, and a fraction is no number here. The last line counts
// without a closing newline.
TEST(DeviceLogRules, ShellListingLinesNeedATabANumberAndAPlainName) {
    const std::string output =
        "12\tb.log\n"
        "not a line\n"
        "x\tnan.log\n"
        "-4\tneg.log\n"
        "  7 \t A.log \n"
        "5\t../x\n"
        "5\t\n"
        "3\ta b.log\n"
        "1.5\tfrac.log\n"
        "\r\n"
        "99999999999999999999999\thuge.log";
    const DeviceLogsSnapshot snapshot(log_files_from_find_output(output));
    // Blanks around the number and around the name are trimmed, so "  7 \t A.log " gives A.log
    // with 7 bytes.
    const QList<DeviceLogFile> expected = {{"A.log", 7},
                                           {"b.log", 12},
                                           {"huge.log", std::numeric_limits<qint64>::max()},
                                           {"neg.log", 0}};
    EXPECT_EQ(snapshot.files(), expected);
}

// a.log and A.log are equal in lower case, so they must keep the order in which they were given.
// The size -9 is raised to 0, which makes the total 2 + 3 + 1 + 0 = 6.
TEST(DeviceLogRules, SnapshotOrdersByLowerCaseNameKeepingEqualNamesInOrder) {
    const DeviceLogsSnapshot snapshot({{"b.log", 1}, {"a.log", 2}, {"A.log", 3}, {"c.log", -9}});
    const QList<DeviceLogFile> expected = {{"a.log", 2}, {"A.log", 3}, {"b.log", 1}, {"c.log", 0}};
    EXPECT_EQ(snapshot.files(), expected);
    EXPECT_EQ(snapshot.total_bytes(), 6);
}

// ----- against the test device -------------------------------------------------------------------

// What one worker run reported.
struct Outcome {
    // Lines stay in the order of their signals, since the cases check them by index.
    QStringList log;
    // Empty means that the worker did not report a failure. An empty error text would still count
    // as one.
    std::optional<QString> failed;
    // A counter and not a flag, so that a success signal sent twice is noticed.
    int results = 0;
    DeviceLogsSnapshot snapshot;
    QByteArray content;
    // This handle keeps the temporary file alive after the worker is gone, which lets a case look
    // at the file and then release it.
    DownloadedLog download;
    QString file_name;

    // Gathers the texts a user could see, for the search for passwords. The bytes of a downloaded
    // log are left out.
    QString all_text() const {
        return log.join('\n') + '\n' + failed.value_or(QString()) + '\n' + file_name;
    }
};

// Connects to the signals first and then calls run() in the calling thread. The lambdas have no
// receiver object, so they run directly inside the emit, and the outcome is complete when run()
// returns.
template <class Worker>
Outcome run_worker(Worker& worker) {
    Outcome outcome;
    QObject::connect(&worker, &DeviceSshWorker::log_message,
                     [&](const QString& line) { outcome.log << line; });
    QObject::connect(&worker, &DeviceSshWorker::failed,
                     [&](const QString& text) { outcome.failed = text; });
    // The success signal depends on the worker: a listing hands over a snapshot, a download a
    // file, and the others send a bare finished. A new worker with a result of its own needs a
    // branch here.
    if constexpr (std::is_same_v<Worker, OrvDeviceLogsListWorker>) {
        QObject::connect(&worker, &Worker::snapshot_ready, [&](const DeviceLogsSnapshot& s) {
            outcome.snapshot = s;
            ++outcome.results;
        });
    } else if constexpr (std::is_same_v<Worker, OrvDeviceLogDownloadWorker>) {
        QObject::connect(&worker, &Worker::download_ready,
                         [&](const QString& name, const DownloadedLog& content) {
                             outcome.file_name = name;
                             // The content is read through the path, as a user of the handle would
                             // do it. If the file can't be opened, content stays empty and the
                             // comparison in the case fails.
                             QFile file(content.path());
                             if (file.open(QIODevice::ReadOnly)) outcome.content = file.readAll();
                             outcome.download = content;
                             ++outcome.results;
                         });
    } else {
        QObject::connect(&worker, &Worker::finished, [&] { ++outcome.results; });
    }
    worker.run();
    // A run must end in one success or in a failure: 1 + 0 or 0 + 1. Silence gives 0, and a
    // success followed by a failure gives 2. EXPECT is used because ASSERT can't return from a
    // function that has a result.
    EXPECT_EQ(outcome.results + (outcome.failed ? 1 : 0), 1)
        << outcome.log.join('\n').toStdString();
    return outcome;
}

// Turns a QString into something a failure message can stream.
std::string text_of(const QString& text) { return text.toStdString(); }

// The resident size of this process now, in KiB.
long resident_kib() {
    // The line looks like "VmRSS:   12345 kB". Cutting the six characters of the label leaves
    // blanks, which stol skips, and it stops before the unit.
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    // Without the line the result is 0, so a caller that subtracts two readings sees no growth.
    return 0;
}

// The cases share one booted device, and what they leave on it stays. Each case therefore sets up
// the files and services it needs, and undoes changes that would trouble the next ones.
class OnDevice : public orvs::test::LabDeviceSuite<OnDevice> {
protected:
    // Runs once, before the first case of the suite, so the cases don't each pay for a boot.
    static void SetUpTestSuite() { boot("ops"); }

    static QString address() { return QString::fromStdString(device_->address); }
    static QString password(const std::string& login) {
        return QString::fromStdString(device_->password(login));
    }

    // Builds the worker for one login, runs it to its end and records its texts. The extra
    // arguments follow the password in the constructor, such as a file name, the restart flag or
    // the language.
    template <class Worker, class... Extra>
    static Outcome run_as(const std::string& login, const QString& password, Extra&&... extra) {
        Worker worker(address(), device_->port, QString::fromStdString(login), password,
                      std::forward<Extra>(extra)...);
        Outcome outcome = run_worker(worker);
        // The case with the wrong password calls this from several threads at once, so the shared
        // list is changed under the lock. The run itself stays outside it and can go on in
        // parallel.
        const std::lock_guard<std::mutex> lock(seen_mutex_);
        seen_ << outcome.all_text();
        return outcome;
    }

    // The usual way in: it looks up the login's real password. Cases that want a refused login
    // call run_as with their own.
    template <class Worker, class... Extra>
    static Outcome run(const std::string& login, Extra&&... extra) {
        return run_as<Worker>(login, password(login), std::forward<Extra>(extra)...);
    }

    // Every text of every run, for the password check.
    static inline QStringList seen_;
    // Static like the list it guards, because gtest builds a new fixture object for each case.
    static inline std::mutex seen_mutex_;
};

// The folder the workers use on the device. Their error texts name it, so it can't be changed here
// alone.
const std::string LOGS = "/com/programms/logs";

TEST_F(OnDevice, ListingShowsRegularFilesWithPlainNamesInLowerCaseOrder) {
    // Starting from an empty folder makes the exact list possible. 'a b.log' falls out by its
    // name, link.log as a symbolic link and sub as a folder, and inner.log shows that the listing
    // does not go down into subfolders.
    shell("rm -rf /com/programms && mkdir -p " + LOGS + "/sub && cd " + LOGS +
          " && printf abc > b.log && : > A.log && printf 12345 > notes.txt &&"
          " printf x > 'a b.log' && printf h > .hidden && ln -s b.log link.log &&"
          " printf s > sub/inner.log");
    // Hidden files count as log files; clearing leaves them (below).
    const QList<DeviceLogFile> expected = {
        {".hidden", 1}, {"A.log", 0}, {"b.log", 3}, {"notes.txt", 5}};
    for (const std::string login : {"root", "orv"}) {
        const Outcome outcome = run<OrvDeviceLogsListWorker>(login);
        ASSERT_FALSE(outcome.failed) << login << ": " << text_of(*outcome.failed);
        EXPECT_EQ(outcome.snapshot.files(), expected) << login;
        EXPECT_EQ(outcome.snapshot.total_bytes(), 9) << login;
        // No log line means that SFTP did the work, since a fallback to the shell announces
        // itself, as the next case shows.
        EXPECT_TRUE(outcome.log.isEmpty()) << login << ": " << text_of(outcome.log.join('\n'));
    }
}

TEST_F(OnDevice, ListingFallsBackToTheShellWhenSftpMayNotReadTheFolder) {
    // Mode 700 shuts orv out of the folder over SFTP. The shell way still gets in, because this
    // login may use sudo.
    shell("mkdir -p " + LOGS + " && printf abc > " + LOGS + "/b.log && chmod 700 " + LOGS);
    const Outcome orv = run<OrvDeviceLogsListWorker>("orv");
    ASSERT_FALSE(orv.failed) << text_of(*orv.failed);
    // Checked before log[0] is read, since indexing an empty list is not allowed.
    ASSERT_FALSE(orv.log.isEmpty());
    EXPECT_TRUE(orv.log[0].startsWith("Device logs SFTP list fallback: SFTP readdir " +
                                      QString::fromStdString(LOGS) + ": "))
        << text_of(orv.log[0]);
    // Contains and not equality, because files of an earlier case may still lie in the folder.
    EXPECT_TRUE(orv.snapshot.files().contains(DeviceLogFile{"b.log", 3}));

    // Neither SFTP nor sudo: both errors in one text.
    const Outcome nosudo = run<OrvDeviceLogsListWorker>("nosudo");
    // The mode is put back right after the run and before the first ASSERT on it, so a failing
    // check can't leave the folder shut for later cases.
    shell("chmod 755 " + LOGS);
    ASSERT_TRUE(nosudo.failed);
    const QString text = *nosudo.failed;
    EXPECT_TRUE(text.startsWith("не удалось прочитать /com/programms/logs (SFTP: SFTP readdir "))
        << text_of(text);
    EXPECT_TRUE(text.contains("; shell: sudo: ")) << text_of(text);
    EXPECT_TRUE(text.endsWith(")")) << text_of(text);
    // At least three lines: the fallback notice, the error line with the text of the failure, and
    // one or more indented lines of trace.
    ASSERT_GE(nosudo.log.size(), 3);
    EXPECT_EQ(nosudo.log[1], "Device logs list error: команда на устройстве не выполнена: " + text);
    for (qsizetype i = 2; i < nosudo.log.size(); ++i) {
        EXPECT_TRUE(nosudo.log[i].startsWith("  ")) << text_of(nosudo.log[i]);
    }
}

TEST_F(OnDevice, DownloadIsByteExactAndLeavesNothingOnTheDevice) {
    // The length is given because the text begins with a NUL, at which a plain literal would end.
    // It counts 14 bytes: the NUL, "line", three bytes that are no valid UTF-8, a blank, two bytes
    // for ü, then newline, carriage return and NUL.
    const std::string bytes("\0line\xff\xfe\x80 ü\n\r\0", 14);
    shell("mkdir -p " + LOGS);
    // The bytes travel through standard input, since a command argument can't hold a NUL.
    lab_->exec(device_->name, {"sh", "-c", "cat > " + LOGS + "/bin.log"}, bytes);
    shell(": > " + LOGS + "/empty.log");
    // Listed before the downloads and compared after them, so a helper file left in either folder
    // for temporary files shows up.
    const std::string before = shell("ls -A /tmp /var/tmp");
    for (const std::string login : {"root", "orv"}) {
        const Outcome got = run<OrvDeviceLogDownloadWorker>(login, QString("bin.log"));
        ASSERT_FALSE(got.failed) << login << ": " << text_of(*got.failed);
        EXPECT_EQ(got.file_name, "bin.log");
        EXPECT_EQ(got.content.toStdString(), bytes) << login;

        // The blanks around the name are trimmed, so the worker does reach the file. It then
        // refuses it for having no bytes, which keeps an empty download from passing as a success.
        const Outcome empty = run<OrvDeviceLogDownloadWorker>(login, QString(" empty.log "));
        ASSERT_TRUE(empty.failed) << login;
        EXPECT_EQ(*empty.failed, "empty log download");
        ASSERT_FALSE(empty.log.isEmpty());
        EXPECT_EQ(empty.log[0], "Device log download error: empty log download");
    }
    EXPECT_EQ(shell("ls -A /tmp /var/tmp"), before);
}

// What a download takes is known before a byte moves: a file too large or no regular file is
// refused at once; the rest goes into a temporary file, not into memory, which is gone with
// the last handle.
TEST_F(OnDevice, DownloadChecksTheFileFirstAndStreamsItIntoAFileOfItsOwn) {
    // Old logs go first because mkfifo fails on an existing name, and the && chain would stop
    // there. The sparse file claims 20 * 1024^3 = 21474836480 bytes without filling the disk, and
    // big.log has 3 MiB of random bytes.
    shell("mkdir -p " + LOGS + " && rm -f " + LOGS + "/*.log && truncate -s 20G " + LOGS +
          "/sparse.log && mkfifo " + LOGS + "/pipe.log && head -c 3145728 /dev/urandom > " + LOGS +
          "/big.log");
    const std::string big = shell("cat " + LOGS + "/big.log");
    for (const std::string login : {"root", "orv"}) {
        // Opening a pipe that has no writer blocks, so it has to be refused by its type and not by
        // a failed read.
        const struct {
            const char* name;
            const char* refusal;
        } refused[] = {
            {"sparse.log", "log file is larger than 268435456 bytes (21474836480 bytes)"},
            {"pipe.log", "log file is not a regular file"},
        };
        for (const auto& [name, refusal] : refused) {
            // The growth of the process is measured around the run: less than 20 MiB shows that
            // the large file was not gathered in memory before it was refused.
            const long rss_before = resident_kib();
            QElapsedTimer took;
            took.start();
            const Outcome outcome = run<OrvDeviceLogDownloadWorker>(login, QString(name));
            // The limit covers the login as well. A worker that began to transfer 20 GB, or that
            // hung on the pipe, would go past it.
            EXPECT_LT(took.elapsed(), 5000) << login << " " << name;
            EXPECT_LT(resident_kib() - rss_before, 20 * 1024) << login << " " << name;
            ASSERT_TRUE(outcome.failed) << login << " " << name;
            EXPECT_EQ(text_of(*outcome.failed), refusal) << login;
        }
        // Not const, because the handle inside is replaced below.
        Outcome got = run<OrvDeviceLogDownloadWorker>(login, QString("big.log"));
        ASSERT_FALSE(got.failed) << login << ": " << text_of(*got.failed);
        EXPECT_EQ(got.content.toStdString(), big) << login;
        EXPECT_EQ(got.download.size(), 3145728);
        const QString kept = got.download.path();
        EXPECT_TRUE(QFileInfo(kept).isFile());
        // Neither the group nor others may read the temporary file, since a log can hold private
        // details.
        EXPECT_EQ(QFileInfo(kept).permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther),
                  QFileDevice::Permissions());
        // The worker is gone by now, so this is the last handle. Replacing it with an empty one
        // must delete the file.
        got.download = DownloadedLog();
        EXPECT_FALSE(QFileInfo::exists(kept)) << login;
    }
    shell("rm -f " + LOGS + "/sparse.log " + LOGS + "/pipe.log " + LOGS + "/big.log");
}

TEST_F(OnDevice, DeletingAMissingFileFailsForRootAndSucceedsForOthers) {
    shell("mkdir -p " + LOGS + " && rm -f " + LOGS + "/gone.log && printf x > " + LOGS +
          "/old.log");
    // Root gets the error of the file transfer when the file is missing. For orv the wish that the
    // file be gone counts as fulfilled, so the same name succeeds below.
    const Outcome root = run<OrvDeviceLogDeleteWorker>("root", QString("gone.log"));
    ASSERT_TRUE(root.failed);
    ASSERT_FALSE(root.log.isEmpty());
    EXPECT_TRUE(root.log[0].startsWith("Device log delete error: передача файла не удалась: "))
        << text_of(root.log[0]);
    // The log line is the label and the kind of error, followed by the same text that the failed
    // signal carries.
    EXPECT_TRUE(root.log[0].endsWith(*root.failed));
    EXPECT_FALSE(run<OrvDeviceLogDeleteWorker>("orv", QString("gone.log")).failed);
    // Root-owned, so it takes sudo.
    EXPECT_FALSE(run<OrvDeviceLogDeleteWorker>("orv", QString("old.log")).failed);
    // lab_->shell hands back the exit status, and 1 from test -e means that the file is gone.
    EXPECT_EQ(lab_->shell(device_->name, "test -e " + LOGS + "/old.log").status, 1);
}

// Clearing reaches further than the listing: 'b c.log' has a name the listing would hide, and yet
// it is removed.
TEST_F(OnDevice, ClearingRemovesRegularFilesAndKeepsDotFilesAndSubfolders) {
    for (const std::string login : {"root", "orv"}) {
        shell("rm -rf " + LOGS + " && mkdir -p " + LOGS + "/sub && cd " + LOGS +
              " && printf a > a.log && printf b > 'b c.log' && printf h > .hidden &&"
              " printf s > sub/inner.log");
        const Outcome outcome = run<OrvDeviceLogsClearWorker>(login);
        EXPECT_FALSE(outcome.failed) << login << ": " << text_of(outcome.failed.value_or(""));
        // find prints the whole tree that is left, so a file removed by mistake is noticed as well
        // as one that stayed.
        EXPECT_EQ(shell("cd " + LOGS + " && find . | sort"),
                  ".\n./.hidden\n./sub\n./sub/inner.log\n")
            << login;
    }
    // Nothing to clear on a device without the folder.
    shell("rm -rf " + LOGS);
    EXPECT_FALSE(run<OrvDeviceLogsClearWorker>("orv").failed);
}

TEST_F(OnDevice, AKilledCommandIsAFailureNamingTheSignal) {
    // A find that kills the shell running it, ahead of the real one in every search path.
    shell("mkdir -p " + LOGS +
          " && printf '#!/bin/sh\\nkill -9 $PPID\\n' > /usr/local/bin/find &&"
          " chmod 755 /usr/local/bin/find");
    const Outcome outcome = run<OrvDeviceLogsClearWorker>("orv");
    // Removed before the checks, as an ASSERT that fails would leave the false find in place for
    // later cases.
    shell("rm -f /usr/local/bin/find");
    ASSERT_TRUE(outcome.failed);
    EXPECT_EQ(*outcome.failed, "command killed by signal KILL");
    // value(0) gives an empty text when there is no line, so the comparison fails and the test
    // program does not crash.
    EXPECT_EQ(outcome.log.value(0),
              "Device logs clear error: команда на устройстве не выполнена: command killed by "
              "signal KILL");
}

// ----- program service, reboot, removal ----------------------------------------------------------

// A deployed project as a deployment leaves it, its service running until it is stopped, and a
// state file moved elsewhere by ORVS_RUNTIME_DB_PATH.
void install_program(const std::function<std::string(const std::string&)>& shell) {
    // systemd must reload before it can enable the new unit. restart starts a stopped service and
    // replaces a running one, so the function also works on a device where the program is already
    // installed.
    shell(
        "mkdir -p /com/programms/logs /etc/systemd/system/orv_prog1.service.d /var/lib/orvs &&"
        " cd /com/programms && printf p > prog1.py && printf v > orvs_deploy_verify.py &&"
        " printf '{}' > orvs_runtime_db.json && printf k > orvs_known_hosts &&"
        " printf t > orvs_debug_token &&"
        " printf l > logs/orvs_2024-05-01.log && printf '{}' > /var/lib/orvs/db.json &&"
        " printf '[Unit]\nDescription=orv_prog1\n[Service]\nExecStart=/bin/sleep infinity\n"
        "[Install]\nWantedBy=multi-user.target\n' > /etc/systemd/system/orv_prog1.service &&"
        " printf '[Service]\nEnvironment=ORVS_RUNTIME_DB_PATH=/var/lib/orvs/db.json\n'"
        " > /etc/systemd/system/orv_prog1.service.d/98-pythonpath.conf &&"
        " systemctl daemon-reload && systemctl enable --quiet orv_prog1.service &&"
        " systemctl restart orv_prog1.service");
}

// systemd answers "0" when the service has no process. The closing newline is kept, so the cases
// compare with "0\n".
std::string main_pid(const std::function<std::string(const std::string&)>& shell) {
    return shell("systemctl show --property=MainPID --value orv_prog1.service");
}

TEST_F(OnDevice, StopLeavesTheServiceInactiveAndRestartStartsANewProcess) {
    install_program(shell);
    // The flag chooses between a plain stop (false) and a stop followed by a start (true). Without
    // a language the lines are Russian.
    const Outcome stop = run<OrvDeviceProgramServiceWorker>("orv", false);
    ASSERT_FALSE(stop.failed) << text_of(*stop.failed);
    EXPECT_EQ(stop.log, QStringList({"SSH: подключение к " + address() +
                                         ":22 для остановка orv_prog1.service…",
                                     "SSH: выполнение: sudo systemctl stop orv_prog1.service"}));
    // systemctl is-active ends with a non-zero status for a stopped service, so only the output is
    // compared.
    EXPECT_EQ(lab_->shell(device_->name, "systemctl is-active orv_prog1.service").out,
              "inactive\n");

    // The service needs a running process again, or there would be no earlier one to compare with
    // after the restart.
    shell("systemctl start orv_prog1.service");
    const std::string before = main_pid(shell);
    // The language is trimmed and its case ignored, so " EN " gives English lines.
    const Outcome restart = run<OrvDeviceProgramServiceWorker>("root", true, QString(" EN "));
    ASSERT_FALSE(restart.failed) << text_of(*restart.failed);
    EXPECT_EQ(restart.log,
              QStringList({"SSH: connecting to " + address() + ":22 to restart orv_prog1.service…",
                           "SSH: running: sudo systemctl stop orv_prog1.service",
                           "SSH: running: sudo systemctl start orv_prog1.service"}));
    const std::string after = main_pid(shell);
    // A different number alone is not enough, as a service that only stopped would report 0. The
    // next check rules that out.
    EXPECT_NE(after, before);
    EXPECT_NE(after, "0\n");
}

TEST_F(OnDevice, AFailingStopEndsARestartBeforeTheStart) {
    install_program(shell);
    // This login can't use sudo, so the stop is refused and the service stays untouched.
    const Outcome outcome = run<OrvDeviceProgramServiceWorker>("nosudo", true);
    ASSERT_TRUE(outcome.failed);
    const QString text = *outcome.failed;
    EXPECT_TRUE(text.startsWith("sudo systemctl stop orv_prog1.service exit 1: sudo: "))
        << text_of(text);
    // Four lines at least: connecting, the stop command, the error and the first line of trace.
    ASSERT_GE(outcome.log.size(), 4);
    EXPECT_EQ(outcome.log[1], "SSH: выполнение: sudo systemctl stop orv_prog1.service");
    EXPECT_EQ(outcome.log[2],
              "Перезапуск программы (SSH): команда на устройстве не выполнена: " + text);
    // The start must not even be announced. Together with the active service below, this shows
    // that the restart ended at the stop.
    EXPECT_FALSE(outcome.all_text().contains("systemctl start"));
    EXPECT_EQ(lab_->shell(device_->name, "systemctl is-active orv_prog1.service").out, "active\n");
}

TEST_F(OnDevice, AKilledServiceCommandIsAFailureNamingTheSignal) {
    install_program(shell);
    // Here the command kills itself, where the false find killed its parent. /usr/local/bin comes
    // ahead of the real systemctl in the search path.
    shell(
        "printf '#!/bin/sh\\nkill -9 $$\\n' > /usr/local/bin/systemctl &&"
        " chmod 755 /usr/local/bin/systemctl");
    const Outcome outcome = run<OrvDeviceProgramServiceWorker>("orv", true, QString("en"));
    // The next install_program needs the real systemctl, so the false one goes before a check can
    // end the case.
    shell("rm -f /usr/local/bin/systemctl");
    ASSERT_TRUE(outcome.failed);
    // The message names the signal in place of an exit status, and "no output" fills the place of
    // the error text that a killed command never wrote.
    EXPECT_EQ(*outcome.failed,
              "sudo systemctl stop orv_prog1.service killed by signal KILL: no output");
    EXPECT_EQ(outcome.log.value(2),
              "Restart program (SSH): a command on the device failed: " + *outcome.failed);
}

TEST_F(OnDevice, RemovalTakesTheProjectAwayAndKeepsTheFolderTheLogsAndAMovedStateFile) {
    install_program(shell);
    // The order matters: the service is stopped and disabled while its unit file still exists, and
    // systemd reloads last, once the unit and its drop-in folder are gone. "|| true" and rm -f let
    // the commands succeed when there is nothing to remove.
    const QStringList commands = {
        "sudo systemctl stop orv_prog1.service 2>/dev/null || true",
        "sudo systemctl disable orv_prog1.service 2>/dev/null || true",
        "sudo rm -f /com/programms/prog1.py /com/programms/orvs_deploy_verify.py "
        "/com/programms/orvs_runtime_db.json /com/programms/orvs_known_hosts "
        "/com/programms/orvs_debug_token",
        "sudo rm -f /etc/systemd/system/orv_prog1.service",
        "sudo rm -rf /etc/systemd/system/orv_prog1.service.d",
        "sudo systemctl daemon-reload",
    };
    QStringList expected = {"SSH: connecting to " + address() + ":22 to remove project…"};
    // Each command is logged as it is sent, so the whole log is one line for the connection and
    // six for the commands.
    for (const QString& command : commands) expected << "SSH: running: " + command;
    for (int pass = 0; pass < 2; ++pass) {
        // The second pass finds nothing deployed.
        const Outcome outcome = run<OrvDeviceRemoveProjectWorker>("orv", QString("en"));
        ASSERT_FALSE(outcome.failed) << pass << ": " << text_of(*outcome.failed);
        EXPECT_EQ(outcome.log, expected) << pass;
        // The search for names with orv also finds the link that enabling the service made, so a
        // forgotten disable would show here. The state file under /var/lib/orvs stays because no
        // command names it.
        EXPECT_EQ(shell("find /com/programms /var/lib/orvs | sort;"
                        " find /etc/systemd/system -name '*orv*'"),
                  "/com/programms\n/com/programms/logs\n/com/programms/logs/orvs_2024-05-01.log\n"
                  "/var/lib/orvs\n/var/lib/orvs/db.json\n")
            << pass;
        // A player stopped while it was still starting may end with a status of its own, which
        // systemd keeps as "failed": either way nothing runs.
        const std::string state =
            lab_->shell(device_->name, "systemctl is-active orv_prog1.service").out;
        EXPECT_TRUE(state == "inactive\n" || state == "failed\n") << state;
    }
}

TEST_F(OnDevice, RebootWithoutSudoFailsAndTheDeviceRunsOn) {
    // A refusal by sudo is an ordinary exit status over a live connection, so it must not be taken
    // for a reboot that has begun.
    const Outcome outcome = run<OrvDeviceRebootWorker>("nosudo");
    ASSERT_TRUE(outcome.failed);
    EXPECT_TRUE(outcome.failed->startsWith("sudo reboot exit 1: sudo: "))
        << text_of(*outcome.failed);
    EXPECT_EQ(outcome.log.value(0), "SSH: подключение к " + address() + ":22 для «sudo reboot»…");
    EXPECT_EQ(outcome.log.value(1), "SSH: выполнение: sudo reboot");
    EXPECT_EQ(outcome.log.value(2),
              "Перезагрузка (SSH): команда на устройстве не выполнена: " + *outcome.failed);
    // The device still answers, and its first process is still systemd.
    EXPECT_EQ(shell("cat /proc/1/comm"), "systemd\n");
}

// A reboot whose connection drops while the command runs is done all the same.
TEST_F(OnDevice, ARebootThatDropsTheConnectionFinishesAfterTheDisconnectLine) {
    // A reboot that only ends the login's SSH session.
    shell(
        "printf '#!/bin/sh\\npkill -KILL -f \"^sshd: orv\"\\nsleep 30\\n'"
        " > /usr/local/sbin/reboot && chmod 755 /usr/local/sbin/reboot");
    // The script kills the sshd processes of orv and then sleeps, so no exit status comes back.
    // The worker has only the lost connection to go by and must count it as a success.
    const Outcome outcome = run<OrvDeviceRebootWorker>("orv", QString("en"));
    // The next case needs the real reboot.
    shell("rm /usr/local/sbin/reboot");
    ASSERT_FALSE(outcome.failed) << text_of(*outcome.failed);
    // Exactly three lines: connecting, the command and the disconnect. An error line or a trace
    // would make it more.
    ASSERT_EQ(outcome.log.size(), 3) << text_of(outcome.log.join('\n'));
    EXPECT_EQ(outcome.log[1], "SSH: running: sudo reboot");
    EXPECT_TRUE(outcome.log[2].startsWith(
        "SSH: disconnect during/after reboot (often normal on successful reboot start): the "
        "connection to the device was lost: "))
        << text_of(outcome.log[2]);
}

// The device goes down and is booted again.
TEST_F(OnDevice, RebootFinishesAndTheDeviceComesBack) {
    const Outcome outcome = run<OrvDeviceRebootWorker>("orv");
    ASSERT_FALSE(outcome.failed) << text_of(*outcome.failed);
    EXPECT_EQ(outcome.log.value(1), "SSH: выполнение: sudo reboot");
    // The command may end before the connection drops, or the other way round.
    for (qsizetype i = 2; i < outcome.log.size(); ++i) {
        EXPECT_TRUE(outcome.log[i].startsWith("SSH: обрыв при/после reboot"))
            << text_of(outcome.log[i]);
    }
    // The device must be down before it is booted again, so the stop is awaited for up to 60
    // seconds.
    EXPECT_EQ(lab_->wait_stopped(device_->name, 60), 133);
    lab_->boot(device_->name);
    // A listing by root shows that the device takes logins again, which the later cases depend on.
    EXPECT_FALSE(run<OrvDeviceLogsListWorker>("root").failed);
}

TEST_F(OnDevice, AWrongPasswordFailsEachWorkerWithItsFailureLineAndTrace) {
    // Quotes, blanks, a dollar sign and letters beyond ASCII, so that a password changed by
    // quoting or encoding on its way into a message would be noticed too.
    const QString wrong = QString::fromUtf8("Wr0ng 'pässwörd' \"x\" $HOME");
    // Each case pairs a run with the start of its error line: the label of the worker and the kind
    // of error, both in the worker's language.
    const std::vector<std::pair<std::function<Outcome()>, QString>> cases = {
        {[&] { return run_as<OrvDeviceLogsListWorker>("orv", wrong); },
         "Device logs list error: вход не принят: "},
        {[&] { return run_as<OrvDeviceLogDownloadWorker>("orv", wrong, QString("a.log")); },
         "Device log download error: вход не принят: "},
        {[&] { return run_as<OrvDeviceLogDeleteWorker>("orv", wrong, QString("a.log")); },
         "Device log delete error: вход не принят: "},
        {[&] { return run_as<OrvDeviceLogsClearWorker>("orv", wrong); },
         "Device logs clear error: вход не принят: "},
        {[&] { return run_as<OrvDeviceProgramServiceWorker>("orv", wrong, false); },
         "Остановка программы (SSH): вход не принят: "},
        {[&] { return run_as<OrvDeviceRebootWorker>("orv", wrong, QString("en")); },
         "Reboot (SSH): the login was refused: "},
        {[&] { return run_as<OrvDeviceRemoveProjectWorker>("orv", wrong); },
         "Удаление проекта (SSH): вход не принят: "},
    };
    // The line names what happened in the worker's language; each refused login waits out the
    // device's failure delay: side by side.
    std::vector<std::future<Outcome>> runs;
    // The lambdas refer to the local password. If an ASSERT ends the case early, the destructors
    // of these futures wait for their runs, and that happens before the password goes out of
    // scope.
    for (const auto& item : cases) runs.push_back(std::async(std::launch::async, item.first));
    for (size_t index = 0; index < cases.size(); ++index) {
        const QString& prefix = cases[index].second;
        const Outcome outcome = runs[index].get();
        ASSERT_TRUE(outcome.failed) << text_of(prefix);
        // The line is searched for and not expected first, because some workers log a line about
        // connecting before it.
        const qsizetype line = outcome.log.indexOf(prefix + *outcome.failed);
        ASSERT_GE(line, 0) << text_of(prefix) << "\n" << text_of(outcome.log.join('\n'));
        ASSERT_GT(outcome.log.size(), line + 1) << "no trace after " << text_of(prefix);
        for (qsizetype i = line + 1; i < outcome.log.size(); ++i) {
            EXPECT_TRUE(outcome.log[i].startsWith("  ")) << text_of(outcome.log[i]);
        }
        EXPECT_FALSE(outcome.all_text().contains(wrong));
        // The core of the password is searched for by itself, as the whole would no longer match
        // once its quotes were escaped.
        EXPECT_FALSE(outcome.all_text().contains("pässwörd"));
    }
}

// ----- host keys and command outcomes
// --------------------------------------------------------------

// The logins the device's sshd has let in or refused so far.
int sshd_password_logins(DeviceLab& lab, const std::string& device) {
    // grep -c prints 0 but ends with status 1 when no line matches. The closing true hides that
    // status, and the 0 is still there to be parsed.
    const auto run = lab.shell(device,
                               "journalctl -q --no-pager SYSLOG_IDENTIFIER=sshd |"
                               " grep -cE 'Accepted password|Failed password'; true");
    return std::stoi(run.out);
}

// Whether asyncssh, with FILE as its only known hosts, lets a login to the device through.
std::string asyncssh_login(const LabDevice& device, const std::string& known_hosts_file) {
    QProcess python;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Address, password and file go through the environment, so they need no quoting inside the
    // script and the password is not among the process arguments.
    env.insert("ORVS_HOST", QString::fromStdString(device.address));
    env.insert("ORVS_PASSWORD", QString::fromStdString(device.password("orv")));
    env.insert("ORVS_KNOWN_HOSTS", QString::fromStdString(known_hosts_file));
    python.setProcessEnvironment(env);
    // Keys and the agent are switched off, so only the password can log in. Warnings are silenced
    // because the error output is part of the result, which the caller compares exactly.
    python.start("/usr/bin/python3",
                 {"-W", "ignore", "-c",
                  "import asyncio, os, asyncssh\n"
                  "async def main():\n"
                  "    async with asyncssh.connect(os.environ['ORVS_HOST'], username='orv',\n"
                  "            password=os.environ['ORVS_PASSWORD'], client_keys=None,\n"
                  "            agent_path=None, known_hosts=os.environ['ORVS_KNOWN_HOSTS'],\n"
                  "            connect_timeout=30) as conn:\n"
                  "        print((await conn.run('echo accepted', check=True)).stdout, end='')\n"
                  "asyncio.run(main())\n"});
    // Longer than the 30 seconds that asyncssh may take to connect, so that its own error can
    // still arrive.
    python.waitForFinished(60000);
    return (python.readAllStandardOutput() + python.readAllStandardError()).toStdString();
}

TEST_F(OnDevice, AHostKeyIsOfferedOnFirstContactTakenWhenAcceptedAndRefusedOnceChanged) {
    QTemporaryDir own;
    // An empty folder makes the device unknown again, although the suite holds its key in a folder
    // of its own.
    KnownHostsStore::set_folder_override(own.path().toStdString());
    const std::string file = own.filePath("known_hosts").toStdString();
    // Taken before the first contact. An unchanged count later shows that the connection ended at
    // the host key and no password was tried.
    const int logins = sshd_password_logins(*lab_, device_->name);
    const std::string key_listing = shell("ssh-keygen -lf /etc/ssh/ssh_host_ed25519_key.pub");
    std::istringstream listing(key_listing);
    std::string bits, fingerprint;
    // ssh-keygen prints the bits, the fingerprint and then a comment, so the second word is the
    // one wanted.
    listing >> bits >> fingerprint;
    ASSERT_EQ(fingerprint.rfind("SHA256:", 0), 0u) << key_listing;

    // Each run: its signals in order, and the offer.
    const auto attempt = [&](std::optional<HostKeyOffer>& offer) {
        // Built by hand and not through run, because these signals have to be connected before
        // run_worker starts the worker.
        OrvDeviceLogsListWorker worker(address(), device_->port, "orv", password("orv"));
        QStringList order;
        QObject::connect(&worker, &DeviceSshWorker::host_key_unknown, [&](const HostKeyOffer& o) {
            order << "host_key_unknown";
            offer = o;
        });
        QObject::connect(&worker, &DeviceSshWorker::failed, [&] { order << "failed"; });
        QObject::connect(&worker, &OrvDeviceLogsListWorker::snapshot_ready,
                         [&] { order << "snapshot_ready"; });
        Outcome outcome = run_worker(worker);
        return std::make_pair(order, outcome);
    };

    std::optional<HostKeyOffer> offer;
    const auto [first_order, first] = attempt(offer);
    // The offer comes before the failure, so whoever hears the failure already has the key to
    // show.
    EXPECT_EQ(first_order, QStringList({"host_key_unknown", "failed"}));
    ASSERT_TRUE(offer);
    EXPECT_EQ(offer->host, device_->address);
    EXPECT_EQ(offer->port, 22);
    EXPECT_EQ(offer->key_type, "ssh-ed25519");
    EXPECT_EQ(offer->fingerprint, fingerprint);
    EXPECT_TRUE(
        first.log.value(0).startsWith("Device logs list error: ключ устройства ещё неизвестен: "))
        << text_of(first.log.value(0));
    // Contact alone stores nothing. The key is written only by accept below.
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(sshd_password_logins(*lab_, device_->name), logins) << "a password was sent";

    KnownHostsStore().accept(*offer);
    std::ifstream stored(file);
    const std::string stored_text((std::istreambuf_iterator<char>(stored)), {});
    EXPECT_EQ(stored_text, offer->entry + "\n");
    // Read and write for the owner alone.
    EXPECT_EQ(std::filesystem::status(file).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // Another SSH client reads the same file, which shows that the entry is in the common
    // known_hosts format.
    EXPECT_EQ(asyncssh_login(*device_, file), "accepted\n");

    std::optional<HostKeyOffer> none;
    const auto [again_order, again] = attempt(none);
    // With the key stored, the same worker goes straight to its result and makes no offer.
    EXPECT_EQ(again_order, QStringList({"snapshot_ready"})) << text_of(again.log.join('\n'));
    EXPECT_FALSE(none);

    // A device given new keys is refused, naming both keys and the file of the old one.
    const LabDevice rekeyed = lab_->rekey(device_->name);
    ASSERT_NE(rekeyed.fingerprint, fingerprint);
    const int logins_before_change = sshd_password_logins(*lab_, device_->name);
    std::optional<HostKeyOffer> changed_offer;
    const auto [changed_order, changed] = attempt(changed_offer);
    // A changed key is a failure without an offer, so it can't be accepted in the way a first
    // contact can.
    EXPECT_EQ(changed_order, QStringList({"failed"}));
    EXPECT_FALSE(changed_offer);
    ASSERT_TRUE(changed.failed);
    for (const std::string& part : {device_->address, fingerprint, rekeyed.fingerprint, file}) {
        EXPECT_TRUE(changed.failed->contains(QString::fromStdString(part)))
            << part << " not in " << text_of(*changed.failed);
    }
    EXPECT_EQ(changed.log.value(0),
              "Device logs list error: ключ устройства изменился: " + *changed.failed);
    EXPECT_EQ(sshd_password_logins(*lab_, device_->name), logins_before_change);

    // The other cases go on with the new keys.
    device_ = rekeyed;
    // The temporary stream is closed at the end of this statement, so the new keys are on disk
    // before the store is pointed back to the suite's folder.
    std::ofstream(known_hosts_->filePath("known_hosts").toStdString()) << device_->known_hosts;
    KnownHostsStore::set_folder_override(known_hosts_->path().toStdString());
}

// The outcomes of commands on the device as the client reports them; the case no OpenSSH server
// gives (neither status nor signal) is the scripted server's, in the client's own tests.
TEST_F(OnDevice, CommandsEndWithAStatusASignalATimeOutOrALostConnection) {
    // One connection serves the commands below, so each outcome also shows that the one before it
    // left the connection usable.
    SshConnection ssh(SshTarget{device_->address, device_->port, "orv", device_->password("orv")});
    ssh.connect();
    const SshExecResult ok = ssh.exec("echo out; echo err >&2");
    EXPECT_TRUE(ok.succeeded());
    EXPECT_EQ(ok.exit_status, 0);
    EXPECT_EQ(ok.out, "out\n");
    EXPECT_EQ(ok.err, "err\n");
    const SshExecResult three = ssh.exec("echo why >&2; exit 3");
    EXPECT_FALSE(three.succeeded());
    EXPECT_EQ(three.exit_status, 3);
    EXPECT_EQ(three.detail(), "why");
    // The shell kills itself, so there is a signal and no exit status. The name comes without the
    // SIG prefix.
    const SshExecResult killed = ssh.exec("kill -9 $$");
    EXPECT_FALSE(killed.succeeded());
    EXPECT_EQ(killed.exit_status, std::nullopt);
    EXPECT_EQ(killed.exit_signal, "KILL");
    try {
        // The deadline of 1.5 seconds is far below the 30 of the command, so only the time-out can
        // end the wait.
        ssh.exec("sleep 30", std::chrono::milliseconds(1500));
        ADD_FAILURE() << "no time-out";
    } catch (const SshError& error) {
        EXPECT_EQ(error.kind(), SshErrorKind::Timeout) << error.what();
    }
    // Ten megabytes of output come whole.
    EXPECT_EQ(ssh.exec("head -c 10000000 /dev/zero", std::chrono::seconds(60)).out.size(),
              10000000u);

    // The device's link goes down while a command runs: no byte comes back, and the keepalive
    // ends the wait long before the command's own deadline.
    std::thread cut([&] {
        // The pause lets the command get under way, so that the cut hits a wait and not the start.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        lab_->link_down(device_->name);
    });
    const auto started = std::chrono::steady_clock::now();
    try {
        ssh.exec("sleep 100", std::chrono::seconds(100));
        ADD_FAILURE() << "the cut went unnoticed";
    } catch (const SshError& error) {
        EXPECT_EQ(error.kind(), SshErrorKind::ConnectionLost) << error.what();
    }
    // The thread must have taken the link down before it is put up again, or the later cases could
    // find the device cut off.
    cut.join();
    lab_->link_up(device_->name);
    // The limit lies below the command's 100 seconds, so reaching the deadline would fail here
    // even if the error had the right kind.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(95));
}

// After every other case of the device.
TEST_F(OnDevice, NoRunShowedAPassword) {
    // An empty list would let the search below pass without having looked at anything.
    ASSERT_FALSE(seen_.isEmpty());
    // The password of each account is searched for in the texts of all recorded runs, not only in
    // those of its own login.
    for (const auto& [login, account] : device_->accounts) {
        const QString secret = QString::fromStdString(account.password);
        for (const QString& text : seen_) EXPECT_FALSE(text.contains(secret)) << login;
    }
}

}  // namespace
