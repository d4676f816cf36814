#pragma once

// The Windows shell services of the start-up, each one Win32 call (or the few a registry write
// needs), without Qt: texts are UTF-16, handles are integers. Built on Windows only.

#include <cstdint>
#include <optional>
#include <string>

namespace orvs::win32 {

enum class IconSlot { Big, Small };

struct IconMetrics {
    int width = 0;
    int height = 0;
};

// The default value of HKEY_CURRENT_USER\<subkey> when it is a REG_SZ, whole, up to its first
// NUL; nothing for a missing key or value, another type or a failure.
std::optional<std::wstring> read_user_default_value(const std::wstring& subkey);

// Sets that default value as REG_SZ, creating missing keys one level at a time with KEY_WRITE
// rights and closing every key it opened, innermost first. On failure the keys it created are
// removed again and it gives false.
bool write_user_default_value(const std::wstring& subkey, const std::wstring& value);

// SHChangeNotify(SHCNE_ASSOCCHANGED, SHCNF_IDLIST, nullptr, nullptr).
void notify_associations_changed();

// SetCurrentProcessExplicitAppUserModelID; true when it succeeded.
bool set_current_process_app_user_model_id(const std::wstring& id);

// GetSystemMetrics of SM_CXICON/SM_CYICON or SM_CXSMICON/SM_CYSMICON, 0 where a call gives 0.
IconMetrics icon_metrics(IconSlot slot);

// LoadImageW(nullptr, path, IMAGE_ICON, width, height, LR_LOADFROMFILE); 0 when it fails.
std::uintptr_t load_icon_file(const std::wstring& path, IconMetrics size);

// SendMessageW(window, WM_SETICON, ICON_BIG or ICON_SMALL, icon).
void send_window_icon(std::uintptr_t window, IconSlot slot, std::uintptr_t icon);

}  // namespace orvs::win32
