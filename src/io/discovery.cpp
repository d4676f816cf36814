/*
 * Two Qt workers find controllers on the LAN and tell which known hosts answer. The discovery
 * worker sends one UDP broadcast from a socket on a system-chosen port, then drains replies until
 * a fixed deadline. Each datagram is parsed to a JSON object, keyed by MAC or else by IP, and
 * handed to a collector that merges repeats and bounds how much one sender can occupy. The probe
 * worker shares out IPv4 hosts to threads through an atomic index and gathers their outcomes
 * through a locked queue. Both run to completion in the calling thread and report by signals.
 */
#include "io/discovery.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "core/error_boundary.hpp"
#include "core/ui_log_i18n.hpp"
#include "models/json_reader.hpp"
#include "models/json_writer.hpp"
#include "models/qt_text.hpp"

namespace orvs {
namespace {

// Order is precedence: the first member with a usable value wins, so put preferred spellings
// first.
constexpr std::array<const char*, 4> MAC_MEMBERS = {"mac_address", "macAddress", "mac", "MAC"};
constexpr std::array<const char*, 5> IP_MEMBERS = {"ip_address", "IPAddress", "ip", "IP",
                                                   "address"};
// Room for many replies at once; the system may grant less.
constexpr int RECEIVE_BUFFER_BYTES = 1 << 20;

// The milliseconds left until the deadline, rounded up so that a wait for them never ends before
// it; none once it has passed.
std::int64_t ms_left(std::chrono::steady_clock::time_point deadline) {
    // With 0.2 ms left this gives 1, so a poll is not called with 0 in a tight loop; 0.2 ms past
    // the deadline gives 0 and 1.5 ms past gives -1, which is why callers test for <= 0.
    return std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
        .count();
}

// A blank value does not stop the search: {"mac_address": " ", "mac": "AA"} yields "AA". Values
// that are not strings take part too, through their text form.
template <std::size_t N>
std::string first_member_text(const Json& reply, const std::array<const char*, N>& members) {
    if (!reply.is_object()) return {};
    for (const char* name : members) {
        const auto it = reply.find(name);
        if (it == reply.end() || it->is_null()) continue;
        std::string text = py::strip(py::text_form(*it));
        if (!text.empty()) return text;
    }
    return {};
}

// The reply object a datagram carries, or null when it carries none (or more names and values
// than a reply may hold).
Json reply_of_datagram(std::string_view bytes) {
    // Checked before parsing, so bytes that are not UTF-8 are skipped like any other datagram that
    // carries no object.
    if (!py::is_valid_utf8(bytes)) return nullptr;
    try {
        Json value = py::JsonReader(py::strip(bytes), py::JsonReader::Mode::Python,
                                    DISCOVERY_REPLY_MAX_VALUES)
                         .document();
        return value.is_object() ? value : Json(nullptr);
    } catch (const py::JsonError&) {
        // Malformed input from the network becomes null, which the listening loop skips; one bad
        // datagram does not end the scan.
        return nullptr;
    }
}

std::string os_error_text(int error) { return std::system_category().message(error); }

// The discovery socket: IPv4 UDP with broadcast allowed, bound to any address and a port the
// system picks; its failures come with the system's text.
class DiscoverySocket {
public:
    ~DiscoverySocket() { close(); }

    // On failure the descriptor may already be open; it stays in fd_ and is released by close() or
    // the destructor.
    bool bind_any(std::string& error) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) {
            error = os_error_text(errno);
            return false;
        }
        // Without SO_BROADCAST the system refuses a send to the broadcast address.
        const int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &RECEIVE_BUFFER_BYTES,
                     sizeof RECEIVE_BUFFER_BYTES);
        // Zero-initialising leaves the port at 0, which asks the system for a free one. Replies
        // addressed to the sender's port then arrive on this same socket.
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_addr.s_addr = htonl(INADDR_ANY);
        if (::bind(fd_, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
            error = os_error_text(errno);
            return false;
        }
        return true;
    }

