#pragma once

// Which blocks start a chain when a run begins.

#include <cstddef>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "blocks/module_store.hpp"
#include "models/project.hpp"

namespace orvs {

inline constexpr std::string_view CLONE_ID_SEPARATOR = "::";

using IncomingCounts = std::unordered_map<std::string, std::size_t>;

// Whether a block can never be an entry node (commented, module instance, module_params or
// module_outputs block, cloned module_inputs block, Gate_OUT, panel gate).
bool module_skip_as_entry_node(const Node& node, const ModuleStore& store);

// (entry node ids in project order, whether the closed-graph fallback chose them). Without
// incoming_counts, the links that are not commented and end at a block of the project count.
std::pair<std::vector<std::string>, bool> find_entry_node_ids(
    const Project& project, const ModuleStore& store,
    const IncomingCounts* incoming_counts = nullptr);

}  // namespace orvs
