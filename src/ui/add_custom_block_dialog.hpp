#pragma once

// Asks for the name under which a block goes into the Custom library.

#include <QDialog>
#include <QString>
#include <optional>

namespace orvs {

class AddCustomBlockToLibraryDialog : public QDialog {
    Q_OBJECT

public:
    explicit AddCustomBlockToLibraryDialog(const QString& suggested_name = {},
                                           QWidget* parent = nullptr,
                                           const QString& language = QStringLiteral("ru"),
                                           const std::optional<QString>& hint = std::nullopt);

    // Answers as cancelled until the real dialog is in place.
    int exec() override;
    // The entered name without surrounding blanks.
    QString block_name() const;

private:
    QString name_;
};

}  // namespace orvs
