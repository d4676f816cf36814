#!/usr/bin/env python3
"""Writes the C++ form of the block-type aliases from the engine package.

Usage: generate_block_type_table.py <folder holding orvs_app> <output .cpp>
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from generate_runtime_log_table import cpp_literal  # noqa: E402


# Plain arrays behind spans: the tables are constant-initialised, so that code run while other
# globals are being initialised sees them filled.
def pairs(name, rows):
    lines = ["constexpr Alias %s_ROWS[] = {" % name]
    for key, value in rows:
        lines.append("    {%s, %s}," % (cpp_literal(key), cpp_literal(value)))
    lines.append("};")
    lines.append("const std::span<const Alias> %s{%s_ROWS};" % (name, name))
    return "\n".join(lines)


def keyword_groups(rows):
    lines = []
    for index, (_, words) in enumerate(rows):
        listed = ", ".join(cpp_literal(word) for word in words)
        lines.append("constexpr std::string_view KEYWORDS_%d[] = {%s};" % (index, listed))
    lines.append("constexpr KeywordGroup KEYWORD_ROWS[] = {")
    for index, (block_type, _) in enumerate(rows):
        lines.append("    {%s, KEYWORDS_%d}," % (cpp_literal(block_type), index))
    lines.append("};")
    lines.append("const std::span<const KeywordGroup> KEYWORDS{KEYWORD_ROWS};")
    return "\n".join(lines)


def main():
    python_dir, output = sys.argv[1], sys.argv[2]
    sys.dont_write_bytecode = True
    sys.path.insert(0, python_dir)
    from orvs_app.blocks import types

    labels = [(block_type, types.BLOCK_TYPE_LABELS[block_type])
              for block_type in types.BLOCK_TYPE_ORDER]
    text = "\n".join([
        "// Generated from orvs_app/blocks/types.py at build time; do not edit.",
        '#include "models/block_type_aliases.hpp"',
        "",
        "namespace orvs::block_type_aliases {",
        "",
        pairs("LABELS", labels),
        "",
        pairs("LEGACY", types._LEGACY_BLOCK_TYPES.items()),
        "",
        keyword_groups(types._BLOCK_TYPE_KEYWORDS),
        "",
        "}  // namespace orvs::block_type_aliases",
        "",
    ])
    with open(output, "w", encoding="utf-8", newline="\n") as f:
        f.write(text)


if __name__ == "__main__":
    main()
