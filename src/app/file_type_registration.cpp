/*
 * Decides whether a file type's registration is already right and rewrites it when it is not. The
 * refresh builds its key paths, reads three current values through the registry interface and
 * compares them with the wanted ones. Only a full match whose icon also passes the stale rule ends
 * without a write or a notification.
 */
#include "app/file_type_registration.hpp"

#include <algorithm>

namespace orvs {
namespace {

std::wstring classes_key(const std::wstring& name) { return L"Software\\Classes\\" + name; }

bool is_blank(wchar_t c) { return c == L' ' || (c >= L'\t' && c <= L'\r'); }

std::wstring strip(std::wstring text, bool (*strip_char)(wchar_t)) {
    const auto first = std::find_if_not(text.begin(), text.end(), strip_char);
    const auto last = std::find_if_not(text.rbegin(), text.rend(), strip_char).base();
    // For text made only of stripped characters, first is the end and last the beginning, so the
    // comparison gives an empty string instead of a reversed range.
    return first < last ? std::wstring(first, last) : std::wstring();
}

wchar_t ascii_upper(wchar_t c) { return c >= L'a' && c <= L'z' ? c - L'a' + L'A' : c; }

// Only the letters of the text are folded, so upper_part must come in upper case.
bool contains_ascii_case_insensitive(const std::wstring& text, const std::wstring& upper_part) {
    const auto found = std::search(text.begin(), text.end(), upper_part.begin(), upper_part.end(),
                                   [](wchar_t a, wchar_t b) { return ascii_upper(a) == b; });
    return found != text.end();
}

}  // namespace

bool _icon_spec_is_stale(const std::wstring& value, const FileTest& is_file) {
    if (value.empty()) return true;
    // Without a comma, find gives npos and substr keeps the whole value. Blanks go before quotes,
    // so ` "C:\a b.ico" ,0` becomes `C:\a b.ico`.
    std::wstring path = strip(value.substr(0, value.find(L',')), is_blank);
    path = strip(path, [](wchar_t c) { return c == L'"'; });
    if (path.empty()) return true;
    // Left by older one-file builds: their unpack folder is gone once the process ends.
    if (contains_ascii_case_insensitive(path, L"_MEI")) return true;
    return !is_file(path);
}

void _ensure_extension_association(UserRegistry& registry, const FileTest& is_file,
                                   const FileTypeNames& type, const std::wstring& executable,
                                   const std::wstring& wanted_icon) {
    // The quotes keep paths with spaces in one piece, both the program's and the one the shell
    // puts in place of %1.
    const std::wstring wanted_command = L"\"" + executable + L"\" \"%1\"";
    const std::wstring extension_key = classes_key(type.extension);
    const std::wstring progid_key = classes_key(type.progid);
    const std::wstring icon_key = progid_key + L"\\DefaultIcon";
    const std::wstring command_key = progid_key + L"\\shell\\open\\command";
    const auto command = registry.read_user_default_value(command_key);
    const auto registered = registry.read_user_default_value(extension_key);
    const auto icon = registry.read_user_default_value(icon_key);
    // A value that could not be read is an empty optional and equals no string, so icon is
    // dereferenced only when it holds one.
    if (command == wanted_command && registered == type.progid && icon == wanted_icon &&
        !_icon_spec_is_stale(*icon, is_file)) {
        return;
    }
    registry.write_user_default_value(extension_key, type.progid);
    registry.write_user_default_value(progid_key, type.friendly_name);
    registry.write_user_default_value(icon_key, wanted_icon);
    registry.write_user_default_value(command_key, wanted_command);
    registry.notify_associations_changed();
}

}  // namespace orvs
