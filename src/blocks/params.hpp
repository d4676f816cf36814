#pragma once

// Reading block parameters as text, the way every role and key rule reads them.

#include <string>
#include <string_view>

#include "models/project.hpp"

namespace orvs {

// The parameter's text form (py::text_form); "" when absent or null.
std::string param_text(const Node& node, std::string_view key);

}  // namespace orvs
