/*
 * Filters a drag's URLs down to local regular files with an openable extension; the yes-or-no
 * check runs the same filter, so it also asks the disk about each local URL.
 */
#include "storage/project_file_drop.hpp"

#include <QMimeData>
#include <QUrl>
#include <filesystem>
#include <system_error>

#include "storage/paths.hpp"

namespace orvs {

QStringList project_file_paths_from_mime_data(const QMimeData* data) {
    QStringList paths;
    if (data == nullptr || !data->hasUrls()) return paths;
    for (const QUrl& url : data->urls()) {
        if (!url.isLocalFile()) continue;
        const QString path = url.toLocalFile();
        // With the error_code overload, a file that cannot be examined is skipped instead of
        // throwing.
        std::error_code error;
        const bool regular =
            std::filesystem::is_regular_file(std::filesystem::path(path.toStdU16String()), error);
        if (error || !regular) continue;
        if (looks_like_openable_orvs_document(path.toStdString())) paths << path;
    }
    return paths;
}

bool mime_data_has_acceptable_project_file(const QMimeData* data) {
    return !project_file_paths_from_mime_data(data).isEmpty();
}

}  // namespace orvs