    // Gives 0 when the port cannot be read; the value is used only for the log line.
    int local_port() const {
        sockaddr_in own{};
        socklen_t length = sizeof own;
        if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&own), &length) != 0) return 0;
        return ntohs(own.sin_port);
    }

    // Bytes sent, or -1 with the error.
    std::int64_t broadcast(std::string_view payload, int port, std::string& error) {
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_port = htons(static_cast<std::uint16_t>(port));
        target.sin_addr.s_addr = htonl(INADDR_BROADCAST);
        ssize_t sent = -1;
        do {
            sent = ::sendto(fd_, payload.data(), payload.size(), MSG_NOSIGNAL,
                            reinterpret_cast<const sockaddr*>(&target), sizeof target);
        } while (sent < 0 && errno == EINTR);
        if (sent < 0) error = os_error_text(errno);
        return sent;
    }

    // False covers a time-out and an interrupted or failed poll alike; the caller recomputes the
    // time left and tries again.
    bool wait_readable(int timeout_ms) const {
        pollfd waiting{fd_, POLLIN, 0};
        return ::poll(&waiting, 1, timeout_ms) > 0 && (waiting.revents & POLLIN) != 0;
    }

    // The next datagram waiting and its sender's IPv4 address, without blocking; false when
    // none is left.
    bool read_pending(std::string& datagram, std::uint32_t& sender) {
        // The previous call shrank the string to its datagram, so it must grow back before each
        // read. A reused string keeps its capacity.
        datagram.resize(DISCOVERY_MAX_DATAGRAM + 1);
        while (true) {
            sockaddr_in from{};
            socklen_t length = sizeof from;
            // The socket itself is blocking; MSG_DONTWAIT is what lets the drain stop as soon as
            // the queue is empty.
            const ssize_t got = ::recvfrom(fd_, datagram.data(), datagram.size(), MSG_DONTWAIT,
                                           reinterpret_cast<sockaddr*>(&from), &length);
            // Zero is a valid result for UDP, an empty datagram, and does not mean the end of the
            // data.
            if (got >= 0) {
                datagram.resize(static_cast<std::size_t>(got));
                sender = ntohl(from.sin_addr.s_addr);
                return true;
            }
            // An ICMP error of an earlier send surfaces here; it ends no read.
            if (errno == EINTR || errno == ECONNREFUSED) continue;
            return false;
        }
    }

    // May be called repeatedly: the worker closes the socket explicitly and the destructor then
    // finds -1.
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// The replies of one scan, one per device key in the order the keys first arrived, and who sent
// each: at most DISCOVERY_MAX_DEVICES devices, a sender not heard from yet taking the place of
// the newest device of the sender that has the most once they are full.
class ReplyCollector {
public:
    // A known key gets its newest reply in its old position, whoever sent it, and stays charged to
    // the sender that first brought it. A new key takes a fresh slot at the end. When the
    // collector is full, a sender that already holds a device is refused, and a new one gets in
    // only if some other sender can give up a slot.
    void add(Json reply, std::string key, std::uint32_t sender) {
        if (const auto known = place_of_key_.find(key); known != place_of_key_.end()) {
            replies_[known->second] = std::move(reply);
            return;
        }
        const auto own = places_of_sender_.find(sender);
        if (kept_ >= DISCOVERY_MAX_DEVICES) {
            if (own != places_of_sender_.end() || !evict_from_largest_sender()) {
                // This counts replies, not distinct devices: a refused device that answers three
                // times adds three.
                ++dropped_;
                return;
            }
        }
        // Slots are not reused, so arrival order survives evictions. Growth stays bounded: once
        // 1024 devices are kept, each eviction admits a new sender, at most 1023 times, so there
        // are at most 2047 slots.
        const std::size_t place = replies_.size();
        replies_.emplace_back(std::move(reply));
        keys_.push_back(key);
        place_of_key_.emplace(std::move(key), place);
        places_of_sender_[sender].push_back(place);
        ++kept_;
    }

    std::size_t dropped() const { return dropped_; }

