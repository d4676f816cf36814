// The diagnostics log: the writer's format and rotation, the process-wide set-up and banner, the
// Qt message lines, the Python loggers and the ways a process can end.

#include <pybind11/embed.h>

#include <QDir>
#include <QFile>
#include <QMessageLogContext>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QtTest>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "branding.hpp"
#include "core/diagnostics.hpp"
#include "core/embedded_python.hpp"
#include "core/version.hpp"
#include "file_support.hpp"
#include "storage/paths.hpp"

using namespace orvs;
namespace fs = std::filesystem;
namespace pyb = pybind11;

// Checks the diagnostics log on three levels: a SafeRotatingFileHandler working on a scratch file,
// the log that the test process itself sets up, and the logs left behind by child processes.
// initTestCase sets up the process-wide log and starts Python once, and the banner and Python
// logger tests then read that shared file. The writer tests build their own handler on a second
// path, which cleanup empties after every data row. Endings that would take the test runner down
// with them run in a child program, whose log is searched for patterns in order.
Q_DECLARE_METATYPE(orvs::DiagnosticsLevel)

namespace {

// Anchored only at the start, so it checks the prefix and lets any message follow. The level is
// its one capture group, so a pattern built on top of it starts its own groups at 2.
const QRegularExpression LINE_PATTERN(
    QStringLiteral(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[(DEBUG|INFO|WARNING|ERROR|CRITICAL)\] )"));
// Timestamp, blank, "[INFO]", blank and the line break around an INFO message.
constexpr qsizetype INFO_RECORD_OVERHEAD = 19 + 1 + 6 + 1 + 1;

// A log that ends in a line break splits into one empty piece too many: "a\nb\n" gives "a", "b"
// and "". Dropping that piece makes the list size the number of lines, and 0 for an empty file.
// Only one piece is dropped, so a blank last line in the log still counts.
QList<QByteArray> lines_of(const QByteArray& bytes) {
    QList<QByteArray> lines = bytes.split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
    return lines;
}

// An INFO message whose whole record is `record_size` bytes.
std::string info_message_of_record_size(qsizetype record_size, char fill = 'm') {
    return std::string(static_cast<std::size_t>(record_size - INFO_RECORD_OVERHEAD), fill);
}

QString numbered(const QString& path, int n) {
    return path + QLatin1Char('.') + QString::number(n);
}

}  // namespace

class DiagnosticsTest : public QObject {
    Q_OBJECT

    QTemporaryDir process_dir_;
    // Kept apart from the process log's folder so that cleanup can delete everything here while
    // the process log stays in place.
    QTemporaryDir work_dir_;
    std::unique_ptr<EmbeddedPython> python_;

    QString process_log() const { return process_dir_.filePath(QStringLiteral("exe/orvs.log")); }
    QString work_log() const { return work_dir_.filePath(QStringLiteral("orvs.log")); }

private slots:
    void initTestCase() {
        // Both folders are checked first because every later path is built from them.
        QVERIFY(process_dir_.isValid() && work_dir_.isValid());
        // The roots come before the set-up, so that the log lands in the temporary "exe" folder,
        // where process_log() looks for it.
        set_storage_roots(StorageRoots{process_dir_.path().toStdString(),
                                       process_dir_.filePath(QStringLiteral("exe")).toStdString()});
        setup_diagnostics();
        // The second call is deliberate: the banner test counts the separator lines and would find
        // two if the set-up were not safe to repeat.
        setup_diagnostics();
        python_ = std::make_unique<EmbeddedPython>();
    }

    // Ends the interpreter explicitly, while the temporary folder that holds the process log still
    // exists.
    void cleanupTestCase() { python_.reset(); }

    // Qt Test calls this after each test function and each data row. A log or backup left over
    // from one row would change the sizes and rotations that the next one expects.
    void cleanup() {
        for (const QString& name :
             QDir(work_dir_.path()).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot)) {
            // Removal has to be recursive, because the failed rotation test leaves a folder with a
            // file inside it.
            fs::remove_all(work_dir_.filePath(name).toStdString());
        }
    }

