#pragma once

// Bringing a document's blocks up to date with their library template or stored module. These
// change the document directly, outside the undo stack, in one announcement each. An error
// reading a module archive reaches the caller; blocks updated before it stay updated.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "blocks/module_store.hpp"
#include "canvas/project_state.hpp"
#include "models/project.hpp"

namespace orvs {

// The blocks of that library entry take the template.
void apply_library_template_to_synced_nodes(ProjectState& state, const ModuleStore& store,
                                            const std::string& library_name, const Json& templ);
// Every block of the block's library entry or module: the name and how many were updated, or
// nothing when none was.
std::optional<std::pair<std::string, int>> update_node_from_library(ProjectState& state,
                                                                    const ModuleStore& store,
                                                                    const std::string& node_id);
// Every block with a library entry or module: how many were updated and the names.
std::pair<int, std::vector<std::string>> update_all_nodes_from_library(ProjectState& state,
                                                                       const ModuleStore& store);

}  // namespace orvs
