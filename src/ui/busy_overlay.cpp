/*
 * Covers the parent widget with a message pane while work runs, and counts nested operations so
 * that the pane comes up once. The outermost begin() fixes the message and either shows the pane
 * at once or starts a one-shot timer; the end() that brings the depth back to zero stops that
 * timer and hides the pane. Work that ends before the timeout therefore shows nothing. Each
 * begin() needs its own end(), or the pane stays up.
 */
#include "ui/busy_overlay.hpp"

#include <QCoreApplication>
#include <QLabel>
#include <QVBoxLayout>
#include <algorithm>

namespace orvs {
namespace {

constexpr const char* OVERLAY_STYLE = R"(
#BusyOverlay {
    background-color: rgba(8, 12, 20, 0.72);
}
#BusyOverlayLabel {
    color: #E8EDF5;
    font-size: 15px;
    padding: 14px 22px;
    background-color: rgba(20, 28, 42, 0.92);
    border: 1px solid rgba(120, 140, 170, 0.35);
    border-radius: 8px;
}
)";

// "  Saving " gives "Saving"; text of spaces alone gives the default message.
QString message_or_default(const QString& text) {
    const QString trimmed = text.trimmed();
    return trimmed.isEmpty() ? QString::fromUtf8(BUSY_DEFAULT_MESSAGE) : trimmed;
}

}  // namespace

BusyOverlay::BusyOverlay(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("BusyOverlay"));
    setAttribute(Qt::WA_TransparentForMouseEvents, false);
    setAttribute(Qt::WA_StyledBackground, true);
    setAutoFillBackground(true);
    setStyleSheet(QString::fromLatin1(OVERLAY_STYLE));
    label_ = new QLabel(QString::fromUtf8(BUSY_DEFAULT_MESSAGE), this);
    label_->setObjectName(QStringLiteral("BusyOverlayLabel"));
    label_->setTextFormat(Qt::PlainText);
    label_->setAlignment(Qt::AlignCenter);
    QFont font = label_->font();
    font.setPointSize(11);
    label_->setFont(font);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addStretch(1);
    layout->addWidget(label_, 0, Qt::AlignCenter);
    layout->addStretch(1);
    hide();
}

void BusyOverlay::sync_geometry() {
    if (parentWidget() != nullptr) setGeometry(parentWidget()->rect());
}

void BusyOverlay::show_message(const QString& text) {
    sync_geometry();
    label_->setText(message_or_default(text));
    show();
    raise();
    // The grab sends mouse input to the overlay, so nothing beneath it can be clicked until
    // dismiss().
    grabMouse();
#ifndef Q_OS_LINUX
    // Work about to block the thread would keep the overlay from being painted, so pending events
    // run here. User input stays queued, so no click or key can start another operation from
    // inside this call.
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
#endif
}

void BusyOverlay::dismiss() {
    // The overlay may never have been shown, when end() came before the timeout, and then holds no
    // grab.
    if (QWidget::mouseGrabber() == this) releaseMouse();
    hide();
}

BusyOverlayController::BusyOverlayController(BusyOverlay* overlay, int default_delay_ms,
                                             QObject* parent)
    : QObject(parent), overlay_(overlay), default_delay_ms_(std::max(0, default_delay_ms)) {
    timer_.setSingleShot(true);
    connect(&timer_, &QTimer::timeout, this, [this] {
        if (depth_ > 0) overlay_->show_message(pending_message_);
    });
}

void BusyOverlayController::begin(const QString& message, std::optional<int> delay_ms) {
    ++depth_;
    // A nested call changes neither message nor timer: begin("A") then begin("B") shows "A".
    if (depth_ > 1) return;
    pending_message_ = message_or_default(message);
    // A negative delay counts as 0, which shows the overlay without the timer.
    const int wait = delay_ms ? std::max(0, *delay_ms) : default_delay_ms_;
    if (wait == 0) {
        overlay_->show_message(pending_message_);
    } else {
        timer_.start(wait);
    }
}

void BusyOverlayController::end() {
    // A surplus end() is ignored, so the depth never goes below zero.
    if (depth_ == 0) return;
    --depth_;
    if (depth_ == 0) {
        timer_.stop();
        overlay_->dismiss();
    }
}

}  // namespace orvs
