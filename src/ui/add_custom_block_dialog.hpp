#pragma once

// The name of a new Custom library entry, asked before a block or a project goes into Custom.
// The caller runs it modally, may replace its title and checks the name itself.

#include <QDialog>
#include <QString>
#include <optional>

class QDialogButtonBox;
class QLabel;
class QLineEdit;

namespace orvs {

class AddCustomBlockToLibraryDialog : public QDialog {
    Q_OBJECT

public:
    explicit AddCustomBlockToLibraryDialog(const QString& suggested_name = {},
                                           QWidget* parent = nullptr,
                                           const QString& language = QStringLiteral("ru"),
                                           const std::optional<QString>& hint = std::nullopt);

    // The entered name without surrounding blanks.
    QString block_name() const;

    QLabel* hint_label() const { return hint_label_; }
    QLineEdit* name_edit() const { return name_edit_; }
    QDialogButtonBox* buttons() const { return buttons_; }

private:
    QLabel* hint_label_;
    QLineEdit* name_edit_;
    QDialogButtonBox* buttons_;
};

}  // namespace orvs
