/*
 * Holds a debug connection to a player that exchanges one JSON object per line. The client's run()
 * connects, sends the token and a ping, then loops: it waits, reads, cuts the bytes into lines and
 * hands each message to a handler, all on its own thread. Other threads never touch the socket;
 * they queue a line or set the stop flag and write a byte to a pipe that the wait also watches.
 * When the loop ends, queued writes are answered with false, so their senders do not wait on.
 */
#include "io/player_debug_stream.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>

#include "core/ui_log_i18n.hpp"
#include "models/json_reader.hpp"
#include "models/json_writer.hpp"
#include "models/pytext.hpp"

namespace orvs {
namespace {

// The "pong" that handle_line logs is the counterpart of this line.
constexpr std::string_view PING_LINE = "{\"v\":1,\"kind\":\"ping\"}\n";

// A passed deadline gives 0, never a negative number, which poll would take as "wait forever".
int remaining_ms(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Standard Base64, strictly: the alphabet, length a multiple of four, "=" only as the fill.
std::optional<std::string> decode_base64_strict(std::string_view text) {
    // An empty text passes and decodes to empty bytes.
    if (text.size() % 4 != 0) return std::nullopt;
    auto digit = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int fill = 0;
        // Fill is recognised only at the end of the last group. An "=" anywhere else reaches
        // digit(), gets -1 and refuses the whole text.
        if (last && text[i + 3] == '=') fill = text[i + 2] == '=' ? 2 : 1;
        std::uint32_t group = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            // Fill places count as zero bits. "QQ==" has fill 2: its digits 16, 16, 0, 0 make the
            // group 0x410000, and only the top byte, "A", is put out.
            const int d = k >= 4u - fill ? 0 : digit(text[i + k]);
            if (d < 0) return std::nullopt;
            group = group << 6 | static_cast<std::uint32_t>(d);
        }
        out += static_cast<char>(group >> 16 & 0xFF);
        if (fill < 2) out += static_cast<char>(group >> 8 & 0xFF);
        if (fill < 1) out += static_cast<char>(group & 0xFF);
    }
    return out;
}

std::string encode_base64(std::string_view bytes) {
    static constexpr char ALPHABET[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        std::uint32_t group = 0;
        for (std::size_t k = 0; k < 3; ++k) {
            group = group << 8 | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
        }
        for (std::size_t k = 0; k < 4; ++k) {
            // n bytes need n + 1 digits and the rest is fill, so the single byte "A" gives "QQ==".
            out += k <= n ? ALPHABET[group >> (18 - 6 * k) & 0x3F] : '=';
        }
    }
    return out;
}

RuntimeValue runtime_value_of_json(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            return RuntimeValue::none();
        case Json::value_t::boolean:
            return RuntimeValue::from_bool(value.get<bool>());
        case Json::value_t::number_integer:
            return RuntimeValue::from_int(value.get<std::int64_t>());
        case Json::value_t::number_unsigned: {
            const auto u = value.get<std::uint64_t>();
            // The runtime integer is a signed 64-bit one. 9223372036854775807 still fits; one more
            // would turn negative in the cast, so it is kept as printed text.
            if (u <= static_cast<std::uint64_t>(INT64_MAX)) {
                return RuntimeValue::from_int(static_cast<std::int64_t>(u));
            }
            return RuntimeValue::other(py::str(value));
        }
        case Json::value_t::number_float:
            return RuntimeValue::from_float(value.get<double>());
        case Json::value_t::string:
            return RuntimeValue::text(value.get<std::string>());
        default:
            // lists, objects and integers beyond 64 bits, as Python prints the decoded value
            return RuntimeValue::other(py::str(value));
    }
}

// False for a missing key, a value that is no text, and an empty text. Callers check with it
// before they fetch the text, as the get would throw on another type.
bool non_empty_text(const Json& message, const char* key) {
    const auto it = message.find(key);
    return it != message.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

void append_runtime_value(std::string& out, const RuntimeValue& value) {
    switch (value.kind()) {
        case RuntimeValue::Kind::None:
            out += "null";
            return;
        case RuntimeValue::Kind::Bool:
            out += value.as_bool() ? "true" : "false";
            return;
        case RuntimeValue::Kind::Int:
            out += std::to_string(value.as_int());
            return;
        case RuntimeValue::Kind::Float:
            py::append_json_float(out, value.as_float());
            return;
        // The remaining kinds go out as a JSON string, so a list or an oversized integer kept as
        // printed text is sent as that text. Bytes do not come here: inject_link_line encodes them
        // itself.
        default:
            py::append_json_string(out, value.as_string());
    }
}

}  // namespace

