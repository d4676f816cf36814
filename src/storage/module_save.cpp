/*
 * Saves a project as a module archive in the module store, replaces a stored module and deletes
 * modules. A save runs its checks first, of the name, the project and clashes with block files,
 * then builds the archive members in memory and writes them in one go. Replacing is a save
 * preceded by a check that the name exists. Every write or removal is followed by a change notice
 * for the library file, which has to come after the disk operation.
 */
#include "storage/module_save.hpp"

#include <QDir>
#include <QFile>
#include <set>

#include "blocks/module_facade.hpp"
#include "blocks/module_store.hpp"
#include "models/pytext.hpp"
#include "models/qt_text.hpp"
#include "storage/archive.hpp"
#include "storage/folder_index.hpp"
#include "storage/library_bundle.hpp"
#include "storage/library_catalog.hpp"
#include "storage/morv_format.hpp"
#include "storage/oblib.hpp"
#include "storage/paths.hpp"

namespace orvs {

namespace {

std::string json_bytes(const Json& value) { return json_file_text(value); }

// Folders count as taken too, since a file cannot be created under the name of an existing folder.
// Names are lower-cased because unique_slug_stem compares them in that form.
std::set<std::string> taken_file_names(const std::string& dir) {
    std::set<std::string> taken;
    for (const QString& entry :
         QDir(to_qstring(dir)).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot)) {
        taken.insert(py::lower(entry.toStdString()));
    }
    return taken;
}

// Builds and writes the archive of a checked name.
std::string write_morv(const std::string& name, const Project& project, const ModuleStore& store) {
    // Everything is built and checked before the target is touched.
    check_project_writable(project);
    const Json facade = build_module_facade(project);
    const ProjectLibraryBundle bundle = build_project_library_bundle(project, store);
    const bool has_library = !bundle.entries.empty();

    const Json manifest = morv_manifest_json(name, has_library);

    std::string target;
    // A stored module is overwritten at its present path, whatever its file is called. A new one
    // gets a free name: "My Filter" becomes My_Filter.morv, or My_Filter_2.morv if my_filter.morv
    // is already there.
    if (const auto existing = store.find_morv_path(name)) {
        target = *existing;
    } else {
        const std::string dir = module_store_write_dir(store);
        const std::string stem = unique_slug_stem(name, ".morv", taken_file_names(dir));
        target = QDir(to_qstring(dir)).filePath(to_qstring(stem + ".morv")).toStdString();
    }

    std::vector<ZipMemberData> members;
    members.push_back({"manifest.json", json_bytes(manifest)});
    members.push_back(
        {"project.json", json_bytes(strip_transient_library_meta(project).to_dict())});
    members.push_back({std::string(ZIP_FACADE_JSON), json_bytes(facade)});
    for (ZipMemberData& member : bundle_zip_payloads(bundle)) members.push_back(std::move(member));
    write_zip_archive(target, members, limits::MORV_MAX_BYTES, limits::MORV_MAX_BYTES);
    note_library_file_changed(target);
    return target;
}

}  // namespace

std::string save_module(const std::string& name, const Project& project, const ModuleStore& store) {
    // From here on the name returned by the check is used, not the caller's text.
    const std::string name_ok = validate_custom_library_block_name(name, store, true);
    const std::vector<std::string> findings = validate_project_for_module_save(project);
    // All findings go into one message, a line each. The English texts are worked out by a second
    // validation, which runs only on failure.
    if (!findings.empty()) {
        throw StorageError(py::join("\n", findings),
                           py::join("\n", validate_project_for_module_save(project, Language::EN)));
    }
    // Modules and .oblib blocks share one set of names in Custom, so a block of this name stops
    // the save.
    if (load_custom_templates().count(name_ok) != 0) {
        throw StorageError(
            "Имя «" + name_ok + "» уже занято блоком .oblib в Custom.",
            "The name «" + name_ok + "» is already used by a .oblib block in Custom.");
    }
    return write_morv(name_ok, project, store);
}

std::string replace_module(const std::string& name, const Project& project,
                           const ModuleStore& store) {
    const std::string trimmed = py::strip(name);
    if (!store.name_exists_in_module_store(trimmed)) {
        throw StorageError("Модуль «" + trimmed + "» не найден в библиотеке Custom.",
                           "Module «" + trimmed + "» was not found in the Custom library.");
    }
    // The save runs all its own checks again, and write_morv then finds the stored path by name,
    // which makes this an overwrite.
    return save_module(name, project, store);
}

// Stops at the first file that cannot be deleted; modules removed before it stay removed, and
// later names are not tried.
void remove_saved_modules(const std::vector<std::string>& names, const ModuleStore& store) {
    for (const std::string& name : names) {
        const std::string trimmed = py::strip(name);
        if (trimmed.empty()) continue;
        const std::optional<std::string> path = store.find_morv_path(trimmed);
        if (!path) continue;
        QFile file(to_qstring(*path));
        // A file that has already gone is not a failure. The notice below is sent before the
        // throw, so it goes out for a failed removal as well.
        const bool failed = file.exists() && !file.remove();
        note_library_file_changed(*path);
        if (failed) {
            throw StorageError(*path + ": " + file.errorString().toStdString());
        }
    }
}

}  // namespace orvs
