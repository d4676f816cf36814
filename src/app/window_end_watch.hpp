#pragma once

// The end of the main window's native window. A window closed by the window manager arrives as
// a close event; one destroyed from outside (a tool that destroys the X window, a window manager
// that kills it) arrives as nothing at all, and the program would go on with no window. This
// watch turns that destruction into the window's own close, so that shutdown runs in its order.

#include <QAbstractNativeEventFilter>
#include <QByteArray>
#include <QPointer>
#include <QWidget>
#include <cstdint>

namespace orvs {

// The window an X11 DestroyNotify event names, or 0 for any other event (the wire layout of
// the X protocol: type in byte 0, the destroyed window in bytes 8 to 11).
std::uint32_t x11_destroyed_window(const void* event);

class WindowEndWatch : public QAbstractNativeEventFilter {
public:
    explicit WindowEndWatch(QWidget* window);
    ~WindowEndWatch() override;
    WindowEndWatch(const WindowEndWatch&) = delete;
    WindowEndWatch& operator=(const WindowEndWatch&) = delete;

    bool nativeEventFilter(const QByteArray& event_type, void* message, qintptr* result) override;

private:
    QPointer<QWidget> window_;
    bool closing_ = false;
};

}  // namespace orvs
