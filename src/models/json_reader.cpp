/*
 * Parses JSON text by recursive descent, moving one cursor, p_, forward over the caller's bytes. A
 * whole document goes through value(), which recurses into parse_object and parse_array. A caller
 * can instead walk the outer containers with the open and next calls and let value() build only
 * the parts it wants. Both ways share the cursor and the running count of names and values, so the
 * limits hold however the two are mixed. Failures are thrown with the cursor left mid-text, so a
 * reader that has thrown cannot be resumed.
 */
#include "models/json_reader.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <unordered_map>
#include <vector>

namespace orvs::py {
namespace {

using ObjectItems = std::vector<std::pair<const std::string, Json>>;

}  // namespace

Json json_loads(std::string_view text, std::size_t max_values) {
    return JsonReader(text, JsonReader::Mode::Strict, max_values).document();
}

// Walks with its own stack instead of recursing, so deep nesting costs heap and not call stack.
// {"a":[1,2]} gives 5: the object, its one name, the array and two numbers.
std::size_t json_value_count(const Json& value) {
    std::size_t count = 0;
    std::vector<const Json*> pending{&value};
    while (!pending.empty()) {
        const Json* item = pending.back();
        pending.pop_back();
        ++count;
        if (item->is_object()) {
            // Adds the member names only; the member values are counted when they are popped.
            count += item->size();
            for (const auto& [key, member] : item->items()) pending.push_back(&member);
        } else if (item->is_array()) {
            for (const Json& element : *item) pending.push_back(&element);
        }
    }
    return count;
}

// Only pointers into the text are kept, so the text must outlive the reader.
JsonReader::JsonReader(std::string_view text, Mode mode, std::size_t max_values)
    : mode_(mode),
      max_values_(max_values),
      begin_(text.data()),
      p_(text.data()),
      end_(text.data() + text.size()) {}

// The limit is stored as an absolute reading of values_: with 10 counted so far and most = 5,
// part_end_ is 15 and the sixteenth fails. Only one part is tracked, so a second call replaces the
// first instead of nesting in it.
void JsonReader::begin_part(std::size_t most, std::string where) {
    part_end_ = values_ + most;
    part_most_ = most;
    part_where_ = std::move(where);
}

// Only the part's limit is lifted. What was counted inside the part stays in values_ and still
// weighs on the document's limit.
void JsonReader::end_part() { part_end_ = SIZE_MAX; }

// Runs before the name or value is parsed, so an oversized document is stopped before the memory
// for that item is spent. Containers are counted here by value() or by the open calls, and not
// again in parse_object or parse_array.
void JsonReader::count_value() {
    ++values_;
    if (values_ <= max_values_ && values_ <= part_end_) return;
    // When both limits are passed at once the part is the one reported, because its message is the
    // more precise.
    const bool in_part = values_ > part_end_;
    const std::size_t most = in_part ? part_most_ : max_values_;
    const std::string where = in_part ? part_where_ : std::string();
    throw JsonValueLimitError(most, where,
                              "more than " + std::to_string(most) + " names and values" +
                                  (where.empty() ? std::string() : " in " + where) + " at offset " +
                                  std::to_string(p_ - begin_));
}

// The '\0' at the end equals none of the characters the callers compare with, so they need no end
// check of their own. The character itself is not consumed.
char JsonReader::peek() {
    skip_space();
    return p_ == end_ ? '\0' : *p_;
}

void JsonReader::open_object(std::size_t depth) {
    check_depth(depth);
    if (peek() != '{') fail("expected an object");
    count_value();
    ++p_;
    // False marks a container from which nothing was read yet: it may close at once, and its first
    // item must come without a comma.
    started_.push_back(false);
}

void JsonReader::open_array(std::size_t depth) {
    check_depth(depth);
    if (peek() != '[') fail("expected an array");
    count_value();
    ++p_;
    started_.push_back(false);
}

// Valid only between open_object and the call that returns false, since it uses the top of
// started_. The caller must read the member's value before calling again, or the next character
// will not be the ',' or '}' expected here. Repeated names are not merged as parse_object does;
// the caller sees each one.
bool JsonReader::next_member(std::string& key) {
    const char c = peek();
    if (!started_.back()) {
        if (c == '}') {
            ++p_;
            started_.pop_back();
            return false;
        }
    } else if (c == ',') {
        ++p_;
    } else if (c == '}') {
        ++p_;
        started_.pop_back();
        return false;
    } else {
        fail("expected ',' or '}'");
    }
    started_.back() = true;
    // Also what refuses a trailing comma: in {"a":1,} the comma was consumed above, and '}' is no
    // member name.
    if (peek() != '"') fail("expected a member name");
    count_value();
    parse_string_into(key);
    if (peek() != ':') fail("expected ':'");
    ++p_;
    // value() does not skip leading white space, so the cursor is put on the value's first
    // character here.
    skip_space();
    return true;
}

bool JsonReader::next_element() {
    const char c = peek();
    if (!started_.back()) {
        if (c == ']') {
            ++p_;
            started_.pop_back();
            return false;
        }
    } else if (c == ',') {
        ++p_;
    } else if (c == ']') {
        ++p_;
        started_.pop_back();
        return false;
    } else {
        fail("expected ',' or ']'");
    }
    // After a comma a ']' is not looked for, so [1,] still returns true here; reading the element
    // then fails on the bracket.
    started_.back() = true;
    skip_space();
    return true;
}

void JsonReader::finish() {
    skip_space();
    if (p_ != end_) fail("extra data after the document");
}

Json JsonReader::document() {
    skip_space();
    // Depth 0 means outside any container; value() adds one, so the outermost container is level
    // 1.
    Json doc = value(0);
    finish();
    return doc;
}

// The offset is in bytes and shows where the cursor stands, which can be just past the offending
// character, as after a bad escape.
void JsonReader::fail(const std::string& why) const {
    throw JsonError(why + " at offset " + std::to_string(p_ - begin_));
}

void JsonReader::skip_space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
}