    void banner_is_written_once_in_order() {
        QCOMPARE(QString::fromStdString(log_file_path().string()), process_log());
        const QList<QByteArray> lines = lines_of(read_all(process_log()));
        const QByteArray separator(60, '=');
        // Stays -1 until a separator is found. The check for exactly one separator comes before
        // any use of it as an index, so a log without a banner stops the test there.
        qsizetype first = -1;
        int separators = 0;
        for (qsizetype i = 0; i < lines.size(); ++i) {
            if (lines[i].endsWith("[INFO] " + separator)) {
                ++separators;
                if (first < 0) first = i;
            }
        }
        QCOMPARE(separators, 1);
        // The separator and the eight lines after it take the indexes first to first + 8, hence a
        // size of at least first + 9.
        QVERIFY(lines.size() >= first + 9);
        const QString exe = process_dir_.filePath(QStringLiteral("exe"));
        // Each entry is only the start of a line, so the rest of the Python version and further
        // arguments may vary. The order of the list is the order required in the log.
        const QStringList expected{
            QStringLiteral("ORVS-L process started"),
            QStringLiteral("ORVS-L ") + QString::fromStdString(format_app_version_display()),
            QStringLiteral("Python 3."),
            QStringLiteral("frozen=False"),
            QStringLiteral("exe_dir=") + exe,
            QStringLiteral("log_file=") + exe + QStringLiteral("/orvs.log"),
            QStringLiteral("argv=['") + QCoreApplication::arguments().constFirst(),
            QStringLiteral("cwd=") + QDir::currentPath(),
        };
        for (qsizetype i = 0; i < expected.size(); ++i) {
            const QString line = QString::fromUtf8(lines[first + 1 + i]);
            QVERIFY2(LINE_PATTERN.match(line).hasMatch(), qPrintable(line));
            // Cuts at the first "] ", which closes the level, so brackets later in the text, as in
            // the argv line, do no harm.
            const QString text = line.mid(line.indexOf(QStringLiteral("] ")) + 2);
            QVERIFY2(text.startsWith(expected[i]), qPrintable(line));
        }
        QVERIFY(!QString::fromUtf8(lines[first + 4]).contains(QLatin1Char('\n')));
    }

    void records_keep_the_line_format_data() {
        // QFETCH and addColumn carry the level through Qt's metatype system, which is why the enum
        // is declared as a metatype at the top of the file.
        QTest::addColumn<DiagnosticsLevel>("level");
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<QByteArray>("written");
        QTest::newRow("plain") << DiagnosticsLevel::Info << QByteArray("hello")
                               << QByteArray("hello");
        QTest::newRow("cyrillic") << DiagnosticsLevel::Debug << QByteArray("Привет, журнал")
                                  << QByteArray("Привет, журнал");
        QTest::newRow("empty") << DiagnosticsLevel::Warning << QByteArray() << QByteArray();
        // The explicit length of 3 is needed because the constructor would otherwise stop at the
        // NUL and leave just "a".
        QTest::newRow("NUL kept") << DiagnosticsLevel::Error << QByteArray("a\0b", 3)
                                  << QByteArray("a\0b", 3);
        // Two bytes are invalid here: 0xff can never occur in UTF-8, and 0xc3 opens a two-byte
        // sequence that "(" cannot complete. Each becomes one U+FFFD, the bytes ef bf bd, and the
        // "(" itself survives.
        QTest::newRow("invalid UTF-8 replaced")
            << DiagnosticsLevel::Critical << QByteArray("ok\xff\xc3(end")
            << QByteArray("ok\xef\xbf\xbd\xef\xbf\xbd(end");
        QTest::newRow("line break continues the record")
            << DiagnosticsLevel::Info << QByteArray("first\nsecond") << QByteArray("first\nsecond");
    }

