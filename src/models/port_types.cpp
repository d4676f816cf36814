/*
 * Decides whether two port types may be linked. Both names first pass through declared, which
 * turns a blank one into "Any", so the comparisons that follow need no separate case for blank
 * types.
 */
#include "models/port_types.hpp"

#include "models/pytext.hpp"

namespace orvs {
namespace {

std::string declared(std::string_view type) {
    std::string t(type);
    if (py::strip(t).empty()) return std::string(PORT_TYPE_ANY);
    return t;
}

}  // namespace

bool types_compatible(std::string_view source_type, std::string_view target_type) {
    const std::string source = declared(source_type);
    const std::string target = declared(target_type);
    if (source == PORT_TYPE_ANY || target == PORT_TYPE_ANY) return true;
    if (source == target) return true;
    return (source == PORT_TYPE_INT && target == PORT_TYPE_BOOL) ||
           (source == PORT_TYPE_BOOL && target == PORT_TYPE_INT);
}

}  // namespace orvs
