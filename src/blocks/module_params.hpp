// Module parameter references ("#name") and the rows of the module_params block.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "models/language.hpp"
#include "models/project.hpp"

namespace orvs {

bool is_module_param_reference(const Json& value);
std::string normalize_ref_name(const std::string& name);
std::string facade_param_key_from_boundary(const std::string& key);

// (exported name, default value) of one module_params row, or nothing.
std::optional<std::pair<std::string, Json>> parse_module_params_row(const std::string& key,
                                                                    const Json& value);

std::set<std::string> defined_refs_from_params_node(const Node& params_node);
std::set<std::string> collect_param_refs_in_node(const Node& node);
std::set<std::string> collect_param_refs_in_project(const Project& project);
// The module's #-references that no module_params block declares, in the language given.
std::vector<std::string> validate_module_param_refs(const Project& project,
                                                    Language language = Language::RU);

using ParamLookup = std::unordered_map<std::string, Json>;
ParamLookup build_instance_param_lookup(const Json& instance_params);
Json resolve_param_value(const Json& value, const ParamLookup& lookup);
std::vector<Node> apply_instance_params_to_nodes(const std::vector<Node>& nodes,
                                                 const Json& instance_params);
std::vector<BilingualText> unresolved_param_refs_after_resolve(const std::vector<Node>& nodes);
// The messages of one node, appended.
void append_unresolved_param_refs(const Node& node, std::vector<BilingualText>& messages);

}  // namespace orvs
