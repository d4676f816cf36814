#pragma once

// The check of one typed block-parameter value, shared by the properties inspector and the block
// editor. The kind of value a parameter takes is told from its name, else from its stored value.

#include <optional>
#include <string>
#include <string_view>

#include "models/project.hpp"

namespace orvs {

// "none", "bool", "int", "float", "json", "ip" or "port".
std::string infer_param_constraint(std::string_view param_name, const Json& baseline);

// The message for a typed text the parameter cannot take, or nothing when it is accepted. A
// baseline that is not text is read in its stored type; text is the typed cell text.
std::optional<std::string> validate_param_text(std::string_view param_name, const Json& baseline,
                                               std::string_view text, bool lang_en = false);

// A decimal real number JSON can hold: an optional sign, digits with an optional point or a point
// and digits, an optional exponent; infinities, "nan" and values too large for a double are not.
std::optional<double> parse_param_real(std::string_view text);

// A parameter value as its table cell shows it: nothing as empty text, maps and lists as compact
// JSON, anything else as block code prints it.
std::string param_display_text(const Json& value);

// The typed cell text read back against the parameter's previous value: an empty cell keeps a
// typed value, text that reads as the previous value's type becomes that type, anything else
// stays text without its surrounding blanks.
Json read_back_param_text(const Json& previous, std::string_view text);

}  // namespace orvs
