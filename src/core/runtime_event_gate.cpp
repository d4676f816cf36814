/*
 * Compares the queue's backlog with two sets of limits to decide whether an offered event is
 * posted at once or held back. offer() starts the holding when over_window() finds a limit
 * reached; only poll() ends it, so poll() has to be called again and again while it returns true.
 * Nothing here takes a lock, so calls from several threads must not overlap.
 */
#include "core/runtime_event_gate.hpp"

#include <utility>

#include "core/ui_log_i18n.hpp"

namespace orvs {

RuntimeEventGate::RuntimeEventGate(Post post, Backlog backlog, Language language, Limits limits)
    : post_(std::move(post)), backlog_(std::move(backlog)), language_(language), limits_(limits) {}

bool RuntimeEventGate::over_window() {
    // The backlog is read again after a few events, so that a stream of them does not take the
    // queue's lock twice each; the window may be passed by that many.
    if (unchecked_ > 0) {
        --unchecked_;
        return false;
    }
    const auto backlog = backlog_();
    // With check_every at 64, the next 64 events pass unread and the 65th reads the backlog again.
    unchecked_ = limits_.check_every;
    return backlog.events >= limits_.window_events || backlog.bytes >= limits_.window_bytes;
}

void RuntimeEventGate::offer(RuntimeUiEvent event, const std::string& key) {
    if (!holding_) {
        if (!over_window()) {
            post_(std::move(event));
            return;
        }
        holding_ = true;
        unchecked_ = 0;
    }
    if (key.empty()) {
        ++dropped_;
        return;
    }
    const auto found = kept_index_.find(key);
    if (found != kept_index_.end()) {
        // The newer event takes the older one's place in line: for keys A, B, A, flush() posts the
        // second A, then B.
        kept_[found->second] = std::move(event);
    } else if (kept_.size() < limits_.max_kept) {
        kept_index_.emplace(key, kept_.size());
        kept_.push_back(std::move(event));
    }
}

void RuntimeEventGate::add_dropped(std::uint64_t count) {
    dropped_ += count;
    if (!holding_) flush();
}

bool RuntimeEventGate::poll() {
    if (!holding_) return false;
    const auto backlog = backlog_();
    // Ending takes a lower backlog than starting, so the gate does not flip back and forth. With
    // the default limits 600 queued events keep it holding; 500 events under 16 MiB release it.
    if (backlog.events > limits_.caught_up_events || backlog.bytes >= limits_.window_bytes / 4) {
        return true;
    }
    holding_ = false;
    flush();
    return false;
}

void RuntimeEventGate::flush() {
    if (dropped_ > 0) {
        post_(RuntimeUiEvent(RuntimeUiEventKind::LOG,
                             {RuntimeValue::text(ui_log_i18n::log_text(
                                  language_, "log_engine_lines_dropped",
                                  {{"count", LogArg(static_cast<std::int64_t>(dropped_))}})),
                              log_category_arg(LogCategory::SYSTEM)}));
        dropped_ = 0;
    }
    for (auto& event : kept_) post_(std::move(event));
    kept_.clear();
    kept_index_.clear();
}

}  // namespace orvs
