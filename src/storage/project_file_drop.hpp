#pragma once

// Which dragged files are project or module documents: local regular files named ".lorv",
// ".json" or ".morv" (any case), in the order of the drag's URLs.

#include <QStringList>

class QMimeData;

namespace orvs {

QStringList project_file_paths_from_mime_data(const QMimeData* data);
bool mime_data_has_acceptable_project_file(const QMimeData* data);

}  // namespace orvs