void JsonReader::expect_word(const char* word, std::size_t len) {
    // The length is tested first so that memcmp cannot read beyond the text. What follows the word
    // is not checked: "truex" passes here and fails when the caller finds 'x' in place of a
    // separator or the end.
    if (static_cast<std::size_t>(end_ - p_) < len || std::memcmp(p_, word, len) != 0) {
        fail("invalid literal");
    }
    p_ += len;
}

// Expects the cursor on the value's first character, with white space already skipped, and leaves
// it just after the value.
Json JsonReader::value(std::size_t depth) {
    if (p_ == end_) fail("unexpected end of text");
    count_value();
    switch (*p_) {
        case '{':
            return parse_object(depth + 1);
        case '[':
            return parse_array(depth + 1);
        case '"':
            return Json(parse_string());
        case 't':
            expect_word("true", 4);
            return Json(true);
        case 'f':
            expect_word("false", 5);
            return Json(false);
        case 'n':
            expect_word("null", 4);
            return Json(nullptr);
        case 'N':
            if (mode_ != Mode::Python) fail("unexpected character");
            expect_word("NaN", 3);
            return Json(std::numeric_limits<double>::quiet_NaN());
        case 'I':
            if (mode_ != Mode::Python) fail("unexpected character");
            expect_word("Infinity", 8);
            return Json(std::numeric_limits<double>::infinity());
        default:
            // Looks one character ahead, because "-" also starts ordinary numbers; anything but an
            // 'I' after it goes on to parse_number.
            if (mode_ == Mode::Python && *p_ == '-' && end_ - p_ > 1 && p_[1] == 'I') {
                ++p_;
                expect_word("Infinity", 8);
                return Json(-std::numeric_limits<double>::infinity());
            }
            if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) return parse_number();
            fail("unexpected character");
    }
}

