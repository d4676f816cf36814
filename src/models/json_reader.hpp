#pragma once

// A strict JSON reader with the checks of Python's json.loads.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/file_limits.hpp"
#include "models/pytext.hpp"

namespace orvs::py {

// Parse failure of json_loads; the message says where and why.
class JsonError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr std::size_t JSON_MAX_DEPTH = 512;
// Most names and values a document may hold (see limits::JSON_MAX_VALUES).
inline constexpr std::size_t JSON_MAX_VALUES = limits::JSON_MAX_VALUES;

// A document holding more names and values than its reader takes.
class JsonValueLimitError : public JsonError {
public:
    JsonValueLimitError(std::size_t most, std::string where, const std::string& message)
        : JsonError(message), most(most), where(std::move(where)) {}
    std::size_t most;
    std::string where;  // the part counted, empty for the whole document
};

// Names and values of a value as the reader counts them: every value, containers included,
// and every member name counts one.
std::size_t json_value_count(const Json& value);
// Longest decimal integer Python 3.11 converts (sys.get_int_max_str_digits()).
inline constexpr std::size_t PYTHON_INT_MAX_STR_DIGITS = 4300;

// A strict JSON reader (RFC 8259) building ordered_json, with the checks of json_loads. Besides
// whole documents it reads step by step, so that a caller can take a large document apart
// without building all of it.
class JsonReader {
public:
    // Strict: RFC 8259, for files. Python: also what Python's json.loads reads of a peer's
    // line: the words NaN, Infinity and -Infinity, numbers beyond a double as infinities, and
    // integers beyond 64 bits kept exactly (see big_int), up to Python's 4300 digits.
    enum class Mode { Strict, Python };

    explicit JsonReader(std::string_view text, Mode mode = Mode::Strict,
                        std::size_t max_values = JSON_MAX_VALUES);

    // The whole text as one document.
    Json document();

    // Step by step: the next character after white space ('\0' at the end).
    char peek();
    // Opens an object or array (the next character must be '{' / '['); depth is its nesting
    // level, the document's own container being 1.
    void open_object(std::size_t depth);
    void open_array(std::size_t depth);
    // Reads the next member name of an open object; false (and the object closed) at its end.
    bool next_member(std::string& key);
    // Whether the open array has a further element; false (and the array closed) at its end.
    bool next_element();
    // One value of any kind inside containers of the given nesting depth.
    Json value(std::size_t depth);
    // Fails unless only white space is left.
    void finish();

    // From here until end_part at most `most` names and values more; past them reading fails
    // with JsonValueLimitError naming `where`. The document's own limit holds as well.
    void begin_part(std::size_t most, std::string where);
    void end_part();

private:
    Mode mode_;
    std::size_t values_ = 0;
    std::size_t max_values_;
    std::size_t part_end_ = SIZE_MAX;  // values_ past which the part is over its limit
    std::size_t part_most_ = 0;
    std::string part_where_;
    const char* begin_;
    const char* p_;
    const char* end_;
    // Per-depth scratch storage reused between containers.
    std::vector<std::vector<std::pair<std::string, Json>>> member_scratch_;
    std::vector<std::vector<Json>> element_scratch_;
    // Per open container: whether a member or element was read already.
    std::vector<bool> started_;

    [[noreturn]] void fail(const std::string& why) const;
    void skip_space();
    void expect_word(const char* word, std::size_t len);
    void check_depth(std::size_t depth) const;
    void count_value();
    Json parse_object(std::size_t depth);
    Json parse_array(std::size_t depth);
    unsigned hex4();
    std::size_t utf8_sequence(const char* p) const;
    std::string parse_string();
    // The same into a string whose storage is kept (member names are read into one).
    void parse_string_into(std::string& out);
    Json parse_number();
};

// Parses JSON text strictly (UTF-8, no NaN/Infinity, no trailing data). Integers outside the
// 64-bit range become the nearest float; numbers too large for a double, nesting deeper than
// JSON_MAX_DEPTH and more than `max_values` names and values are refused. Duplicate keys keep
// the first position and the last value, as a Python dict does.
Json json_loads(std::string_view text, std::size_t max_values = JSON_MAX_VALUES);

}  // namespace orvs::py
