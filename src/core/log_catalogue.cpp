/*
 * Fills log templates with values, and turns finished Russian lines back into English ones. The
 * constructor cuts each Russian template into a Matcher: literals with typed captures between
 * them, longest template first. translate() tries the matchers in that order, takes the captures
 * out of the line, makes them LogArgs and renders the English template of the same key through
 * log_text(). The matchers tried on one line share one work budget, which bounds the backtracking.
 * Rendering and matching both rest on parse_log_placeholders(), so they agree on what a
 * placeholder is.
 */
#include "core/log_catalogue.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "models/pytext.hpp"
#include "models/python_literal.hpp"

namespace orvs {

// The repr is made from text_, because the parameter has already been moved from.
LogArg::LogArg(std::string text) : text_(std::move(text)) { repr_ = py::repr_str(text_); }

// Members are initialised in declaration order, so text_ must stay declared before repr_, which
// copies it. The double may round integers beyond 2^53; text_ keeps all their digits.
LogArg::LogArg(std::int64_t value)
    : text_(std::to_string(value)), repr_(text_), number_(static_cast<double>(value)) {}

LogArg::LogArg(double value) : text_(py::float_repr(value)), repr_(text_), number_(value) {}

// Takes both forms as given. Without a number, a ".3f" placeholder makes render_log_template()
// throw for this value.
LogArg LogArg::printed(std::string text, std::string repr, std::optional<double> number) {
    LogArg arg;
    arg.text_ = std::move(text);
    arg.repr_ = std::move(repr);
    arg.number_ = number;
    return arg;
}

namespace {

// ASCII only and independent of the locale; a brace followed by any other letter opens no
// placeholder and stays literal text.
bool is_name_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// UTF-8 bytes of the form 10xxxxxx, which continue a character rather than start one.
bool is_continuation_byte(unsigned char c) { return (c & 0xC0) == 0x80; }

// The pointer leads into `values` and holds only while that vector is unchanged; null means the
// name is absent.
const LogArg* find_value(const LogValues& values, std::string_view name) {
    const LogArg* found = nullptr;
    for (const auto& [key, value] : values) {
        if (key == name) found = &value;  // a later value of the same name wins
    }
    return found;
}

std::string format_fixed3(double value) {
    char buffer[400];
    const int n = std::snprintf(buffer, sizeof buffer, "%.3f", value);
    if (n < 0) return {};
    // snprintf returns the full length even when it cuts the text, so a result that did not fit is
    // written again into a string of that length plus the closing NUL.
    if (static_cast<std::size_t>(n) < sizeof buffer) return std::string(buffer, n);
    std::string big(static_cast<std::size_t>(n) + 1, '\0');
    std::snprintf(big.data(), big.size(), "%.3f", value);
    big.resize(static_cast<std::size_t>(n));
    return big;
}

}  // namespace

// Scans left to right and returns spans that are in order and do not overlap, which lets callers
// copy the text between them. For "a {x!r:.3f} b" it gives name "x", is_repr, format ".3f", begin
// 2 and end 11. A brace that forms no full placeholder raises no error and stays literal.
std::vector<LogPlaceholder> parse_log_placeholders(std::string_view templ) {
    std::vector<LogPlaceholder> found;
    std::size_t pos = 0;
    while ((pos = templ.find('{', pos)) != std::string_view::npos) {
        std::size_t i = pos + 1;
        while (i < templ.size() && is_name_char(templ[i])) ++i;
        // Only one brace is skipped, so the second one of "{{name}" can still open a placeholder.
        // Doubled braces are therefore no escape here.
        if (i == pos + 1) {
            ++pos;
            continue;
        }
        LogPlaceholder placeholder;
        placeholder.name = std::string(templ.substr(pos + 1, i - pos - 1));
        if (templ.substr(i, 2) == "!r") {
            placeholder.is_repr = true;
            i += 2;
        }
        // The format runs to the next brace of either kind. "{x:}" gives a format that is present
        // but empty, which rendering treats like none.
        if (i < templ.size() && templ[i] == ':') {
            std::size_t j = i + 1;
            while (j < templ.size() && templ[j] != '{' && templ[j] != '}') ++j;
            placeholder.format_spec = std::string(templ.substr(i + 1, j - i - 1));
            i = j;
        }
        // The search resumes just after the failed brace, not at i, so a placeholder inside the
        // broken text is still found: "{a {b}" yields b.
        if (i >= templ.size() || templ[i] != '}') {
            ++pos;
            continue;
        }
        placeholder.begin = pos;
        placeholder.end = i + 1;
        found.push_back(std::move(placeholder));
        pos = i + 1;
    }
    return found;
}

// Copies the literal text before each placeholder, then the value. Values that the template does
// not name are ignored, and a throw leaves no partial result.
std::string render_log_template(std::string_view templ, const LogValues& values) {
    std::string out;
    std::size_t pos = 0;
    for (const LogPlaceholder& placeholder : parse_log_placeholders(templ)) {
        out.append(templ.substr(pos, placeholder.begin - pos));
        const LogArg* value = find_value(values, placeholder.name);
        if (value == nullptr)
            throw LogFormatError("no value for placeholder '" + placeholder.name + "'");
        const std::string& printed = placeholder.is_repr ? value->repr() : value->text();
        // ".3f" is the one format supported, and it needs a number without "!r": 1.5 becomes
        // "1.500", while the text "1.5" throws.
        if (!placeholder.format_spec || placeholder.format_spec->empty()) {
            out.append(printed);
        } else if (*placeholder.format_spec == ".3f" && !placeholder.is_repr && value->number()) {
            out.append(format_fixed3(*value->number()));
        } else {
            throw LogFormatError("format '" + *placeholder.format_spec +
                                 "' does not fit the value of '" + placeholder.name + "'");
        }
        pos = placeholder.end;
    }
    out.append(templ.substr(pos));
    return out;
}

namespace {

// The end of a "!r" capture starting at pos: a quoted literal or a parenthesised group.
std::optional<std::size_t> repr_capture_end(std::string_view text, std::size_t pos) {
    if (pos >= text.size()) return std::nullopt;
    const char open = text[pos];
    if (open == '\'' || open == '"') {
        std::size_t i = pos + 1;
        while (i < text.size()) {
            // A backslash takes the next byte with it, so an escaped quote does not close the
            // literal: 'it\'s' ends at offset 7. One at the very end leaves the literal open.
            if (text[i] == '\\') {
                if (i + 1 >= text.size()) return std::nullopt;
                i += 2;
            } else if (text[i] == open) {
                return i + 1;
            } else {
                ++i;
            }
        }
        return std::nullopt;
    }
    if (open == '(') {
        const std::size_t close = text.find(')', pos + 1);
        if (close == std::string_view::npos) return std::nullopt;
        return close + 1;
    }
    return std::nullopt;
}

using Spans = std::vector<std::pair<std::size_t, std::size_t>>;

// Takes `work` steps from what one translation may spend; false once it is spent. The matching
// backtracks, so a long line that repeats a template's literals would otherwise cost more than
// quadratic time.
bool spend(std::size_t& budget, std::size_t work) {
    // Zero is also the sign by which translate() tells a search that was cut short from a plain
    // mismatch.
    if (budget < work) {
        budget = 0;
        return false;
    }
    budget -= work;
    return true;
}

// Matches field `index` from `pos`, then the literal after it, then the remaining fields by
// recursion. True means the whole text was used up; only then are all the spans meaningful, since
// failed attempts leave theirs behind. Where several ends are possible, the longest capture is
// tried first.
bool match_fields(const LogCatalogue::Matcher& m, std::size_t index, std::size_t pos,
                  std::string_view text, Spans& spans, std::size_t& budget) {
    const std::string& next_literal = m.literals[index + 1];
    const bool last = index + 1 == m.fields.size();
    // Tests one candidate end: the next literal must stand there, and the rest of the line must
    // match after it. `end` must not exceed text.size(), or compare() would throw.
    auto try_end = [&](std::size_t end) {
        if (!spend(budget, 1 + next_literal.size())) return false;
        if (text.compare(end, next_literal.size(), next_literal) != 0) return false;
        if (end + next_literal.size() > text.size()) return false;
        spans[index] = {pos, end};
        if (last) return end + next_literal.size() == text.size();
        return match_fields(m, index + 1, end + next_literal.size(), text, spans, budget);
    };
    const LogCatalogue::CaptureKind kind = m.fields[index].kind;
    using Kind = LogCatalogue::CaptureKind;
    // A quoted or bracketed value has a single possible end, so there is nothing to backtrack
    // over.
    if (kind == Kind::Repr) {
        const auto end = repr_capture_end(text, pos);
        return end && spend(budget, *end - pos) && try_end(*end);
    }
    std::size_t limit;  // the greatest end the capture's characters allow
    std::size_t min_end = pos + 1;
    // Takes the whole run of digits; an empty run leaves limit below min_end and fails further
    // down.
    if (kind == Kind::Digits || kind == Kind::DigitsOrPoints) {
        limit = pos;
        while (limit < text.size() &&
               (is_digit(text[limit]) || (kind == Kind::DigitsOrPoints && text[limit] == '.'))) {
            ++limit;
        }
    } else {
        // Free text stops at a line feed. Only AnyStar may capture nothing, so the other kind
        // keeps min_end one byte past pos.
        limit = text.find('\n', pos);
        if (limit == std::string_view::npos) limit = text.size();
        if (kind == Kind::AnyStar) min_end = pos;
    }
    if (limit < min_end || !spend(budget, limit - pos + 1)) return false;
    if (last) {
        // Anchored at the end: only one end can work.
        if (text.size() < next_literal.size()) return false;
        // With the literals "t=" and " s", the line "t=12 s" gives end 6 - 2 = 4, which makes the
        // capture "12".
        const std::size_t end = text.size() - next_literal.size();
        if (end < min_end || end > limit) return false;
        return try_end(end);
    }
    // Works back from the longest capture to the shortest. For "{a}: {b}" and the line "x: y: z",
    // the first end tried is 4, so a becomes "x: y" and b becomes "z".
    std::size_t end = limit;
    while (true) {
        if (!next_literal.empty()) {
            // Jump to the nearest place where the next literal starts, searching no lower than
            // the capture may end.
            std::size_t found = text.substr(min_end).rfind(next_literal, end - min_end);
            if (found == std::string_view::npos) return false;
            found += min_end;
            if (!spend(budget, end - found + 1)) return false;
            end = found;
        } else if (end < text.size() &&
                   is_continuation_byte(static_cast<unsigned char>(text[end]))) {
            // With no literal between two placeholders, the end steps back over continuation
            // bytes, so that no character is split between the captures.
            if (end == min_end) return false;
            --end;
            continue;
        }
        if (try_end(end)) return true;
        if (end == min_end) return false;
        // Moving down one byte makes the next search find an earlier occurrence of the literal.
        --end;
    }
    return false;
}

// Expects only digits and points, as the DigitsOrPoints capture ensures. "1.2.3" and "." are
// rejected, while "5." and ".5" pass.
bool parse_python_float(std::string_view digits_and_points, double& out) {
    // What float() accepts of [0-9.]+: at most one point and at least one digit.
    if (std::count(digits_and_points.begin(), digits_and_points.end(), '.') > 1) return false;
    if (digits_and_points.find_first_of("0123456789") == std::string_view::npos) return false;
    // strtod needs a closing NUL, which a view into the line does not have.
    const std::string s(digits_and_points);
    out = std::strtod(s.c_str(), nullptr);
    return true;
}

// "007" becomes "7" and "000" becomes "0". The number stays text, so its length cannot overflow
// anything.
std::string normalized_decimal(std::string_view digits) {
    const std::size_t first = digits.find_first_not_of('0');
    return first == std::string_view::npos ? "0" : std::string(digits.substr(first));
}

}  // namespace

// Only the Russian table is compiled. The first match wins in translate(), so this order decides
// between templates that fit the same line; templates of equal length keep their table order.
LogCatalogue::LogCatalogue(LogTable ru, LogTable en, std::vector<std::string> any_text_names)
    : ru_(std::move(ru)), en_(std::move(en)) {
    // Indices are sorted instead of the rows, since ru() hands out the table in its own order.
    std::vector<std::size_t> order(ru_.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    auto length = [this](std::size_t i) {
        const std::string& t = ru_[i].second;  // in characters, as Python counts them
        return std::count_if(t.begin(), t.end(), [](char c) {
            return !is_continuation_byte(static_cast<unsigned char>(c));
        });
    };
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return length(a) > length(b); });
    for (std::size_t i : order) {
        const auto& [key, templ] = ru_[i];
        Matcher matcher;
        matcher.key = key;
        std::size_t pos = 0;
        for (const LogPlaceholder& placeholder : parse_log_placeholders(templ)) {
            matcher.literals.push_back(templ.substr(pos, placeholder.begin - pos));
            CaptureKind kind = CaptureKind::AnyPlus;
            // The order of these tests matters: "!r" outranks a format, and ".3f" outranks the
            // name, so "{count:.3f}" accepts points while "{count}" takes digits only.
            if (placeholder.is_repr) {
                kind = CaptureKind::Repr;
            } else if (placeholder.format_spec && *placeholder.format_spec == ".3f") {
                kind = CaptureKind::DigitsOrPoints;
            } else if (placeholder.name == "count") {
                kind = CaptureKind::Digits;
            } else if (std::find(any_text_names.begin(), any_text_names.end(), placeholder.name) !=
                       any_text_names.end()) {
                kind = CaptureKind::AnyStar;
            }
            matcher.fields.push_back(Field{placeholder, kind});
            pos = placeholder.end;
        }
        // Added even when empty, because match_fields() reads literals[index + 1] for the last
        // field too.
        matcher.literals.push_back(templ.substr(pos));
        matchers_.push_back(std::move(matcher));
    }
}

