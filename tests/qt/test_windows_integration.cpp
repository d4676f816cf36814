// The Windows start-up logic over a shell that records what it is asked: the file-type
// registration, the icon location, the process identity, the native window icons and the
// icon candidates.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>
#include <map>

#include "app/app.hpp"
#include "app/identity.hpp"
#include "app/win_file_association.hpp"
#include "app/win_taskbar.hpp"
#include "app/windows_shell.hpp"
#include "file_support.hpp"

using namespace orvs;

namespace {

// Stands in for the system: registry maps a subkey to its default value, and calls logs the
// actions in order. Registry reads and metric queries are not logged, so an expected call list
// holds only writes, notifications, the process id, icon loads and icon sends.
class RecordingWindowsShell : public WindowsShell {
public:
    std::map<QString, QString> registry;
    QStringList calls;
    QSize big_metrics;
    QSize small_metrics;
    // Sizes for which load_icon_file reports failure. Width and height must both match.
    QList<QSize> failing_loads;

    // An absent subkey gives nullopt, while a subkey holding an empty string gives that string.
    // Tests use both: an empty map for a first start and an empty icon value for a stale one.
    std::optional<QString> read_user_default_value(const QString& subkey) override {
        const auto it = registry.find(subkey);
        if (it == registry.end()) return std::nullopt;
        return it->second;
    }
    bool write_user_default_value(const QString& subkey, const QString& value) override {
        calls << QStringLiteral("write %1 = %2").arg(subkey, value);
        // Storing the value lets a later read see it, which the check of a second start depends
        // on.
        registry[subkey] = value;
        return true;
    }
    void notify_associations_changed() override { calls << QStringLiteral("notify"); }
    void set_current_process_app_user_model_id(const QString& id) override {
        calls << QStringLiteral("app id ") + id;
    }
    QSize icon_metrics(WindowIconSize which) override {
        return which == WindowIconSize::Big ? big_metrics : small_metrics;
    }
    NativeHandle load_icon_file(const QString& path, QSize size) override {
        calls << QStringLiteral("load %1 %2x%3").arg(path).arg(size.width()).arg(size.height());
        // The handle carries the requested width, so a send can be traced to its load: 32 wide
        // gives 1032 and 16 wide gives 1016. A failing size gives 0, but the attempt has been
        // logged by then.
        return failing_loads.contains(size) ? 0 : NativeHandle(1000 + size.width());
    }
    void send_window_icon(NativeHandle window, WindowIconSize which, NativeHandle icon) override {
        calls << QStringLiteral("send %1 %2 %3")
                     .arg(window)
                     .arg(which == WindowIconSize::Big ? QStringLiteral("big")
                                                       : QStringLiteral("small"))
                     .arg(icon);
    }
};

// The tests pass paths in subfolders such as app/assets that they do not create themselves, so
// write_file has to create missing parent folders.
void touch(const QString& path, const QByteArray& bytes = "x") { write_file(path, bytes); }

// In the Windows registry the extension key names a program id, and the key of that id holds the
// friendly name, the icon and the open command. Each file type therefore has a pair of keys here.
const QString LORV_KEY = QStringLiteral("Software\\Classes\\.lorv");
const QString LORV_PROG = QStringLiteral("Software\\Classes\\ORVS.Project.lorv");
const QString MORV_KEY = QStringLiteral("Software\\Classes\\.morv");
const QString MORV_PROG = QStringLiteral("Software\\Classes\\ORVS.Module.morv");

// The calls expected when one file type is rewritten, in the order they must come: the four values
// first, then one notification. Two rewritten types thus give two notifications, not a shared one
// at the end.
QStringList type_writes(const QString& ext_key, const QString& prog_key, const QString& progid,
                        const QString& friendly, const QString& icon, const QString& command) {
    // The two-argument form of arg replaces both markers in one pass, so the literal %1 inside the
    // command value is not taken for a marker and stays in the expected text.
    return {QStringLiteral("write %1 = %2").arg(ext_key, progid),
            QStringLiteral("write %1 = %2").arg(prog_key, friendly),
            QStringLiteral("write %1\\DefaultIcon = %2").arg(prog_key, icon),
            QStringLiteral("write %1\\shell\\open\\command = %2").arg(prog_key, command),
            QStringLiteral("notify")};
}

}  // namespace

