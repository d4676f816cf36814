/*
 * Runs commands, file transfers and forwarded byte streams over one SSH session through libssh,
 * whose functions are loaded at run time. connect() comes first: it checks the host text, opens
 * the session, compares the host key with the known-hosts store and only then sends the password.
 * The later calls share that session, an SFTP channel opened at first need and the list of steps
 * in `trace_`. Waits either loop over keep_alive() and pump() or sit in a blocking libssh call
 * whose deadline a watchdog thread enforces by shutting the socket down. interrupt() uses the same
 * cut, and the recorded reason decides which error the waiting caller gets.
 */
#include "io/ssh_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/diagnostics.hpp"
#include "io/ssh_library.hpp"
#include "models/pytext.hpp"

namespace orvs {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// libssh's functions; reached only once ssh_library_available() has loaded them.
const SshLibrary& libssh() { return *load_ssh_library().functions; }

// Whole milliseconds until the deadline, rounded down, and 0 once it has passed, so the result can
// go straight to a poll as its timeout. The cap of 1 << 30 ms (about 12 days) keeps the cast to
// int in range for far deadlines.
int remaining_ms(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Tenths are cut off, not rounded: 30000 ms gives "30 s", 1250 ms gives "1.2 s".
std::string seconds_text(milliseconds duration) {
    const long long ms = duration.count();
    if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
    return std::to_string(ms / 1000) + "." + std::to_string((ms % 1000) / 100) + " s";
}

// libssh's messages of level warning and above go to the diagnostics log; the levels that carry
// protocol and packet detail are dropped, whatever LIBSSH_DEBUG asks for.
void libssh_log(int priority, const char* function, const char* buffer, void*) {
    // libssh's levels grow with detail, so a larger number than SSH_LOG_WARN means a less
    // important message.
    if (priority > SSH_LOG_WARN || buffer == nullptr) return;
    std::string line = "libssh";
    if (function != nullptr) line += std::string(" (") + function + ")";
    line += ": ";
    line += buffer;
    append_log_line(line, DiagnosticsLevel::Warning);
}

// How long ago the host last sent a byte on this socket; 0 where the system cannot say.
milliseconds since_last_receive(int fd) {
#ifdef TCP_INFO
    tcp_info info{};
    socklen_t size = sizeof info;
    // The kernel counts this itself, so bytes that libssh has not yet read from the socket also
    // prove that the host is there.
    if (fd >= 0 && ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) == 0) {
        return milliseconds(info.tcpi_last_data_recv);
    }
#else
    (void)fd;
#endif
    // Zero reads as "heard from just now", so keep_alive() then finds no silence and leaves the
    // detection of a dead host to the other limits.
    return milliseconds(0);
}

std::string quoted_for_trace(const std::string& command) {
    // Commands are shown whole unless they are huge (an embedded text), then their start.
    constexpr std::size_t limit = 400;
    if (command.size() <= limit) return command;
    return command.substr(0, limit) + "… (" + std::to_string(command.size()) + " characters)";
}

}  // namespace

// ----- errors -----------------------------------------------------------------------------------

const char* ssh_error_kind_name(SshErrorKind kind) {
    // The names go into the trace lines of the SFTP calls. With no default label, the return after
    // the switch serves just a value outside the enumeration.
    switch (kind) {
        case SshErrorKind::HostRejected:
            return "SshHostRejected";
        case SshErrorKind::ConnectionError:
            return "SshConnectionError";
        case SshErrorKind::Timeout:
            return "SshTimeout";
        case SshErrorKind::LoginRejected:
            return "SshLoginRejected";
        case SshErrorKind::HostKeyUnknown:
            return "SshHostKeyUnknown";
        case SshErrorKind::HostKeyChanged:
            return "SshHostKeyChanged";
        case SshErrorKind::HostKeyRevoked:
            return "SshHostKeyRevoked";
        case SshErrorKind::ConnectionLost:
            return "SshConnectionLost";
        case SshErrorKind::CommandError:
            return "SshCommandError";
        case SshErrorKind::SftpError:
            return "SftpError";
    }
    return "SshConnectionError";
}

SshError::SshError(SshErrorKind kind, const std::string& text)
    : std::runtime_error(text), kind_(kind) {}

// The numbers are the status codes of the SFTP protocol as libssh hands them on. A code outside
// the table keeps its number, for example "status 42".
std::string sftp_status_text(int status) {
    switch (status) {
        case 0:
            return "ok";
        case 1:
            return "end of file";
        case 2:
            return "no such file";
        case 3:
            return "permission denied";
        case 4:
            return "failure";
        case 5:
            return "bad message";
        case 6:
            return "no connection";
        case 7:
            return "connection lost";
        case 8:
            return "operation unsupported";
        case 9:
            return "invalid handle";
        case 10:
            return "no such path";
        case 11:
            return "file already exists";
        case 12:
            return "write protected";
        case 13:
            return "no media";
        default:
            return "status " + std::to_string(status);
    }
}

// The kind is CommandError even when an SFTP read went over its limit, so a caller that must tell
// this case apart has to catch the type, not look at the kind.
SshOutputLimitError::SshOutputLimitError(std::size_t limit, const std::string& text)
    : SshError(SshErrorKind::CommandError, text), limit_(limit) {}

// `status` is the server's SFTP code, or -1 where the failure came without one.
SftpError::SftpError(int status, const std::string& text)
    : SshError(SshErrorKind::SftpError, text), status_(status) {}

// The base class is initialised before `offer_`, so the text is built from `offer` while it is
// still whole and the move comes afterwards. Moving it earlier would leave an empty host and
// fingerprint in the message.
SshHostKeyUnknownError::SshHostKeyUnknownError(HostKeyOffer offer)
    : SshError(SshErrorKind::HostKeyUnknown,
               "the host key of " + offer.host + " port " + std::to_string(offer.port) +
                   " is not known yet: " + offer.key_type + " " + offer.fingerprint +
                   "; nothing was sent to the host"),
      offer_(std::move(offer)) {}

// As with the unknown key, the message is put together in the base initialiser before `offered`
// and `stored_fingerprint` are moved into the members.
SshHostKeyChangedError::SshHostKeyChangedError(HostKeyOffer offered, std::string stored_key_type,
                                               std::string stored_fingerprint,
                                               std::string known_hosts_path)
    : SshError(SshErrorKind::HostKeyChanged,
               "the host key of " + offered.host + " port " + std::to_string(offered.port) +
                   " has changed: the host offers " + offered.key_type + " " + offered.fingerprint +
                   ", the known-hosts file " + known_hosts_path + " holds " + stored_key_type +
                   " " + stored_fingerprint +
                   "; the connection was refused. If the device was given a new key on "
                   "purpose, remove its old entry from that file"),
      offered_(std::move(offered)),
      stored_fingerprint_(std::move(stored_fingerprint)) {}

// Prefers the error output and falls back to the standard output when the former is blank after
// stripping. Both blank gives an empty text, which the caller has to expect.
std::string SshExecResult::detail() const {
    std::string text = py::strip(err);
    if (text.empty()) text = py::strip(out);
    return text;
}

// ----- host text ---------------------------------------------------------------------------------

bool is_valid_ssh_host(std::string_view host) {
    // 253 characters is the longest a DNS name can be. Addresses are tried first because an IPv6
    // address has colons, which the name check below would refuse: "fe80::1" passes here, while
    // "a_b" and "host:22" fail at the characters.
    if (host.empty() || host.size() > 253) return false;
    // inet_pton needs a terminated string, which a string_view does not promise.
    const std::string text(host);
    in_addr v4{};
    in6_addr v6{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return true;
    if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) return true;
    // A leading dash would make the name look like a command-line option wherever it is put into a
    // command.
    if (host.front() == '-') return false;
    return std::all_of(host.begin(), host.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '.' || c == '-';
    });
}