// The first row with the key wins. A missing key serves as its own template, so placeholders in it
// are filled as well.
std::string LogCatalogue::log_text(Language language, std::string_view key,
                                   const LogValues& values) const {
    const LogTable& table = language == Language::EN ? en_ : ru_;
    std::string_view templ = key;
    for (const auto& [k, t] : table) {
        if (k == key) {
            templ = t;
            break;
        }
    }
    // Without values the template comes back unrendered, its placeholders still in place, and
    // nothing throws.
    if (values.empty()) return std::string(templ);
    return render_log_template(templ, values);
}

// Checks the cheap fixed ends of the line before the costly matching. NoMatch lets the caller try
// the next template; Unreadable means the line fitted but its values did not, which ends the
// search. `english` counts only with Translated.
LogCatalogue::Outcome LogCatalogue::translate_with(const Matcher& m, std::string_view text,
                                                   std::string& english,
                                                   std::size_t& budget) const {
    if (text.compare(0, m.literals.front().size(), m.literals.front()) != 0)
        return Outcome::NoMatch;
    if (m.fields.empty()) {
        if (text != m.literals.front()) return Outcome::NoMatch;
        english = log_text(Language::EN, m.key);
        return Outcome::Translated;
    }
    const std::string& tail = m.literals.back();
    // The length test keeps head and tail from sharing bytes, and the subtraction below from
    // wrapping round.
    if (text.size() < m.literals.front().size() + tail.size() ||
        text.compare(text.size() - tail.size(), tail.size(), tail) != 0) {
        return Outcome::NoMatch;
    }
    Spans spans(m.fields.size());
    if (!match_fields(m, 0, m.literals.front().size(), text, spans, budget))
        return Outcome::NoMatch;
    LogValues values;
    for (std::size_t i = 0; i < m.fields.size(); ++i) {
        const Field& field = m.fields[i];
        const std::string_view capture =
            text.substr(spans[i].first, spans[i].second - spans[i].first);
        switch (field.kind) {
            case CaptureKind::Repr: {
                // A literal that reads supplies both its text and its repr. If it does not, a
                // quoted capture loses its quotes but keeps its escapes, and anything else is
                // taken whole.
                if (auto literal = read_text_or_tuple_literal(capture)) {
                    values.emplace_back(field.placeholder.name,
                                        LogArg::printed(literal->first, literal->second));
                } else if (capture.size() >= 2 && capture.front() == capture.back() &&
                           (capture.front() == '\'' || capture.front() == '"')) {
                    values.emplace_back(field.placeholder.name,
                                        LogArg(capture.substr(1, capture.size() - 2)));
                } else {
                    values.emplace_back(field.placeholder.name, LogArg(capture));
                }
                break;
            }
            case CaptureKind::DigitsOrPoints: {
                double number = 0;
                if (!parse_python_float(capture, number)) return Outcome::Unreadable;
                values.emplace_back(field.placeholder.name, LogArg(number));
                break;
            }
            case CaptureKind::Digits: {
                // No number is attached, so an English template asking ".3f" of this value ends as
                // Unreadable.
                const std::string digits = normalized_decimal(capture);
                values.emplace_back(field.placeholder.name, LogArg::printed(digits, digits));
                break;
            }
            default:
                values.emplace_back(field.placeholder.name, LogArg(capture));
        }
    }
    // Rendering throws when the English template names a placeholder that the Russian one lacks.
    try {
        english = log_text(Language::EN, m.key, values);
        return Outcome::Translated;
    } catch (const LogFormatError&) {
        return Outcome::Unreadable;
    }
}

// Matching works on the stripped text, but every fallback returns the message with its outer
// whitespace intact.
std::string LogCatalogue::translate(Language language, std::string_view message) const {
    if (language != Language::EN) return std::string(message);
    const std::string text = py::strip(message);
    // Linear in the line's length: a line that needs more is shown as it is.
    std::size_t budget = 16 * (text.size() + 1) + 65536;
    // One budget serves the whole loop: a line of 100 bytes gets 16 * 101 + 65536 = 67152 steps.
    for (const Matcher& matcher : matchers_) {
        std::string english;
        switch (translate_with(matcher, text, english, budget)) {
            case Outcome::NoMatch:
                // With the budget gone, this mismatch may be a search cut short, and going on
                // could let a later template claim the line.
                if (budget == 0) return std::string(message);
                continue;
            case Outcome::Translated:
                return english;
            case Outcome::Unreadable:
                return std::string(message);  // the first match decides
        }
    }
    return std::string(message);
}

}  // namespace orvs
