// The add-device, device properties and deploy confirmation dialogs driven with real key and
// mouse input: the refusals of blank fields, the values they give back, plain-text device
// texts, the default button, and their sizes and spacings.

#include <QApplication>
#include <QClipboard>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QStyleFactory>
#include <QtTest>
#include <memory>

#include "qt_test_support.hpp"
#include "ui/device_dialogs.hpp"
#include "ui/theme.hpp"

using namespace orvs;

namespace {

const QString DEFAULT_PASSWORD = QStringLiteral("abcdefgh");
// "manual" and 32 hexadecimal digits, 38 characters in all. The properties dialog shows "SSH only"
// for a key of this shape in place of a MAC.
const QString MANUAL_KEY = QStringLiteral("manual0123456789abcdef0123456789abcdef");

// Key events need an active window with a focus, so the dialog is shown, waited for and then
// activated. A failing QVERIFY leaves just this helper; the calling test goes on.
void show_active(QDialog& dialog) {
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    dialog.activateWindow();
    QApplication::setActiveWindow(&dialog);
}

// Replaces the content as a user would: Ctrl+A and Delete remove a prefilled value, then the text
// is typed key by key. An empty text leaves the field cleared.
void type_into(QLineEdit* edit, const QString& text) {
    edit->setFocus();
    QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(edit, Qt::Key_Delete);
    QTest::keyClicks(edit, text);
}

// Finds the button by its standard role, so the lookup does not depend on the language of its
// label.
QPushButton* ok_button(QDialogButtonBox* buttons) { return buttons->button(QDialogButtonBox::Ok); }

// Every form layout of the dialog.
QList<QFormLayout*> forms_of(QDialog& dialog) { return dialog.findChildren<QFormLayout*>(); }

}  // namespace

// Qt Test runs the private slots as tests. A slot with the suffix _data fills the table for the
// slot of the same name, which then runs once per row and reads its columns with QFETCH, so column
// names and types must agree in both.
class DeviceDialogsTest : public QObject {
    Q_OBJECT

private slots:
    // The look of the program: its style and style sheet decide how much room the texts need.
    void initTestCase() {
        // Fusion is built into Qt Widgets, so the sizes measured later do not hang on the
        // desktop's own style.
        QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
        qApp->setStyleSheet(build_stylesheet());
    }
    void add_device_refuses_a_blank_name_then_a_blank_address_data();
    void add_device_refuses_a_blank_name_then_a_blank_address();
    void add_device_gives_trimmed_values_and_the_password_as_typed_data();
    void add_device_gives_trimmed_values_and_the_password_as_typed();
    void properties_show_the_mac_as_plain_selectable_text_data();
    void properties_show_the_mac_as_plain_selectable_text();
    void properties_accept_anything_and_give_empty_values_back();
    void confirmation_uploads_on_enter_and_cancels_on_escape_data();
    void confirmation_uploads_on_enter_and_cancels_on_escape();
    void confirmation_shows_device_and_project_texts_literally();
    void dialogs_have_their_titles_sizes_and_spacings_data();
    void dialogs_have_their_titles_sizes_and_spacings();
};

void DeviceDialogsTest::add_device_refuses_a_blank_name_then_a_blank_address_data() {
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("ip");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("message");
    QTest::newRow("name only") << "ru"
                               << "Pump"
                               << ""
                               << "Добавление устройства"
                               << "Введите IP-адрес.";
    // With both fields blank the message is about the name, which fixes the order of the checks.
    // Blanks alone count as empty.
    QTest::newRow("blank name and address") << "ru"
                                            << "   "
                                            << ""
                                            << "Добавление устройства"
                                            << "Введите имя устройства.";
    QTest::newRow("address only, English") << "en"
                                           << ""
                                           << "10.0.0.5"
                                           << "Add device"
                                           << "Enter a device name.";
    QTest::newRow("blank address, English") << "en"
                                            << "Pump"
                                            << "   "
                                            << "Add device"
                                            << "Enter an IP address.";
}

