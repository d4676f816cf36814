/*
 * Turns runtime values into JSON and back, and reads lines of event batches without building a
 * JSON tree. Values JSON cannot express travel as objects with a single tagged member. For
 * batches, split_event_batch() finds where each event begins and ends by counting brackets, and
 * read_log_event() then decodes an event of the common log shape. The split results are views into
 * the line, so the line must outlive them. The small scanners share one index, which each moves
 * past what it has read.
 */
#include "core/runtime_wire.hpp"

#include <QByteArray>
#include <cmath>
#include <cstdint>
#include <limits>

#include "models/pytext.hpp"

namespace orvs {

namespace {

std::string base64_of(const std::string& bytes) {
    // fromRawData() does not copy, so `bytes` has to live until toBase64() has made its own array,
    // which happens within this expression.
    const QByteArray encoded =
        QByteArray::fromRawData(bytes.data(), static_cast<qsizetype>(bytes.size())).toBase64();
    return encoded.toStdString();
}

bool bytes_of_base64(const std::string& text, std::string& out) {
    // Without the abort option Qt skips illegal characters and returns damaged bytes as a success.
    // On failure `out` keeps its old content.
    const auto decoded = QByteArray::fromBase64Encoding(QByteArray::fromStdString(text),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) return false;
    out = decoded.decoded.toStdString();
    return true;
}

}  // namespace

nlohmann::json runtime_value_to_wire(const RuntimeValue& value) {
    switch (value.kind()) {
        case RuntimeValue::Kind::None:
            return nullptr;
        case RuntimeValue::Kind::Bool:
            return value.as_bool();
        case RuntimeValue::Kind::Int:
            return value.as_int();
        case RuntimeValue::Kind::Float: {
            const double d = value.as_float();
            if (std::isfinite(d)) return d;
            // JSON has no number for NaN or infinity, so they go as text under a tag, for instance
            // {"$f": "-inf"}. The inner braces are one key and value pair, which the library makes
            // into an object.
            return {{"$f", std::isnan(d) ? "nan" : (d > 0 ? "inf" : "-inf")}};
        }
        case RuntimeValue::Kind::Bytes:
            // The three bytes "abc" become {"$b": "YWJj"}.
            return {{"$b", base64_of(value.as_string())}};
        case RuntimeValue::Kind::Text:
        case RuntimeValue::Kind::Other:
            // Both kinds go out as a plain string, so the reader gets an Other back as Text.
            return value.as_string();
    }
    return nullptr;
}

RuntimeValue runtime_value_from_wire(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null:
            return RuntimeValue::none();
        case nlohmann::json::value_t::boolean:
            return RuntimeValue::from_bool(value.get<bool>());
        case nlohmann::json::value_t::number_integer:
            return RuntimeValue::from_int(value.get<std::int64_t>());
        case nlohmann::json::value_t::number_unsigned: {
            const auto n = value.get<std::uint64_t>();
            // The parser gives non-negative integers as unsigned, so a plain 5 comes this way too.
            // 9223372036854775807 still becomes an Int; one more no longer fits and is kept as its
            // decimal text.
            if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return RuntimeValue::from_int(static_cast<std::int64_t>(n));
            }
            return RuntimeValue::other(std::to_string(n));
        }
        case nlohmann::json::value_t::number_float:
            return RuntimeValue::from_float(value.get<double>());
        case nlohmann::json::value_t::string:
            return RuntimeValue::text(value.get<std::string>());
        case nlohmann::json::value_t::object:
            // Only an object with exactly one member holding a string can be a tagged value. An
            // unknown tag, or "$f" with another text, leaves the switch and is kept as printed
            // JSON like any other object.
            if (value.size() == 1) {
                const auto entry = value.begin();
                const std::string& tag = entry.key();
                const nlohmann::json& content = entry.value();
                if (content.is_string()) {
                    const auto& text = content.get_ref<const std::string&>();
                    if (tag == "$o") return RuntimeValue::other(text);
                    if (tag == "$b") {
                        std::string bytes;
                        if (bytes_of_base64(text, bytes)) return RuntimeValue::bytes(bytes);
                        // A known tag with undecodable content gives None, not the printed object.
                        return RuntimeValue::none();
                    }
                    if (tag == "$f") {
                        const double inf = std::numeric_limits<double>::infinity();
                        if (text == "nan") return RuntimeValue::from_float(std::nan(""));
                        if (text == "inf") return RuntimeValue::from_float(inf);
                        if (text == "-inf") return RuntimeValue::from_float(-inf);
                    }
                }
            }
            break;
        default:
            break;
    }
    // Compact JSON on one line; the replace handler puts U+FFFD for invalid UTF-8, where the
    // default handler would throw.
    return RuntimeValue::other(
        value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

namespace {

void skip_space(std::string_view text, std::size_t& i) {
    while (i < text.size() &&
           (text[i] == ' ' || text[i] == '\n' || text[i] == '\r' || text[i] == '\t')) {
        ++i;
    }
}

// Moves past a JSON string that starts at text[i] (a quote); false when it does not end.
bool skip_string(std::string_view text, std::size_t& i) {
    for (++i; i < text.size(); ++i) {
        if (text[i] == '\\') {
            // Together with the loop's own step this jumps over the escaped character, so the
            // quote in \" does not end the string. After a backslash at the very end the index
            // passes the size, and the loop stops with false.
            ++i;
        } else if (text[i] == '"') {
            ++i;
            return true;
        }
    }
    return false;
}

// Moves past the array or object that starts at text[i], strings respected.
bool skip_nested(std::string_view text, std::size_t& i) {
    // One counter serves both bracket kinds, so this finds the extent of a balanced value but does
    // not prove it valid JSON. In ["a]",[1]] the bracket inside the string is skipped, and the
    // depth goes 1, 2, 1, 0.
    int depth = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '"') {
            if (!skip_string(text, i)) return false;
            // skip_string() already stands behind the closing quote; a further step would lose a
            // character.
            continue;
        }
        if (c == '[' || c == '{') ++depth;
        if (c == ']' || c == '}') {
            if (--depth == 0) {
                ++i;
                return true;
            }
        }
        ++i;
    }
    return false;
}

