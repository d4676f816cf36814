/*
 * Answers lookups of modules by name from the index of one folder. Each lookup takes a view from
 * view() and searches it; loading a project or facade first finds the path and then reads that
 * archive. The only state that changes after construction is the index remembered for a lookup
 * batch, guarded by batch_mutex_.
 */
#include "storage/file_module_store.hpp"

#include <QDir>
#include <algorithm>

#include "models/pytext.hpp"
#include "models/qt_text.hpp"
#include "storage/paths.hpp"

namespace orvs {

// The address of this object is part of the registry key in folder_index, so callers share an
// index only by passing this very object. An exception from read_morv_file marks the archive
// unreadable.
const IndexedFileKind MODULE_ARCHIVES{
    MORV_SUFFIX.data(),
    [](const std::string& path, IndexedFile& file) { file.name = read_morv_file(path).name; }};

FileModuleStore::FileModuleStore(std::optional<std::string> folder) : folder_(std::move(folder)) {}

std::optional<std::string> FileModuleStore::store_dir() const {
    const std::string dir = folder_ ? *folder_ : user_block_lib_custom_root();
    if (!QDir().mkpath(to_qstring(dir))) {
        return std::nullopt;
    }
    return dir;
}

std::shared_ptr<const FolderView> FileModuleStore::view() const {
    const std::uint64_t batch = folder_indexes_enabled() ? LookupBatch::current() : 0;
    std::shared_ptr<FolderIndex> index;
    {
        std::lock_guard lock(batch_mutex_);
        // Within a batch the folder is created and resolved once. Batch 0 stands for no batch and
        // never reuses the index.
        if (batch != 0 && batch == batch_) index = batch_index_;
    }
    if (!index) {
        if (const std::optional<std::string> dir = store_dir()) {
            index = folder_index(*dir, MODULE_ARCHIVES);
        }
        std::lock_guard lock(batch_mutex_);
        batch_ = batch;
        batch_index_ = index;
    }
    if (!index) {
        static const auto none = std::make_shared<const FolderView>();
        return none;
    }
    return index->view();
}

std::vector<std::string> FileModuleStore::list_saved_module_names() const {
    const std::shared_ptr<const FolderView> folder = view();
    std::vector<std::string> names;
    for (const IndexedFile& file : folder->files) {
        if (file.readable && std::find(names.begin(), names.end(), file.name) == names.end()) {
            names.push_back(file.name);
        }
    }
    // Names that differ only in case stay together: "b", "a", "A" come out as "A", "a", "b".
    std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        const std::string la = py::lower(a);
        const std::string lb = py::lower(b);
        return la != lb ? la < lb : a < b;
    });
    return names;
}

bool FileModuleStore::name_exists_in_module_store(std::string_view name) const {
    const std::string wanted = py::strip(name);
    return !wanted.empty() && view()->first_named(wanted) != nullptr;
}

bool FileModuleStore::lists_module_name(std::string_view name) const {
    const std::shared_ptr<const FolderView> folder = view();
    // The index is keyed by trimmed names, so the exact comparison decides: "Pump " is found only
    // when an archive carries that trailing space.
    for (const IndexedFile* file : folder->files_named(py::strip(name))) {
        if (file->name == name) return true;
    }
    return false;
}

std::optional<std::string> FileModuleStore::find_morv_path(std::string_view name) const {
    const std::string wanted = py::strip(name);
    if (wanted.empty()) {
        return std::nullopt;
    }
    // The file pointer points into this view, so the view is held until the path is copied. Of
    // several archives with one name the first in path order wins.
    const std::shared_ptr<const FolderView> folder = view();
    if (const IndexedFile* file = folder->first_named(wanted)) {
        return file->path;
    }
    return std::nullopt;
}

std::optional<Project> FileModuleStore::load_module_project(std::string_view name) const {
    const std::optional<std::string> path = find_morv_path(name);
    if (!path) {
        return std::nullopt;
    }
    // The index keeps no project, so the archive is read again here.
    return read_morv_file(*path).project;
}

std::optional<Json> FileModuleStore::load_module_facade(std::string_view name) const {
    const std::optional<std::string> path = find_morv_path(name);
    if (!path) {
        return std::nullopt;
    }
    return read_morv_file(*path).facade;
}

}  // namespace orvs
