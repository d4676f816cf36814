#!/usr/bin/env python3
"""Writes the C++ form of the runtime log catalogue's tables from the engine package.

Usage: generate_runtime_log_table.py <folder holding orvs_app> <output .cpp>
"""
import sys


def cpp_literal(text):
    out = ['"']
    for ch in text:
        code = ord(ch)
        if ch in '"\\':
            out.append("\\" + ch)
        elif code < 0x20 or code == 0x7F:
            out.append("\\%03o" % code)
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def table(name, rows):
    lines = ["const LogTable %s = {" % name]
    for key, template in rows.items():
        lines.append("    {%s, %s}," % (cpp_literal(key), cpp_literal(template)))
    lines.append("};")
    return "\n".join(lines)


def main():
    python_dir, output = sys.argv[1], sys.argv[2]
    sys.dont_write_bytecode = True
    sys.path.insert(0, python_dir)
    from orvs_app.core import runtime_log_i18n

    text = "\n".join([
        "// Generated from orvs_app/core/runtime_log_i18n.py at build time; do not edit.",
        '#include "core/runtime_log_i18n.hpp"',
        "",
        "namespace orvs::runtime_log_i18n {",
        "",
        table("LOG_RU", runtime_log_i18n.LOG_RU),
        "",
        table("LOG_EN", runtime_log_i18n.LOG_EN),
        "",
        "}  // namespace orvs::runtime_log_i18n",
        "",
    ])
    with open(output, "w", encoding="utf-8", newline="\n") as f:
        f.write(text)


if __name__ == "__main__":
    main()
