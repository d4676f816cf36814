/*
 * Reads module archives and builds their manifest, and gives tolerant access to the ports and
 * parameters of a module facade. Reading goes from cheap checks to costly ones: file size, member
 * names, manifest format, and then the project and the facade. Defects in the manifest or project
 * raise an error in two languages, whereas a facade of the wrong shape is replaced by an empty
 * object, which the facade accessors read as having no ports and no parameters.
 */
#include "storage/morv_format.hpp"

#include <QFileInfo>

#include "models/json_reader.hpp"
#include "models/qt_text.hpp"
#include "storage/archive.hpp"
#include "storage/lorv_format.hpp"
#include "storage/paths.hpp"

namespace orvs {

namespace {

// Keeps a missing member and a malformed one apart in the message, and names the archive in both.
// Only JSON errors are reworded; a failure while reading the member passes through as it is.
Json parse_member(const ZipReader& zip, const std::string& path, std::string_view member) {
    const std::string name(member);
    if (!zip.has_member(name)) {
        throw StorageError(path + ": в архиве нет " + name, path + ": the archive has no " + name);
    }
    try {
        return py::json_loads(zip.read_member(name, limits::MORV_MAX_BYTES));
    } catch (const py::JsonError& error) {
        throw StorageError(path + ": неверный JSON в " + name + ": " + error.what(),
                           path + ": invalid JSON in " + name + ": " + error.what());
    }
}

}  // namespace

std::vector<FacadePort> facade_ports(const Json& facade, std::string_view member) {
    std::vector<FacadePort> ports;
    if (!facade.is_object()) {
        return ports;
    }
    const auto list = facade.find(std::string(member));
    if (list == facade.end() || !list->is_array()) {
        return ports;
    }
    for (const Json& item : *list) {
        if (!item.is_object()) {
            continue;
        }
        const auto port = item.find("port");
        FacadePort entry;
        // The port is trimmed because it identifies the entry and a blank one drops the item;
        // label and type are kept as written. {"port": " in "} gives port "in", an empty label and
        // type "Any".
        entry.port =
            port == item.end() || port->is_null() ? std::string() : py::strip(py::str(*port));
        if (entry.port.empty()) {
            continue;
        }
        const auto label = item.find("label");
        if (label != item.end() && !label->is_null()) {
            entry.label = py::str(*label);
        }
        const auto type = item.find("type");
        if (type != item.end() && !type->is_null()) {
            entry.type = py::str(*type);
        }
        ports.push_back(std::move(entry));
    }
    return ports;
}

Json facade_params(const Json& facade) {
    if (facade.is_object()) {
        const auto params = facade.find("params");
        if (params != facade.end() && params->is_object()) {
            return *params;
        }
    }
    // An empty object instead of null lets callers iterate over the result without a check.
    return Json::object();
}

Json morv_manifest_json(const std::string& module_name, bool has_library) {
    Json manifest = Json::object();
    manifest["format"] = morv_format::MANIFEST_FORMAT;
    manifest["version"] = has_library ? MANIFEST_VERSION : MANIFEST_VERSION_LEGACY;
    manifest["name"] = py::strip(module_name);
    if (has_library) {
        manifest["library"] = true;
    }
    return manifest;
}

MorvContents read_morv_file(const std::string& path) {
    // Measured before the archive is opened, so an oversized file is turned down without being
    // unpacked. A file that does not exist has size 0 here and goes on to the reader.
    if (QFileInfo(to_qstring(path)).size() > qint64(limits::MORV_MAX_BYTES)) {
        const std::string most = std::to_string(limits::MORV_MAX_BYTES);
        throw StorageError(path + ": архив модуля больше " + most + " байт",
                           path + ": module archive larger than " + most + " bytes");
    }
    ZipReader zip(path);
    // The member names are checked before the content of any member is read.
    check_archive_members(zip.member_names(), ArchiveKind::Morv);
    const Json manifest = parse_member(zip, path, ZIP_MANIFEST_JSON);
    if (!manifest.is_object()) {
        throw StorageError(path + ": manifest.json не является объектом",
                           path + ": manifest.json is not an object");
    }
    const auto format = manifest.find("format");
    const bool has_format = format != manifest.end();
    // The marker is compared after trimming. A manifest without one is reported as "None",
    // otherwise the message shows the value found.
    if (!has_format || py::strip(py::str(*format)) != morv_format::MANIFEST_FORMAT) {
        const std::string shown = has_format ? py::repr(*format) : std::string("None");
        throw StorageError("Неверный формат архива: " + shown, "Invalid archive format: " + shown);
    }
    MorvContents contents;
    const auto name = manifest.find("name");
    if (name != manifest.end() && !name->is_null()) {
        contents.name = py::strip(py::str(*name));
    }
    if (contents.name.empty()) {
        // An archive with a missing or blank name is called after its file, with only the last
        // suffix removed: My.Filter.morv gives "My.Filter".
        contents.name = QFileInfo(to_qstring(path)).completeBaseName().toStdString();
    }
    Json project = parse_member(zip, path, ZIP_PROJECT_JSON);
    if (!project.is_object()) {
        throw StorageError(path + ": project.json не является объектом",
                           path + ": project.json is not an object");
    }
    try {
        contents.project = Project::from_dict(std::move(project));
    } catch (const ModelError& error) {
        // Model errors do not know the file, so the path is put in front of the message in each
        // language.
        throw StorageError(path + ": " + error.message(Language::RU),
                           path + ": " + error.message(Language::EN));
    }
    // The member has to be present and hold valid JSON, or parse_member throws; it is only a value
    // of another type that turns into an empty object.
    Json facade = parse_member(zip, path, ZIP_FACADE_JSON);
    contents.facade = facade.is_object() ? std::move(facade) : Json::object();
    return contents;
}

}  // namespace orvs
