#pragma once

// The write side of the module store: saving a project as a `.morv` module under a checked name,
// replacing a stored module and removing modules.

#include <string>
#include <vector>

#include "models/project.hpp"

namespace orvs {

class ModuleStore;

// Checks the name and the project, then writes the module; returns the path written. Fails
// with the check's message, or with the operating system's error (the previous archive stays).
std::string save_module(const std::string& name, const Project& project, const ModuleStore& store);

// As save_module, for a name that the store already holds.
std::string replace_module(const std::string& name, const Project& project,
                           const ModuleStore& store);

// Deletes the archive of each non-blank name; names without an archive are passed over.
void remove_saved_modules(const std::vector<std::string>& names, const ModuleStore& store);

}  // namespace orvs
