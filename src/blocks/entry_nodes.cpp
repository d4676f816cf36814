/*
 * Finds the nodes of a project at which a run can begin. Nodes ruled out by
 * module_skip_as_entry_node are dropped first; the rest qualify by type or by having no incoming
 * link, with fallbacks when none does. The flag in the result is true only when the first eligible
 * node had to stand in.
 */
#include "blocks/entry_nodes.hpp"

#include <unordered_set>

#include "blocks/gate_bridge.hpp"
#include "blocks/module_boundary.hpp"
#include "blocks/orv_v_bridge.hpp"
#include "models/types.hpp"

namespace orvs {
namespace {

bool is_clone_id(const std::string& id) { return id.find(CLONE_ID_SEPARATOR) != std::string::npos; }

IncomingCounts count_incoming(const Project& project) {
    std::unordered_set<std::string> ids;
    for (const auto& node : project.nodes) ids.insert(node.id);
    IncomingCounts counts;
    for (const auto& link : project.links) {
        // Commented links and links to ids not in the project do not count.
        if (!link.commented && ids.count(link.target_node_id)) ++counts[link.target_node_id];
    }
    return counts;
}

}  // namespace

bool module_skip_as_entry_node(const Node& node, const ModuleStore& store) {
    if (node.commented || is_module_instance_node(node, store)) return true;
    const auto role = module_role(node);
    if (role == MODULE_ROLE_PARAMS || role == MODULE_ROLE_OUTPUTS) return true;
    if (role == MODULE_ROLE_INPUTS && is_clone_id(node.id)) return true;
    return gate_role(node) == GATE_ROLE_OUT || is_orv_v_gate_node(node);
}

std::pair<std::vector<std::string>, bool> find_entry_node_ids(
    const Project& project, const ModuleStore& store, const IncomingCounts* incoming_counts) {
    // Named so that it lives until the function returns; an unnamed temporary would end on this
    // line.
    const LookupBatch batch;
    IncomingCounts own;
    if (!incoming_counts) {
        own = count_incoming(project);
        incoming_counts = &own;
    }
    std::vector<const Node*> eligible;
    for (const auto& node : project.nodes) {
        if (!module_skip_as_entry_node(node, store)) eligible.push_back(&node);
    }
    std::vector<std::string> primary;
    for (const Node* node : eligible) {
        const std::string type = normalize_block_type(node->block_type);
        const auto it = incoming_counts->find(node->id);
        const bool no_incoming = it == incoming_counts->end() || it->second == 0;
        // Init and connection nodes qualify even with incoming links.
        if (type == BLOCK_TYPE_INIT || type == BLOCK_TYPE_CONNECTION || no_incoming) {
            primary.push_back(node->id);
        }
    }
    if (!primary.empty()) return {primary, false};
    // Reached when, for instance, two plain nodes feed each other: both have an incoming link, so
    // the first in project order is taken.
    if (!eligible.empty()) return {{eligible.front()->id}, true};
    // With no eligible node at all, the first module inputs node that is not a clone serves, even
    // though it was skipped above.
    for (const auto& node : project.nodes) {
        if (module_role(node) == MODULE_ROLE_INPUTS && !is_clone_id(node.id)) {
            return {{node.id}, false};
        }
    }
    return {{}, false};
}

}  // namespace orvs