    void records_keep_the_line_format() {
        QFETCH(DiagnosticsLevel, level);
        QFETCH(QByteArray, message);
        QFETCH(QByteArray, written);
        {
            // The inner block ends the handler's life before the file is read back.
            SafeRotatingFileHandler handler(work_log().toStdString());
            handler.write_record(level, std::string_view(message.constData(), message.size()));
        }
        const QByteArray content = read_all(work_log());
        QVERIFY2(LINE_PATTERN.match(QString::fromUtf8(content)).hasMatch(), content.constData());
        const QByteArray expected =
            " [" + QByteArray(diagnostics_level_name(level)) + "] " + written + "\n";
        // Skips the 19 characters of the timestamp, which differ on each run, and compares the
        // rest byte for byte, including an embedded NUL and the final line break.
        QCOMPARE(content.mid(19), expected);
    }

    void rollover_at_the_limit_data() {
        QTest::addColumn<qulonglong>("max_bytes");
        QTest::addColumn<qulonglong>("existing");
        QTest::addColumn<qsizetype>("record");
        QTest::addColumn<bool>("rolled");
        // Reaching the limit is enough to roll over: 100 + 100 = 200 rotates, while 100 + 99 = 199
        // in the next row does not.
        QTest::newRow("size and record reach the limit")
            << 200ull << 100ull << qsizetype(100) << true;
        QTest::newRow("one byte below") << 200ull << 100ull << qsizetype(99) << false;
        QTest::newRow("real limit reached")
            << qulonglong(DIAGNOSTICS_MAX_BYTES) << 10485700ull << qsizetype(100) << true;
        // 10485659 + 100 = 10485759, one byte short of 10 MiB, must still fit in the file, whereas
        // the row above comes to 10485800 and must rotate.
        QTest::newRow("real limit one byte below")
            << qulonglong(DIAGNOSTICS_MAX_BYTES) << 10485659ull << qsizetype(100) << false;
    }

    void rollover_at_the_limit() {
        QFETCH(qulonglong, max_bytes);
        QFETCH(qulonglong, existing);
        QFETCH(qsizetype, record);
        QFETCH(bool, rolled);
        write_file(work_log(), "x");
        // Growing the file this way gives it the wanted size without writing megabytes. It happens
        // before the handler is built, so the handler has to take account of bytes it did not
        // write itself.
        fs::resize_file(work_log().toStdString(), existing);  // sparse beyond the first byte
        SafeRotatingFileHandler handler(work_log().toStdString(), max_bytes, 5);
        handler.write_record(DiagnosticsLevel::Info, info_message_of_record_size(record));
        handler.close();
        QCOMPARE(QFileInfo::exists(numbered(work_log(), 1)), rolled);
        if (rolled) {
            // The old content moves to backup 1 whole and the new record starts a fresh file; the
            // record is neither split nor written to the backup.
            QCOMPARE(QFileInfo(numbered(work_log(), 1)).size(), qint64(existing));
            QCOMPARE(QFileInfo(work_log()).size(), qint64(record));
        } else {
            QCOMPARE(QFileInfo(work_log()).size(), qint64(existing) + record);
        }
    }

    void seven_rollovers_keep_the_five_newest() {
        SafeRotatingFileHandler handler(work_log().toStdString(), 100, 5);
        for (int i = 0; i < 8; ++i) {
            std::string message = "record " + std::to_string(i);
            // A fixed 40 characters makes each record 68 bytes. One fits below the limit of 100
            // but two come to 136, so every record after the first forces a rollover: eight
            // records, seven rollovers.
            message.resize(40, '.');
            handler.write_record(DiagnosticsLevel::Info, message);
        }
        handler.close();
        QVERIFY(read_all(work_log()).contains("record 7"));
        for (int n = 1; n <= 5; ++n) {
            const QByteArray backup = read_all(numbered(work_log(), n));
            QCOMPARE(lines_of(backup).size(), 1);
            // The live file holds record 7, so backup n holds record 7 - n: backup 1 has record 6
            // and backup 5 has record 2. Records 0 and 1 have dropped off the end.
            QVERIFY2(backup.contains("record " + QByteArray::number(7 - n)), backup.constData());
        }
        QVERIFY(!QFileInfo::exists(numbered(work_log(), 6)));
    }

