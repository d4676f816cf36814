#pragma once

// The desktop end of the player's debug stream: one JSON object per line each way over a byte
// stream to the player on the device. The player listens on the device's loopback address; the
// desktop reaches it through a channel of its SSH connection, or, on the same machine, over TCP.
// The first line of every connection is the deployment's token (auth_line); the player closes a
// connection that does not give it.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/runtime_events.hpp"
#include "models/language.hpp"
#include "models/pytext.hpp"
#include "player_debug_stream_constants.hpp"

namespace orvs {

// A byte stream of the debug client. Only the client's loop thread ever uses it: an SSH
// channel must be used by the thread that reads it.
class DebugByteStream {
public:
    virtual ~DebugByteStream() = default;

    // Opens the stream within the time-out, giving up early when `wake_fd` becomes readable;
    // false with the reason on failure.
    virtual bool open(std::chrono::milliseconds timeout, int wake_fd, std::string& error) = 0;

    enum class Ready { Data, Woken, Timeout, Failed };
    // Waits at most `timeout` until data has arrived or `wake_fd` is readable; Data wins when
    // both are.
    virtual Ready wait(std::chrono::milliseconds timeout, int wake_fd) = 0;
    // Reads up to `size` bytes of what has arrived: their count, 0 at the end of the stream, -1
    // on a failure, -2 when nothing was there after all.
    virtual std::ptrdiff_t read(char* buffer, std::size_t size) = 0;
    // Writes all bytes, giving up after a bounded time; false when they did not all go out.
    virtual bool write(std::string_view bytes) = 0;
    virtual void close() = 0;
};

// A TCP connection to host:port (IPv4).
class TcpDebugByteStream final : public DebugByteStream {
public:
    static constexpr std::chrono::seconds SEND_TIMEOUT{5};

    TcpDebugByteStream(std::string host, int port);
    ~TcpDebugByteStream() override;

    bool open(std::chrono::milliseconds timeout, int wake_fd, std::string& error) override;
    Ready wait(std::chrono::milliseconds timeout, int wake_fd) override;
    std::ptrdiff_t read(char* buffer, std::size_t size) override;
    bool write(std::string_view bytes) override;
    void close() override;

private:
    std::string host_;
    int port_;
    int fd_ = -1;
};

// What the stream reports, called on the loop's thread.
struct PlayerDebugHandlers {
    std::function<void(const std::string& text)> log_plain;
    std::function<void(const std::string& message, const std::string& category)> log_category;
    std::function<void()> connected;
    // The stream could not be opened (not called when the client was stopped meanwhile).
    std::function<void(const std::string& error)> connection_failed;
    // The open stream failed (a read error, a lost connection); not called on a stop or when
    // the device closed the stream.
    std::function<void(const std::string& error)> stream_failed;
    std::function<void(const std::string& link_id, const RuntimeValue& value)> link_wire_updated;
    std::function<void(const std::string& node_id, const std::string& port,
                       const RuntimeValue& value)>
        port_output_updated;
};

// The value a "value" member or a "value_b64" member of a message carries, as a local run
// reports the same value: texts, numbers, booleans and nothing as they are, bytes from Base64,
// lists, objects and integers beyond 64 bits as Python prints them.
RuntimeValue debug_stream_value(const Json& message);

// The line (with its line feed) that opens a connection: {"v": 1, "kind": "auth", "token": …}.
std::string auth_line(std::string_view token);

// The inject_link line (with its line feed) that send_inject_link writes.
std::string inject_link_line(const std::string& target_node_id, const std::string& target_port,
                             const RuntimeValue& value, bool pulse, double pulse_gap_sec,
                             bool test_mode);

class PlayerDebugStreamClient {
public:
    static constexpr std::chrono::milliseconds CONNECT_TIMEOUT{8000};
    static constexpr std::chrono::milliseconds READ_TIMEOUT{400};
    static constexpr std::size_t RECEIVE_SIZE = 8192;
    static constexpr std::size_t LINE_LIMIT = 16 * 1024 * 1024;
    static constexpr std::chrono::milliseconds INJECT_WAIT{1000};
    static constexpr double DEFAULT_PULSE_GAP_SEC = 0.05;

    // `host` and `port` name the device in the log lines, written in `language`. A `token`
    // goes out as the first line, before the ping; without one no auth line is sent.
    PlayerDebugStreamClient(std::unique_ptr<DebugByteStream> stream, std::string host, int port,
                            Language language, PlayerDebugHandlers handlers,
                            std::string token = {});
    ~PlayerDebugStreamClient();
    PlayerDebugStreamClient(const PlayerDebugStreamClient&) = delete;
    PlayerDebugStreamClient& operator=(const PlayerDebugStreamClient&) = delete;

    // The receive loop, in the worker's thread: connect, ping, read until stopped or closed.
    void run();

    // From any thread: hands one inject_link line to the loop and waits at most INJECT_WAIT for
    // its write; false when not connected, when the write failed or the wait ran out.
    bool send_inject_link(const std::string& target_node_id, const std::string& target_port,
                          const RuntimeValue& value, bool pulse,
                          double pulse_gap_sec = DEFAULT_PULSE_GAP_SEC, bool test_mode = false);

    // From any thread: ends the loop soon (it is woken at once).
    void request_stop();

    bool is_connected() const { return connected_.load(); }

private:
    struct PendingWrite;

    void wake();
    void drain_wake();
    void write_pending();
    void fail_pending();
    void report_failure(const std::string& error);
    // False when the connection is to be closed.
    bool take_input(std::string_view chunk);
    void handle_line(std::string_view line);
    std::string text(std::string_view key) const;

    std::unique_ptr<DebugByteStream> stream_;
    std::string host_;
    int port_;
    Language language_;
    PlayerDebugHandlers handlers_;
    std::string token_;
    int wake_read_ = -1;
    int wake_write_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<bool> connected_{false};
    std::mutex pending_mutex_;
    std::deque<std::shared_ptr<PendingWrite>> pending_;
    std::string buffer_;
    std::size_t scanned_ = 0;
};

}  // namespace orvs
