#pragma once

// Asks, per embedded library entry that differs from the local copy, which one to keep.

#include <QDialog>
#include <QMap>
#include <QString>
#include <vector>

#include "storage/library_bundle.hpp"

namespace orvs {

class LibraryBundleSyncDialog : public QDialog {
    Q_OBJECT

public:
    explicit LibraryBundleSyncDialog(const std::vector<LibraryBundleEntry>& entries,
                                     const QString& language = QStringLiteral("ru"),
                                     QWidget* parent = nullptr);

    // Answers as cancelled until the real dialog is in place.
    int exec() override;
    // Entry name to "replace" or "keep_local".
    QMap<QString, QString> resolutions() const;

private:
    std::vector<LibraryBundleEntry> entries_;
};

}  // namespace orvs
