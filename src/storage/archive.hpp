#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "models/file_limits.hpp"
#include "storage/archive_members.hpp"

namespace orvs {

// Largest member a reader takes out of an archive; a larger one makes the read fail.
inline constexpr std::uint64_t ARCHIVE_MEMBER_MAX_BYTES = limits::MEMBER_MAX_BYTES;

// Read access to a ZIP archive. Member names are only ever compared, never used as paths.
class ZipReader {
public:
    // Fails with StorageError when the file cannot be opened as a ZIP archive or holds two
    // members whose normalised names are equal.
    explicit ZipReader(const std::string& path);
    ~ZipReader();
    ZipReader(const ZipReader&) = delete;
    ZipReader& operator=(const ZipReader&) = delete;

    // Member names as stored, in archive order.
    const std::vector<std::string>& member_names() const { return names_; }
    // The stored name of the member whose normalised name equals that of `name`.
    std::optional<std::string> find_member(const std::string& name) const;
    bool has_member(const std::string& name) const { return find_member(name).has_value(); }
    // The bytes of a member; fails when it is missing, damaged or larger than max_bytes.
    std::string read_member(const std::string& name,
                            std::uint64_t max_bytes = ARCHIVE_MEMBER_MAX_BYTES) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::string path_;
    std::vector<std::string> names_;
    std::unordered_map<std::string, std::string> by_normalised_;
};

struct ZipMemberData {
    std::string name;
    std::string bytes;
};

// Writes a ZIP archive, every member deflated, in the given order, through a temporary file in
// the target's folder that replaces the target only when complete. A member larger than a reader
// takes fails with WriteLimitError before anything is written.
void write_zip_archive(const std::string& path, const std::vector<ZipMemberData>& members);

}  // namespace orvs
