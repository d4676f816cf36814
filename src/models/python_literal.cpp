/*
 * Parses the printed form of a Python literal by recursive descent and rebuilds its text as
 * Python's repr prints it, without keeping a tree of values. The entry point at the end hands the
 * source to a reader whose methods share one cursor and call back into the value dispatcher for
 * nested items. A method returns nothing when it meets syntax it does not take, and its callers
 * pass that straight up, so one bad item fails the whole literal. Containers keep only the
 * finished text of their items, while a string stays decoded until a container or the final result
 * needs its quoted form.
 */
#include "models/python_literal.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include "models/pytext.hpp"

namespace orvs {

namespace {

// Besides scanning words, this test catches a number that runs into a letter or underscore, as in
// 12ab, which is refused.
bool is_name_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The meaning of text depends on kind, so code that needs the printed form must go through repr_of
// rather than read text directly.
struct LiteralValue {
    enum class Kind { Text, Bytes, Number, Constant, Tuple, List, Dict };
    Kind kind = Kind::Constant;
    std::string text;  // the text of Text; the repr of the other kinds
    // False for lists, dicts and tuples that contain one of them, as in (1, [2]). It decides
    // whether the value may be a dict key.
    bool hashable = true;
};

// Gives -1 for every other character, including the '\0' that peek returns past the end, so a
// cut-off escape fails the digit test without a separate length check.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One reader serves one literal. It holds a view, so the source must outlive it, and after a
// failed read the cursor stays where the failure was found.
class LiteralReader {
public:
    explicit LiteralReader(std::string_view source) : s_(source) {}

    std::optional<LiteralValue> read_all() {
        auto value = read_value(0);
        if (!value) return std::nullopt;
        skip_space(0);
        // Anything left after the first complete value fails the read, so a valid beginning is not
        // enough.
        if (pos_ != s_.size()) return std::nullopt;
        return value;
    }

private:
    // Bounds the recursion on nested input: a value may sit inside at most 100 brackets.
    static constexpr int MAX_DEPTH = 100;

    bool at_end() const { return pos_ >= s_.size(); }
    // Reading past the end gives '\0' instead of touching memory outside the view, so callers may
    // look ahead without checking the length first.
    char peek(std::size_t ahead = 0) const {
        return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : '\0';
    }

    // Blanks, and inside brackets also line breaks and comments.
    void skip_space(int bracket_depth) {
        while (!at_end()) {
            const char c = s_[pos_];
            if (c == ' ' || c == '\t' || c == '\f') {
                ++pos_;
            } else if (c == '\\' && (peek(1) == '\n' || (peek(1) == '\r' && peek(2) == '\n'))) {
                // A backslash joins two lines at every depth; the step is two characters for a
                // backslash and line feed, three when a carriage return stands between them.
                pos_ += peek(1) == '\n' ? 2 : 3;
            } else if (bracket_depth > 0 && (c == '\n' || c == '\r')) {
                ++pos_;
            } else if (c == '#') {
                while (!at_end() && s_[pos_] != '\n') ++pos_;
                // Outside brackets the scan stops at the line feed that ends the comment, which is
                // not blank there. Inside brackets the loop goes on and takes the line break too.
                if (bracket_depth == 0) return;
            } else {
                return;
            }
        }
    }

    // Picks the reading method from the first character. The depth is the number of open brackets
    // around the value; it limits the recursion and also tells skip_space whether line breaks
    // count as blanks.
    std::optional<LiteralValue> read_value(int depth) {
        if (depth > MAX_DEPTH) return std::nullopt;
        skip_space(depth);
        if (at_end()) return std::nullopt;
        const char c = s_[pos_];
        if (c == '(') return read_sequence(depth, ')', LiteralValue::Kind::Tuple);
        if (c == '[') return read_sequence(depth, ']', LiteralValue::Kind::List);
        if (c == '{') return read_dict(depth);
        if (c == '-' || c == '+') {
            ++pos_;
            skip_space(depth);
            // Only a bare number may follow a sign: "- 5" gives "-5" and "+5" gives "5", but "--5"
            // and "-(5)" fail because read_number finds no digit at the cursor.
            auto number = read_number();
            if (!number) return std::nullopt;
            if (c == '-') number->text = negate_number_repr(number->text);
            return number;
        }
        if (is_digit(c) || (c == '.' && is_digit(peek(1)))) return read_number();
        if (c == '\'' || c == '"' || std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
            return read_name_or_strings(depth);
        }
        return std::nullopt;
    }

