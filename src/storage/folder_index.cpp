/*
 * Keeps what is known about the files of library folders in views that are replaced whole, so a
 * reader can go on using an old view while a new one is published. A lookup lists the folder,
 * compares stamps with the latest view and reads only what differs; a noted write updates the view
 * without a listing. The registry hands out one index per resolved folder and kind. In an index,
 * refresh_mutex_ is taken first and covers listing and reading, while view_mutex_ guards only the
 * pointer to the view.
 */
#include "storage/folder_index.hpp"

#include <QDir>
#include <QFileInfo>
#include <algorithm>
#include <atomic>
#include <map>
#include <set>

#include "blocks/module_store.hpp"
#include "models/pytext.hpp"
#include "storage/paths.hpp"

#ifndef Q_OS_WIN
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#endif

namespace orvs {

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }
std::string s(const QString& text) { return text.toStdString(); }

std::atomic<bool> g_enabled{true};

// The path of a file of the folder as the program's other file scans spell it.
std::string path_prefix(const std::string& folder) {
    // Joining a dummy name lets QDir decide about the separator: "/lib" and "/lib/" both give
    // "/lib/x", and dropping the last character leaves "/lib/".
    const std::string probe = s(QDir(q(folder)).filePath(QStringLiteral("x")));
    return probe.substr(0, probe.size() - 1);
}

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

#ifndef Q_OS_WIN
std::int64_t nanoseconds(const timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

// A relative name is looked up in folder_fd. Flags 0 follow symbolic links, so a link to a regular
// file counts and carries the stamp of its target.
std::optional<FileStamp> stamp_of(int folder_fd, const char* name) {
    struct stat info {};
    if (::fstatat(folder_fd, name, &info, 0) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return FileStamp{static_cast<std::int64_t>(info.st_size), nanoseconds(info.st_mtim),
                     nanoseconds(info.st_ctim), static_cast<std::uint64_t>(info.st_dev),
                     static_cast<std::uint64_t>(info.st_ino)};
}
#else
std::optional<FileStamp> stamp_of(const QFileInfo& info) {
    if (!info.isFile()) return std::nullopt;
    const auto ms = [](const QDateTime& time) {
        return static_cast<std::int64_t>(time.toMSecsSinceEpoch()) * 1000000;
    };
    // Device and file id stay 0 here, so only the size and the two times, in whole milliseconds,
    // can show a change.
    return FileStamp{info.size(), ms(info.lastModified()), ms(info.metadataChangeTime()), 0, 0};
}
#endif

std::optional<FileStamp> stamp_of_path(const std::string& path) {
#ifndef Q_OS_WIN
    return stamp_of(AT_FDCWD, path.c_str());
#else
    return stamp_of(QFileInfo(q(path)));
#endif
}

// The facts of one file; a file that cannot be read as its kind is kept as unreadable.
IndexedFile read_indexed(const ListedFile& listed, const IndexedFileKind& kind) {
    IndexedFile file;
    file.path = listed.path;
    file.stamp = listed.stamp;
    try {
        kind.read(listed.path, file);
        file.readable = true;
    } catch (const std::exception&) {
        // The reader may have filled in some facts before it failed, so they are thrown away. The
        // stamp stays, which keeps view() from reading the file again until it changes.
        file = IndexedFile{listed.path, listed.stamp};
    }
    return file;
}

// Entries are not removed, so an index lives as long as the process. The keys hold the address of
// the kind, which therefore has to outlive them.
struct Registry {
    std::mutex mutex;
    // By the folder as callers spell it, and by the folder resolved, so that two spellings of
    // one folder share its index.
    std::map<std::pair<std::string, const IndexedFileKind*>, std::shared_ptr<FolderIndex>>
        by_spelling;
    std::map<std::pair<std::string, const IndexedFileKind*>, std::shared_ptr<FolderIndex>>
        by_folder;
};

Registry& registry() {
    static Registry instance;
    return instance;
}

}  // namespace

std::vector<ListedFile> list_folder_files(const std::string& folder, const std::string& suffix) {
    std::vector<ListedFile> files;
    const std::string prefix = path_prefix(folder);
#ifndef Q_OS_WIN
    DIR* dir = ::opendir(folder.c_str());
    // An empty listing makes view() drop every file the index knew, as happens when the folder has
    // been removed.
    if (dir == nullptr) return files;
    const int fd = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        const char* name = entry->d_name;
        if (name[0] == '.' || !ends_with(name, suffix)) continue;
        if (const std::optional<FileStamp> stamp = stamp_of(fd, name)) {
            files.push_back({prefix + name, *stamp});
        }
    }
    ::closedir(dir);
#else
    const QFileInfoList entries =
        QDir(q(folder)).entryInfoList({QStringLiteral("*") + q(suffix)}, QDir::Files);
    for (const QFileInfo& info : entries) {
        if (const std::optional<FileStamp> stamp = stamp_of(info)) {
            files.push_back({prefix + s(info.fileName()), *stamp});
        }
    }
#endif
    // The directory gives names in no fixed order, but the comparison in FolderIndex::view() walks
    // two lists in path order and relies on this sort.
    std::sort(files.begin(), files.end(),
              [](const ListedFile& a, const ListedFile& b) { return a.path < b.path; });
    return files;
}