// Bounds the recursion between value() and the container parsers, and with it the call stack: 512
// levels pass, the 513th throws.
void JsonReader::check_depth(std::size_t depth) const {
    if (depth > JSON_MAX_DEPTH) {
        throw JsonError("nesting deeper than " + std::to_string(JSON_MAX_DEPTH) + " levels");
    }
}

// Collects the members in a scratch vector and moves them into the object once their number is
// known. The cursor is on '{' at entry and past the matching '}' on return.
Json JsonReader::parse_object(std::size_t depth) {
    check_depth(depth);
    ++p_;
    if (member_scratch_.size() <= depth) member_scratch_.resize(depth + 1);
    // The vector is moved out, not referenced, because a nested object may resize member_scratch_
    // and would leave a reference dangling. It goes back at the end so that the next object at
    // this depth reuses its storage.
    auto members = std::move(member_scratch_[depth]);
    members.clear();
    // Small objects are searched for repeated names by a plain scan. Once 16 members are held, the
    // next name builds this index, so that large objects do not take quadratic time. It stores
    // positions, which stay valid when the vector grows.
    std::unique_ptr<std::unordered_map<std::string, std::size_t>> index;
    skip_space();
    if (p_ != end_ && *p_ == '}') {
        ++p_;
    } else {
        for (;;) {
            skip_space();
            if (p_ == end_ || *p_ != '"') fail("expected a member name");
            // Repeated names count each time they are read: {"a":1,"a":2} costs 5 here, while
            // json_value_count of the result gives 3.
            count_value();
            std::string key = parse_string();
            skip_space();
            if (p_ == end_ || *p_ != ':') fail("expected ':'");
            ++p_;
            skip_space();
            Json item = value(depth);
            // A repeated key keeps its first position and takes the new value (a dict).
            if (!index && members.size() >= 16) {
                index = std::make_unique<std::unordered_map<std::string, std::size_t>>();
                for (std::size_t i = 0; i < members.size(); ++i) {
                    index->emplace(members[i].first, i);
                }
            }
            bool replaced = false;
            if (index) {
                const auto it = index->find(key);
                if (it != index->end()) {
                    members[it->second].second = std::move(item);
                    replaced = true;
                } else {
                    // members.size() is the position the new member takes when it is appended
                    // below. The key is copied here, before that append moves it away.
                    index->emplace(key, members.size());
                }
            } else {
                for (auto& member : members) {
                    if (member.first == key) {
                        member.second = std::move(item);
                        replaced = true;
                        break;
                    }
                }
            }
            if (!replaced) members.emplace_back(std::move(key), std::move(item));
            skip_space();
            if (p_ == end_) fail("unexpected end of text");
            if (*p_ == ',') {
                ++p_;
                continue;
            }
            if (*p_ == '}') {
                ++p_;
                break;
            }
            fail("expected ',' or '}'");
        }
    }
    Json obj(Json::value_t::object);
    // ordered_json keeps its members in a vector-based map whose own emplace searches for the key
    // each time. The names are already unique, so appending through the vector base skips that
    // search.
    auto& items = static_cast<ObjectItems&>(obj.get_ref<Json::object_t&>());
    items.reserve(members.size());
    for (auto& [k, v] : members) items.emplace_back(std::move(k), std::move(v));
    members.clear();
    member_scratch_[depth] = std::move(members);
    return obj;
}

Json JsonReader::parse_array(std::size_t depth) {
    check_depth(depth);
    ++p_;
    Json arr(Json::value_t::array);
    skip_space();
    // An empty array returns before any scratch storage is touched.
    if (p_ != end_ && *p_ == ']') {
        ++p_;
        return arr;
    }
    if (element_scratch_.size() <= depth) element_scratch_.resize(depth + 1);
    // Moved out for the same reason as in parse_object: a nested array may resize
    // element_scratch_.
    auto elements = std::move(element_scratch_[depth]);
    elements.clear();
    for (;;) {
        skip_space();
        elements.push_back(value(depth));
        skip_space();
        if (p_ == end_) fail("unexpected end of text");
        if (*p_ == ',') {
            ++p_;
            continue;
        }
        if (*p_ == ']') {
            ++p_;
            break;
        }
        fail("expected ',' or ']'");
    }
    auto& target = arr.get_ref<Json::array_t&>();
    // The exact size is reserved, so the finished array carries no spare capacity from growing;
    // that stays with the scratch vector.
    target.reserve(elements.size());
    for (auto& e : elements) target.push_back(std::move(e));
    elements.clear();
    element_scratch_[depth] = std::move(elements);
    return arr;
}

