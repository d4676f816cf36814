#pragma once

#include <string>
#include <string_view>

namespace orvs {

inline constexpr std::string_view PORT_TYPE_ANY = "Any";
inline constexpr std::string_view PORT_TYPE_INT = "Int";
inline constexpr std::string_view PORT_TYPE_BOOL = "Bool";

// Whether an output of source_type may feed an input of target_type: either side "Any", equal
// names (case counts), or "Int" with "Bool" in either order. A declared blank type counts as
// "Any", like a missing one.
bool types_compatible(std::string_view source_type, std::string_view target_type);

}  // namespace orvs
