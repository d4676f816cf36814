/*
 * Carries the engine's reports to the interface as plain values, events and a locked queue. A
 * value stores its kind plus the one field that kind uses, and equality, printing and size all
 * choose by the kind. The queue keeps a running byte total beside its events: put() adds an
 * event's estimated size, and the taking methods subtract the same estimate. Both are changed
 * under one mutex, so a reader never sees one without the other.
 */
#include "core/runtime_events.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "models/enum_text.hpp"
#include "models/pytext.hpp"

namespace orvs {

RuntimeValue RuntimeValue::from_bool(bool value) {
    RuntimeValue v;
    v.kind_ = Kind::Bool;
    v.bool_ = value;
    return v;
}

RuntimeValue RuntimeValue::from_int(std::int64_t value) {
    RuntimeValue v;
    v.kind_ = Kind::Int;
    v.int_ = value;
    return v;
}

RuntimeValue RuntimeValue::from_float(double value) {
    RuntimeValue v;
    v.kind_ = Kind::Float;
    v.float_ = value;
    return v;
}

RuntimeValue RuntimeValue::text(std::string value) {
    RuntimeValue v;
    v.kind_ = Kind::Text;
    v.string_ = std::move(value);
    return v;
}

RuntimeValue RuntimeValue::bytes(std::string value) {
    RuntimeValue v;
    v.kind_ = Kind::Bytes;
    v.string_ = std::move(value);
    return v;
}

RuntimeValue RuntimeValue::other(std::string printed) {
    RuntimeValue v;
    v.kind_ = Kind::Other;
    v.string_ = std::move(printed);
    return v;
}

// Kinds are compared first, so Int 1, Float 1.0 and Bool true all differ from each other.
bool RuntimeValue::operator==(const RuntimeValue& other) const {
    if (kind_ != other.kind_) return false;
    switch (kind_) {
        case Kind::None:
            return true;
        case Kind::Bool:
            return bool_ == other.bool_;
        case Kind::Int:
            return int_ == other.int_;
        case Kind::Float:
            // NaN is unequal to itself in C++; here two NaN values count as the same, so a
            // repeated NaN does not look like a change.
            return float_ == other.float_ || (std::isnan(float_) && std::isnan(other.float_));
        case Kind::Text:
        case Kind::Bytes:
        case Kind::Other:
            return string_ == other.string_;
    }
    return false;
}

std::string runtime_value_printed(const RuntimeValue& value) {
    switch (value.kind()) {
        case RuntimeValue::Kind::None:
            return "None";
        case RuntimeValue::Kind::Bool:
            return value.as_bool() ? "True" : "False";
        case RuntimeValue::Kind::Int:
            return std::to_string(value.as_int());
        case RuntimeValue::Kind::Float:
            return py::float_repr(value.as_float());
        case RuntimeValue::Kind::Bytes:
            return py::repr_bytes(value.as_string());
        case RuntimeValue::Kind::Text:
        case RuntimeValue::Kind::Other:
            return value.as_string();
    }
    return {};
}

RuntimeValue log_category_arg(LogCategory category) {
    return RuntimeValue::text(std::string(log_category_value(category)));
}

LogCategory log_category_from_value(const RuntimeValue& value) {
    if (value.kind() != RuntimeValue::Kind::Text)
        return log_category_from_value(std::string_view());
    return log_category_from_value(std::string_view(value.as_string()));
}

namespace {

// Read in both directions, so each kind needs a row and each text must be unique. A new kind also
// means raising the count in the type.
constexpr EnumTextTable<RuntimeUiEventKind, 9> KIND_VALUES{{
    {RuntimeUiEventKind::LOG, "log"},
    {RuntimeUiEventKind::NODE_STARTED, "node_started"},
    {RuntimeUiEventKind::NODE_FINISHED, "node_finished"},
    {RuntimeUiEventKind::LINK_WIRE, "link_wire"},
    {RuntimeUiEventKind::PORT_OUTPUT, "port_output"},
    {RuntimeUiEventKind::DEBUG_KEEPALIVE, "debug_keepalive"},
    {RuntimeUiEventKind::FINISHED, "finished"},
    {RuntimeUiEventKind::STOPPED, "stopped"},
    {RuntimeUiEventKind::ERROR, "error"},
}};

}  // namespace

std::string_view runtime_ui_event_kind_value(RuntimeUiEventKind kind) {
    return enum_text(KIND_VALUES, kind);
}

std::optional<RuntimeUiEventKind> runtime_ui_event_kind_from_value(std::string_view value) {
    return enum_from_text(KIND_VALUES, value);
}

// Adds the fixed sizes and the string lengths: an event with two texts of 5 and 6 bytes counts
// sizeof(RuntimeUiEvent) + 2 * sizeof(RuntimeValue) + 11. Numbers have an empty string and add
// only the fixed part. The result must depend on the event's content alone, since the queue
// computes it once on entry and again on exit.
std::size_t runtime_ui_event_bytes(const RuntimeUiEvent& event) {
    std::size_t bytes = sizeof(RuntimeUiEvent);
    for (const auto& arg : event.args()) bytes += sizeof(RuntimeValue) + arg.as_string().size();
    return bytes;
}

bool is_terminal_runtime_ui_event(RuntimeUiEventKind kind) {
    return kind == RuntimeUiEventKind::FINISHED || kind == RuntimeUiEventKind::STOPPED ||
           kind == RuntimeUiEventKind::ERROR;
}

void RuntimeUiQueue::put(RuntimeUiEvent event) {
    // Measured before the move below, which takes the arguments out of `event`, and before the
    // lock, to keep the locked part short.
    const std::size_t bytes = runtime_ui_event_bytes(event);
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
    bytes_ += bytes;
}

std::optional<RuntimeUiEvent> RuntimeUiQueue::get_nowait() {
    std::lock_guard lock(mutex_);
    if (events_.empty()) return std::nullopt;
    RuntimeUiEvent event = std::move(events_.front());
    events_.pop_front();
    // Measures the local event, which now owns the arguments. The min keeps the unsigned total
    // from wrapping below zero.
    bytes_ -= std::min(bytes_, runtime_ui_event_bytes(event));
    return event;
}

std::vector<RuntimeUiEvent> RuntimeUiQueue::take(int limit) {
    std::vector<RuntimeUiEvent> taken;
    // A negative limit has to stop here, because the cast to size_t below would turn it into a
    // huge number.
    if (limit <= 0) return taken;
    std::lock_guard lock(mutex_);
    // With 620 events queued and a limit of 500, one lock takes 500 and leaves 120.
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(limit), events_.size());
    taken.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        // The size is read while the event is still whole; after the move its arguments are gone.
        bytes_ -= std::min(bytes_, runtime_ui_event_bytes(events_.front()));
        taken.push_back(std::move(events_.front()));
        events_.pop_front();
    }
    // An empty queue has a known size, so any difference in the estimate ends here.
    if (events_.empty()) bytes_ = 0;
    return taken;
}

std::size_t RuntimeUiQueue::size() const {
    std::lock_guard lock(mutex_);
    return events_.size();
}

RuntimeUiQueue::Backlog RuntimeUiQueue::backlog() const {
    std::lock_guard lock(mutex_);
    return {events_.size(), bytes_};
}

// Moves the terminal events into a second deque in their old order and swaps it in. For LOG, LOG,
// FINISHED it returns 2 and FINISHED stays queued.
std::size_t RuntimeUiQueue::discard_all_but_terminal() {
    std::lock_guard lock(mutex_);
    const std::size_t before = events_.size();
    std::deque<RuntimeUiEvent> kept;
    for (auto& event : events_) {
        if (is_terminal_runtime_ui_event(event.kind())) kept.push_back(std::move(event));
    }
    events_.swap(kept);
    // Counted afresh from the survivors, since the events that were moved or dropped can no longer
    // be measured reliably.
    bytes_ = 0;
    for (const auto& event : events_) bytes_ += runtime_ui_event_bytes(event);
    return before - events_.size();
}

std::vector<RuntimeUiEvent> drain_runtime_ui_queue(RuntimeUiQueue& queue, int limit) {
    return queue.take(limit);
}

}  // namespace orvs