// ----- library -----------------------------------------------------------------------------------

bool ssh_library_available() {
    // The outcome of the first call is kept for the life of the process: a failed load or ssh_init
    // is not tried again, and threads calling at the same time wait for that one attempt.
    static std::once_flag once;
    static bool available = false;
    std::call_once(once, [] {
        // The order matters: libssh() dereferences the function table, so the null check has to
        // come before the call of ssh_init.
        available = load_ssh_library().functions != nullptr && libssh().ssh_init() == SSH_OK;
        if (available) {
            libssh().ssh_set_log_callback(libssh_log);
            libssh().ssh_set_log_level(SSH_LOG_WARN);
        }
    });
    return available;
}

// ----- the connection ----------------------------------------------------------------------------

struct SshConnection::Impl {
    // Owned here and freed by close(); null before connect() has made a session and after close().
    ssh_session session = nullptr;
    // Opened by open_sftp() at the first SFTP call and then reused. It lives on a channel of
    // `session`, so it has to be freed before it.
    sftp_session sftp = nullptr;
    Clock::time_point last_keepalive{};
    Clock::time_point last_watch{};   // the last call of keep_alive
    Clock::time_point watch_start{};  // since when the current wait watches the host

    // Why the connection was cut from outside the waiting call, if it was.
    enum class Cut { None, Stopped, Deadline };
    // Set once by cut_off() and not reset afterwards: a connection that was cut stays cut, and a
    // later connect() on the same object throws at its first look at this value.
    std::atomic<Cut> cut{Cut::None};
    // The socket, for cutting it from another thread; -1 while there is none. The mutex keeps
    // a socket that is being closed (and its number reused) out of reach.
    std::mutex socket_mutex;
    // A copy of the descriptor that libssh owns. It is used for shutdown() and not closed through
    // this field.
    int socket_fd = -1;
    // The deadline of the blocking call under way, and the thread that cuts the connection
    // when it passes; started at the first deadline.
    std::mutex deadline_mutex;
    // Wakes the watchdog when a deadline is set or replaced and when the object goes away.
    std::condition_variable deadline_changed;
    // Empty while no bounded call is running. There is room for one deadline, so a second one
    // replaces the first.
    std::optional<Clock::time_point> deadline;
    // The length of time behind `deadline`, kept for the text of the time-out error.
    milliseconds deadline_allowed{0};
    bool quitting = false;
    std::thread watchdog;

    // The watchdog uses the mutexes and the socket of this object, so it is told to quit and
    // joined before anything is freed. Destroying a std::thread that is still joinable would end
    // the program.
    ~Impl() {
        {
            std::lock_guard lock(deadline_mutex);
            quitting = true;
        }
        deadline_changed.notify_all();
        if (watchdog.joinable()) watchdog.join();
        close();
    }

    // May be called again at any time, since each pointer is nulled once freed. `cut` and the
    // watchdog are left as they are.
    void close() noexcept {
        {
            // The descriptor is forgotten first. Once libssh has closed it the system may give the
            // same number to another file, and a late cut_off() would then shut down something
            // unrelated.
            std::lock_guard lock(socket_mutex);
            socket_fd = -1;
        }
        if (sftp != nullptr) {
            libssh().sftp_free(sftp);
            sftp = nullptr;
        }
        if (session != nullptr) {
            // Sends the protocol's disconnect message while the host can still be reached; a dead
            // session is simply freed.
            if (libssh().ssh_is_connected(session)) libssh().ssh_disconnect(session);
            libssh().ssh_free(session);
            session = nullptr;
        }
    }

    // Called once ssh_connect has succeeded. Until then cut_off() can record its reason but has no
    // socket to shut down.
    void publish_socket() {
        std::lock_guard lock(socket_mutex);
        socket_fd = session != nullptr ? libssh().ssh_get_fd(session) : -1;
    }

    // From any thread: the socket is shut down, which fails every wait on it at once.
    void cut_off(Cut why) noexcept {
        // The first reason wins: after a stop, a deadline that passes a moment later leaves
        // Stopped in place. It is stored before the shutdown so that the thread woken by it
        // already finds the reason in cut_failure().
        Cut none = Cut::None;
        cut.compare_exchange_strong(none, why);
        std::lock_guard lock(socket_mutex);
        // shutdown() fails the pending reads and writes but keeps the descriptor open, so libssh
        // can still close it itself in close().
        if (socket_fd >= 0) ::shutdown(socket_fd, SHUT_RDWR);
    }

    // Sets or replaces the deadline. The notification makes a watchdog that is sleeping towards
    // the old time look at the new one.
    void arm_deadline(Clock::time_point when, milliseconds allowed) {
        {
            std::lock_guard lock(deadline_mutex);
            deadline = when;
            deadline_allowed = allowed;
            // Connections that make no bounded call get no extra thread. The new thread first
            // waits for the mutex held here, so it starts with the deadline already in place.
            if (!watchdog.joinable()) watchdog = std::thread([this] { watch_deadline(); });
        }
        deadline_changed.notify_all();
    }

    // Needs no notification: the watchdog wakes at the old time at the latest, finds no deadline
    // and goes back to waiting.
    void disarm_deadline() {
        std::lock_guard lock(deadline_mutex);
        deadline.reset();
    }

    // Every wake-up goes round the loop and looks at the state again, so a spurious wake or a
    // moved deadline does no harm. With a deadline at 30 s replaced by one at 35 s, the thread
    // wakes on the notification, sees that 35 s is still ahead and sleeps until then.
    void watch_deadline() {
        std::unique_lock lock(deadline_mutex);
        while (!quitting) {
            if (!deadline) {
                deadline_changed.wait(lock);
            } else if (Clock::now() >= *deadline) {
                // Cleared before the cut so that one deadline fires once; otherwise the loop would
                // find it passed again on each round.
                deadline.reset();
                // Released during the cut, so that arming and disarming in the calling thread do
                // not have to wait for the socket mutex and the shutdown.
                lock.unlock();
                cut_off(Cut::Deadline);
                lock.lock();
            } else {
                deadline_changed.wait_until(lock, *deadline);
            }
        }
    }

    // The failure of a call the connection was cut under, when it was: a stop, or the call's
    // deadline; nothing otherwise.
    std::optional<SshError> cut_failure(const std::string& what) const {
        // Callers ask this before they look at libssh's own error, because after a shutdown libssh
        // can report just a broken connection and not why it broke.
        switch (cut.load()) {
            case Cut::Stopped:
                return SshError(SshErrorKind::ConnectionLost, "stopped: " + what);
            case Cut::Deadline:
                return SshError(SshErrorKind::Timeout,
                                what + " did not end within " + seconds_text(deadline_allowed));
            case Cut::None:
                break;
        }
        return std::nullopt;
    }

    int fd() const { return session != nullptr ? libssh().ssh_get_fd(session) : -1; }

    // Tells what libssh knows at this moment without asking the host. A host that vanished
    // silently still counts as alive until keep_alive() notices the silence.
    bool alive() const {
        return session != nullptr && libssh().ssh_is_connected(session) &&
               (libssh().ssh_get_status(session) & (SSH_CLOSED | SSH_CLOSED_ERROR)) == 0;
    }

