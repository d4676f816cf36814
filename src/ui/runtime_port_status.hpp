#pragma once

// The connection-status port of a block and whether a value reported on it means "connected".

#include <optional>
#include <string>

#include "core/runtime_events.hpp"
#include "models/project.hpp"

namespace orvs {

// The status output of a connection block, as the engine picks it for the kind the block runs
// as (connection_kind_name): for "vorv_websocket_server" "status" when present; for any other
// kind "status", else "out_2". Blocks of any other type, and connection blocks without such an
// output, have none.
std::optional<std::string> connection_status_port_name(const Node& node);

// Connected when Python's int() of the value is not 0; a value int() refuses counts by its
// truth; none is disconnected.
bool status_value_connected(const RuntimeValue& value);

}  // namespace orvs
