#include "blocks/param_edit_validate.hpp"

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <array>

#include "blocks/module_params.hpp"
#include "models/json_reader.hpp"
#include "models/pytext.hpp"

namespace orvs {

namespace {

bool is_one_of(std::string_view text, std::initializer_list<std::string_view> words) {
    for (const std::string_view word : words) {
        if (text == word) return true;
    }
    return false;
}

bool ends_with(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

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
    if (whole == 0 && fraction == 0) return false;
    if (pos < s.size() && (s[pos] == 'e' || s[pos] == 'E')) {
        ++pos;
        if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) ++pos;
        if (skip_digits(s, pos) == 0) return false;
    }
    return pos == s.size();
}

bool is_ip_address(const std::string& s) {
    if (s.find('\0') != std::string::npos) return false;
    std::array<unsigned char, 16> buffer{};
    return inet_pton(AF_INET, s.c_str(), buffer.data()) == 1 ||
           inet_pton(AF_INET6, s.c_str(), buffer.data()) == 1;
}

bool is_port_text(std::string_view s) {
    if (s.empty() || s.size() > 5) return false;
    std::size_t pos = 0;
    if (skip_digits(s, pos) != s.size()) return false;
    const int value = std::stoi(std::string(s));
    return value >= 1 && value <= 65535;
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
            if (is_one_of(py::lower(s), {"true", "false", "yes", "no", "on", "off"})) return "bool";
            if (is_integer_text(s)) return "int";
            if (is_real_text(s)) return "float";
            if (s.front() == '{' || s.front() == '[') return "json";
        }
    }
    return "none";
}

std::optional<std::string> validate_param_text(std::string_view param_name, const Json& baseline,
                                               std::string_view text, bool lang_en) {
    const std::string v = py::strip(text);
    if (is_module_param_reference(Json(v))) return std::nullopt;
    const std::string constraint = infer_param_constraint(param_name, baseline);
    if (constraint == "ip") {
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
        if (v.empty() || is_real_text(v)) return std::nullopt;
        return quoted_message(param_name, "ожидается число.", "expected a number.", lang_en);
    }
    if (constraint == "json") {
        if (v.empty()) return std::nullopt;
        std::string want = "JSON";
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
        return quoted_message(param_name, "некорректный " + want + ".", "invalid " + want + ".",
                              lang_en);
    }
    return std::nullopt;
}

}  // namespace orvs
