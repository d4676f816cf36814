/*
 * Keeps the suggested name with surrounding blanks trimmed and answers exec() with Rejected
 * without opening a window; the unnamed language and hint arguments have no effect on it.
 */
#include "ui/add_custom_block_dialog.hpp"

namespace orvs {

AddCustomBlockToLibraryDialog::AddCustomBlockToLibraryDialog(const QString& suggested_name,
                                                             QWidget* parent, const QString&,
                                                             const std::optional<QString>&)
    : QDialog(parent), name_(suggested_name.trimmed()) {}

int AddCustomBlockToLibraryDialog::exec() { return QDialog::Rejected; }

QString AddCustomBlockToLibraryDialog::block_name() const { return name_; }

}  // namespace orvs
