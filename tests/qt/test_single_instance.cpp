// The command-line filter and the single-instance channel: the server against raw local-socket
// clients, the sender against the server and against raw servers.

#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>
#include <atomic>
#include <memory>
#include <vector>

#include "app/argv_paths.hpp"
#include "app/identity.hpp"
#include "app/single_instance.hpp"
#include "core/diagnostics.hpp"
#include "file_support.hpp"
#include "qt_test_support.hpp"

using namespace orvs;

namespace {

// Joins the text without JSON escaping, so the path must hold no quote, backslash or control
// character. "/srv/plant.lorv" becomes {"paths": ["/srv/plant.lorv"]}.
QByteArray request_for(const QString& path) {
    return QByteArrayLiteral("{\"paths\": [\"") + path.toUtf8() + QByteArrayLiteral("\"]}");
}

// A client of the server that writes its pieces with a pause between them and then disconnects,
// or stays connected; nothing when it cannot connect.
std::unique_ptr<QLocalSocket> raw_client(const QList<QByteArray>& pieces, int pause_ms,
                                         bool disconnect) {
    auto socket = std::make_unique<QLocalSocket>();
    socket->connectToServer(single_instance_server_path());
    // This can succeed before a server on the same thread has run its event loop: the system
    // completes a local connection into the listen queue, and the server picks it up later.
    if (!socket->waitForConnected(20000)) return nullptr;
    for (qsizetype i = 0; i < pieces.size(); ++i) {
        // qWait runs the event loop, so a server on this thread reads the earlier piece by itself
        // before the next one is written. A plain sleep would let the pieces arrive together.
        if (i > 0) QTest::qWait(pause_ms);  // the slow client under test
        socket->write(pieces[i]);
        socket->flush();
    }
    // QLocalSocket sends what is still in its write buffer before it closes, so the last piece is
    // not cut off.
    if (disconnect) socket->disconnectFromServer();
    return socket;
}

// Runs the sender on a thread of its own, so that this thread's event loop serves the server.
class SenderThread {
public:
    // The lambda copies the paths and the timeout but writes its result through this, so the
    // object must outlive the thread.
    SenderThread(QStringList paths, int timeout_ms) {
        thread_.reset(QThread::create([this, paths, timeout_ms] {
            result_ = send_paths_to_running_instance(paths, timeout_ms) ? 1 : 0;
        }));
        thread_->start();
    }
    // Waits without a limit: destroying a running QThread aborts the process, and the lambda still
    // has result_ to write.
    ~SenderThread() { thread_->wait(); }
    // -1 until the sender has returned.
    int result() const { return result_; }
    // qWaitFor keeps processing events while it polls result_. That lets a server on the calling
    // thread accept and read while the sender blocks on its own thread.
    bool wait(int timeout_ms) {
        return QTest::qWaitFor([this] { return result_ >= 0; }, timeout_ms);
    }

private:
    // Atomic because the sender's thread writes it while the test thread polls it. It starts below
    // zero so that "not finished" differs from both answers, 0 for false and 1 for true.
    std::atomic<int> result_{-1};
    std::unique_ptr<QThread> thread_;
};

}  // namespace

// Qt Test runs the private slots in the order they are declared, and a slot with a partner ending
// in _data runs once for each row. The tests share one runtime folder and so one channel path;
// each server is a local variable, so the name is free again when the next test listens on it.
class SingleInstanceTest : public QObject {
    Q_OBJECT

    std::unique_ptr<orvs_test::IsolatedUserFolders> folders;
    // XDG_RUNTIME_DIR points here, so the socket and the lock file land in a folder that belongs
    // to this run alone.
    QTemporaryDir runtime;
    QTemporaryDir files;
    QString saved_cwd;