unsigned JsonReader::hex4() {
    if (end_ - p_ < 4) fail("truncated \\u escape");
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
        const char c = *p_++;
        v <<= 4;
        if (c >= '0' && c <= '9') {
            v |= static_cast<unsigned>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            v |= static_cast<unsigned>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            v |= static_cast<unsigned>(c - 'A' + 10);
        } else {
            fail("invalid \\u escape");
        }
    }
    return v;
}

// Length of the valid UTF-8 sequence at p (lead byte >= 0x80), or 0.
std::size_t JsonReader::utf8_sequence(const char* p) const {
    const auto b0 = static_cast<unsigned char>(p[0]);
    const auto left = static_cast<std::size_t>(end_ - p);
    // Checks the bounds as well, so a sequence cut off by the end of the text counts as invalid.
    auto cont = [&](std::size_t i) {
        return i < left && (static_cast<unsigned char>(p[i]) & 0xC0) == 0x80;
    };
    const auto b1 = left > 1 ? static_cast<unsigned char>(p[1]) : 0;
    // The lead bytes 0xC0 and 0xC1 could only begin overlong forms. They fall through to the final
    // 0, as do stray continuation bytes and those above 0xF4.
    if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        if (!cont(1) || !cont(2)) return 0;
        if (b0 == 0xE0 && b1 < 0xA0) return 0;  // overlong
        if (b0 == 0xED && b1 > 0x9F) return 0;  // surrogate
        return 3;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        if (!cont(1) || !cont(2) || !cont(3)) return 0;
        if (b0 == 0xF0 && b1 < 0x90) return 0;  // overlong
        if (b0 == 0xF4 && b1 > 0x8F) return 0;  // beyond U+10FFFF
        return 4;
    }
    return 0;
}

std::string JsonReader::parse_string() {
    std::string out;
    parse_string_into(out);
    return out;
}

// Copies plain ASCII in whole runs and stops only at a quote, a backslash, a control character or
// a byte from 0x80 up. The cursor must be on the opening quote; it ends past the closing one.
void JsonReader::parse_string_into(std::string& out) {
    ++p_;  // opening quote
    out.clear();
    for (;;) {
        const char* run = p_;
        while (p_ != end_) {
            const auto c = static_cast<unsigned char>(*p_);
            if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
            ++p_;
        }
        out.append(run, p_);
        if (p_ == end_) fail("unterminated string");
        const auto c = static_cast<unsigned char>(*p_);
        if (c == '"') {
            ++p_;
            return;
        }
        if (c < 0x20) fail("control character in string");
        if (c >= 0x80) {
            const std::size_t n = utf8_sequence(p_);
            if (n == 0) fail("invalid UTF-8");
            out.append(p_, n);
            p_ += n;
            continue;
        }
        // backslash
        ++p_;
        if (p_ == end_) fail("unterminated string");
        const char e = *p_++;
        switch (e) {
            case '"':
                out += '"';
                break;
            case '\\':
                out += '\\';
                break;
            case '/':
                out += '/';
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u': {
                char32_t cp = hex4();
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') {
                        fail("lone surrogate escape");
                    }
                    p_ += 2;
                    const char32_t low = hex4();
                    if (low < 0xDC00 || low > 0xDFFF) fail("lone surrogate escape");
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                    fail("lone surrogate escape");
                }
                append_utf8(out, cp);
                break;
            }
            default:
                fail("invalid escape");
        }
    }
}

