/*
 * Loads and saves projects and reads module files, turning the outcome into a Qt signal. The three
 * `run` slots share one shape: the storage work goes inside catch_failure, and its result then
 * picks `failed` with a text or `finished` with what was read. The signals are emitted outside the
 * guarded block, so the guard covers the storage work and not the receivers.
 */
#include "io/project_workers.hpp"

#include "core/error_boundary.hpp"
#include "models/qt_text.hpp"
#include "storage/archive.hpp"
#include "storage/file_module_store.hpp"
#include "storage/project_repository.hpp"

namespace orvs {

ProjectSaveWorker::ProjectSaveWorker(const Project& project, const QString& target_path,
                                     std::shared_ptr<const ModuleStore> store, QObject* parent)
    : QObject(parent), project_(project), target_path_(target_path), store_(std::move(store)) {}

void ProjectSaveWorker::run() {
    const auto failure = catch_failure(
        [&] {
            // The fallback store is built here rather than in the constructor, so its set-up runs
            // on the worker's thread and an exception from it is reported through `failed`.
            const std::shared_ptr<const ModuleStore> store =
                store_ ? store_ : std::make_shared<FileModuleStore>();
            const Project copy = Project::from_dict(project_.to_dict());
            JsonProjectRepository().save(copy, to_std_string(target_path_), *store);
        },
        language_ == Language::EN ? "Unknown error while saving the project."
                                  : "Неизвестная ошибка при сохранении проекта.",
        language_);
    if (failure) {
        emit failed(to_qstring(*failure));
    } else {
        emit finished();
    }
}

ProjectLoadWorker::ProjectLoadWorker(const QString& path, Language language, QObject* parent)
    : QObject(parent), path_(path), language_(language) {}

void ProjectLoadWorker::run() {
    // Both stand outside the lambda because they are filled inside it and handed on after it.
    Project project;
    std::vector<std::string> warnings;
    const auto failure = catch_failure(
        [&] { project = JsonProjectRepository().load(to_std_string(path_), &warnings, language_); },
        language_ == Language::EN ? "Unknown error while opening the project."
                                  : "Неизвестная ошибка при открытии проекта.",
        language_);
    if (failure) {
        emit failed(to_qstring(*failure));
        // Warnings gathered before the failure are dropped; the receiver gets the failure text
        // alone.
        return;
    }
    QStringList lines;
    for (const std::string& line : warnings) lines.push_back(to_qstring(line));
    emit finished(std::make_shared<Project>(std::move(project)), lines);
}

MorvLoadWorker::MorvLoadWorker(const QString& path, QObject* parent)
    : QObject(parent), path_(path) {}

void MorvLoadWorker::run() {
    MorvContents contents;
    const auto failure = catch_failure(
        [&] {
            const std::string path = to_std_string(path_);
            // The member names are checked before the contents are read: an exception from the
            // check leaves read_morv_file uncalled and ends in `failed`.
            refuse_unsafe_member_names(ZipReader(path).member_names(), ".morv");
            contents = read_morv_file(path);
        },
        language_ == Language::EN ? "Unknown error while reading the module."
                                  : "Неизвестная ошибка при чтении модуля.",
        language_);
    if (failure) {
        emit failed(to_qstring(*failure));
    } else {
        emit finished(contents);
    }
}

}  // namespace orvs
