#pragma once

// JSON text written exactly as Python's json.dumps writes it.

#include <cstddef>
#include <string>
#include <string_view>

#include "models/pytext.hpp"

namespace orvs::py {

// json.dumps(value, indent=2, ensure_ascii=False).
std::string json_dumps_indent2(const Json& value);

// Appends value as json_dumps_indent2 writes it when it stands at the given nesting level (the
// text of a member value inside `level` enclosing containers).
void append_json_indent2(std::string& out, const Json& value, int level);
// Appends a JSON string literal as json.dumps(ensure_ascii=False) writes it.
void append_json_string(std::string& out, std::string_view text);
// Appends a float as json.dumps writes it.
void append_json_float(std::string& out, double value);

// json.dumps(value, ensure_ascii=False, separators=(",", ":")).
std::string json_dumps_compact(const Json& value);

// Depth of the deepest container inside value, value itself counting 1 (a scalar is 0).
std::size_t json_depth(const Json& value);

// The text form the model rules use for a value that should have been text: texts unchanged,
// integers in decimal, floats by float_repr, "True"/"False"/"None", lists and objects as compact
// JSON (json.dumps with separators (",", ":")).
std::string text_form(const Json& value);

}  // namespace orvs::py