void DeviceDialogsTest::add_device_refuses_a_blank_name_then_a_blank_address() {
    QFETCH(QString, language);
    QFETCH(QString, name);
    QFETCH(QString, ip);
    QFETCH(QString, title);
    QFETCH(QString, message);
    AddDeviceDialog dialog(nullptr, language, DEFAULT_PASSWORD);
    show_active(dialog);
    type_into(dialog.name_edit(), name);
    type_into(dialog.ip_edit(), ip);

    // The answer is arranged before the click, because a modal message box runs its own event loop
    // and the click does not return until the box is closed.
    const auto answer = orvs_test::answer_next_modal(QMessageBox::Ok);
    QTest::mouseClick(ok_button(dialog.buttons()), Qt::LeftButton);
    QTRY_VERIFY(answer->answered);
    QCOMPARE(answer->window_title, title);
    QCOMPARE(answer->text, message);
    // Rejected is also the result of a dialog that has not been closed, so it is the visibility
    // that shows the dialog stayed open.
    QVERIFY(dialog.isVisible());
    QCOMPARE(dialog.result(), int(QDialog::Rejected));
    // The refusal must leave the fields as typed, blanks included, so that the user can correct
    // them.
    QCOMPARE(dialog.name_edit()->text(), name);
    QCOMPARE(dialog.ip_edit()->text(), ip);
    // These two fields were not touched: the login starts as root and the password as the default
    // given to the constructor.
    QCOMPARE(dialog.login_edit()->text(), QStringLiteral("root"));
    QCOMPARE(dialog.password_edit()->text(), DEFAULT_PASSWORD);
}

void DeviceDialogsTest::add_device_gives_trimmed_values_and_the_password_as_typed_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("ip");
    QTest::addColumn<QString>("login");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("pasted_name");
    QTest::addColumn<QStringList>("expected");
    // Name and address are trimmed, a login of nothing but blanks falls back to root, and the
    // password keeps its blanks, since they may belong to it. Markup in the name stays plain
    // characters.
    QTest::newRow("blank login") << "  Pump <b>1</b> "
                                 << " controller-1 "
                                 << "   "
                                 << "  s3 cret  "
                                 << ""
                                 << QStringList{"Pump <b>1</b>", "controller-1", "root",
                                                "  s3 cret  "};
    // A password that the user has cleared stays empty and does not return to the default.
    QTest::newRow("own login, empty password")
        << "Lamp"
        << "10.0.0.5"
        << " admin "
        << ""
        << "" << QStringList{"Lamp", "10.0.0.5", "admin", ""};
    // Trimming takes the tab and U+001F from the end but leaves U+0001 at the start. These
    // characters come through the clipboard instead of the keyboard.
    QTest::newRow("pasted control characters")
        << ""
        << "10.0.0.6"
        << "root"
        << "x" << QStringLiteral("\u0001Gate\t\u001f")
        << QStringList{QStringLiteral("\u0001Gate"), "10.0.0.6", "root", "x"};
    // A long name must come back whole, with no length limit in the field.
    QTest::newRow("a thousand characters")
        << QString(1000, QLatin1Char('n')) << "10.0.0.7"
        << "root" << DEFAULT_PASSWORD << ""
        << QStringList{QString(1000, QLatin1Char('n')), "10.0.0.7", "root", DEFAULT_PASSWORD};
}

void DeviceDialogsTest::add_device_gives_trimmed_values_and_the_password_as_typed() {
    QFETCH(QString, name);
    QFETCH(QString, ip);
    QFETCH(QString, login);
    QFETCH(QString, password);
    QFETCH(QString, pasted_name);
    QFETCH(QStringList, expected);
    AddDeviceDialog dialog(nullptr, QStringLiteral("en"), DEFAULT_PASSWORD);
    show_active(dialog);
    QCOMPARE(dialog.password_edit()->echoMode(), QLineEdit::Password);
    type_into(dialog.name_edit(), name);
    // type_into has just cleared the field for this row, so the pasted text becomes the whole
    // name.
    if (!pasted_name.isEmpty()) {
        QApplication::clipboard()->setText(pasted_name);
        QTest::keyClick(dialog.name_edit(), Qt::Key_V, Qt::ControlModifier);
    }
    type_into(dialog.ip_edit(), ip);
    type_into(dialog.login_edit(), login);
    type_into(dialog.password_edit(), password);

    QTest::mouseClick(ok_button(dialog.buttons()), Qt::LeftButton);
    // Nothing modal opens on the way to acceptance, so the result can be read straight after the
    // click.
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    QVERIFY(!dialog.isVisible());
    const DeviceDialogValues values = dialog.values();
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    QCOMPARE((QStringList{values.name, values.ip, values.login, values.password}), expected);
}

