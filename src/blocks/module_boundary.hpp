#pragma once

// Module boundary roles, module instances and the runtime id map of an expanded project.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "blocks/module_store.hpp"
#include "models/project.hpp"

namespace orvs {

inline constexpr std::string_view MODULE_ROLE_INPUTS = "module_inputs";
inline constexpr std::string_view MODULE_ROLE_OUTPUTS = "module_outputs";
inline constexpr std::string_view MODULE_ROLE_PARAMS = "module_params";
inline constexpr std::string_view MODULE_RUNTIME_MAP_META_KEY = "_module_runtime_map";

// The node's boundary role: from params "module_role", else from library_source_id.
std::optional<std::string> module_role(const Node& node);
bool is_module_boundary_node(const Node& node);
bool is_module_inputs_node(const Node& node);
bool is_module_outputs_node(const Node& node);
bool is_module_params_node(const Node& node);
// A module_inputs block, whose first output row is a spacer level with its enable input.
bool module_inputs_uses_output_spacer(const Node& node);
// {"module_role"} for a boundary block, else empty.
std::set<std::string> editor_hidden_module_param_keys(const Node& node);
// A module_outputs or module_params block that is not a module instance has no enable input.
bool module_skips_logic_enable(const Node& node, const ModuleStore& store);

// params "module_name" (trimmed) when set, else library_source_id when the store has it, else "".
std::string resolve_module_name(const Node& node, const ModuleStore& store);
// Block type "module", or a module name that the store holds.
bool is_module_instance_node(const Node& node, const ModuleStore& store);

// The two maps of meta "_module_runtime_map": instance id to its cloned module_inputs block, and
// to its cloned module_outputs block. Keys and values are taken in their text form.
struct ModuleRuntimeMap {
    std::map<std::string, std::string> inputs;
    std::map<std::string, std::string> outputs;
};
// meta may be null (no meta).
ModuleRuntimeMap module_runtime_map_from_meta(const Json& meta);
// The id to use in the expanded graph for a canvas node id: the instance's module_inputs clone
// (or, with as_output, its module_outputs clone); any other id trimmed; an empty id unchanged.
std::string resolve_module_runtime_node_id(std::string_view node_id, const Json& meta,
                                           bool as_output = false);

}  // namespace orvs
