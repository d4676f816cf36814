#pragma once

// The members of project and module archives: their names and the rules a member list must keep.

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace orvs {

inline constexpr std::string_view ZIP_PROJECT_JSON = "project.json";
inline constexpr std::string_view ZIP_MANIFEST_JSON = "manifest.json";
inline constexpr std::string_view ZIP_RUNTIME_DB_JSON = "orvs_runtime_db.json";
inline constexpr std::string_view LIBRARY_INDEX_JSON = "library/index.json";
inline constexpr std::string_view LIBRARY_BLOCKS_PREFIX = "library/blocks/";
inline constexpr std::string_view LIBRARY_MODULES_PREFIX = "library/modules/";
inline constexpr std::array<std::string_view, 3> ALLOWED_ZIP_MEMBERS{
    ZIP_PROJECT_JSON, ZIP_RUNTIME_DB_JSON, ZIP_MANIFEST_JSON};
inline constexpr std::string_view ZIP_FACADE_JSON = "facade.json";
inline constexpr std::array<std::string_view, 3> ALLOWED_MORV_ZIP_MEMBERS{
    "project.json", "facade.json", "manifest.json"};

enum class ArchiveKind { Lorv, Morv };

// Backslashes turned into "/", leading and trailing "/" removed.
std::string normalize_zip_entry(const std::string& name);
std::string normalize_morv_zip_entry(const std::string& name);
// "library/index.json", "library/blocks/<x>.oblib" or "library/modules/<x>.morv" (no deeper "/").
bool is_library_zip_entry(const std::string& name);
// Fails with the archive kind's message on a nested or unknown member; folder entries and
// library members pass.
void check_archive_members(const std::vector<std::string>& names, ArchiveKind kind);

// Refuses member names that are rooted ("/x", "C:x") or climb with "..", which the member check
// would otherwise strip or pass; `suffix` is ".lorv" or ".morv" for the message.
void refuse_unsafe_member_names(const std::vector<std::string>& names, const std::string& suffix);

}  // namespace orvs
