/*
 * Converts the library index of an archive to and from JSON and builds the manifest of a project
 * archive. Writing is strict, while reading forgives: text members are normalized, use counts are
 * forced into range, and an entry that lacks something essential is dropped without failing the
 * rest. Only a wrong format marker, or an index that is not an object, rejects the whole index.
 */
#include "storage/lorv_format.hpp"

#include <cmath>
#include <limits>

#include "models/pytext.hpp"
#include "storage/archive_members.hpp"

namespace orvs {

namespace {

// A missing member and a null both read as empty text, so callers test for one case. Other types
// go through py::str instead of being refused.
std::string member_text(const Json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) {
        return {};
    }
    return py::str(*it);
}

// Takes booleans, numbers and numeric text, and turns what it cannot use into 0, so a bad count
// does not cost the entry. Negative results also end as 0.
std::int64_t read_use_count(const Json& entry) {
    const auto it = entry.find("use_count");
    if (it == entry.end()) {
        return 0;
    }
    std::int64_t count = 0;
    if (it->is_boolean()) {
        count = it->get<bool>() ? 1 : 0;
    } else if (it->is_number_integer() || it->is_number_unsigned()) {
        // An unsigned value may exceed the signed range and would turn negative if converted
        // directly; 9223372036854775808 becomes 9223372036854775807.
        count = it->is_number_unsigned() &&
                        it->get<std::uint64_t>() >
                            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                    ? std::numeric_limits<std::int64_t>::max()
                    : it->get<std::int64_t>();
    } else if (it->is_number_float()) {
        const double value = it->get<double>();
        // Converting a double outside the integer range is undefined, so infinities, NaN and
        // magnitudes from 9.0e18 up give 0. Otherwise the fraction is cut: 3.9 counts as 3.
        count = std::isfinite(value) && std::fabs(value) < 9.0e18 ? static_cast<std::int64_t>(value)
                                                                  : 0;
    } else if (it->is_string()) {
        std::string text = py::strip(it->get<std::string>());
        bool negative = false;
        if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
            negative = text[0] == '-';
            text.erase(0, 1);
        }
        // Eighteen digits always fit in 64 signed bits, so the conversion below cannot overflow.
        // "+42" gives 42, while "-5" gives -5 and is raised to 0 at the end.
        if (!py::is_ascii_digits(text) || text.size() > 18) {
            return 0;
        }
        count = std::stoll(text) * (negative ? -1 : 1);
    }
    return count < 0 ? 0 : count;
}

}  // namespace

Json library_index_to_json(const std::vector<LibraryIndexEntry>& entries) {
    Json index = Json::object();
    index["format"] = LIBRARY_MANIFEST_FORMAT;
    index["version"] = LIBRARY_MANIFEST_VERSION;
    index["entries"] = Json::array();
    for (const LibraryIndexEntry& entry : entries) {
        Json item = Json::object();
        item["name"] = entry.name;
        item["kind"] = entry.kind;
        item["path"] = entry.path;
        item["sha256"] = entry.sha256;
        item["use_count"] = entry.use_count < 0 ? 0 : entry.use_count;
        index["entries"].push_back(std::move(item));
    }
    return index;
}

std::optional<std::vector<LibraryIndexEntry>> library_index_from_json(const Json& index) {
    if (!index.is_object() || py::strip(member_text(index, "format")) != LIBRARY_MANIFEST_FORMAT) {
        return std::nullopt;
    }
    std::vector<LibraryIndexEntry> entries;
    const auto list = index.find("entries");
    // The right format without a usable list gives an empty vector, which callers can tell apart
    // from the nullopt of a foreign format.
    if (list == index.end() || !list->is_array()) {
        return entries;
    }
    for (const Json& item : *list) {
        if (!item.is_object()) {
            continue;
        }
        LibraryIndexEntry entry;
        entry.name = py::strip(member_text(item, "name"));
        entry.kind = py::lower(py::strip(member_text(item, "kind")));
        entry.path = normalize_zip_entry(member_text(item, "path"));
        entry.sha256 = py::lower(py::strip(member_text(item, "sha256")));
        // Tested after trimming and lower-casing, so a kind of " Block " passes as "block".
        if (entry.name.empty() || (entry.kind != "block" && entry.kind != "module") ||
            entry.path.empty() || entry.sha256.empty()) {
            continue;
        }
        entry.use_count = read_use_count(item);
        entries.push_back(std::move(entry));
    }
    return entries;
}

Json lorv_manifest_json(bool has_library) {
    Json manifest = Json::object();
    manifest["format"] = lorv_format::MANIFEST_FORMAT;
    // Without a library the manifest keeps version 1 and has no "library" key; with one it is
    // version 2.
    manifest["version"] = has_library ? MANIFEST_VERSION : MANIFEST_VERSION_LEGACY;
    if (has_library) {
        manifest["library"] = true;
    }
    return manifest;
}

}  // namespace orvs