// Checks the JSON grammar by hand first, and only then converts the text it has delimited.
Json JsonReader::parse_number() {
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_) fail("invalid number");
    // A leading zero ends the integer part, so in "012" the number is 0 and the caller fails on
    // the '1' left behind.
    if (*p_ == '0') {
        ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
        while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    } else {
        fail("invalid number");
    }
    const char* int_end = p_;
    bool is_float = false;
    if (p_ != end_ && *p_ == '.') {
        is_float = true;
        ++p_;
        if (p_ == end_ || *p_ < '0' || *p_ > '9') fail("invalid number");
        while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
        is_float = true;
        ++p_;
        if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
        if (p_ == end_ || *p_ < '0' || *p_ > '9') fail("invalid number");
        while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (!is_float) {
        const char* digits = negative ? start + 1 : start;
        std::uint64_t u = 0;
        const auto r = std::from_chars(digits, int_end, u);
        if (r.ec == std::errc() && r.ptr == int_end) {
            // Non-negative integers are stored unsigned and negative ones signed. "-0" becomes the
            // integer 0, without its sign.
            if (!negative) return Json(u);
            if (u <= static_cast<std::uint64_t>(INT64_MAX)) {
                return Json(-static_cast<std::int64_t>(u));
            }
            // The magnitude of INT64_MIN is one more than INT64_MAX, so it cannot be made by
            // negating an int64_t.
            if (u == static_cast<std::uint64_t>(INT64_MAX) + 1) return Json(INT64_MIN);
        }
        if (mode_ == Mode::Python) {
            if (static_cast<std::size_t>(int_end - digits) > PYTHON_INT_MAX_STR_DIGITS) {
                fail("integer with more than 4300 digits");
            }
            return big_int(std::string_view(start, static_cast<std::size_t>(int_end - start)));
        }
        // Beyond 64 bits an integer is kept as the nearest float.
    }
    // Reached by fractions and exponents, and in strict mode by integers too wide for 64 bits:
    // 18446744073709551616 is kept as about 1.8446744073709552e19.
    double d = 0.0;
    const auto r = std::from_chars(start, p_, d);
    if (r.ec == std::errc::result_out_of_range) {
        // Too small for a double reads as zero; too large is refused.
        const char* mantissa = negative ? start + 1 : start;
        // from_chars does not say on which side the number was out of range, so the decimal
        // position of its first non-zero digit is worked out. 123e400 gives 3 + 400, too large;
        // 0.001e-400 gives -2 - 400, too small. Only the sign of the sum matters, as such numbers
        // lie far from 1.
        long long magnitude = 0;
        const char* q = mantissa;
        while (q != p_ && *q == '0') ++q;
        if (q != p_ && *q == '.') {
            ++q;
            while (q != p_ && *q == '0') {
                ++q;
                --magnitude;
            }
        } else {
            while (q != p_ && *q >= '0' && *q <= '9') {
                ++q;
                ++magnitude;
            }
        }
        const char* e = static_cast<const char*>(std::memchr(start, 'e', p_ - start));
        if (!e) e = static_cast<const char*>(std::memchr(start, 'E', p_ - start));
        long long exponent = 0;
        if (e) {
            const char* digits_begin = e + 1;
            const bool exp_negative = *digits_begin == '-';
            if (*digits_begin == '+' || *digits_begin == '-') ++digits_begin;
            if (p_ - digits_begin > 12) {
                exponent = 1000000000000LL;
            } else {
                std::from_chars(digits_begin, p_, exponent);
            }
            if (exp_negative) exponent = -exponent;
        }
        if (magnitude + exponent > 0) {
            if (mode_ != Mode::Python) fail("number out of range");
            return Json(negative ? -std::numeric_limits<double>::infinity()
                                 : std::numeric_limits<double>::infinity());
        }
        // The sign survives: -1e-400 reads as -0.0.
        d = negative ? -0.0 : 0.0;
    } else if (r.ec != std::errc() || r.ptr != p_ || !std::isfinite(d)) {
        fail("number out of range");
    }
    return Json(d);
}

}  // namespace orvs::py