bool read_hex4(std::string_view text, std::size_t i, std::uint32_t& value) {
    // Checks the length first, so the loop can index freely. "00e9" gives 14 * 16 + 9 = 233.
    if (i + 4 > text.size()) return false;
    value = 0;
    for (std::size_t k = i; k < i + 4; ++k) {
        const char c = text[k];
        const int digit = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
        if (digit < 0) return false;
        value = value * 16 + static_cast<std::uint32_t>(digit);
    }
    return true;
}

// Reads the JSON string at text[i] into out, as strictly as a JSON reader does.
bool read_string(std::string_view text, std::size_t& i, std::string& out) {
    if (i >= text.size() || text[i] != '"') return false;
    out.clear();
    // `run` marks the start of plain text not yet copied. It is appended in one piece when an
    // escape or the closing quote comes, not character by character.
    std::size_t run = ++i;
    bool wide = false;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '"') {
            out.append(text.substr(run, i - run));
            ++i;
            // Validation is needed only if a raw byte of 0x80 or more was seen; plain ASCII is
            // valid UTF-8 already.
            return !wide || py::is_valid_utf8(out);
        }
        // JSON allows control characters inside a string only as escapes.
        if (c < 0x20) return false;
        if (c >= 0x80) wide = true;
        if (c != '\\') {
            ++i;
            continue;
        }
        out.append(text.substr(run, i - run));
        if (++i >= text.size()) return false;
        if (text[i] == 'u') {
            std::uint32_t code = 0;
            if (!read_hex4(text, i + 1, code)) return false;
            i += 4;
            // A low surrogate without a high one before it is not a character.
            if (code >= 0xdc00 && code <= 0xdfff) return false;
            if (code >= 0xd800 && code <= 0xdbff) {
                std::uint32_t low = 0;
                // The index is on the last hex digit of the high half, so the second escape must
                // start at i + 1 and its digits at i + 3.
                if (i + 2 >= text.size() || text[i + 1] != '\\' || text[i + 2] != 'u' ||
                    !read_hex4(text, i + 3, low) || low < 0xdc00 || low > 0xdfff) {
                    return false;
                }
                i += 6;
                code = 0x10000 + ((code - 0xd800) << 10) + (low - 0xdc00);
            }
            py::append_utf8(out, code);
        } else {
            // The one-letter escapes and what they stand for.
            constexpr std::string_view ESCAPED = "\"\\/bfnrt";
            constexpr std::string_view MEANT = "\"\\/\b\f\n\r\t";
            // Both tables have the same order, so the position found in one picks the character in
            // the other: n is at 5, and so is the line feed.
            const std::size_t at = ESCAPED.find(text[i]);
            if (at == std::string_view::npos) return false;
            out.push_back(MEANT[at]);
        }
        // Each escape branch leaves the index on the escape's last character; the next plain run
        // starts right behind it.
        run = ++i;
    }
    return false;
}

}  // namespace