    // Moves the replies out and skips evicted slots, so call it once, after the last add().
    DiscoveryReplies take() {
        DiscoveryReplies out;
        out.reserve(kept_);
        for (std::optional<Json>& reply : replies_) {
            if (reply) out.push_back(std::move(*reply));
        }
        return out;
    }

private:
    // Every sender here keeps at least one device, so there are never more senders than
    // devices, and a place is given up at most once per sender.
    bool evict_from_largest_sender() {
        const auto largest = std::max_element(
            places_of_sender_.begin(), places_of_sender_.end(),
            [](const auto& a, const auto& b) { return a.second.size() < b.second.size(); });
        // A sender's only device is not taken. If 1024 senders hold one each, nothing is evicted
        // and the newcomer is dropped; if one holds 1020 and another 4, the first gives up its
        // newest.
        if (largest == places_of_sender_.end() || largest->second.size() < 2) return false;
        const std::size_t place = largest->second.back();
        largest->second.pop_back();
        // The map entry must go before the key text is cleared, as that text is what finds it. A
        // later reply with this key then counts as a new device.
        place_of_key_.erase(keys_[place]);
        keys_[place].clear();
        replies_[place].reset();
        --kept_;
        ++dropped_;
        return true;
    }

    // Indexed by place, in parallel with keys_; an empty optional marks an evicted slot, so the
    // two vectors must grow together.
    std::vector<std::optional<Json>> replies_;
    std::vector<std::string> keys_;
    std::unordered_map<std::string, std::size_t> place_of_key_;
    // Places per sender in ascending order, so back() is the newest. No list is left empty, as
    // eviction needs at least two entries.
    std::unordered_map<std::uint32_t, std::vector<std::size_t>> places_of_sender_;
    // The number of filled slots, which can be lower than replies_.size() after evictions.
    std::size_t kept_ = 0;
    std::size_t dropped_ = 0;
};

// Threads of the pool that probes `host_count` hosts.
int pool_size(std::size_t host_count) {
    // One host gives 4 threads, 10 give 10 and 200 give 24. With 200 silent hosts that is about
    // nine rounds of 0.45 s, some 4 s in all.
    return static_cast<int>(
        std::min<std::size_t>(_MAX_WORKERS, std::max<std::size_t>(4, host_count)));
}

std::chrono::steady_clock::duration seconds(double value) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(value));
}

}  // namespace

// " AA-BB-CC-00-11-22 " becomes "aa:bb:cc:00:11:22". A MAC written without separators stays as it
// is and so makes a different key.
std::string normalize_mac(std::string_view text) {
    std::string key = py::lower(py::strip(text));
    for (char& c : key) {
        if (c == '-') c = ':';
    }
    return key;
}

bool is_manual_mac_key(std::string_view key) {
    const std::string text = py::lower(py::strip(key));
    // Its length in characters: UTF-8 lead bytes.
    const auto characters =
        std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; });
    // rfind from position 0 tests only the start of the text; 38 is the 6 letters of "manual" plus
    // 32.
    return text.rfind("manual", 0) == 0 && characters == 38;
}

std::string payload_ip(const Json& reply) { return first_member_text(reply, IP_MEMBERS); }

// An absent MAC stays empty through the normalising, which lets the caller fall back to the IP
// address.
std::string payload_mac_normalized(const Json& reply) {
    return normalize_mac(first_member_text(reply, MAC_MEMBERS));
}

bool is_strict_dotted_quad(std::string_view host) {
    int parts = 0;
    std::size_t i = 0;
    while (true) {
        const std::size_t start = i;
        int value = 0;
        while (i < host.size() && host[i] >= '0' && host[i] <= '9' && i - start < 3) {
            value = value * 10 + (host[i] - '0');
            ++i;
        }
        const std::size_t digits = i - start;
        if (digits == 0 || value > 255 || (digits > 1 && host[start] == '0')) return false;
        ++parts;
        if (i == host.size()) return parts == 4;
        if (host[i] != '.' || parts == 4) return false;
        ++i;
    }
}

