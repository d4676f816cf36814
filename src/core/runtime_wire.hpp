#pragma once

// What crosses the sockets between the desktop and the engine process of a local run: values
// in JSON with tagged forms for what JSON lacks, and lines of bounded length.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime_events.hpp"

namespace orvs {

// The value's JSON form: null, booleans, integers, finite floats and texts as they are; bytes
// as {"$b": Base64}; other floats as {"$f": "nan" | "inf" | "-inf"}; a printed form (Other) as
// the text it is, since that is what the engine gets for it in process too.
nlohmann::json runtime_value_to_wire(const RuntimeValue& value);

// The value a JSON form stands for: {"$o": text} is a value kept as its printed form; anything
// that is no known form (an array, an odd object) becomes Other with its JSON text.
RuntimeValue runtime_value_from_wire(const nlohmann::json& value);

// Cuts a byte stream into LF-terminated lines of at most `max_line` bytes. A longer line is
// skipped up to its LF without being kept.
class LineCutter {
public:
    explicit LineCutter(std::size_t max_line) : max_line_(max_line) {}

    // Calls on_line(std::string_view) for each complete line and on_too_long() once for each
    // line that went over the limit.
    template <class OnLine, class OnTooLong>
    void feed(std::string_view data, OnLine&& on_line, OnTooLong&& on_too_long) {
        while (!data.empty()) {
            const std::size_t end = data.find('\n');
            const std::string_view part = data.substr(0, end);
            if (skipping_) {
                if (end == std::string_view::npos) return;
                skipping_ = false;
            } else if (partial_.size() + part.size() > max_line_) {
                partial_.clear();
                partial_.shrink_to_fit();
                on_too_long();
                if (end == std::string_view::npos) {
                    skipping_ = true;
                    return;
                }
            } else if (end == std::string_view::npos) {
                partial_.append(part);
                return;
            } else if (partial_.empty()) {
                on_line(part);
            } else {
                partial_.append(part);
                on_line(std::string_view(partial_));
                partial_.clear();
            }
            data.remove_prefix(end + 1);
        }
    }

    // True when the stream so far ends inside a line.
    bool inside_line() const { return skipping_ || !partial_.empty(); }

private:
    std::size_t max_line_;
    std::string partial_;
    bool skipping_ = false;
};

// Splits a line of the event stream, a JSON array of events each of which is an array, into
// the texts of its events; false when the line is not such an array.
bool split_event_batch(std::string_view line, std::vector<std::string_view>& events);

// Reads the commonest event, ["log", text, text], without building a JSON value; false when
// the event has another form (it is then read as JSON).
bool read_log_event(std::string_view event, std::string& message, std::string& category);

// A short, printable excerpt of a line for a log message.
std::string runtime_wire_excerpt(std::string_view line, std::size_t limit = 80);

}  // namespace orvs
