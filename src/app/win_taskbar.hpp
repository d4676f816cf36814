#pragma once

// The process's taskbar identity and the native icons of a window, on Windows.

#include <QString>

#include "app/windows_shell.hpp"

namespace orvs {

// Sets APP_USER_MODEL_ID for the process; nothing without a shell.
void set_app_user_model_id(WindowsShell* shell);
void set_app_user_model_id();

// Sets the big and small icon of a native window from an icon file; nothing without a shell,
// for a handle of 0 or a missing file.
void set_native_window_icons_from_ico(WindowsShell* shell, NativeHandle window,
                                      const QString& ico_path);

}  // namespace orvs
