/*
 * Carries JSON lines over one socket and hands answers to the callers that wait for them by id. A
 * line goes straight to the socket while nothing is queued; otherwise it joins pending_, which
 * flush empties later. mutex_ guards the queue, the ids, the waiters and the faults, while
 * read_mutex_ lets one thread at a time take bytes off the socket. Where both are held,
 * read_mutex_ comes first; the opposite order could deadlock with a reader that delivers an
 * answer.
 */
#include "core/engine_session.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace orvs {

using namespace std::chrono_literals;

namespace {

// Requests that wait for a stuck engine beyond this are refused.
constexpr std::size_t MAX_PENDING_BYTES = 64u << 20;
constexpr std::size_t MAX_ANSWER_LINE = 64u << 20;

}  // namespace

EngineSession::EngineSession(int channel_fd, std::function<void()> wake)
    : fd_(channel_fd), wake_(std::move(wake)), answers_(MAX_ANSWER_LINE) {}

// The caller holds mutex_. Once bytes are queued, later lines queue behind them, since sending
// directly could put a line into the middle of an earlier one. False means that nothing was
// queued.
bool EngineSession::write_locked(std::string data, bool unbounded) {
    if (!attached_) return false;
    if (!unbounded && pending_.size() + data.size() > MAX_PENDING_BYTES) return false;
    if (pending_.empty()) {
        const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n == static_cast<ssize_t>(data.size())) return true;
        // Of a 100-byte line of which the socket takes 60, the last 40 are queued, so the engine
        // still sees one unbroken line.
        if (n > 0) data.erase(0, static_cast<std::size_t>(n));
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    }
    pending_ += data;
    // Called with mutex_ held, so the callback must not call back into a method that locks it.
    if (wake_) wake_();
    return true;
}

std::string EngineSession::request_line_locked(const std::string& kind, nlohmann::json arguments,
                                               std::int64_t& id) {
    id = ++last_id_;
    nlohmann::json request = nlohmann::json::array({kind, id});
    for (auto& argument : arguments) request.push_back(std::move(argument));
    // Invalid UTF-8 is replaced rather than thrown on, and line breaks inside strings come out
    // escaped, so the LF added below is the only one in the line.
    std::string line = request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    line.push_back('\n');
    return line;
}

bool EngineSession::request(const std::string& kind, nlohmann::json arguments) {
    std::lock_guard lock(mutex_);
    if (!attached_) return false;
    std::int64_t id = 0;
    return write_locked(request_line_locked(kind, std::move(arguments), id), false);
}

bool EngineSession::send_line(std::string line) {
    std::lock_guard lock(mutex_);
    return write_locked(std::move(line), true);
}

void EngineSession::wake() {
    std::lock_guard lock(mutex_);
    if (attached_ && wake_) wake_();
}

std::optional<nlohmann::json> EngineSession::ask(const std::string& name, nlohmann::json args,
                                                 std::chrono::duration<double> timeout) {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
    auto waiter = std::make_shared<Waiter>();
    std::int64_t id = 0;
    {
        std::lock_guard lock(mutex_);
        if (!attached_) return std::nullopt;
        std::string line =
            request_line_locked("peek", nlohmann::json::array({name, std::move(args)}), id);
        if (!write_locked(std::move(line), false)) return std::nullopt;
        // The waiter is registered under the same lock as the write: a reader needs mutex_ to look
        // up the id, so even an instant answer finds it.
        waiters_.emplace(id, waiter);
    }
    while (true) {
        {
            std::lock_guard lock(mutex_);
            if (waiter->answer || !attached_) break;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        // Rounded up, since 0.4 ms cut down to 0 would make the poll and the wait return at once
        // and spin until the deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        std::unique_lock reading(read_mutex_, std::try_to_lock);
        if (reading.owns_lock() && !closed_) {
            asker_reading_ = true;
            pollfd fd{fd_, POLLIN, 0};
            // The 10 ms slice bounds how long a detach goes unnoticed, as detach does not
            // interrupt the poll.
            if (::poll(&fd, 1, static_cast<int>(std::min<long>(left.count(), 10))) > 0) {
                read_answers_locked();
            }
            asker_reading_ = false;
        } else {
            // The run's thread reads the answers now; it wakes the waiters as it goes.
            reading = {};
            // read_mutex_ was given up first: held through this wait, it would keep other threads
            // from fetching the answer.
            std::unique_lock lock(mutex_);
            waiter->ready.wait_for(lock, std::min<std::chrono::milliseconds>(left, 10ms),
                                   [&] { return waiter->answer.has_value() || !attached_; });
        }
    }
    std::lock_guard lock(mutex_);
    // After a timeout the id is unknown to on_answer_line, which then reports its answer as late.
    // An answer that arrived since the last check is still returned.
    waiters_.erase(id);
    return std::move(waiter->answer);
}

bool EngineSession::read_answers() {
    std::unique_lock reading(read_mutex_, std::try_to_lock);
    if (!reading.owns_lock()) return !closed_;
    return read_answers_locked();
}

bool EngineSession::read_answers_locked() {
    char buffer[1 << 16];
    while (!closed_) {
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n <= 0) {
            closed_ = true;
            break;
        }
        answers_.feed(
            std::string_view(buffer, static_cast<std::size_t>(n)),
            [this](std::string_view line) {
                const Answer result = on_answer_line(line);
                if (result == Answer::Taken || result == Answer::Late) return;
                std::string text = runtime_wire_excerpt(line);
                if (result == Answer::Unasked) {
                    const auto answer = nlohmann::json::parse(line, nullptr, false);
                    text = answer[0].dump();
                }
                std::lock_guard lock(mutex_);
                faults_.push_back({result, std::move(text)});
            },
            [this] {
                std::lock_guard lock(mutex_);
                faults_.push_back({Answer::TooLong, {}});
            });
    }
    return !closed_;
}

std::vector<EngineSession::Fault> EngineSession::take_faults() {
    std::lock_guard lock(mutex_);
    return std::exchange(faults_, {});
}

bool EngineSession::wants_write() {
    std::lock_guard lock(mutex_);
    return !pending_.empty();
}

// True covers both an emptied queue and a full socket that leaves bytes behind; wants_write tells
// them apart. On a hard error the queue is dropped.
bool EngineSession::flush() {
    std::lock_guard lock(mutex_);
    while (!pending_.empty()) {
        const ssize_t n =
            ::send(fd_, pending_.data(), pending_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            pending_.erase(0, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        pending_.clear();
        return false;
    }
    return true;
}

EngineSession::Answer EngineSession::on_answer_line(std::string_view line) {
    nlohmann::json answer = nlohmann::json::parse(line, nullptr, false);
    if (!answer.is_array() || answer.size() != 2 || !answer[0].is_number_integer()) {
        return Answer::Unreadable;
    }
    const auto id = answer[0].get<std::int64_t>();
    std::lock_guard lock(mutex_);
    const auto found = waiters_.find(id);
    // With last_id_ at 5 and no waiter, id 3 is late, while 9 and 0 are unasked. Answers to
    // request() also end here as late, since it registers no waiter.
    if (found == waiters_.end()) return id > 0 && id <= last_id_ ? Answer::Late : Answer::Unasked;
    found->second->answer = std::move(answer[1]);
    found->second->ready.notify_all();
    return Answer::Taken;
}

void EngineSession::detach() {
    std::lock_guard lock(mutex_);
    attached_ = false;
    pending_.clear();
    for (auto& [id, waiter] : waiters_) waiter->ready.notify_all();
}

}  // namespace orvs
