#pragma once

// Values seen on a link: which count as empty, how the data logs show them, the time stamp of a
// log line, and how typed inject text becomes a value.

#include <QString>
#include <QTime>
#include <cstddef>
#include <functional>
#include <string_view>

#include "core/runtime_events.hpp"

namespace orvs {

// The data logs of links (the sidebar's per link and each inject dialog's) keep this many of
// the newest values; older ones drop off the top.
inline constexpr std::size_t INCOMING_LOG_LIMIT = 100000;

// Nothing, empty text and an empty byte string are empty; every other value (0, false and an
// empty list included) is not.
bool link_wire_value_is_nonempty(const RuntimeValue& value);

// "—" for nothing; bytes one character per byte (Latin-1); anything else as block code prints it.
QString format_incoming_ascii(const RuntimeValue& value);

// The text with every control character that a font has no glyph for (C0 but tab, line feed
// and carriage return; DEL; the C1 range) written as "\xNN" in lower case; everything else, line
// breaks included, as it is.
QString visible_control_escapes(const QString& text);

// "—" for nothing; otherwise the value's bytes as "\xNN" in lower case, nothing between them:
// bytes as they are, text as Latin-1 when every character fits, else UTF-8, any other value as
// the UTF-8 of its printed form.
QString format_incoming_hex_escapes(const RuntimeValue& value);

// The local time of day that log stamps read. Tests set their own; an empty function restores
// the system clock.
using IncomingLogClock = std::function<QTime()>;
void set_incoming_log_clock(IncomingLogClock clock);

// The log clock now.
QTime incoming_log_time();
// "HH:MM:SS.mmm" of the log clock now, or of a time read from it earlier.
QString incoming_log_timestamp();
QString incoming_log_timestamp(const QTime& time);

// "[" stamp "] " and the value's ASCII text, or its HEX text when `hex` is set; without a stamp
// the clock is read.
QString format_incoming_log_line(const RuntimeValue& value, bool hex = false);
QString format_incoming_log_line(const QString& stamp, const RuntimeValue& value, bool hex);
// The same line around a value's text already formed.
QString stamped_incoming_log_line(const QString& stamp, const QString& text);

// Typed inject text, trimmed: empty -> nothing; with "\x" anywhere -> bytes, each "\x" and two
// hex digits one byte, every other character its UTF-8; true/yes/on and false/no/off in any
// case -> booleans; anything else the text itself (numbers stay text).
RuntimeValue parse_inject_value(std::string_view typed);
RuntimeValue parse_inject_value(const QString& typed);

}  // namespace orvs
