#pragma once

// Read access to the stored modules. The desktop reads the user Custom folder; the player script
// and the rules' tests use a store that finds nothing.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/project.hpp"

namespace orvs {

class ModuleStore {
public:
    virtual ~ModuleStore() = default;

    // The stored modules' names, distinct, sorted by their lower-case form.
    virtual std::vector<std::string> list_saved_module_names() const = 0;
    // Whether a stored module has this (trimmed) name; exact comparison.
    virtual bool name_exists_in_module_store(std::string_view name) const = 0;
    // The archive of the module of that name.
    virtual std::optional<std::string> find_morv_path(std::string_view name) const = 0;
    // The inner project of the module of that name.
    virtual std::optional<Project> load_module_project(std::string_view name) const = 0;
    // A copy of the facade object of the module of that name.
    virtual std::optional<Json> load_module_facade(std::string_view name) const = 0;
    // Whether list_saved_module_names holds exactly this name.
    virtual bool lists_module_name(std::string_view name) const {
        const std::vector<std::string> names = list_saved_module_names();
        return std::find(names.begin(), names.end(), name) != names.end();
    }
};

// Lookups made on one thread while a batch is open take one look at the library folders: a
// folder is listed at the first lookup of the batch instead of at every lookup. Writes through
// the store and the Custom library are seen at once all the same; a file changed by other means
// is seen by the first lookup after the batch. Batches nest; the outermost one counts.
class LookupBatch {
public:
    LookupBatch();
    ~LookupBatch();
    LookupBatch(const LookupBatch&) = delete;
    LookupBatch& operator=(const LookupBatch&) = delete;

    // The id of this thread's open batch (unique in the process), 0 when none is open.
    static std::uint64_t current();
};

class EmptyModuleStore final : public ModuleStore {
public:
    std::vector<std::string> list_saved_module_names() const override { return {}; }
    bool name_exists_in_module_store(std::string_view) const override { return false; }
    std::optional<std::string> find_morv_path(std::string_view) const override {
        return std::nullopt;
    }
    std::optional<Project> load_module_project(std::string_view) const override {
        return std::nullopt;
    }
    std::optional<Json> load_module_facade(std::string_view) const override { return std::nullopt; }
};

}  // namespace orvs
