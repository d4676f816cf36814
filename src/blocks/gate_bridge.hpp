#pragma once

// Gates: blocks that pass values to each other over a named channel instead of a wire.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "blocks/enable.hpp"
#include "models/project.hpp"

namespace orvs {

inline constexpr std::string_view GATE_ROLE = "gate";
inline constexpr std::string_view GATE_ROLE_IN = "gate_in";
inline constexpr std::string_view GATE_ROLE_OUT = "gate_out";

// "gate", "gate_in" or "gate_out" from params "gate_role", else from library_source_id.
std::optional<std::string> gate_role(const Node& node);
// The link_name parameter as text, trimmed, for messages.
std::string gate_link_name(const Node& node);
// The channel key: trimmed, NFC, whitespace runs collapsed to one space, case-folded. An empty
// key is no channel.
std::string gate_link_match_key(std::string_view text);
// The channel key of the node's link_name parameter.
std::string node_gate_link_key(const Node& node);
// Parameter keys the editors hide for gate and panel blocks.
std::set<std::string> editor_hidden_gate_param_keys(const Node& node);

// An output whose name is blank is a spacer row.
bool is_gate_output_spacer(std::string_view port);
std::vector<std::string> gate_data_output_ports(const std::vector<std::string>& outputs);
// Sender input and partner output of the same row, skipping "enable" and spacers.
std::vector<PortPair> universal_gate_row_port_pairs(const std::vector<std::string>& inputs,
                                                    const std::vector<std::string>& outputs);
// in_<digits> with the partner's out_<digits>; by row when no input pairs by number.
std::vector<PortPair> universal_gate_port_pairs(const std::vector<std::string>& inputs,
                                                const std::vector<std::string>& outputs);

// The channel partners (complementary role, same key) of the given blocks.
std::set<std::string> gate_partner_node_ids(const Project& project,
                                            const std::set<std::string>& node_ids);
// Blocks outside reachable that a reachable Gate_IN or universal Gate reaches over its channel.
std::set<std::string> gate_bridge_extra_reachable(
    const std::unordered_map<std::string, const Node*>& nodes_by_id,
    const std::set<std::string>& reachable);

}  // namespace orvs
