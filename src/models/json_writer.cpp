/*
 * Turns Json values into text appended to a string, either compact or indented by two spaces. Both
 * forms recurse through the containers and share dump_scalar for the leaves and write_json_string
 * for names and strings, so they differ in white space only. The recursion has no depth limit of
 * its own; json_depth measures nesting without recursing.
 */
#include "models/json_writer.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

namespace orvs::py {
namespace {

constexpr const char* HEX_DIGITS = "0123456789abcdef";

// Copies stretches that need no escape in one append and handles the other bytes one at a time.
// Bytes from 0x80 up are copied as they are, so UTF-8 text stays readable and is not validated
// here.
void write_json_string(std::string& out, std::string_view s) {
    out += '"';
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s.data() + run, i - run);
        // The next run starts after the escaped byte, which is written only in its escaped form.
        run = i + 1;
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            default:
                out += "\\u00";
                out += HEX_DIGITS[c >> 4];
                out += HEX_DIGITS[c & 0xF];
        }
    }
    // Writes what follows the last escape, or the whole string if there was none.
    out.append(s.data() + run, s.size() - run);
    out += '"';
}

void dump_compact(std::string& out, const Json& v);
void dump_scalar(std::string& out, const Json& v);

// The level is that of the line on which the value starts, and the caller has already indented
// that line. At level 1 the members get four spaces and the closing bracket two. Nothing is
// written after the value, not even a newline.
void dump_indented(std::string& out, const Json& v, int level) {
    switch (v.type()) {
        case Json::value_t::object: {
            const auto& obj = v.get_ref<const Json::object_t&>();
            if (obj.empty()) {
                out += "{}";
                return;
            }
            out += "{\n";
            bool first = true;
            for (const auto& [key, item] : obj) {
                // The comma goes before each item but the first, so none is left trailing.
                if (!first) out += ",\n";
                first = false;
                out.append(static_cast<std::size_t>(level + 1) * 2, ' ');
                write_json_string(out, key);
                out += ": ";
                dump_indented(out, item, level + 1);
            }
            out += '\n';
            out.append(static_cast<std::size_t>(level) * 2, ' ');
            out += '}';
            return;
        }
        case Json::value_t::array: {
            const auto& arr = v.get_ref<const Json::array_t&>();
            if (arr.empty()) {
                out += "[]";
                return;
            }
            out += "[\n";
            bool first = true;
            for (const auto& item : arr) {
                if (!first) out += ",\n";
                first = false;
                out.append(static_cast<std::size_t>(level + 1) * 2, ' ');
                dump_indented(out, item, level + 1);
            }
            out += '\n';
            out.append(static_cast<std::size_t>(level) * 2, ' ');
            out += ']';
            return;
        }
        default:
            dump_scalar(out, v);
    }
}

void dump_scalar(std::string& out, const Json& v) {
    switch (v.type()) {
        case Json::value_t::string:
            write_json_string(out, v.get_ref<const std::string&>());
            return;
        case Json::value_t::boolean:
            out += v.get<bool>() ? "true" : "false";
            return;
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
            append_int(out, v);
            return;
        case Json::value_t::binary:
            // Binary values serve as the carrier for integers beyond 64 bits, which are written as
            // plain digits. Other binary data has no JSON form and becomes null.
            if (is_big_int(v)) {
                out += str(v);
            } else {
                out += "null";
            }
            return;
        case Json::value_t::number_float: {
            const double d = v.get<double>();
            // These three words are not strict JSON: JsonReader takes them back in Python mode and
            // refuses them in Strict mode.
            if (std::isnan(d)) {
                out += "NaN";
            } else if (std::isinf(d)) {
                out += d > 0 ? "Infinity" : "-Infinity";
            } else {
                out += float_repr(d);
            }
            return;
        }
        default:
            out += "null";
    }
}

void dump_compact(std::string& out, const Json& v) {
    if (v.is_object()) {
        out += '{';
        bool first = true;
        for (const auto& [key, item] : v.get_ref<const Json::object_t&>()) {
            if (!first) out += ',';
            first = false;
            write_json_string(out, key);
            out += ':';
            dump_compact(out, item);
        }
        out += '}';
    } else if (v.is_array()) {
        out += '[';
        bool first = true;
        for (const auto& item : v.get_ref<const Json::array_t&>()) {
            if (!first) out += ',';
            first = false;
            dump_compact(out, item);
        }
        out += ']';
    } else {
        dump_scalar(out, v);
    }
}

}  // namespace

// A level above 0 lets a caller place the value inside a document it writes itself; the first line
// is not indented here.
void append_json_indent2(std::string& out, const Json& value, int level) {
    dump_indented(out, value, level);
}

void append_json_string(std::string& out, std::string_view text) { write_json_string(out, text); }

// Goes through dump_scalar so that a lone float reads the same as one inside a document, NaN and
// infinities included.
void append_json_float(std::string& out, double value) { dump_scalar(out, Json(value)); }

std::string json_dumps_compact(const Json& value) {
    std::string out;
    dump_compact(out, value);
    return out;
}

// A scalar has depth 0 and an empty container 1. For [[1]] the outer array is taken at 1 and the
// inner at 2; the number is queued at 3 but skipped, so the result is 2.
std::size_t json_depth(const Json& value) {
    // Iterative, so that a document built in code of any depth cannot exhaust the stack here.
    std::size_t deepest = 0;
    std::vector<std::pair<const Json*, std::size_t>> pending{{&value, 1}};
    while (!pending.empty()) {
        const auto [v, depth] = pending.back();
        pending.pop_back();
        if (!v->is_array() && !v->is_object()) continue;
        deepest = std::max(deepest, depth);
        for (const auto& item : *v) pending.emplace_back(&item, depth + 1);
    }
    return deepest;
}

std::string json_dumps_indent2(const Json& value) {
    std::string out;
    dump_indented(out, value, 0);
    return out;
}

// Only a value that is itself a scalar goes through str(); strings inside a container are still
// quoted and escaped as JSON.
std::string text_form(const Json& value) {
    if (value.is_array() || value.is_object()) return json_dumps_compact(value);
    return str(value);
}

}  // namespace orvs::py