    std::string error_text() const {
        const char* text = session != nullptr ? libssh().ssh_get_error(session) : nullptr;
        return text != nullptr && *text != '\0' ? text : "unknown libssh error";
    }

    // While waiting on the host: a keepalive every KEEPALIVE_INTERVAL; SshConnectionLost once the
    // host has sent nothing for LOSS_TIMEOUT.
    void keep_alive(const std::string& what) {
        // Asked before alive(): a cut also ends the session, and a stop or time-out would
        // otherwise be reported as a closed connection.
        if (std::optional<SshError> cut_short = cut_failure(what)) throw *cut_short;
        if (!alive()) throw SshError(SshErrorKind::ConnectionLost, "connection closed " + what);
        const auto now = Clock::now();
        // A connection left idle is watched afresh: silence before the wait counts for nothing.
        if (now - last_watch > KEEPALIVE_INTERVAL) {
            // Starts the silence count now and sets the last keepalive back to the clock's epoch,
            // so that one is due again in this same call.
            watch_start = now;
            last_keepalive = {};
        }
        last_watch = now;
        if (now - last_keepalive >= KEEPALIVE_INTERVAL) {
            // Non-blocking, so that a host that no longer answers cannot hold the caller. The
            // first call settles the reply of the previous keepalive, the second sends anew.
            libssh().ssh_set_blocking(session, 0);
            libssh().ssh_send_keepalive(session);
            libssh().ssh_send_keepalive(session);
            libssh().ssh_set_blocking(session, 1);
            last_keepalive = now;
        }
        const auto last_receive = now - since_last_receive(fd());
        // Silence counts from the later of the last byte received and the start of the wait. If
        // the host last sent something 50 s ago but the wait began 3 s ago, 3 s are held against
        // LOSS_TIMEOUT, which gives the host time to answer the first keepalive.
        if (now - std::max(last_receive, watch_start) >= LOSS_TIMEOUT) {
            throw SshError(
                SshErrorKind::ConnectionLost,
                "no answer from the host for " + seconds_text(LOSS_TIMEOUT) + " " + what);
        }
    }

    // Waits up to `wait` ms for the host, taking in whatever it sends (channel data, replies,
    // closes), or until `wake_fd` becomes readable.
    enum class Woke { Host, Wake, Time };
    // Callbacks set on a channel, such as the exit status of a command, run inside this call in
    // the caller's thread. Time also stands for a failed poll, so callers look at the connection
    // again themselves and do not take it as proof that `wait` has passed.
    Woke pump(int wait, int wake_fd = -1) const {
        struct Flags {
            bool woken = false;
        } flags;
        ssh_event event = libssh().ssh_event_new();
        if (event == nullptr) return Woke::Time;
        libssh().ssh_event_add_session(event, session);
        if (wake_fd >= 0) {
            // The callback just sets a flag and does not read the descriptor: the signal stays
            // pending for whoever owns it.
            libssh().ssh_event_add_fd(
                event, wake_fd, POLLIN,
                [](socket_t, int, void* userdata) {
                    static_cast<Flags*>(userdata)->woken = true;
                    return 0;
                },
                &flags);
        }
        const int rc = libssh().ssh_event_dopoll(event, wait);
        if (wake_fd >= 0) libssh().ssh_event_remove_fd(event, wake_fd);
        libssh().ssh_event_remove_session(event, session);
        libssh().ssh_event_free(event);
        // A wake-up wins over host data that arrived in the same poll. The data is not lost, as
        // libssh keeps it in the channel's buffer.
        if (flags.woken) return Woke::Wake;
        return rc == SSH_OK ? Woke::Host : Woke::Time;
    }

    // The failure of a libssh call that waited on the host.
    SshError failure(SshErrorKind kind, const std::string& what, Clock::time_point started) const {
        // From the most certain cause to the least: a recorded cut, a dead session, a call that
        // took as long as the session's time-out, and last the caller's own `kind` with libssh's
        // text.
        if (std::optional<SshError> cut_short = cut_failure(what)) return *cut_short;
        if (!alive()) {
            return SshError(SshErrorKind::ConnectionLost, what + ": " + error_text());
        }
        // connect() gives the session LOSS_TIMEOUT as its time-out, and the second taken off
        // covers a call that returns slightly early. Were LOSS_TIMEOUT 30 s, a failure after 29 s
        // would count as silence and one after 5 s as an error of the given kind.
        if (Clock::now() - started >= LOSS_TIMEOUT - std::chrono::seconds(1)) {
            return SshError(SshErrorKind::ConnectionLost,
                            what + ": no answer from the host for " + seconds_text(LOSS_TIMEOUT));
        }
        return SshError(kind, what + ": " + error_text());
    }
};

// Nothing is sent here and the library is not loaded yet; both wait for connect().
SshConnection::SshConnection(SshTarget target, KnownHostsStore known_hosts)
    : target_(std::move(target)),
      known_hosts_(std::move(known_hosts)),
      impl_(std::make_unique<Impl>()) {}

SshConnection::~SshConnection() { close(); }

void SshConnection::close() noexcept {
    if (impl_) impl_->close();
}

// May be called from another thread while a call is waiting: that call fails with "stopped". The
// session is not freed here, which remains the work of close() in the thread that uses the
// connection, and the object cannot connect again afterwards.
void SshConnection::interrupt() noexcept { impl_->cut_off(Impl::Cut::Stopped); }

namespace {

// A blocking libssh call's deadline: past it the watchdog cuts the connection.
class BlockingDeadline {
public:
    // One of these may exist at a time for a connection. The inner of two nested ones would
    // replace the outer deadline and then remove it in its destructor, which is why open_sftp()
    // relies on its caller's deadline and sets none.
    BlockingDeadline(SshConnection::Impl& impl, Clock::time_point started, milliseconds allowed)
        : impl_(impl) {
        impl_.arm_deadline(started + allowed, allowed);
    }
    ~BlockingDeadline() { impl_.disarm_deadline(); }
    // `allowed` counts from `started`, not from now, so time already spent on opening the file is
    // part of the new allowance.
    void extend(Clock::time_point started, milliseconds allowed) {
        impl_.arm_deadline(started + allowed, allowed);
    }
    // A copy would disarm the deadline when it is destroyed, while the original still relies on
    // it.
    BlockingDeadline(const BlockingDeadline&) = delete;
    BlockingDeadline& operator=(const BlockingDeadline&) = delete;

private:
    SshConnection::Impl& impl_;
};

}  // namespace

bool SshConnection::is_connected() const { return impl_->alive(); }

// Thirty seconds plus one for each MiB begun. 0 bytes gives 30 s, 1 byte and exactly 1 MiB both
// give 31 s, and one byte more than 1 MiB gives 32 s.
std::chrono::milliseconds SshConnection::transfer_timeout(std::uint64_t bytes) {
    const std::uint64_t mib = (bytes + (1u << 20) - 1) >> 20;
    return std::chrono::seconds(30) + std::chrono::seconds(mib);
}