    QString at(const QString& name) const { return files.filePath(name); }

private slots:
    void initTestCase() {
        folders = std::make_unique<orvs_test::IsolatedUserFolders>();
        QDir().mkpath(QString::fromStdString(folders->exe_dir()));
        QVERIFY(runtime.isValid() && files.isValid());
        // Owner-only access, 0700, is what the XDG rules ask of a runtime folder.
        QFile::setPermissions(runtime.path(),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        // Must be set before the first server or sender is made, because the channel path is
        // worked out from this variable.
        qputenv("XDG_RUNTIME_DIR", runtime.path().toUtf8());

        for (const char* name : {"plant.lorv", "MODULE.MORV", "Upper.LoRv", "notes.txt",
                                 "проект.lorv", "line\nbreak.lorv", ".lorv"}) {
            write_file(at(QString::fromUtf8(name)), "x");
        }
        // A folder with a project's extension, so that a filter looking at the name alone would
        // wrongly let it through.
        QVERIFY(QDir().mkpath(at("x.lorv")));
        QVERIFY(QFile::link(at("plant.lorv"), at("link.lorv")));
        // Nothing creates gone.lorv, so this link exists but leads nowhere.
        QVERIFY(QFile::link(at("gone.lorv"), at("dead.lorv")));
        saved_cwd = QDir::currentPath();
        // The row with relative arguments resolves them against this folder. cleanupTestCase goes
        // back to the saved one before the temporary folder is removed.
        QDir::setCurrent(files.path());
    }

    void cleanupTestCase() { QDir::setCurrent(saved_cwd); }

    // Each row gives one argument list and two expected results: openable holds .lorv and .morv
    // files, projects only the .lorv ones.
    void command_line_filter_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QStringList>("openable");
        QTest::addColumn<QStringList>("projects");
        const QString plant = at("plant.lorv");
        const QString module = at("MODULE.MORV");
        QTest::newRow("options, empty, text, missing project: only the module")
            << QStringList{"-x", "", at("notes.txt"), at("missing.lorv"), module}
            << QStringList{module} << QStringList{};
        QTest::newRow("a folder and a dangling link are no files")
            << QStringList{at("x.lorv"), at("dead.lorv")} << QStringList{} << QStringList{};
        QTest::newRow("a link resolves to its target")
            << QStringList{at("link.lorv")} << QStringList{plant} << QStringList{plant};
        QTest::newRow("relative to the current folder")
            << QStringList{"plant.lorv", "./MODULE.MORV"} << QStringList{plant, module}
            << QStringList{plant};
        // The extension is matched without regard to case, but the path keeps its own spelling.
        // Upper.LoRv lands in both lists, MODULE.MORV only in openable.
        QTest::newRow("extension in any case")
            << QStringList{at("Upper.LoRv"), module} << QStringList{at("Upper.LoRv"), module}
            << QStringList{at("Upper.LoRv")};
        QTest::newRow("order and duplicates stay; Cyrillic and line breaks")
            << QStringList{at("проект.lorv"), plant, at("line\nbreak.lorv"), at("проект.lorv")}
            << QStringList{at("проект.lorv"), plant, at("line\nbreak.lorv"), at("проект.lorv")}
            << QStringList{at("проект.lorv"), plant, at("line\nbreak.lorv"), at("проект.lorv")};
        // 1 slash + 4994 letters + 5 characters of extension = 5000, more than the 4096 Linux
        // allows for a path. The entry must drop out without taking the valid path after it along.
        QTest::newRow("a 5,000-character path")
            << QStringList{QLatin1Char('/') + QString(4994, QLatin1Char('a')) + ".lorv", plant}
            << QStringList{plant} << QStringList{plant};
        // The file .lorv was created in initTestCase, so it is turned away for its name and not
        // because it is missing.
        QTest::newRow("a name that is only the extension has none")
            << QStringList{at(".lorv")} << QStringList{} << QStringList{};
    }

    void command_line_filter() {
        QFETCH(QStringList, arguments);
        QFETCH(QStringList, openable);
        QFETCH(QStringList, projects);
        QCOMPARE(orvs_openable_paths_from_argv(arguments), openable);
        QCOMPARE(lorv_paths_from_argv(arguments), projects);
    }

    void request_paths_data() {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QStringList>("paths");
        QTest::newRow("paths as a text") << QByteArray(R"({"paths": "/x.lorv"})") << QStringList{};
        QTest::newRow("no paths") << QByteArray(R"({"files": ["/x.lorv"]})") << QStringList{};
        QTest::newRow("an array") << QByteArray(R"(["/x.lorv"])") << QStringList{};
        // The bytes FF and FE cannot occur in UTF-8, and they make the whole request yield
        // nothing.
        QTest::newRow("not UTF-8")
            << QByteArray("{\"paths\": [\"/\xff\xfe.lorv\"]}") << QStringList{};
        QTest::newRow("nothing") << QByteArray() << QStringList{};
        // Text after the first complete object spoils the request; the paths of the first object
        // are not used either.
        QTest::newRow("two objects")
            << QByteArray(R"({"paths": ["/a"]}{"paths": ["/b"]})") << QStringList{};
        // Members that count as false in Python are passed over without spoiling the rest, so only
        // "/x" is left of seven.
        QTest::newRow("empty and false members skipped")
            << QByteArray(R"({"paths": ["", null, "/x", 0, false, [], {}]})") << QStringList{"/x"};
        // Five members give four paths: 0.0 is a zero and is skipped, while "0" is a text that is
        // not empty and stays. The others take the form of Python's str(), so true becomes True
        // and ["a"] becomes ['a'].
        QTest::newRow("other members as Python writes them")
            << QByteArray(R"({"paths": [true, 2, 0.0, "0", ["a"]]})")
            << QStringList{"True", "2", "0", "['a']"};
        QTest::newRow("UTF-8 and escapes")
            << QByteArray("{\"paths\": [\"/дом/план.lorv\", \"/\\u0434\\n.lorv\"]}")
            << QStringList{"/дом/план.lorv", "/д\n.lorv"};
    }

