/*
 * Saves and loads projects either as plain JSON or as a .lorv archive, chosen by the path's
 * extension. Saving builds the whole content in memory before the target is touched. Loading an
 * archive reads its members first, then parses the project, attaches the library bundle, and only
 * at the end writes the saved state file beside the project. File errors are mostly rethrown as
 * ProjectFileError, while findings that do not stop the load go to the caller's warning list and
 * the log.
 */
#include "storage/project_repository.hpp"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>
#include <QtDebug>

#include "blocks/module_store.hpp"
#include "models/json_reader.hpp"
#include "models/pytext.hpp"
#include "models/qt_text.hpp"
#include "storage/archive.hpp"
#include "storage/library_bundle.hpp"
#include "storage/lorv_format.hpp"
#include "storage/oblib.hpp"
#include "storage/paths.hpp"

namespace orvs {

namespace {

// Saving is given no language, so the error carries both texts; load picks one itself.
void check_path(const std::string& path) {
    if (!is_valid_project_storage_path(path))
        throw ProjectFileError(INVALID_PROJECT_PATH_MESSAGE, INVALID_PROJECT_PATH_MESSAGE_EN);
}

// The list may be null; the line is logged either way.
void add_warning(std::vector<std::string>* warnings, const std::string& line) {
    qWarning().noquote() << to_qstring(line);
    if (warnings) warnings->push_back(line);
}

// `where` is the file or member name put before the error text. Read warnings are passed on only
// once parsing has succeeded, so a failed load reports just the exception.
Project project_from_bytes(const std::string& bytes, const std::string& where,
                           std::vector<std::string>* warnings, Language language) {
    ReadWarnings read_warnings;
    Project project;
    try {
        project = project_from_json_text(bytes, &read_warnings);
    } catch (const ModelError& error) {
        throw ProjectFileError(where + ": " + error.message(language));
    } catch (const std::exception& error) {
        throw ProjectFileError(where + ": " + error.what());
    }
    for (const ReadWarning& w : read_warnings) add_warning(warnings, w.message(language));
    return project;
}

}  // namespace

namespace {

void write_project_file(const std::string& path, const std::string& bytes) {
    try {
        // Comes before the write, so a link or a folder is refused before a temporary file is
        // made.
        refuse_unplain_write_target(path);
        write_file_atomic(path, bytes);
    } catch (const StorageError& error) {
        throw ProjectFileError(error.what(), error.message(Language::EN));
    }
}

// Whether bytes can be opened as the runtime state file: a JSON object whose default table,
// when present, is an object.
bool is_state_file_text(const std::string& bytes) {
    // "{}" passes, while "[]" and an object whose "_default" is a list do not; text that fails to
    // parse is caught and counts as no state file.
    try {
        const Json data = py::json_loads(bytes);
        if (!data.is_object()) return false;
        const auto table = data.find("_default");
        return table == data.end() || table->is_object();
    } catch (const std::exception&) {
        return false;
    }
}

// The backup beside the state file: its name, the time stamp and ".bak". Earlier backups of the
// same file are removed once the new one is written, so a project keeps one.
std::string keep_state_file_backup(const std::string& db_path, const std::string& bytes) {
    const QFileInfo info(to_qstring(db_path));
    const QString stem = info.fileName() + QStringLiteral(".");
    // For plan_runtime_db.json the name is "plan_runtime_db.json.", eight digits, "-", six digits
    // and ".bak". The stamp goes down to the second, so a second backup within the same second
    // replaces the first.
    const QString name = stem +
                         QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss")) +
                         QStringLiteral(".bak");
    const std::string backup = info.dir().filePath(name).toStdString();
    refuse_unplain_write_target(backup);
    write_file_atomic(backup, bytes);
    // Escaping makes the dots of the stem literal and anchoring requires the whole name to match,
    // so backups of other projects and a plain "plan_runtime_db.json.bak" are left alone.
    const QRegularExpression older(QRegularExpression::anchoredPattern(
        QRegularExpression::escape(stem) + QStringLiteral("\\d{8}-\\d{6}\\.bak")));
    // Runs only after the new backup is written: if that write throws, the earlier backups are
    // still there. Hidden files are listed because a project name with a leading dot gives a state
    // file and backups with one as well. A removal that fails is ignored and leaves an extra
    // backup.
    for (const QFileInfo& other : info.dir().entryInfoList(QDir::Files | QDir::Hidden)) {
        if (other.fileName() != name && !other.isSymLink() &&
            older.match(other.fileName()).hasMatch()) {
            QFile::remove(other.filePath());
        }
    }
    return name.toStdString();
}

// Whether the local file was changed after the archive's copy: by more than the two seconds of
// a ZIP time where the archive holds no exact one. No time counts as older.
bool changed_after(const QFileInfo& local, const std::optional<ZipReader::MemberTime>& saved) {
    if (!saved) return false;
    const std::int64_t local_ms = local.lastModified().toMSecsSinceEpoch();
    // With an inexact saved time of 10000 ms, a local time of 12000 is not newer and 12001 is;
    // with an exact one, 10001 already is.
    return local_ms > saved->msecs_since_epoch + (saved->exact ? 0 : 2000);
}

// Opening an archive restores the state file saved with it, unless the file beside the project
// was changed after that copy was saved (a run since the last save): then the newer file stays.
// A local file that differs is kept as a backup first; a link, a target that is no regular file
// or bytes that are no state file are not written. Each of these is one warning; the open goes
// on.
void restore_state_file(const std::string& db_path, const std::string& bytes,
                        const std::optional<ZipReader::MemberTime>& saved,
                        std::vector<std::string>* warnings, Language language) {
    const bool en = language == Language::EN;
    const auto warn = [warnings](const std::string& line) { add_warning(warnings, line); };
    const std::string not_restored = en ? "State file not restored beside the project: "
                                        : "Файл состояния не восстановлен рядом с проектом: ";
    // Checked before the local file is looked at, so an unusable copy causes neither a backup nor
    // a write.
    if (!is_state_file_text(bytes)) {
        warn(not_restored + (en ? "the copy in the archive is not a state file"
                                : "копия в архиве не является файлом состояния"));
        return;
    }
    try {
        refuse_unplain_write_target(db_path);
        const QFileInfo local_info(to_qstring(db_path));
        if (local_info.exists()) {
            const std::string local = read_file_bytes(db_path);
            // Decided before the backup, so a newer local file stays in place and no backup is
            // made. Equal bytes skip this branch and the next, and the file is simply written
            // again.
            if (local != bytes && changed_after(local_info, saved)) {
                warn(en ? "The state file beside the project is newer than the copy saved in the "
                          "archive; the newer file is kept."
                        : "Файл состояния рядом с проектом новее копии в архиве; оставлен более "
                          "новый файл.");
                return;
            }
            if (local != bytes) {
                std::string backup;
                // A separate handler, so the warning can say that the backup failed. Returning
                // here keeps the local file, which would otherwise be overwritten with no copy
                // left.
                try {
                    backup = keep_state_file_backup(db_path, local);
                } catch (const std::exception& error) {
                    warn(not_restored +
                         (en ? "the previous file could not be kept: "
                             : "прежний файл не удалось сохранить: ") +
                         error.what());
                    return;
                }
                warn(en ? "The state file beside the project differed from the copy in the "
                          "archive; the previous one is kept as \"" +
                              backup + "\"."
                        : "Файл состояния рядом с проектом отличался от копии в архиве; прежний "
                          "сохранён как «" +
                              backup + "».");
            }
        }
        // Reached when there was no local file, when it held the same bytes, or when its backup
        // has been written.
        write_file_atomic(db_path, bytes);
    } catch (const std::exception& error) {
        // The project is read; only the stored inputs saved with it are not restored.
        warn(not_restored + error.what());
    }
}

}  // namespace

// The extension decides the format in any letter case; every other name, also one without an
// extension, gets plain JSON. The store is used only for the archive, which bundles library
// entries.
void JsonProjectRepository::save(const Project& project, const std::string& path,
                                 const ModuleStore& store) const {
    check_path(path);
    if (is_lorv_path(path)) {
        save_lorv(project, path, store);
        return;
    }
    check_project_writable(project);
    std::string text = json_file_text_platform(project.to_dict());
    // Measured on the finished text, platform line breaks included, and before anything is
    // written, so a refusal leaves the previous file as it was.
    check_written_size(text.size(), QFileInfo(to_qstring(path)).fileName().toStdString());
    write_project_file(path, text);
}

Project JsonProjectRepository::load(const std::string& path, std::vector<std::string>* warnings,
                                    Language language) const {
    if (!is_valid_project_storage_path(path))
        throw ProjectFileError(language == Language::EN ? INVALID_PROJECT_PATH_MESSAGE_EN
                                                        : INVALID_PROJECT_PATH_MESSAGE);
    if (is_lorv_path(path)) return load_lorv(path, warnings, language);
    const std::string file_name = QFileInfo(to_qstring(path)).fileName().toStdString();
    // The size is taken from the file's metadata, so an oversized file is refused without being
    // read into memory; exactly the limit still passes. A missing file reports size 0 here and
    // fails in the read below.
    if (QFileInfo(to_qstring(path)).size() > qint64(limits::MEMBER_MAX_BYTES)) {
        const std::string most = std::to_string(limits::MEMBER_MAX_BYTES);
        throw ProjectFileError(file_name + (language == Language::EN
                                                ? ": larger than " + most + " bytes"
                                                : ": больше " + most + " байт"));
    }
    std::string bytes;
    try {
        bytes = read_file_bytes(path);
    } catch (const std::exception& error) {
        throw ProjectFileError(error.what());
    }
    return project_from_bytes(bytes, file_name, warnings, language);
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
    // The manifest is told whether the bundle has entries, so the bundle must be built first.
    members.push_back({std::string(ZIP_MANIFEST_JSON),
                       json_file_text(lorv_manifest_json(!bundle.entries.empty()))});
    const std::string db_path = runtime_db_path_next_to_project(path);
    // Without a state file the archive gets no such member, and opening it later leaves any local
    // state file alone. One that exists but cannot be read stops the save before the target is
    // touched.
    if (QFileInfo(to_qstring(db_path)).isFile()) {
        try {
            members.push_back({std::string(ZIP_RUNTIME_DB_JSON), read_file_bytes(db_path)});
        } catch (const std::exception& error) {
            throw ProjectFileError(error.what());
        }
    }
    for (ZipMemberData& member : bundle_zip_payloads(bundle)) members.push_back(std::move(member));

    try {
        // The target is checked before its folders are created, so a refused path leaves nothing
        // behind.
        refuse_unplain_write_target(path);
        make_parent_folders(path);
        write_zip_archive(path, members);
    } catch (const BilingualError& error) {
        throw ProjectFileError(error.what(), error.message(Language::EN));
    } catch (const std::exception& error) {
        throw ProjectFileError(error.what());
    }
}

Project JsonProjectRepository::load_lorv(const std::string& path,
                                         std::vector<std::string>* warnings,
                                         Language language) const {
    std::string project_bytes;
    std::optional<std::string> db_bytes;
    std::optional<ZipReader::MemberTime> db_time;
    std::optional<ProjectLibraryBundle> bundle;
    std::string index_refusal;
    // All reading from the archive happens in this block, before anything is written to disk, so a
    // damaged archive cannot affect the state file beside the project.
    try {
        const ZipReader archive(path);
        // Names and member list are checked before the first member is read.
        refuse_unsafe_member_names(archive.member_names(), ".lorv");
        check_archive_members(archive.member_names(), ArchiveKind::Lorv);
        if (!archive.has_member(std::string(ZIP_PROJECT_JSON))) {
            throw ProjectFileError(language == Language::EN ? LORV_MISSING_PROJECT_JSON_MESSAGE_EN
                                                            : LORV_MISSING_PROJECT_JSON_MESSAGE);
        }
        project_bytes = archive.read_member(std::string(ZIP_PROJECT_JSON));
        // A refused index does not stop the load: its text is kept here and becomes a warning once
        // the project has been parsed.
        bundle = read_bundle_from_zip(archive, &index_refusal, language);
        if (archive.has_member(std::string(ZIP_RUNTIME_DB_JSON))) {
            db_bytes = archive.read_member(std::string(ZIP_RUNTIME_DB_JSON));
            db_time = archive.member_time(std::string(ZIP_RUNTIME_DB_JSON));
        }
    } catch (const ProjectFileError&) {
        throw;
    } catch (const StorageError& error) {
        throw ProjectFileError(error.message(language));
    } catch (const std::exception& error) {
        throw ProjectFileError(error.what());
    }
    // Parse errors are prefixed with the member's name, not the archive's path. A project that
    // fails to parse throws here, before the state file is restored.
    Project project = attach_pending_library_sync(
        project_from_bytes(project_bytes, std::string(ZIP_PROJECT_JSON), warnings, language),
        bundle);
    if (!index_refusal.empty()) add_warning(warnings, index_refusal);

    // Last on purpose: the local state file is replaced only for a project that has opened. Its
    // path is derived as in save_lorv, from the archive's present name, so a renamed archive
    // restores to a file that matches the new name.
    if (db_bytes)
        restore_state_file(runtime_db_path_next_to_project(path), *db_bytes, db_time, warnings,
                           language);
    return project;
}

}  // namespace orvs
