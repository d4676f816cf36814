// Runs the Windows shell calls and the registration refresh over the real registry for
// win32_shell_test.py: one command given as arguments, or with "serve" one command a line of the
// standard input; each command but refresh runs for each group of its arguments.
// Every text argument is UTF-16LE in hexadecimal, so that no code page stands between the test
// and the program; texts come back the same way.
//
//   refresh EXE ICON (EXT PROGID NAME)...  the refresh of each type, through a counting registry
//   read SUBKEY / write SUBKEY VALUE        the registry calls themselves
//   stale VALUE                             the stale-icon rule with the file test of Windows
//   app-id ID                               the process's application user model identifier
//   icons PATH                              both icons of a new window from an icon file
//   fixture-value SUBKEY TYPE BYTES         a default value of any type and bytes (BYTES in hex)
//   fixture-volatile SUBKEY                 a volatile key, below which only volatile keys fit
//   fixture-lock SUBKEY                     a key that everyone may only read

#include <windows.h>
// After windows.h, which they build on.
#include <sddl.h>

#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "app/file_type_registration.hpp"
#include "app/win32_shell_calls.hpp"

namespace {

using orvs::win32::IconSlot;

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::vector<unsigned char> bytes_of(const char* hex) {
    std::vector<unsigned char> bytes;
    for (const char* p = hex; p[0] != '\0' && p[1] != '\0'; p += 2) {
        bytes.push_back(static_cast<unsigned char>(hex_digit(p[0]) * 16 + hex_digit(p[1])));
    }
    return bytes;
}

std::wstring text_of(const char* hex) {
    const std::vector<unsigned char> bytes = bytes_of(hex);
    std::wstring text;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        text.push_back(static_cast<wchar_t>(bytes[i] | (bytes[i + 1] << 8)));
    }
    return text;
}

std::string hex_of(const std::wstring& text) {
    std::string hex;
    char pair[3];
    for (const wchar_t c : text) {
        for (const unsigned value : {unsigned(c) & 0xFF, (unsigned(c) >> 8) & 0xFF}) {
            std::snprintf(pair, sizeof pair, "%02x", value);
            hex += pair;
        }
    }
    return hex;
}

bool is_file(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The real registry, with every write and notification counted.
class CountingRegistry : public orvs::UserRegistry {
public:
    int writes = 0;
    int failed_writes = 0;
    int notifies = 0;

    std::optional<std::wstring> read_user_default_value(const std::wstring& subkey) override {
        return orvs::win32::read_user_default_value(subkey);
    }
    bool write_user_default_value(const std::wstring& subkey, const std::wstring& value) override {
        ++writes;
        const bool written = orvs::win32::write_user_default_value(subkey, value);
        if (!written) ++failed_writes;
        return written;
    }
    void notify_associations_changed() override {
        ++notifies;
        orvs::win32::notify_associations_changed();
    }
};

int refresh(int argc, char** argv) {
    if (argc < 5 || (argc - 2) % 3 != 0) return 2;
    CountingRegistry registry;
    const std::wstring exe = text_of(argv[0]);
    const std::wstring icon = text_of(argv[1]);
    for (int i = 2; i + 2 < argc; i += 3) {
        orvs::_ensure_extension_association(
            registry, is_file, {text_of(argv[i]), text_of(argv[i + 1]), text_of(argv[i + 2])}, exe,
            icon);
    }
    std::printf("writes=%d failed_writes=%d notifies=%d\n", registry.writes, registry.failed_writes,
                registry.notifies);
    return 0;
}

LSTATUS create_key(const std::wstring& subkey, DWORD options, HKEY* key) {
    return RegCreateKeyExW(HKEY_CURRENT_USER, subkey.c_str(), 0, nullptr, options, KEY_ALL_ACCESS,
                           nullptr, key, nullptr);
}

int fixture_value(const std::wstring& subkey, DWORD type, const std::vector<unsigned char>& data) {
    HKEY key = nullptr;
    if (create_key(subkey, REG_OPTION_NON_VOLATILE, &key) != ERROR_SUCCESS) return 1;
    const LSTATUS status =
        RegSetValueExW(key, nullptr, 0, type, data.data(), static_cast<DWORD>(data.size()));
    RegCloseKey(key);
    return status == ERROR_SUCCESS ? 0 : 1;
}

int fixture_key(const std::wstring& subkey, bool volatile_key, bool read_only) {
    HKEY key = nullptr;
    if (create_key(subkey, volatile_key ? REG_OPTION_VOLATILE : REG_OPTION_NON_VOLATILE, &key) !=
        ERROR_SUCCESS) {
        return 1;
    }
    LSTATUS status = ERROR_SUCCESS;
    if (read_only) {
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
                L"D:P(A;;KR;;;WD)", SDDL_REVISION_1, &descriptor, nullptr)) {
            status = ERROR_INVALID_PARAMETER;
        } else {
            status = RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, descriptor);
            LocalFree(descriptor);
        }
    }
    RegCloseKey(key);
    return status == ERROR_SUCCESS ? 0 : 1;
}

LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM w, LPARAM l) {
    return DefWindowProcW(window, message, w, l);
}

