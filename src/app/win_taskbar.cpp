/*
 * Gives the process its taskbar identity and a native window its two icons, through the
 * WindowsShell passed in. Off Windows, platform_windows_shell is defined here and gives null,
 * which turns these calls into no-ops.
 */
#include "app/win_taskbar.hpp"

#include <QFileInfo>

#include "app/identity.hpp"

namespace orvs {

#ifndef Q_OS_WIN
// On Windows the shell on the Win32 API gives it (win32_windows_shell.cpp).
WindowsShell* platform_windows_shell() { return nullptr; }
#endif

void set_app_user_model_id(WindowsShell* shell) {
    if (shell != nullptr) shell->set_current_process_app_user_model_id(APP_USER_MODEL_ID);
}

void set_app_user_model_id() { set_app_user_model_id(platform_windows_shell()); }

void set_native_window_icons_from_ico(WindowsShell* shell, NativeHandle window,
                                      const QString& ico_path) {
    if (shell == nullptr || window == 0 || !QFileInfo::exists(ico_path)) return;
    // Each side is replaced on its own: 0 by 48 with a fallback of 32 becomes 32 by 48.
    const auto with_fallback = [](QSize size, int fallback) {
        return QSize(size.width() == 0 ? fallback : size.width(),
                     size.height() == 0 ? fallback : size.height());
    };
    const QSize big = with_fallback(shell->icon_metrics(WindowIconSize::Big), 32);
    const QSize small = with_fallback(shell->icon_metrics(WindowIconSize::Small), 16);
    // The handles stay alive for the life of the process.
    const NativeHandle big_icon = shell->load_icon_file(ico_path, big);
    const NativeHandle small_icon = shell->load_icon_file(ico_path, small);
    // The sizes are independent, so one failed load does not stop the other. A 0 must not be sent,
    // since WM_SETICON would then remove the icon.
    if (big_icon != 0) shell->send_window_icon(window, WindowIconSize::Big, big_icon);
    if (small_icon != 0) shell->send_window_icon(window, WindowIconSize::Small, small_icon);
}

}  // namespace orvs
