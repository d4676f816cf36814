// Documents that edit a module's inner graph, and the inner-graph override of an instance.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <utility>

#include "blocks/module_store.hpp"
#include "models/project.hpp"

namespace orvs {

inline constexpr const char* MODULE_EDIT_META_KEY = "_orvs_module_edit";
inline constexpr const char* MODULE_INSTANCE_INNER_KEY = "_module_inner_project";

std::set<std::string> module_instance_hidden_param_keys();
std::set<std::string> editor_hidden_module_instance_param_keys(const Node& node,
                                                               const ModuleStore& store);

std::optional<std::string> library_edit_module_name(const Project& project);
std::optional<std::pair<std::string, std::string>> instance_edit_ref(const Project& project);
bool is_module_edit_document(const Project& project);

void attach_library_module_edit_to_project(Project& project, const std::string& module_name);
Project project_for_library_module_edit(const std::string& module_name, const Project& inner);
Project project_for_instance_module_edit(const Project& inner, const std::string& host_doc_id,
                                         const std::string& node_id,
                                         const std::string& shell_title);

Json inner_project_dict_for_storage(const Project& inner);
// The override when it reads as a project, else the stored module of the instance's name.
std::optional<Project> load_inner_project_for_instance(const Node& instance,
                                                       const ModuleStore& store);
Node store_instance_inner_override(const Node& instance, const Project& inner);
Node clear_instance_inner_override(const Node& instance);

}  // namespace orvs
