#pragma once

// The device test: checks that a device runs the open project (the blocks of the project
// embedded in its /com/programms/prog1.py against the expanded open project) and then follows
// the player's debug stream until stopped. Everything goes over one SSH connection: the script
// is read over SFTP, the deployment's debug-stream token with sudo, and the stream runs on a
// direct-tcpip channel to the player, which listens on the device's loopback address only and
// admits a connection only with that token.
//
// Built in the interface thread, moved to a QThread of its own and run once through run();
// request_stop() and send_inject_link() are called from the interface thread. A run emits at
// most one `failed` and always ends with `finished`; after a stop no `failed` and no log line.

#include <QObject>
#include <QString>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "blocks/module_store.hpp"
#include "core/log_catalogue.hpp"
#include "core/runtime_worker.hpp"
#include "io/device_ssh_worker.hpp"
#include "io/ssh_client.hpp"
#include "models/language.hpp"
#include "models/project.hpp"

namespace orvs {

// The remote test's text of an error of the fetch, the comparison or the stream (in `language`):
// a rejected login or a text with "permission" in it gives log_remote_test_ssh_denied, a missing
// file log_remote_test_prog1_missing, time-outs, lost connections and all else
// log_remote_test_server_connection_error. Host-key failures are not mapped: they keep their text.
std::string remote_test_error_text(const std::exception& error, Language language);

class RemotePlayerTestWorker : public QObject {
    Q_OBJECT

public:
    // The host is trimmed; the project is copied here, in the caller's thread. "en" (exactly)
    // selects English texts, anything else Russian. Module instances are expanded from
    // `module_store` (none: no stored modules).
    RemotePlayerTestWorker(const QString& host, int ssh_port, const QString& login,
                           const QString& password, const Project& project,
                           int debug_port = DEFAULT_PLAYER_DEBUG_PORT,
                           const QString& language = QStringLiteral("ru"),
                           std::shared_ptr<const ModuleStore> module_store = {},
                           QObject* parent = nullptr);
    ~RemotePlayerTestWorker() override;

    const std::string& host() const { return target_.host; }
    Language language() const { return language_; }
    bool stop_requested() const { return stop_.load(); }

    // From the interface thread while connected: one inject_link line to the player; false when
    // there is no connection or the write failed.
    bool send_inject_link(const QString& target_node_id, const QString& target_port,
                          const RuntimeValue& value, bool pulse, double pulse_gap_sec = 0.05,
                          bool test_mode = false);

public slots:
    void run();
    // From any thread, any number of times: sets the stop flag, closes the stream and the SSH
    // connection under it.
    void request_stop();

signals:
    void log_plain(const QString& text);
    void log_category(const QString& text, const QString& category);
    void link_wire_updated(const QString& link_id, const orvs::RuntimeValue& value);
    void port_output_updated(const QString& node_id, const QString& port,
                             const orvs::RuntimeValue& value);
    void connected();
    // Before `failed` when the device's host key is not in the known hosts: the window asks the
    // user and may start the test again.
    void host_key_unknown(const orvs::HostKeyOffer& offer);
    void failed(const QString& text);
    void finished();

private:
    std::string text(std::string_view key, const LogValues& values = {}) const;
    void say(const std::string& line);
    void fail(const std::string& text);
    // The expanded, validated copy; nothing when the run has failed.
    bool prepare();
    void fetch_compare_and_stream();
    // The deployment's debug-stream token into `token` (left empty for a player that takes
    // none); false, after `failed`, when it cannot be read.
    bool read_debug_token(SshConnection& ssh, std::string& token);
    void stream(SshConnection& ssh, const std::string& token);

    SshTarget target_;
    Project project_;
    Project expanded_;
    int debug_port_;
    Language language_;
    std::shared_ptr<const ModuleStore> module_store_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> failed_{false};
    bool ran_ = false;
    // Guards the stream client while the receive loop runs, and the connection while it is
    // open, so that a stop reaches both.
    std::mutex client_mutex_;
    PlayerDebugStreamClient* client_ = nullptr;
    SshConnection* connection_ = nullptr;
};

}  // namespace orvs
