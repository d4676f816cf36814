#pragma once

// The three small modal dialogs of the device rows: adding a device by hand, editing a row's
// name, address and SSH credentials, and the confirmation before a project is uploaded. Every
// device and project text is shown as plain text: a device's name comes from whatever host
// answered the discovery broadcast.

#include <QDialog>
#include <QLabel>
#include <QString>

class QDialogButtonBox;
class QLineEdit;
class QPushButton;

namespace orvs {

// What the add and properties dialogs give back: name, IP address and login trimmed, the
// password exactly as typed.
struct DeviceDialogValues {
    QString name;
    QString ip;
    QString login;
    QString password;
};

// One line of plain text that shortens itself in the middle to the width it is given; the
// whole text is then its tool tip. It never widens its dialog.
class ElidedTextLabel : public QLabel {
    Q_OBJECT
public:
    ElidedTextLabel(const QString& text, QWidget* parent);

    const QString& full_text() const { return full_text_; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void show_fitting_text();

    QString full_text_;
};

class AddDeviceDialog : public QDialog {
    Q_OBJECT
public:
    // The password field starts with `default_ssh_password`, the caller's setting.
    AddDeviceDialog(QWidget* parent, const QString& language, const QString& default_ssh_password);

    // The login is "root" when left blank.
    DeviceDialogValues values() const;

    QLineEdit* name_edit() const { return name_edit_; }
    QLineEdit* ip_edit() const { return ip_edit_; }
    QLineEdit* login_edit() const { return login_edit_; }
    QLineEdit* password_edit() const { return password_edit_; }
    QDialogButtonBox* buttons() const { return buttons_; }

public slots:
    // Refuses a blank name, then a blank IP address, with a warning; the dialog stays open.
    void accept() override;

private:
    bool english_;
    QLineEdit* name_edit_;
    QLineEdit* ip_edit_;
    QLineEdit* login_edit_;
    QLineEdit* password_edit_;
    QDialogButtonBox* buttons_;
};

class DevicePropertiesDialog : public QDialog {
    Q_OBJECT
public:
    DevicePropertiesDialog(const QString& device_name, const QString& ip_address,
                           const QString& mac_key, const QString& ssh_login,
                           const QString& ssh_password, QWidget* parent = nullptr,
                           const QString& language = QStringLiteral("ru"));

    // Empty values come back as they are.
    DeviceDialogValues edited_values() const;

    QLineEdit* name_edit() const { return name_edit_; }
    QLineEdit* ip_edit() const { return ip_edit_; }
    QLabel* mac_label() const { return mac_label_; }
    QLabel* section_title() const { return section_title_; }
    QLineEdit* login_edit() const { return login_edit_; }
    QLineEdit* password_edit() const { return password_edit_; }
    QDialogButtonBox* buttons() const { return buttons_; }

private:
    QLineEdit* name_edit_;
    QLineEdit* ip_edit_;
    QLabel* mac_label_;
    QLabel* section_title_;
    QLineEdit* login_edit_;
    QLineEdit* password_edit_;
    QDialogButtonBox* buttons_;
};

// Accepted means upload, rejected means none.
class DeviceDeployConfirmDialog : public QDialog {
    Q_OBJECT
public:
    DeviceDeployConfirmDialog(QWidget* parent, const QString& language, const QString& project_name,
                              const QString& project_path, int project_block_count,
                              const QString& device_name, const QString& device_ip,
                              const QString& device_mac);

    // The six values: project name, file, block count, device name, IP, MAC.
    QList<ElidedTextLabel*> value_labels() const { return value_labels_; }
    QPushButton* upload_button() const { return upload_button_; }
    QPushButton* cancel_button() const { return cancel_button_; }

private:
    QList<ElidedTextLabel*> value_labels_;
    QPushButton* upload_button_;
    QPushButton* cancel_button_;
};

}  // namespace orvs
