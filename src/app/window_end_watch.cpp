/*
 * Listens to the native events of the application and, when X11 reports that the watched widget's
 * window is gone, queues that widget's close. The filter is active from construction to
 * destruction and acts at most once.
 */
#include "app/window_end_watch.hpp"

#include <QCoreApplication>
#include <QMetaObject>
#include <cstring>

#include "core/diagnostics.hpp"

namespace orvs {
namespace {

constexpr std::uint8_t X11_DESTROY_NOTIFY = 17;
// The top bit of the type marks an event sent by another client.
constexpr std::uint8_t X11_SENT_EVENT_BIT = 0x80;

}  // namespace

std::uint32_t x11_destroyed_window(const void* event) {
    const auto* bytes = static_cast<const unsigned char*>(event);
    // Clearing the top bit makes a sent event match too: 0x91 becomes 0x11, which is 17.
    if ((bytes[0] & ~X11_SENT_EVENT_BIT) != X11_DESTROY_NOTIFY) return 0;
    std::uint32_t window = 0;
    std::memcpy(&window, bytes + 8, sizeof window);
    return window;
}

WindowEndWatch::WindowEndWatch(QWidget* window) : window_(window) {
    QCoreApplication::instance()->installNativeEventFilter(this);
}

WindowEndWatch::~WindowEndWatch() {
    // The application object may already be gone when the watch is destroyed.
    if (QCoreApplication* application = QCoreApplication::instance())
        application->removeNativeEventFilter(this);
}

bool WindowEndWatch::nativeEventFilter(const QByteArray& event_type, void* message, qintptr*) {
    if (closing_ || !window_ || event_type != "xcb_generic_event_t" || message == nullptr)
        return false;
    const std::uint32_t destroyed = x11_destroyed_window(message);
    if (destroyed == 0 || !window_->testAttribute(Qt::WA_WState_Created) ||
        destroyed != static_cast<std::uint32_t>(window_->effectiveWinId()))
        return false;
    closing_ = true;
    append_log_line("The main window was destroyed from outside; closing the program",
                    DiagnosticsLevel::Warning);
    // Queued, so the close runs from the event loop and not inside this filter. Returning false
    // leaves the event to Qt.
    QMetaObject::invokeMethod(window_.data(), &QWidget::close, Qt::QueuedConnection);
    return false;
}

}  // namespace orvs
