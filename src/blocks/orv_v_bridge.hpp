#pragma once

// The virtual-panel bridge: panel ids, listen ports, panel gates and their runtime bindings.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/project.hpp"

namespace orvs {

inline constexpr std::string_view BUILTIN_ORV_V_GATE = "orv_v_gate";
inline constexpr std::string_view ORV_V_CONNECTION_TYPE = "vorv_websocket_server";
inline constexpr std::string_view GATE_PANEL_BIND_PORT = "panel_id";
inline constexpr int ORV_V_PORT_BASE = 9000;
inline constexpr int ORV_V_PORT_MAX = 65535;
inline constexpr std::string_view DEFAULT_PANEL_ID = "1";
inline constexpr std::string_view ORV_V_GATE_PANEL_BINDINGS_KEY = "orv_v_gate_panel_bindings";
inline constexpr std::string_view ORV_V_GATE_FANOUT_SUFFIXES_KEY = "_orv_v_gate_fanout_suffixes";

// A panel server block: params connection_type (trimmed, lower-cased) "vorv_websocket_server".
bool is_orv_v_node(const Node& node);
// A panel gate: params _builtin (trimmed) "orv_v_gate", case counts.
bool is_orv_v_gate_node(const Node& node);

// The value's text form read as an ASCII decimal number (fraction and exponent allowed), its
// integer part toward zero, at least 1, as decimal text; default when it is no finite number.
std::string normalize_panel_id(const Json& value, std::string_view default_id = DEFAULT_PANEL_ID);
// normalize_panel_id of params panel_id, "1" when absent.
std::string node_panel_id(const Node& node);
// 9000 plus the panel id, never above 65535; default_panel when panel_id does not read.
int orv_v_listen_port(const Json& panel_id, const Json& default_panel = Json(1));

// A bind command (a JSON object, or its text) as (panel id, connect flag).
std::optional<std::pair<std::string, bool>> parse_gate_panel_bind_command(const Json& value);
// The state's bindings, panel id (normalised) to flag, in their order; null state: none.
Json gate_runtime_panel_bindings(const Json& state);
// The gate's own panel id, plus the panels switched on, minus the panels switched off.
std::set<std::string> gate_active_panel_ids(const Node& gate, const Json& state);
bool gate_routes_to_panel(const Node& gate, const Json& panel_id, const Json& state);
// Applies a bind command to the caller's state object; true when the bindings changed. The
// gate's own panel cannot be switched off.
bool apply_gate_panel_bind_command(const Node& gate, Json& state, const Json& value);

// The LinkID suffix of an "in_"/"out_" port (a digit run as a plain integer), or nothing.
std::optional<std::string> io_port_suffix(std::string_view port);
std::string virtual_in_port(std::string_view suffix);
std::string virtual_out_port(std::string_view suffix);

// Panel server blocks, respectively panel gates, serving the panel, in project order.
std::vector<const Node*> orv_v_nodes_for_panel(const Project& project, const Json& panel_id);
std::vector<const Node*> orv_v_gate_nodes_for_panel(const Project& project, const Json& panel_id);
// The LinkID suffixes of the ports of every panel gate that routes to the panel; states is an
// object of node id to that gate's runtime state (or null).
std::set<std::string> collect_gate_link_suffixes_for_panel(const Project& project,
                                                           const Json& panel_id,
                                                           const Json& states = Json());

}  // namespace orvs
