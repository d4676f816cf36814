/*
 * Text and value helpers that reproduce Python's string, repr and comparison rules over UTF-8
 * strings and Json values. Functions that need characters rather than bytes walk the text with
 * next_code_point, which moves forward even on broken input, so their loops end. Case folding,
 * lowering and normalization take a plain path for ASCII and otherwise go through icu_transform,
 * which converts to UTF-16 and back. str and repr call each other to print nested values, relying
 * on repr_str, float_repr and append_int for the leaves. The functions share no mutable state, so
 * calls may come in any order.
 */
#include "models/pytext.hpp"

#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

namespace orvs::py {
namespace {

constexpr char32_t REPLACEMENT = 0xFFFD;

// Decodes one code point at s[i], advancing i; an invalid sequence yields U+FFFD for one byte.
char32_t next_code_point(std::string_view s, std::size_t& i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    // min is the smallest code point that needs this many bytes; it lets the check after the loop
    // reject overlong forms.
    int len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2;
        cp = b0 & 0x1F;
        min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3;
        cp = b0 & 0x0F;
        min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4;
        cp = b0 & 0x07;
        min = 0x10000;
    } else {
        // A stray continuation byte (0x80 to 0xBF) or a byte from 0xF8 up cannot start a sequence.
        ++i;
        return REPLACEMENT;
    }
    // The sequence is cut off by the end of the text. Only the lead byte is consumed, so the bytes
    // after it are decoded again on their own.
    if (i + len > s.size()) {
        ++i;
        return REPLACEMENT;
    }
    // Each continuation byte adds six bits. On a mismatch i moves past the lead byte only: in E2
    // 28 the 28 is still read as "(".
    for (int k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) {
            ++i;
            return REPLACEMENT;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    // Overlong forms, values past U+10FFFF and surrogates are refused though their bits fit the
    // pattern: C0 80 gives cp 0, below min 0x80.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return REPLACEMENT;
    }
    i += len;
    return cp;
}

bool is_ascii(std::string_view s) {
    for (const char c : s) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

// A UTF-16 form never has more units than the UTF-8 has bytes, so size + 1 is enough room. Invalid
// sequences become U+FFFD here.
std::u16string to_utf16(std::string_view s) {
    std::u16string out(s.size() + 1, u'\0');
    int32_t len = 0;
    UErrorCode err = U_ZERO_ERROR;
    u_strFromUTF8WithSub(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()),
                         &len, s.data(), static_cast<int32_t>(s.size()), REPLACEMENT, nullptr,
                         &err);
    if (U_FAILURE(err)) return {};
    out.resize(static_cast<std::size_t>(len));
    return out;
}

// One UTF-16 unit takes at most three UTF-8 bytes, and a surrogate pair takes four for its two
// units, so three bytes per unit always suffice.
std::string to_utf8(const std::u16string& s) {
    std::string out(s.size() * 3 + 1, '\0');
    int32_t len = 0;
    UErrorCode err = U_ZERO_ERROR;
    u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &len,
                       reinterpret_cast<const UChar*>(s.data()), static_cast<int32_t>(s.size()),
                       REPLACEMENT, nullptr, &err);
    if (U_FAILURE(err)) return {};
    out.resize(static_cast<std::size_t>(len));
    return out;
}

// Runs an ICU UTF-16 string transform with the usual preflight-and-retry on buffer size.
template <typename Transform>
std::string icu_transform(std::string_view s, Transform transform) {
    const std::u16string src = to_utf16(s);
    // The 16 spare units absorb the small growth some mappings cause, so the first attempt usually
    // fits.
    std::u16string dst(src.size() + 16, u'\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode err = U_ZERO_ERROR;
        const int32_t len = transform(
            reinterpret_cast<UChar*>(dst.data()), static_cast<int32_t>(dst.size()),
            reinterpret_cast<const UChar*>(src.data()), static_cast<int32_t>(src.size()), &err);
        // On overflow ICU still reports the full length needed, so the second attempt gets a
        // buffer of that size plus one.
        if (err == U_BUFFER_OVERFLOW_ERROR) {
            dst.assign(static_cast<std::size_t>(len) + 1, u'\0');
            continue;
        }
        // Any other ICU error gives the input back unchanged rather than an empty or partial text.
        if (U_FAILURE(err)) return std::string(s);
        dst.resize(static_cast<std::size_t>(len));
        return to_utf8(dst);
    }
    return std::string(s);
}

}  // namespace

