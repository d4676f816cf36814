// Project validation before a run, a deployment and a device test.
#pragma once

#include <string>
#include <vector>

#include "blocks/module_store.hpp"
#include "models/project.hpp"

namespace orvs {

struct ValidationIssue {
    std::string severity;  // "error" or "warning"
    std::string message;
    bool operator==(const ValidationIssue&) const = default;
};

struct ValidationResult {
    std::vector<ValidationIssue> errors;
    std::vector<ValidationIssue> warnings;
    bool is_valid() const { return errors.empty(); }
};

// Meant for an expanded project.
ValidationResult validate_project(const Project& project, const ModuleStore& store);
// Expands a copy of the project itself; a project without module instances is read in place.
ValidationResult validate_project_for_deploy(const Project& project, const ModuleStore& store);
std::string format_validation_report(const ValidationResult& result);

}  // namespace orvs
