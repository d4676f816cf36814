/*
 * Picks the output that carries a connection block's link state and reduces a value reported there
 * to connected or not. The value side branches on the stored kind; text, bytes and printed objects
 * share one digit scanner, which keeps no number and so cannot overflow on a long one. When the
 * scanner gives nothing, whether the value is empty decides instead. The functions hold no state.
 */
#include "ui/runtime_port_status.hpp"

#include <QString>
#include <algorithm>
#include <cmath>

#include "blocks/connection_kind.hpp"
#include "blocks/orv_v_bridge.hpp"
#include "models/qt_text.hpp"
#include "models/types.hpp"

namespace orvs {
namespace {

bool has_output(const Node& node, const char* name) {
    return std::find(node.outputs.begin(), node.outputs.end(), name) != node.outputs.end();
}

// int() of a text: blanks around, one sign, decimal digits with single underscores between
// them. Gives whether it is not zero, or nothing when int() would refuse the text.
std::optional<bool> int_text_nonzero(const QString& text, bool ascii_only) {
    QString body = text;
    // Bytes lose only the ASCII blanks, space and the codes 9 to 13; for text the trimming is left
    // to strip_qstring.
    if (ascii_only) {
        auto blank = [](QChar c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); };
        while (!body.isEmpty() && blank(body.front())) body.remove(0, 1);
        while (!body.isEmpty() && blank(body.back())) body.chop(1);
    } else {
        body = strip_qstring(text);
    }
    qsizetype i = 0;
    if (i < body.size() && (body[i] == u'+' || body[i] == u'-')) ++i;
    bool any_digit = false;
    bool nonzero = false;
    bool after_underscore = false;
    for (; i < body.size(); ++i) {
        const QChar c = body[i];
        if (c == u'_') {
            // An underscore needs a digit directly before it: "1_000" passes, while "_1" and
            // "1__0" give nothing.
            if (!any_digit || after_underscore) return std::nullopt;
            after_underscore = true;
            continue;
        }
        const int digit =
            ascii_only ? (c >= u'0' && c <= u'9' ? c.unicode() - u'0' : -1) : c.digitValue();
        // digitValue() also answers for characters such as a superscript two, so the category
        // check keeps text to real decimal digits.
        if (digit < 0 || (!ascii_only && c.category() != QChar::Number_DecimalDigit))
            return std::nullopt;
        any_digit = true;
        after_underscore = false;
        nonzero = nonzero || digit != 0;
    }
    // Catches an empty body, a lone sign and a trailing underscore as in "5_".
    if (!any_digit || after_underscore) return std::nullopt;
    return nonzero;
}

}  // namespace

std::optional<std::string> connection_status_port_name(const Node& node) {
    if (normalize_block_type(node.block_type) != BLOCK_TYPE_CONNECTION) return std::nullopt;
    if (connection_kind_name(node) == ORV_V_CONNECTION_TYPE) {
        if (has_output(node, "status")) return std::string("status");
        return std::nullopt;
    }
    if (has_output(node, "status")) return std::string("status");
    if (has_output(node, "out_2")) return std::string("out_2");
    return std::nullopt;
}

bool status_value_connected(const RuntimeValue& value) {
    using Kind = RuntimeValue::Kind;
    switch (value.kind()) {
        case Kind::None:
            return false;
        case Kind::Bool:
            return value.as_bool();
        case Kind::Int:
            return value.as_int() != 0;
        case Kind::Float: {
            const double x = value.as_float();
            // int() refuses NaN and the infinities; they are truthy.
            if (!std::isfinite(x)) return true;
            // The fraction is dropped towards zero, so 0.5 and -0.9 are disconnected and 1.2 is
            // connected.
            return std::trunc(x) != 0.0;
        }
        case Kind::Text: {
            const QString text = to_qstring(value.as_string());
            // "0" and "-00" are disconnected; "off" is no number but not empty, so it is
            // connected.
            return int_text_nonzero(text, false).value_or(!text.isEmpty());
        }
        case Kind::Bytes: {
            const std::string& bytes = value.as_string();
            // Latin-1 maps each byte to one character, so a byte above 127 stays a single
            // character, which the ASCII digit test refuses.
            return int_text_nonzero(
                       QString::fromLatin1(bytes.data(), static_cast<qsizetype>(bytes.size())),
                       true)
                .value_or(!bytes.empty());
        }
        case Kind::Other: {
            // Kept as printed: a large whole number, or an object whose truth shows in its form.
            const std::string& printed = value.as_string();
            // A parsed zero has to return here: the test below would count "0" as true.
            if (auto nonzero = int_text_nonzero(to_qstring(printed), false)) return *nonzero;
            return !(printed.empty() || printed == "[]" || printed == "{}" || printed == "()" ||
                     printed == "set()");
        }
    }
    return false;
}

}  // namespace orvs
