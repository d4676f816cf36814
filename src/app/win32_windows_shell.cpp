// The Windows shell of the start-up on the Win32 API: the calls of win32_shell_calls with Qt's
// texts turned into UTF-16 (toStdWString is UTF-16 on Windows).

#include "app/win32_shell_calls.hpp"
#include "app/windows_shell.hpp"

namespace orvs {
namespace {

win32::IconSlot slot_of(WindowIconSize which) {
    return which == WindowIconSize::Big ? win32::IconSlot::Big : win32::IconSlot::Small;
}

// Holds no state of its own: a call turns its texts into UTF-16, goes to the function of the same
// name in win32 and has its result turned back into Qt types.
class Win32WindowsShell final : public WindowsShell {
public:
    std::optional<QString> read_user_default_value(const QString& subkey) override {
        const auto value = win32::read_user_default_value(subkey.toStdWString());
        // A value that could not be read stays nullopt, so the caller can tell it from one that is
        // present but empty.
        if (!value) return std::nullopt;
        return QString::fromStdWString(*value);
    }
    bool write_user_default_value(const QString& subkey, const QString& value) override {
        return win32::write_user_default_value(subkey.toStdWString(), value.toStdWString());
    }
    void notify_associations_changed() override { win32::notify_associations_changed(); }
    void set_current_process_app_user_model_id(const QString& id) override {
        // The interface returns nothing here, so the success flag of the call ends at this line.
        win32::set_current_process_app_user_model_id(id.toStdWString());
    }
    QSize icon_metrics(WindowIconSize which) override {
        const win32::IconMetrics metrics = win32::icon_metrics(slot_of(which));
        return {metrics.width, metrics.height};
    }
    NativeHandle load_icon_file(const QString& path, QSize size) override {
        // The braces fill IconMetrics by position, width first and height second.
        return win32::load_icon_file(path.toStdWString(), {size.width(), size.height()});
    }
    void send_window_icon(NativeHandle window, WindowIconSize which, NativeHandle icon) override {
        win32::send_window_icon(window, slot_of(which), icon);
    }
};

}  // namespace

WindowsShell* platform_windows_shell() {
    // Built on the first call and shared by later ones; callers borrow the pointer and must not
    // delete it.
    static Win32WindowsShell shell;
    return &shell;
}

}  // namespace orvs
