#include "blocks/python_identifier.hpp"

#include <unicode/uchar.h>

#include <QList>
#include <QString>

#include <algorithm>

namespace orvs {

bool is_python_identifier_text(std::string_view text) {
    if (text.empty()) return false;
    const QList<uint> code_points =
        QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).toUcs4();
    bool first = true;
    for (const uint cp : code_points) {
        const auto c = static_cast<UChar32>(cp);
        const bool ok = first ? (c == '_' || u_hasBinaryProperty(c, UCHAR_XID_START))
                              : u_hasBinaryProperty(c, UCHAR_XID_CONTINUE);
        if (!ok) return false;
        first = false;
    }
    return true;
}

bool is_python_hard_keyword(std::string_view text) {
    return std::find(PYTHON_HARD_KEYWORDS.begin(), PYTHON_HARD_KEYWORDS.end(), text) !=
           PYTHON_HARD_KEYWORDS.end();
}

bool is_valid_python_name(std::string_view text) {
    return is_python_identifier_text(text) && !is_python_hard_keyword(text);
}

}  // namespace orvs
