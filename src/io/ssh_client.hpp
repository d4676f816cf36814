#pragma once

// The SSH client of the device workers (libssh underneath): one connection per worker run, used
// only by the thread that made it.
//
//   SshConnection ssh(SshTarget{host, port, login, password});
//   ssh.connect();                       // host key checked before the password is sent
//   SshExecResult r = ssh.exec("printf %s \"$HOME\"");
//   ssh.sftp_write("/tmp/x", bytes, 0644);
//
// Every failure is an SshError with one of the kinds below; nothing is retried. A host key is
// checked against the application's own known-hosts file alone (KnownHostsStore): an unknown key
// ends the connect with SshHostKeyUnknownError, which carries the offer the user may accept; a
// changed key ends it with SshHostKeyChangedError. Only the password method is tried; no ssh
// configuration, agent or key file is read. libssh's own logging is off. The password goes to
// libssh's password login alone: it is in no error text, trace line or log line.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "io/player_debug_stream.hpp"

namespace orvs {

// The kinds of failure, shown by name in log lines and traces ("SshTimeout: …").
enum class SshErrorKind {
    HostRejected,     // the host text or port is refused before any traffic
    ConnectionError,  // no connection could be made, or libssh failed otherwise
    Timeout,          // a connect, command, transfer or channel open ran past its deadline
    LoginRejected,    // the login or password was refused
    HostKeyUnknown,   // the known-hosts file holds no key for the host
    HostKeyChanged,   // it holds another key (or a key of another type) for the host
    HostKeyRevoked,   // it marks the host's key @revoked
    ConnectionLost,   // the connection dropped or stopped answering keepalives
    CommandError,     // a command could not be run
    SftpError,        // an SFTP operation failed; the status code is kept
};

// "SshHostRejected", "SshConnectionError", "SshTimeout", "SshLoginRejected",
// "SshHostKeyUnknown", "SshHostKeyChanged", "SshHostKeyRevoked", "SshConnectionLost",
// "SshCommandError", "SftpError".
const char* ssh_error_kind_name(SshErrorKind kind);

class SshError : public std::runtime_error {
public:
    SshError(SshErrorKind kind, const std::string& text);
    SshErrorKind kind() const { return kind_; }
    const char* kind_name() const { return ssh_error_kind_name(kind_); }

private:
    SshErrorKind kind_;
};

// A command's output or a file read went past the byte count its caller allows.
class SshOutputLimitError : public SshError {
public:
    SshOutputLimitError(std::size_t limit, const std::string& text);
    std::size_t limit() const { return limit_; }

private:
    std::size_t limit_;
};

// SFTP status codes (SSH_FX_*), kept as the server sent them.
enum class SftpStatus : int {
    Ok = 0,
    Eof = 1,
    NoSuchFile = 2,
    PermissionDenied = 3,
    Failure = 4,
    BadMessage = 5,
    NoConnection = 6,
    ConnectionLost = 7,
    OpUnsupported = 8,
    InvalidHandle = 9,
    NoSuchPath = 10,
    FileAlreadyExists = 11,
    WriteProtect = 12,
    NoMedia = 13,
};

// "no such file", "permission denied", "failure", … ("status N" for a code not listed).
std::string sftp_status_text(int status);

class SftpError : public SshError {
public:
    SftpError(int status, const std::string& text);
    // The server's SSH_FX_* code; -1 when the failure was not an SFTP status.
    int status() const { return status_; }

private:
    int status_;
};

// A host key the known-hosts file does not hold yet, as shown to the user.
struct HostKeyOffer {
    std::string host;  // as connected to
    int port = 22;
    std::string key_type;     // "ssh-ed25519", "ecdsa-sha2-nistp256", "ssh-rsa", …
    std::string fingerprint;  // "SHA256:" and the unpadded Base64 of the key's SHA-256
    std::string entry;        // the known-hosts line to store, without its line feed
    bool operator==(const HostKeyOffer&) const = default;
};

class SshHostKeyUnknownError : public SshError {
public:
    explicit SshHostKeyUnknownError(HostKeyOffer offer);
    const HostKeyOffer& offer() const { return offer_; }

private:
    HostKeyOffer offer_;
};

class SshHostKeyChangedError : public SshError {
public:
    SshHostKeyChangedError(HostKeyOffer offered, std::string stored_key_type,
                           std::string stored_fingerprint, std::string known_hosts_path);
    const HostKeyOffer& offered() const { return offered_; }
    const std::string& stored_fingerprint() const { return stored_fingerprint_; }

private:
    HostKeyOffer offered_;
    std::string stored_fingerprint_;
};

// The application's own known-hosts file in OpenSSH's format: "host" for port 22,
// "[host]:port" otherwise, then the key type and the Base64 key. Reading understands what
// OpenSSH writes (several patterns per line, hashed names, wildcards, negation, comments). A key
// on an "@revoked" line of the host is refused, whatever other lines hold; "@cert-authority"
// lines are not supported and are skipped with a line in the diagnostics log. Nothing here keeps
// the file open; each call reads it anew.
class KnownHostsStore {
public:
    // The file ssh_known_hosts_path() names, or "known_hosts" in the override folder.
    KnownHostsStore();
    explicit KnownHostsStore(std::string path);