void DeviceDialogsTest::properties_show_the_mac_as_plain_selectable_text_data() {
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("mac");
    QTest::addColumn<QString>("shown");
    QTest::newRow("manual key") << "en" << MANUAL_KEY << "— (SSH only)";
    // The manual key is recognised after trimming and without regard to case.
    QTest::newRow("manual key in Russian, blanks and capitals")
        << "ru" << QStringLiteral(" MANUAL0123456789abcdef0123456789ABCDEF ") << "— (только SSH)";
    // 37 of the 38 characters no longer match the shape of a manual key, so the text is shown as
    // it is.
    QTest::newRow("one character short is a key of its own")
        << "en" << MANUAL_KEY.left(37) << MANUAL_KEY.left(37);
    QTest::newRow("a MAC") << "en"
                           << "aa:bb:cc:dd:ee:ff"
                           << "aa:bb:cc:dd:ee:ff";
    QTest::newRow("markup from a reply") << "en"
                                         << "<b>x</b><img src=x>"
                                         << "<b>x</b><img src=x>";
}

void DeviceDialogsTest::properties_show_the_mac_as_plain_selectable_text() {
    QFETCH(QString, language);
    QFETCH(QString, mac);
    QFETCH(QString, shown);
    // Parent and language come last in this constructor; in the other two dialogs they come first.
    DevicePropertiesDialog dialog(QStringLiteral("<i>Pump</i>"), QStringLiteral("10.0.0.5"), mac,
                                  QStringLiteral("root"), QStringLiteral("pw"), nullptr, language);
    show_active(dialog);
    QCOMPARE(dialog.mac_label()->text(), shown);
    // text() returns the same string however the label draws it, so the format has to be checked
    // too: a label left on automatic detection would render the tags.
    QCOMPARE(dialog.mac_label()->textFormat(), Qt::PlainText);
    QVERIFY(dialog.mac_label()->textInteractionFlags() & Qt::TextSelectableByMouse);
    QCOMPARE(dialog.name_edit()->text(), QStringLiteral("<i>Pump</i>"));
    QVERIFY(dialog.section_title()->font().bold());
    QCOMPARE(dialog.password_edit()->echoMode(), QLineEdit::Password);
    QCOMPARE(dialog.password_edit()->text(), QStringLiteral("pw"));
}

void DeviceDialogsTest::properties_accept_anything_and_give_empty_values_back() {
    // Parent and language are left to their defaults here.
    DevicePropertiesDialog dialog(QStringLiteral("Pump"), QStringLiteral("10.0.0.5"), MANUAL_KEY,
                                  QStringLiteral("admin"), QStringLiteral("pw"));
    show_active(dialog);
    type_into(dialog.name_edit(), QString());
    type_into(dialog.ip_edit(), QStringLiteral("  10.0.0.9 "));
    type_into(dialog.login_edit(), QStringLiteral("   "));
    type_into(dialog.password_edit(), QStringLiteral(" "));
    QTest::mouseClick(ok_button(dialog.buttons()), Qt::LeftButton);
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    // Unlike the add dialog, this one accepts an empty name and does not replace a blank login
    // with root. Address and login are still trimmed, and a password of a single blank is kept.
    const DeviceDialogValues values = dialog.edited_values();
    QCOMPARE((QStringList{values.name, values.ip, values.login, values.password}),
             (QStringList{"", "10.0.0.9", "", " "}));
}

