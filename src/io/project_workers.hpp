#pragma once

// Background load and save of project and module files: one worker object per operation, moved
// to a thread of its own, reporting exactly once through `finished` or `failed`.

#include <QObject>
#include <QString>
#include <QStringList>
#include <memory>
#include <string>

#include "blocks/module_store.hpp"
#include "models/language.hpp"
#include "models/project.hpp"
#include "storage/morv_format.hpp"

namespace orvs {

inline constexpr int AUTOSAVE_INTERVAL_MS = 300000;

class ProjectSaveWorker : public QObject {
    Q_OBJECT
public:
    // The project is copied here, on the caller's thread, so the worker never reads a project
    // that the caller goes on changing; `run` writes a copy built again from its dictionary form.
    // Without a store, the user's module folder is used.
    ProjectSaveWorker(const Project& project, const QString& target_path,
                      std::shared_ptr<const ModuleStore> store = nullptr,
                      QObject* parent = nullptr);

    QString target_path() const { return target_path_; }
    // The project as it was when the save was asked for.
    const Project& project() const { return project_; }
    // The language of the failure text; Russian unless set.
    void set_language(Language language) { language_ = language; }

public slots:
    void run();

signals:
    void finished();
    void failed(const QString& message);

private:
    Project project_;
    QString target_path_;
    std::shared_ptr<const ModuleStore> store_;
    Language language_ = Language::RU;
};

using AutosaveWorker = ProjectSaveWorker;

class ProjectLoadWorker : public QObject {
    Q_OBJECT
public:
    // The warnings and a failure to read the project's records are told in `language`.
    explicit ProjectLoadWorker(const QString& path, Language language = Language::RU,
                               QObject* parent = nullptr);

public slots:
    void run();

signals:
    // `warnings`: what the load could not do although the project was read (for example a
    // state file that was not restored), for the caller to log. The receiver may move the
    // project out: a large one then crosses to its thread without a copy.
    void finished(std::shared_ptr<orvs::Project> project, const QStringList& warnings);
    void failed(const QString& message);

private:
    QString path_;
    Language language_;
};

class MorvLoadWorker : public QObject {
    Q_OBJECT
public:
    explicit MorvLoadWorker(const QString& path, QObject* parent = nullptr);
    // The language of the failure text; Russian unless set.
    void set_language(Language language) { language_ = language; }

public slots:
    void run();

signals:
    void finished(const orvs::MorvContents& contents);
    void failed(const QString& message);

private:
    QString path_;
    Language language_ = Language::RU;
};

}  // namespace orvs
