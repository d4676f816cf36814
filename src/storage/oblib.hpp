#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "storage/folder_index.hpp"
#include "storage/paths.hpp"

namespace orvs {

using Json = nlohmann::ordered_json;
// Entry name to template, in reading order (a later entry of a known name keeps its place).
using TemplateMap = Json::object_t;

inline constexpr int OBL_VERSION = 1;
inline constexpr const char* OBLIB_SUFFIX = ".oblib";

// File-name stem for a display name: ASCII letters, digits, ".", "_" and "-" kept, everything
// else "_", "." and "_" stripped from the ends, "_" runs collapsed, at most 120 characters.
std::string filename_slug(const std::string& display_name);

// A file stem for a new file: the slug, a suffix on reserved device names, and "_2", "_3", ...
// while the stem plus suffix is among `taken` (compared without regard to case; pass the
// names lower-cased).
std::string unique_slug_stem(const std::string& display_name, const std::string& suffix,
                             const std::set<std::string>& taken_lower_names);

// The JSON text the program writes: two-space indentation, non-ASCII kept, key order kept.
std::string json_file_text(const Json& value);
// The same with the platform's line breaks (library files and plain project files).
std::string json_file_text_platform(const Json& value);
// Creates the folder a file goes to, with its parents.
void make_parent_folders(const std::string& path);
// Writes bytes through a temporary file in the target's folder (created with its parents) and
// renames it over the target; on failure the previous file stays as it was.
void write_file_atomic(const std::string& path, const std::string& bytes);
// Reads a whole file; fails with the operating system's error.
std::string read_file_bytes(const std::string& path);
// Copies a regular file over the target through a temporary file in the target's folder, which
// gets the source's permissions and modification time and is then renamed over the target. On
// failure the target stays as it was and the temporary file is gone.
void copy_file_atomic(const std::string& source, const std::string& target);

// (display name, template) of one .oblib file; fails when the file cannot be read, is not UTF-8
// or is not JSON.
std::pair<std::string, Json> read_oblib_file(const std::string& path);
// Whether a parsed .oblib document holds a field nested deeper than a node's field may be.
bool oblib_nested_too_deeply(const Json& data);
// The name under which the library lists the entry of one file: the name read, or for an entry
// with a template and a blank name the file stem with "_" turned into spaces, trimmed.
std::string oblib_listed_name(const std::string& path, const std::string& name, const Json& templ);

// The .oblib files of one kind's read folders as they are now, from the folder indexes: every
// readable file in reading order, and per trimmed listed name the file whose template loading
// keeps (the last one read that holds a template).
struct OblibEntries {
    std::vector<std::shared_ptr<const FolderView>> folders;
    // Listed names of the loaded entries, in order of first sight.
    std::vector<std::string> names;
    std::unordered_map<std::string, const IndexedFile*> loaded;

    const IndexedFile* loaded_entry(const std::string& name) const;
};
std::shared_ptr<const OblibEntries> oblib_entries(BlockLibKind kind);
// The .oblib files as the folder indexes read them.
extern const IndexedFileKind OBLIB_FILES;

TemplateMap load_oblib_subdir(BlockLibKind kind);
std::string write_oblib(BlockLibKind kind, const std::string& display_name, const Json& templ);
std::optional<std::string> find_oblib_path(BlockLibKind kind, const std::string& display_name);
bool delete_oblib_by_display_name(BlockLibKind kind, const std::string& display_name);

// Every "*.oblib" (or other suffix) file directly in a folder, sorted by path.
std::vector<std::string> sorted_files_with_suffix(const std::string& dir,
                                                  const std::string& suffix);

}  // namespace orvs