// ----- TCP -------------------------------------------------------------------------------------

TcpDebugByteStream::TcpDebugByteStream(std::string host, int port)
    : host_(std::move(host)), port_(port) {}

TcpDebugByteStream::~TcpDebugByteStream() { close(); }

// Connects without blocking, so that both the timeout and a byte in the wake pipe can end the
// attempt. On failure `error` holds the reason and the socket is closed. The deadline is set
// before the name lookup, so a slow lookup leaves less time for the connection.
bool TcpDebugByteStream::open(std::chrono::milliseconds timeout, int wake_fd, std::string& error) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    addrinfo hints{};
    // Asking for IPv4 only is what makes the cast to sockaddr_in below valid.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string port_text = std::to_string(port_);
    if (const int rc = getaddrinfo(host_.c_str(), port_text.c_str(), &hints, &found); rc != 0) {
        error = gai_strerror(rc);
        return false;
    }
    // Copied, because the list it sits in is freed on the next line.
    const sockaddr_in address = *reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    freeaddrinfo(found);

    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) {
        error = std::strerror(errno);
        return false;
    }
    int rc = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    if (rc != 0 && errno == EINPROGRESS) {
        pollfd p[2] = {{fd_, POLLOUT, 0}, {wake_fd, POLLIN, 0}};
        do {
            // An interrupted wait is repeated with the time that is left, not with the full
            // timeout. A negative wake_fd leaves the second entry out.
            rc = ::poll(p, wake_fd >= 0 ? 2 : 1, remaining_ms(deadline));
        } while (rc < 0 && errno == EINTR);
        // A positive result without an event on the socket means that the wake pipe ended the
        // wait.
        if (rc == 0 || (rc > 0 && !p[0].revents)) {
            error = rc == 0 ? "timed out" : "stopped";
            close();
            return false;
        }
        // A writable socket only says that the attempt is over; SO_ERROR tells whether it
        // succeeded.
        int so_error = 0;
        socklen_t len = sizeof so_error;
        if (rc < 0 || ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) {
            so_error = errno;
        }
        // Puts the late result into rc and errno, so an immediate and a delayed failure share the
        // branch below.
        rc = so_error == 0 ? 0 : -1;
        errno = so_error;
    }
    if (rc != 0) {
        error = std::strerror(errno);
        close();
        return false;
    }
    // Sends small lines at once instead of holding them back to be merged with later ones.
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return true;
}

DebugByteStream::Ready TcpDebugByteStream::wait(std::chrono::milliseconds timeout, int wake_fd) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    const int rc = ::poll(p, wake_fd >= 0 ? 2 : 1, static_cast<int>(timeout.count()));
    // An interrupted wait counts as a timeout, since the caller simply waits again.
    if (rc < 0) return errno == EINTR ? Ready::Timeout : Ready::Failed;
    // Hang-up and error count as data, so that the following read reports the end or the failure.
    // When the socket and the pipe are both ready the socket goes first; the byte stays in the
    // pipe and is seen by the next wait.
    if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) return Ready::Data;
    if (wake_fd >= 0 && (p[1].revents & POLLIN)) return Ready::Woken;
    return Ready::Timeout;
}

// A positive result is the number of bytes, 0 the peer's orderly close, -1 a failure and -2
// nothing to read yet.
std::ptrdiff_t TcpDebugByteStream::read(char* buffer, std::size_t size) {
    while (true) {
        const ssize_t n = ::recv(fd_, buffer, size, 0);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        // nothing there after all: counts as no data yet, not as the end
        if (errno == EAGAIN || errno == EWOULDBLOCK) return -2;
        return -1;
    }
}

// Repeats until every byte is out, with one deadline for the whole text. False can therefore come
// after a first part has already been sent.
bool TcpDebugByteStream::write(std::string_view bytes) {
    const auto deadline = std::chrono::steady_clock::now() + SEND_TIMEOUT;
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error result; otherwise
        // SIGPIPE could end the process.
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // The send buffer is full, so wait for room, but no longer than the deadline allows.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd_, POLLOUT, 0};
            const int left = remaining_ms(deadline);
            if (left == 0 || ::poll(&p, 1, left) <= 0) return false;
            continue;
        }
        return false;
    }
    return true;
}