    // Reads items up to the closing bracket and prints them again with uniform spacing: "( 1 ,'a'
    // )" becomes "(1, 'a')". The blanks are skipped at depth + 1 because they lie inside this
    // bracket.
    std::optional<LiteralValue> read_sequence(int depth, char close, LiteralValue::Kind kind) {
        ++pos_;  // opening bracket
        std::vector<LiteralValue> items;
        bool trailing_comma = false;
        while (true) {
            skip_space(depth + 1);
            if (at_end()) return std::nullopt;
            if (s_[pos_] == close) {
                ++pos_;
                break;
            }
            auto item = read_value(depth + 1);
            if (!item) return std::nullopt;
            items.push_back(std::move(*item));
            skip_space(depth + 1);
            if (at_end()) return std::nullopt;
            if (s_[pos_] == ',') {
                ++pos_;
                // Remembered because the comma, not the parentheses, makes a one-item tuple: "(1)"
                // is the number 1, while "(1,)" is a tuple.
                trailing_comma = true;
                continue;
            }
            trailing_comma = false;
            // Without a comma only the closing bracket may follow an item; the next turn of the
            // loop then consumes it.
            if (s_[pos_] != close) return std::nullopt;
        }
        if (kind == LiteralValue::Kind::Tuple && items.size() == 1 && !trailing_comma) {
            return std::move(items[0]);  // parentheses around one value
        }
        LiteralValue value;
        value.kind = kind;
        const bool tuple = kind == LiteralValue::Kind::Tuple;
        value.text = tuple ? "(" : "[";
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (i > 0) value.text += ", ";
            value.text += repr_of(items[i]);
            if (!items[i].hashable) value.hashable = false;
        }
        // The lone item needs its comma in the output as well, or "(1,)" would print as a
        // parenthesised value.
        if (tuple && items.size() == 1) value.text += ",";
        value.text += tuple ? ")" : "]";
        if (!tuple) value.hashable = false;
        return value;
    }

    // Entries are kept as printed key and value in a vector, so they come out in the order in
    // which they were first read.
    std::optional<LiteralValue> read_dict(int depth) {
        ++pos_;
        std::vector<std::pair<std::string, std::string>> entries;
        while (true) {
            skip_space(depth + 1);
            if (at_end()) return std::nullopt;
            if (s_[pos_] == '}') {
                ++pos_;
                break;
            }
            auto key = read_value(depth + 1);
            if (!key) return std::nullopt;
            skip_space(depth + 1);
            // A set display ({1, 2}) prints in hash order: not read back.
            if (at_end() || s_[pos_] != ':' || !key->hashable) return std::nullopt;
            ++pos_;
            auto item = read_value(depth + 1);
            if (!item) return std::nullopt;
            // Keys are compared by their repr, so the quote style in the source does not matter. A
            // repeated key keeps its first place and takes the last value: {'a': 1, 'b': 2, "a":
            // 3} prints as {'a': 3, 'b': 2}.
            const std::string key_repr = repr_of(*key);
            auto same = std::find_if(entries.begin(), entries.end(),
                                     [&](const auto& e) { return e.first == key_repr; });
            if (same != entries.end()) {
                same->second = repr_of(*item);
            } else {
                entries.emplace_back(key_repr, repr_of(*item));
            }
            skip_space(depth + 1);
            if (at_end()) return std::nullopt;
            if (s_[pos_] == ',') {
                ++pos_;
                continue;
            }
            if (s_[pos_] != '}') return std::nullopt;
        }
        LiteralValue value;
        value.kind = LiteralValue::Kind::Dict;
        value.hashable = false;
        value.text = "{";
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (i > 0) value.text += ", ";
            value.text += entries[i].first + ": " + entries[i].second;
        }
        value.text += "}";
        return value;
    }

    static std::string repr_of(const LiteralValue& value) {
        return value.kind == LiteralValue::Kind::Text ? py::repr_str(value.text) : value.text;
    }

