#include "io/project_workers.hpp"

#include "storage/archive.hpp"
#include "storage/file_module_store.hpp"
#include "storage/project_repository.hpp"

namespace orvs {

namespace {

QString error_text(const std::exception& error) { return QString::fromUtf8(error.what()); }

}  // namespace

ProjectSaveWorker::ProjectSaveWorker(const Project& project, const QString& target_path,
                                     std::shared_ptr<const ModuleStore> store, QObject* parent)
    : QObject(parent),
      project_(Project::from_dict(project.to_dict())),
      target_path_(target_path),
      store_(std::move(store)) {}

void ProjectSaveWorker::run() {
    try {
        const std::shared_ptr<const ModuleStore> store =
            store_ ? store_ : std::make_shared<FileModuleStore>();
        JsonProjectRepository().save(project_, target_path_.toStdString(), *store);
    } catch (const std::exception& error) {
        emit failed(error_text(error));
        return;
    } catch (...) {
        emit failed(QStringLiteral("Неизвестная ошибка при сохранении проекта."));
        return;
    }
    emit finished();
}

ProjectLoadWorker::ProjectLoadWorker(const QString& path, QObject* parent)
    : QObject(parent), path_(path) {}

void ProjectLoadWorker::run() {
    Project project;
    try {
        project = JsonProjectRepository().load(path_.toStdString());
    } catch (const std::exception& error) {
        emit failed(error_text(error));
        return;
    } catch (...) {
        emit failed(QStringLiteral("Неизвестная ошибка при открытии проекта."));
        return;
    }
    emit finished(project);
}

MorvLoadWorker::MorvLoadWorker(const QString& path, QObject* parent)
    : QObject(parent), path_(path) {}

void MorvLoadWorker::run() {
    MorvContents contents;
    try {
        const std::string path = path_.toStdString();
        refuse_unsafe_member_names(ZipReader(path).member_names(), ".morv");
        contents = read_morv_file(path);
    } catch (const std::exception& error) {
        emit failed(error_text(error));
        return;
    } catch (...) {
        emit failed(QStringLiteral("Неизвестная ошибка при чтении модуля."));
        return;
    }
    emit finished(contents);
}

}  // namespace orvs
