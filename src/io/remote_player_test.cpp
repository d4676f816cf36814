/*
 * Checks that the project at hand matches the one deployed on a device, then relays the running
 * player's debug stream as Qt signals. The work goes in one direction: expand and validate the
 * project, fetch the deployed script over SSH, compare the blocks, read the stream's token and run
 * the stream client until it ends. The connection and the client live on the stack of the running
 * thread and are lent to other threads through two pointers guarded by client_mutex_. A stop sets
 * stop_ and wakes whichever of the two is published; from then on log lines and failures are no
 * longer emitted.
 */
#include "io/remote_player_test.hpp"

#include <algorithm>
#include <exception>

#include "blocks/module_expand.hpp"
#include "blocks/validation.hpp"
#include "core/diagnostics.hpp"
#include "core/ui_log_i18n.hpp"
#include "io/deploy.hpp"
#include "io/player_debug_stream.hpp"
#include "models/pytext.hpp"
#include "models/qt_text.hpp"

namespace orvs {

namespace {

// A token is a few dozen characters; the read takes no more than this.
constexpr std::size_t TOKEN_READ_LIMIT = 4096;

// Only `text` is lowered, so `part` must be given in lower case or it is never found.
bool contains_folded(const std::string& text, std::string_view part) {
    return py::lower(text).find(part) != std::string::npos;
}

// A refused direct-tcpip open as libssh words it: "… error (N) reason", N the server's reason
// code; 1 is "administratively prohibited" (the device's sshd does not forward).
constexpr std::string_view CHANNEL_PROHIBITED = "error (1)";

// The reason the device's server gave for refusing a channel: the text after the code.
std::string channel_refusal_reason(const std::string& error) {
    // "error (1) open failed" gives "open failed". The closing bracket belongs to the pattern, so
    // "error (12)" does not match; another code gives an empty string, which the caller takes as
    // no refusal to explain.
    const std::size_t at = error.find(CHANNEL_PROHIBITED);
    if (at == std::string::npos) return {};
    return py::strip(error.substr(at + CHANNEL_PROHIBITED.size()));
}

}  // namespace

// Picks a translated summary by the kind of error first and by words in its text second. The
// time-out is tested first so that its text cannot move it into a later case. The word tests also
// catch errors of other types: a plain exception saying "Permission denied" is told as a denied
// login. What matches nothing keeps the connection error set at the start.
std::string remote_test_error_text(const std::exception& error, Language language) {
    const std::string text = error.what();
    std::string_view key = "log_remote_test_server_connection_error";
    const auto* ssh = dynamic_cast<const SshError*>(&error);
    const auto* sftp = dynamic_cast<const SftpError*>(&error);
    if (ssh != nullptr && ssh->kind() == SshErrorKind::Timeout) {
        key = "log_remote_test_server_connection_error";
    } else if ((ssh != nullptr && ssh->kind() == SshErrorKind::LoginRejected) ||
               contains_folded(text, "permission")) {
        key = "log_remote_test_ssh_denied";
    } else if ((sftp != nullptr && sftp->status() == static_cast<int>(SftpStatus::NoSuchFile)) ||
               contains_folded(text, "no such file")) {
        key = "log_remote_test_prog1_missing";
    }
    return ui_log_i18n::log_text(language, key);
}

// Blanks around the host are dropped, while login and password are kept exactly as typed. A
// language other than "en" means Russian, and a null store becomes an empty one, so later code can
// dereference module_store_ without a test.
RemotePlayerTestWorker::RemotePlayerTestWorker(const QString& host, int ssh_port,
                                               const QString& login, const QString& password,
                                               const Project& project, int debug_port,
                                               const QString& language,
                                               std::shared_ptr<const ModuleStore> module_store,
                                               QObject* parent)
    : QObject(parent),
      target_{py::strip(to_std_string(host)), ssh_port, to_std_string(login),
              to_std_string(password)},
      project_(project),
      debug_port_(debug_port),
      language_(language == QStringLiteral("en") ? Language::EN : Language::RU),
      module_store_(module_store ? std::move(module_store)
                                 : std::make_shared<const EmptyModuleStore>()) {
    // Queued signals between threads need their argument types registered with Qt. The static
    // makes this happen once, at the first construction; the sum only gives it a value to hold.
    static const int registered =
        qRegisterMetaType<orvs::HostKeyOffer>() + qRegisterMetaType<orvs::RuntimeValue>();
    (void)registered;
}

RemotePlayerTestWorker::~RemotePlayerTestWorker() {
    std::fill(target_.password.begin(), target_.password.end(), '\0');
}

std::string RemotePlayerTestWorker::text(std::string_view key, const LogValues& values) const {
    return ui_log_i18n::log_text(language_, key, values);
}

void RemotePlayerTestWorker::say(const std::string& line) {
    if (!stop_) emit log_plain(to_qstring(line));
}

// The exchange lets one failure through per worker: the first caller finds false and emits, later
// ones find true and return. Code may therefore call this on several paths without the receiver
// seeing two failures.
void RemotePlayerTestWorker::fail(const std::string& text) {
    if (stop_ || failed_.exchange(true)) return;
    emit failed(to_qstring(text));
}

// The lock is held for the whole call, because stream() takes the same lock to clear client_
// before the client goes out of scope; releasing it earlier could leave this call on a destroyed
// client. The call can last as long as the client's INJECT_WAIT, and a stop waits for the lock
// meanwhile.
bool RemotePlayerTestWorker::send_inject_link(const QString& target_node_id,
                                              const QString& target_port, const RuntimeValue& value,
                                              bool pulse, double pulse_gap_sec, bool test_mode) {
    std::lock_guard lock(client_mutex_);
    if (client_ == nullptr || stop_) return false;
    return client_->send_inject_link(to_std_string(target_node_id), to_std_string(target_port),
                                     value, pulse, pulse_gap_sec, test_mode);
}

void RemotePlayerTestWorker::request_stop() {
    append_log_line("RemotePlayerTestWorker.request_stop");
    // Set before the lock is taken, to pair with the code that publishes the pointers: either this
    // call finds a pointer and wakes its object, or the publisher, holding the lock later, sees
    // stop_ and does it itself.
    stop_ = true;
    std::lock_guard lock(client_mutex_);
    if (client_ != nullptr) client_->request_stop();
    // Whatever the connection waits for (a fetch the device never answers included) ends now.
    if (connection_ != nullptr) connection_->interrupt();
}

// Leaves the expanded project in expanded_, which the comparison with the device later counts and
// lists. Returns false once the failure has been reported, so the caller has nothing to add.
bool RemotePlayerTestWorker::prepare() {
    say(text("log_preparing_graph"));
    try {
        // Expansion gets a copy, so project_ stays as it was given.
        expanded_ = expand_project_modules(Project(project_), *module_store_);
    } catch (const std::exception& error) {
        fail(error.what());
        return false;
    }
    const ValidationResult result = validate_project(expanded_, *module_store_);
    if (!result.is_valid()) {
        say(text("log_validation_errors",
                 {{"count", LogArg(static_cast<std::int64_t>(result.errors.size()))}}));
        fail(format_validation_report(result, language_));
        return false;
    }
    return true;
}

void RemotePlayerTestWorker::run() {
    // A worker runs once; a second call returns without emitting `finished` again.
    if (ran_) return;
    ran_ = true;
    try {
        if (prepare() && !stop_) {
            if (!ssh_library_available()) {
                fail(text("log_remote_test_install_ssh_library", {{"exc", LogArg("libssh")}}));
            } else {
                fetch_compare_and_stream();
            }
        }
    } catch (const std::exception& error) {
        append_log_line(std::string("RemotePlayerTestWorker: ") + error.what(),
                        DiagnosticsLevel::Warning);
        fail(remote_test_error_text(error, language_));
    }
    // Read before request_stop below, which sets stop_ itself and would make the log line say True
    // after a normal end too.
    const bool stopped = stop_;
    append_log_line(std::string("RemotePlayerTestWorker.run finally stop=") +
                    (stopped ? "True" : "False"));
    // Closes the worker for other threads: send_inject_link returns false from here on. It must
    // follow the last fail or say, since both are silent once stop_ is set.
    request_stop();
    emit finished();
}

void RemotePlayerTestWorker::fetch_compare_and_stream() {
    SshConnection ssh(target_);
    {
        std::lock_guard lock(client_mutex_);
        connection_ = &ssh;
        // Covers a stop that came before the connection was published and so found nothing to
        // interrupt.
        if (stop_) ssh.interrupt();
    }
    // Declared after `ssh` and so destroyed before it: on each return or exception the pointer is
    // cleared under the lock while the connection still exists.
    struct Unpublish {
        RemotePlayerTestWorker& worker;
        ~Unpublish() {
            std::lock_guard lock(worker.client_mutex_);
            worker.connection_ = nullptr;
        }
    } unpublish{*this};
    // The script's bytes as they came: the snapshot reads only its ASCII header.
    std::string script;
    try {
        ssh.connect();
        if (stop_) return;
        script = ssh.sftp_read(std::string(REMOTE_SCRIPT_PATH), READBACK_MAX_BYTES);
        if (stop_) return;
    } catch (const SshHostKeyUnknownError& error) {
        // The offer goes out ahead of the failure, so a receiver already holds the key's details
        // when `failed` arrives.
        emit host_key_unknown(error.offer());
        fail(error.what());
        return;
    } catch (const SshHostKeyChangedError& error) {
        fail(error.what());
        return;
    } catch (const SshError& error) {
        // An interrupted connection may surface as an error; after a stop that is the expected end
        // and is not logged.
        if (stop_) return;
        // A revoked key keeps its own text, as remote_test_error_text has no case for it.
        if (error.kind() == SshErrorKind::HostKeyRevoked) {
            fail(error.what());
            return;
        }
        std::string line =
            std::string("RemotePlayerTestWorker: ") + error.kind_name() + ": " + error.what();
        // The diagnostics log gets the error's kind, text and connection steps, while the user
        // sees only the translated summary.
        for (const std::string& step : ssh.trace()) line += "\n  " + step;
        append_log_line(line, DiagnosticsLevel::Warning);
        fail(remote_test_error_text(error, language_));
        return;
    }

    const DeployedBlocksSnapshot remote = snapshot_from_prog1_text(script);
    const auto local_count = static_cast<std::int64_t>(expanded_.nodes.size());
    const std::int64_t remote_count = remote.block_count();
    // Counts are compared first because a difference can be told in numbers: 12 blocks here and 11
    // on the device end the test before names are looked at.
    if (local_count != remote_count) {
        const LogValues counts{{"local", LogArg(local_count)}, {"remote", LogArg(remote_count)}};
        say(text("log_remote_test_block_count_log", counts));
        fail(text("log_remote_test_block_count_fail", counts));
        return;
    }
    // Both sides are sorted, so the order of blocks does not matter. With equal counts, a block
    // whose title was changed on one side only still fails here. Only ids and titles are compared.
    if (sorted_block_id_title_pairs_from_project(expanded_) != remote.id_title_sorted()) {
        say(text("log_remote_test_block_names_log"));
        fail(text("log_remote_test_block_names_fail"));
        return;
    }
    say(text("log_remote_test_blocks_match", {{"count", LogArg(local_count)}}));
    if (stop_) return;
    std::string token;
    // False means the failure is already reported or a stop came; true with an empty token is
    // valid and goes on to the stream.
    if (!read_debug_token(ssh, token)) return;
    stream(ssh, token);
}

bool RemotePlayerTestWorker::read_debug_token(SshConnection& ssh, std::string& token) {
    // Only root may read it: the login reads it with the sudo rights the deployment took.
    const std::string path =
        std::string(REMOTE_PROGRAM_DIR) + "/" + std::string(PLAYER_DEBUG_TOKEN_NAME);
    // Surrounding blanks and case are ignored, so " Root " also runs plain cat. For other logins
    // "sudo -n" fails at once instead of waiting for a password that nobody could type.
    const bool root = py::lower(py::strip(target_.login)) == "root";
    const SshExecResult read =
        ssh.exec((root ? "cat " : "sudo -n cat ") + path, SshConnection::DEFAULT_COMMAND_TIMEOUT,
                 TOKEN_READ_LIMIT, (root ? "cat " : "sudo -n cat ") + path);
    if (read.succeeded()) {
        // Stripping removes the file's final line feed, which would otherwise become part of the
        // token sent to the player.
        token = py::strip(read.out);
        return true;
    }
    // A player deployed before the stream took tokens has none, and asks for none.
    if (read.err.find("No such file") != std::string::npos) return true;
    if (!stop_) {
        // The command's error output may hold bytes that are not valid UTF-8, so it is repaired
        // before it enters the message.
        fail(text("log_remote_test_token_unreadable",
                  {{"path", LogArg(path)}, {"err", LogArg(py::repair_utf8(read.detail()))}}));
    }
    return false;
}

// Runs the stream to its end and only then decides what to report. The handlers capture local
// variables by reference, which works because the client is declared after them and calls the
// handlers on the thread that runs its loop, this one; hence no lock around stream_error and
// open_failed.
void RemotePlayerTestWorker::stream(SshConnection& ssh, const std::string& token) {
    const LogValues where{{"host", LogArg(target_.host)},
                          {"port", LogArg(static_cast<std::int64_t>(debug_port_))}};
    std::string stream_error;
    bool open_failed = false;
    PlayerDebugHandlers handlers;
    handlers.log_plain = [this](const std::string& line) { say(line); };
    handlers.log_category = [this](const std::string& message, const std::string& category) {
        if (!stop_) emit log_category(to_qstring(message), to_qstring(category));
    };
    handlers.connected = [this] { emit connected(); };
    handlers.connection_failed = [&](const std::string& error) {
        open_failed = true;
        stream_error = error;
    };
    handlers.stream_failed = [&](const std::string& error) { stream_error = error; };
    handlers.link_wire_updated = [this](const std::string& link_id, const RuntimeValue& value) {
        emit link_wire_updated(to_qstring(link_id), value);
    };
    handlers.port_output_updated = [this](const std::string& node_id, const std::string& port,
                                          const RuntimeValue& value) {
        emit port_output_updated(to_qstring(node_id), to_qstring(port), value);
    };
    // The address is resolved at the far end of the SSH connection, so it means the device's own
    // loopback. An empty token makes the client leave out its auth line.
    PlayerDebugStreamClient client(ssh.open_forward_stream("127.0.0.1", debug_port_), target_.host,
                                   debug_port_, language_, std::move(handlers), token);
    {
        std::lock_guard lock(client_mutex_);
        client_ = &client;
        // A stop that came before the client was published found client_ null, so it is passed on
        // here; run() then ends soon instead of waiting on the stream.
        if (stop_) client.request_stop();
    }
    client.run();
    {
        std::lock_guard lock(client_mutex_);
        client_ = nullptr;
    }
    // After a stop, whatever the handlers noted is a consequence of it and is not reported.
    if (stop_) return;
    // An open that failed gets hints and its own failure text, and a stream that broke later gets
    // the general connection error. When the device closed the stream, both variables are
    // unchanged and the run ends with `finished` alone.
    if (open_failed) {
        append_log_line("RemotePlayerTestWorker: channel to the debug port: " + stream_error,
                        DiagnosticsLevel::Warning);
        say(text("log_remote_test_tcp_connect_hint", where));
        // Added only when the device's server refused to forward; other open errors yield an empty
        // reason and just the general hint above.
        if (const std::string reason = channel_refusal_reason(stream_error); !reason.empty()) {
            say(text("log_remote_test_tcp_forwarding_refused",
                     {{"reason", LogArg(reason)}, {"user", LogArg(target_.login)}}));
        }
        fail(text("log_remote_test_tcp_connect_fail", where));
    } else if (!stream_error.empty()) {
        append_log_line("RemotePlayerTestWorker: debug stream: " + stream_error,
                        DiagnosticsLevel::Warning);
        fail(text("log_remote_test_server_connection_error"));
    }
}

}  // namespace orvs