    // The integer zero has no sign, so "-0" prints as "0", but a float zero keeps it and "-0.0"
    // stays "-0.0".
    static std::string negate_number_repr(const std::string& repr) {
        if (repr == "0") return repr;
        if (!repr.empty() && repr[0] == '-') return repr.substr(1);
        if (repr == "nan") return repr;
        return "-" + repr;
    }

    // Expects the cursor after any sign. It collects the digits without underscores, then prints a
    // based integer in decimal, a float through float_repr, or a decimal integer as its own
    // digits.
    std::optional<LiteralValue> read_number() {
        const std::size_t start = pos_;
        std::string digits;  // without underscores
        auto take_digits = [&](auto accept) {
            bool any = false;
            while (!at_end()) {
                const char c = s_[pos_];
                if (accept(c)) {
                    digits.push_back(c);
                    any = true;
                    ++pos_;
                } else if (c == '_' && any && pos_ + 1 < s_.size() && accept(s_[pos_ + 1])) {
                    // An underscore is dropped only between two accepted digits: "1_000" collects
                    // 1000, while "1__0" stops at the first underscore and is refused by the
                    // name-character test below.
                    ++pos_;
                } else {
                    break;
                }
            }
            return any;
        };
        LiteralValue value;
        value.kind = LiteralValue::Kind::Number;
        if (peek() == '0' && (peek(1) == 'x' || peek(1) == 'X' || peek(1) == 'o' ||
                              peek(1) == 'O' || peek(1) == 'b' || peek(1) == 'B')) {
            const char base_char = static_cast<char>(std::tolower(peek(1)));
            const int base = base_char == 'x' ? 16 : base_char == 'o' ? 8 : 2;
            pos_ += 2;
            // Python also allows one underscore straight after the base prefix, as in 0x_ff.
            if (peek() == '_') ++pos_;
            if (!take_digits([base](char c) { return hex_value(c) >= 0 && hex_value(c) < base; })) {
                return std::nullopt;
            }
            // Catches digits too large for the base: 0b12 stops after the 1, and the 2 left behind
            // fails the literal.
            if (is_name_char(peek())) return std::nullopt;
            unsigned long long n = 0;
            for (char c : digits) {
                const unsigned long long d = static_cast<unsigned long long>(hex_value(c));
                // Tests for overflow before multiplying, since unsigned arithmetic would wrap
                // silently. Sixteen hex digits f still fit in 64 bits; a seventeenth is refused.
                if (n > (std::numeric_limits<unsigned long long>::max() - d) / base) {
                    return std::nullopt;
                }
                n = n * base + d;
            }
            value.text = std::to_string(n);
            return value;
        }
        const bool int_part = take_digits(is_digit);
        bool is_float = false;
        if (peek() == '.') {
            is_float = true;
            digits.push_back('.');
            ++pos_;
            take_digits(is_digit);
        }
        // Refuses a lone "." and the case where no digit was found at all, while ".5" and "5."
        // pass.
        if (!int_part && digits.size() <= 1) return std::nullopt;
        if (peek() == 'e' || peek() == 'E') {
            // An "e" without digits after it is not an exponent, so cursor and digits go back to
            // where they were. The "e" then fails the name-character test that follows.
            std::size_t save = pos_;
            std::string save_digits = digits;
            digits.push_back('e');
            ++pos_;
            if (peek() == '+' || peek() == '-') {
                digits.push_back(peek());
                ++pos_;
            }
            if (take_digits(is_digit)) {
                is_float = true;
            } else {
                pos_ = save;
                digits = save_digits;
            }
        }
        // Imaginary numbers such as 2j are refused here, together with any letter, digit or
        // underscore stuck to the number.
        if (peek() == 'j' || peek() == 'J' || is_name_char(peek())) return std::nullopt;
        if (is_float) {
            errno = 0;
            // The float is printed from its value, not its spelling, so "1.50" gives "1.5" and a
            // magnitude beyond double's range gives "inf".
            const double d = std::strtod(digits.c_str(), nullptr);
            value.text = py::float_repr(d);
            return value;
        }
        // Decimal integers: "0", "00" are fine, other leading zeros are a syntax error.
        const std::size_t first = digits.find_first_not_of('0');
        // Finding no other digit than 0 means the integer is zero, however many zeros were
        // written. A first non-zero digit further along, as in 007, is refused; 01.5 never gets
        // here because floats returned earlier.
        if (first == std::string::npos) {
            value.text = "0";
        } else if (first > 0) {
            (void)start;
            return std::nullopt;
        } else {
            // The digits are kept as text, so a decimal integer may be of any length, unlike the
            // based ones above.
            value.text = digits;
        }
        return value;
    }

