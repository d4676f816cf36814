#pragma once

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

namespace orvs {

// The desktop's end of an engine process's request channel while a run is attached: requests
// from any thread, and peeks that wait for their answer by id. Writes never block the caller:
// what the socket does not take at once waits in a buffer that the run's thread flushes.
class EngineSession {
public:
    // `channel_fd` is non-blocking; `wake` tells the run's thread that the buffer has data.
    EngineSession(int channel_fd, std::function<void()> wake);

    // Any thread: sends one request (a JSON array); false when detached or over the buffer's
    // limit. `unbounded` lifts the limit (the start request with the whole project).
    bool send(const nlohmann::json& request, bool unbounded = false);
    // Any thread: the same for a request already written as one line (with its LF).
    bool send_line(std::string line, bool unbounded = false);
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
    enum class Answer { Taken, Late, Unasked, Unreadable };
    Answer on_answer_line(std::string_view line);
    // No further requests; waiting peeks get nothing.
    void detach();

private:
    struct Waiter {
        std::condition_variable ready;
        std::optional<nlohmann::json> answer;
    };
    bool write_locked(std::string data, bool unbounded);

    int fd_;
    std::function<void()> wake_;
    std::mutex mutex_;
    bool attached_ = true;
    std::string pending_;
    std::int64_t last_id_ = 0;
    std::map<std::int64_t, std::shared_ptr<Waiter>> waiters_;
};

}  // namespace orvs
