#pragma once

// The single-instance channel: a starting program hands its file arguments to the one already
// running in this login session, over a local socket in the user's runtime folder.

#include <QByteArray>
#include <QObject>
#include <QStringList>
#include <memory>

class QLocalServer;
class QLockFile;
class QLocalSocket;

namespace orvs {

// Largest request the server takes; a connection that sends more is dropped.
inline constexpr qsizetype SINGLE_INSTANCE_MAX_REQUEST_BYTES = 1024 * 1024;
// A connection that has not finished its request by then is dropped.
inline constexpr int SINGLE_INSTANCE_SENDER_TIMEOUT_MS = 5000;

// IPC_SERVER_NAME followed by "." and the session tag, in the user's runtime folder; empty
// when there is no such folder. Two login sessions of one user never share it.
QString single_instance_server_path();

// 16 lower-case hex digits of the SHA-256 of the user name, the runtime folder, the Wayland
// display and the X display, each followed by a line break.
QString single_instance_session_tag();

// The lock beside the channel that the first instance of the session holds for its life.
QString single_instance_lock_path();

// Who is first in this session. A start that takes the lock is the first instance and need not
// wait for another to answer; a lock left by a process that no longer runs is taken over.
class SingleInstanceLock {
public:
    SingleInstanceLock();
    ~SingleInstanceLock();
    SingleInstanceLock(const SingleInstanceLock&) = delete;
    SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;

    // True while this process holds the lock (false without a runtime folder).
    bool held() const { return held_; }

private:
    std::unique_ptr<QLockFile> lock_;
    bool held_ = false;
};

// {"paths": [...]} in UTF-8, non-ASCII characters as themselves.
QByteArray single_instance_request(const QStringList& paths);

// The paths of one request: the truthy members of its "paths" array, each as text. Empty when
// the bytes are not UTF-8 JSON, not an object, or "paths" is not an array.
QStringList single_instance_request_paths(const QByteArray& request);

// True once a running instance took the paths: the whole request written and the connection
// closed in order. Tries again until timeout_ms has passed (one attempt at least); false then,
// and for an empty list.
bool send_paths_to_running_instance(const QStringList& paths, int timeout_ms = 5000);

class OrvsSingleInstanceServer : public QObject {
    Q_OBJECT

public:
    // Listens from here on; without the channel (the name cannot be taken) it stays silent.
    explicit OrvsSingleInstanceServer(QObject* parent);

    bool is_listening() const;

signals:
    void open_projects_requested(const QStringList& paths);

private:
    void _on_new_connection();
    void _take_connection(QLocalSocket* socket);

    QLocalServer* _server = nullptr;
};

}  // namespace orvs