    // Handles the three constant names and strings, because a leading letter may be either a name
    // or a string prefix; only a quote right after the word tells them apart. Adjacent strings are
    // joined as in Python: 'a' "b" gives ab.
    std::optional<LiteralValue> read_name_or_strings(int depth) {
        std::optional<LiteralValue> joined;
        while (true) {
            const std::size_t start = pos_;
            std::size_t i = pos_;
            while (i < s_.size() && is_name_char(s_[i])) ++i;
            const std::string_view word = s_.substr(start, i - start);
            const bool quote_follows = i < s_.size() && (s_[i] == '\'' || s_[i] == '"');
            if (!quote_follows) {
                if (joined) {
                    pos_ = start;
                    return joined;
                }
                pos_ = i;
                if (word == "None" || word == "True" || word == "False") {
                    LiteralValue v;
                    v.kind = LiteralValue::Kind::Constant;
                    v.text = std::string(word);
                    return v;
                }
                return std::nullopt;
            }
            std::string prefix;
            for (char c : word) prefix.push_back(static_cast<char>(std::tolower(c)));
            // Lower-casing and sorting leave one spelling to compare: rb, bR and Br all become
            // "br". Others, such as f, are refused.
            std::sort(prefix.begin(), prefix.end());
            if (!(prefix.empty() || prefix == "u" || prefix == "r" || prefix == "b" ||
                  prefix == "br")) {
                return std::nullopt;
            }
            pos_ = i;
            const bool raw = prefix.find('r') != std::string::npos;
            const bool bytes = prefix.find('b') != std::string::npos;
            auto piece = read_string_body(raw, bytes);
            if (!piece) return std::nullopt;
            if (!joined) {
                joined = LiteralValue{};
                joined->kind = bytes ? LiteralValue::Kind::Bytes : LiteralValue::Kind::Text;
            } else if ((joined->kind == LiteralValue::Kind::Bytes) != bytes) {
                return std::nullopt;  // text and bytes do not concatenate
            }
            joined->text += *piece;
            skip_space(depth);
            if (at_end() || !(is_name_char(s_[pos_]) || s_[pos_] == '\'' || s_[pos_] == '"')) break;
        }
        if (joined && joined->kind == LiteralValue::Kind::Bytes) {
            // The quoted form is made once, after all pieces are joined, because the choice of
            // quote depends on the whole value and each piece would otherwise bring its own b
            // prefix.
            joined->text = py::repr_bytes(joined->text);
        }
        return joined;
    }