// The slots share one temporary folder. Qt Test calls init before each slot and before each data
// row, so files left by one row do not reach the next.
class WindowsIntegrationTest : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;

    QString exe() const { return dir_.filePath(QStringLiteral("app/ORVS.exe")); }
    QString ico() const { return dir_.filePath(QStringLiteral("app/assets/orvs.ico")); }
    // Gives "<folder>/app/ORVS.exe" "%1". The second argument is the literal text %1, which
    // Windows replaces with the path of the opened file.
    QString command() const {
        return QStringLiteral("\"%1\" \"%2\"").arg(exe(), QStringLiteral("%1"));
    }

    // The context in which registration is allowed. Tests change one field at a time to show what
    // that field does, and unpack_dir stays unset unless a test fills it in.
    ExecutableContext packaged_windows() const {
        ExecutableContext context;
        context.windows = true;
        context.packaged = true;
        context.executable_path = exe();
        context.resource_root = dir_.filePath(QStringLiteral("share"));
        return context;
    }

    // A registration that matches what the refresh would write.
    void register_current(RecordingWindowsShell& shell) const {
        // The number after the comma is the icon index within the file.
        const QString default_icon = ico() + QStringLiteral(",0");
        // The friendly names are left out on purpose of the comparison: the row "both match"
        // expects no writes with this content, so a missing name alone must not cause a rewrite.
        shell.registry = {{LORV_KEY, QStringLiteral("ORVS.Project.lorv")},
                          {LORV_PROG + QStringLiteral("\\DefaultIcon"), default_icon},
                          {LORV_PROG + QStringLiteral("\\shell\\open\\command"), command()},
                          {MORV_KEY, QStringLiteral("ORVS.Module.morv")},
                          {MORV_PROG + QStringLiteral("\\DefaultIcon"), default_icon},
                          {MORV_PROG + QStringLiteral("\\shell\\open\\command"), command()}};
    }

