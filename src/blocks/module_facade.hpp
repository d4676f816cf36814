// The outside face of a module (facade.json), the checks before saving a project as a module,
// and module instance shells built from a facade.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "blocks/module_store.hpp"
#include "models/language.hpp"
#include "models/project.hpp"

namespace orvs {

class ModuleFacadeError : public BilingualError {
public:
    using BilingualError::BilingualError;
};

struct ModuleBoundaryNodes {
    std::optional<Node> inputs;
    std::optional<Node> outputs;
    std::optional<Node> params;
};

// The last block of each boundary role in project order.
ModuleBoundaryNodes find_module_boundary_nodes(const Project& project);

// Why the project cannot be saved as a module, in the language given.
std::vector<std::string> validate_project_for_module_save(const Project& project,
                                                          Language language = Language::RU);

// Throws ModuleFacadeError without a module_inputs or a module_outputs block.
Json build_module_facade(const Project& project);

Node module_instance_node_from_facade(const std::string& module_name, const Json& facade,
                                      const std::string& title, double x, double y,
                                      const std::string& sheet_name,
                                      const std::optional<std::string>& node_id = std::nullopt);

std::optional<Node> build_module_instance_node(const std::string& module_name,
                                               const std::string& title, double x, double y,
                                               const std::string& sheet_name,
                                               const ModuleStore& store);

Node apply_facade_to_module_instance(const Node& instance, const Json& facade,
                                     const ModuleStore& store);

std::optional<std::string> module_shell_output_port_for_link(const std::string& port);

}  // namespace orvs