    void request_paths() {
        QFETCH(QByteArray, request);
        QFETCH(QStringList, paths);
        QCOMPARE(single_instance_request_paths(request), paths);
    }

    void server_collects_a_request_data() {
        QTest::addColumn<QList<QByteArray>>("pieces");
        QTest::addColumn<bool>("disconnect");
        QTest::addColumn<QStringList>("paths");
        const QByteArray request = request_for("/srv/plant.lorv");
        QTest::newRow("in one write")
            << QList<QByteArray>{request} << true << QStringList{"/srv/plant.lorv"};
        // left(7) is {"paths, so the first write ends inside the key and the server has to keep it
        // until the rest arrives.
        QTest::newRow("in two writes 50 ms apart")
            << QList<QByteArray>{request.left(7), request.mid(7)} << true
            << QStringList{"/srv/plant.lorv"};
        // With the connection left open there is no end of stream to go by; the server must see
        // from the content that the request is complete.
        QTest::newRow("complete while the sender stays")
            << QList<QByteArray>{request} << false << QStringList{"/srv/plant.lorv"};
        // The first piece, {"x": {}, ends with a brace that closes only the inner object. A server
        // that stopped at the first closing brace would lose the paths.
        QTest::newRow("an object inside the first piece is not yet the request")
            << QList<QByteArray>{R"({"x": {})", R"(, "paths": ["/a"]})"} << false
            << QStringList{"/a"};
        // left(20) is {"paths": ["/srv/pla, cut inside the path. The disconnect that follows must
        // not turn the fragment into a request.
        QTest::newRow("an incomplete object")
            << QList<QByteArray>{request.left(20)} << true << QStringList{};
        // Together the pieces form a complete, valid object, but one without a list of paths, so
        // no signal may follow.
        QTest::newRow("paths as a text")
            << QList<QByteArray>{R"({"paths": "/x")", "}"} << true << QStringList{};
    }

