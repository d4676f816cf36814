#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "blocks/module_store.hpp"
#include "storage/folder_index.hpp"
#include "storage/morv_format.hpp"

namespace orvs {

// The module store of the desktop: the "*.morv" archives directly in the user Custom folder.
// Lookups answer from the folder's index (storage/folder_index.hpp): each lookup lists the
// folder and reads only the archives that changed, or, inside a lookup batch, the folder is
// listed once per batch. Archives that cannot be read as module archives are skipped by listing
// and lookups.
// Module archives as the folder indexes read them: the module name.
extern const IndexedFileKind MODULE_ARCHIVES;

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
    bool lists_module_name(std::string_view name) const override;

    // The store folder, created with its parents; nullopt when it cannot be created.
    std::optional<std::string> store_dir() const;

private:
    std::shared_ptr<const FolderView> view() const;

    std::optional<std::string> folder_;
    // The folder's index as the current lookup batch found it.
    mutable std::mutex batch_mutex_;
    mutable std::uint64_t batch_ = 0;
    mutable std::shared_ptr<FolderIndex> batch_index_;
};

}  // namespace orvs
