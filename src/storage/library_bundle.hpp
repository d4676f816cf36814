#pragma once

// The embedded library of project and module archives: the Custom entries and stored modules a
// project uses, their index "library/index.json", the member payloads, the pending key kept in
// a loaded project's meta, the comparison and sync with the local library and the open report.

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/language.hpp"
#include "models/project.hpp"
#include "storage/archive.hpp"
#include "storage/lorv_format.hpp"

namespace orvs {

class ModuleStore;

inline constexpr const char* PENDING_LIBRARY_SYNC_META_KEY = "_orvs_pending_library_sync";

inline constexpr const char* LIBRARY_ENTRY_KIND_BLOCK = "block";
inline constexpr const char* LIBRARY_ENTRY_KIND_MODULE = "module";

// How an embedded entry stands against the local library: no local file of its name, a local
// file with the same digest, or one with another digest.
enum class LocalCompareStatus { MISSING, IDENTICAL, DIFFERENT };

// What a sync does with one embedded entry.
enum class SyncAction { IMPORT, REPLACE, KEEP_LOCAL, SKIP };

// "missing", "identical", "different".
std::string_view local_compare_status_value(LocalCompareStatus status);
// "import", "replace", "keep_local", "skip".
std::string_view sync_action_value(SyncAction action);
// The action of one of those texts (as the sync dialog stores them), nothing for any other.
std::optional<SyncAction> sync_action_from_value(std::string_view value);

class LibraryBundleError : public BilingualError {
public:
    using BilingualError::BilingualError;
};

// One embedded file of the index (layout and reading rules of "library/index.json").
using LibraryBundleEntry = LibraryIndexEntry;

struct ProjectLibraryBundle {
    std::vector<LibraryBundleEntry> entries;
    // The bytes each digest was computed from, by member path; filled when the index is built
    // from the local library, empty for an index read back from an archive. Not part of the
    // index and not compared.
    std::map<std::string, std::string> file_bytes;

    // The index object "library/index.json".
    Json to_dict() const;
    // Fails with LibraryBundleError when the trimmed "format" differs.
    static ProjectLibraryBundle from_dict(const Json& data);
    bool operator==(const ProjectLibraryBundle& other) const { return entries == other.entries; }
};

struct LibrarySyncApplyResult {
    std::vector<std::string> imported;
    std::vector<std::string> replaced;
    std::vector<std::string> kept_local;
    std::vector<std::string> unchanged;
    std::vector<std::string> errors;
    bool operator==(const LibrarySyncApplyResult&) const = default;
};

struct LibraryDependencyIssue {
    std::string name;
    std::string kind;
    std::string code;

    std::string message(Language language = Language::RU) const;
    bool operator==(const LibraryDependencyIssue&) const = default;
};

struct LibraryOpenReport {
    int imported_blocks = 0;
    int imported_modules = 0;
    int replaced_blocks = 0;
    int replaced_modules = 0;
    int unchanged = 0;
    int kept_local = 0;
    std::vector<std::string> sync_errors;
    std::vector<LibraryDependencyIssue> unresolved;
    std::vector<LibraryDependencyIssue> not_in_bundle;
    bool operator==(const LibraryOpenReport&) const = default;
};

// Name and count, in order of first sight.
using LibraryUseCounts = std::vector<std::pair<std::string, long long>>;

std::pair<LibraryUseCounts, LibraryUseCounts> collect_project_library_dependencies(
    const Project& project, const ModuleStore& store);

// Reads each embedded file once; the digest and the payload come from the same bytes.
ProjectLibraryBundle build_project_library_bundle(const Project& project, const ModuleStore& store);

// The index member first, then the library files of the index that were read when it was built.
std::vector<ZipMemberData> bundle_zip_payloads(const ProjectLibraryBundle& bundle);

// The archive's index, or nothing for a missing, unreadable or foreign index. An index refused
// for its size (more names and values than limits::INDEX_MAX_VALUES, more entries than
// limits::MAX_BUNDLE_ENTRIES) is nothing too, with the reason in `refusal` when given.
std::optional<ProjectLibraryBundle> read_bundle_from_zip(const ZipReader& archive,
                                                         std::string* refusal = nullptr,
                                                         Language language = Language::RU);

Project strip_transient_library_meta(const Project& project);
// The same on a project that is handed over: nothing is copied.
Project strip_transient_library_meta(Project&& project);
Project attach_pending_library_sync(const Project& project,
                                    const std::optional<ProjectLibraryBundle>& bundle);
Project attach_pending_library_sync(Project&& project,
                                    const std::optional<ProjectLibraryBundle>& bundle);
std::optional<ProjectLibraryBundle> pending_library_bundle(const Project& project);
Project clear_pending_library_sync(const Project& project);

std::string sha256_hex(std::string_view bytes);

// The digest of the local file that loading uses for the entry: for a block the Custom `.oblib`
// file whose template the library loads under that name, for a module the store's archive.
std::optional<std::string> local_file_sha256_for_entry(const LibraryBundleEntry& entry,
                                                       const ModuleStore& store);
LocalCompareStatus compare_entry_with_local(const LibraryBundleEntry& entry,
                                            const ModuleStore& store);
// The number of entries of each status, every status present.
std::map<LocalCompareStatus, int> summarize_bundle_vs_local(const ProjectLibraryBundle& bundle,
                                                            const ModuleStore& store);
std::vector<LibraryBundleEntry> conflict_entries(const ProjectLibraryBundle& bundle,
                                                 const ModuleStore& store);

// The entry's member read from the archive.
std::string read_bundle_entry_bytes(const std::string& archive_path,
                                    const LibraryBundleEntry& entry);

std::string write_oblib_bytes_to_custom(const LibraryBundleEntry& entry, const std::string& bytes);
// The folder new module archives go to: the store's own folder when it is the file store.
std::string module_store_write_dir(const ModuleStore& store);

std::string write_morv_bytes_to_custom(const LibraryBundleEntry& entry, const std::string& bytes,
                                       const ModuleStore& store);

// Identical entries stay, missing ones are imported, differing ones are replaced only when
// their choice is REPLACE (any other choice, or none, keeps the local file). The error lines
// are in `language`.
LibrarySyncApplyResult apply_library_bundle_sync(const std::string& archive_path,
                                                 const ProjectLibraryBundle& bundle,
                                                 const std::map<std::string, SyncAction>& choices,
                                                 const ModuleStore& store,
                                                 Language language = Language::RU);

std::vector<LibraryDependencyIssue> dependencies_missing_from_bundle(
    const Project& project, const ProjectLibraryBundle& bundle, const ModuleStore& store);
std::vector<LibraryDependencyIssue> unresolved_library_dependencies(const Project& project,
                                                                    const ModuleStore& store);

LibraryOpenReport build_library_open_report(const Project& project,
                                            const ProjectLibraryBundle& bundle,
                                            const LibrarySyncApplyResult& result,
                                            const ModuleStore& store);
std::pair<std::string, std::string> format_library_open_report(const LibraryOpenReport& report,
                                                               Language language = Language::RU);
bool should_notify(const LibraryOpenReport& report);
bool has_problems(const LibraryOpenReport& report);

// The index embedded in a module archive, or nothing; fails with the member-check messages.
std::optional<ProjectLibraryBundle> read_morv_embedded_bundle(const std::string& path);

}  // namespace orvs