// True when next_code_point never has to substitute a byte. Empty text is valid.
bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        const std::size_t start = i;
        // A genuine U+FFFD in the text also decodes to REPLACEMENT but advances three bytes, so
        // testing the value alone would reject valid text.
        if (next_code_point(s, i) == REPLACEMENT && i == start + 1) return false;
    }
    return true;
}

// Valid text comes back as a copy. Otherwise each undecodable byte becomes its own U+FFFD, so two
// bad bytes give two marks, while good sequences are copied byte for byte.
std::string repair_utf8(std::string_view s) {
    if (is_valid_utf8(s)) return std::string(s);
    std::string out;
    out.reserve(s.size() + 8);
    std::size_t i = 0;
    while (i < s.size()) {
        const std::size_t start = i;
        const char32_t cp = next_code_point(s, i);
        if (cp == REPLACEMENT && i == start + 1) {
            append_utf8(out, REPLACEMENT);
        } else {
            out.append(s.substr(start, i - start));
        }
    }
    return out;
}

// Picks the shortest encoding by range. U+0436 falls in the two-byte range: 0xC0 | 0x10 is D0 and
// 0x80 | 0x36 is B6. The value is not checked, so cp must be a real code point and not a
// surrogate.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// v must hold an integer. 32 characters are ample: a 64-bit value needs at most 20, sign included.
void append_int(std::string& out, const Json& v) {
    char buf[32];
    std::to_chars_result r{};
    // Unsigned values are read as such because those above the int64_t maximum would otherwise
    // print as negative.
    if (v.is_number_unsigned()) {
        r = std::to_chars(buf, buf + sizeof buf, v.get<std::uint64_t>());
    } else {
        r = std::to_chars(buf, buf + sizeof buf, v.get<std::int64_t>());
    }
    out.append(buf, r.ptr);
}

namespace {

// Python's str.isprintable for one code point.
bool is_printable(char32_t cp) {
    // The ASCII space is the one space separator that counts as printable, so it is let through
    // before the category test.
    if (cp == U' ') return true;
    switch (u_charType(static_cast<UChar32>(cp))) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_SURROGATE:
        case U_PRIVATE_USE_CHAR:
        case U_UNASSIGNED:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
        case U_SPACE_SEPARATOR:
            return false;
        default:
            return true;
    }
}

// Writes exactly `digits` lowercase hex digits, zero-padded, from the highest down: 0x1B with 2
// digits gives "1b". Higher bits that do not fit are dropped.
void append_hex(std::string& out, char32_t value, int digits) {
    static const char* hex = "0123456789abcdef";
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
        out += hex[(value >> shift) & 0xF];
    }
}

}  // namespace