// The pointers lead into this view's files, so a caller has to hold the view for as long as it
// uses them.
std::vector<const IndexedFile*> FolderView::files_named(const std::string& trimmed_name) const {
    std::vector<const IndexedFile*> out;
    if (const auto it = named.find(trimmed_name); it != named.end()) {
        for (std::size_t position : it->second) out.push_back(&files[position]);
    }
    return out;
}

const IndexedFile* FolderView::first_named(const std::string& trimmed_name) const {
    const auto it = named.find(trimmed_name);
    // front() always exists, because publish() makes an entry only together with its first
    // position.
    return it == named.end() ? nullptr : &files[it->second.front()];
}

FolderIndex::FolderIndex(std::string folder, const IndexedFileKind& kind)
    : folder_(std::move(folder)), kind_(kind) {
    // Starting from an empty view of generation 0 means published() never returns null.
    auto empty = std::make_shared<FolderView>();
    empty->folder = folder_;
    view_ = std::move(empty);
}

std::shared_ptr<const FolderView> FolderIndex::published() const {
    std::lock_guard lock(view_mutex_);
    return view_;
}

IndexedFile FolderIndex::read_file(const ListedFile& listed) const {
    return read_indexed(listed, kind_);
}

// Callers hold refresh_mutex_ and pass the files in path order. The view is built before
// view_mutex_ is taken, so readers wait only for the swap.
void FolderIndex::publish(std::vector<IndexedFile> files) {
    auto view = std::make_shared<FolderView>();
    view->folder = folder_;
    view->files = std::move(files);
    for (std::size_t i = 0; i < view->files.size(); ++i) {
        const IndexedFile& file = view->files[i];
        // Unreadable files keep their place in the list but get no name entry. Positions are added
        // in rising order, so the first one of a name is the first in path order.
        if (file.readable) view->named[py::strip(file.name)].push_back(i);
    }
    std::lock_guard lock(view_mutex_);
    view->generation = view_->generation + 1;
    view_ = std::move(view);
}

std::shared_ptr<const FolderView> FolderIndex::view() {
    // Read once, so that the whole pass goes by one setting even if it is switched meanwhile.
    const bool enabled = folder_indexes_enabled();
    const std::uint64_t batch = enabled ? LookupBatch::current() : 0;
    std::lock_guard refresh(refresh_mutex_);
    // Without the test for 0, lookups outside a batch would match the initial listed_batch_ and
    // never list the folder.
    if (batch != 0 && listed_batch_ == batch) return published();
    const std::vector<ListedFile> listing = list_folder_files(folder_, kind_.suffix);
    const std::shared_ptr<const FolderView> current = published();
    const std::vector<IndexedFile>& known = current->files;

    // Both lists are in path order; a file keeps its facts while its stamp stays the same.
    std::vector<IndexedFile> files;
    files.reserve(listing.size());
    // A different count reveals removals. When one file goes and another comes, "a, b" to "a, c",
    // the count stays 2, but reading "c" sets the flag below.
    bool changed = !enabled || listing.size() != known.size();
    std::size_t k = 0;
    for (const ListedFile& listed : listing) {
        while (k < known.size() && known[k].path < listed.path) ++k;
        // With "a, b, d" known and "a, c, d" listed, "a" is kept, k then passes "b" and stops at
        // "d", so "c" is read and "d" is kept if its stamp is equal.
        const bool same = enabled && k < known.size() && known[k].path == listed.path &&
                          known[k].stamp == listed.stamp;
        if (same) {
            files.push_back(known[k]);
        } else {
            files.push_back(read_file(listed));
            changed = true;
        }
    }
    // An unchanged folder keeps its view and with it the generation.
    if (changed) publish(std::move(files));
    // Marked last, so a pass that ends in an exception does not count as the batch's listing. A
    // lookup outside a batch resets the mark to 0.
    listed_batch_ = batch;
    return published();
}

