#pragma once

// The per-entry choice when a project or module file brings embedded library entries that
// differ from the local Custom ones: keep the local entry or replace it from the project.

#include <QDialog>
#include <QMap>
#include <QString>
#include <vector>

#include "storage/library_bundle.hpp"

class QComboBox;
class QPushButton;
class QTableWidget;

namespace orvs {

class LibraryBundleSyncDialog : public QDialog {
    Q_OBJECT

public:
    explicit LibraryBundleSyncDialog(const std::vector<LibraryBundleEntry>& entries,
                                     const QString& language = QStringLiteral("ru"),
                                     QWidget* parent = nullptr);

    // Entry name -> "replace" or "keep_local"; of two entries of one name the later row counts.
    QMap<QString, QString> resolutions() const;

    QTableWidget* table() const { return table_; }
    QPushButton* replace_all_button() const { return replace_all_; }
    QPushButton* keep_all_button() const { return keep_all_; }
    const std::vector<QComboBox*>& action_boxes() const { return action_boxes_; }

private:
    void set_every_action(int index);

    std::vector<LibraryBundleEntry> entries_;
    QTableWidget* table_;
    QPushButton* replace_all_;
    QPushButton* keep_all_;
    std::vector<QComboBox*> action_boxes_;
};

}  // namespace orvs
