#pragma once

// Helpers of the QtTest programs: private user folders, a settings file of their own and a main
// that starts the embedded interpreter before the application, as the program does.

#include <QAbstractButton>
#include <QApplication>
#include <QDeadlineTimer>
#include <QMessageBox>
#include <QPointer>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>
#include <QWindow>
#include <QtTest>
#include <functional>
#include <memory>
#include <string>

#include "core/embedded_python.hpp"
#include "event_waits.hpp"
#include "storage/paths.hpp"

namespace orvs_test {

inline const std::string SHIPPED_RESOURCES = ORVS_SOURCE_ROOT "/resources";

// Settings, configuration and user library folders inside one temporary folder; the resource
// root is the shipped one unless another is given. Undone when it goes.
class IsolatedUserFolders {
public:
    explicit IsolatedUserFolders(const std::string& resource_root = SHIPPED_RESOURCES) {
        const QByteArray base = temp_.path().toUtf8();
        qputenv("XDG_CONFIG_HOME", base + "/config");
        qputenv("XDG_DATA_HOME", base + "/data");
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                           temp_.path() + QStringLiteral("/settings"));
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope,
                           temp_.path() + QStringLiteral("/settings"));
        orvs::set_storage_roots(orvs::StorageRoots{resource_root, exe_dir()});
    }
    ~IsolatedUserFolders() { orvs::set_storage_roots(std::nullopt); }
    IsolatedUserFolders(const IsolatedUserFolders&) = delete;
    IsolatedUserFolders& operator=(const IsolatedUserFolders&) = delete;

    std::string path() const { return temp_.path().toStdString(); }
    std::string exe_dir() const { return path() + "/exe"; }
    std::string custom_dir() const { return exe_dir() + "/block_lib/custom"; }

private:
    QTemporaryDir temp_;
};

// What answer_next_modal saw of the modal window it answered.
struct ModalAnswer {
    bool answered = false;
    QString class_name;  // of the modal widget, e.g. "QMessageBox"
    QString window_title;
    QString text;         // a message box's text
    QString button_text;  // the clicked button's text
    QPointer<QTimer> watch;
    // Stops watching for the modal widget, so that no later one is answered.
    void stop() const {
        if (!watch) return;
        watch->stop();
        watch->deleteLater();
    }
};

using ModalButtonChooser = std::function<QAbstractButton*(QWidget* modal)>;

// Waits (polling, up to timeout_ms) for the next active modal widget, shown and laid out, and
// clicks the button that `choose` picks in it with a real mouse click. `choose` is asked once the
// widget is exposed, and not again for a button it gave that still waits for its size. The
// returned record fills in once answered; a modal widget without the button is left open and
// watched until the time runs out.
inline std::shared_ptr<ModalAnswer> answer_next_modal(ModalButtonChooser choose,
                                                      int timeout_ms = 10000) {
    auto answer = std::make_shared<ModalAnswer>();
    auto* timer = new QTimer(qApp);
    answer->watch = timer;
    timer->setInterval(20);
    auto deadline = std::make_shared<QDeadlineTimer>(timeout_ms);
    // The button chosen in a widget not laid out yet, clicked once it has its size.
    auto chosen = std::make_shared<QPointer<QAbstractButton>>();
    QObject::connect(timer, &QTimer::timeout, timer, [timer, answer, choose, deadline, chosen] {
        if (deadline->hasExpired()) {
            timer->deleteLater();
            timer->stop();
            return;
        }
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal || !modal->isVisible()) return;
        const QWindow* window = modal->windowHandle();
        if (!window || !window->isExposed()) return;
        QAbstractButton* button =
            *chosen && (*chosen)->window() == modal ? chosen->data() : choose(modal);
        *chosen = nullptr;
        if (!button || !button->isVisible() || !button->isEnabled()) return;
        // A click on a button still 0 px high (its box not laid out) is lost.
        if (button->rect().isEmpty()) {
            *chosen = button;
            return;
        }
        timer->stop();
        timer->deleteLater();
        answer->class_name = QString::fromLatin1(modal->metaObject()->className());
        answer->window_title = modal->windowTitle();
        if (auto* box = qobject_cast<QMessageBox*>(modal)) answer->text = box->text();
        answer->button_text = button->text();
        answer->answered = true;
        QTest::mouseClick(button, Qt::LeftButton);
    });
    timer->start();
    return answer;
}

// The button whose text, without "&" mnemonics, equals `text`.
inline std::shared_ptr<ModalAnswer> answer_next_modal(const QString& text, int timeout_ms = 10000) {
    return answer_next_modal(
        [text](QWidget* modal) -> QAbstractButton* {
            for (QAbstractButton* button : modal->findChildren<QAbstractButton*>()) {
                if (button->text().remove(QLatin1Char('&')) == text) return button;
            }
            return nullptr;
        },
        timeout_ms);
}

// A message box's standard button.
inline std::shared_ptr<ModalAnswer> answer_next_modal(QMessageBox::StandardButton which,
                                                      int timeout_ms = 10000) {
    return answer_next_modal(
        [which](QWidget* modal) -> QAbstractButton* {
            auto* box = qobject_cast<QMessageBox*>(modal);
            return box ? box->button(which) : nullptr;
        },
        timeout_ms);
}

}  // namespace orvs_test

// A main for a test class; with_python starts the one embedded interpreter first.
#define ORVS_QTEST_MAIN(TestClass, with_python)                             \
    int main(int argc, char** argv) {                                       \
        std::unique_ptr<orvs::EmbeddedPython> python;                       \
        if (with_python) python = std::make_unique<orvs::EmbeddedPython>(); \
        QApplication app(argc, argv);                                       \
        TestClass test;                                                     \
        return QTest::qExec(&test, argc, argv);                             \
    }
