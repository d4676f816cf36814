/*
 * Keeps a copy of the given entries and, without showing a window, returns Rejected from exec and
 * "keep_local" for each entry name; entries sharing a name collapse into one answer.
 */
#include "ui/library_bundle_sync_dialog.hpp"

namespace orvs {

LibraryBundleSyncDialog::LibraryBundleSyncDialog(const std::vector<LibraryBundleEntry>& entries,
                                                 const QString&, QWidget* parent)
    : QDialog(parent), entries_(entries) {}

int LibraryBundleSyncDialog::exec() { return QDialog::Rejected; }

QMap<QString, QString> LibraryBundleSyncDialog::resolutions() const {
    QMap<QString, QString> choices;
    for (const LibraryBundleEntry& entry : entries_)
        choices.insert(QString::fromStdString(entry.name), QStringLiteral("keep_local"));
    return choices;
}

}  // namespace orvs