// Returns only when the login has succeeded and throws an SshError otherwise. The checks of host,
// port and login come before the library is touched, so bad input gives the same error on a
// machine without libssh.
void SshConnection::connect() {
    const std::string& host = target_.host;
    const std::string where = target_.login + "@" + host + ":" + std::to_string(target_.port);
    // Host text that fails the check is not copied into the trace. The password goes into neither
    // the trace nor the errors.
    trace_.push_back("connect " +
                     (is_valid_ssh_host(host) ? where : std::string("(refused host)")));
    if (!is_valid_ssh_host(host)) {
        throw SshError(SshErrorKind::HostRejected,
                       "refused host text (an IP address or a host name of letters, digits, "
                       "\".\" and \"-\" is expected)");
    }
    if (target_.port < 1 || target_.port > 65535) {
        throw SshError(SshErrorKind::HostRejected,
                       "refused port " + std::to_string(target_.port) + " (1 to 65535)");
    }
    if (target_.login.empty()) {
        throw SshError(SshErrorKind::LoginRejected, "the login is empty");
    }
    if (!ssh_library_available()) {
        const std::string& load_error = load_ssh_library().error;
        throw SshError(SshErrorKind::ConnectionError,
                       load_error.empty() ? "the SSH library could not be set up"
                                          : "the SSH library could not be loaded: " + load_error);
    }

    // Drops the session of an earlier connect() on this object, along with its SFTP channel.
    impl_->close();
    ssh_session session = libssh().ssh_new();
    if (session == nullptr) {
        throw SshError(SshErrorKind::ConnectionError, "the SSH library could not make a session");
    }
    // From here on the session belongs to `impl_`, so a throw further down leaks nothing: the next
    // connect(), close() or the destructor frees it.
    impl_->session = session;
    // libssh reads these options through untyped pointers, so the variables need exactly the types
    // it expects: int for the verbosity and the switch, unsigned int for the port, long for the
    // time-out.
    const int verbosity = SSH_LOG_NOLOG;
    // Turns off the reading of the user's and the system's ssh configuration files, which could
    // otherwise change the host, the port or the key handling.
    const int no = 0;
    const unsigned int port = static_cast<unsigned int>(target_.port);
    const long connect_seconds = CONNECT_TIMEOUT.count();
    const std::string& known = known_hosts_.path();
    // The chain stops at the first refused option, so the error text read below belongs to that
    // option.
    bool options_ok =
        libssh().ssh_options_set(session, SSH_OPTIONS_LOG_VERBOSITY, &verbosity) == SSH_OK &&
        libssh().ssh_options_set(session, SSH_OPTIONS_PROCESS_CONFIG, &no) == SSH_OK &&
        libssh().ssh_options_set(session, SSH_OPTIONS_HOST, host.c_str()) == SSH_OK &&
        libssh().ssh_options_set(session, SSH_OPTIONS_PORT, &port) == SSH_OK &&
        libssh().ssh_options_set(session, SSH_OPTIONS_USER, target_.login.c_str()) == SSH_OK &&
        libssh().ssh_options_set(session, SSH_OPTIONS_TIMEOUT, &connect_seconds) == SSH_OK &&
        // Only the application's file: it also decides which host key type is asked for.
        libssh().ssh_options_set(session, SSH_OPTIONS_KNOWNHOSTS, known.c_str()) == SSH_OK &&
        libssh().ssh_options_set(session, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, known.c_str()) == SSH_OK;
    if (!options_ok) {
        throw SshError(SshErrorKind::ConnectionError,
                       "SSH options refused: " + impl_->error_text());
    }

    // Taken just before ssh_connect, since its duration helps to tell a time-out from a refusal.
    const auto started = Clock::now();
    // A stop before the socket exists ends the connect here or right after ssh_connect.
    if (std::optional<SshError> cut_short = impl_->cut_failure("connect")) {
        trace_.push_back("connection closed on request");
        throw *cut_short;
    }
    if (libssh().ssh_connect(session) != SSH_OK) {
        // When a stop came during the attempt it is reported as such, whatever text libssh gives
        // for the failure.
        if (std::optional<SshError> cut_short = impl_->cut_failure("connect")) {
            trace_.push_back("connection closed on request");
            throw *cut_short;
        }
        const std::string text = impl_->error_text();
        // Either the attempt lasted about as long as allowed, or the text says so; the missing
        // first letter lets "Timeout" and "timeout" both match.
        const bool timed_out =
            Clock::now() - started >= CONNECT_TIMEOUT - std::chrono::seconds(1) ||
            text.find("imeout") != std::string::npos;
        trace_.push_back("connect failed: " + text);
        if (timed_out) {
            throw SshError(SshErrorKind::Timeout, "no connection to " + host + " port " +
                                                      std::to_string(target_.port) + " within " +
                                                      seconds_text(CONNECT_TIMEOUT) + ": " + text);
        }
        throw SshError(
            SshErrorKind::ConnectionError,
            "no connection to " + host + " port " + std::to_string(target_.port) + ": " + text);
    }
    // The connect limit no longer fits once the host has answered. failure() and throw_sftp()
    // compare the duration of a call with this same value, so they have to change together.
    const long loss_seconds = LOSS_TIMEOUT.count();
    libssh().ssh_options_set(session, SSH_OPTIONS_TIMEOUT, &loss_seconds);
    // Published first and checked for a cut second. A stop that came before this line had no
    // socket to shut down and is caught by the check; one that comes after it finds the socket.
    // The other order would leave a gap in which a stop goes unnoticed.
    impl_->publish_socket();
    if (std::optional<SshError> cut_short = impl_->cut_failure("connect")) {
        impl_->close();
        throw *cut_short;
    }

    // The host key, before anything of the login is sent.
    ssh_key key = nullptr;
    if (libssh().ssh_get_server_publickey(session, &key) != SSH_OK || key == nullptr) {
        throw SshError(SshErrorKind::ConnectionError, "no host key: " + impl_->error_text());
    }
    char* base64 = nullptr;
    // The base64 text has the form that a known-hosts line holds, so it can be compared with the
    // stored one and put into a new entry unchanged.
    const int exported = libssh().ssh_pki_export_pubkey_base64(key, &base64);
    const char* type_name = libssh().ssh_key_type_to_char(libssh().ssh_key_type(key));
    // The key can go already: libssh's type names are constant strings that do not belong to the
    // key object.
    libssh().ssh_key_free(key);
    if (exported != SSH_OK || base64 == nullptr || type_name == nullptr) {
        libssh().ssh_string_free_char(base64);
        throw SshError(SshErrorKind::ConnectionError, "unreadable host key");
    }
    HostKeyOffer offer;
    offer.host = host;
    offer.port = target_.port;
    offer.key_type = type_name;
    // Copied so that the C string can be freed before the calls below, which may throw.
    const std::string blob = base64;
    libssh().ssh_string_free_char(base64);
    offer.fingerprint = ssh_key_fingerprint(blob);
    // Host pattern, key type and key with spaces between them, ready to be added to the
    // known-hosts file if the user accepts the key.
    offer.entry =
        KnownHostsStore::host_pattern(host, target_.port) + " " + offer.key_type + " " + blob;
    const KnownHostsStore::Lookup found =
        known_hosts_.lookup(host, target_.port, offer.key_type, blob);
    // Known is the one case here that goes on to the login; the others close the session and
    // throw, so the password does not reach a host whose key was not recognised.
    switch (found.match) {
        case KnownHostsStore::Match::Known:
            trace_.push_back("host key " + offer.key_type + " " + offer.fingerprint + " known");
            break;
        case KnownHostsStore::Match::Unknown:
            trace_.push_back("host key " + offer.key_type + " " + offer.fingerprint +
                             " unknown; login not attempted");
            // The session is not kept open while the user decides. Accepting the key means a new
            // connect().
            impl_->close();
            throw SshHostKeyUnknownError(std::move(offer));
        case KnownHostsStore::Match::Revoked:
            trace_.push_back("host key " + offer.key_type + " " + offer.fingerprint +
                             " is revoked; login not attempted");
            impl_->close();
            throw SshError(SshErrorKind::HostKeyRevoked,
                           "the host key of " + host + " port " + std::to_string(target_.port) +
                               " (" + offer.key_type + " " + offer.fingerprint +
                               ") is marked revoked (@revoked) in the known-hosts file " +
                               known_hosts_.path() +
                               "; the connection was refused and nothing was sent to the host");
        case KnownHostsStore::Match::Changed:
            trace_.push_back("host key " + offer.key_type + " " + offer.fingerprint +
                             " differs from the stored " + found.stored_fingerprint +
                             "; login not attempted");
            impl_->close();
            throw SshHostKeyChangedError(std::move(offer), found.stored_key_type,
                                         found.stored_fingerprint, known_hosts_.path());
    }

    const auto login_started = Clock::now();
    // The null user name makes libssh take the one set as SSH_OPTIONS_USER above.
    const int auth = libssh().ssh_userauth_password(session, nullptr, target_.password.c_str());
    if (auth != SSH_AUTH_SUCCESS) {
        // SSH_AUTH_PARTIAL means that the password was accepted but the server asks for a further
        // method. None is tried here, so it counts as a refusal.
        if (auth == SSH_AUTH_DENIED || auth == SSH_AUTH_PARTIAL) {
            trace_.push_back("password login refused");
            throw SshError(SshErrorKind::LoginRejected,
                           "login refused for " + target_.login + " on " + host +
                               " (wrong login or password, or password login not allowed)");
        }
        trace_.push_back("password login failed");
        throw impl_->failure(SshErrorKind::ConnectionError, "password login", login_started);
    }
    trace_.push_back("password login as " + target_.login);
    // The login was an exchange with the host, so the first keepalive is not due until an interval
    // after it.
    impl_->last_keepalive = Clock::now();
    // A stop may arrive just as the login succeeds; without this check the caller would go on with
    // a connection whose socket is already shut down.
    if (std::optional<SshError> cut_short = impl_->cut_failure("password login")) throw *cut_short;
}