    // For tests: every default store of this process uses "known_hosts" in `folder` (none: the
    // application's file again).
    static void set_folder_override(std::optional<std::string> folder);

    const std::string& path() const { return path_; }

    // The pattern of a host in the file: "host" for port 22, "[host]:port" otherwise.
    static std::string host_pattern(std::string_view host, int port);

    enum class Match { Known, Unknown, Changed, Revoked };
    struct Lookup {
        Match match = Match::Unknown;
        // For Changed: the first stored key of the host.
        std::string stored_key_type;
        std::string stored_fingerprint;
    };
    // Whether the file holds this key (type and Base64 blob) for host:port.
    Lookup lookup(std::string_view host, int port, std::string_view key_type,
                  std::string_view key_base64) const;

    // The file's lines (without line feeds) that hold keys for host:port, in file order; a key
    // revoked for it is left out.
    std::vector<std::string> entries_for(std::string_view host, int port) const;

    // Adds the offer's entry (an entry already there is not added twice) by writing the whole
    // file anew beside itself and renaming it over the old one, mode 0600; the folder is made
    // when missing. Throws std::runtime_error with the reason on failure.
    void accept(const HostKeyOffer& offer) const;

private:
    std::string path_;
};

// "SHA256:" and the unpadded Base64 of the SHA-256 of a key blob given as Base64 (as ssh-keygen
// -l prints it); empty for text that is not Base64.
std::string ssh_key_fingerprint(std::string_view key_base64);

// Whether a host text may be connected to: an IPv4 or IPv6 literal, or a host name of ASCII
// letters, digits, "." and "-" (at most 253 characters) that does not begin with "-".
bool is_valid_ssh_host(std::string_view host);

struct SshTarget {
    std::string host;
    int port = 22;
    std::string login;
    std::string password;
};

// How one command ended: its output and error output, and its exit status, its exit signal
// (without "SIG": "KILL", "TERM", …) or neither.
struct SshExecResult {
    std::string out;
    std::string err;
    std::optional<int> exit_status;
    std::optional<std::string> exit_signal;

    // Status 0, or a channel that closed with neither status nor signal.
    bool succeeded() const { return !exit_signal && exit_status.value_or(0) == 0; }
    // The trimmed error output, else the trimmed output, else empty.
    std::string detail() const;
};

// Where streamed bytes go, piece by piece; an exception it throws ends the transfer.
using SshByteSink = std::function<void(std::string_view bytes)>;

// What sftp_stat tells of a path (links followed).
struct SftpFileInfo {
    bool regular = false;
    std::optional<std::uint64_t> size;
};

// One entry of an SFTP folder listing.
struct SftpEntry {
    enum class Type { Regular, Directory, Symlink, Special, Unknown };
    std::string name;
    Type type = Type::Unknown;
    std::optional<std::uint64_t> size;
    std::optional<std::uint32_t> permissions;  // with the file-type bits, as the server sent them
    bool has_attributes = true;
};

class SshConnection {
public:
    static constexpr std::chrono::seconds CONNECT_TIMEOUT{10};
    static constexpr std::chrono::seconds DEFAULT_COMMAND_TIMEOUT{60};
    static constexpr std::chrono::seconds KEEPALIVE_INTERVAL{5};
    // No byte from the host for this long while keepalives go out: the connection is lost. Also
    // the bound of each single libssh call that waits for the host.
    static constexpr std::chrono::seconds LOSS_TIMEOUT{15};
    // The largest output one command or one file read may give.
    static constexpr std::size_t DEFAULT_READ_LIMIT = 256u * 1024u * 1024u;