    void server_collects_a_request() {
        QFETCH(QList<QByteArray>, pieces);
        QFETCH(bool, disconnect);
        QFETCH(QStringList, paths);
        OrvsSingleInstanceServer server(nullptr);
        QVERIFY(server.is_listening());
        QSignalSpy requests(&server, &OrvsSingleInstanceServer::open_projects_requested);
        auto client = raw_client(pieces, 50, disconnect);
        QVERIFY(client);
        if (paths.isEmpty()) {
            QVERIFY(!requests.wait(300));
            return;
        }
        // wait() counts only signals that arrive during the call. That is enough here, because
        // raw_client runs no event loop after writing the last piece, so the signal cannot have
        // come earlier.
        QVERIFY(requests.wait(20000));
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests.at(0).at(0).toStringList(), paths);
        // The server ends the connection itself once the request is complete.
        QTRY_COMPARE_WITH_TIMEOUT(client->state(), QLocalSocket::UnconnectedState, 20000);
    }

    void server_drops_oversized_and_silent_senders() {
        OrvsSingleInstanceServer server(nullptr);
        QSignalSpy requests(&server, &OrvsSingleInstanceServer::open_projects_requested);

        // Started before the silent client connects, so the time measured is never shorter than
        // that client's connection.
        QElapsedTimer clock;
        clock.start();
        auto silent = raw_client({}, 0, false);
        QVERIFY(silent);

        // 2 MiB: one path of that length; the server gives up after 1 MiB.
        const QString long_path = QLatin1Char('/') + QString(2 * 1024 * 1024, QLatin1Char('p'));
        // raw_client may return with much of the request still in the socket's buffer. The wait
        // below runs the event loop that sends the rest while the server reads.
        auto oversized = raw_client({request_for(long_path)}, 0, false);
        QVERIFY(oversized);
        QTRY_COMPARE_WITH_TIMEOUT(oversized->state(), QLocalSocket::UnconnectedState, 20000);

        // Neither holds the channel up for others.
        auto other = raw_client({request_for("/srv/other.lorv")}, 0, true);
        QVERIFY(other);
        QVERIFY(requests.wait(20000));
        // Being the first signal, it also shows that the oversized request was not passed on, not
        // even in part.
        QCOMPARE(requests.at(0).at(0).toStringList(), QStringList{"/srv/other.lorv"});

        QTRY_COMPARE_WITH_TIMEOUT(silent->state(), QLocalSocket::UnconnectedState, 20000);
        // A lower bound: it fails if the silent client is cut off well before its time. The 200 ms
        // allow for a timer that fires a little early.
        QVERIFY2(clock.elapsed() >= SINGLE_INSTANCE_SENDER_TIMEOUT_MS - 200,
                 qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(requests.size(), 1);

        const QByteArray log = read_all(QString::fromStdString(log_file_path().string()));
        QVERIFY2(log.contains("Single-instance request over 1048576 bytes dropped"),
                 log.right(500));
        QVERIFY(log.contains("Single-instance connection dropped"));
    }

    void server_request_that_opens_a_dialog_is_not_reported_dropped() {
        const QString log_path = QString::fromStdString(log_file_path().string());
        // The previous test leaves "connection dropped" lines in the same log, so only what is
        // added after this length is searched.
        const qsizetype logged_before = read_all(log_path).size();
        OrvsSingleInstanceServer server(nullptr);
        // The window answers the request with a modal dialog that stays past the sender's time
        // limit; the connection it came on was complete.
        bool dialog_closed = false;
        QObject::connect(&server, &OrvsSingleInstanceServer::open_projects_requested, &server,
                         [&dialog_closed] {
                             // The nested loop runs inside the signal's emission: the server's
                             // code that emitted it has not returned, yet timers and socket events
                             // go on. A time limit still running for this connection would expire
                             // here and be logged as a drop.
                             QEventLoop dialog;
                             QTimer::singleShot(SINGLE_INSTANCE_SENDER_TIMEOUT_MS + 1000, &dialog,
                                                &QEventLoop::quit);
                             dialog.exec();
                             dialog_closed = true;
                         });
        auto client = raw_client({request_for("/srv/plant.lorv")}, 0, true);
        QVERIFY(client);
        QTRY_VERIFY_WITH_TIMEOUT(dialog_closed, 20000);
        // Carries out deletions put off with deleteLater, so that whatever a connection logs on
        // its way out is in the file before it is read.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        const QByteArray log = read_all(log_path).mid(logged_before);
        QVERIFY2(!log.contains("Single-instance connection dropped"), log.right(500));
    }

    void server_takes_a_hundred_clients_at_once() {
        OrvsSingleInstanceServer server(nullptr);
        QSignalSpy requests(&server, &OrvsSingleInstanceServer::open_projects_requested);
        std::vector<std::unique_ptr<QLocalSocket>> clients;
        QStringList sent;
        for (int i = 0; i < 100; ++i) {
            auto socket = std::make_unique<QLocalSocket>();
            sent << QStringLiteral("/srv/%1.lorv").arg(i);
            QLocalSocket* client = socket.get();
            // Connected before connectToServer, since a local socket may connect at once and emit
            // the signal inside that call. The path is captured by value because sent goes on
            // growing.
            connect(client, &QLocalSocket::connected, client, [client, path = sent.last()] {
                client->write(request_for(path));
                client->disconnectFromServer();
            });
            client->connectToServer(single_instance_server_path());
            // Moving the unique_ptr leaves the socket where it is, so the client pointer held by
            // the lambda stays valid. The vector keeps all sockets alive until the requests are
            // in.
            clients.push_back(std::move(socket));
        }
        QTRY_COMPARE_WITH_TIMEOUT(requests.size(), 100, 10000);
        QStringList received;
        for (const QList<QVariant>& request : requests) {
            const QStringList paths = request.at(0).toStringList();
            // Requests of different clients must not be merged into one signal.
            QCOMPARE(paths.size(), 1);
            received << paths.first();
        }
        // The clients may be served in any order, so both lists are sorted before they are
        // compared.
        received.sort();
        sent.sort();
        QCOMPARE(received, sent);
    }

    void server_listens_for_this_user_only() {
        // A name left behind by a process that ended abnormally is taken over.
        const QString name = single_instance_server_path();
        QCOMPARE(QFileInfo(name).absolutePath(), QFileInfo(runtime.path()).absoluteFilePath());
        // An ordinary file in the socket's place; the S_ISSOCK check below shows that the server
        // really replaced it.
        write_file(name, "stale");
        OrvsSingleInstanceServer server(nullptr);
        QVERIFY(server.is_listening());
        struct stat info {};
        QCOMPARE(::stat(QFile::encodeName(name).constData(), &info), 0);
        QVERIFY(S_ISSOCK(info.st_mode));
        QCOMPARE(info.st_uid, ::geteuid());
        // 077 masks the bits of group and others: mode 0600 leaves 0, while 0660 would leave 060
        // and fail.
        QCOMPARE(info.st_mode & 077, 0u);
    }

    void sender_hands_paths_over() {
        OrvsSingleInstanceServer server(nullptr);
        QSignalSpy requests(&server, &OrvsSingleInstanceServer::open_projects_requested);
        const QStringList paths{"/дом/план.lorv", "/a\nb.lorv", "/c.morv"};
        SenderThread sender(paths, 5000);
        QVERIFY(sender.wait(20000));
        QCOMPARE(sender.result(), 1);
        // The signal may already have come while sender.wait ran the event loop. Calling
        // requests.wait alone would then wait for a second one and fail.
        QVERIFY(requests.size() == 1 || requests.wait(20000));
        QCOMPARE(requests.at(0).at(0).toStringList(), paths);
    }

    void sender_writes_text_as_itself() {
        // A plain QLocalServer in place of the real one, so that the bytes can be examined as
        // sent, before any parsing.
        QLocalServer raw;
        QVERIFY(raw.listen(single_instance_server_path()));
        QByteArray received;
        connect(&raw, &QLocalServer::newConnection, &raw, [&raw, &received] {
            QLocalSocket* socket = raw.nextPendingConnection();
            connect(socket, &QLocalSocket::readyRead, socket,
                    [socket, &received] { received += socket->readAll(); });
        });
        SenderThread sender({"/дом/план.lorv"}, 5000);
        QVERIFY(sender.wait(20000));
        QCOMPARE(sender.result(), 1);
        // The sender may return before this thread has read everything, so the test waits for the
        // brace that closes the object.
        QTRY_VERIFY(received.endsWith('}'));
        QVERIFY2(received.contains("/дом/план.lorv"), received.constData());
        QVERIFY(!received.contains("\\u"));
        QCOMPARE(single_instance_request_paths(received), QStringList{"/дом/план.lorv"});
    }

    // least_ms is the shortest time the call may take, and so tells a sender that kept trying from
    // one that gave up at once.
    void sender_gives_false_when_nothing_arrives_data() {
        QTest::addColumn<QString>("server");
        QTest::addColumn<int>("path_length");
        QTest::addColumn<int>("least_ms");
        // The timeout is 300 ms; an attempt that is under way finishes its own waits.
        QTest::newRow("no instance") << "none" << 10 << 300;
        // 900 * 1024 = 921600 characters stay below the 1048576-byte limit, so the sender does
        // try, but nobody empties the socket. The bound of 2000 ms lies above the 300 ms timeout
        // because of the attempt's own waits.
        QTest::newRow("an instance that never reads") << "never reads" << 900 * 1024 << 2000;
        // The slash and 1048576 letters already exceed the limit before the JSON around them is
        // counted.
        QTest::newRow("a request the instance would drop") << "never reads" << 1024 * 1024 << 0;
    }

    void sender_gives_false_when_nothing_arrives() {
        QFETCH(QString, server);
        QFETCH(int, path_length);
        QFETCH(int, least_ms);
        QLocalServer raw;
        if (server != "none") QVERIFY(raw.listen(single_instance_server_path()));
        QElapsedTimer clock;
        clock.start();
        // Blocks this thread: the raw server takes no connection but the system queues it.
        const bool sent = send_paths_to_running_instance(
            {QLatin1Char('/') + QString(path_length, QLatin1Char('p'))}, 300);
        QVERIFY(!sent);
        QVERIFY2(clock.elapsed() >= least_ms, qPrintable(QString::number(clock.elapsed())));
        // hasPendingConnections alone would miss a client still queued in the system, as no event
        // loop has run; waitForNewConnection(0) looks there without blocking. Together they show
        // that the sender did not even connect.
        if (least_ms == 0) QVERIFY(!raw.hasPendingConnections() && !raw.waitForNewConnection(0));
    }

    // The channel is named for the login session: another runtime folder or another display
    // is another session, with a channel and a lock of its own.
    void channel_is_per_session() {
        const QString here = single_instance_server_path();
        QVERIFY(
            QFileInfo(here).fileName().startsWith(QStringLiteral("ORVS.Vornhelm.Desktop.1.IPC.")));
        // 28 is the length of the prefix checked above; 16 more characters tell the sessions
        // apart.
        QCOMPARE(QFileInfo(here).fileName().size(), qsizetype(28 + 16));
        QCOMPARE(single_instance_lock_path(), here + QStringLiteral(".lock"));
        const QByteArray display = qgetenv("DISPLAY");
        qputenv("DISPLAY", display + ".0");
        const QString other_display = single_instance_server_path();
        qputenv("DISPLAY", display);
        QTemporaryDir other_runtime;
        QFile::setPermissions(other_runtime.path(),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("XDG_RUNTIME_DIR", other_runtime.path().toUtf8());
        const QString other_folder = single_instance_server_path();
        qputenv("XDG_RUNTIME_DIR", runtime.path().toUtf8());
        // Shows that the name depends on the environment at the time of each call and that both
        // variables are back, which the tests below rely on.
        QCOMPARE(single_instance_server_path(), here);
        QVERIFY(other_display != here);
        QCOMPARE(QFileInfo(other_display).absolutePath(), QFileInfo(here).absolutePath());
        // Compares the file names, since the full paths would differ through their folders anyway:
        // the runtime folder must also change the name itself.
        QVERIFY(QFileInfo(other_folder).fileName() != QFileInfo(here).fileName());
    }

    // The first start of a session holds the lock; a second one finds it held; a lock left by a
    // process that no longer runs is taken over at once.
    void first_instance_lock() {
        {
            SingleInstanceLock first;
            QVERIFY(first.held());
            // Made in the same process while first is alive, so being the same process does not
            // let it share the lock. Both are released at the end of the block.
            SingleInstanceLock second;
            QVERIFY(!second.held());
        }
        // The lock as this process wrote it, then made to name a process that has ended.
        QByteArray written;
        {
            SingleInstanceLock again;
            QVERIFY(again.held());
            // Read while the lock is held, when the file is sure to be there with this process's
            // details.
            QFile file(single_instance_lock_path());
            QVERIFY(file.open(QIODevice::ReadOnly));
            written = file.readAll();
        }
        QProcess gone;
        gone.start(QStringLiteral("true"));
        QVERIFY(gone.waitForStarted(20000));
        // Must be read before waitForFinished, because QProcess gives 0 once the process has
        // ended.
        const qint64 gone_pid = gone.processId();
        QVERIFY(gone_pid > 0);
        QVERIFY(gone.waitForFinished(20000));
        const qsizetype line_end = written.indexOf('\n');
        QVERIFY(line_end > 0);
        // Only the first line, the process number, is exchanged. mid(line_end) starts at the line
        // break itself, so the remaining lines stay as the lock wrote them.
        write_file(single_instance_lock_path(),
                   QByteArray::number(gone_pid) + written.mid(line_end));
        SingleInstanceLock after_stale;
        QVERIFY(after_stale.held());
    }

    // With no time to wait the sender still makes its one attempt: a running instance gets the
    // paths, and without one the answer comes without the retry pause.
    void sender_without_waiting_makes_one_attempt() {
        {
            OrvsSingleInstanceServer server(nullptr);
            QSignalSpy requests(&server, &OrvsSingleInstanceServer::open_projects_requested);
            SenderThread sender({"/a.lorv"}, 0);
            QVERIFY(sender.wait(20000));
            QCOMPARE(sender.result(), 1);
            QVERIFY(requests.size() == 1 || requests.wait(20000));
        }
        // The server is gone with the block above. The call can run on this thread, since there is
        // no server here that needs its event loop.
        QVERIFY(!send_paths_to_running_instance({"/a.lorv"}, 0));
    }

    void sender_gives_false_for_no_paths() {
        OrvsSingleInstanceServer server(nullptr);
        QSignalSpy requests(&server, &OrvsSingleInstanceServer::open_projects_requested);
        QVERIFY(!send_paths_to_running_instance({}, 5000));
        // An empty list must not reach the server as a request either, so the test watches for a
        // while after the refusal.
        QVERIFY(!requests.wait(200));
    }
};

ORVS_QTEST_MAIN(SingleInstanceTest, false)
#include "test_single_instance.moc"
