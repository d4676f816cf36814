/*
 * Builds the dialogs for adding a device, editing its properties and confirming an upload to it.
 * The helpers at the top give them the same margins, forms, captions and buttons, and each
 * constructor fills its layout from top to bottom and sets the window size last, once all the
 * content can be measured. The two editing dialogs hand back their fields through values() and
 * edited_values(), while the confirmation answers only by being accepted or rejected. Texts are
 * English for the language "en" and Russian for any other.
 */
#include "ui/device_dialogs.hpp"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

#include "io/discovery.hpp"
#include "models/qt_text.hpp"

namespace orvs {
namespace {

constexpr int OUTER_MARGIN = 14;
constexpr int SPACING = 12;
constexpr int FORM_ROW_SPACING = 10;
constexpr int CONFIRM_ROW_SPACING = 8;

QString pick(bool english, const char* russian, const char* english_text) {
    return english ? QString::fromUtf8(english_text) : QString::fromUtf8(russian);
}

// Constructing the layout with the dialog installs it there, so widgets added to it become the
// dialog's children.
QVBoxLayout* outer_layout(QDialog* dialog) {
    auto* layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(OUTER_MARGIN, OUTER_MARGIN, OUTER_MARGIN, OUTER_MARGIN);
    layout->setSpacing(SPACING);
    return layout;
}

// The form comes back without a parent: the caller must put it into a layout or set it on a
// widget, which then owns it.
QFormLayout* form_layout(int row_spacing) {
    auto* form = new QFormLayout();
    form->setVerticalSpacing(row_spacing);
    // Fields widen with the dialog in every style; the default policy depends on the platform.
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    form->setLabelAlignment(Qt::AlignLeft);
    return form;
}

// QLabel guesses the format by default, so a name or path that looks like markup would be rendered
// as such. Plain text shows it literally.
QLabel* plain_label(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    return label;
}

// The dialog's own size, or more where its content needs more in the current style.
void set_initial_size(QDialog* dialog, QSize size) {
    // The size hint depends on the style's fonts and margins, which are applied only by polishing.
    dialog->ensurePolished();
    // Each dimension is taken separately: 440x260 with a hint of 400x300 gives 440x300.
    dialog->resize(size.expandedTo(dialog->sizeHint()));
}

// A form row whose caption stands level with the middle of its field.
QLabel* add_row(QFormLayout* form, const QString& caption, QWidget* field) {
    // The caption gets the field's parent, so in a group box both belong to the group. The field
    // must already have its parent here.
    QLabel* label = plain_label(caption, field->parentWidget());
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // The caption may fill the whole height of the row, which gives the vertical centring room to
    // work beside a taller field.
    label->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
    form->addRow(label, field);
    return label;
}

// Gives the captions of several forms one width, so that their fields start at one column.
void align_captions(QDialog* dialog, const QList<QLabel*>& captions) {
    // The captions need their final font before they are measured.
    dialog->ensurePolished();
    int width = 0;
    // The widest caption sets the width for all: hints of 40, 65 and 50 make each at least 65
    // wide. This takes two passes, as the widest is known only after the first.
    for (QLabel* caption : captions) width = std::max(width, caption->sizeHint().width());
    for (QLabel* caption : captions) caption->setMinimumWidth(width);
}

// Masking affects the display only; text() still returns what was typed.
QLineEdit* line_edit(const QString& text, QWidget* parent, bool masked = false) {
    auto* edit = new QLineEdit(text, parent);
    if (masked) edit->setEchoMode(QLineEdit::Password);
    return edit;
}

QDialogButtonBox* ok_cancel_buttons(QDialog* dialog, bool english) {
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, dialog);
    // The texts are set by hand so that they follow the dialog's language and not Qt's own
    // translation.
    buttons->button(QDialogButtonBox::Ok)->setText(pick(english, "Ок", "OK"));
    buttons->button(QDialogButtonBox::Cancel)->setText(pick(english, "Отмена", "Cancel"));
    // accept() is virtual, so OK runs a dialog's override where it has one, as AddDeviceDialog
    // does for its checks.
    QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    return buttons;
}

}  // namespace

// Shows a text on one line, shortened in the middle when it is too wide. The full text is kept
// apart because text() may hold the shortened form, from which a later, wider size could not be
// filled.
ElidedTextLabel::ElidedTextLabel(const QString& text, QWidget* parent)
    : QLabel(parent), full_text_(text) {
    setTextFormat(Qt::PlainText);
    // With the width hint ignored, a long path cannot stretch the dialog, and swapping in a
    // shorter text does not alter the width it was cut for.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    // The width is not the laid-out one yet; resizeEvent() fits the text again once it is.
    show_fitting_text();
}

void ElidedTextLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    show_fitting_text();
}

void ElidedTextLabel::show_fitting_text() {
    // Cutting the middle keeps both ends readable, such as the start of a path and its file name.
    const QString shown = fontMetrics().elidedText(full_text_, Qt::ElideMiddle, width());
    // Setting a label's text requests a new layout, so an unchanged text is left alone during
    // resizing.
    if (shown != text()) setText(shown);
    // Only a shortened text gets a tooltip. Tooltips detect rich text by themselves, so the
    // conversion escapes characters such as "<".
    setToolTip(shown == full_text_ ? QString() : Qt::convertFromPlainText(full_text_));
}

// The language flag is kept as a member because accept() still needs it for its warnings.
AddDeviceDialog::AddDeviceDialog(QWidget* parent, const QString& language,
                                 const QString& default_ssh_password)
    : QDialog(parent), english_(language == QLatin1String("en")) {
    setWindowTitle(pick(english_, "Добавить устройство (SSH)", "Add device (SSH)"));
    QVBoxLayout* layout = outer_layout(this);

    QLabel* hint = plain_label(
        pick(english_, "Укажите имя, IP-адрес и данные SSH для выгрузки проекта на устройство.",
             "Enter the device name, IP address and SSH credentials for deployment."),
        this);
    hint->setWordWrap(true);
    layout->addWidget(hint);

    QFormLayout* form = form_layout(FORM_ROW_SPACING);
    name_edit_ = line_edit({}, this);
    ip_edit_ = line_edit({}, this);
    login_edit_ = line_edit(QStringLiteral("root"), this);
    password_edit_ = line_edit(default_ssh_password, this, true);
    add_row(form, pick(english_, "Имя", "Name"), name_edit_);
    add_row(form, pick(english_, "IP-адрес", "IP address"), ip_edit_);
    add_row(form, pick(english_, "SSH логин", "SSH login"), login_edit_);
    add_row(form, pick(english_, "SSH пароль", "SSH password"), password_edit_);
    layout->addLayout(form);
    layout->addStretch(1);

    buttons_ = ok_cancel_buttons(this, english_);
    layout->addWidget(buttons_);
    set_initial_size(this, QSize(440, 260));
}

// The password is passed on exactly as typed, since spaces may belong to it. A login left blank
// becomes "root", the same value the field starts with.
DeviceDialogValues AddDeviceDialog::values() const {
    DeviceDialogValues values{strip_qstring(name_edit_->text()), strip_qstring(ip_edit_->text()),
                              strip_qstring(login_edit_->text()), password_edit_->text()};
    if (values.login.isEmpty()) values.login = QStringLiteral("root");
    return values;
}

// Closes the dialog only when both the name and the address are filled in. The name is tested
// first, so with both blank the warning is about the name, and the address is reported on the next
// try.
void AddDeviceDialog::accept() {
    QLineEdit* blank = nullptr;
    QString message;
    if (strip_qstring(name_edit_->text()).isEmpty()) {
        blank = name_edit_;
        message = pick(english_, "Введите имя устройства.", "Enter a device name.");
    } else if (strip_qstring(ip_edit_->text()).isEmpty()) {
        blank = ip_edit_;
        message = pick(english_, "Введите IP-адрес.", "Enter an IP address.");
    }
    if (blank == nullptr) {
        QDialog::accept();
        return;
    }
    QMessageBox box(QMessageBox::Warning, pick(english_, "Добавление устройства", "Add device"),
                    message, QMessageBox::Ok, this);
    box.setTextFormat(Qt::PlainText);
    box.exec();
    // The focus moves after exec() has returned, as the open message box holds it until then.
    blank->setFocus();
}