private slots:
    void init() {
        // removeRecursively deletes the folder itself as well, so it has to be made again. The
        // executable and the icon then exist by default, and a test that needs the icon missing
        // removes it.
        QDir(dir_.path()).removeRecursively();
        QDir().mkpath(dir_.path());
        touch(exe());
        touch(ico());
    }

    void registration_refresh_data() {
        QTest::addColumn<QString>("lorv_icon");
        QTest::addColumn<QString>("morv_icon");
        QTest::addColumn<QString>("context");
        QTest::addColumn<QStringList>("types_rewritten");
        const QString current = QStringLiteral("<current>");
        QTest::newRow("both match") << current << current << "packaged" << QStringList();
        // This path is unlikely to exist on the test machine, which would make it stale in any
        // case. The row with an existing file in stale_icon_values shows that the folder name is
        // enough.
        QTest::newRow("icon in an unpack folder")
            << QStringLiteral("C:\\Users\\u\\AppData\\Local\\Temp\\_MEI12345\\orvs.ico,0")
            << current << "packaged" << QStringList{"lorv"};
        QTest::newRow("deleted icon file")
            << current << QStringLiteral("<deleted>,0") << "packaged" << QStringList{"morv"};
        QTest::newRow("both stale")
            << QStringLiteral("\"\",0") << QString() << "packaged" << QStringList{"lorv", "morv"};
        // In the last three rows both icon values are empty and so would call for a rewrite. The
        // missing writes are therefore due to the context alone.
        QTest::newRow("development run")
            << QString() << QString() << "development" << QStringList();
        QTest::newRow("not an .exe") << QString() << QString() << "no exe suffix" << QStringList();
        QTest::newRow("not Windows") << QString() << QString() << "linux" << QStringList();
    }

    void registration_refresh() {
        QFETCH(QString, lorv_icon);
        QFETCH(QString, morv_icon);
        QFETCH(QString, context);
        QFETCH(QStringList, types_rewritten);
        RecordingWindowsShell shell;
        register_current(shell);
        const auto icon_value = [this](const QString& given) {
            if (given == QLatin1String("<current>")) return ico() + QStringLiteral(",0");
            // replace changes the string in place, so it works on a copy of the const argument.
            // "<deleted>,0" becomes the path of gone.ico in the test folder, a file that is not
            // created.
            QString value = given;
            return value.replace(QStringLiteral("<deleted>"),
                                 dir_.filePath(QStringLiteral("gone.ico")));
        };
        // Only the icon values are changed. The program ids and commands still match, so a rewrite
        // can only come from the icon.
        shell.registry[LORV_PROG + QStringLiteral("\\DefaultIcon")] = icon_value(lorv_icon);
        shell.registry[MORV_PROG + QStringLiteral("\\DefaultIcon")] = icon_value(morv_icon);
        ExecutableContext run = packaged_windows();
        if (context == QLatin1String("development")) run.packaged = false;
        if (context == QLatin1String("linux")) run.windows = false;
        if (context == QLatin1String("no exe suffix")) {
            run.executable_path = dir_.filePath(QStringLiteral("app/orvs"));
            // The file is created so that the missing .exe suffix, and not a missing file, is what
            // stops the registration.
            touch(run.executable_path);
        }
        // The call is named after one type but refreshes both: the "both stale" row also expects
        // the writes for .morv, after those for .lorv.
        ensure_lorv_association_for_frozen_exe(&shell, run);
        QStringList expected;
        const QString default_icon = ico() + QStringLiteral(",0");
        if (types_rewritten.contains(QStringLiteral("lorv"))) {
            expected << type_writes(LORV_KEY, LORV_PROG, QStringLiteral("ORVS.Project.lorv"),
                                    QStringLiteral("ORVS-L project"), default_icon, command());
        }
        if (types_rewritten.contains(QStringLiteral("morv"))) {
            expected << type_writes(MORV_KEY, MORV_PROG, QStringLiteral("ORVS.Module.morv"),
                                    QStringLiteral("ORVS-L module"), default_icon, command());
        }
        // Comparing the whole list also fails on an extra write, a second notification or a
        // changed order.
        QCOMPARE(shell.calls, expected);
    }

    void empty_registry_gets_both_types() {
        RecordingWindowsShell shell;
        // Starts from the .morv entry point, with no subkey present, and still expects both types
        // to be written, one notification for each.
        ensure_morv_association_for_frozen_exe(&shell, packaged_windows());
        QCOMPARE(shell.calls.count(QStringLiteral("notify")), 2);
        QCOMPARE(shell.registry.at(MORV_PROG), QStringLiteral("ORVS-L module"));
        QCOMPARE(shell.registry.at(LORV_PROG + QStringLiteral("\\shell\\open\\command")),
                 command());
        // A second start finds everything in place.
        shell.calls.clear();
        // The second start uses the other entry point on the values just written. It must find
        // nothing to do, so the two functions have to agree on what counts as current.
        ensure_lorv_association_for_frozen_exe(&shell, packaged_windows());
        QCOMPARE(shell.calls, QStringList());
    }

    void stale_icon_values_data() {
        QTest::addColumn<QString>("value");
        QTest::addColumn<bool>("stale");
        QTest::newRow("empty") << QString() << true;
        QTest::newRow("no path") << QStringLiteral(",0") << true;
        // Blanks and quotes around the path are stripped before it is judged. Nothing remains
        // here, so the value is stale, while the quoted path two rows below still resolves to the
        // existing icon.
        QTest::newRow("only quotes") << QStringLiteral(" \"\" ,0") << true;
        QTest::newRow("existing file") << QStringLiteral("<ico>,0") << false;
        QTest::newRow("quoted with blanks") << QStringLiteral("  \"<ico>\"  ,0") << false;
        QTest::newRow("existing file in an unpack folder") << QStringLiteral("<mei>,0") << true;
        QTest::newRow("missing file") << QStringLiteral("<missing>,0") << true;
        // The path has to name a file; a folder that exists is not enough.
        QTest::newRow("a folder") << QStringLiteral("<folder>,0") << true;
    }

    void stale_icon_values() {
        QFETCH(QString, value);
        QFETCH(bool, stale);
        const QString mei = dir_.filePath(QStringLiteral("_mei4711/orvs.ico"));
        // The file is created so that only its folder name can make it stale. The name is in lower
        // case here and in upper case in the registration rows, so the match must ignore case.
        touch(mei);
        value.replace(QStringLiteral("<ico>"), ico())
            .replace(QStringLiteral("<mei>"), mei)
            .replace(QStringLiteral("<missing>"), dir_.filePath(QStringLiteral("none.ico")))
            .replace(QStringLiteral("<folder>"), dir_.filePath(QStringLiteral("app")));
        QCOMPARE(_icon_spec_is_stale(value), stale);
    }

    // File names and the expected value are relative to the test folder. The expected value
    // includes the index, as in app/assets/orvs.ico,0.
    void icon_location_data() {
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<QString>("icon_value");
        QTest::addColumn<bool>("copied");
        QTest::newRow("copy beside the executable already there")
            << QStringList{"app/assets/orvs.ico", "unpack/assets/orvs.ico"}
            << "app/assets/orvs.ico,0" << false;
        QTest::newRow("icon of the unpack folder copied")
            << QStringList{"unpack/assets/orvs.ico"} << "app/assets/orvs.ico,0" << true;
        // Neither PNG is accepted as a registry icon, not even the one beside the executable, so
        // the result falls back to the executable's own icon.
        QTest::newRow("a PNG is never copied")
            << QStringList{"unpack/assets/orvs.png", "app/assets/orvs.png"} << "app/ORVS.exe,0"
            << false;
        QTest::newRow("nothing: the executable itself")
            << QStringList() << "app/ORVS.exe,0" << false;
    }

    void icon_location() {
        QFETCH(QStringList, files);
        QFETCH(QString, icon_value);
        QFETCH(bool, copied);
        // init has created this icon, and left in place it would win in each row. Now only the
        // files a row lists exist.
        QFile::remove(ico());
        // The content records where the file came from, so the bytes of app/assets/orvs.ico later
        // reveal whether it was copied from the unpack folder.
        for (const QString& file : files) touch(dir_.filePath(file), "icon " + file.toUtf8());
        const QString source = dir_.filePath(QStringLiteral("unpack/assets/orvs.ico"));
        if (QFileInfo::exists(source)) {
            QFile original(source);
            QVERIFY(original.open(QIODevice::ReadWrite));
            // A date far in the past cannot be confused with the time of the copy. The check at
            // the end then proves that the modification time was carried over.
            QVERIFY(original.setFileTime(QDateTime(QDate(2020, 1, 2), QTime(3, 4, 5)),
                                         QFileDevice::FileModificationTime));
        }
        ExecutableContext context = packaged_windows();
        context.unpack_dir = dir_.filePath(QStringLiteral("unpack"));
        QCOMPARE(_resolve_icon_path(context), dir_.filePath(icon_value));
        if (copied) {
            QFile copy(ico());
            QVERIFY(copy.open(QIODevice::ReadOnly));
            QCOMPARE(copy.readAll(), QByteArray("icon unpack/assets/orvs.ico"));
            QCOMPARE(QFileInfo(ico()).lastModified(), QFileInfo(source).lastModified());
        }
    }

    void process_identity() {
        RecordingWindowsShell shell;
        set_app_user_model_id(&shell);
        // The id and the server name are written out in full, so a change to either constant fails
        // here. The server name is the id followed by .IPC.
        QCOMPARE(shell.calls, QStringList{QStringLiteral("app id ORVS.Vornhelm.Desktop.1")});
        QCOMPARE(QString::fromLatin1(IPC_SERVER_NAME),
                 QStringLiteral("ORVS.Vornhelm.Desktop.1.IPC"));
    }

    void native_window_icons_data() {
        QTest::addColumn<QSize>("big_metrics");
        QTest::addColumn<QSize>("small_metrics");
        QTest::addColumn<qulonglong>("window");
        QTest::addColumn<bool>("file_exists");
        QTest::addColumn<QSize>("failing_load");
        QTest::addColumn<QStringList>("calls");
        const QString path = QStringLiteral("<ico>");
        // The expected calls have both loads before the first send. The handles 1032 and 1016 show
        // that the big icon goes out as big and the small one as small.
        QTest::newRow("metrics of 0 fall back to 32 and 16")
            << QSize(0, 0) << QSize(0, 0) << 77ull << true << QSize()
            << QStringList{"load <ico> 32x32", "load <ico> 16x16", "send 77 big 1032",
                           "send 77 small 1016"};
        // The fallback works per dimension: 20x0 keeps its width and takes 16 only for the height,
        // giving 20x16.
        QTest::newRow("system metrics") << QSize(48, 40) << QSize(20, 0) << 77ull << true << QSize()
                                        << QStringList{"load <ico> 48x40", "load <ico> 20x16",
                                                       "send 77 big 1048", "send 77 small 1020"};
        QTest::newRow("failed load sends only the other")
            << QSize(0, 0) << QSize(0, 0) << 77ull << true << QSize(32, 32)
            << QStringList{"load <ico> 32x32", "load <ico> 16x16", "send 77 small 1016"};
        // Without a window, or without the icon file in the row below, not even a load may be
        // attempted.
        QTest::newRow("no window")
            << QSize(0, 0) << QSize(0, 0) << 0ull << true << QSize() << QStringList();
        QTest::newRow("no file") << QSize(0, 0) << QSize(0, 0) << 77ull << false << QSize()
                                 << QStringList();
    }

    void native_window_icons() {
        QFETCH(QSize, big_metrics);
        QFETCH(QSize, small_metrics);
        QFETCH(qulonglong, window);
        QFETCH(bool, file_exists);
        QFETCH(QSize, failing_load);
        QFETCH(QStringList, calls);
        RecordingWindowsShell shell;
        shell.big_metrics = big_metrics;
        shell.small_metrics = small_metrics;
        // A default QSize is invalid and means that no load fails in this row.
        if (failing_load.isValid()) shell.failing_loads.append(failing_load);
        if (!file_exists) QFile::remove(ico());
        set_native_window_icons_from_ico(&shell, window, ico());
        calls.replaceInStrings(QStringLiteral("<ico>"), ico());
        QCOMPARE(shell.calls, calls);
        // A null shell must be accepted and do nothing. No result is compared; the call only has
        // to return.
        set_native_window_icons_from_ico(nullptr, window, ico());
    }

    void icon_candidates_data() {
        QTest::addColumn<bool>("packaged");
        QTest::addColumn<bool>("unpack");
        QTest::addColumn<QStringList>("candidates");
        // The order sets the priority: unpack folder, folder of the executable, then resource
        // root, with the .ico before the .png in each. A development run uses the resource root
        // alone.
        QTest::newRow("development run")
            << false << false << QStringList{"share/assets/orvs.ico", "share/assets/orvs.png"};
        QTest::newRow("packaged") << true << false
                                  << QStringList{"app/assets/orvs.ico", "app/assets/orvs.png",
                                                 "share/assets/orvs.ico", "share/assets/orvs.png"};
        QTest::newRow("packaged with an unpack folder")
            << true << true << QStringList{"unpack/assets/orvs.ico", "unpack/assets/orvs.png",
                                           "app/assets/orvs.ico",    "app/assets/orvs.png",
                                           "share/assets/orvs.ico",  "share/assets/orvs.png"};
    }

    void icon_candidates() {
        QFETCH(bool, packaged);
        QFETCH(bool, unpack);
        QFETCH(QStringList, candidates);
        ExecutableContext context = packaged_windows();
        context.packaged = packaged;
        if (unpack) context.unpack_dir = dir_.filePath(QStringLiteral("unpack"));
        QStringList expected;
        for (const QString& candidate : candidates) expected << dir_.filePath(candidate);
        // Most of these paths do not exist at this point, since init creates only the icon beside
        // the executable. The function lists places to look and does not filter by existence.
        QCOMPARE(_icon_file_candidates(context), expected);
    }

    void bundled_ico_is_the_first_existing_ico() {
        ExecutableContext context = packaged_windows();
        // Two .ico files exist now, and the one beside the executable comes earlier in the
        // candidate order.
        touch(dir_.filePath(QStringLiteral("share/assets/orvs.ico")));
        QCOMPARE(_bundled_ico_path(context), ico());
        QFile::remove(ico());
        // The PNG beside the executable also comes before the shared .ico among the candidates,
        // yet it must be skipped because only an .ico qualifies.
        touch(dir_.filePath(QStringLiteral("app/assets/orvs.png")));
        QCOMPARE(_bundled_ico_path(context),
                 dir_.filePath(QStringLiteral("share/assets/orvs.ico")));
        // Outside a package only the resource root is searched. With its .ico removed nothing is
        // left, and the result is an empty string.
        context.packaged = false;
        QFile::remove(dir_.filePath(QStringLiteral("share/assets/orvs.ico")));
        QCOMPARE(_bundled_ico_path(context), QString());
    }
};

// Runs with a core application only and needs no display, as the icon handles here are plain
// numbers from the recording shell.
QTEST_GUILESS_MAIN(WindowsIntegrationTest)
#include "test_windows_integration.moc"
