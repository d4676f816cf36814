#pragma once

// Text and value helpers that behave exactly like their Python counterparts, so that the rules
// written in both languages give the same answers. All texts are UTF-8; invalid byte sequences are
// read as U+FFFD.

#include <cstddef>
#include <cstdint>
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

// Appends an integer value (signed or unsigned) in decimal.
void append_int(std::string& out, const Json& v);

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

// str.split() without arguments: the runs of non-whitespace (Python's set), as views into `s`.
std::vector<std::string_view> split(std::string_view s);

// The reserved words of Python 3.11 (keyword.kwlist: True, False and None included, the soft
// keywords not), in that list's order; the one table of them.
extern const std::vector<std::string_view> PYTHON_KEYWORDS;
bool is_python_keyword(std::string_view word);
// The public names of Python 3.11's built-in module, sorted.
extern const std::vector<std::string_view> PYTHON_BUILTINS;
bool is_python_builtin(std::string_view word);

// str.expandtabs(tabsize): each tab up to the next column that is a multiple of tabsize, columns
// counted in code points and restarted after every line feed and carriage return.
std::string expandtabs(std::string_view s, int tabsize = 8);

// The text's lines at each line feed, as str.split("\n") gives them (views into `s`).
std::vector<std::string_view> split_lines_lf(std::string_view s);

// textwrap.dedent: the longest run of blanks and tabs that starts every line not made of white
// space alone is removed from each line; lines of blanks and tabs alone become empty.
std::string dedent(std::string_view s);

// An integer beyond 64 bits, as JsonReader's Python mode keeps it: its decimal digits (with a
// leading "-" when negative) in a binary value of this subtype. str, repr and the JSON writers
// print it as the number.
inline constexpr std::uint64_t BIG_INT_SUBTYPE = 0x1B16;
Json big_int(std::string_view decimal);
bool is_big_int(const Json& value);

// Python's repr() of a str, quote choice and escapes included.
std::string repr_str(std::string_view s);

// Python's repr() of a bytes value, quote choice and escapes included.
std::string repr_bytes(std::string_view bytes);

// Python's repr()/str() of a float: shortest round-trip digits, "1.0", "1e+16", "1e-05", "inf".
std::string float_repr(double value);

// Python's str() of the value a JSON document decodes to: texts unchanged, integers in decimal,
// floats by float_repr, "True"/"False", "None", lists and objects in Python's literal form.
std::string str(const Json& value);

// Python's repr() of such a value (texts quoted).
std::string repr(const Json& value);

// Python's truth value of such a value.
bool truthy(const Json& value);

// Python's == on such values: numbers by value (true == 1), objects regardless of key order.
bool equal(const Json& a, const Json& b);

// sep.join(items): the items with sep between each two.
template <typename Items>
std::string join(std::string_view sep, const Items& items) {
    std::string out;
    bool first = true;
    for (const auto& item : items) {
        if (!first) out += sep;
        first = false;
        out += item;
    }
    return out;
}

// Decimal text plus one, for digit runs of any length ("0099" gives "0100", "9" gives "10").
std::string decimal_increment(std::string_view digits);

}  // namespace py
}  // namespace orvs
