#include "ui/add_custom_block_dialog.hpp"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "models/pytext.hpp"
#include "models/qt_text.hpp"

namespace orvs {

AddCustomBlockToLibraryDialog::AddCustomBlockToLibraryDialog(const QString& suggested_name,
                                                             QWidget* parent,
                                                             const QString& language,
                                                             const std::optional<QString>& hint)
    : QDialog(parent) {
    const bool en = language == QLatin1String("en");
    setWindowTitle(en ? QStringLiteral("Add to library")
                      : QStringLiteral("Добавить блок в библиотеку"));
    resize(400, 120);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(14, 14, 14, 14);
    layout->setSpacing(10);

    const QString default_hint =
        en ? QStringLiteral("The block will appear under Custom with this name.")
           : QStringLiteral("Блок появится в разделе Custom под этим именем.");
    hint_label_ = new QLabel(hint ? *hint : default_hint, this);
    hint_label_->setTextFormat(Qt::PlainText);
    hint_label_->setWordWrap(true);
    layout->addWidget(hint_label_);

    auto* form = new QFormLayout();
    name_edit_ = new QLineEdit(to_qstring(py::strip(to_std_string(suggested_name))), this);
    auto* name_label =
        new QLabel(en ? QStringLiteral("Block name") : QStringLiteral("Имя блока"), this);
    name_label->setTextFormat(Qt::PlainText);
    form->addRow(name_label, name_edit_);
    layout->addLayout(form);

    buttons_ = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons_->button(QDialogButtonBox::Ok)
        ->setText(en ? QStringLiteral("OK") : QStringLiteral("Ок"));
    buttons_->button(QDialogButtonBox::Cancel)
        ->setText(en ? QStringLiteral("Cancel") : QStringLiteral("Отмена"));
    connect(buttons_, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons_, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons_);
}

QString AddCustomBlockToLibraryDialog::block_name() const {
    return to_qstring(py::strip(to_std_string(name_edit_->text())));
}

}  // namespace orvs
