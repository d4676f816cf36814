/*
 * Tells which kind of value a block parameter takes, checks typed text against that kind, and
 * turns typed text back into a JSON value. infer_param_constraint goes by the name first and the
 * stored value second; validate_param_text builds on it and returns a message or nothing.
 * read_back_param_text does not ask for the kind: it goes by the type of the previous value alone.
 * Checking and reading back share parse_param_real, so they agree on what a real number is.
 * Nothing here keeps state between calls.
 */
#include "blocks/param_edit_validate.hpp"

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>

#include "blocks/module_params.hpp"
#include "models/json_reader.hpp"
#include "models/json_writer.hpp"
#include "models/pytext.hpp"

namespace orvs {

namespace {

// Exact comparison: callers lower-case the text first where case must not count.
bool is_one_of(std::string_view text, std::initializer_list<std::string_view> words) {
    for (const std::string_view word : words) {
        if (text == word) return true;
    }
    return false;
}

// The size test has to come first: with a shorter text the subtraction would wrap round and substr
// would throw.
bool ends_with(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// Compares the range directly, so a negative char out of UTF-8 text is simply no digit;
// std::isdigit must not be given one.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Skips a run of ASCII digits from pos; returns how many there were.
std::size_t skip_digits(std::string_view s, std::size_t& pos) {
    const std::size_t start = pos;
    while (pos < s.size() && is_digit(s[pos])) ++pos;
    return pos - start;
}

std::size_t skip_sign(std::string_view s) {
    return !s.empty() && (s[0] == '+' || s[0] == '-') ? 1 : 0;
}

// An optional sign and one or more decimal digits, nothing else.
bool is_integer_text(std::string_view s) {
    std::size_t pos = skip_sign(s);
    return skip_digits(s, pos) > 0 && pos == s.size();
}

// An optional sign, digits with an optional point and further digits or a point and digits, then
// an optional exponent.
bool is_real_text(std::string_view s) {
    std::size_t pos = skip_sign(s);
    const std::size_t whole = skip_digits(s, pos);
    std::size_t fraction = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        fraction = skip_digits(s, pos);
    }
    // Lets "5.", ".5" and "5.25" through, but not a lone point or a lone sign.
    if (whole == 0 && fraction == 0) return false;
    if (pos < s.size() && (s[pos] == 'e' || s[pos] == 'E')) {
        ++pos;
        if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) ++pos;
        // An exponent mark needs digits behind it, so "1e" and "1e+" are refused.
        if (skip_digits(s, pos) == 0) return false;
    }
    return pos == s.size();
}

bool is_ip_address(const std::string& s) {
    // inet_pton reads c_str() only up to the first NUL, so without this test anything behind a NUL
    // would go unnoticed.
    if (s.find('\0') != std::string::npos) return false;
    // 16 bytes hold an IPv6 address, and the IPv4 form needs 4 of them. Only the result code
    // matters; the bytes are dropped.
    std::array<unsigned char, 16> buffer{};
    return inet_pton(AF_INET, s.c_str(), buffer.data()) == 1 ||
           inet_pton(AF_INET6, s.c_str(), buffer.data()) == 1;
}

// Decimal digits only, from 1 to 65535.
bool is_port_text(std::string_view s) {
    // Five digits at most keep std::stoi in range: the largest, 99999, is refused below. Leading
    // zeros count towards the five, so "00080" passes as 80 and "000080" does not.
    if (s.empty() || s.size() > 5) return false;
    std::size_t pos = 0;
    if (skip_digits(s, pos) != s.size()) return false;
    const int value = std::stoi(std::string(s));
    return value >= 1 && value <= 65535;
}

// The 64-bit integer an optional sign and decimal digits stand for; nothing outside that range.
std::optional<std::int64_t> parse_integer_text(std::string_view s) {
    if (!is_integer_text(s)) return std::nullopt;
    // std::from_chars takes a leading minus but no plus.
    if (s.front() == '+') s.remove_prefix(1);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (error != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

// Decimal exponent of the first significant digit of a real text that is_real_text accepts,
// exponent part included; 0 for a text of zeros.
long long leading_digit_exponent(std::string_view s) {
    // For example, "12.5e3" has two whole digits, which gives 1, and the exponent makes it 4;
    // "0.05e3" has one zero after the point, which gives -2, and the exponent makes it 1.
    std::size_t pos = skip_sign(s);
    long long exponent = 0;
    bool significant = false;
    long long whole_digits = 0;
    for (; pos < s.size() && is_digit(s[pos]); ++pos) {
        // Leading zeros of the whole part are not counted: "0012" has two whole digits.
        if (s[pos] != '0') significant = true;
        if (significant) ++whole_digits;
    }
    if (significant) {
        exponent = whole_digits - 1;
    } else if (pos < s.size() && s[pos] == '.') {
        long long zeros = 0;
        for (++pos; pos < s.size() && s[pos] == '0'; ++pos) ++zeros;
        if (pos == s.size() || !is_digit(s[pos])) return 0;
        exponent = -(zeros + 1);
    } else {
        return 0;
    }
    while (pos < s.size() && s[pos] != 'e' && s[pos] != 'E') ++pos;
    if (pos < s.size()) {
        ++pos;
        const bool negative = s[pos] == '-';
        if (s[pos] == '+' || s[pos] == '-') ++pos;
        long long value = 0;
        // Capped at a million, so that a long run of exponent digits cannot overflow the value.
        for (; pos < s.size(); ++pos) value = std::min(value * 10 + (s[pos] - '0'), 1000000LL);
        exponent += negative ? -value : value;
    }
    return exponent;
}

std::string quoted_message(std::string_view param_name, std::string_view ru_tail,
                           std::string_view en_tail, bool lang_en) {
    std::string text = lang_en ? "Parameter «" : "Параметр «";
    text += param_name;
    text += "»: ";
    text += lang_en ? en_tail : ru_tail;
    return text;
}

}  // namespace

std::string infer_param_constraint(std::string_view param_name, const Json& baseline) {
    // The name decides before the stored value is looked at, so "port" is a port whether its
    // baseline is a number, text or null.
    const std::string k = py::lower(py::strip(param_name));
    if (is_one_of(k, {"ip", "address", "bind_address"})) return "ip";
    if (is_one_of(k, {"port", "local_port", "remote_port"})) return "port";
    if (is_one_of(k, {"value", "max_lev", "min_lev"})) return "float";
    if (is_one_of(
            k, {"retry", "interval", "panel_id", "baud_rate", "data_bits", "hold_time", "keepalive",
                "ir_channel", "timeout_ms", "general_led", "repeat_time", "idle_timeout",
                "read_timeout", "time_display", "long_press_ms", "short_press_pulse_ms"}) ||
        ends_with(k, "_ms") || ends_with(k, "_sec") || ends_with(k, "_channel")) {
        return "int";
    }
    // A name such as "out_12" or "in_3" has no constraint, whatever is stored under it; "out_x"
    // goes on to the baseline.
    for (const std::string_view prefix : {std::string_view("out_"), std::string_view("in_")}) {
        if (k.size() > prefix.size() && k.compare(0, prefix.size(), prefix) == 0 &&
            py::is_ascii_digits(std::string_view(k).substr(prefix.size()))) {
            return "none";
        }
    }
    if (baseline.is_boolean()) return "bool";
    if (baseline.is_number_integer() || baseline.is_number_unsigned()) return "int";
    if (baseline.is_number_float()) return "float";
    if (baseline.is_object() || baseline.is_array()) return "json";
    if (baseline.is_string()) {
        const std::string s = py::strip(baseline.get_ref<const std::string&>());
        if (!s.empty()) {
            // "1" and "0" are not among these words, so a stored text "1" makes the parameter an
            // integer, not a flag.
            if (is_one_of(py::lower(s), {"true", "false", "yes", "no", "on", "off"})) return "bool";
            if (is_integer_text(s)) return "int";
            if (is_real_text(s)) return "float";
            // Only the first character is looked at here; whether the text parses is left to
            // validate_param_text.
            if (s.front() == '{' || s.front() == '[') return "json";
        }
    }
    return "none";
}

std::optional<std::string> validate_param_text(std::string_view param_name, const Json& baseline,
                                               std::string_view text, bool lang_en) {
    const std::string v = py::strip(text);
    // A reference to a module parameter passes before the kind is asked for, so it is accepted
    // even where an address, a port or a number is expected.
    if (is_module_param_reference(Json(v))) return std::nullopt;
    const std::string constraint = infer_param_constraint(param_name, baseline);
    if (constraint == "ip") {
        // Address and port refuse empty text; the other kinds accept it.
        if (v.empty()) {
            return lang_en ? "Enter a valid IPv4 or IPv6 address."
                           : "Укажите корректный IPv4 или IPv6.";
        }
        if (is_ip_address(v)) return std::nullopt;
        return quoted_message(param_name, "некорректный IP-адрес.", "invalid IP address.", lang_en);
    }
    if (constraint == "port") {
        if (v.empty()) {
            return quoted_message(param_name, "укажите порт (1–65535).",
                                  "port is required (1–65535).", lang_en);
        }
        if (is_port_text(v)) return std::nullopt;
        return quoted_message(param_name, "порт — целое число от 1 до 65535.",
                              "port must be an integer from 1 to 65535.", lang_en);
    }
    if (constraint == "bool") {
        if (v.empty() ||
            is_one_of(py::lower(v), {"true", "false", "1", "0", "yes", "no", "on", "off"})) {
            return std::nullopt;
        }
        return quoted_message(param_name, "укажите true/false, 1/0, yes/no.",
                              "use true/false, 1/0, yes/no.", lang_en);
    }
    if (constraint == "int") {
        if (v.empty() || is_integer_text(v)) return std::nullopt;
        return quoted_message(param_name, "ожидается целое число.", "expected an integer.",
                              lang_en);
    }
    if (constraint == "float") {
        if (v.empty() || parse_param_real(v)) return std::nullopt;
        return quoted_message(param_name, "ожидается число.", "expected a number.", lang_en);
    }
    if (constraint == "json") {
        if (v.empty()) return std::nullopt;
        std::string want = "JSON";
        // An object or array baseline fixes the shape that is wanted. Stored text that merely
        // begins like JSON allows either shape, but a bare number or string is refused even though
        // it parses.
        bool object_ok = true;
        bool array_ok = true;
        if (baseline.is_object()) {
            want = "JSON object";
            array_ok = false;
        } else if (baseline.is_array()) {
            want = "JSON array";
            object_ok = false;
        }
        try {
            const Json parsed = py::json_loads(v);
            if ((parsed.is_object() && object_ok) || (parsed.is_array() && array_ok)) {
                return std::nullopt;
            }
        } catch (const std::exception&) {
        }
        // Text that does not parse and text of the wrong shape both end up here.
        return quoted_message(param_name, "некорректный " + want + ".", "invalid " + want + ".",
                              lang_en);
    }
    return std::nullopt;
}

std::optional<double> parse_param_real(std::string_view text) {
    // The form is checked first because std::from_chars would also accept "inf" and "nan".
    if (!is_real_text(text)) return std::nullopt;
    const bool negative = text.front() == '-';
    // The sign is taken off because from_chars refuses a plus, and a minus is put back in the
    // return.
    if (text.front() == '+' || text.front() == '-') text.remove_prefix(1);
    double value = 0.0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (end != text.data() + text.size()) return std::nullopt;
    // from_chars reports too small and too large with the same code, so the text itself has to
    // tell which it was: "1e-400" gives exponent -400 and reads as 0, "1e400" gives 400 and is
    // refused.
    if (error == std::errc::result_out_of_range) {
        // Too small reads as zero, as Python's float() gives it; too large would be infinite.
        if (leading_digit_exponent(text) > 0) return std::nullopt;
        value = 0.0;
    } else if (error != std::errc() || !std::isfinite(value)) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

std::string param_display_text(const Json& value) {
    if (value.is_null()) return {};
    return py::text_form(value);
}

Json read_back_param_text(const Json& previous, std::string_view text) {
    const std::string t = py::strip(text);
    // Tested before the empty case: clearing a text cell stores empty text, while an empty cell
    // over a typed value keeps that value.
    if (previous.is_null() || previous.is_string()) return Json(t);
    if (t.empty()) return previous;
    if (previous.is_boolean()) {
        const std::string word = py::lower(t);
        if (is_one_of(word, {"true", "1", "yes", "on"})) return Json(true);
        if (is_one_of(word, {"false", "0", "no", "off"})) return Json(false);
        return Json(t);
    }
    if (previous.is_number_integer() || py::is_big_int(previous)) {
        // An integer beyond 64 bits stays text, and so do "3.5" and "1e3", even over a previous
        // big integer.
        if (const auto value = parse_integer_text(t)) return Json(*value);
        return Json(t);
    }
    if (previous.is_number_float()) {
        // Integer text is enough here: "3" over a previous 2.5 becomes 3.0.
        if (const auto value = parse_param_real(t)) return Json(*value);
        return Json(t);
    }
    if (previous.is_object() || previous.is_array()) {
        try {
            Json parsed = py::json_loads(t);
            // Both tests must agree, so an array typed over an object falls through and is kept as
            // text.
            if (parsed.is_object() == previous.is_object() &&
                parsed.is_array() == previous.is_array()) {
                return parsed;
            }
        } catch (const std::exception&) {
        }
        return Json(t);
    }
    return Json(t);
}

}  // namespace orvs
