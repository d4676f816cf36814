#pragma once

// The fixed first input "enable" of logic, custom and module blocks, and the pairing of data
// inputs with outputs.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "blocks/module_store.hpp"
#include "models/project.hpp"

namespace orvs {

inline constexpr std::string_view LOGIC_ENABLE_PORT = "enable";
inline constexpr std::string_view LOGIC_ENABLE_PORT_TYPE = "Int";

using PortPair = std::pair<std::string, std::string>;

// Whether blocks of this type (normalised) carry the enable input: logic, custom, module.
bool uses_logic_enable_gate(std::string_view block_type);
// The inputs without "enable", which is removed only when it is the first input.
std::vector<std::string> logic_data_inputs(const std::vector<std::string>& inputs);
// A copy of the node with "enable" as its first input (type "Int"), or, for a module_outputs or
// module_params block that is not a module instance, without it; the alias, log-flag and type
// maps are rebuilt over the inputs and "enable" leaves store_in_db. Other nodes are unchanged.
Node ensure_logic_enable_input(const Node& node, const ModuleStore& store);
// The same change made to the node itself; a node already in that shape is left untouched.
void ensure_logic_enable_input_in_place(Node& node, const ModuleStore& store);
// Whether an enable value switches the block on (null, no value yet, means on).
bool logic_enable_on(const Json& value);
// Whether an input value means "1".
bool logic_port_is_one(const Json& value);
// in_N with out_N first, then the rest row by row.
std::vector<PortPair> logic_input_output_port_pairs(const std::vector<std::string>& inputs,
                                                    const std::vector<std::string>& outputs);
// The pairs of a module_inputs or module_outputs block; empty for any other block.
std::vector<PortPair> module_boundary_port_pairs(const Node& node);

}  // namespace orvs
