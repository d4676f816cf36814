#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/runtime_events.hpp"
#include "models/language.hpp"

namespace orvs {

// Bounds what a run puts into the interface's event queue. While the queue holds less than a
// window of undrained events, every event passes in order. Beyond it log lines are counted and
// dropped, and events with a key (link values, port values, node marks) keep only the newest
// one per key, until the interface has caught up: then one "system" line gives the count and
// the kept events follow. Terminal events never pass through here.
class RuntimeEventGate {
public:
    struct Limits {
        // The window drains 500 events a tick every 20 ms: 2,000 are four ticks behind.
        std::size_t window_events = 2000;
        std::size_t window_bytes = 64u << 20;
        std::size_t caught_up_events = 500;
        std::size_t max_kept = 10000;
        std::size_t check_every = 64;  // events between two reads of the backlog
    };
    using Post = std::function<void(RuntimeUiEvent)>;
    using Backlog = std::function<RuntimeUiQueue::Backlog()>;

    RuntimeEventGate(Post post, Backlog backlog, Language language, Limits limits);
    RuntimeEventGate(Post post, Backlog backlog, Language language)
        : RuntimeEventGate(std::move(post), std::move(backlog), language, Limits{}) {}

    // An event that may be held back: a droppable line without a key, else kept per key.
    void offer(RuntimeUiEvent event, const std::string& key = {});
    // Lines that were dropped before they reached the gate.
    void add_dropped(std::uint64_t count);
    // Lets out what was held back once the interface has caught up; true while holding back.
    bool poll();

private:
    bool over_window();
    void flush();

    Post post_;
    Backlog backlog_;
    Language language_;
    Limits limits_;
    bool holding_ = false;
    std::size_t unchecked_ = 0;
    std::uint64_t dropped_ = 0;
    std::vector<RuntimeUiEvent> kept_;
    std::unordered_map<std::string, std::size_t> kept_index_;
};

}  // namespace orvs
