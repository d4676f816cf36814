#pragma once

// The window that lists the blocks linked to one block: those it feeds and those that feed it,
// by wire or by Gate channel. A click on a row asks the main window to show that block.

#include <QDialog>
#include <QString>

#include "storage/linked_blocks.hpp"

class QLabel;
class QListWidget;
class QSplitter;

namespace orvs {

class LinkedBlocksDialog : public QDialog {
    Q_OBJECT

public:
    // "en" gives English texts, anything else Russian.
    explicit LinkedBlocksDialog(QWidget* parent = nullptr,
                                const QString& language = QStringLiteral("ru"));

    // The panel titles and the hint at once; the rest at the next set_snapshot.
    void set_language(const QString& language);
    void set_snapshot(const QString& block_title, const LinkedBlocksSnapshot& snapshot);

    QLabel* summary_label = nullptr;
    QSplitter* splitter = nullptr;
    QLabel* downstream_title = nullptr;
    QListWidget* downstream_list = nullptr;
    QLabel* upstream_title = nullptr;
    QListWidget* upstream_list = nullptr;
    QLabel* hint_label = nullptr;

signals:
    void block_activated(const QString& node_id);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void set_fixed_texts();
    void fill_list(QListWidget* list, const std::vector<LinkedBlockEntry>& entries);

    bool english_ = false;
    QSize minimum_;
};

}  // namespace orvs
