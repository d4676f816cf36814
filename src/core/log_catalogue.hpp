#pragma once

// Keyed log templates in Russian and English, rendered like Python's str.format and read back
// from Russian lines into English. The runtime catalogue and the interface catalogue share this
// machinery; they differ in their tables and in which placeholder names may capture no text.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/language.hpp"

namespace orvs {

// A value for a placeholder: its str() text, its repr() text and, for numbers, the number that
// a ":.3f" format writes.
class LogArg {
public:
    LogArg(std::string text);
    LogArg(const char* text) : LogArg(std::string(text)) {}
    LogArg(std::string_view text) : LogArg(std::string(text)) {}
    LogArg(std::int64_t value);
    LogArg(int value) : LogArg(static_cast<std::int64_t>(value)) {}
    LogArg(double value);
    // A value known only by its two printed forms (a literal read back from a line).
    static LogArg printed(std::string text, std::string repr, std::optional<double> number = {});

    const std::string& text() const { return text_; }
    const std::string& repr() const { return repr_; }
    const std::optional<double>& number() const { return number_; }

private:
    LogArg() = default;
    std::string text_;
    std::string repr_;
    std::optional<double> number_;
};

using LogValues = std::vector<std::pair<std::string, LogArg>>;
// Key -> template, in table order.
using LogTable = std::vector<std::pair<std::string, std::string>>;

// A template names a placeholder that has no value, or asks a format the value cannot take.
class LogFormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct LogPlaceholder {
    std::string name;
    bool is_repr = false;
    std::optional<std::string> format_spec;
    std::size_t begin = 0;  // byte offsets of the whole "{...}"
    std::size_t end = 0;
};

// "{name}", "{name!r}", "{name:format}", "{name!r:format}" from left to right.
std::vector<LogPlaceholder> parse_log_placeholders(std::string_view templ);

// Fills every placeholder; throws LogFormatError naming a placeholder without a value.
std::string render_log_template(std::string_view templ, const LogValues& values);

class LogCatalogue {
public:
    // `any_text_names`: placeholder names whose capture may be empty.
    LogCatalogue(LogTable ru, LogTable en, std::vector<std::string> any_text_names);

    const LogTable& ru() const { return ru_; }
    const LogTable& en() const { return en_; }

    // The template of `key` in the language's table, rendered when values are given;
    // a missing key gives the key itself.
    std::string log_text(Language language, std::string_view key,
                         const LogValues& values = {}) const;

    // In English, the English form of a Russian line of this catalogue; otherwise, and when no
    // row matches or a captured value does not read, the message unchanged.
    std::string translate(Language language, std::string_view message) const;

    enum class CaptureKind { AnyPlus, AnyStar, Digits, DigitsOrPoints, Repr };
    struct Field {
        LogPlaceholder placeholder;
        CaptureKind kind;
    };
    struct Matcher {
        std::string key;
        std::vector<std::string> literals;  // one more than fields
        std::vector<Field> fields;
    };

private:
    enum class Outcome { NoMatch, Unreadable, Translated };
    // `budget` is the matching work left for the line; it is spent as the match goes.
    Outcome translate_with(const Matcher& matcher, std::string_view text, std::string& english,
                           std::size_t& budget) const;

    LogTable ru_;
    LogTable en_;
    std::vector<Matcher> matchers_;
};

}  // namespace orvs