// The batch mark is left alone, so later lookups of a running batch get the new view without
// another listing.
void FolderIndex::note_changed(const std::vector<std::string>& paths) {
    std::lock_guard refresh(refresh_mutex_);
    const std::shared_ptr<const FolderView> current = published();
    // The set drops repeated paths, which would otherwise enter the view twice, and sorts them for
    // the merge below.
    const std::set<std::string> noted(paths.begin(), paths.end());
    std::vector<IndexedFile> files;
    files.reserve(current->files.size() + noted.size());
    for (const IndexedFile& file : current->files) {
        if (!noted.count(file.path)) files.push_back(file);
    }
    const std::size_t kept = files.size();
    for (const std::string& path : noted) {
        // A path without a stamp is gone or no regular file and stays out. If "b" of "a, b, c" was
        // rewritten, "a, c" was kept, "b" is appended here and the merge restores "a, b, c".
        if (const std::optional<FileStamp> stamp = stamp_of_path(path)) {
            files.push_back(read_file({path, *stamp}));
        }
    }
    // Both parts are in path order; one merge keeps the whole in path order.
    std::inplace_merge(files.begin(), files.begin() + std::ptrdiff_t(kept), files.end(),
                       [](const IndexedFile& a, const IndexedFile& b) { return a.path < b.path; });
    publish(std::move(files));
}

std::shared_ptr<FolderIndex> folder_index(const std::string& folder, const IndexedFileKind& kind) {
    Registry& known = registry();
    std::lock_guard lock(known.mutex);
    // This is a reference into the map, so the assignment below stores the index and the folder is
    // resolved only for a new spelling. The index spells its paths by the folder name it was first
    // made with.
    auto& spelled = known.by_spelling[{folder, &kind}];
    if (!spelled) {
        auto& resolved = known.by_folder[{resolved_dir_key(folder), &kind}];
        if (!resolved) resolved = std::make_shared<FolderIndex>(folder, kind);
        spelled = resolved;
    }
    return spelled;
}

void note_library_file_changed(const std::string& path) { note_library_files_changed({path}); }

void note_library_files_changed(const std::vector<std::string>& paths) {
    // Each path as its resolved folder and file name; a folder is resolved once.
    std::map<std::string, std::string> resolved;
    std::vector<std::pair<std::string, std::string>> files;
    for (const std::string& path : paths) {
        const QFileInfo info(q(path));
        const std::string given = s(info.absolutePath());
        auto folder = resolved.find(given);
        if (folder == resolved.end())
            folder = resolved.emplace(given, resolved_dir_key(given)).first;
        files.emplace_back(folder->second, s(info.fileName()));
    }
    // The noted files of each index, spelled as its folder's files are.
    std::map<std::shared_ptr<FolderIndex>, std::vector<std::string>> noted;
    {
        Registry& known = registry();
        // Held only while the indexes are collected, so reading the files below does not block
        // folder_index().
        std::lock_guard lock(known.mutex);
        for (const auto& [folder, file_name] : files) {
            for (const auto& [key, index] : known.by_folder) {
                // One folder can have an index for each kind, and the suffix picks the one
                // concerned. A folder without an index needs nothing, since its first lookup lists
                // it.
                if (key.first == folder && ends_with(file_name, key.second->suffix)) {
                    noted[index].push_back(file_name);
                }
            }
        }
    }
    for (auto& [index, names] : noted) {
        // note_changed() compares paths as text. Under another spelling of the folder the old
        // entry would stay and the file would be added a second time.
        const std::string prefix = path_prefix(index->published()->folder);
        for (std::string& name : names) name = prefix + name;
        index->note_changed(names);
    }
}

namespace folder_index_testing {
void set_enabled(bool enabled) { g_enabled = enabled; }
}  // namespace folder_index_testing

bool folder_indexes_enabled() { return g_enabled; }

}  // namespace orvs