// The whitespace set of Python's str.isspace, including the separators 0x1C to 0x1F and the
// no-break space. Zero-width space (U+200B) is not in it. strip, split and collapse_whitespace all
// depend on this one definition.
bool is_space(char32_t c) {
    switch (c) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x1C:
        case 0x1D:
        case 0x1E:
        case 0x1F:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

// Removes is_space characters from both ends. A broken byte decodes to U+FFFD, which is not a
// space, so it is kept as it is.
std::string strip(std::string_view s) {
    // Text that begins and ends with a visible ASCII character strips to itself.
    const auto visible = [](char c) {
        return static_cast<unsigned char>(c) < 0x80 && !is_space(static_cast<unsigned char>(c));
    };
    if (!s.empty() && visible(s.front()) && visible(s.back())) return std::string(s);
    // begin == s.size() means no visible character has been seen yet. end is the offset just past
    // the last visible one, so text of spaces alone leaves begin > end and yields an empty string.
    std::size_t begin = s.size();
    std::size_t end = 0;
    std::size_t i = 0;
    // The scan runs forward over the whole text because code points are decoded from their lead
    // byte; end simply moves along with each visible character.
    while (i < s.size()) {
        const std::size_t at = i;
        if (!is_space(next_code_point(s, i))) {
            if (begin == s.size()) begin = at;
            end = i;
        }
    }
    if (begin >= end) return {};
    return std::string(s.substr(begin, end - begin));
}

// ASCII is lowered byte by byte without ICU. Other text gets Unicode mappings, so the result may
// differ from the input in byte length.
std::string lower(std::string_view s) {
    if (is_ascii(s)) {
        std::string out(s);
        for (char& c : out) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return out;
    }
    return icu_transform(
        s, [](UChar* dst, int32_t cap, const UChar* src, int32_t len, UErrorCode* err) {
            return u_strToLower(dst, cap, src, len, "", err);
        });
}

// Folding is for comparing text without regard to case and goes further than lowering: "ß" becomes
// "ss". For ASCII the two agree, hence the call to lower.
std::string casefold(std::string_view s) {
    if (is_ascii(s)) return lower(s);
    return icu_transform(
        s, [](UChar* dst, int32_t cap, const UChar* src, int32_t len, UErrorCode* err) {
            return u_strFoldCase(dst, cap, src, len, U_FOLD_CASE_DEFAULT, err);
        });
}

std::string nfc(std::string_view s) {
    // ASCII text is already in NFC, so neither the normalizer nor the UTF-16 round trip is needed.
    if (is_ascii(s)) return std::string(s);
    UErrorCode err = U_ZERO_ERROR;
    // ICU owns this shared instance; it must not be closed.
    const UNormalizer2* normalizer = unorm2_getNFCInstance(&err);
    if (U_FAILURE(err)) return std::string(s);
    return icu_transform(
        s, [normalizer](UChar* dst, int32_t cap, const UChar* src, int32_t len, UErrorCode* e) {
            // unorm2_normalize takes the source before the destination, the reverse of the order
            // icu_transform passes them in.
            return unorm2_normalize(normalizer, src, len, dst, cap, e);
        });
}

// Accepts 0 to 9 only; empty text, a sign or digits of other scripts give false.
bool is_ascii_digits(std::string_view s) {
    if (s.empty()) return false;
    for (const char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// Each run of whitespace becomes one space. Runs at the ends are shortened too, not removed: "  a
// \t b" gives " a b". Callers that want clean ends must also call strip.
std::string collapse_whitespace(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    bool in_run = false;
    std::size_t i = 0;
    while (i < s.size()) {
        const std::size_t at = i;
        if (is_space(next_code_point(s, i))) {
            if (!in_run) out += ' ';
            in_run = true;
        } else {
            out.append(s.data() + at, i - at);
            in_run = false;
        }
    }
    return out;
}

// Splits like Python's str.split() without arguments: runs of whitespace separate words and no
// empty words appear. The results are views into s, so its storage must outlive them.
std::vector<std::string_view> split(std::string_view s) {
    std::vector<std::string_view> words;
    // s.size() marks that no word is open; a real word can never start there.
    std::size_t word_start = s.size();
    std::size_t i = 0;
    while (i < s.size()) {
        const std::size_t at = i;
        if (is_space(next_code_point(s, i))) {
            if (word_start != s.size()) words.push_back(s.substr(word_start, at - word_start));
            word_start = s.size();
        } else if (word_start == s.size()) {
            word_start = at;
        }
    }
    // Text that does not end in whitespace leaves its last word open, so it is added here.
    if (word_start != s.size()) words.push_back(s.substr(word_start));
    return words;
}

// Only the reserved words are listed. Soft keywords such as "match" are missing, so
// is_python_keyword returns false for them.
const std::vector<std::string_view> PYTHON_KEYWORDS = {
    "False", "None",     "True",  "and",    "as",   "assert", "async",  "await",    "break",
    "class", "continue", "def",   "del",    "elif", "else",   "except", "finally",  "for",
    "from",  "global",   "if",    "import", "in",   "is",     "lambda", "nonlocal", "not",
    "or",    "pass",     "raise", "return", "try",  "while",  "with",   "yield"};

// clang-format off
const std::vector<std::string_view> PYTHON_BUILTINS = {
    "ArithmeticError", "AssertionError", "AttributeError", "BaseException", "BaseExceptionGroup",
    "BlockingIOError", "BrokenPipeError", "BufferError", "BytesWarning", "ChildProcessError",
    "ConnectionAbortedError", "ConnectionError", "ConnectionRefusedError", "ConnectionResetError",
    "DeprecationWarning", "EOFError", "Ellipsis", "EncodingWarning", "EnvironmentError",
    "Exception", "ExceptionGroup", "False", "FileExistsError", "FileNotFoundError",
    "FloatingPointError", "FutureWarning", "GeneratorExit", "IOError", "ImportError",
    "ImportWarning", "IndentationError", "IndexError", "InterruptedError", "IsADirectoryError",
    "KeyError", "KeyboardInterrupt", "LookupError", "MemoryError", "ModuleNotFoundError",
    "NameError", "None", "NotADirectoryError", "NotImplemented", "NotImplementedError", "OSError",
    "OverflowError", "PendingDeprecationWarning", "PermissionError", "ProcessLookupError",
    "RecursionError", "ReferenceError", "ResourceWarning", "RuntimeError", "RuntimeWarning",
    "StopAsyncIteration", "StopIteration", "SyntaxError", "SyntaxWarning", "SystemError",
    "SystemExit", "TabError", "TimeoutError", "True", "TypeError", "UnboundLocalError",
    "UnicodeDecodeError", "UnicodeEncodeError", "UnicodeError", "UnicodeTranslateError",
    "UnicodeWarning", "UserWarning", "ValueError", "Warning", "ZeroDivisionError", "abs", "aiter",
    "all", "anext", "any", "ascii", "bin", "bool", "breakpoint", "bytearray", "bytes", "callable",
    "chr", "classmethod", "compile", "complex", "copyright", "credits", "delattr", "dict", "dir",
    "divmod", "enumerate", "eval", "exec", "exit", "filter", "float", "format", "frozenset",
    "getattr", "globals", "hasattr", "hash", "help", "hex", "id", "input", "int", "isinstance",
    "issubclass", "iter", "len", "license", "list", "locals", "map", "max", "memoryview", "min",
    "next", "object", "oct", "open", "ord", "pow", "print", "property", "quit", "range", "repr",
    "reversed", "round", "set", "setattr", "slice", "sorted", "staticmethod", "str", "sum",
    "super", "tuple", "type", "vars", "zip"};
// clang-format on

bool is_python_builtin(std::string_view word) {
    // Binary search needs PYTHON_BUILTINS kept in byte order, where uppercase letters sort before
    // lowercase and "EOFError" precedes "Ellipsis". A name inserted out of order could make
    // lookups fail, even for other names.
    return std::binary_search(PYTHON_BUILTINS.begin(), PYTHON_BUILTINS.end(), word);
}

bool is_python_keyword(std::string_view word) {
    for (const auto keyword : PYTHON_KEYWORDS) {
        if (keyword == word) return true;
    }
    return false;
}

// Replaces tabs with spaces up to the next tab stop. Columns count code points, not bytes, so a
// two-byte letter moves the column by one. With tabsize of zero or less, tabs are dropped.
std::string expandtabs(std::string_view s, int tabsize) {
    std::string out;
    out.reserve(s.size());
    long column = 0;
    std::size_t i = 0;
    while (i < s.size()) {
        const std::size_t start = i;
        const char32_t cp = next_code_point(s, i);
        if (cp == '\t') {
            if (tabsize > 0) {
                // The fill is always between 1 and tabsize. With tabsize 8, a tab at column 2 adds
                // 6 spaces and one at column 8 adds 8.
                const long fill = tabsize - column % tabsize;
                out.append(static_cast<std::size_t>(fill), ' ');
                column += fill;
            }
            continue;
        }
        out.append(s.substr(start, i - start));
        column = (cp == '\n' || cp == '\r') ? 0 : column + 1;
    }
    return out;
}

// Splits at '\n' only, so a '\r' stays at the end of its line. There is always at least one line:
// empty text gives one empty line, and "a\n" gives "a" and "". The views point into s.
std::vector<std::string_view> split_lines_lf(std::string_view s) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = s.find('\n', start);
        if (end == std::string_view::npos) {
            lines.push_back(s.substr(start));
            return lines;
        }
        lines.push_back(s.substr(start, end - start));
        start = end + 1;
    }
}

namespace {

// Counts leading spaces and tabs by byte; a tab counts as one, so indents are later compared as
// text and not by width.
std::size_t blank_run(std::string_view line) {
    std::size_t n = 0;
    while (n < line.size() && (line[n] == ' ' || line[n] == '\t')) ++n;
    return n;
}

}  // namespace

// Removes the leading blanks common to all non-blank lines, as Python's textwrap.dedent does. The
// first pass finds the margin and empties the blank lines; the second cuts the margin and joins
// the lines again.
std::string dedent(std::string_view s) {
    std::vector<std::string_view> lines = split_lines_lf(s);
    // No value means no line with text was seen yet, which differs from an empty margin, where
    // some line starts at column zero.
    std::optional<std::string_view> margin;
    for (auto& line : lines) {
        const std::size_t blanks = blank_run(line);
        if (blanks == line.size()) {
            // Blank lines have no say in the margin, so an empty line between indented ones does
            // not reduce it to nothing.
            line = line.substr(0, 0);  // blanks alone, or empty
            continue;
        }
        const std::string_view indent = line.substr(0, blanks);
        if (!margin) {
            margin = indent;
        } else if (indent.substr(0, margin->size()) == *margin) {
        } else if (margin->substr(0, indent.size()) == indent) {
            // This line is indented less but in the same way: a margin of four spaces meeting an
            // indent of two becomes two.
            margin = indent;
        } else {
            // Neither indent is a prefix of the other, as with tab-space against tab-tab, so only
            // their common start remains, here one tab.
            std::size_t k = 0;
            while (k < margin->size() && k < indent.size() && (*margin)[k] == indent[k]) ++k;
            margin = margin->substr(0, k);
        }
    }
    std::string out;
    out.reserve(s.size());
    for (std::size_t k = 0; k < lines.size(); ++k) {
        std::string_view line = lines[k];
        // Lines emptied in the first pass do not start with a non-empty margin and pass through
        // unchanged.
        if (margin && !margin->empty() && line.substr(0, margin->size()) == *margin) {
            line.remove_prefix(margin->size());
        }
        if (k) out += '\n';
        out.append(line);
    }
    return out;
}

// Keeps an integer as its decimal text in a binary Json value, told apart by its subtype. The text
// is not checked, and str later prints it exactly as given.
Json big_int(std::string_view decimal) {
    return Json::binary(std::vector<std::uint8_t>(decimal.begin(), decimal.end()), BIG_INT_SUBTYPE);
}

bool is_big_int(const Json& value) {
    return value.is_binary() && value.get_binary().has_subtype() &&
           value.get_binary().subtype() == BIG_INT_SUBTYPE;
}

// Quotes and escapes text as Python's repr does, for use on its own and inside printed lists and
// dicts.
std::string repr_str(std::string_view s) {
    const bool has_single = s.find('\'') != std::string_view::npos;
    const bool has_double = s.find('"') != std::string_view::npos;
    // Double quotes are used only when the text has a single quote and no double one. "it's" needs
    // no escape that way; text with both kinds gets single quotes and its single quotes escaped.
    const char quote = (has_single && !has_double) ? '"' : '\'';
    std::string out;
    out.reserve(s.size() + 2);
    out += quote;
    std::size_t i = 0;
    while (i < s.size()) {
        const std::size_t at = i;
        const char32_t cp = next_code_point(s, i);
        if (cp == static_cast<char32_t>(quote) || cp == U'\\') {
            out += '\\';
            out += static_cast<char>(cp);
        } else if (cp == U'\t') {
            out += "\\t";
        } else if (cp == U'\n') {
            out += "\\n";
        } else if (cp == U'\r') {
            out += "\\r";
        } else if (cp < 0x20 || cp == 0x7F) {
            out += "\\x";
            append_hex(out, cp, 2);
        } else if (cp < 0x7F) {
            out += static_cast<char>(cp);
        } else if (is_printable(cp)) {
            // REPLACEMENT may stand for a broken byte, so it is written out as U+FFFD instead of
            // copying the source, which keeps the result valid UTF-8.
            if (cp == REPLACEMENT) {
                append_utf8(out, cp);
            } else {
                out.append(s.data() + at, i - at);
            }
        } else if (cp <= 0xFF) {
            out += "\\x";
            append_hex(out, cp, 2);
        } else if (cp <= 0xFFFF) {
            out += "\\u";
            append_hex(out, cp, 4);
        } else {
            out += "\\U";
            append_hex(out, cp, 8);
        }
    }
    out += quote;
    return out;
}

// The bytes counterpart of repr_str, with the same choice of quote. Nothing is decoded: any byte
// from 0x7f up is written as \x and two digits.
std::string repr_bytes(std::string_view bytes) {
    const bool has_single = bytes.find('\'') != std::string_view::npos;
    const bool has_double = bytes.find('"') != std::string_view::npos;
    const char quote = (has_single && !has_double) ? '"' : '\'';
    static const char* HEX = "0123456789abcdef";
    std::string out = "b";
    out.push_back(quote);
    for (unsigned char c : bytes) {
        if (c == static_cast<unsigned char>(quote) || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20 || c >= 0x7f) {
            out += "\\x";
            out.push_back(HEX[c >> 4]);
            out.push_back(HEX[c & 15]);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    out.push_back(quote);
    return out;
}

// Writes a double as Python's repr does: the shortest digits that read back as the same value,
// always with a point or an exponent so that it cannot be taken for an int.
std::string float_repr(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    if (value == 0.0) return std::signbit(value) ? "-0.0" : "0.0";
    char buf[64];
    // Without a precision, to_chars yields the shortest form that round-trips, so only the layout
    // has to be adapted below.
    const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
    // sci is "[-]d[.ddd]e[+-]xx": split into sign, digits and decimal exponent.
    const bool negative = sci.front() == '-';
    const std::size_t e_pos = sci.find('e');
    std::string digits;
    for (std::size_t i = negative ? 1 : 0; i < e_pos; ++i) {
        if (sci[i] != '.') digits += sci[i];
    }
    int exponent = 0;
    // from_chars accepts a minus sign but not a plus, so a '+' is stepped over along with the 'e'.
    std::from_chars(sci.data() + e_pos + (sci[e_pos + 1] == '+' ? 2 : 1), sci.data() + sci.size(),
                    exponent);
    const int decpt = exponent + 1;  // value = 0.DIGITS * 10^decpt
    const int ndigits = static_cast<int>(digits.size());
    std::string out = negative ? "-" : "";
    // Plain notation covers exponents from -4 to 15. 0.0001 has decpt -3 and stays plain, while
    // 0.00001 has -4 and becomes 1e-05; 1e16 has decpt 17 and becomes 1e+16.
    if (decpt > -4 && decpt <= 16) {
        if (decpt <= 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-decpt), '0');
            out += digits;
        } else if (decpt >= ndigits) {
            // All digits lie before the point, so zeros fill the gap: 1500 has digits "15" and
            // decpt 4, giving "1500.0".
            out += digits;
            out.append(static_cast<std::size_t>(decpt - ndigits), '0');
            out += ".0";
        } else {
            // The point falls inside the digits: 1234.5 has digits "12345" and decpt 4, giving
            // "1234" and "5".
            out.append(digits, 0, static_cast<std::size_t>(decpt));
            out += '.';
            out.append(digits, static_cast<std::size_t>(decpt));
        }
        return out;
    }
    out += digits[0];
    if (ndigits > 1) {
        out += '.';
        out.append(digits, 1);
    }
    out += 'e';
    out += exponent < 0 ? '-' : '+';
    const int magnitude = exponent < 0 ? -exponent : exponent;
    // Python writes at least two exponent digits.
    if (magnitude < 10) out += '0';
    out += std::to_string(magnitude);
    return out;
}

// Differs from str only for a string at the top level, which is quoted here.
std::string repr(const Json& value) {
    if (value.is_string()) return repr_str(value.get_ref<const std::string&>());
    return str(value);
}

// Prints a value as Python's str would. A top-level string comes back bare, but items of lists and
// dicts go through repr, so ["a"] prints as ['a']. The recursion is as deep as the value is
// nested.
std::string str(const Json& value) {
    switch (value.type()) {
        case Json::value_t::string:
            return value.get<std::string>();
        case Json::value_t::boolean:
            return value.get<bool>() ? "True" : "False";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: {
            std::string out;
            append_int(out, value);
            return out;
        }
        case Json::value_t::number_float:
            return float_repr(value.get<double>());
        case Json::value_t::binary:
            if (is_big_int(value)) {
                const auto& digits = value.get_binary();
                return std::string(digits.begin(), digits.end());
            }
            return "None";
        case Json::value_t::array: {
            std::string out = "[";
            bool first = true;
            for (const auto& item : value) {
                if (!first) out += ", ";
                first = false;
                out += repr(item);
            }
            return out + "]";
        }
        case Json::value_t::object: {
            std::string out = "{";
            bool first = true;
            // Keys are printed in the order the object stores them, which for ordered_json is
            // insertion order.
            for (const auto& [key, item] : value.items()) {
                if (!first) out += ", ";
                first = false;
                out += repr_str(key);
                out += ": ";
                out += repr(item);
            }
            return out + "}";
        }
        default:
            return "None";
    }
}

bool truthy(const Json& value) {
    switch (value.type()) {
        case Json::value_t::boolean:
            return value.get<bool>();
        case Json::value_t::number_integer:
            return value.get<std::int64_t>() != 0;
        case Json::value_t::number_unsigned:
            return value.get<std::uint64_t>() != 0;
        // NaN differs from zero and so counts as true, while -0.0 counts as false, as in Python.
        case Json::value_t::number_float:
            return value.get<double>() != 0.0;
        case Json::value_t::string:
            return !value.get_ref<const std::string&>().empty();
        case Json::value_t::array:
        case Json::value_t::object:
            return !value.empty();
        default:
            return false;
    }
}

namespace {

// Wide enough for both the int64_t and uint64_t ranges, so signed and unsigned values compare
// without wrapping: -1 never equals the uint64_t maximum.
__extension__ typedef __int128 Int128;

bool is_integral(const Json& v) {
    return v.is_boolean() || v.is_number_integer();  // is_number_integer covers unsigned too
}

Int128 as_int128(const Json& v) {
    // Booleans count as 1 and 0, so true equals 1 and also 1.0, as in Python.
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_number_unsigned()) return static_cast<Int128>(v.get<std::uint64_t>());
    return static_cast<Int128>(v.get<std::int64_t>());
}

// Both arguments must be numbers or booleans; equal makes sure of that before calling.
bool numbers_equal(const Json& a, const Json& b) {
    if (is_integral(a) && is_integral(b)) return as_int128(a) == as_int128(b);
    if (a.is_number_float() && b.is_number_float()) return a.get<double>() == b.get<double>();
    // Exactly one side is a float at this point; f names it and i the integer or boolean.
    const Json& f = a.is_number_float() ? a : b;
    const Json& i = a.is_number_float() ? b : a;
    const double d = f.get<double>();
    // Exact comparison, as Python compares an int with a float.
    if (!std::isfinite(d) || std::trunc(d) != d) return false;
    // These bounds lie just outside the combined 64-bit ranges. They rule out floats no stored
    // integer can match and keep the cast to Int128 in range.
    if (d < -9.3e18 || d > 1.9e19) return false;
    // Comparing as integers keeps every digit: 9007199254740993 differs from 9007199254740992.0,
    // though converting it to double would make them equal.
    return static_cast<Int128>(d) == as_int128(i);
}

}  // namespace