void TcpDebugByteStream::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        // Marks the socket as closed, so the destructor's call after an explicit close does
        // nothing. Without it a descriptor number reused elsewhere could be closed.
        fd_ = -1;
    }
}

// ----- messages --------------------------------------------------------------------------------

RuntimeValue debug_stream_value(const Json& message) {
    const auto encoded = message.find("value_b64");
    // "value_b64" takes precedence over "value" unless it is null. If it is no text or does not
    // decode, the result is none; "value" is not tried instead.
    if (encoded != message.end() && !encoded->is_null()) {
        if (!encoded->is_string()) return RuntimeValue::none();
        auto bytes = decode_base64_strict(encoded->get_ref<const std::string&>());
        return bytes ? RuntimeValue::bytes(std::move(*bytes)) : RuntimeValue::none();
    }
    const auto value = message.find("value");
    return value == message.end() ? RuntimeValue::none() : runtime_value_of_json(*value);
}

std::string auth_line(std::string_view token) {
    std::string out = "{\"v\": 1, \"kind\": \"auth\", \"token\": ";
    // JSON escaping keeps the message on one line even if the token holds quotes or a line feed.
    py::append_json_string(out, token);
    return out + "}\n";
}

std::string inject_link_line(const std::string& target_node_id, const std::string& target_port,
                             const RuntimeValue& value, bool pulse, double pulse_gap_sec,
                             bool test_mode) {
    std::string out = "{\"v\": 1, \"kind\": \"inject_link\", \"target_node_id\": ";
    py::append_json_string(out, target_node_id);
    out += ", \"target_port\": ";
    py::append_json_string(out, target_port);
    out += pulse ? ", \"pulse\": true" : ", \"pulse\": false";
    out += ", \"pulse_gap_sec\": ";
    py::append_json_float(out, pulse_gap_sec);
    out += test_mode ? ", \"test_mode\": true" : ", \"test_mode\": false";
    // Bytes have no JSON form of their own, so they travel as Base64 under the key that
    // debug_stream_value looks for first.
    if (value.kind() == RuntimeValue::Kind::Bytes) {
        out += ", \"value_b64\": \"" + encode_base64(value.as_string()) + "\"";
    } else {
        out += ", \"value\": ";
        append_runtime_value(out, value);
    }
    return out + "}\n";
}

// ----- client ----------------------------------------------------------------------------------

struct PlayerDebugStreamClient::PendingWrite {
    std::string line;
    // Set once, by whichever of write_pending and fail_pending took the entry off the queue; a
    // second set_value would throw.
    std::promise<bool> done;
    // Set by a sender that gave up waiting, so that a line still queued is not sent late.
    std::atomic<bool> abandoned{false};
};

