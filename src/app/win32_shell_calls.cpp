/*
 * Wraps the Windows calls for default registry values of the current user, the shell notification,
 * the process's application id and window icons. Icon and window handles cross this boundary as
 * plain integers. Failures come back as an empty optional, false or zero, and a failed registry
 * write also tries to remove the keys it had just created.
 */
#include "app/win32_shell_calls.hpp"

#include <windows.h>
// After windows.h, which they build on.
#include <shlobj.h>
#include <shobjidl.h>

#include <cwchar>
#include <vector>

namespace orvs::win32 {
namespace {

// "Software\Classes" gives "Software" and "Classes". A leading, trailing or doubled backslash
// gives an empty name, and so does an empty subkey, so the list has at least one entry.
std::vector<std::wstring> key_names(const std::wstring& subkey) {
    std::vector<std::wstring> names;
    std::size_t start = 0;
    for (;;) {
        const std::size_t cut = subkey.find(L'\\', start);
        names.push_back(subkey.substr(start, cut - start));
        if (cut == std::wstring::npos) return names;
        start = cut + 1;
    }
}

}  // namespace

std::optional<std::wstring> read_user_default_value(const std::wstring& subkey) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, subkey.c_str(), 0, KEY_QUERY_VALUE, &key) !=
        ERROR_SUCCESS) {
        return std::nullopt;
    }
    std::optional<std::wstring> text;
    DWORD type = 0;
    DWORD size = 0;
    // With no buffer, this call only asks for the type and the size in bytes.
    LSTATUS status = RegQueryValueExW(key, nullptr, nullptr, &type, nullptr, &size);
    // The value may grow between the two calls; a few rounds catch up with it.
    for (int round = 0; round < 4 && status == ERROR_SUCCESS && type == REG_SZ; ++round) {
        // The extra element covers an odd byte count and keeps the buffer non-empty for a size of
        // 0: 10 bytes give 6 elements, 12 bytes of room.
        std::vector<wchar_t> buffer(size / sizeof(wchar_t) + 1, L'\0');
        DWORD filled = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
        status = RegQueryValueExW(key, nullptr, nullptr, &type,
                                  reinterpret_cast<BYTE*>(buffer.data()), &filled);
        if (status == ERROR_MORE_DATA) {
            size = filled;
            // Lets the loop condition pass for another round with the size just reported; if the
            // last round ends here, the text stays empty.
            status = ERROR_SUCCESS;
            continue;
        }
        if (status == ERROR_SUCCESS && type == REG_SZ) {
            // The stored text need not end in a NUL, and one inside ends it.
            const std::size_t count = filled / sizeof(wchar_t);
            text = std::wstring(buffer.data(), wcsnlen(buffer.data(), count));
        }
        break;
    }
    RegCloseKey(key);
    return text;
}

bool write_user_default_value(const std::wstring& subkey, const std::wstring& value) {
    const std::vector<std::wstring> names = key_names(subkey);
    for (const std::wstring& name : names) {
        // Refused before any key is opened, so a malformed subkey changes nothing.
        if (name.empty()) return false;
    }
    std::vector<HKEY> opened;
    std::vector<bool> created;
    bool written = true;
    // Creates one level at a time because a single call for the whole path would report only one
    // disposition, and the undo below must know which levels are new.
    for (const std::wstring& name : names) {
        HKEY parent = opened.empty() ? HKEY_CURRENT_USER : opened.back();
        HKEY key = nullptr;
        DWORD disposition = 0;
        if (RegCreateKeyExW(parent, name.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE,
                            nullptr, &key, &disposition) != ERROR_SUCCESS) {
            written = false;
            break;
        }
        opened.push_back(key);
        created.push_back(disposition == REG_CREATED_NEW_KEY);
    }
    if (written) {
        // The size is in bytes and includes the final NUL: "abc" takes 8.
        const auto bytes = static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t));
        written =
            RegSetValueExW(opened.back(), nullptr, 0, REG_SZ,
                           reinterpret_cast<const BYTE*>(value.c_str()), bytes) == ERROR_SUCCESS;
    }
    // Runs from the deepest key up, since RegDeleteKeyW refuses a key that has subkeys and the
    // parent's handle must still be open for the deletion. Keys that existed before stay.
    for (std::size_t i = opened.size(); i-- > 0;) {
        RegCloseKey(opened[i]);
        if (!written && created[i]) {
            RegDeleteKeyW(i == 0 ? HKEY_CURRENT_USER : opened[i - 1], names[i].c_str());
        }
    }
    return written;
}

void notify_associations_changed() {
    SHChangeNotify(SHCNE_ASSOCCHANGED, SHCNF_IDLIST, nullptr, nullptr);
}

bool set_current_process_app_user_model_id(const std::wstring& id) {
    return SUCCEEDED(SetCurrentProcessExplicitAppUserModelID(id.c_str()));
}

IconMetrics icon_metrics(IconSlot slot) {
    if (slot == IconSlot::Big) {
        return {GetSystemMetrics(SM_CXICON), GetSystemMetrics(SM_CYICON)};
    }
    return {GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON)};
}

std::uintptr_t load_icon_file(const std::wstring& path, IconMetrics size) {
    // Loaded without LR_SHARED, the icon belongs to the caller and must outlive its use by a
    // window; 0 means that loading failed.
    return reinterpret_cast<std::uintptr_t>(
        LoadImageW(nullptr, path.c_str(), IMAGE_ICON, size.width, size.height, LR_LOADFROMFILE));
}

void send_window_icon(std::uintptr_t window, IconSlot slot, std::uintptr_t icon) {
    SendMessageW(reinterpret_cast<HWND>(window), WM_SETICON,
                 slot == IconSlot::Big ? ICON_BIG : ICON_SMALL, static_cast<LPARAM>(icon));
}

}  // namespace orvs::win32
