#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/log_category.hpp"

namespace orvs {

// A value that left the engine: the plain kinds as they are, anything else (lists, maps, objects
// made by block code) as its printed form. No Python object crosses into the interface thread.
class RuntimeValue {
public:
    enum class Kind { None, Bool, Int, Float, Text, Bytes, Other };

    RuntimeValue() = default;
    static RuntimeValue none() { return {}; }
    static RuntimeValue from_bool(bool value);
    static RuntimeValue from_int(std::int64_t value);
    static RuntimeValue from_float(double value);
    static RuntimeValue text(std::string value);
    static RuntimeValue bytes(std::string value);
    // A value of another kind, kept as the text the engine printed for it.
    static RuntimeValue other(std::string printed);

    Kind kind() const { return kind_; }
    bool is_none() const { return kind_ == Kind::None; }
    bool as_bool() const { return bool_; }
    std::int64_t as_int() const { return int_; }
    double as_float() const { return float_; }
    // The UTF-8 text of Text, the raw bytes of Bytes, the printed form of Other.
    const std::string& as_string() const { return string_; }

    bool operator==(const RuntimeValue& other) const;

private:
    Kind kind_ = Kind::None;
    bool bool_ = false;
    std::int64_t int_ = 0;
    double float_ = 0.0;
    std::string string_;
};

// A link's count of reported values and the values after a given count that the engine still
// keeps (the newest 1,000 of the link), oldest first: the last of them is the count's.
struct LinkWireHistoryTail {
    std::int64_t emit_seq = 0;
    std::vector<RuntimeValue> values;
};

// The printed form of a value, as Python's str() writes it: text unchanged, numbers in decimal
// (floats in their shortest form), True/False, None, bytes as b'...'.
std::string runtime_value_printed(const RuntimeValue& value);

// The category of a LOG event's category argument: a text value gives its category, anything
// else (none included) the category of a line given without one.
LogCategory log_category_from_value(const RuntimeValue& value);
// The category argument of a LOG event.
RuntimeValue log_category_arg(LogCategory category);

enum class RuntimeUiEventKind {
    LOG,
    NODE_STARTED,
    NODE_FINISHED,
    LINK_WIRE,
    PORT_OUTPUT,
    DEBUG_KEEPALIVE,
    FINISHED,
    STOPPED,
    ERROR,
};

// "log", "node_started", ... as the kinds are written.
std::string_view runtime_ui_event_kind_value(RuntimeUiEventKind kind);
std::optional<RuntimeUiEventKind> runtime_ui_event_kind_from_value(std::string_view value);

// One report of the engine: a kind and its arguments. Immutable once made.
class RuntimeUiEvent {
public:
    explicit RuntimeUiEvent(RuntimeUiEventKind kind, std::vector<RuntimeValue> args = {})
        : kind_(kind), args_(std::move(args)) {}

    RuntimeUiEventKind kind() const { return kind_; }
    const std::vector<RuntimeValue>& args() const { return args_; }

private:
    RuntimeUiEventKind kind_;
    std::vector<RuntimeValue> args_;
};

// Thread-safe FIFO: the runtime thread puts, the interface thread takes. It keeps what it is
// given; the runtime host bounds what it puts by the backlog it reads here.
class RuntimeUiQueue {
public:
    struct Backlog {
        std::size_t events = 0;
        std::size_t bytes = 0;  // approximate size of the events' texts and values
    };

    void put(RuntimeUiEvent event);
    std::optional<RuntimeUiEvent> get_nowait();
    // Takes up to `limit` events without waiting, oldest first.
    std::vector<RuntimeUiEvent> take(int limit);
    std::size_t size() const;
    bool empty() const { return size() == 0; }
    Backlog backlog() const;
    // Drops every event but FINISHED, STOPPED and ERROR; returns how many went.
    std::size_t discard_all_but_terminal();

private:
    mutable std::mutex mutex_;
    std::deque<RuntimeUiEvent> events_;
    std::size_t bytes_ = 0;
};

// The approximate memory of an event, as the queue's backlog counts it.
std::size_t runtime_ui_event_bytes(const RuntimeUiEvent& event);

bool is_terminal_runtime_ui_event(RuntimeUiEventKind kind);

// The second argument of an ERROR event whose message is the report of a failed validation.
inline constexpr std::string_view RUNTIME_ERROR_VALIDATION = "validation";

inline constexpr int RUNTIME_UI_DRAIN_LIMIT = 500;

std::vector<RuntimeUiEvent> drain_runtime_ui_queue(RuntimeUiQueue& queue,
                                                   int limit = RUNTIME_UI_DRAIN_LIMIT);

}  // namespace orvs