bool tcp_probe_ipv4(std::string_view host, int port, double timeout_sec) {
    const std::string address = py::strip(host);
    // The port range is checked here because the later cast to 16 bits would silently wrap a
    // larger number.
    if (!is_strict_dotted_quad(address) || port <= 0 || port > 65535) return false;
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(static_cast<std::uint16_t>(port));
    if (inet_pton(AF_INET, address.c_str(), &target.sin_addr) != 1) return false;

    // Non-blocking, so that connect returns at once and the wait is bounded by the poll below
    // instead of the system's own, much longer, connect time-out.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool open = false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0) {
        open = true;
    } else if (errno == EINPROGRESS) {
        const auto deadline = std::chrono::steady_clock::now() + seconds(timeout_sec);
        while (true) {
            // A silent host is given the whole time-out, not a millisecond less.
            const std::int64_t left = ms_left(deadline);
            if (left <= 0) break;
            pollfd waiting{fd, POLLOUT, 0};
            const int ready = ::poll(&waiting, 1, static_cast<int>(left));
            // Neither a time-out nor a signal decides anything here; the loop recomputes the time
            // left and ends through that check.
            if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
            if (ready > 0) {
                int error = 0;
                socklen_t length = sizeof error;
                // A refused connection also wakes the poll, so being ready proves nothing;
                // SO_ERROR tells whether the connect succeeded.
                open = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
            }
            break;
        }
    }
    ::close(fd);
    return open;
}

OrvUdpDiscoveryWorker::OrvUdpDiscoveryWorker(Language language, QObject* parent)
    : QObject(parent), language_(language) {}

void OrvUdpDiscoveryWorker::log(std::string_view key, const LogValues& values) {
    emit log_message(to_qstring(ui_log_i18n::log_text(language_, key, values)));
}

// The socket outlives the guarded block, so it is closed on every outcome that block returns from.
// `reported` keeps the end signal single: it is set once an outcome has been chosen, and the block
// at the end speaks only for a failure that came before that.
void OrvUdpDiscoveryWorker::run() {
    DiscoverySocket socket;
    bool reported = false;
    auto fail = [&](std::string_view key, const std::string& error) {
        log(key, {{"err", error}});
        reported = true;
        emit failed(to_qstring(error));
    };
    const std::optional<std::string> failure = catch_failure(
        [&] {
            std::string error;
            if (!socket.bind_any(error)) return fail("log_discovery_udp_bind_failed", error);
            const std::int64_t written = socket.broadcast(DISCOVERY_PAYLOAD, DISCOVERY_PORT, error);
            if (written < 0) return fail("log_discovery_udp_broadcast_failed", error);
            log("log_discovery_udp_sent", {{"port", DISCOVERY_PORT},
                                           {"written", written},
                                           {"local_port", socket.local_port()},
                                           {"payload", DISCOVERY_PAYLOAD}});

            ReplyCollector replies;
            std::string datagram;
            std::uint32_t sender = 0;
            // The listening time starts after the send, so a slow bind or broadcast does not
            // shorten it.
            const auto deadline = std::chrono::steady_clock::now() + seconds(LISTEN_SECONDS);
            // The deadline holds inside the drain too: a sender that never pauses cannot keep
            // the collection going.
            const auto before_deadline = [&] {
                return std::chrono::steady_clock::now() < deadline;
            };
            while (true) {
                const std::int64_t left = ms_left(deadline);
                if (left <= 0) break;
                // Waits come in slices of at most 100 ms: with 250 ms left it waits 100, with 40
                // ms left it waits 40.
                const auto wait_ms = std::min<std::int64_t>(left, _READ_POLL_MS);
                if (!socket.wait_readable(static_cast<int>(std::max<std::int64_t>(1, wait_ms)))) {
                    continue;
                }
                while (before_deadline() && socket.read_pending(datagram, sender)) {
                    Json reply = reply_of_datagram(datagram);
                    if (reply.is_null()) continue;
                    std::string key = payload_mac_normalized(reply);
                    // The MAC identifies a device first, so two devices claiming one IP stay
                    // apart. A reply with neither is skipped and not counted as dropped.
                    if (key.empty()) key = payload_ip(reply);
                    if (key.empty()) continue;
                    replies.add(std::move(reply), std::move(key), sender);
                }
            }
            if (replies.dropped() > 0) {
                log("log_discovery_udp_dropped",
                    {{"count", static_cast<std::int64_t>(replies.dropped())},
                     {"limit", static_cast<std::int64_t>(DISCOVERY_MAX_DEVICES)}});
            }
            const DiscoveryReplies kept = replies.take();
            log("log_discovery_udp_done", {{"count", static_cast<std::int64_t>(kept.size())}});
            // Set before the signal, so that an exception from a directly connected slot does not
            // lead to `failed` being emitted after `finished`.
            reported = true;
            emit finished(kept);
        },
        "unknown error");
    socket.close();
    if (failure && !reported) {
        log("log_discovery_udp_error", {{"msg", *failure}});
        emit failed(to_qstring(*failure));
    }
}

