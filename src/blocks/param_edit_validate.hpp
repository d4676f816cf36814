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

}  // namespace orvs