// Accepts one array whose elements are all arrays, with nothing but white space after it; [] is a
// valid batch of no events. On false, `events` may hold those found before the fault, so the
// caller must not use them.
bool split_event_batch(std::string_view line, std::vector<std::string_view>& events) {
    events.clear();
    std::size_t i = 0;
    skip_space(line, i);
    if (i >= line.size() || line[i] != '[') return false;
    ++i;
    skip_space(line, i);
    if (i < line.size() && line[i] == ']') {
        ++i;
    } else {
        while (true) {
            skip_space(line, i);
            if (i >= line.size() || line[i] != '[') return false;
            const std::size_t start = i;
            if (!skip_nested(line, i)) return false;
            events.push_back(line.substr(start, i - start));
            skip_space(line, i);
            if (i < line.size() && line[i] == ',') {
                // The loop now demands another array, so a comma before the closing bracket is
                // refused.
                ++i;
                continue;
            }
            if (i < line.size() && line[i] == ']') {
                ++i;
                break;
            }
            return false;
        }
    }
    skip_space(line, i);
    return i == line.size();
}

// Takes only the shape ["log","message","category"]. False means the event is not of that shape,
// not that it is broken: a space before "log" or a third argument is enough. `message` and
// `category` may have been overwritten by then.
bool read_log_event(std::string_view event, std::string& message, std::string& category) {
    constexpr std::string_view HEAD = "[\"log\",";
    if (event.substr(0, HEAD.size()) != HEAD) return false;
    std::size_t i = HEAD.size();
    skip_space(event, i);
    if (!read_string(event, i, message)) return false;
    skip_space(event, i);
    if (i >= event.size() || event[i] != ',') return false;
    ++i;
    skip_space(event, i);
    if (!read_string(event, i, category)) return false;
    skip_space(event, i);
    // The bracket has to be the last byte, as it is in the views that split_event_batch() cuts.
    return i + 1 == event.size() && event[i] == ']';
}

std::string runtime_wire_excerpt(std::string_view line, std::size_t limit) {
    std::string out;
    // The bytes are read as unsigned: a negative char would make the shift below index outside
    // HEX. The limit counts input bytes, and one byte can take four characters, as a line feed
    // does with \x0a.
    for (const unsigned char c : line.substr(0, limit)) {
        if (c >= 0x20 && c < 0x7f) {
            out.push_back(static_cast<char>(c));
        } else {
            static const char* HEX = "0123456789abcdef";
            out += "\\x";
            out.push_back(HEX[c >> 4]);
            out.push_back(HEX[c & 15]);
        }
    }
    if (line.size() > limit) out += "…";
    return out;
}

}  // namespace orvs
