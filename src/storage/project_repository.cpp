#include "storage/project_repository.hpp"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <QtDebug>

#include "blocks/module_store.hpp"
#include "models/pytext.hpp"
#include "models/qt_text.hpp"
#include "storage/archive.hpp"
#include "storage/library_bundle.hpp"
#include "storage/lorv_format.hpp"
#include "storage/oblib.hpp"
#include "storage/paths.hpp"

namespace orvs {

namespace {

void check_path(const std::string& path) {
    if (!is_valid_project_storage_path(path)) throw ProjectFileError(INVALID_PROJECT_PATH_MESSAGE);
}

Project project_from_bytes(const std::string& bytes, const std::string& where) {
    try {
        return project_from_json_text(bytes);
    } catch (const std::exception& error) {
        throw ProjectFileError(where + ": " + error.what());
    }
}

}  // namespace

namespace {

void write_project_file(const std::string& path, const std::string& bytes) {
    try {
        write_file_atomic(path, bytes);
    } catch (const StorageError& error) {
        throw ProjectFileError(error.what());
    }
}

}  // namespace

void JsonProjectRepository::save(const Project& project, const std::string& path,
                                 const ModuleStore& store) const {
    check_path(path);
    if (is_lorv_path(path)) {
        save_lorv(project, path, store);
        return;
    }
    check_project_writable(project);
    std::string text = json_file_text_platform(project.to_dict());
    check_written_size(text.size(), QFileInfo(to_qstring(path)).fileName().toStdString());
    write_project_file(path, text);
}

Project JsonProjectRepository::load(const std::string& path,
                                    std::vector<std::string>* warnings) const {
    check_path(path);
    if (is_lorv_path(path)) return load_lorv(path, warnings);
    const std::string file_name = QFileInfo(to_qstring(path)).fileName().toStdString();
    if (QFileInfo(to_qstring(path)).size() > qint64(limits::MEMBER_MAX_BYTES)) {
        throw ProjectFileError(file_name + ": larger than " +
                               std::to_string(limits::MEMBER_MAX_BYTES) + " bytes");
    }
    std::string bytes;
    try {
        bytes = read_file_bytes(path);
    } catch (const std::exception& error) {
        throw ProjectFileError(error.what());
    }
    return project_from_bytes(bytes, file_name);
}

void JsonProjectRepository::save_lorv(const Project& project, const std::string& path,
                                      const ModuleStore& store) const {
    // Everything is gathered before the target is touched; the archive then replaces it whole.
    const Project clean = strip_transient_library_meta(project);
    check_project_writable(clean);
    std::string project_json = json_file_text(clean.to_dict());
    const ProjectLibraryBundle bundle = build_project_library_bundle(clean, store);

    std::vector<ZipMemberData> members;
    members.push_back({std::string(ZIP_PROJECT_JSON), std::move(project_json)});
    members.push_back({std::string(ZIP_MANIFEST_JSON),
                       json_file_text(lorv_manifest_json(!bundle.entries.empty()))});
    const std::string db_path = runtime_db_path_next_to_project(path);
    if (QFileInfo(to_qstring(db_path)).isFile()) {
        try {
            members.push_back({std::string(ZIP_RUNTIME_DB_JSON), read_file_bytes(db_path)});
        } catch (const std::exception& error) {
            throw ProjectFileError(error.what());
        }
    }
    for (ZipMemberData& member : bundle_zip_payloads(bundle)) members.push_back(std::move(member));

    try {
        make_parent_folders(path);
        write_zip_archive(path, members);
    } catch (const std::exception& error) {
        throw ProjectFileError(error.what());
    }
}

Project JsonProjectRepository::load_lorv(const std::string& path,
                                         std::vector<std::string>* warnings) const {
    std::string project_bytes;
    std::optional<std::string> db_bytes;
    std::optional<ProjectLibraryBundle> bundle;
    try {
        const ZipReader archive(path);
        refuse_unsafe_member_names(archive.member_names(), ".lorv");
        check_archive_members(archive.member_names(), ArchiveKind::Lorv);
        if (!archive.has_member(std::string(ZIP_PROJECT_JSON))) {
            throw ProjectFileError(LORV_MISSING_PROJECT_JSON_MESSAGE);
        }
        project_bytes = archive.read_member(std::string(ZIP_PROJECT_JSON));
        bundle = read_bundle_from_zip(archive);
        if (archive.has_member(std::string(ZIP_RUNTIME_DB_JSON))) {
            db_bytes = archive.read_member(std::string(ZIP_RUNTIME_DB_JSON));
        }
    } catch (const ProjectFileError&) {
        throw;
    } catch (const std::exception& error) {
        throw ProjectFileError(error.what());
    }
    Project project = attach_pending_library_sync(
        project_from_bytes(project_bytes, std::string(ZIP_PROJECT_JSON)), bundle);

    if (db_bytes) {
        const std::string db_path = runtime_db_path_next_to_project(path);
        try {
            write_file_atomic(db_path, *db_bytes);
        } catch (const std::exception& error) {
            // The project is read; only the stored inputs saved with it are not restored.
            const std::string line =
                "Файл состояния не восстановлен рядом с проектом: " + std::string(error.what());
            qWarning().noquote() << to_qstring(line);
            if (warnings) warnings->push_back(line);
        }
    }
    return project;
}

}  // namespace orvs
