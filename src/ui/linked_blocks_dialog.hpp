#pragma once

// The window that lists the blocks linked to one block, downstream and upstream.

#include <QDialog>
#include <QString>

#include "storage/linked_blocks.hpp"

namespace orvs {

class LinkedBlocksDialog : public QDialog {
    Q_OBJECT

public:
    explicit LinkedBlocksDialog(QWidget* parent = nullptr,
                                const QString& language = QStringLiteral("ru"));

    void set_language(const QString& language);
    void set_snapshot(const QString& block_title, const LinkedBlocksSnapshot& snapshot);

signals:
    void block_activated(const QString& node_id);

private:
    QString language_;
};

}  // namespace orvs
