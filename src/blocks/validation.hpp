// Project validation before a run, a deployment and a device test.
#pragma once

#include <string>
#include <vector>

#include "blocks/module_store.hpp"
#include "models/language.hpp"
#include "models/project.hpp"

namespace orvs {

struct ValidationIssue {
    std::string severity;  // "error" or "warning"
    std::string message;   // Russian; block titles in it are single-quoted or in «»
    std::string message_en;
    // The message in a language; the Russian one where no English was given.
    const std::string& text(Language language) const {
        return language == Language::EN && !message_en.empty() ? message_en : message;
    }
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
// The same with the project's expansion (expand_project_modules) given.
ValidationResult validate_project_for_deploy(const Project& project, const Project& expanded,
                                             const ModuleStore& store);
// "Ошибки:" / "Errors:" and one "- " line per error, then the warnings likewise.
std::string format_validation_report(const ValidationResult& result,
                                     Language language = Language::RU);

}  // namespace orvs