    void failed_rotation_empties_the_file_and_writes_on() {
        // 61 bytes are already there and the record adds 68, so 129 passes the limit of 100 and a
        // rotation is attempted.
        write_file(work_log(), QByteArray(60, 'o') + "\n");
        write_file(numbered(work_log(), 4), "backup four\n");
        // A non-empty folder where the oldest backup goes: the shift fails, even for root.
        QVERIFY(QDir().mkpath(numbered(work_log(), 5)));
        write_file(numbered(work_log(), 5) + QStringLiteral("/inside"), "x");
        SafeRotatingFileHandler handler(work_log().toStdString(), 100, 5);
        handler.write_record(DiagnosticsLevel::Info, info_message_of_record_size(68, 'n'));
        handler.close();
        const QList<QByteArray> lines = lines_of(read_all(work_log()));
        // A single line means the 60 old characters were discarded rather than kept in front of
        // the new record. The log stays bounded even when its backups cannot be shifted, at the
        // price of the old content.
        QCOMPARE(lines.size(), 1);
        QVERIFY(lines[0].endsWith(QByteArray(68 - INFO_RECORD_OVERHEAD, 'n')));
        // Backup 4 was next to move into the blocked place and has to survive the failed shift
        // unchanged.
        QCOMPARE(read_all(numbered(work_log(), 4)), QByteArray("backup four\n"));
        QVERIFY(QFileInfo(numbered(work_log(), 5)).isDir());
    }

    void empty_file_is_never_rotated_data() {
        QTest::addColumn<qulonglong>("max_bytes");
        QTest::addColumn<qsizetype>("record");
        QTest::newRow("record above a small limit") << 100ull << qsizetype(150);
        QTest::newRow("record of 11 MB")
            << qulonglong(DIAGNOSTICS_MAX_BYTES) << qsizetype(11 * 1024 * 1024);
    }

    // Rotating an empty file would gain no room and would push a real backup off the end, so a
    // record larger than the limit is written where it is.
    void empty_file_is_never_rotated() {
        QFETCH(qulonglong, max_bytes);
        QFETCH(qsizetype, record);
        write_file(work_log(), QByteArray());
        for (int n = 1; n <= 5; ++n) {
            write_file(numbered(work_log(), n), "backup " + QByteArray::number(n) + "\n");
        }
        SafeRotatingFileHandler handler(work_log().toStdString(), max_bytes, 5);
        handler.write_record(DiagnosticsLevel::Info, info_message_of_record_size(record));
        // The size is read while the handler is still open, so write_record must have passed its
        // bytes on to the file by the time it returns.
        QCOMPARE(QFileInfo(work_log()).size(), qint64(record));
        for (int n = 1; n <= 5; ++n) {
            QCOMPARE(read_all(numbered(work_log(), n)), "backup " + QByteArray::number(n) + "\n");
        }
        // The next record finds the file full and rotates: the large record becomes the newest
        // backup and only the oldest real one goes.
        handler.write_record(DiagnosticsLevel::Info, "after the large record");
        handler.close();
        QCOMPARE(QFileInfo(numbered(work_log(), 1)).size(), qint64(record));
        // Each real backup has moved up by one: backup 2 now reads "backup 1" and backup 5 reads
        // "backup 4", while the former "backup 5" is gone.
        for (int n = 2; n <= 5; ++n) {
            QCOMPARE(read_all(numbered(work_log(), n)),
                     "backup " + QByteArray::number(n - 1) + "\n");
        }
        QVERIFY(read_all(work_log()).endsWith("] after the large record\n"));
    }

