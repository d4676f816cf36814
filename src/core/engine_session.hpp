#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime_wire.hpp"

namespace orvs {

// The desktop's end of an engine process's request channel while a run is attached: requests
// from any thread, and peeks that wait for their answer by id. Writes never block the caller:
// what the socket does not take at once waits in a buffer that the run's thread flushes.
// Answers are read by whichever thread gets there first: a waiting peek reads the socket
// itself, so that its answer does not wait for the run's thread.
class EngineSession {
public:
    // `channel_fd` is non-blocking; `wake` tells the run's thread that the buffer has data.
    EngineSession(int channel_fd, std::function<void()> wake);

    // Any thread: sends [kind, id, arguments...] with a fresh id; false when detached or over
    // the buffer's limit.
    bool request(const std::string& kind, nlohmann::json arguments = nlohmann::json::array());
    // Any thread: sends a line as it is (with its LF), beyond the buffer's limit: the start
    // request with the whole project.
    bool send_line(std::string line);
    // Any thread: wakes the run's thread while attached.
    void wake();
    // Any thread: sends ["peek", id, name, args] and waits at most `timeout` for the answer;
    // nothing when it does not come in time or the session is detached.
    std::optional<nlohmann::json> ask(const std::string& name, nlohmann::json args,
                                      std::chrono::duration<double> timeout);

    // The run's thread.
    bool wants_write();
    // Writes what the socket takes now; false when the socket has failed.
    bool flush();
    // True while a waiting peek reads the socket (the run's thread need not watch it then).
    bool asker_reading() const { return asker_reading_.load(); }
    // Reads the answers that have come, unless a peek is reading; false once the socket ended.
    bool read_answers();
    enum class Answer { Taken, Late, Unasked, Unreadable, TooLong };
    struct Fault {
        Answer kind;
        std::string text;  // the unasked id, or an excerpt of the unreadable line
    };
    // What the socket brought that was no answer to a request made, since the last call.
    std::vector<Fault> take_faults();
    // No further requests; waiting peeks get nothing.
    void detach();

private:
    struct Waiter {
        std::condition_variable ready;
        std::optional<nlohmann::json> answer;
    };
    bool write_locked(std::string data, bool unbounded);
    // The caller holds mutex_.
    std::string request_line_locked(const std::string& kind, nlohmann::json arguments,
                                    std::int64_t& id);
    Answer on_answer_line(std::string_view line);
    // The caller holds read_mutex_.
    bool read_answers_locked();

    int fd_;
    std::function<void()> wake_;
    std::mutex mutex_;
    bool attached_ = true;
    std::string pending_;
    std::int64_t last_id_ = 0;
    std::map<std::int64_t, std::shared_ptr<Waiter>> waiters_;
    std::vector<Fault> faults_;

    std::mutex read_mutex_;
    LineCutter answers_;
    std::atomic<bool> asker_reading_{false};
    std::atomic<bool> closed_{false};
};

}  // namespace orvs
