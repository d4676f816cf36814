#pragma once

// Saving and opening projects: a ".lorv" path is the project archive with its manifest, the copy
// of the runtime state file and the embedded library; any other path is a plain JSON file.

#include <stdexcept>
#include <string>
#include <vector>

#include "models/project.hpp"

namespace orvs {

class ModuleStore;

inline constexpr const char* INVALID_PROJECT_PATH_MESSAGE =
    "Некорректный путь к файлу проекта (проверьте, что это не текст скрипта).";
inline constexpr const char* INVALID_PROJECT_PATH_MESSAGE_EN =
    "Invalid project file path (check that it is not script text).";
inline constexpr const char* LORV_MISSING_PROJECT_JSON_MESSAGE =
    "В архиве .lorv отсутствует project.json";
inline constexpr const char* LORV_MISSING_PROJECT_JSON_MESSAGE_EN =
    "The .lorv archive has no project.json";

class ProjectFileError : public BilingualError {
public:
    using BilingualError::BilingualError;
};

class JsonProjectRepository {
public:
    // Every archive and file is written to a temporary file beside the target and renamed over
    // it, so a failure leaves the previous file intact. Fails with ProjectFileError.
    void save(const Project& project, const std::string& path, const ModuleStore& store) const;

    // Fails with ProjectFileError. Lines about what the open took as read although it was not
    // (members stored as null read as their defaults) and what it did beside the project (a
    // state file not restored, a differing local one kept as a backup) are added to `warnings`
    // when given, and logged; these lines and the error of a record that cannot be read are in
    // `language`.
    Project load(const std::string& path, std::vector<std::string>* warnings = nullptr,
                 Language language = Language::RU) const;

private:
    void save_lorv(const Project& project, const std::string& path, const ModuleStore& store) const;
    Project load_lorv(const std::string& path, std::vector<std::string>* warnings,
                      Language language) const;
};

}  // namespace orvs