    void threads_never_split_a_line() {
        constexpr int threads = 8;
        constexpr int lines_per_thread = 5000;
        // The records are 43 to 46 bytes long and add up to about 1.8 MB, so the 1 MiB limit is
        // crossed while the threads are writing, yet five backups are far more than enough to keep
        // every line.
        SafeRotatingFileHandler handler(work_log().toStdString(), 1024 * 1024, 5);
        std::vector<std::thread> writers;
        for (int t = 0; t < threads; ++t) {
            writers.emplace_back([&handler, t] {
                for (int i = 0; i < lines_per_thread; ++i) {
                    handler.write_record(DiagnosticsLevel::Info, "thread " + std::to_string(t) +
                                                                     " line " + std::to_string(i));
                }
            });
        }
        for (std::thread& writer : writers) writer.join();
        handler.close();
        // The end anchor makes two records run together on one line fail, as would a record cut
        // short before its number.
        const QRegularExpression whole(LINE_PATTERN.pattern() + R"(thread (\d) line (\d+)$)");
        QSet<QString> seen;
        int rotated_files = 0;
        for (int n = 0; n <= 5; ++n) {
            const QString path = n == 0 ? work_log() : numbered(work_log(), n);
            if (!QFileInfo::exists(path)) continue;
            if (n > 0) ++rotated_files;
            for (const QByteArray& line : lines_of(read_all(path))) {
                const auto match = whole.match(QString::fromUtf8(line));
                QVERIFY2(match.hasMatch(), line.constData());
                // Group 1 is the level from LINE_PATTERN, so the thread is group 2 and the line
                // number group 3. The pair is unique to each record, so a lost line leaves the set
                // smaller than 8 * 5000 = 40000.
                seen.insert(match.captured(2) + QLatin1Char(':') + match.captured(3));
            }
        }
        QVERIFY(rotated_files >= 1);
        QCOMPARE(seen.size(), threads * lines_per_thread);
    }

    void qt_messages_data() {
        // The type travels as a plain int so that the last row can pass 77, a value that matches
        // no named Qt message type.
        QTest::addColumn<int>("type");
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<DiagnosticsLevel>("level");
        QTest::addColumn<QString>("line");
        QTest::newRow("debug with file")
            << int(QtDebugMsg) << QByteArray("main.cpp") << DiagnosticsLevel::Debug
            << QStringLiteral("Qt (main.cpp:123): the message");
        QTest::newRow("info") << int(QtInfoMsg) << QByteArray() << DiagnosticsLevel::Info
                              << QStringLiteral("Qt: the message");
        QTest::newRow("warning with file")
            << int(QtWarningMsg) << QByteArray("qwidget.cpp") << DiagnosticsLevel::Warning
            << QStringLiteral("Qt (qwidget.cpp:123): the message");
        QTest::newRow("warning without file")
            << int(QtWarningMsg) << QByteArray() << DiagnosticsLevel::Warning
            << QStringLiteral("Qt: the message");
        // Qt's names sit one step away from the log's: a critical Qt message is logged as Error,
        // and only a fatal one as Critical.
        QTest::newRow("critical") << int(QtCriticalMsg) << QByteArray() << DiagnosticsLevel::Error
                                  << QStringLiteral("Qt: the message");
        QTest::newRow("fatal") << int(QtFatalMsg) << QByteArray() << DiagnosticsLevel::Critical
                               << QStringLiteral("Qt: the message");
        QTest::newRow("any other")
            << 77 << QByteArray() << DiagnosticsLevel::Info << QStringLiteral("Qt: the message");
    }

    void qt_messages() {
        QFETCH(int, type);
        QFETCH(QByteArray, file);
        QFETCH(DiagnosticsLevel, level);
        QFETCH(QString, line);
        // Every row passes line number 123, but a null file name must suppress the whole
        // "(file:line)" part. The context stores only the pointer, so the byte array has to
        // outlive it.
        const QMessageLogContext context(file.isEmpty() ? nullptr : file.constData(), 123,
                                         "function", "category");
        // The level and text functions are called directly instead of sending a real message
        // through Qt, because a real fatal message would abort the test process.
        QCOMPARE(qt_message_level(static_cast<QtMsgType>(type)), level);
        QCOMPARE(QString::fromStdString(qt_message_line(context, QStringLiteral("the message"))),
                 line);
    }

