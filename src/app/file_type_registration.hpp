#pragma once

// The refresh of one file type's per-user registration and the stale-icon rule, over standard
// wide text and without Qt, so that the same code runs over the Windows registry in a program
// built without Qt. Texts are UTF-16 on Windows.

#include <functional>
#include <optional>
#include <string>

namespace orvs {

// The default values under HKEY_CURRENT_USER and the shell's notification that the refresh uses.
class UserRegistry {
public:
    virtual ~UserRegistry() = default;
    // Nothing when the key or the value cannot be read.
    virtual std::optional<std::wstring> read_user_default_value(const std::wstring& subkey) = 0;
    virtual bool write_user_default_value(const std::wstring& subkey,
                                          const std::wstring& value) = 0;
    virtual void notify_associations_changed() = 0;
};

// Whether a path names an existing file (not a folder); a failure counts as no.
using FileTest = std::function<bool(const std::wstring& path)>;

// A registered icon value ("path,0") that no longer names a lasting icon file: empty, no path
// before the first comma (blanks and then double quotes stripped), a path holding "_MEI" in any
// case, or one that names no file.
bool _icon_spec_is_stale(const std::wstring& value, const FileTest& is_file);

struct FileTypeNames {
    std::wstring extension;
    std::wstring progid;
    std::wstring friendly_name;
};

// Leaves the type alone when its open command, extension value and icon value are the wanted
// ones and the icon is not stale; otherwise writes extension, ProgID, DefaultIcon and open
// command under Software\Classes and notifies the shell once. Failed writes are not retried.
void _ensure_extension_association(UserRegistry& registry, const FileTest& is_file,
                                   const FileTypeNames& type, const std::wstring& executable,
                                   const std::wstring& wanted_icon);

}  // namespace orvs
