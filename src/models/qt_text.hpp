#pragma once

// The one pair of converters between the library's UTF-8 texts and Qt's strings.

#include <QString>
#include <string>
#include <string_view>

#include "models/pytext.hpp"

namespace orvs {

inline QString to_qstring(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

inline std::string to_std_string(const QString& text) { return text.toStdString(); }

// str.strip() of a Qt string, with Python's whitespace set.
inline QString strip_qstring(const QString& text) {
    return to_qstring(py::strip(to_std_string(text)));
}

}  // namespace orvs