void DeviceDialogsTest::confirmation_uploads_on_enter_and_cancels_on_escape_data() {
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("result");
    // Qt reports the main Enter key and the keypad's as different keys, so each has a row.
    QTest::newRow("Enter") << int(Qt::Key_Return) << int(QDialog::Accepted);
    QTest::newRow("keypad Enter") << int(Qt::Key_Enter) << int(QDialog::Accepted);
    QTest::newRow("Escape") << int(Qt::Key_Escape) << int(QDialog::Rejected);
}

void DeviceDialogsTest::confirmation_uploads_on_enter_and_cancels_on_escape() {
    QFETCH(int, key);
    QFETCH(int, result);
    DeviceDeployConfirmDialog dialog(nullptr, QStringLiteral("ru"), QStringLiteral("Plant"),
                                     QStringLiteral("/tmp/plant.lorv"), 3, QStringLiteral("—"),
                                     QStringLiteral("10.0.0.5"), MANUAL_KEY);
    show_active(dialog);
    QCOMPARE(dialog.upload_button()->text(), QStringLiteral("Загрузить"));
    QCOMPARE(dialog.cancel_button()->text(), QStringLiteral("Отмена"));
    // QDialog passes Enter to its default button, so this is what makes Enter upload.
    QVERIFY(dialog.upload_button()->isDefault());
    QVERIFY(!dialog.cancel_button()->isDefault());
    // A button with autoDefault becomes the default when it takes the focus, and Enter would then
    // cancel.
    QVERIFY(!dialog.cancel_button()->autoDefault());
    // A real key press goes to the widget with the focus; the dialog itself receives it when none
    // has it.
    QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : &dialog;
    QTest::keyClick(target, static_cast<Qt::Key>(key));
    QCOMPARE(dialog.result(), result);
    // For Escape the expected result equals that of a dialog still open, so this check proves that
    // it has closed.
    QVERIFY(!dialog.isVisible());
}

void DeviceDialogsTest::confirmation_shows_device_and_project_texts_literally() {
    const QString long_name = QStringLiteral("<b>x</b>") + QString(1000, QLatin1Char('w'));
    const QString long_path = QStringLiteral("/home/user/") + QString(1000, QLatin1Char('p'));
    DeviceDeployConfirmDialog dialog(nullptr, QStringLiteral("en"), long_name, long_path, 1234,
                                     QStringLiteral("<img src=x>Pump"), QStringLiteral("10.0.0.5"),
                                     MANUAL_KEY);
    show_active(dialog);
    QStringList texts;
    QStringList shown;
    // The labels come in the order project name, path, number of blocks, device name, address,
    // key; the indexes below rely on it.
    for (ElidedTextLabel* label : dialog.value_labels()) {
        QCOMPARE(label->textFormat(), Qt::PlainText);
        // full_text() is the value as given, text() what the label shows after shortening.
        texts << label->full_text();
        shown << label->text();
    }
    QCOMPARE(texts, (QStringList{long_name, long_path, "1234", "<img src=x>Pump", "10.0.0.5",
                                 MANUAL_KEY}));
    // Long texts shorten in the middle instead of widening the dialog; the tool tip holds them.
    QCOMPARE(dialog.width(), 520);
    // From index 2 on the values fit the width and must appear whole.
    QCOMPARE(shown.mid(2), texts.mid(2));
    for (int i : {0, 1}) {
        // U+2026 is the ellipsis. The limit of 200 lies far below the more than 1000 characters
        // given, yet leaves room for differences between fonts.
        QVERIFY2(shown[i].size() < 200 && shown[i].contains(QChar(0x2026)), qPrintable(shown[i]));
        // Both ends must survive the shortening: the path, for example, begins with "/hom" and
        // ends with "pppp".
        QVERIFY(shown[i].startsWith(texts[i].left(4)) && shown[i].endsWith(texts[i].right(4)));
        // Tool tips can be read as rich text, so the value is expected in its escaped form. Its
        // last 20 characters show that the end is not cut off.
        QVERIFY(dialog.value_labels()[i]->toolTip().contains(texts[i].toHtmlEscaped().right(20)));
    }
    // A value that is not shortened gets no tool tip, even one that contains markup.
    QVERIFY(dialog.value_labels()[3]->toolTip().isEmpty());
    QCOMPARE(dialog.upload_button()->text(), QStringLiteral("Upload"));
    QCOMPARE(dialog.cancel_button()->text(), QStringLiteral("Cancel"));
}

