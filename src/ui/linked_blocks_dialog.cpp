#include "ui/linked_blocks_dialog.hpp"

namespace orvs {

LinkedBlocksDialog::LinkedBlocksDialog(QWidget* parent, const QString& language)
    : QDialog(parent), language_(language) {}

void LinkedBlocksDialog::set_language(const QString& language) { language_ = language; }

void LinkedBlocksDialog::set_snapshot(const QString&, const LinkedBlocksSnapshot&) {}

}  // namespace orvs