    void python_loggers_reach_the_log_data() {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("first_line");
        QTest::addColumn<QStringList>("continued");
        QTest::newRow("orvs.net debug")
            << QStringLiteral(
                   "logging.getLogger('orvs.net').debug('send %d bytes to %s', 5, 'peer')")
            << QStringLiteral("[DEBUG] send 5 bytes to peer") << QStringList();
        QTest::newRow("orvs.net error with its trace")
            << QStringLiteral(
                   "try:\n    raise OSError('link down')\nexcept OSError:\n"
                   "    logging.getLogger('orvs.net').exception('send failed')")
            << QStringLiteral("[ERROR] send failed")
            << QStringList{QStringLiteral("Traceback (most recent call last):"),
                           QStringLiteral("OSError: link down")};
        QTest::newRow("orvs info")
            << QStringLiteral("logging.getLogger('orvs').info('engine ready')")
            << QStringLiteral("[INFO] engine ready") << QStringList();
    }

    void python_loggers_reach_the_log() {
        QFETCH(QString, code);
        QFETCH(QString, first_line);
        QFETCH(QStringList, continued);
        // Remembers how long the shared log already is, so that only the text added by this row is
        // examined, not the banner or earlier rows.
        const qsizetype offset = read_all(process_log()).size();
        {
            // The interpreter may be used only while the GIL is held. The block gives it back
            // before the log is read.
            pyb::gil_scoped_acquire gil;
            pyb::exec("import logging\n" + code.toStdString());
        }
        const QList<QByteArray> lines = lines_of(read_all(process_log()).mid(offset));
        QVERIFY(!lines.isEmpty());
        // Rows without expected continuation lines must add exactly one line, and a row with a
        // trace must add more than one.
        QCOMPARE(lines.size() > 1, !continued.isEmpty());
        QVERIFY2(LINE_PATTERN.match(QString::fromUtf8(lines[0])).hasMatch(), lines[0].constData());
        QVERIFY2(lines[0].endsWith(first_line.toUtf8()), lines[0].constData());
        // The lines of a trace carry no timestamp of their own, so they are joined and searched
        // for the expected parts, without checking the order.
        const QString rest = QString::fromUtf8(lines.mid(1).join('\n'));
        for (const QString& part : continued) QVERIFY2(rest.contains(part), qPrintable(rest));
    }

