#pragma once

#include <optional>
#include <string>
#include <vector>

#include "blocks/module_store.hpp"
#include "storage/morv_format.hpp"

namespace orvs {

// The module store of the desktop: the "*.morv" archives directly in the user Custom folder.
// Nothing is cached; every call lists the folder again. Archives that cannot be read as module
// archives are skipped by listing and lookups.
class FileModuleStore final : public ModuleStore {
public:
    // The user Custom folder, or the given folder.
    explicit FileModuleStore(std::optional<std::string> folder = std::nullopt);

    std::vector<std::string> list_saved_module_names() const override;
    bool name_exists_in_module_store(std::string_view name) const override;
    std::optional<std::string> find_morv_path(std::string_view name) const override;
    // A failure of reading the found archive again reaches the caller.
    std::optional<Project> load_module_project(std::string_view name) const override;
    std::optional<Json> load_module_facade(std::string_view name) const override;

    // The store folder, created with its parents; nullopt when it cannot be created.
    std::optional<std::string> store_dir() const;

private:
    std::vector<std::string> morv_files() const;
    std::optional<std::string> folder_;
};

}  // namespace orvs