namespace {

// Filled by the two callbacks below while libssh handles packets. Both fields stay empty when the
// host closes the channel without saying how the command ended.
struct ExitState {
    std::optional<int> status;
    std::optional<std::string> signal;
};

void on_exit_status(ssh_session, ssh_channel, int status, void* userdata) {
    static_cast<ExitState*>(userdata)->status = status;
}

void on_exit_signal(ssh_session, ssh_channel, const char* signal, int, const char*, const char*,
                    void* userdata) {
    // Something is stored even without a name, because run_command() takes a filled field as the
    // sign that the command has ended.
    static_cast<ExitState*>(userdata)->signal = signal != nullptr ? signal : "?";
}

// A channel freed whatever happens.
struct ChannelGuard {
    ssh_channel channel;
    // Runs on the normal way out and on each throw. Closing the channel also tells the server that
    // nobody reads the command's output any more.
    ~ChannelGuard() {
        if (channel != nullptr) {
            libssh().ssh_channel_close(channel);
            libssh().ssh_channel_free(channel);
        }
    }
};

std::string exit_text(const SshExecResult& result) {
    // A signal is named first, since a command that was killed has no exit status of its own to
    // report.
    if (result.exit_signal) return "exit signal " + *result.exit_signal;
    if (result.exit_status) return "exit " + std::to_string(*result.exit_status);
    return "closed without exit status";
}

}  // namespace

// Collects both outputs in the result. A non-empty `shown_as` takes the command's place in the
// trace and in the error texts, so a caller can keep the command itself out of them.
SshExecResult SshConnection::exec(const std::string& command, std::chrono::milliseconds timeout,
                                  std::size_t read_limit, std::string_view shown_as) {
    return run_command(command, timeout, read_limit, shown_as, nullptr);
}

// Standard output goes to `sink` piece by piece as it arrives and leaves `out` of the result
// empty; error output is still collected in `err`. A later failure does not take back what the
// sink has already been given.
SshExecResult SshConnection::exec_to(const std::string& command, const SshByteSink& sink,
                                     std::chrono::milliseconds timeout, std::size_t read_limit) {
    return run_command(command, timeout, read_limit, {}, &sink);
}

// Runs one command on a channel of its own. A non-zero exit status is not an error here: it is
// returned in the result, and the exceptions are kept for a lost connection, a time-out, too much
// output or a failed channel.
SshExecResult SshConnection::run_command(const std::string& command,
                                         std::chrono::milliseconds timeout, std::size_t read_limit,
                                         std::string_view shown_as, const SshByteSink* sink) {
    const std::string shown = shown_as.empty() ? quoted_for_trace(command) : std::string(shown_as);
    trace_.push_back("exec: " + shown);
    if (!impl_->alive()) {
        throw SshError(SshErrorKind::ConnectionLost, "not connected: " + shown);
    }
    const auto started = Clock::now();
    const auto deadline = started + timeout;
    ssh_session session = impl_->session;
    // Declared before the callbacks, so that it is destroyed after them.
    ChannelGuard guard{libssh().ssh_channel_new(session)};
    if (guard.channel == nullptr) {
        throw SshError(SshErrorKind::CommandError, "no channel: " + impl_->error_text());
    }
    if (libssh().ssh_channel_open_session(guard.channel) != SSH_OK) {
        throw impl_->failure(SshErrorKind::CommandError, "session channel", started);
    }
    ExitState exit_state;
    ssh_channel_callbacks_struct callbacks{};
    callbacks.userdata = &exit_state;
    callbacks.channel_exit_status_function = on_exit_status;
    callbacks.channel_exit_signal_function = on_exit_signal;
    // Fills in the size field by which libssh recognises the structure; it has to run before the
    // structure is handed over.
    ssh_callbacks_init(&callbacks);
    // Set before the command is requested, so that the exit status of a command that ends at once
    // is not missed.
    libssh().ssh_set_channel_callbacks(guard.channel, &callbacks);
    // Destroyed before `callbacks` and `exit_state`, which libssh points to, and before the
    // channel is closed. Without it, packets handled during the close could call into variables
    // that no longer exist.
    struct CallbacksGuard {
        ssh_channel channel;
        ssh_channel_callbacks callbacks;
        ~CallbacksGuard() { libssh().ssh_remove_channel_callbacks(channel, callbacks); }
    } callbacks_guard{guard.channel, &callbacks};

    if (libssh().ssh_channel_request_exec(guard.channel, command.c_str()) != SSH_OK) {
        throw impl_->failure(SshErrorKind::CommandError, "exec request", started);
    }
    // Commands run without input: one that reads it sees its end at once.
    libssh().ssh_channel_send_eof(guard.channel);

    // The end of the output alone is not enough, because the exit status may follow in a later
    // packet. A closed channel ends the wait even when no status ever came.
    const auto channel_ended = [&] {
        return libssh().ssh_channel_is_closed(guard.channel) ||
               (libssh().ssh_channel_is_eof(guard.channel) &&
                (exit_state.status || exit_state.signal));
    };
    SshExecResult result;
    // Standard and error output count together against `read_limit`.
    std::size_t received = 0;
    char buffer[65536];
    while (true) {
        // Taken before this pass reads: once the end had arrived, every byte sent before it is
        // buffered, so a pass that then reads nothing has read the whole output. (A read may
        // take in the end and more output with it; ending on that pass would leave the rest.)
        const bool ended = channel_ended();
        bool progress = false;
        // Stream 0 is the standard output and 1 the error output. Both are read on each pass: a
        // command that fills the one nobody reads would stall once the channel's window is used
        // up.
        for (int is_stderr = 0; is_stderr < 2; ++is_stderr) {
            const int n = libssh().ssh_channel_read_nonblocking(guard.channel, buffer,
                                                                sizeof buffer, is_stderr);
            if (n > 0) {
                const auto size = static_cast<std::size_t>(n);
                received += size;
                // Checked before the piece is handed on. With a limit of 10, exactly 10 bytes
                // pass, and the piece that brings the 11th is dropped whole and ends the call.
                if (received > read_limit) {
                    trace_.back() += " → output over " + std::to_string(read_limit) + " bytes";
                    throw SshOutputLimitError(read_limit, "the command printed more than " +
                                                              std::to_string(read_limit) +
                                                              " bytes: " + shown);
                }
                if (sink != nullptr && !is_stderr) {
                    (*sink)(std::string_view(buffer, size));
                } else {
                    (is_stderr ? result.err : result.out).append(buffer, size);
                }
                progress = true;
            } else if (n == SSH_ERROR) {
                // The reason is added to this call's own trace line, the last one, which was
                // pushed at the start.
                trace_.back() += " → " + impl_->error_text();
                throw impl_->failure(SshErrorKind::CommandError, "reading the output", started);
            }
        }
        // What has arrived is drained before the state of the connection is looked at, so bytes
        // received just before a loss still reach the sink.
        if (progress) continue;
        if (!impl_->alive()) {
            trace_.back() += " → connection closed";
            if (std::optional<SshError> cut_short = impl_->cut_failure(shown)) throw *cut_short;
            throw SshError(SshErrorKind::ConnectionLost,
                           "connection closed while running: " + shown);
        }
        // For a short command: one pass starts with `ended` false, reads 100 bytes and goes round
        // again; the next starts with `ended` true, reads nothing and stops here. Testing only the
        // present state could stop with output still in the buffer.
        if (ended) break;
        // The end came in with this pass: one more pass reads what came with it.
        if (channel_ended()) continue;
        if (Clock::now() >= deadline) {
            // Asks the server to end the command, which it may ignore; the guard then closes the
            // channel as the exception leaves.
            libssh().ssh_channel_request_send_signal(guard.channel, "TERM");
            trace_.back() += " → no end within " + seconds_text(timeout);
            throw SshError(SshErrorKind::Timeout, "the command did not end within " +
                                                      seconds_text(timeout) + ": " + shown);
        }
        try {
            impl_->keep_alive("while running: " + shown);
        } catch (const SshError&) {
            trace_.back() += " → no answer from the host";
            throw;
        }
        // Waits a second at most, so that the deadline, a stop and the keepalives are looked at
        // again soon even when the host is silent.
        impl_->pump(std::min(remaining_ms(deadline), 1000));
    }
    result.exit_status = exit_state.status;
    result.exit_signal = exit_state.signal;
    trace_.back() += " → " + exit_text(result);
    return result;
}