std::string size_text(HICON icon) {
    ICONINFO info{};
    if (icon == nullptr || !GetIconInfo(icon, &info)) return "none";
    BITMAP bitmap{};
    GetObjectW(info.hbmColor != nullptr ? info.hbmColor : info.hbmMask, sizeof bitmap, &bitmap);
    // A mask-only bitmap holds the AND and XOR masks one above the other.
    const LONG height = info.hbmColor != nullptr ? bitmap.bmHeight : bitmap.bmHeight / 2;
    if (info.hbmColor != nullptr) DeleteObject(info.hbmColor);
    if (info.hbmMask != nullptr) DeleteObject(info.hbmMask);
    return std::to_string(bitmap.bmWidth) + "x" + std::to_string(height);
}

// Sets both icons of a new window from the file as the start does and reads them back.
int icons(const std::wstring& path) {
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = window_procedure;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = L"OrvsIconTest";
    static const bool registered = RegisterClassW(&window_class) != 0;
    if (!registered) return 1;
    HWND window = CreateWindowExW(0, window_class.lpszClassName, L"ORVS", WS_OVERLAPPEDWINDOW, 0, 0,
                                  200, 100, nullptr, nullptr, window_class.hInstance, nullptr);
    if (window == nullptr) return 1;
    const auto handle = reinterpret_cast<std::uintptr_t>(window);
    for (const IconSlot slot : {IconSlot::Big, IconSlot::Small}) {
        const char* name = slot == IconSlot::Big ? "big" : "small";
        const orvs::win32::IconMetrics metrics = orvs::win32::icon_metrics(slot);
        const std::uintptr_t icon = orvs::win32::load_icon_file(path, metrics);
        if (icon != 0) orvs::win32::send_window_icon(handle, slot, icon);
        const auto got = static_cast<std::uintptr_t>(
            SendMessageW(window, WM_GETICON, slot == IconSlot::Big ? ICON_BIG : ICON_SMALL, 0));
        std::printf("slot=%s metrics=%dx%d loaded=%d window_icon=%s size=%s\n", name, metrics.width,
                    metrics.height, icon != 0 ? 1 : 0,
                    got == 0 ? "none" : (got == icon ? "loaded" : "other"),
                    size_text(reinterpret_cast<HICON>(got)).c_str());
    }
    DestroyWindow(window);
    return 0;
}

int run_command(int argc, char** argv) {
    if (argc < 2) return 2;
    const std::string command = argv[1];
    if (command == "refresh") return refresh(argc - 2, argv + 2);
    // The other commands take their arguments in groups of a fixed size, one result line each.
    const std::vector<char*> args(argv + 2, argv + argc);
    const auto groups = [&](std::size_t size, auto&& run) {
        if (size == 0 || args.size() % size != 0) return 2;
        for (std::size_t i = 0; i < args.size(); i += size) {
            if (run(&args[i]) != 0) return 1;
        }
        return 0;
    };
    if (command == "read") {
        return groups(1, [](char* const* group) {
            const auto value = orvs::win32::read_user_default_value(text_of(group[0]));
            std::printf(value ? "value=%s\n" : "absent=1\n", value ? hex_of(*value).c_str() : "");
            return 0;
        });
    }
    if (command == "write") {
        return groups(2, [](char* const* group) {
            const bool written =
                orvs::win32::write_user_default_value(text_of(group[0]), text_of(group[1]));
            std::printf("written=%d\n", written ? 1 : 0);
            return 0;
        });
    }
    if (command == "stale") {
        return groups(1, [](char* const* group) {
            const bool stale = orvs::_icon_spec_is_stale(text_of(group[0]), is_file);
            std::printf("stale=%d\n", stale ? 1 : 0);
            return 0;
        });
    }
    if (command == "app-id") {
        return groups(1, [](char* const* group) {
            const bool set = orvs::win32::set_current_process_app_user_model_id(text_of(group[0]));
            std::printf("set=%d\n", set ? 1 : 0);
            return 0;
        });
    }
    if (command == "icons") {
        // The application is aware of the display's resolution, and so are its metrics here.
        SetProcessDPIAware();
        return groups(1, [](char* const* group) { return icons(text_of(group[0])); });
    }
    if (command == "fixture-value") {
        return groups(3, [](char* const* group) {
            return fixture_value(text_of(group[0]), static_cast<DWORD>(std::stoul(group[1])),
                                 bytes_of(group[2]));
        });
    }
    if (command == "fixture-volatile") {
        return groups(
            1, [](char* const* group) { return fixture_key(text_of(group[0]), true, false); });
    }
    if (command == "fixture-lock") {
        return groups(
            1, [](char* const* group) { return fixture_key(text_of(group[0]), false, true); });
    }
    return 2;
}

// Runs one command a line from the standard input, each answered by its lines and "done=STATUS".
int serve() {
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::vector<std::string> command{"driver"};
        for (std::string word; words >> word;) command.push_back(word);
        std::vector<char*> argv;
        for (std::string& word : command) argv.push_back(word.data());
        const int status = run_command(static_cast<int>(argv.size()), argv.data());
        std::printf("done=%d\n", status);
        std::fflush(stdout);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "serve") return serve();
    return run_command(argc, argv);
}
