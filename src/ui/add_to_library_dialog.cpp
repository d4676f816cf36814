/*
 * Shows a hint, one name field and an OK/Cancel pair in English or Russian, and hands back the
 * typed name. The caller runs the dialog, looks at whether it was accepted and then calls
 * block_name(), which reads the live field and so needs the dialog object to exist still.
 * Accepting does not test the name, so a blank one comes back as empty text for the caller to
 * judge.
 */
#include "ui/add_to_library_dialog.hpp"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "models/pytext.hpp"
#include "models/qt_text.hpp"

namespace orvs {

// Only "en" selects the English texts; any other language value gives the Russian ones. A given
// hint replaces the default one, even when it is empty.
AddCustomBlockToLibraryDialog::AddCustomBlockToLibraryDialog(const std::string& suggested_name,
                                                             QWidget* parent,
                                                             const std::string& language,
                                                             std::optional<std::string> hint)
    : QDialog(parent), en_(language == "en") {
    setWindowTitle(en_ ? QStringLiteral("Add to library")
                       : QStringLiteral("Добавить блок в библиотеку"));
    resize(400, 120);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(14, 14, 14, 14);
    layout->setSpacing(10);

    const QString default_hint =
        en_ ? QStringLiteral("The block will appear under Custom with this name.")
            : QStringLiteral("Блок появится в разделе Custom под этим именем.");
    hint_label_ = new QLabel(hint ? to_qstring(*hint) : default_hint, this);
    // Plain text keeps markup characters in a caller's hint from being rendered as rich text.
    hint_label_->setTextFormat(Qt::PlainText);
    hint_label_->setWordWrap(true);
    layout->addWidget(hint_label_);

    auto* form = new QFormLayout();
    name_edit_ = new QLineEdit(to_qstring(py::strip(suggested_name)), this);
    auto* name_label =
        new QLabel(en_ ? QStringLiteral("Block name") : QStringLiteral("Имя блока"), this);
    name_label->setTextFormat(Qt::PlainText);
    form->addRow(name_label, name_edit_);
    layout->addLayout(form);

    buttons_ = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons_->button(QDialogButtonBox::Ok)
        ->setText(en_ ? QStringLiteral("OK") : QStringLiteral("Ок"));
    buttons_->button(QDialogButtonBox::Cancel)
        ->setText(en_ ? QStringLiteral("Cancel") : QStringLiteral("Отмена"));
    connect(buttons_, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons_, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons_);
}

std::string AddCustomBlockToLibraryDialog::block_name() const {
    return py::strip(to_std_string(name_edit_->text()));
}

}  // namespace orvs