// ----- SFTP
// ----------------------------------------------------------------------------------------

namespace {

// Turns the failure of an SFTP call into the fitting exception: a stop or passed deadline first,
// then a lost or silent host, then the server's own status, such as "no such file: /a/b (sftp
// open)" for status 2. `started` should be the start of the one request that failed, as in the
// transfer loops; the start of a long transfer would make a plain refusal look like silence.
[[noreturn]] void throw_sftp(SshConnection::Impl& impl, sftp_session sftp, const std::string& what,
                             const std::string& path, Clock::time_point started) {
    if (std::optional<SshError> cut_short = impl.cut_failure("sftp " + what + " " + path)) {
        throw *cut_short;
    }
    const int status = sftp != nullptr ? libssh().sftp_get_error(sftp) : -1;
    if (!impl.alive() ||
        Clock::now() - started >= SshConnection::LOSS_TIMEOUT - std::chrono::seconds(1)) {
        throw impl.failure(SshErrorKind::SftpError, "sftp " + what + " " + path, started);
    }
    // Zero means that the server reported no error, so the failure lies in libssh or the channel
    // and its text is used instead, with -1 as the status.
    if (status > 0) {
        throw SftpError(status, sftp_status_text(status) + ": " + path + " (sftp " + what + ")");
    }
    throw SftpError(-1, "sftp " + what + " " + path + ": " + impl.error_text());
}

struct FileGuard {
    sftp_file file;
    // Closes the file when an exception passes; the result is ignored, as an error is already on
    // its way.
    ~FileGuard() {
        if (file != nullptr) libssh().sftp_close(file);
    }
    // Closes now; false when the server reported a failure.
    bool close() {
        // The handle is taken out first, so that the destructor does not close it a second time
        // after an explicit close.
        sftp_file f = file;
        file = nullptr;
        return f == nullptr || libssh().sftp_close(f) == SSH_OK;
    }
};

// The session's SFTP channel, opened at the first use (under the caller's deadline).
sftp_session open_sftp(SshConnection::Impl& impl) {
    // The first SFTP call of a connection pays for the set-up within its own deadline; later calls
    // get the same channel.
    if (impl.sftp != nullptr) return impl.sftp;
    if (!impl.alive()) throw SshError(SshErrorKind::ConnectionLost, "not connected (sftp)");
    const auto started = Clock::now();
    sftp_session sftp = libssh().sftp_new(impl.session);
    if (sftp == nullptr) throw impl.failure(SshErrorKind::SftpError, "sftp channel", started);
    if (libssh().sftp_init(sftp) != SSH_OK) {
        // Read before sftp_free(), as the status is kept in the object being freed.
        const int status = libssh().sftp_get_error(sftp);
        libssh().sftp_free(sftp);
        if (!impl.alive()) throw impl.failure(SshErrorKind::SftpError, "sftp start", started);
        throw SftpError(status > 0 ? status : -1, "sftp start: " + impl.error_text());
    }
    // Stored only once the start has succeeded, so a failed attempt leaves null and the next call
    // tries anew.
    impl.sftp = sftp;
    return sftp;
}

// Looks at the deadline between two requests, where the watchdog covers the inside of one. Thrown
// from here, the time-out leaves the connection usable, while a cut by the watchdog ends it.
void check_deadline(Clock::time_point deadline, milliseconds allowed, const std::string& what) {
    if (Clock::now() >= deadline) {
        throw SshError(SshErrorKind::Timeout,
                       what + " did not end within " + seconds_text(allowed));
    }
}

}  // namespace

// An existing file is emptied when it is opened, so a failure part-way leaves a truncated file on
// the device. `mode` matters for a file created here; an existing one keeps its permissions.
void SshConnection::sftp_write(const std::string& path, std::string_view bytes,
                               std::uint32_t mode) {
    trace_.push_back("sftp write " + path + " (" + std::to_string(bytes.size()) + " bytes)");
    const auto started = Clock::now();
    const milliseconds allowed = transfer_timeout(bytes.size());
    const auto deadline = started + allowed;
    try {
        // Declared before the file guard and therefore destroyed after it, so closing the file on
        // the way out is still covered by the deadline.
        const BlockingDeadline bounded(*impl_, started, allowed);
        sftp_session sftp = open_sftp(*impl_);
        FileGuard file{libssh().sftp_open(sftp, path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                          static_cast<mode_t>(mode))};
        if (file.file == nullptr) throw_sftp(*impl_, sftp, "open", path, started);
        constexpr std::size_t chunk = 64 * 1024;
        std::size_t done = 0;
        while (done < bytes.size()) {
            check_deadline(deadline, allowed, "sftp write " + path);
            const std::size_t size = std::min(chunk, bytes.size() - done);
            // Each piece gets its own start time, so that a long but steady transfer is not taken
            // for a host that has gone silent.
            const auto chunk_started = Clock::now();
            const ssize_t n = libssh().sftp_write(file.file, bytes.data() + done, size);
            if (n <= 0) throw_sftp(*impl_, sftp, "write", path, chunk_started);
            // Goes on from what was really accepted, which may be less than asked. 150000 bytes
            // fully accepted each time go out as 65536, 65536 and 18928.
            done += static_cast<std::size_t>(n);
        }
        // A server may report a failed write, such as a full disk, only when the file is closed,
        // so this result decides whether the write counts as done.
        if (!file.close()) throw_sftp(*impl_, sftp, "close", path, started);
    } catch (const SshError& error) {
        trace_.back() += " → " + std::string(error.kind_name()) + ": " + error.what();
        throw;
    }
}