    // Nothing happens until connect(). The known-hosts store defaults to the application's.
    explicit SshConnection(SshTarget target, KnownHostsStore known_hosts = KnownHostsStore());
    ~SshConnection();
    SshConnection(const SshConnection&) = delete;
    SshConnection& operator=(const SshConnection&) = delete;

    // Checks the host text and port (SshHostRejected, before any socket is opened), connects
    // within CONNECT_TIMEOUT, checks the host key against the store and logs in with the
    // password. Throws SshError (SshHostKeyUnknownError, SshHostKeyChangedError).
    void connect();
    bool is_connected() const;
    // Closes the connection (also done by the destructor). Never throws.
    void close() noexcept;
    // From any thread: cuts the connection at once, so that whatever waits on it (a command, a
    // transfer, a channel, a blocked read) fails now, with a text that says it was stopped.
    // Safe before, during and after connect(), and more than once.
    void interrupt() noexcept;

    // Runs one command and reads its output and error output together until the channel closes.
    // SshTimeout when `timeout` passes first (the command is sent TERM and its channel closed),
    // SshConnectionLost when the connection drops or stops answering. The trace and the errors
    // show the command, or `shown_as` in its place when that is given (a long script).
    // Output and error output together past `read_limit` bytes: SshOutputLimitError.
    SshExecResult exec(const std::string& command,
                       std::chrono::milliseconds timeout = DEFAULT_COMMAND_TIMEOUT,
                       std::size_t read_limit = DEFAULT_READ_LIMIT, std::string_view shown_as = {});
    // The same with the output handed to `sink` as it arrives (the result's `out` stays empty).
    SshExecResult exec_to(const std::string& command, const SshByteSink& sink,
                          std::chrono::milliseconds timeout, std::size_t read_limit);

    // The time a transfer of `bytes` may take: 30 s plus 1 s per MiB.
    static std::chrono::milliseconds transfer_timeout(std::uint64_t bytes);

    // SFTP over one subsystem channel opened at the first use. Each throws SftpError with the
    // server's status, or SshTimeout / SshConnectionLost. Every call has an overall deadline,
    // a transfer 30 s plus 1 s per MiB (of the bytes written, of the file's size when read):
    // past it the connection is cut, so that a call the host never answers (an open of a FIFO,
    // a stalled disk) ends too.
    // Creates or truncates the file and writes all bytes; `mode` applies to a file it creates.
    void sftp_write(const std::string& path, std::string_view bytes, std::uint32_t mode = 0644);
    // The whole file; more than `read_limit` bytes: SshOutputLimitError.
    std::string sftp_read(const std::string& path, std::size_t read_limit = DEFAULT_READ_LIMIT);
    // The same, handed to `sink` as it arrives; the byte count read.
    std::uint64_t sftp_read_to(const std::string& path, const SshByteSink& sink,
                               std::size_t read_limit);
    SftpFileInfo sftp_stat(const std::string& path);
    // The entries of a folder, "." and ".." included when the server lists them.
    std::vector<SftpEntry> sftp_list(const std::string& path);
    void sftp_remove(const std::string& path);

    // A direct-tcpip channel to host:port as seen from the device: the byte stream of the
    // player debug stream's desktop end. It uses this connection and must not outlive it; the
    // stream and the connection stay on one thread. open() gives up after its time-out.
    std::unique_ptr<DebugByteStream> open_forward_stream(std::string remote_host, int remote_port);

    // What the connection has done so far, one line per step, the failing step with its
    // command and the SSH or SFTP detail; the password is never in it.
    const std::vector<std::string>& trace() const { return trace_; }
    void add_trace(std::string line) { trace_.push_back(std::move(line)); }

    const SshTarget& target() const { return target_; }

    struct Impl;

private:
    SshExecResult run_command(const std::string& command, std::chrono::milliseconds timeout,
                              std::size_t read_limit, std::string_view shown_as,
                              const SshByteSink* sink);

    SshTarget target_;
    KnownHostsStore known_hosts_;
    std::vector<std::string> trace_;
    std::unique_ptr<Impl> impl_;
};

// Loads libssh and runs ssh_init, once per process; false when it cannot be loaded or set up.
bool ssh_library_available();

}  // namespace orvs
