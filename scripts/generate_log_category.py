#!/usr/bin/env python3
"""Writes the C++ LogCategory from the engine package's enumeration.

Usage: generate_log_category.py <folder holding orvs_app> <output .hpp>
"""
import sys


def main():
    python_dir, output = sys.argv[1], sys.argv[2]
    sys.dont_write_bytecode = True
    sys.path.insert(0, python_dir)
    from orvs_app.core.log_category import LogCategory

    members = list(LogCategory)
    fallback = LogCategory.from_value(None)
    rows = "\n".join('    {LogCategory::%s, "%s"},' % (m.name, m.value) for m in members)
    text = """// Generated from orvs_app/core/log_category.py at build time; do not edit.
#pragma once

#include <string_view>

#include "models/enum_text.hpp"

namespace orvs {

// The category every log line travels with; the log panel filters by it. Members are in
// declaration order, the order of the panel's filter menu.
enum class LogCategory { %(names)s };

inline constexpr EnumTextTable<LogCategory, %(count)d> LOG_CATEGORY_VALUES{{
%(rows)s
}};

// The text value a category crosses threads and the debug stream as.
constexpr std::string_view log_category_value(LogCategory category) {
    return enum_text(LOG_CATEGORY_VALUES, category);
}

// The member whose text value is exactly `value`; %(fallback)s for any other text.
constexpr LogCategory log_category_from_value(std::string_view value) {
    return enum_from_text(LOG_CATEGORY_VALUES, value).value_or(LogCategory::%(fallback)s);
}

}  // namespace orvs
""" % {"names": ", ".join(m.name for m in members), "count": len(members), "rows": rows,
       "fallback": fallback.name}
    with open(output, "w", encoding="utf-8", newline="\n") as f:
        f.write(text)


if __name__ == "__main__":
    main()