bool equal(const Json& a, const Json& b) {
    const bool a_num = a.is_number() || a.is_boolean();
    const bool b_num = b.is_number() || b.is_boolean();
    // Numbers are settled before the type check, since 1, 1.0 and true have different Json types
    // yet are equal. A number against anything else is unequal.
    if (a_num || b_num) return a_num && b_num && numbers_equal(a, b);
    if (a.type() != b.type()) return false;
    switch (a.type()) {
        case Json::value_t::string:
            return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
        case Json::value_t::array: {
            if (a.size() != b.size()) return false;
            for (std::size_t i = 0; i < a.size(); ++i) {
                if (!equal(a[i], b[i])) return false;
            }
            return true;
        }
        case Json::value_t::object: {
            if (a.size() != b.size()) return false;
            // Key order does not matter. With equal sizes, finding each key of a in b with an
            // equal value is enough.
            for (const auto& [key, item] : a.items()) {
                const auto it = b.find(key);
                if (it == b.end() || !equal(item, *it)) return false;
            }
            return true;
        }
        default:
            return true;  // both null
    }
}

// Adds one to an integer held as decimal text, so its length is not bounded by a machine type.
// Expects plain digits without a sign and does not check them.
std::string decimal_increment(std::string_view digits) {
    std::string out(digits);
    // The carry runs from the last digit while it meets nines: "199" turns both nines to zero,
    // then 1 to 2, giving "200".
    for (std::size_t i = out.size(); i-- > 0;) {
        if (out[i] != '9') {
            ++out[i];
            return out;
        }
        out[i] = '0';
    }
    // Reached when all digits were nines, so the number grows by a place: "999" gives "1000".
    // Empty text gives "1".
    return "1" + out;
}

}  // namespace orvs::py
