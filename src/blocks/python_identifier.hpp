#pragma once

// The naming rule of the block-code language: block names, port names and parameter keys must be
// Python 3 identifiers that are not keywords.

#include <array>
#include <string_view>

namespace orvs {

// The hard keywords of Python 3.11. Soft keywords (match, case, _) are valid names.
inline constexpr std::array<std::string_view, 35> PYTHON_HARD_KEYWORDS = {
    "False", "None",     "True",  "and",    "as",   "assert", "async",  "await",    "break",
    "class", "continue", "def",   "del",    "elif", "else",   "except", "finally",  "for",
    "from",  "global",   "if",    "import", "in",   "is",     "lambda", "nonlocal", "not",
    "or",    "pass",     "raise", "return", "try",  "while",  "with",   "yield"};

// str.isidentifier(): a first character of XID_Start or "_", then XID_Continue characters.
bool is_python_identifier_text(std::string_view text);

bool is_python_hard_keyword(std::string_view text);

// An identifier that is not a hard keyword.
bool is_valid_python_name(std::string_view text);

}  // namespace orvs
