#include "core/engine_session.hpp"

#include <sys/socket.h>

#include <cerrno>

namespace orvs {

namespace {

// Requests that wait for a stuck engine beyond this are refused.
constexpr std::size_t MAX_PENDING_BYTES = 64u << 20;

}  // namespace

EngineSession::EngineSession(int channel_fd, std::function<void()> wake)
    : fd_(channel_fd), wake_(std::move(wake)) {}

bool EngineSession::write_locked(std::string data, bool unbounded) {
    if (!attached_) return false;
    if (!unbounded && pending_.size() + data.size() > MAX_PENDING_BYTES) return false;
    if (pending_.empty()) {
        const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n == static_cast<ssize_t>(data.size())) return true;
        if (n > 0) data.erase(0, static_cast<std::size_t>(n));
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    }
    pending_ += data;
    if (wake_) wake_();
    return true;
}

bool EngineSession::send(const nlohmann::json& request, bool unbounded) {
    std::string line = request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    line.push_back('\n');
    return send_line(std::move(line), unbounded);
}

bool EngineSession::send_line(std::string line, bool unbounded) {
    std::lock_guard lock(mutex_);
    return write_locked(std::move(line), unbounded);
}

void EngineSession::wake() {
    std::lock_guard lock(mutex_);
    if (attached_ && wake_) wake_();
}

std::optional<nlohmann::json> EngineSession::ask(const std::string& name, nlohmann::json args,
                                                 std::chrono::duration<double> timeout) {
    std::unique_lock lock(mutex_);
    if (!attached_) return std::nullopt;
    const std::int64_t id = ++last_id_;
    auto waiter = std::make_shared<Waiter>();
    std::string line = nlohmann::json::array({"peek", id, name, std::move(args)})
                           .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    line.push_back('\n');
    if (!write_locked(std::move(line), false)) return std::nullopt;
    waiters_.emplace(id, waiter);
    waiter->ready.wait_for(lock, timeout, [&] { return waiter->answer.has_value() || !attached_; });
    waiters_.erase(id);
    return std::move(waiter->answer);
}

bool EngineSession::wants_write() {
    std::lock_guard lock(mutex_);
    return !pending_.empty();
}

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
