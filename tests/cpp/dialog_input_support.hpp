#pragma once

// Typing into the fields of a modal dialog that the code under test opens and runs itself.

#include <QApplication>
#include <QDeadlineTimer>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QtTest>
#include <functional>
#include <memory>

namespace orvs_test {

// Replaces the field's text by typing, as a user would.
inline void type_into(QLineEdit* edit, const QString& text) {
    edit->setFocus();
    QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(edit, Qt::Key_Delete);
    if (!text.isEmpty()) QTest::keyClicks(edit, text);
}

// Runs `fill` on the next modal dialog of type D within the time limit, then clicks its OK
// button; the flag turns true once that happened.
template <typename D>
std::shared_ptr<bool> fill_next_dialog(std::function<void(D*)> fill, int timeout_ms = 10000) {
    auto done = std::make_shared<bool>(false);
    auto* timer = new QTimer(qApp);
    timer->setInterval(20);
    auto deadline = std::make_shared<QDeadlineTimer>(timeout_ms);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, fill, done, deadline] {
        if (deadline->hasExpired()) {
            timer->stop();
            timer->deleteLater();
            return;
        }
        auto* dialog = qobject_cast<D*>(QApplication::activeModalWidget());
        if (dialog == nullptr || !dialog->isVisible()) return;
        timer->stop();
        timer->deleteLater();
        fill(dialog);
        *done = true;
        QTest::mouseClick(dialog->buttons()->button(QDialogButtonBox::Ok), Qt::LeftButton);
    });
    timer->start();
    return done;
}

}  // namespace orvs_test