void DeviceDialogsTest::dialogs_have_their_titles_sizes_and_spacings_data() {
    QTest::addColumn<QString>("which");
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("title");
    // The width must match exactly, while the height is the least the dialog may have.
    QTest::addColumn<QSize>("size");
    QTest::addColumn<int>("row_spacing");
    QTest::newRow("add") << "add"
                         << "ru"
                         << "Добавить устройство (SSH)" << QSize(440, 260) << 10;
    QTest::newRow("add en") << "add"
                            << "en"
                            << "Add device (SSH)" << QSize(440, 260) << 10;
    QTest::newRow("properties") << "properties"
                                << "ru"
                                << "Свойства устройства" << QSize(460, 300) << 10;
    QTest::newRow("properties en") << "properties"
                                   << "en"
                                   << "Device properties" << QSize(460, 300) << 10;
    QTest::newRow("confirm") << "confirm"
                             << "ru"
                             << "Выгрузка проекта на устройство" << QSize(520, 320) << 8;
    QTest::newRow("confirm en") << "confirm"
                                << "en"
                                << "Upload project to device" << QSize(520, 320) << 8;
}

void DeviceDialogsTest::dialogs_have_their_titles_sizes_and_spacings() {
    QFETCH(QString, which);
    QFETCH(QString, language);
    QFETCH(QString, title);
    QFETCH(QSize, size);
    QFETCH(int, row_spacing);
    // One pointer of the base class holds whichever dialog the row names, so all the checks below
    // are shared.
    std::unique_ptr<QDialog> dialog;
    if (which == QLatin1String("add")) {
        dialog = std::make_unique<AddDeviceDialog>(nullptr, language, DEFAULT_PASSWORD);
    } else if (which == QLatin1String("properties")) {
        dialog = std::make_unique<DevicePropertiesDialog>(
            QStringLiteral("Pump"), QStringLiteral("10.0.0.5"), MANUAL_KEY, QStringLiteral("root"),
            QStringLiteral("pw"), nullptr, language);
    } else {
        dialog = std::make_unique<DeviceDeployConfirmDialog>(
            nullptr, language, QStringLiteral("Plant"), QStringLiteral("—"), 0,
            QStringLiteral("Pump"), QStringLiteral("10.0.0.5"), QStringLiteral("aa:bb"));
    }
    show_active(*dialog);
    QCOMPARE(dialog->windowTitle(), title);
    // The Part's size, taller only where the content needs it: no text is cut short.
    QCOMPARE(dialog->width(), size.width());
    QVERIFY2(dialog->height() >= size.height(), qPrintable(QString::number(dialog->height())));
    // Between the nominal height and the one the layout asks for, no other value is accepted;
    // extra empty space would fail here.
    QVERIFY(dialog->height() == size.height() || dialog->height() == dialog->sizeHint().height());
    for (QLabel* label : dialog->findChildren<QLabel*>()) {
        // The height of a wrapped label depends on the width it really got, which its size hint
        // does not know.
        const int needed =
            label->wordWrap() ? label->heightForWidth(label->width()) : label->sizeHint().height();
        QVERIFY2(label->height() >= needed, qPrintable(label->text()));
    }
    QCOMPARE(dialog->layout()->contentsMargins(), QMargins(14, 14, 14, 14));
    QCOMPARE(dialog->layout()->spacing(), 12);
    const QList<QFormLayout*> forms = forms_of(*dialog);
    // Without this check the loop below would pass for a dialog that has no form layout.
    QVERIFY(!forms.isEmpty());
    for (QFormLayout* form : forms) QCOMPARE(form->verticalSpacing(), row_spacing);
}

ORVS_QTEST_MAIN(DeviceDialogsTest, false)

#include "test_device_dialogs.moc"
