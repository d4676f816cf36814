#include "storage/file_module_store.hpp"

#include <QDir>
#include <QFileInfo>
#include <algorithm>

#include "models/pytext.hpp"
#include "models/qt_text.hpp"
#include "storage/oblib.hpp"
#include "storage/paths.hpp"

namespace orvs {

namespace {

std::optional<std::string> readable_name(const std::string& path) {
    try {
        return read_morv_file(path).name;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

FileModuleStore::FileModuleStore(std::optional<std::string> folder) : folder_(std::move(folder)) {}

std::optional<std::string> FileModuleStore::store_dir() const {
    const std::string dir = folder_ ? *folder_ : user_block_lib_custom_root();
    if (!QDir().mkpath(to_qstring(dir))) {
        return std::nullopt;
    }
    return dir;
}

std::vector<std::string> FileModuleStore::morv_files() const {
    const std::optional<std::string> dir = store_dir();
    return dir ? sorted_files_with_suffix(*dir, std::string(MORV_SUFFIX))
               : std::vector<std::string>{};
}

std::vector<std::string> FileModuleStore::list_saved_module_names() const {
    std::vector<std::string> names;
    for (const std::string& path : morv_files()) {
        if (std::optional<std::string> name = readable_name(path)) {
            if (std::find(names.begin(), names.end(), *name) == names.end()) {
                names.push_back(std::move(*name));
            }
        }
    }
    std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        const std::string la = py::lower(a);
        const std::string lb = py::lower(b);
        return la != lb ? la < lb : a < b;
    });
    return names;
}

bool FileModuleStore::name_exists_in_module_store(std::string_view name) const {
    const std::string wanted = py::strip(name);
    if (wanted.empty()) {
        return false;
    }
    const std::optional<std::string> dir = store_dir();
    if (!dir) {
        return false;
    }
    // The common case costs one archive read: the file named by the slug.
    const std::string slug_path = *dir + "/" + filename_slug(wanted) + std::string(MORV_SUFFIX);
    if (QFileInfo(to_qstring(slug_path)).isFile()) {
        const std::optional<std::string> found = readable_name(slug_path);
        if (found && py::strip(*found) == wanted) {
            return true;
        }
    }
    return find_morv_path(wanted).has_value();
}

std::optional<std::string> FileModuleStore::find_morv_path(std::string_view name) const {
    const std::string wanted = py::strip(name);
    if (wanted.empty()) {
        return std::nullopt;
    }
    for (const std::string& path : morv_files()) {
        const std::optional<std::string> found = readable_name(path);
        if (found && py::strip(*found) == wanted) {
            return path;
        }
    }
    return std::nullopt;
}

std::optional<Project> FileModuleStore::load_module_project(std::string_view name) const {
    const std::optional<std::string> path = find_morv_path(name);
    if (!path) {
        return std::nullopt;
    }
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