// Edits a device's name, address and SSH login data; the MAC is shown but cannot be changed.
DevicePropertiesDialog::DevicePropertiesDialog(const QString& device_name,
                                               const QString& ip_address, const QString& mac_key,
                                               const QString& ssh_login,
                                               const QString& ssh_password, QWidget* parent,
                                               const QString& language)
    : QDialog(parent) {
    const bool english = language == QLatin1String("en");
    setWindowTitle(pick(english, "Свойства устройства", "Device properties"));
    QVBoxLayout* layout = outer_layout(this);

    QFormLayout* device_form = form_layout(FORM_ROW_SPACING);
    name_edit_ = line_edit(device_name, this);
    ip_edit_ = line_edit(ip_address, this);
    // A manual key is not shown as a MAC; a note that the device is reached by SSH only takes its
    // place.
    mac_label_ = plain_label(is_manual_mac_key(to_std_string(mac_key))
                                 ? pick(english, "— (только SSH)", "— (SSH only)")
                                 : mac_key,
                             this);
    mac_label_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // As the width hint is ignored, a long value does not widen the dialog.
    mac_label_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    QList<QLabel*> captions{add_row(device_form, pick(english, "Имя", "Name"), name_edit_),
                            add_row(device_form, pick(english, "IP-адрес", "IP address"), ip_edit_),
                            add_row(device_form, QStringLiteral("MAC"), mac_label_)};
    layout->addLayout(device_form);

    section_title_ =
        plain_label(pick(english, "Свойства SSH подключения", "SSH connection properties"), this);
    QFont bold = section_title_->font();
    bold.setBold(true);
    section_title_->setFont(bold);
    layout->addWidget(section_title_);

    QFormLayout* ssh_form = form_layout(FORM_ROW_SPACING);
    login_edit_ = line_edit(ssh_login, this);
    password_edit_ = line_edit(ssh_password, this, true);
    captions << add_row(ssh_form, pick(english, "Логин", "Login"), login_edit_)
             << add_row(ssh_form, pick(english, "Пароль", "Password"), password_edit_);
    // Both forms must have all their rows by now, or a later caption would miss the common width.
    // It also has to come before the initial size is set, because the minimum widths count towards
    // the size hint.
    align_captions(this, captions);
    layout->addLayout(ssh_form);
    layout->addStretch(1);

    buttons_ = ok_cancel_buttons(this, english);
    layout->addWidget(buttons_);
    set_initial_size(this, QSize(460, 300));
}

// Unlike AddDeviceDialog::values(), this leaves a blank login blank.
DeviceDialogValues DevicePropertiesDialog::edited_values() const {
    return {strip_qstring(name_edit_->text()), strip_qstring(ip_edit_->text()),
            strip_qstring(login_edit_->text()), password_edit_->text()};
}

// Shows the project and the target device read-only, in two groups, before an upload.
DeviceDeployConfirmDialog::DeviceDeployConfirmDialog(
    QWidget* parent, const QString& language, const QString& project_name,
    const QString& project_path, int project_block_count, const QString& device_name,
    const QString& device_ip, const QString& device_mac)
    : QDialog(parent) {
    const bool english = language == QLatin1String("en");
    setWindowTitle(pick(english, "Выгрузка проекта на устройство", "Upload project to device"));
    QVBoxLayout* layout = outer_layout(this);

    QLabel* intro = plain_label(
        pick(english, "Проверьте проект и целевое устройство, затем загрузите или отмените.",
             "Review the project and target device, then upload or cancel."),
        this);
    intro->setWordWrap(true);
    layout->addWidget(intro);

    QList<QLabel*> captions;
    // Adds one titled box of caption and value rows. Captions are collected across calls so that
    // both boxes can be aligned together afterwards.
    auto add_group = [&](const QString& title,
                         const std::vector<std::pair<QString, QString>>& rows) {
        auto* group = new QGroupBox(title, this);
        QFormLayout* form = form_layout(CONFIRM_ROW_SPACING);
        for (const auto& [caption, value] : rows) {
            auto* shown = new ElidedTextLabel(value, group);
            value_labels_.append(shown);
            captions.append(add_row(form, caption, shown));
        }
        group->setLayout(form);
        layout->addWidget(group);
    };
    add_group(pick(english, "Проект", "Project"),
              {{pick(english, "Имя", "Name"), project_name},
               {pick(english, "Файл", "File"), project_path},
               {pick(english, "Блоков на схеме", "Blocks on canvas"),
                QString::number(project_block_count)}});
    add_group(pick(english, "Устройство", "Device"),
              {{pick(english, "Имя", "Name"), device_name},
               {pick(english, "IP-адрес", "IP address"), device_ip},
               {QStringLiteral("MAC"), device_mac}});
    layout->addStretch(1);
    align_captions(this, captions);

    auto* buttons = new QDialogButtonBox(this);
    upload_button_ =
        buttons->addButton(pick(english, "Загрузить", "Upload"), QDialogButtonBox::AcceptRole);
    cancel_button_ =
        buttons->addButton(pick(english, "Отмена", "Cancel"), QDialogButtonBox::RejectRole);
    // An auto-default button becomes the default one when it gets the focus. With that turned off,
    // Upload stays the default even while Cancel is focused.
    cancel_button_->setAutoDefault(false);
    cancel_button_->setDefault(false);
    upload_button_->setDefault(true);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
    upload_button_->setFocus();
    set_initial_size(this, QSize(520, 320));
}

}  // namespace orvs
