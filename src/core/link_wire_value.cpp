/*
 * Converts runtime values to the text of a log of incoming data, and typed text back to a value.
 * For display, a value becomes either plain text or a row of \xNN escapes, and a bracketed time
 * stamp goes in front. The time comes from a replaceable clock. In the other direction,
 * parse_inject_value picks none, bytes, a boolean or text from the shape of the input.
 */
#include "core/link_wire_value.hpp"

#include <QByteArray>
#include <algorithm>
#include <string>

#include "models/pytext.hpp"
#include "models/qt_text.hpp"

namespace orvs {

namespace {

const QString NOTHING_SHOWN = QStringLiteral("—");

IncomingLogClock& log_clock() {
    static IncomingLogClock clock;
    return clock;
}

// Text whose characters all fit in one byte gives that byte for each; a single wider character
// switches the whole text to UTF-8. So é alone gives E9, but é€ gives C3 A9 E2 82 AC.
QByteArray value_bytes(const RuntimeValue& value) {
    const std::string& raw = value.as_string();
    switch (value.kind()) {
        case RuntimeValue::Kind::Bytes:
            return QByteArray(raw.data(), static_cast<qsizetype>(raw.size()));
        case RuntimeValue::Kind::Text: {
            const QString text = to_qstring(raw);
            for (const QChar c : text) {
                if (c.unicode() > 0xFF) return text.toUtf8();
            }
            return text.toLatin1();
        }
        default:
            return QByteArray::fromStdString(runtime_value_printed(value));
    }
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// False and other plain values count as nonempty; only none, empty text and empty bytes do not.
bool link_wire_value_is_nonempty(const RuntimeValue& value) {
    switch (value.kind()) {
        case RuntimeValue::Kind::None:
            return false;
        case RuntimeValue::Kind::Text:
        case RuntimeValue::Kind::Bytes:
            return !value.as_string().empty();
        default:
            return true;
    }
}

QString format_incoming_ascii(const RuntimeValue& value) {
    switch (value.kind()) {
        case RuntimeValue::Kind::None:
            return NOTHING_SHOWN;
        case RuntimeValue::Kind::Bytes: {
            const std::string& raw = value.as_string();
            // Latin-1 maps each byte to one character, so no byte sequence is invalid: C3 A9 shows
            // as two characters, not as é.
            return QString::fromLatin1(raw.data(), static_cast<qsizetype>(raw.size()));
        }
        default:
            return to_qstring(runtime_value_printed(value));
    }
}

QString visible_control_escapes(const QString& text) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    const auto hidden = [](char16_t c) {
        return (c < 0x20 && c != u'\t' && c != u'\n' && c != u'\r') || (c >= 0x7F && c <= 0x9F);
    };
    if (std::none_of(text.cbegin(), text.cend(), [&](QChar c) { return hidden(c.unicode()); }))
        return text;
    QString out;
    out.reserve(text.size() + 16);
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (!hidden(u)) {
            out += c;
            continue;
        }
        out += u'\\';
        out += u'x';
        // Hidden characters end at 0x9F, so two digits suffice and the index stays within the
        // table: 0x1B becomes \x1b.
        out += QLatin1Char(DIGITS[u >> 4]);
        out += QLatin1Char(DIGITS[u & 0x0F]);
    }
    return out;
}

QString format_incoming_hex_escapes(const RuntimeValue& value) {
    if (value.is_none()) return NOTHING_SHOWN;
    static constexpr char DIGITS[] = "0123456789abcdef";
    const QByteArray bytes = value_bytes(value);
    // Four characters per byte, left uninitialised because the loop fills all of them: 3 bytes
    // give 12.
    QString out(bytes.size() * 4, Qt::Uninitialized);
    QChar* at = out.data();
    for (const char c : bytes) {
        // A plain char may be signed; E9 would then shift to a negative index.
        const auto b = static_cast<unsigned char>(c);
        *at++ = u'\\';
        *at++ = u'x';
        *at++ = QLatin1Char(DIGITS[b >> 4]);
        *at++ = QLatin1Char(DIGITS[b & 0x0F]);
    }
    return out;
}

void set_incoming_log_clock(IncomingLogClock clock) { log_clock() = std::move(clock); }

QTime incoming_log_time() {
    const IncomingLogClock& clock = log_clock();
    // An empty function set as the clock brings back the system time.
    return clock ? clock() : QTime::currentTime();
}

QString incoming_log_timestamp(const QTime& time) {
    return time.toString(QStringLiteral("HH:mm:ss.zzz"));
}

QString incoming_log_timestamp() { return incoming_log_timestamp(incoming_log_time()); }

QString format_incoming_log_line(const QString& stamp, const RuntimeValue& value, bool hex) {
    return stamped_incoming_log_line(
        stamp, hex ? format_incoming_hex_escapes(value) : format_incoming_ascii(value));
}

QString stamped_incoming_log_line(const QString& stamp, const QString& text) {
    return QLatin1Char('[') + stamp + QStringLiteral("] ") + text;
}

QString format_incoming_log_line(const RuntimeValue& value, bool hex) {
    return format_incoming_log_line(incoming_log_timestamp(), value, hex);
}

RuntimeValue parse_inject_value(std::string_view typed) {
    const std::string t = py::strip(typed);
    if (t.empty()) return RuntimeValue::none();
    // One \x anywhere makes the result bytes, even if no valid escape follows: \xZZ stays four
    // literal bytes.
    if (t.find("\\x") != std::string::npos) {
        // Every character but an escape keeps its UTF-8 bytes, so the bytes can be walked as
        // they are: the escape's characters are ASCII and never part of a longer sequence.
        std::string bytes;
        bytes.reserve(t.size());
        for (std::size_t i = 0; i < t.size(); ++i) {
            // The bound keeps t[i + 3] inside the string, so a cut-off \x4 at the end is copied as
            // typed.
            if (t[i] == '\\' && i + 3 < t.size() && t[i + 1] == 'x') {
                const int high = hex_digit(t[i + 2]);
                const int low = hex_digit(t[i + 3]);
                if (high >= 0 && low >= 0) {
                    bytes.push_back(static_cast<char>(high * 16 + low));
                    // Together with the loop's own step this skips the four characters: in \x41B,
                    // i goes from 0 to 4, giving the byte 41 and then B.
                    i += 3;
                    continue;
                }
            }
            bytes.push_back(t[i]);
        }
        return RuntimeValue::bytes(std::move(bytes));
    }
    const std::string lowered = py::lower(t);
    if (lowered == "true" || lowered == "yes" || lowered == "on")
        return RuntimeValue::from_bool(true);
    if (lowered == "false" || lowered == "no" || lowered == "off")
        return RuntimeValue::from_bool(false);
    // Keeps the typed case, without the outer whitespace; digits stay text too.
    return RuntimeValue::text(t);
}

RuntimeValue parse_inject_value(const QString& typed) {
    const std::string text = to_std_string(typed);
    return parse_inject_value(std::string_view(text));
}

}  // namespace orvs
