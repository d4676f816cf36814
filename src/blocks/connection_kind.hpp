#pragma once

// The kind a connection block runs as, as the engine picks it (orvs_app.core.connection_kinds):
// the kind its `connection_type` names (trimmed, lower-cased), unless its title (lower-cased)
// hints at another. The first kind whose hint the title holds wins, in the engine's order; a
// server kind named by the block keeps its place against the hint of a client kind that yields
// to servers. A block whose type names no kind runs as its title's kind, else as "tcp".

#include <string>

#include "models/project.hpp"

namespace orvs {

std::string connection_kind_name(const Node& node);

}  // namespace orvs
