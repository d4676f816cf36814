#pragma once

// The few Windows shell services the start-up uses, behind an interface so that the logic over
// them runs (and is tested) on every platform. On Windows `platform_windows_shell` gives the one
// on the Win32 API; elsewhere it gives nothing, and the steps that need one do nothing.

#include <QSize>
#include <QString>
#include <cstdint>
#include <optional>

namespace orvs {

using NativeHandle = std::uintptr_t;

enum class WindowIconSize { Big, Small };

class WindowsShell {
public:
    virtual ~WindowsShell() = default;

    // The default value (REG_SZ) of HKEY_CURRENT_USER\<subkey>; nothing when the key or the value
    // cannot be read.
    virtual std::optional<QString> read_user_default_value(const QString& subkey) = 0;
    // Writes that value, creating missing keys one level at a time and closing every key it
    // opened; false when it fails.
    virtual bool write_user_default_value(const QString& subkey, const QString& value) = 0;
    // SHChangeNotify(SHCNE_ASSOCCHANGED, SHCNF_IDLIST, nullptr, nullptr).
    virtual void notify_associations_changed() = 0;
    // SetCurrentProcessExplicitAppUserModelID.
    virtual void set_current_process_app_user_model_id(const QString& id) = 0;
    // GetSystemMetrics of SM_CXICON/SM_CYICON (big) or SM_CXSMICON/SM_CYSMICON (small); a call
    // that gives 0 leaves that side 0.
    virtual QSize icon_metrics(WindowIconSize which) = 0;
    // LoadImageW(nullptr, path, IMAGE_ICON, width, height, LR_LOADFROMFILE); 0 when it fails.
    virtual NativeHandle load_icon_file(const QString& path, QSize size) = 0;
    // SendMessageW(window, WM_SETICON, ICON_BIG or ICON_SMALL, icon).
    virtual void send_window_icon(NativeHandle window, WindowIconSize which, NativeHandle icon) = 0;
};

// The implementation for the running platform (one for the process), or nothing.
WindowsShell* platform_windows_shell();

}  // namespace orvs