    // The body of one string literal after its prefix; pos_ is at the opening quote.
    std::optional<std::string> read_string_body(bool raw, bool bytes) {
        const char quote = s_[pos_];
        // Two quotes followed by something else are an empty string, so the triple form needs all
        // three.
        const bool triple = peek(1) == quote && peek(2) == quote;
        pos_ += triple ? 3 : 1;
        std::string out;
        while (true) {
            if (at_end()) return std::nullopt;
            const char c = s_[pos_];
            if (c == quote) {
                if (!triple) {
                    ++pos_;
                    return out;
                }
                if (peek(1) == quote && peek(2) == quote) {
                    pos_ += 3;
                    return out;
                }
                // Inside triple quotes, a quote that does not begin a closing run of three is
                // ordinary text.
                out.push_back(c);
                ++pos_;
                continue;
            }
            if ((c == '\n' || c == '\r') && !triple) return std::nullopt;
            if (bytes && static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
            if (c != '\\') {
                out.push_back(c);
                ++pos_;
                continue;
            }
            if (pos_ + 1 >= s_.size()) return std::nullopt;
            const char e = s_[pos_ + 1];
            if (raw) {
                // A raw string keeps the backslash and the character after it, yet that character
                // cannot close the string: r'\'' holds a backslash and a quote.
                out.push_back('\\');
                out.push_back(e);
                pos_ += 2;
                continue;
            }
            pos_ += 2;
            switch (e) {
                case '\n':
                    // A backslash at the end of a line adds nothing to the text, so the string
                    // continues on the next line.
                    break;
                case '\\':
                    out.push_back('\\');
                    break;
                case '\'':
                    out.push_back('\'');
                    break;
                case '"':
                    out.push_back('"');
                    break;
                case 'a':
                    out.push_back('\a');
                    break;
                case 'b':
                    out.push_back('\b');
                    break;
                case 'f':
                    out.push_back('\f');
                    break;
                case 'n':
                    out.push_back('\n');
                    break;
                case 'r':
                    out.push_back('\r');
                    break;
                case 't':
                    out.push_back('\t');
                    break;
                case 'v':
                    out.push_back('\v');
                    break;
                case 'x': {
                    const int hi = hex_value(peek());
                    const int lo = hex_value(peek(1));
                    if (hi < 0 || lo < 0) return std::nullopt;
                    pos_ += 2;
                    const int v = hi * 16 + lo;
                    // The same escape is one byte in a bytes literal but a code point in a text:
                    // \xe9 gives the byte E9 or the two UTF-8 bytes C3 A9.
                    if (bytes) {
                        out.push_back(static_cast<char>(v));
                    } else {
                        py::append_utf8(out, static_cast<char32_t>(v));
                    }
                    break;
                }
                case 'u':
                case 'U': {
                    if (bytes) {
                        out.push_back('\\');
                        out.push_back(e);
                        break;
                    }
                    const int n = e == 'u' ? 4 : 8;
                    char32_t cp = 0;
                    for (int k = 0; k < n; ++k) {
                        const int d = hex_value(peek());
                        if (d < 0) return std::nullopt;
                        // Eight hex digits fill the 32 bits exactly, so nothing is lost before the
                        // range test.
                        cp = cp * 16 + static_cast<char32_t>(d);
                        ++pos_;
                    }
                    // Surrogates and values beyond Unicode do not make a valid UTF-8 text here.
                    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
                    py::append_utf8(out, cp);
                    break;
                }
                case 'N':
                    return std::nullopt;  // named characters are not read back
                default:
                    if (e >= '0' && e <= '7') {
                        int v = e - '0';
                        // The first digit is already consumed, so at most two more are taken: \101
                        // is 1*64 + 0*8 + 1 = 65, the letter A.
                        for (int k = 0; k < 2 && peek() >= '0' && peek() <= '7'; ++k) {
                            v = v * 8 + (peek() - '0');
                            ++pos_;
                        }
                        if (bytes) {
                            // Three octal digits reach 511, so a bytes literal keeps the low eight
                            // bits: \777 gives FF. A text takes the full value as a code point.
                            out.push_back(static_cast<char>(v & 0xFF));
                        } else {
                            py::append_utf8(out, static_cast<char32_t>(v));
                        }
                    } else {
                        // An unknown escape keeps its backslash, as Python does: '\d' is two
                        // characters.
                        out.push_back('\\');
                        out.push_back(e);
                    }
            }
        }
    }

    std::string_view s_;
    std::size_t pos_ = 0;
};

}  // namespace

// For a text the two results differ: the source 'a\tb' gives the characters with a real tab first
// and the quoted, escaped form second.
std::optional<std::pair<std::string, std::string>> read_text_or_tuple_literal(
    std::string_view literal) {
    // literal_eval drops leading blanks and tabs.
    const std::size_t first = literal.find_first_not_of(" \t");
    if (first == std::string_view::npos) return std::nullopt;
    auto value = LiteralReader(literal.substr(first)).read_all();
    if (!value) return std::nullopt;
    if (value->kind == LiteralValue::Kind::Text) {
        return std::make_pair(value->text, py::repr_str(value->text));
    }
    // Python's str and repr of a tuple are the same text, so it is given twice. Numbers,
    // constants, bytes, lists and dicts are read fully but still give nothing.
    if (value->kind == LiteralValue::Kind::Tuple) return std::make_pair(value->text, value->text);
    return std::nullopt;
}

}  // namespace orvs
