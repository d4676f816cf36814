#pragma once

// Text and value helpers that behave exactly like their Python counterparts, so that the rules
// written in both languages give the same answers. All texts are UTF-8; invalid byte sequences are
// read as U+FFFD.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvs {

using Json = nlohmann::ordered_json;

namespace py {

// Python's str.isspace for one code point.
bool is_space(char32_t c);

// Appends the UTF-8 encoding of one code point.
void append_utf8(std::string& out, char32_t cp);

// True when the bytes are well-formed UTF-8 (no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view s);

// The text with every byte that does not start a well-formed UTF-8 sequence replaced by U+FFFD.
std::string repair_utf8(std::string_view s);

// str.strip() with Python's whitespace set.
std::string strip(std::string_view s);

// str.lower() (full lower-case mapping, final sigma included).
std::string lower(std::string_view s);

// str.casefold() (full Unicode case folding: "Straße" gives "strasse").
std::string casefold(std::string_view s);

// unicodedata.normalize("NFC", s).
std::string nfc(std::string_view s);

// True for a non-empty text of ASCII digits 0-9 only. Other scripts' digits never count.
bool is_ascii_digits(std::string_view s);

// Every run of whitespace (Python's set) replaced by one space; ends are not trimmed.
std::string collapse_whitespace(std::string_view s);

// Python's repr() of a str, quote choice and escapes included.
std::string repr_str(std::string_view s);

// Python's repr()/str() of a float: shortest round-trip digits, "1.0", "1e+16", "1e-05", "inf".
std::string float_repr(double value);

// Python's str() of the value a JSON document decodes to: texts unchanged, integers in decimal,
// floats by float_repr, "True"/"False", "None", lists and objects in Python's literal form.
std::string str(const Json& value);

// The text form the model rules use for a value that should have been text: texts unchanged,
// integers in decimal, floats by float_repr, "True"/"False"/"None", lists and objects as compact
// JSON (json.dumps with separators (",", ":")).
std::string text_form(const Json& value);

// Python's repr() of such a value (texts quoted).
std::string repr(const Json& value);

// Python's truth value of such a value.
bool truthy(const Json& value);

// Python's == on such values: numbers by value (true == 1), objects regardless of key order.
bool equal(const Json& a, const Json& b);

// Decimal text plus one, for digit runs of any length ("0099" gives "0100", "9" gives "10").
std::string decimal_increment(std::string_view digits);

// Parse failure of json_loads; the message says where and why.
class JsonError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr std::size_t JSON_MAX_DEPTH = 512;

// A strict JSON reader (RFC 8259) building ordered_json, with the checks of json_loads. Besides
// whole documents it reads step by step, so that a caller can take a large document apart
// without building all of it.
class JsonReader {
public:
    explicit JsonReader(std::string_view text);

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

private:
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
    Json parse_object(std::size_t depth);
    Json parse_array(std::size_t depth);
    unsigned hex4();
    std::size_t utf8_sequence(const char* p) const;
    std::string parse_string();
    Json parse_number();
};

// Parses JSON text strictly (UTF-8, no NaN/Infinity, no trailing data). Integers outside the
// 64-bit range become the nearest float; numbers too large for a double and nesting deeper than
// JSON_MAX_DEPTH are refused. Duplicate keys keep the first position and the last value, as a
// Python dict does.
Json json_loads(std::string_view text);

// json.dumps(value, indent=2, ensure_ascii=False).
std::string json_dumps_indent2(const Json& value);

// Appends value as json_dumps_indent2 writes it when it stands at the given nesting level (the
// text of a member value inside `level` enclosing containers).
void append_json_indent2(std::string& out, const Json& value, int level);
// Appends a JSON string literal as json.dumps(ensure_ascii=False) writes it.
void append_json_string(std::string& out, std::string_view text);
// Appends a float as json.dumps writes it.
void append_json_float(std::string& out, double value);

// json.dumps(value, ensure_ascii=False, separators=(",", ":")).
std::string json_dumps_compact(const Json& value);

// Depth of the deepest container inside value, value itself counting 1 (a scalar is 0).
std::size_t json_depth(const Json& value);

}  // namespace py
}  // namespace orvs
