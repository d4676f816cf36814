#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/archive_members.hpp"

namespace orvs {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view LORV_SUFFIX = ".lorv";

namespace lorv_format {
inline constexpr std::string_view MANIFEST_FORMAT = "orvs-lorv";
}  // namespace lorv_format
inline constexpr int MANIFEST_VERSION = 2;
inline constexpr int MANIFEST_VERSION_LEGACY = 1;

// The embedded library index, "library/index.json" of both archive kinds.
inline constexpr std::string_view LIBRARY_MANIFEST_FORMAT = "orvs-lorv-library";
inline constexpr int LIBRARY_MANIFEST_VERSION = 2;

struct LibraryIndexEntry {
    std::string name;
    std::string kind;  // "block" or "module"
    std::string path;  // member name inside the archive
    std::string sha256;
    std::int64_t use_count = 0;

    bool operator==(const LibraryIndexEntry&) const = default;
};

// {"format", "version", "entries"} in that order.
Json library_index_to_json(const std::vector<LibraryIndexEntry>& entries);
// The entries of an index object; nullopt when it is no object or its format differs. Entries
// that do not read are dropped.
std::optional<std::vector<LibraryIndexEntry>> library_index_from_json(const Json& index);

// The manifest of a project archive: "format", "version" and, with a library, "library": true.
Json lorv_manifest_json(bool has_library);

}  // namespace orvs
