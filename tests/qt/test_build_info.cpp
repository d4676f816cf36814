// Build information: "BUILD_INFO.json", "VERSION" and the git probe in real and stand-in
// repositories.

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <optional>

#include "core/version.hpp"
#include "file_support.hpp"

using namespace orvs;

namespace {

// Runs the real git in the folder; the test fails when it does not succeed.
void git(const QString& folder, const QStringList& arguments) {
    // The identity is passed with "-c" options ahead of the subcommand, so "git commit" works on a
    // machine where no user name or address is configured.
    QProcess process;
    process.setWorkingDirectory(folder);
    process.start(
        QStringLiteral("git"),
        QStringList{QStringLiteral("-c"), QStringLiteral("user.name=Test"), QStringLiteral("-c"),
                    QStringLiteral("user.email=test@example.invalid")} +
            arguments);
    // False both when git could not be started and when it is still running after 20 seconds; the
    // exit code below means something only once the process has finished.
    QVERIFY(process.waitForFinished(20000));
    QVERIFY2(process.exitCode() == 0, process.readAllStandardError().constData());
}

// A stand-in "git" first on PATH for as long as it lives.
class StandInGit {
public:
    // Writes the script as an executable file called "git" and puts its folder in front of the old
    // PATH. The rest of PATH stays reachable, so the script can still call tools such as sleep.
    // The execute permission is needed because a PATH lookup passes over files that cannot be run.
    explicit StandInGit(const QByteArray& script) {
        const QString path = bin_.filePath(QStringLiteral("git"));
        write_file(path, "#!/bin/sh\n" + script);
        QFile::setPermissions(
            path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        // Saved before the change below, because the destructor puts back exactly this value.
        saved_path_ = qgetenv("PATH");
        qputenv("PATH", bin_.path().toLocal8Bit() + ':' + saved_path_);
    }
    // The destructor body runs before the members are destroyed, so PATH stops naming the folder
    // before QTemporaryDir deletes it.
    ~StandInGit() { qputenv("PATH", saved_path_); }
    QString folder() const { return bin_.path(); }

private:
    QTemporaryDir bin_;
    QByteArray saved_path_;
};

// Stands for a "built_at" without a value, so that a table row can tell an absent time from an
// empty text.
const QString NONE = QStringLiteral("<none>");

}  // namespace

// Each "_data" slot fills the table for the slot of the same name, which Qt Test then runs once
// per row with fresh temporary folders. The tests reach the version code through three entries:
// reading one JSON file, computing the whole information from two folders and a packaged flag, and
// the bare git probe. PATH is the one piece of process-wide state they change, so a test that
// changes it must restore it before it ends.
class BuildInfoTest : public QObject {
    Q_OBJECT

private slots:
    void build_info_file_data() {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("read");
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("commit");
        QTest::addColumn<bool>("dirty");
        QTest::addColumn<QString>("built_at");
        QTest::addColumn<QString>("package_version");
        QTest::addColumn<QString>("display");
        QTest::addColumn<QString>("splash");
        // The core "2.1.0" is cut from "2.1.0-rc1" and also serves as the package version. The
        // display takes just the date from the time, while the splash label shows the commit
        // without any date.
        QTest::newRow("release candidate of a dirty tree")
            << QByteArray(R"({"version": "2.1.0-rc1", "commit": "abc1234", "dirty": true,
                              "built_at": "2024-05-17T10:00:00Z"})")
            << true << "2.1.0"
            << "abc1234" << true << "2024-05-17T10:00:00Z"
            << "2.1.0"
            << "2.1.0 (abc1234-dirty, 2024-05-17)"
            << "2.1.0 (build abc1234-dirty)";
        // "built_at" itself is still returned as "2024"; only the display leaves it out, since it
        // is too short to hold a full date.
        QTest::newRow("short built_at left out of the display")
            << QByteArray(R"({"version": "1.2.3", "commit": "a1b2c3d", "built_at": "2024"})")
            << true << "1.2.3"
            << "a1b2c3d" << false << "2024"
            << "1.2.3"
            << "1.2.3 (a1b2c3d)"
            << "1.2.3 (build a1b2c3d)";
        // Members that are absent get defaults: version "1.0.0" and commit "unknown". An unknown
        // commit is displayed as "dev", and the splash label then has no build part.
        QTest::newRow("number built_at read as text")
            << QByteArray(R"({"built_at": 123})") << true << "1.0.0"
            << "unknown" << false << "123"
            << "1.0.0"
            << "1.0.0 (dev)"
            << "1.0.0";
        QTest::newRow("numeric version has no core")
            << QByteArray(R"({"version": 2})") << true << "1.0.0"
            << "unknown" << false << NONE << "1.0.0"
            << "1.0.0 (dev)"
            << "1.0.0";
        // A null commit counts as absent. The text "false" is not empty and therefore counts as
        // true, so the display ends in "-dirty", while the splash label stays bare because the
        // commit is unknown.
        QTest::newRow("null commit, text false is true")
            << QByteArray(R"({"commit": null, "dirty": "false"})") << true << "1.0.0"
            << "unknown" << true << NONE << "1.0.0"
            << "1.0.0 (dev-dirty)"
            << "1.0.0";
        // An empty array counts as false, and an empty "built_at" comes back as no value at all,
        // not as an empty text.
        QTest::newRow("falsy dirty values")
            << QByteArray(R"({"commit": "c0ffee0", "dirty": [], "built_at": ""})") << true
            << "1.0.0"
            << "c0ffee0" << false << NONE << "1.0.0"
            << "1.0.0 (c0ffee0)"
            << "1.0.0 (build c0ffee0)";
        // The commit already ends in "-dirty" and the number 1 counts as true, yet the suffix must
        // appear once, not twice. A given package version wins over the one derived from the
        // version.
        QTest::newRow("blank display is composed, given texts are trimmed")
            << QByteArray(R"({"version": " 3.4.5 ", "display": "  ", "package_version": " p-1 ",
                              "commit": " d1e2f3a-dirty ", "dirty": 1})")
            << true << "3.4.5"
            << "d1e2f3a-dirty" << true << NONE << "p-1"
            << "3.4.5 (d1e2f3a-dirty)"
            << "3.4.5 (build d1e2f3a-dirty)";
        // A given display replaces the composed one, but the splash label is still built from the
        // version.
        QTest::newRow("given display")
            << QByteArray(R"({"display": " Nightly 7 "})") << true << "1.0.0"
            << "unknown" << false << NONE << "1.0.0"
            << "Nightly 7"
            << "1.0.0";
        // The large member is not one the test compares; the row checks that its size does not
        // keep the version beside it from being read.
        QTest::newRow("5 MB member") << "{\"version\": \"9.9.9\", \"describe\": \"" +
                                            QByteArray(5 * 1024 * 1024, 'd') + "\"}"
                                     << true << "9.9.9"
                                     << "unknown" << false << NONE << "9.9.9"
                                     << "9.9.9 (dev)"
                                     << "9.9.9";
        // Contents that must give no result at all. The array and the number are valid JSON but
        // not objects. The empty expected texts only fill the columns, since the test returns
        // before fetching them.
        for (const auto& [name, content] :
             {std::pair{"not JSON", QByteArray("{\"version\": ")},
              std::pair{"an array", QByteArray(R"(["version", "2.0.0"])")},
              std::pair{"a number", QByteArray("5")},
              std::pair{"not UTF-8", QByteArray("{\"version\": \"2.0.0\", \"commit\": \"\xff\"}")},
              std::pair{"empty", QByteArray()}}) {
            QTest::newRow(name) << content << false << QString() << QString() << false << QString()
                                << QString() << QString() << QString();
        }
    }

    void build_info_file() {
        QFETCH(QByteArray, content);
        QFETCH(bool, read);
        QTemporaryDir folder;
        const QString path = folder.filePath(QStringLiteral("BUILD_INFO.json"));
        write_file(path, content);
        const std::optional<BuildInfo> info = read_build_info_file(path.toStdString());
        QCOMPARE(info.has_value(), read);
        // Everything below dereferences the optional, so rows without a result must end here.
        if (!read) return;
        QFETCH(QString, version);
        QFETCH(QString, commit);
        QFETCH(bool, dirty);
        QFETCH(QString, built_at);
        QFETCH(QString, package_version);
        QFETCH(QString, display);
        QFETCH(QString, splash);
        QCOMPARE(QString::fromStdString(info->version), version);
        QCOMPARE(QString::fromStdString(info->commit), commit);
        QCOMPARE(info->dirty, dirty);
        QCOMPARE(info->built_at ? QString::fromStdString(*info->built_at) : NONE, built_at);
        QCOMPARE(QString::fromStdString(info->package_version), package_version);
        QCOMPARE(QString::fromStdString(info->display), display);
        QCOMPARE(QString::fromStdString(format_splash_version_label(*info)), splash);
    }

    // The file in the first folder exists and parses, but it holds an array. It must count as
    // unusable and let the search go on to the second folder, not end it with default values.
    void build_info_file_passed_over_for_the_next_folder() {
        QTemporaryDir exe;
        QTemporaryDir resources;
        write_file(exe.filePath(QStringLiteral("BUILD_INFO.json")), R"(["an", "array"])");
        write_file(resources.filePath(QStringLiteral("BUILD_INFO.json")),
                   R"({"version": "4.0.0", "commit": "feedbee"})");
        const BuildInfo info =
            compute_build_info({exe.path().toStdString(), resources.path().toStdString(), true});
        QCOMPARE(QString::fromStdString(info.display), QStringLiteral("4.0.0 (feedbee)"));
    }

    // The two contents go to the first and the second folder searched. A null QByteArray() means
    // that no file is written, whereas QByteArray("") writes an empty one, which must be passed
    // over for the next folder.
    void version_file_data() {
        QTest::addColumn<QByteArray>("exe_content");
        QTest::addColumn<QByteArray>("root_content");
        QTest::addColumn<QString>("version");
        QTest::newRow("plain") << QByteArray("1.2.3\n") << QByteArray() << "1.2.3";
        QTest::newRow("suffix dropped") << QByteArray("  4.5.6-beta+7 ") << QByteArray() << "4.5.6";
        // The first three numbers are taken and the rest is dropped. Fewer than three, or a letter
        // in front, gives the default "1.0.0", as the next two rows show.
        QTest::newRow("four parts") << QByteArray("1.2.3.4") << QByteArray() << "1.2.3";
        QTest::newRow("letter first") << QByteArray("v1.2.3") << QByteArray() << "1.0.0";
        QTest::newRow("two parts") << QByteArray("1.2") << QByteArray() << "1.0.0";
        QTest::newRow("empty file, next folder")
            << QByteArray("") << QByteArray("7.8.9") << "7.8.9";
        QTest::newRow("blank file, next folder")
            << QByteArray(" \n\t") << QByteArray("7.8.9") << "7.8.9";
        // The length is given because the content holds a zero byte, where a plain C string would
        // end.
        QTest::newRow("binary file, next folder")
            << QByteArray("\xff\xfe\x00\x01", 4) << QByteArray("5.0.1") << "5.0.1";
        QTest::newRow("binary everywhere")
            << QByteArray("\x89PNG\r\n\x1a\n\xff", 9) << QByteArray() << "1.0.0";
        QTest::newRow("no file at all") << QByteArray() << QByteArray() << "1.0.0";
    }

    void version_file() {
        QFETCH(QByteArray, exe_content);
        QFETCH(QByteArray, root_content);
        QFETCH(QString, version);
        QTemporaryDir exe;
        QTemporaryDir root;
        // Tests for null and not for empty, so that the empty-file row really gets its file.
        if (!exe_content.isNull()) write_file(exe.filePath(QStringLiteral("VERSION")), exe_content);
        if (!root_content.isEmpty()) {
            write_file(root.filePath(QStringLiteral("VERSION")), root_content);
        }
        const BuildInfo info =
            compute_build_info({exe.path().toStdString(), root.path().toStdString(), true});
        QCOMPARE(QString::fromStdString(info.version), version);
        QCOMPARE(QString::fromStdString(info.package_version), version);
        // Neither folder has a "BUILD_INFO.json" and the run counts as packaged, so no commit can
        // be found and the display falls back to "dev".
        QCOMPARE(QString::fromStdString(info.display), version + QStringLiteral(" (dev)"));
        QCOMPARE(QString::fromStdString(info.commit), QStringLiteral("unknown"));
        QVERIFY(!info.built_at.has_value());
    }

    void packaged_run_never_calls_git_data() {
        QTest::addColumn<bool>("packaged");
        QTest::addColumn<QString>("calls");
        QTest::newRow("packaged") << true << QString();
        // The order matters: the commit is asked for first, then the state of the tree. Each call
        // leaves one line in the record.
        QTest::newRow("development")
            << false << QStringLiteral("rev-parse --short HEAD\nstatus --porcelain\n");
    }

    void packaged_run_never_calls_git() {
        QFETCH(bool, packaged);
        QFETCH(QString, calls);
        QTemporaryDir checkout;
        const QString record = checkout.filePath(QStringLiteral("git-calls"));
        StandInGit stand_in("echo \"$@\" >> '" + record.toUtf8() + "'\necho 1234abc\n");
        const QString exe = checkout.filePath(QStringLiteral("resources"));
        QDir().mkpath(exe);
        const BuildInfo info = compute_build_info({exe.toStdString(), exe.toStdString(), packaged});
        QFile file(record);
        // The record comes into being with the first call, so a file that cannot be opened means
        // no calls and compares equal to the packaged row's empty text.
        QCOMPARE(file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString(),
                 calls);
        QCOMPARE(QString::fromStdString(info.commit),
                 packaged ? QStringLiteral("unknown") : QStringLiteral("1234abc"));
    }

    // The package suffix follows the commit when there is one and the bare version otherwise:
    // "2.3.4-<commit>-dirty" for a changed file, but "2.3.4-dev-dirty" without a commit.
    void repository_states_data() {
        QTest::addColumn<QString>("state");
        QTest::addColumn<bool>("known_commit");
        QTest::addColumn<bool>("dirty");
        QTest::addColumn<QString>("package_suffix");
        QTest::newRow("clean") << "clean" << true << false << QString();
        QTest::newRow("changed file") << "changed" << true << true << QStringLiteral("-dirty");
        // After "git init" alone HEAD names no commit, but the untracked files still make the tree
        // dirty.
        QTest::newRow("no commit but changes")
            << "no commit" << false << true << QStringLiteral("-dev-dirty");
        QTest::newRow("outside any repository") << "outside" << false << false << QString();
    }

    void repository_states() {
        QFETCH(QString, state);
        QFETCH(bool, known_commit);
        QFETCH(bool, dirty);
        QFETCH(QString, package_suffix);
        QTemporaryDir checkout;
        const QString root = checkout.path();
        const QString exe = checkout.filePath(QStringLiteral("resources"));
        // Both files are written before anything is committed, because a file left untracked would
        // make the "clean" state dirty.
        write_file(QDir(exe).filePath(QStringLiteral("VERSION")), "2.3.4\n");
        write_file(checkout.filePath(QStringLiteral("README")), "first\n");
        if (state != QLatin1String("outside")) {
            git(root, {QStringLiteral("init"), QStringLiteral("-q")});
            if (state != QLatin1String("no commit")) {
                git(root, {QStringLiteral("add"), QStringLiteral("-A")});
                git(root, {QStringLiteral("commit"), QStringLiteral("-q"), QStringLiteral("-m"),
                           QStringLiteral("first")});
            }
            if (state == QLatin1String("changed")) {
                // The new text differs in length from the committed one, so git notices the change
                // even when both writes share a timestamp.
                write_file(checkout.filePath(QStringLiteral("README")), "second\n");
            }
        }
        const BuildInfo info = compute_build_info({exe.toStdString(), exe.toStdString(), false});
        const QString commit = QString::fromStdString(info.commit);
        QCOMPARE(commit != QLatin1String("unknown"), known_commit);
        if (known_commit) {
            // The length is left open above seven digits, because git lengthens a short hash when
            // it needs to.
            QVERIFY2(QRegularExpression(QStringLiteral("^[0-9a-f]{7,}$")).match(commit).hasMatch(),
                     qPrintable(commit));
        }
        QCOMPARE(info.dirty, dirty);
        const QString label = known_commit ? commit : QStringLiteral("dev");
        QCOMPARE(QString::fromStdString(info.display),
                 QStringLiteral("2.3.4 (%1%2)")
                     .arg(label, dirty ? QStringLiteral("-dirty") : QString()));
        QCOMPARE(QString::fromStdString(info.package_version),
                 known_commit ? QStringLiteral("2.3.4-") + commit + package_suffix
                              : QStringLiteral("2.3.4") + package_suffix);
    }

    void git_that_is_missing_or_hangs_data() {
        QTest::addColumn<QByteArray>("script");
        QTest::addColumn<int>("at_least_ms");
        QTest::newRow("missing") << QByteArray() << 0;
        // "exec" turns the shell into the sleep itself, so there is a single process to stop and
        // no child is left behind. The lower bound, 200 ms under the timeout, shows that the probe
        // really waited instead of failing early.
        QTest::newRow("hangs") << QByteArray("exec sleep 10\n") << GIT_PROBE_TIMEOUT_MS - 200;
    }

    void git_that_is_missing_or_hangs() {
        QFETCH(QByteArray, script);
        QFETCH(int, at_least_ms);
        QTemporaryDir folder;
        std::optional<StandInGit> stand_in;
        const QByteArray saved_path = qgetenv("PATH");
        if (script.isEmpty()) {
            // PATH is replaced, not extended, by an empty folder, so no installed git can be
            // found.
            qputenv("PATH", folder.path().toLocal8Bit());
        } else {
            stand_in.emplace(script);
        }
        QElapsedTimer clock;
        clock.start();
        const GitProbeResult probe = _git_probe(folder.path().toStdString());
        const qint64 elapsed = clock.elapsed();
        // PATH is restored before the checks, since a failing check returns from the test at once
        // and would leave the changed PATH to whatever runs next.
        stand_in.reset();
        qputenv("PATH", saved_path);
        QCOMPARE(QString::fromStdString(probe.commit), QStringLiteral("unknown"));
        QVERIFY(!probe.dirty);
        // The three extra seconds leave room for a slow machine while still catching a probe that
        // waits for the script to end.
        QVERIFY2(elapsed >= at_least_ms && elapsed < GIT_PROBE_TIMEOUT_MS + 3000,
                 qPrintable(QString::number(elapsed)));
    }
};

QTEST_GUILESS_MAIN(BuildInfoTest)
#include "test_build_info.moc"