// Gives the whole file or throws; the part read before a failure is dropped.
std::string SshConnection::sftp_read(const std::string& path, std::size_t read_limit) {
    std::string out;
    sftp_read_to(
        path, [&](std::string_view bytes) { out.append(bytes); }, read_limit);
    return out;
}

// Reads to the end of the file and returns the number of bytes. The sink may already have been
// given a part when this throws, so the caller has to discard that part itself.
std::uint64_t SshConnection::sftp_read_to(const std::string& path, const SshByteSink& sink,
                                          std::size_t read_limit) {
    trace_.push_back("sftp read " + path);
    const auto started = Clock::now();
    try {
        // Until the size is known, the deadline of an empty file: an open that never returns
        // (a FIFO without a writer) is cut there.
        BlockingDeadline bounded(*impl_, started, transfer_timeout(0));
        sftp_session sftp = open_sftp(*impl_);
        FileGuard file{libssh().sftp_open(sftp, path.c_str(), O_RDONLY, 0)};
        if (file.file == nullptr) throw_sftp(*impl_, sftp, "open", path, started);
        // Serves just to work out the time allowed. A missing size leaves 0 and thus the shortest
        // allowance, and reading still goes on until the server reports the end, even if the file
        // has grown.
        std::uint64_t expected = 0;
        if (sftp_attributes attributes = libssh().sftp_fstat(file.file)) {
            if (attributes->flags & SSH_FILEXFER_ATTR_SIZE) expected = attributes->size;
            libssh().sftp_attributes_free(attributes);
        }
        const milliseconds allowed = transfer_timeout(expected);
        const auto deadline = started + allowed;
        bounded.extend(started, allowed);
        // Each read request is waited for here, with the deadline, the keepalives and a stop
        // looked at while the host has not answered.
        libssh().sftp_file_set_nonblocking(file.file);
        std::uint64_t total = 0;
        char buffer[65536];
        while (true) {
            const auto chunk_started = Clock::now();
            // One request is under way at a time, and its number is needed to collect the reply.
            const int request = libssh().sftp_async_read_begin(file.file, sizeof buffer);
            if (request < 0) throw_sftp(*impl_, sftp, "read", path, chunk_started);
            int n = 0;
            // SSH_AGAIN means that the reply is not there yet; data, the end of the file or an
            // error leaves the inner loop.
            while ((n = libssh().sftp_async_read(file.file, buffer, sizeof buffer,
                                                 static_cast<std::uint32_t>(request))) ==
                   SSH_AGAIN) {
                check_deadline(deadline, allowed, "sftp read " + path);
                impl_->keep_alive("while reading " + path);
                impl_->pump(std::min(remaining_ms(deadline), 1000));
            }
            if (n < 0) throw_sftp(*impl_, sftp, "read", path, chunk_started);
            if (n == 0) break;
            total += static_cast<std::uint64_t>(n);
            // Counted before the sink is called, so the sink does not get more than `read_limit`
            // bytes in all.
            if (total > read_limit) {
                throw SshOutputLimitError(read_limit, "sftp read " + path + ": more than " +
                                                          std::to_string(read_limit) + " bytes");
            }
            sink(std::string_view(buffer, static_cast<std::size_t>(n)));
        }
        trace_.back() += " → " + std::to_string(total) + " bytes";
        return total;
    } catch (const SshError& error) {
        trace_.back() += " → " + std::string(error.kind_name()) + ": " + error.what();
        throw;
    }
}

// A missing file is an SftpError with status 2, not an empty result.
SftpFileInfo SshConnection::sftp_stat(const std::string& path) {
    trace_.push_back("sftp stat " + path);
    const auto started = Clock::now();
    try {
        const BlockingDeadline bounded(*impl_, started, transfer_timeout(0));
        sftp_session sftp = open_sftp(*impl_);
        sftp_attributes attributes = libssh().sftp_stat(sftp, path.c_str());
        if (attributes == nullptr) throw_sftp(*impl_, sftp, "stat", path, started);
        SftpFileInfo info;
        info.regular = attributes->type == SSH_FILEXFER_TYPE_REGULAR;
        // Servers may leave attributes out, and the flags say which ones are valid. Without the
        // flag the size keeps its initial value.
        if (attributes->flags & SSH_FILEXFER_ATTR_SIZE) info.size = attributes->size;
        libssh().sftp_attributes_free(attributes);
        trace_.back() += info.regular ? " → regular file" : " → not a regular file";
        return info;
    } catch (const SshError& error) {
        trace_.back() += " → " + std::string(error.kind_name()) + ": " + error.what();
        throw;
    }
}

// Entries come in the server's order and unfiltered, so "." and ".." are in the result when the
// server sends them.
std::vector<SftpEntry> SshConnection::sftp_list(const std::string& path) {
    trace_.push_back("sftp list " + path);
    const auto started = Clock::now();
    const milliseconds allowed = transfer_timeout(0);
    const auto deadline = started + allowed;
    try {
        const BlockingDeadline bounded(*impl_, started, allowed);
        sftp_session sftp = open_sftp(*impl_);
        sftp_dir dir = libssh().sftp_opendir(sftp, path.c_str());
        if (dir == nullptr) throw_sftp(*impl_, sftp, "opendir", path, started);
        // Closes the directory on each way out, still under the deadline that was set before it.
        struct DirGuard {
            sftp_dir dir;
            ~DirGuard() { libssh().sftp_closedir(dir); }
        } dir_guard{dir};
        std::vector<SftpEntry> entries;
        while (true) {
            check_deadline(deadline, allowed, "sftp list " + path);
            const auto chunk_started = Clock::now();
            sftp_attributes attributes = libssh().sftp_readdir(sftp, dir);
            // Null stands for both the end of the listing and a failure; asking for the end is the
            // only way to tell them apart. Taking every null as the end would pass off a broken
            // listing as a complete one.
            if (attributes == nullptr) {
                if (libssh().sftp_dir_eof(dir)) break;
                throw_sftp(*impl_, sftp, "readdir", path, chunk_started);
            }
            SftpEntry entry;
            entry.name = attributes->name != nullptr ? attributes->name : "";
            // Flags of 0 mean that the server sent just the name, so the type, size and
            // permissions say nothing about the entry.
            entry.has_attributes = attributes->flags != 0;
            switch (attributes->type) {
                case SSH_FILEXFER_TYPE_REGULAR:
                    entry.type = SftpEntry::Type::Regular;
                    break;
                case SSH_FILEXFER_TYPE_DIRECTORY:
                    entry.type = SftpEntry::Type::Directory;
                    break;
                case SSH_FILEXFER_TYPE_SYMLINK:
                    entry.type = SftpEntry::Type::Symlink;
                    break;
                case SSH_FILEXFER_TYPE_SPECIAL:
                    entry.type = SftpEntry::Type::Special;
                    break;
                default:
                    entry.type = SftpEntry::Type::Unknown;
            }
            if (attributes->flags & SSH_FILEXFER_ATTR_SIZE) entry.size = attributes->size;
            if (attributes->flags & SSH_FILEXFER_ATTR_PERMISSIONS) {
                entry.permissions = attributes->permissions;
            }
            // Freed after the name has been copied into `entry`, since the name belongs to this
            // object.
            libssh().sftp_attributes_free(attributes);
            entries.push_back(std::move(entry));
        }
        trace_.back() += " → " + std::to_string(entries.size()) + " entries";
        return entries;
    } catch (const SshError& error) {
        trace_.back() += " → " + std::string(error.kind_name()) + ": " + error.what();
        throw;
    }
}

