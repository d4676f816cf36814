#pragma once

// Indexes of the library folders. For every file of one kind directly in a folder an index keeps
// the facts that lookups go by (the name a module archive or an .oblib file carries, and the
// template of an .oblib file). A lookup lists the folder and reads again only the files whose
// size, times or identity changed and the files added; removed files leave the index. Writes of
// this program update the index at once (note_library_file_changed). One index per folder and
// kind serves every caller and thread of the process.

#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_map>
#include <vector>

namespace orvs {

using Json = nlohmann::ordered_json;

// One state of a file: a rewrite, a truncation, a change of permissions or a replacement by
// another file changes it.
struct FileStamp {
    std::int64_t size = -1;
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;  // the status change time where the platform has one
    std::uint64_t device = 0;
    std::uint64_t file_id = 0;  // the inode where the platform has one

    bool operator==(const FileStamp&) const = default;
};

struct ListedFile {
    std::string path;
    FileStamp stamp;
};

// The regular files directly in a folder whose names end in `suffix` (case-sensitive except on
// Windows) and do not begin with ".", sorted by path; a folder that cannot be listed has none.
std::vector<ListedFile> list_folder_files(const std::string& folder, const std::string& suffix);

struct IndexedFile {
    std::string path;
    FileStamp stamp;
    bool readable = false;  // a file that cannot be read is skipped by every lookup
    // The name as the store or the library lists it: a module's name (the manifest's or the
    // file's), an entry's listed name (a blank name with a template falls back on the file
    // name).
    std::string name;
    // The template of an .oblib file (empty when the file holds none); null for modules.
    std::shared_ptr<const Json> payload;
};

// A kind of library file: its suffix and how its facts are read. Reading fills `name` and
// `payload` and fails when the file cannot be read as this kind.
struct IndexedFileKind {
    const char* suffix;
    void (*read)(const std::string& path, IndexedFile& file);
};

// One look at a folder: its files in path order and, per trimmed name, the positions of the
// readable files of that name in that order. A view never changes once published.
struct FolderView {
    std::string folder;
    std::vector<IndexedFile> files;
    std::unordered_map<std::string, std::vector<std::size_t>> named;
    // Grows whenever the index publishes a changed view.
    std::uint64_t generation = 0;

    // The readable files whose trimmed name is this (already trimmed) name, in path order.
    std::vector<const IndexedFile*> files_named(const std::string& trimmed_name) const;
    const IndexedFile* first_named(const std::string& trimmed_name) const;
};

class FolderIndex {
public:
    FolderIndex(std::string folder, const IndexedFileKind& kind);

    // The folder as it is now. Inside a lookup batch (blocks/module_store.hpp) the folder is
    // listed once per batch; later lookups of the batch get the latest published view.
    std::shared_ptr<const FolderView> view();
    const IndexedFileKind& kind() const { return kind_; }
    // The latest published view, without looking at the folder.
    std::shared_ptr<const FolderView> published() const;
    // Reads files of the folder again, or drops those that are gone; one new view for all.
    void note_changed(const std::vector<std::string>& paths);

private:
    IndexedFile read_file(const ListedFile& listed) const;
    void publish(std::vector<IndexedFile> files);

    const std::string folder_;
    const IndexedFileKind& kind_;
    std::mutex refresh_mutex_;
    mutable std::mutex view_mutex_;
    std::shared_ptr<const FolderView> view_;
    std::uint64_t listed_batch_ = 0;  // guarded by refresh_mutex_
};

// The process's index of this folder and kind, made at its first use.
std::shared_ptr<FolderIndex> folder_index(const std::string& folder, const IndexedFileKind& kind);

// After this program has written, replaced or removed a library file (.morv or .oblib): the
// index of its folder, when there is one, reads it again at once.
void note_library_file_changed(const std::string& path);
// The same for many files at once: each index publishes one new view, so that noting n files of
// a folder of n costs n, not n squared.
void note_library_files_changed(const std::vector<std::string>& paths);

namespace folder_index_testing {
// Only for tests and benchmarks that compare with the cost of no index: switched off, every
// lookup lists its folders and reads every file again.
void set_enabled(bool enabled);
}  // namespace folder_index_testing

bool folder_indexes_enabled();

}  // namespace orvs
