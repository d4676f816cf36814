/*
 * Tests a name one UTF-8 character at a time by Unicode properties, then against the keyword list.
 */
#include "blocks/python_identifier.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>

namespace orvs {

bool is_python_identifier_text(std::string_view text) {
    if (text.empty()) return false;
    bool first = true;
    for (int32_t pos = 0, length = static_cast<int32_t>(text.size()); pos < length;) {
        UChar32 c = 0;
        // Moves pos past the whole character, which is why the loop has no step of its own;
        // malformed bytes make c negative.
        U8_NEXT(text.data(), pos, length, c);
        if (c < 0) return false;  // not UTF-8
        const bool ok = first ? (c == '_' || u_hasBinaryProperty(c, UCHAR_XID_START))
                              : u_hasBinaryProperty(c, UCHAR_XID_CONTINUE);
        if (!ok) return false;
        first = false;
    }
    return true;
}

bool is_python_hard_keyword(std::string_view text) {
    // Case counts: "True" is a keyword, "true" is not.
    return std::find(PYTHON_HARD_KEYWORDS.begin(), PYTHON_HARD_KEYWORDS.end(), text) !=
           PYTHON_HARD_KEYWORDS.end();
}

bool is_valid_python_name(std::string_view text) {
    return is_python_identifier_text(text) && !is_python_hard_keyword(text);
}

}  // namespace orvs
