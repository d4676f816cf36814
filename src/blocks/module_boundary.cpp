/*
 * Classifies blocks as module boundaries or module instances, and translates canvas ids into the
 * ids of an expanded graph. The boundary role is read from the block alone, while the instance
 * test may also ask the module store. The translation relies on a map kept in the project meta,
 * and an id that the map lacks passes through trimmed.
 */
#include "blocks/module_boundary.hpp"

#include "blocks/params.hpp"
#include "models/json_writer.hpp"
#include "models/pytext.hpp"
#include "models/types.hpp"

namespace orvs {
namespace {

bool is_role(std::string_view text) {
    return text == MODULE_ROLE_INPUTS || text == MODULE_ROLE_OUTPUTS || text == MODULE_ROLE_PARAMS;
}

bool has_role(const Node& node, std::string_view role) {
    const auto r = module_role(node);
    return r && *r == role;
}

// Anything but an object gives an empty map, so malformed meta reads as having no entries.
std::map<std::string, std::string> text_map(const Json& v) {
    std::map<std::string, std::string> out;
    if (!v.is_object()) return out;
    for (const auto& [key, value] : v.items()) out[key] = py::text_form(value);
    return out;
}

}  // namespace

// An unrecognised parameter value does not block the library id, which is compared case-folded:
// "Module_Inputs" there still gives "module_inputs".
std::optional<std::string> module_role(const Node& node) {
    std::string role = py::lower(py::strip(param_text(node, "module_role")));
    if (is_role(role)) return role;
    role = py::casefold(py::strip(node.library_source_id.value_or("")));
    if (is_role(role)) return role;
    return std::nullopt;
}

bool is_module_boundary_node(const Node& node) { return module_role(node).has_value(); }

bool is_module_inputs_node(const Node& node) { return has_role(node, MODULE_ROLE_INPUTS); }

bool is_module_outputs_node(const Node& node) { return has_role(node, MODULE_ROLE_OUTPUTS); }

bool is_module_params_node(const Node& node) { return has_role(node, MODULE_ROLE_PARAMS); }

bool module_inputs_uses_output_spacer(const Node& node) { return is_module_inputs_node(node); }

std::set<std::string> editor_hidden_module_param_keys(const Node& node) {
    if (is_module_boundary_node(node)) return {"module_role"};
    return {};
}

// The instance test comes first because a block can satisfy both tests, and an instance keeps its
// enable input whatever role it carries.
bool module_skips_logic_enable(const Node& node, const ModuleStore& store) {
    if (is_module_instance_node(node, store)) return false;
    const auto role = module_role(node);
    return role && (*role == MODULE_ROLE_OUTPUTS || *role == MODULE_ROLE_PARAMS);
}

// An explicit name is returned without asking the store, so a non-empty result does not prove that
// the module exists.
std::string resolve_module_name(const Node& node, const ModuleStore& store) {
    std::string name = py::strip(param_text(node, "module_name"));
    if (!name.empty()) return name;
    name = py::strip(node.library_source_id.value_or(""));
    if (!name.empty() && store.name_exists_in_module_store(name)) return name;
    return {};
}

bool is_module_instance_node(const Node& node, const ModuleStore& store) {
    if (normalize_block_type(node.block_type) == BLOCK_TYPE_MODULE) return true;
    const std::string name = resolve_module_name(node, store);
    // The store is asked here because the resolved name may be an unchecked parameter value.
    return !name.empty() && store.name_exists_in_module_store(name);
}

ModuleRuntimeMap module_runtime_map_from_meta(const Json& meta) {
    ModuleRuntimeMap out;
    if (!meta.is_object()) return out;
    const auto it = meta.find(MODULE_RUNTIME_MAP_META_KEY);
    if (it == meta.end() || !it->is_object() || it->empty()) return out;
    if (const auto in = it->find("inputs"); in != it->end()) out.inputs = text_map(*in);
    if (const auto o = it->find("outputs"); o != it->end()) out.outputs = text_map(*o);
    return out;
}

// With an inputs map of a to b, " a " gives "b" and " c " gives "c". An id of blanks alone comes
// back with its blanks.
std::string resolve_module_runtime_node_id(std::string_view node_id, const Json& meta,
                                           bool as_output) {
    std::string id = py::strip(node_id);
    if (id.empty()) return std::string(node_id);
    const ModuleRuntimeMap maps = module_runtime_map_from_meta(meta);
    const auto& map = as_output ? maps.outputs : maps.inputs;
    const auto found = map.find(id);
    return found == map.end() ? id : found->second;
}

}  // namespace orvs
