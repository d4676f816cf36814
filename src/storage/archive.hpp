#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "models/file_limits.hpp"
#include "storage/archive_members.hpp"
#include "storage/paths.hpp"

namespace orvs {

// Largest member a reader takes out of an archive; a larger one makes the read fail.
inline constexpr std::uint64_t ARCHIVE_MEMBER_MAX_BYTES = limits::MEMBER_MAX_BYTES;

// A member that unpacks to more bytes than its reader takes.
class ArchiveMemberTooLarge : public StorageError {
public:
    using StorageError::StorageError;
};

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
    // The bytes of a member; fails when it is missing, damaged or larger than max_bytes (then
    // with ArchiveMemberTooLarge).
    std::string read_member(const std::string& name,
                            std::uint64_t max_bytes = ARCHIVE_MEMBER_MAX_BYTES) const;

    // When a member was last changed as the archive records it, in milliseconds since the
    // epoch: exact where the archive carries NTFS times (this program writes them), else the
    // ZIP time, which is local time to two seconds. Nothing when the archive holds no time.
    struct MemberTime {
        std::int64_t msecs_since_epoch = 0;
        bool exact = false;
    };
    std::optional<MemberTime> member_time(const std::string& name) const;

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
// takes (`member_max_bytes`) fails with WriteLimitError before anything is written, an archive
// larger than `archive_max_bytes` before it replaces the target.
void write_zip_archive(const std::string& path, const std::vector<ZipMemberData>& members,
                       std::uint64_t member_max_bytes = ARCHIVE_MEMBER_MAX_BYTES,
                       std::uint64_t archive_max_bytes = UINT64_MAX);

}  // namespace orvs