void SshConnection::sftp_remove(const std::string& path) {
    trace_.push_back("sftp remove " + path);
    const auto started = Clock::now();
    try {
        const BlockingDeadline bounded(*impl_, started, transfer_timeout(0));
        sftp_session sftp = open_sftp(*impl_);
        // Removes a file or a link; servers refuse a directory here, as SFTP has a separate
        // request for those. A path that does not exist is an error too.
        if (libssh().sftp_unlink(sftp, path.c_str()) != SSH_OK) {
            throw_sftp(*impl_, sftp, "remove", path, started);
        }
    } catch (const SshError& error) {
        trace_.back() += " → " + std::string(error.kind_name()) + ": " + error.what();
        throw;
    }
}

// ----- direct-tcpip ------------------------------------------------------------------------------

namespace {

// Carries a byte stream to a port reachable from the device inside the existing SSH session.
// open() comes first, then wait() and read() in turn. Failures come back as return values, and the
// exceptions of keep_alive() are caught here.
class SshForwardStream final : public DebugByteStream {
public:
    // Keeps references to the connection's state and trace, so the stream has to be destroyed
    // before the SshConnection it came from.
    SshForwardStream(SshConnection::Impl& impl, std::vector<std::string>& trace,
                     std::string remote_host, int remote_port)
        : impl_(impl), trace_(trace), host_(std::move(remote_host)), port_(remote_port) {}
    ~SshForwardStream() override { close(); }

    // On failure `error` holds the reason, the channel is already freed and the result is false.
    // `wake_fd` becoming readable ends the wait with "stopped".
    bool open(std::chrono::milliseconds timeout, int wake_fd, std::string& error) override {
        trace_.push_back("channel to " + host_ + ":" + std::to_string(port_));
        const auto deadline = Clock::now() + timeout;
        if (!impl_.alive()) {
            error = "the SSH connection is closed";
            trace_.back() += " → " + error;
            return false;
        }
        channel_ = libssh().ssh_channel_new(impl_.session);
        if (channel_ == nullptr) {
            error = impl_.error_text();
            trace_.back() += " → " + error;
            return false;
        }
        libssh().ssh_set_blocking(impl_.session, 0);
        int rc;
        while ((rc = libssh().ssh_channel_open_forward(channel_, host_.c_str(), port_, "127.0.0.1",
                                                       0)) == SSH_AGAIN) {
            if (Clock::now() >= deadline) {
                // Leaving the loop this way keeps `rc` at SSH_AGAIN, so the common failure branch
                // below handles it like a refusal by the host.
                error = "timed out";
                break;
            }
            try {
                impl_.keep_alive("while opening the channel");
            } catch (const SshError& lost) {
                error = lost.what();
                break;
            }
            if (impl_.pump(std::min(remaining_ms(deadline), 200), wake_fd) ==
                SshConnection::Impl::Woke::Wake) {
                error = "stopped";
                break;
            }
        }
        // Every way out of the loop passes here, because the other calls on this session expect
        // blocking mode.
        libssh().ssh_set_blocking(impl_.session, 1);
        if (rc != SSH_OK) {
            // A reason found in the loop is kept; libssh's text is used just when the host itself
            // refused.
            if (error.empty()) error = impl_.error_text();
            trace_.back() += " → " + error;
            close();
            return false;
        }
        trace_.back() += " → open";
        return true;
    }

    // Data that is already buffered is reported first, before a wake-up or the timeout. Data also
    // stands for the end and for an error, so the caller must call read() to learn which it is.
    Ready wait(std::chrono::milliseconds timeout, int wake_fd) override {
        if (channel_ == nullptr) return Ready::Failed;
        const auto deadline = Clock::now() + timeout;
        while (true) {
            const int buffered = libssh().ssh_channel_poll(channel_, 0);
            if (buffered != 0) return Ready::Data;  // data, the end, or an error for read()
            try {
                impl_.keep_alive("on the channel");
            } catch (const SshError&) {
                return Ready::Failed;
            }
            const int left = remaining_ms(deadline);
            if (left == 0) return Ready::Timeout;
            // Waits in steps of a second at most, so that keepalives go out and a lost host is
            // noticed during a long timeout.
            if (impl_.pump(std::min(left, 1000), wake_fd) == SshConnection::Impl::Woke::Wake) {
                return Ready::Woken;
            }
        }
    }

    // Returns the number of bytes, 0 at the end of the stream, -1 on failure and -2 when there is
    // nothing to read yet. The caller must keep 0 and -2 apart: the first ends the stream, the
    // second means wait again.
    std::ptrdiff_t read(char* buffer, std::size_t size) override {
        if (channel_ == nullptr) return -1;
        // The size is capped at 1 MiB so that it fits the 32-bit argument and the int result; a
        // larger buffer is simply not filled in one call.
        const int n = libssh().ssh_channel_read_nonblocking(
            channel_, buffer, static_cast<std::uint32_t>(std::min<std::size_t>(size, 1 << 20)), 0);
        if (n > 0) return n;
        if (n == SSH_EOF) return 0;
        if (n == SSH_ERROR || !impl_.alive()) return -1;
        // Nothing was read and the connection is alive, so the state of the channel decides
        // between the end and "not yet".
        return libssh().ssh_channel_is_eof(channel_) || libssh().ssh_channel_is_closed(channel_)
                   ? 0
                   : -2;
    }

    // Returns true once all bytes are handed to the channel, over several calls if libssh takes
    // fewer at a time. An empty text succeeds without sending. After false, a part may already
    // have gone out.
    bool write(std::string_view bytes) override {
        if (channel_ == nullptr) return false;
        while (!bytes.empty()) {
            const int n = libssh().ssh_channel_write(channel_, bytes.data(),
                                                     static_cast<std::uint32_t>(bytes.size()));
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // May be called more than once; open() uses it after a failure and the destructor calls it
    // again.
    void close() override {
        if (channel_ != nullptr) {
            // Only an open channel is closed: a close for one the host refused ends the session.
            if (impl_.alive() && libssh().ssh_channel_is_open(channel_))
                libssh().ssh_channel_close(channel_);
            libssh().ssh_channel_free(channel_);
            channel_ = nullptr;
        }
    }

private:
    SshConnection::Impl& impl_;
    // The connection's own list, so the channel's steps appear in order among those of the
    // commands and transfers.
    std::vector<std::string>& trace_;
    std::string host_;
    int port_;
    // Null before open(), after a failed one and after close(); wait(), read() and write() then
    // report failure without touching libssh.
    ssh_channel channel_ = nullptr;
};

}  // namespace

// Just builds the stream; the channel is made when the caller calls open() on it.
std::unique_ptr<DebugByteStream> SshConnection::open_forward_stream(std::string remote_host,
                                                                    int remote_port) {
    return std::make_unique<SshForwardStream>(*impl_, trace_, std::move(remote_host), remote_port);
}

}  // namespace orvs
