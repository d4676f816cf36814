#pragma once

// What project and library files may hold. Readers refuse more than this and writers refuse to
// write more, so that every file written can be read again. The engine package keeps the same
// table in orvs_app/models/limits.py.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace orvs::limits {

// Largest member of an archive, and largest plain project file.
inline constexpr std::uint64_t MEMBER_MAX_BYTES = 64ull * 1024 * 1024;
// Largest .oblib library file.
inline constexpr std::uint64_t OBLIB_MAX_BYTES = 4ull * 1024 * 1024;
// Deepest nesting of containers in one field (params, meta, a port map), the field's own object
// counting as one level.
inline constexpr std::size_t FIELD_MAX_DEPTH = 200;
// Records of one project.
inline constexpr std::size_t MAX_NODES = 50'000;
inline constexpr std::size_t MAX_LINKS = 50'000;
inline constexpr std::size_t MAX_ANNOTATIONS = 50'000;
inline constexpr std::size_t MAX_META_KEYS = 50'000;
// Entries of one embedded library index.
inline constexpr std::size_t MAX_BUNDLE_ENTRIES = 16'000;
// Names and values of one JSON document, every value (containers included) and every member name
// counting one: a few bytes of text can hold countless tiny values, each of which takes up to
// about 100 bytes once parsed.
inline constexpr std::size_t JSON_MAX_VALUES = 4'000'000;
// The same inside a project's meta, which holds the canvas annotations (about 15 each).
inline constexpr std::size_t META_MAX_VALUES = 1'000'000;
// The same for an embedded library index.
inline constexpr std::size_t INDEX_MAX_VALUES = 16 * MAX_BUNDLE_ENTRIES;
// Largest module archive (.morv), and largest member inside one.
inline constexpr std::uint64_t MORV_MAX_BYTES = 8ull * 1024 * 1024;

// The meta key holding the canvas annotations.
inline constexpr std::string_view ANNOTATIONS_META_KEY = "canvas_annotations_v1";

}  // namespace orvs::limits