DeviceLanTcpProbeWorker::DeviceLanTcpProbeWorker(const QStringList& hosts, int port,
                                                 Language language, QObject* parent)
    : QObject(parent), port_(port), language_(language) {
    std::set<std::string> seen;
    for (const QString& host : hosts) {
        std::string text = py::strip(to_std_string(host));
        if (text.empty() || !seen.insert(text).second) continue;
        hosts_.push_back(std::move(text));
    }
}

// Hosts that are no strict IPv4 address are missing from the results instead of being marked
// unreachable. This thread blocks until each target has delivered one outcome.
void DeviceLanTcpProbeWorker::run() {
    auto log = [this](std::string_view key, const LogValues& values = {}) {
        emit log_message(to_qstring(ui_log_i18n::log_text(language_, key, values)));
    };
    std::vector<std::string> targets;
    for (const std::string& host : hosts_) {
        if (is_strict_dotted_quad(host)) targets.push_back(host);
    }
    ProbeResults results;
    if (targets.empty()) {
        log("log_discovery_tcp_no_ipv4");
        emit finished(results);
        return;
    }
    log("log_discovery_tcp_probing",
        {{"count", static_cast<std::int64_t>(targets.size())}, {"port", port_}});

    // The pool threads only hand their outcomes over; this thread writes the map.
    std::mutex mutex;
    std::condition_variable outcome_ready;
    std::deque<std::pair<std::size_t, bool>> outcomes;
    // Each increment claims one index for one thread, so no target is probed twice. The counter
    // runs past the end as each thread takes its last, out-of-range index and stops.
    std::atomic<std::size_t> next{0};
    auto probe_until_done = [&] {
        for (std::size_t i = next++; i < targets.size(); i = next++) {
            bool reachable = false;
            try {
                // Each claimed index must produce exactly one outcome, even after an exception;
                // otherwise the collecting loop below would wait forever.
                reachable = tcp_probe_ipv4(targets[i], port_, _TCP_CONNECT_TIMEOUT_SEC);
            } catch (...) {
                reachable = false;
            }
            {
                const std::lock_guard lock(mutex);
                outcomes.emplace_back(i, reachable);
            }
            outcome_ready.notify_one();
        }
    };
    std::vector<std::thread> pool;
    const int threads = pool_size(targets.size());
    for (int i = 0; i < threads; ++i) {
        try {
            pool.emplace_back(probe_until_done);
        } catch (const std::system_error&) {
            // When the system grants no more threads, the ones already started do all the work,
            // since targets are not assigned in advance.
            break;
        }
    }
    // With no thread at all, the probes run here and fill the queue first, so the collecting loop
    // finds every outcome ready and does not block.
    if (pool.empty()) probe_until_done();

    int reachable_count = 0;
    for (std::size_t done = 0; done < targets.size(); ++done) {
        std::unique_lock lock(mutex);
        outcome_ready.wait(lock, [&] { return !outcomes.empty(); });
        const auto [index, reachable] = outcomes.front();
        outcomes.pop_front();
        // Released before the map is written, so the pool threads are not held up by it.
        lock.unlock();
        results.insert(to_qstring(targets[index]), reachable);
        if (reachable) ++reachable_count;
    }
    // The threads use this function's local variables by reference, so they must end before it
    // returns, even though all outcomes are already in.
    for (std::thread& thread : pool) thread.join();
    log("log_discovery_tcp_done",
        {{"ok", reachable_count}, {"total", static_cast<std::int64_t>(targets.size())}});
    emit finished(results);
}

}  // namespace orvs
