// Expansion of module instances into one flat graph.
#pragma once

#include <string>
#include <vector>

#include "blocks/module_store.hpp"
#include "models/language.hpp"
#include "models/project.hpp"

namespace orvs {

inline constexpr const char* MODULE_ID_SEP = "::";

// A project without module instances comes back unchanged (a stale runtime map stays).
Project expand_project_modules(const Project& project, const ModuleStore& store);
// The same on a copy that the caller owns: its blocks and wires are moved, not copied.
Project expand_project_modules(Project&& project, const ModuleStore& store);

// Why module instances cannot be expanded, in both languages.
std::vector<BilingualText> module_instance_expand_errors(const Project& project,
                                                         const ModuleStore& store);

}  // namespace orvs
