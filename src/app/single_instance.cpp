#include "app/single_instance.hpp"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>
#include <memory>

#include "app/identity.hpp"
#include "core/diagnostics.hpp"
#include "models/json_reader.hpp"
#include "models/json_writer.hpp"
#include "models/qt_text.hpp"

namespace orvs {
namespace {

constexpr int CONNECT_WAIT_MS = 400;
constexpr int WRITE_WAIT_MS = 2000;
constexpr int DISCONNECT_WAIT_MS = 1000;
constexpr unsigned long RETRY_PAUSE_MS = 80;

// Parsed only when the bytes end like an object, so that a request arriving in many pieces is
// not parsed at every piece.
bool may_be_complete_object(const QByteArray& bytes) {
    for (qsizetype i = bytes.size() - 1; i >= 0; --i) {
        const char c = bytes[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
        return c == '}';
    }
    return false;
}

bool parses_as_object(const QByteArray& bytes) {
    try {
        return py::json_loads(std::string_view(bytes.constData(), bytes.size())).is_object();
    } catch (...) {
        return false;
    }
}

// Every byte handed to the system and the connection closed without an error.
bool deliver(QLocalSocket& socket, const QByteArray& request) {
    if (socket.write(request) != request.size()) return false;
    QDeadlineTimer writing(WRITE_WAIT_MS);
    while (socket.bytesToWrite() > 0) {
        if (writing.hasExpired() || !socket.waitForBytesWritten(int(writing.remainingTime()))) {
            return false;
        }
    }
    // A server that closed before taking everything leaves the socket unconnected here.
    if (socket.state() != QLocalSocket::ConnectedState) return false;
    socket.disconnectFromServer();
    return socket.state() == QLocalSocket::UnconnectedState ||
           socket.waitForDisconnected(DISCONNECT_WAIT_MS);
}

struct PendingRequest {
    QByteArray bytes;
    bool finished = false;
};

}  // namespace

QString single_instance_session_tag() {
    QByteArray identity;
    for (const char* name : {"USER", "USERNAME"}) {
        if (qEnvironmentVariableIsSet(name)) {
            identity += qgetenv(name);
            break;
        }
    }
    identity += '\n';
    identity += QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation).toUtf8() + '\n';
    identity += qgetenv("WAYLAND_DISPLAY") + '\n';
    identity += qgetenv("DISPLAY") + '\n';
    return QString::fromLatin1(
        QCryptographicHash::hash(identity, QCryptographicHash::Sha256).toHex().left(16));
}

QString single_instance_server_path() {
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (folder.isEmpty()) return {};
    return folder + QLatin1Char('/') + QLatin1String(IPC_SERVER_NAME) + QLatin1Char('.') +
           single_instance_session_tag();
}

QString single_instance_lock_path() {
    const QString server = single_instance_server_path();
    return server.isEmpty() ? QString() : server + QStringLiteral(".lock");
}

SingleInstanceLock::SingleInstanceLock() {
    const QString path = single_instance_lock_path();
    if (path.isEmpty()) return;
    lock_ = std::make_unique<QLockFile>(path);
    // Held for the life of the instance: only a lock whose process has gone is stale.
    lock_->setStaleLockTime(0);
    held_ = lock_->tryLock(0);
}

SingleInstanceLock::~SingleInstanceLock() {
    if (held_) lock_->unlock();
}

QByteArray single_instance_request(const QStringList& paths) {
    Json list = Json::array();
    for (const QString& path : paths) list.push_back(to_std_string(path));
    Json request = Json::object();
    request["paths"] = std::move(list);
    return QByteArray::fromStdString(py::json_dumps_compact(request));
}

QStringList single_instance_request_paths(const QByteArray& request) {
    Json value;
    try {
        value = py::json_loads(std::string_view(request.constData(), request.size()));
    } catch (...) {
        return {};
    }
    if (!value.is_object()) return {};
    const auto member = value.find("paths");
    if (member == value.end() || !member->is_array()) return {};
    QStringList paths;
    for (const Json& item : *member) {
        if (py::truthy(item)) paths << to_qstring(py::str(item));
    }
    return paths;
}

bool send_paths_to_running_instance(const QStringList& paths, int timeout_ms) {
    if (paths.isEmpty()) return false;
    const QString server = single_instance_server_path();
    if (server.isEmpty()) return false;
    const QByteArray request = single_instance_request(paths);
    // The server would drop it: the program opens the files itself.
    if (request.size() > SINGLE_INSTANCE_MAX_REQUEST_BYTES) return false;
    const QDeadlineTimer deadline(timeout_ms);
    do {
        QLocalSocket socket;
        socket.connectToServer(server);
        if (socket.waitForConnected(CONNECT_WAIT_MS) && deliver(socket, request)) return true;
        socket.abort();
        if (deadline.hasExpired()) break;
        QThread::msleep(RETRY_PAUSE_MS);
    } while (!deadline.hasExpired());
    return false;
}

OrvsSingleInstanceServer::OrvsSingleInstanceServer(QObject* parent) : QObject(parent) {
    _server = new QLocalServer(this);
    // Only this user may connect, and the name lies in this user's own folder.
    _server->setSocketOptions(QLocalServer::UserAccessOption);
    connect(_server, &QLocalServer::newConnection, this,
            &OrvsSingleInstanceServer::_on_new_connection);
    const QString name = single_instance_server_path();
    if (name.isEmpty()) return;
    // Clears a name left by a process that ended abnormally.
    QLocalServer::removeServer(name);
    if (_server->listen(name)) return;
    QLocalServer::removeServer(name);
    _server->listen(name);
}

bool OrvsSingleInstanceServer::is_listening() const { return _server->isListening(); }

void OrvsSingleInstanceServer::_on_new_connection() {
    while (QLocalSocket* socket = _server->nextPendingConnection()) _take_connection(socket);
}

void OrvsSingleInstanceServer::_take_connection(QLocalSocket* socket) {
    auto pending = std::make_shared<PendingRequest>();
    auto* silence = new QTimer(socket);
    silence->setSingleShot(true);
    // A coarse timer may fire up to 5 % early: the sender gets the whole time the log line names.
    silence->setTimerType(Qt::PreciseTimer);
    // Ends the connection; emits the request's paths when it is complete. The socket goes later,
    // and later may be after a dialog that the request opened: its timer stops now.
    const auto finish = [this, socket, silence, pending](bool complete) {
        if (pending->finished) return;
        pending->finished = true;
        silence->stop();
        const QByteArray request = std::move(pending->bytes);
        socket->abort();
        socket->deleteLater();
        if (!complete) return;
        const QStringList paths = single_instance_request_paths(request);
        if (!paths.isEmpty()) emit open_projects_requested(paths);
    };
    // False once the request has grown too large.
    const auto collect = [socket, pending] {
        pending->bytes +=
            socket->read(SINGLE_INSTANCE_MAX_REQUEST_BYTES + 1 - pending->bytes.size());
        if (pending->bytes.size() <= SINGLE_INSTANCE_MAX_REQUEST_BYTES) return true;
        append_log_line("Single-instance request over " +
                            std::to_string(SINGLE_INSTANCE_MAX_REQUEST_BYTES) + " bytes dropped",
                        DiagnosticsLevel::Warning);
        return false;
    };
    connect(silence, &QTimer::timeout, this, [finish] {
        append_log_line("Single-instance connection dropped: no complete request within " +
                            std::to_string(SINGLE_INSTANCE_SENDER_TIMEOUT_MS) + " ms",
                        DiagnosticsLevel::Warning);
        finish(false);
    });
    const auto on_ready_read = [pending, collect, finish] {
        if (pending->finished) return;
        if (!collect()) return finish(false);
        if (may_be_complete_object(pending->bytes) && parses_as_object(pending->bytes)) {
            finish(true);
        }
    };
    const auto on_disconnected = [socket, pending, collect, finish] {
        if (pending->finished) return;
        if (socket->bytesAvailable() > 0 && !collect()) return finish(false);
        finish(true);
    };
    connect(socket, &QLocalSocket::readyRead, this, on_ready_read);
    connect(socket, &QLocalSocket::disconnected, this, on_disconnected);
    silence->start(SINGLE_INSTANCE_SENDER_TIMEOUT_MS);
    // Bytes that came with the connection, or a sender already gone.
    if (socket->bytesAvailable() > 0) on_ready_read();
    if (socket->state() == QLocalSocket::UnconnectedState) on_disconnected();
}

}  // namespace orvs