PlayerDebugStreamClient::PlayerDebugStreamClient(std::unique_ptr<DebugByteStream> stream,
                                                 std::string host, int port, Language language,
                                                 PlayerDebugHandlers handlers, std::string token)
    : stream_(std::move(stream)),
      host_(std::move(host)),
      port_(port),
      language_(language),
      handlers_(std::move(handlers)),
      token_(std::move(token)) {
    int fds[2];
    if (::pipe(fds) == 0) {
        wake_read_ = fds[0];
        wake_write_ = fds[1];
        // Both ends are non-blocking: a wake never stalls on a full pipe, and draining stops once
        // the pipe is empty.
        for (const int fd : fds) {
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
    }
}

PlayerDebugStreamClient::~PlayerDebugStreamClient() {
    std::fill(token_.begin(), token_.end(), '\0');
    fail_pending();
    if (wake_read_ >= 0) ::close(wake_read_);
    if (wake_write_ >= 0) ::close(wake_write_);
}

std::string PlayerDebugStreamClient::text(std::string_view key) const {
    return ui_log_i18n::log_text(language_, key, {{"host", host_}, {"port", port_}});
}

void PlayerDebugStreamClient::wake() {
    if (wake_write_ >= 0) {
        const char byte = 1;
        // The result does not matter: if the pipe is full, bytes are already waiting there and
        // will wake the loop.
        [[maybe_unused]] const auto n = ::write(wake_write_, &byte, 1);
    }
}

void PlayerDebugStreamClient::drain_wake() {
    char bytes[64];
    while (wake_read_ >= 0 && ::read(wake_read_, bytes, sizeof bytes) > 0) {
    }
}

void PlayerDebugStreamClient::request_stop() {
    // Set before the wake, so the loop finds the flag when the byte rouses it.
    stop_ = true;
    wake();
}

// Queues the line for the thread in run() and blocks until it is written, refused or INJECT_WAIT
// has passed. It must not be called from a handler: handlers run on that same thread, which could
// not serve the queue, so the call would wait its full time and return false.
bool PlayerDebugStreamClient::send_inject_link(const std::string& target_node_id,
                                               const std::string& target_port,
                                               const RuntimeValue& value, bool pulse,
                                               double pulse_gap_sec, bool test_mode) {
    if (!connected_) return false;
    auto pending = std::make_shared<PendingWrite>();
    pending->line =
        inject_link_line(target_node_id, target_port, value, pulse, pulse_gap_sec, test_mode);
    std::future<bool> result = pending->done.get_future();
    {
        std::lock_guard lock(pending_mutex_);
        // Checked again under the lock because fail_pending clears the flag under the same lock.
        // Without this, a line could enter the queue after its last sweep and nobody would answer
        // it.
        if (!connected_) return false;
        pending_.push_back(pending);
    }
    wake();
    if (result.wait_for(INJECT_WAIT) != std::future_status::ready) {
        // The write may already be under way at this moment, so false after a timeout does not
        // prove that the line was not sent.
        pending->abandoned = true;
        return false;
    }
    return result.get();
}

void PlayerDebugStreamClient::write_pending() {
    std::deque<std::shared_ptr<PendingWrite>> batch;
    {
        std::lock_guard lock(pending_mutex_);
        // The queue is taken whole and written outside the lock, so a slow socket does not hold up
        // threads that want to add lines.
        batch.swap(pending_);
    }
    for (const auto& pending : batch) {
        // A failed write only reaches its sender; the loop learns of a broken connection from its
        // own wait or read.
        pending->done.set_value(!pending->abandoned && stream_->write(pending->line));
    }
}

void PlayerDebugStreamClient::fail_pending() {
    std::deque<std::shared_ptr<PendingWrite>> batch;
    {
        std::lock_guard lock(pending_mutex_);
        // Clearing the flag and emptying the queue under one lock leaves no gap in which a new
        // line could slip in.
        connected_ = false;
        batch.swap(pending_);
    }
    for (const auto& pending : batch) pending->done.set_value(false);
}

void PlayerDebugStreamClient::report_failure(const std::string& error) {
    // After a requested stop, errors are expected and stay unreported.
    if (!stop_ && handlers_.stream_failed) handlers_.stream_failed(error);
}

void PlayerDebugStreamClient::run() {
    if (handlers_.log_plain) handlers_.log_plain(text("log_remote_test_tcp_connecting"));
    std::string error;
    // A stop requested beforehand prevents the connection attempt. One that arrives during it
    // makes open fail through the wake pipe, and no failure is reported.
    if (stop_ || !stream_->open(CONNECT_TIMEOUT, wake_read_, error)) {
        stream_->close();
        if (!stop_ && handlers_.connection_failed) handlers_.connection_failed(error);
        return;
    }
    // Other threads may queue lines from here on, but they are written only inside the loop, so
    // the token and the ping still go first.
    connected_ = true;
    if (handlers_.connected) handlers_.connected();
    // The token first: the player reads nothing else before it.
    if (!token_.empty()) stream_->write(auth_line(token_));
    stream_->write(PING_LINE);

    std::string chunk(RECEIVE_SIZE, '\0');
    while (!stop_) {
        const auto ready = stream_->wait(READ_TIMEOUT, wake_read_);
        if (ready == DebugByteStream::Ready::Failed) {
            report_failure("the connection failed while waiting for data");
            break;
        }
        if (ready == DebugByteStream::Ready::Woken) {
            // Draining must come before the queue is taken. A line added after that has its own
            // byte in the pipe and brings another round; the other way round, its byte could be
            // drained and the line left waiting.
            drain_wake();
            write_pending();
            continue;
        }
        // Returning to the loop condition at every timeout also notices a stop whose wake byte
        // never arrived.
        if (ready == DebugByteStream::Ready::Timeout) continue;
        const std::ptrdiff_t n = stream_->read(chunk.data(), chunk.size());
        if (n == -2) continue;
        if (n < 0) {
            report_failure("the connection failed while reading");
            break;
        }
        // The player closed the connection in order, which is logged as plain text and not
        // reported as a failure.
        if (n == 0) {
            if (!stop_ && handlers_.log_plain)
                handlers_.log_plain(text("log_remote_test_tcp_closed"));
            break;
        }
        if (!take_input(std::string_view(chunk.data(), static_cast<std::size_t>(n)))) break;
    }
    fail_pending();
    stream_->close();
}

// Joins chunks into lines. With "ab\ncd" it handles "ab", keeps "cd" and sets scanned_ to 2; when
// "e\n" follows, the search starts at 2 and finds the line "cde". This way a long line arriving in
// many chunks is not searched from its start each time.
bool PlayerDebugStreamClient::take_input(std::string_view chunk) {
    buffer_.append(chunk);
    std::size_t start = 0;
    bool too_long = false;
    while (true) {
        const std::size_t end = buffer_.find('\n', scanned_);
        if (end == std::string::npos) {
            // An unfinished line is measured too, so a sender that never ends its line cannot grow
            // the buffer without bound.
            too_long = buffer_.size() - start > LINE_LIMIT;
            break;
        }
        if (end - start > LINE_LIMIT) {
            too_long = true;
            break;
        }
        // The view points into buffer_, so the buffer must stay unchanged during the call. Handled
        // lines are erased together after the loop, which also moves the remainder only once.
        handle_line(std::string_view(buffer_).substr(start, end - start));
        start = end + 1;
        scanned_ = start;
    }
    if (too_long) {
        if (handlers_.log_plain) {
            handlers_.log_plain(language_ == Language::EN
                                    ? "TCP debug: the device sent a line over 16 MiB; connection "
                                      "closed."
                                    : "TCP отладка: устройство прислало строку длиннее 16 МиБ — "
                                      "соединение закрыто.");
        }
        return false;
    }
    buffer_.erase(0, start);
    scanned_ = buffer_.size();
    return true;
}

// Lenient by design of its early returns: blank lines, broken JSON, values that are no object and
// unknown kinds are dropped, and the connection goes on.
void PlayerDebugStreamClient::handle_line(std::string_view line) {
    if (py::strip(line).empty()) return;
    Json message;
    try {
        message = py::JsonReader(line, py::JsonReader::Mode::Python).document();
    } catch (const std::exception&) {
        return;
    }
    if (!message.is_object()) return;
    const auto kind_it = message.find("kind");
    if (kind_it == message.end() || !kind_it->is_string()) return;
    const std::string& kind = kind_it->get_ref<const std::string&>();
    if (kind == "log") {
        const auto msg = message.find("msg");
        const auto cat = message.find("cat");
        if (handlers_.log_category) {
            // A missing message becomes an empty text and a missing category "system"; values of
            // other types are printed as text.
            handlers_.log_category(msg == message.end() ? std::string() : py::str(*msg),
                                   cat == message.end() ? std::string("system") : py::str(*cat));
        }
    } else if (kind == "link_wire") {
        if (!non_empty_text(message, "link_id")) return;
        if (handlers_.link_wire_updated) {
            handlers_.link_wire_updated(message["link_id"].get<std::string>(),
                                        debug_stream_value(message));
        }
    } else if (kind == "port_output") {
        // Without both names the value could not be assigned to a port, so the message is dropped.
        if (!non_empty_text(message, "node_id") || !non_empty_text(message, "port")) return;
        if (handlers_.port_output_updated) {
            handlers_.port_output_updated(message["node_id"].get<std::string>(),
                                          message["port"].get<std::string>(),
                                          debug_stream_value(message));
        }
    } else if (kind == "dropped") {
        // the device's queue was full: the watcher is told how much it did not get
        const auto count = message.find("count");
        // A missing or non-integer count gives no log line at all.
        if (handlers_.log_plain && count != message.end() && count->is_number_integer()) {
            handlers_.log_plain(ui_log_i18n::log_text(language_, "log_remote_test_values_dropped",
                                                      {{"count", count->get<std::int64_t>()}}));
        }
    } else if (kind == "pong") {
        if (handlers_.log_plain) handlers_.log_plain(text("log_remote_test_tcp_pong"));
    }
}

}  // namespace orvs