    void process_endings_data() {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<bool>("crashes");
        QTest::addColumn<QStringList>("in_order");
        QTest::addColumn<bool>("closing_line_last");
        QTest::newRow("normal exit")
            << QStringLiteral("exit") << false
            << QStringList{QStringLiteral(R"(\[INFO\] last line of the program itself$)")} << true;
        // The Python stacks must come before the native one. Signal 11 is the segmentation fault
        // on Linux, and the native part must contain a frame from the child program itself.
        QTest::newRow("fatal signal")
            << QStringLiteral("segv") << true
            << QStringList{QStringLiteral(R"(^Fatal Python error: Segmentation fault$)"),
                           QStringLiteral(R"(^Thread 0x[0-9a-f]+ \(most recent call first\):$)"),
                           QStringLiteral(R"(line \d+ in sleeper_in_python$)"),
                           QStringLiteral(R"(^Crash dump: fatal signal 11, native stack)"),
                           QStringLiteral(R"(diagnostics_child\()"),
                           QStringLiteral(R"(^Crash dump: end$)")}
            << false;
        // An exception in a Python thread ends only that thread, so the child still exits with
        // code 0 and writes its closing line last.
        QTest::newRow("Python thread raises")
            << QStringLiteral("python-thread") << false
            << QStringList{QStringLiteral(
                               R"(\[CRITICAL\] Unhandled thread exception \(worker-py\):$)"),
                           QStringLiteral(R"(^Traceback \(most recent call last\):$)"),
                           QStringLiteral(R"(in worker_that_fails$)"),
                           QStringLiteral(R"(^ValueError: boom in a Python thread$)")}
            << true;
        QTest::newRow("Python error nothing handled")
            << QStringLiteral("python-hook") << false
            << QStringList{QStringLiteral(R"(\[CRITICAL\] Unhandled exception:$)"),
                           QStringLiteral(R"(^Traceback \(most recent call last\):$)"),
                           QStringLiteral(R"(^ValueError: unhandled in the interpreter$)")}
            << true;
        // A C++ exception that leaves a thread ends in std::terminate and abort, hence signal 6.
        // The libQt6Core frame shows that the stack reaches down to Qt's own code that runs the
        // thread.
        QTest::newRow("C++ exception leaves a QThread")
            << QStringLiteral("qthread-throw") << true
            << QStringList{QStringLiteral(
                               R"(\[CRITICAL\] Unhandled thread exception \(worker-cpp\):$)"),
                           QStringLiteral(R"(^std::runtime_error: kaboom in a worker$)"),
                           QStringLiteral(R"(^Native stack \(most recent call first\):$)"),
                           QStringLiteral(R"(libQt6Core\.so)"),
                           QStringLiteral(R"(^Crash dump: fatal signal 6,)")}
            << false;
        // The closing line is not expected here, and process_endings also requires the kept record
        // to be the only line in the log.
        QTest::newRow("log folder blocked, then free")
            << QStringLiteral("blocked-folder") << false
            << QStringList{QStringLiteral(R"(^\S+ \S+ \[INFO\] kept: the set-up is tried again$)")}
            << false;
    }

    void process_endings() {
        QFETCH(QString, mode);
        QFETCH(bool, crashes);
        QFETCH(QStringList, in_order);
        QFETCH(bool, closing_line_last);
        // A fresh folder for each row keeps one child's log from mixing with that of another.
        QTemporaryDir folder;
        QProcess child;
        child.setWorkingDirectory(folder.path());
        child.start(QStringLiteral(ORVS_DIAGNOSTICS_CHILD), {mode, folder.path()});
        // Gives the child up to a minute, so one that hangs fails the test instead of blocking the
        // run.
        QVERIFY(child.waitForFinished(60000));
        QCOMPARE(child.exitStatus() == QProcess::CrashExit, crashes);
        // The exit code says nothing useful after a crash, so it is compared only for children
        // that end normally.
        if (!crashes) QCOMPARE(child.exitCode(), 0);
        const QString log =
            QString::fromUtf8(read_all(folder.filePath(QStringLiteral("exe/orvs.log"))));
        const QStringList lines = log.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        // Each search starts after the line that matched the previous pattern, so the patterns
        // need separate lines in the given order, with any other lines allowed between them.
        qsizetype from = 0;
        for (const QString& pattern : in_order) {
            const QRegularExpression expression(pattern);
            qsizetype at = from;
            while (at < lines.size() && !expression.match(lines[at]).hasMatch()) ++at;
            QVERIFY2(at < lines.size(), qPrintable(pattern + QStringLiteral(" in:\n") + log));
            from = at + 1;
        }
        if (closing_line_last) {
            QVERIFY2(lines.last().endsWith(QStringLiteral("[INFO] ORVS-L process exiting")),
                     qPrintable(log));
        }
        if (mode == QLatin1String("blocked-folder")) {
            QCOMPARE(lines.size(), 1);
        }
        // A keyboard interrupt goes to the previous hook only.
        QVERIFY2(!log.contains(QStringLiteral("KeyboardInterrupt")), qPrintable(log));
    }
};

// Provides a main with a QCoreApplication but no GUI, so no display is needed and the banner test
// can read the arguments. The moc output is included below it because the Q_OBJECT class is
// defined in this source file rather than in a header.
QTEST_GUILESS_MAIN(DiagnosticsTest)
#include "test_diagnostics.moc"
