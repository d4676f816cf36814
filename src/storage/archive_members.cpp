/*
 * Judges the members of an archive by their names alone, without touching the archive itself. Both
 * checks walk the stored names and throw StorageError at the first bad one, quoting it as stored.
 * check_archive_members compares normalised names, so refuse_unsafe_member_names has to see the
 * stored names first.
 */
#include "storage/archive_members.hpp"

#include <algorithm>

#include "storage/paths.hpp"

namespace orvs {

namespace {

bool is_flat_member_under(const std::string& name, std::string_view prefix,
                          std::string_view suffix) {
    if (!name.starts_with(prefix) || !name.ends_with(suffix)) {
        return false;
    }
    // Searching from the end of the prefix skips the prefix's own slashes:
    // "library/blocks/a.oblib" passes, while "library/blocks/a/b.oblib" has one more at index 16
    // and fails.
    return name.find('/', prefix.size()) == std::string::npos;
}

}  // namespace

std::string normalize_zip_entry(const std::string& name) {
    std::string text = name;
    std::replace(text.begin(), text.end(), '\\', '/');
    const auto first = text.find_first_not_of('/');
    if (first == std::string::npos) {
        return {};
    }
    // A stored "\a\b/" is "/a/b/" by now: first is 1 and the last character that is no slash is at
    // 3, so "a/b" remains.
    return text.substr(first, text.find_last_not_of('/') - first + 1);
}

std::string normalize_morv_zip_entry(const std::string& name) { return normalize_zip_entry(name); }

bool is_library_zip_entry(const std::string& name) {
    const std::string text = normalize_zip_entry(name);
    return text == LIBRARY_INDEX_JSON ||
           is_flat_member_under(text, LIBRARY_BLOCKS_PREFIX, ".oblib") ||
           is_flat_member_under(text, LIBRARY_MODULES_PREFIX, ".morv");
}

void check_archive_members(const std::vector<std::string>& names, ArchiveKind kind) {
    const bool morv = kind == ArchiveKind::Morv;
    const std::string label = morv ? ".morv" : ".lorv";
    for (const std::string& stored : names) {
        // The stored spelling is tested because normalising removes the trailing "/" that marks a
        // folder entry.
        if (stored.ends_with('/')) {
            continue;
        }
        const std::string name = normalize_zip_entry(stored);
        // Library members contain slashes, so they have to pass before the root-only test below.
        if (name.empty() || is_library_zip_entry(name)) {
            continue;
        }
        if (name.find('/') != std::string::npos) {
            throw StorageError("Вложения только в корне архива " + label + ": " + stored,
                               "Only members at the root of a " + label + " archive: " + stored);
        }
        const auto& roots = morv ? ALLOWED_MORV_ZIP_MEMBERS : ALLOWED_ZIP_MEMBERS;
        if (std::find(roots.begin(), roots.end(), name) == roots.end()) {
            throw StorageError("Неизвестный элемент архива " + label + ": " + stored,
                               "Unknown member of a " + label + " archive: " + stored);
        }
    }
}

// Rooted names and names that climb out of the archive are refused before the member check,
// which would otherwise strip a leading "/" and take the member for a root one.
void refuse_unsafe_member_names(const std::vector<std::string>& names, const std::string& suffix) {
    for (const std::string& stored : names) {
        std::string name = stored;
        for (char& c : name) {
            if (c == '\\') c = '/';
        }
        const bool rooted = !name.empty() && name.front() == '/';
        const bool drive = name.size() > 1 && name[1] == ':';
        bool climbs = false;
        // Whole segments are compared: "a/.." gives "a" and then "..", which climbs, while "a..b"
        // is one harmless segment. After the last segment start lies past the size, which ends the
        // loop.
        for (std::size_t start = 0; start <= name.size();) {
            const std::size_t end = std::min(name.find('/', start), name.size());
            climbs = climbs || name.compare(start, end - start, "..") == 0;
            start = end + 1;
        }
        if (rooted || drive || climbs) {
            throw StorageError("Недопустимое имя элемента архива " + suffix + ": " + stored,
                               "Invalid member name in a " + suffix + " archive: " + stored);
        }
    }
}

}  // namespace orvs
