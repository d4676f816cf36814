/*
 * Stores library blocks as .oblib files and finds, loads, writes and deletes them by display name.
 * Folder indexes parse the files through the callback in OBLIB_FILES, and oblib_entries merges the
 * folders of one kind into a shared, read-only snapshot that is rebuilt when a folder view
 * changes. Loading, finding and deleting start from that snapshot, so code that alters a file must
 * send the change notice afterwards. The file also holds the general helpers for file names,
 * atomic writes and copies, which the module store uses in part as well.
 */
#include "storage/oblib.hpp"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QTemporaryFile>
#include <algorithm>
#include <array>
#include <filesystem>
#include <map>
#include <mutex>

#include "blocks/module_store.hpp"
#include "models/json_reader.hpp"
#include "models/json_writer.hpp"
#include "models/project.hpp"
#include "models/pytext.hpp"
#include "models/qt_text.hpp"

namespace orvs {

namespace {

// Limits the slug alone; a counter and the file suffix are added on top of it.
constexpr std::size_t SLUG_MAX = 120;

// Accepts ASCII only, which is what lets filename_slug narrow a kept character to one byte.
bool slug_keeps(char32_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
}

// Names Windows reserves for devices, with any extension.
bool is_reserved_device_stem(const std::string& stem) {
    // The part before the first dot decides, in any case: "CON.txt" is reserved just like "con".
    const std::string base = py::lower(stem.substr(0, stem.find('.')));
    static const std::array<const char*, 4> plain{"con", "prn", "aux", "nul"};
    for (const char* name : plain) {
        if (base == name) {
            return true;
        }
    }
    // Exactly four characters, so "com1" matches and "com10" does not.
    return base.size() == 4 && (base.rfind("com", 0) == 0 || base.rfind("lpt", 0) == 0) &&
           base[3] >= '0' && base[3] <= '9';
}

std::string file_stem(const std::string& path) {
    return to_std_string(QFileInfo(to_qstring(path)).completeBaseName());
}

// The name member in its text form; nullopt when absent.
std::optional<std::string> name_member_text(const Json& data) {
    const auto it = data.find("name");
    if (it == data.end()) {
        return std::nullopt;
    }
    return py::str(*it);
}

// The write folder's index, listed now.
std::shared_ptr<const FolderView> folder_view(const std::string& dir) {
    return folder_index(dir, OBLIB_FILES)->view();
}

// What is remembered for one kind: the folder indexes, valid for the batch with the stored number,
// and the last merged snapshot. Batch 0 stands for no batch and is not matched.
struct EntriesMemo {
    std::uint64_t batch = 0;
    std::vector<std::shared_ptr<FolderIndex>> indexes;
    std::shared_ptr<const OblibEntries> entries;
};

// The indexes of a kind's read folders; inside a lookup batch the folders are worked out once.
std::vector<std::shared_ptr<FolderIndex>> read_folder_indexes(BlockLibKind kind,
                                                              EntriesMemo& memo) {
    // The caller holds the mutex, since the memo is read and written here. Outside a batch, or
    // with the indexes disabled, the folders are worked out anew on each call.
    const std::uint64_t batch = folder_indexes_enabled() ? LookupBatch::current() : 0;
    if (batch != 0 && memo.batch == batch) return memo.indexes;
    std::vector<std::shared_ptr<FolderIndex>> indexes;
    for (const std::string& dir : block_lib_read_dirs(kind)) {
        indexes.push_back(folder_index(dir, OBLIB_FILES));
    }
    memo.batch = batch;
    memo.indexes = indexes;
    return indexes;
}

std::shared_ptr<const OblibEntries> build_entries(
    std::vector<std::shared_ptr<const FolderView>> folders) {
    auto entries = std::make_shared<OblibEntries>();
    // The snapshot owns the folder views because its map holds raw pointers to their files; the
    // views must live as long as the pointers.
    entries->folders = std::move(folders);
    for (const auto& folder : entries->folders) {
        for (const IndexedFile& file : folder->files) {
            // Unreadable files and empty templates are left out of the loadable blocks, but remain
            // in the folder views.
            if (!file.readable || !file.payload || file.payload->empty()) continue;
            // A later file of the same name takes over the content but not the place. If two
            // folders both hold "Sum", the name is listed once, where it first appeared, and leads
            // to the file of the second folder.
            auto [it, added] = entries->loaded.try_emplace(py::strip(file.name), &file);
            if (added) {
                entries->names.push_back(file.name);
            } else {
                it->second = &file;
            }
        }
    }
    return entries;
}

bool same_views(const std::vector<std::shared_ptr<const FolderView>>& a,
                const std::vector<std::shared_ptr<const FolderView>>& b) {
    // Compares the pointers and not the contents, and also the number of folders. It relies on an
    // unchanged folder handing out the same view object again.
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace

// Turns a display name into an ASCII file stem. "Gain (x2)" is mapped to "Gain__x2_", trimmed to
// "Gain__x2" and collapsed to "Gain_x2"; a name with no usable character becomes "block".
std::string filename_slug(const std::string& display_name) {
    const QString trimmed = to_qstring(py::strip(display_name));
    std::string mapped;
    // Going by code points gives one underscore for each foreign character, not one for each of
    // its bytes.
    for (char32_t c : trimmed.toUcs4()) {
        mapped.push_back(slug_keeps(c) ? static_cast<char>(c) : '_');
    }
    const auto first = mapped.find_first_not_of("._");
    if (first == std::string::npos) {
        return "block";
    }
    // Dropping leading dots matters for listing: sorted_files_with_suffix skips names that begin
    // with one.
    mapped = mapped.substr(first, mapped.find_last_not_of("._") - first + 1);
    std::string collapsed;
    for (char c : mapped) {
        if (c == '_' && !collapsed.empty() && collapsed.back() == '_') {
            continue;
        }
        collapsed.push_back(c);
    }
    return collapsed.substr(0, SLUG_MAX);
}

// Expects the taken names lower-cased and with their suffix. If gain.oblib exists, "Gain" gives
// "Gain_2", and then "Gain_3". A device name gets its underscore before the counting starts, so
// "con" becomes "con_".
std::string unique_slug_stem(const std::string& display_name, const std::string& suffix,
                             const std::set<std::string>& taken_lower_names) {
    std::string stem = filename_slug(display_name);
    if (is_reserved_device_stem(stem)) {
        stem += "_";
    }
    std::string candidate = stem;
    for (int n = 2; taken_lower_names.count(py::lower(candidate + suffix)) != 0; ++n) {
        candidate = stem + "_" + std::to_string(n);
    }
    return candidate;
}

std::string json_file_text(const Json& value) { return py::json_dumps_indent2(value); }

std::string json_file_text_platform(const Json& value) {
    std::string text = json_file_text(value);
#ifdef Q_OS_WIN
    std::string crlf;
    crlf.reserve(text.size() + text.size() / 8);
    for (char c : text) {
        // Line breaks inside JSON strings are escaped, so the ones met here are those of the
        // layout.
        if (c == '\n') {
            crlf.push_back('\r');
        }
        crlf.push_back(c);
    }
    text = std::move(crlf);
#endif
    return text;
}

void make_parent_folders(const std::string& path) {
    const QString parent = QFileInfo(to_qstring(path)).absolutePath();
    if (!QDir().mkpath(parent)) {
        throw StorageError("Не удалось создать папку " + to_std_string(parent),
                           "Could not create the folder " + to_std_string(parent));
    }
}

// The bytes go to a temporary file that takes the target's place on commit, so a failure before
// that leaves the old content whole.
void write_file_atomic(const std::string& path, const std::string& bytes) {
    make_parent_folders(path);
    QSaveFile file(to_qstring(path));
    const qint64 size = static_cast<qint64>(bytes.size());
    bool ok =
        file.open(QIODevice::WriteOnly) && file.write(bytes.data(), size) == size && file.flush();
    // A short write (a full disk, a file-size limit) can pass unreported by the buffered
    // device; the temporary file must hold every byte before it replaces the target.
    ok = ok && file.size() == size;
    if (!ok) {
        const bool reported = file.error() != QFileDevice::NoError;
        // The reason is fetched before the write is cancelled. When the device reports no error,
        // the size comparison was what failed, and the message below says so.
        const std::string reason = to_std_string(file.errorString());
        file.cancelWriting();
        if (reported) throw StorageError(path + ": " + reason);
        throw StorageError(path + ": запись не завершена", path + ": the write did not complete");
    }
    if (!file.commit()) {
        throw StorageError(path + ": " + to_std_string(file.errorString()));
    }
}

std::string read_file_bytes(const std::string& path) {
    QFile file(to_qstring(path));
    if (!file.open(QIODevice::ReadOnly)) {
        throw StorageError(path + ": " + to_std_string(file.errorString()));
    }
    const QByteArray data = file.readAll();
    // readAll has no way of returning an error; without this test a file read halfway would pass
    // as a shorter one.
    if (file.error() != QFileDevice::NoError) {
        throw StorageError(path + ": " + to_std_string(file.errorString()));
    }
    return data.toStdString();
}

// Copies content, permissions and modification time to a temporary file, then renames it over the
// target. Unlike write_file_atomic it does not create the target's folder.
void copy_file_atomic(const std::string& source, const std::string& target) {
    namespace fs = std::filesystem;
    const QString from = to_qstring(source);
    const QFileInfo source_info(from);
    if (!source_info.isFile()) {
        throw StorageError(source + ": not a regular file");
    }
    QFile in(from);
    if (!in.open(QIODevice::ReadOnly)) {
        throw StorageError(source + ": " + to_std_string(in.errorString()));
    }
    const QFileInfo target_info(to_qstring(target));
    // Created beside the target so that the rename stays within one file system.
    QTemporaryFile out(target_info.absolutePath() + QStringLiteral("/.") + target_info.fileName() +
                       QStringLiteral(".XXXXXX"));
    if (!out.open()) {
        throw StorageError(target + ": " + to_std_string(out.errorString()));
    }
    // Both files report through this; the address of the device decides which path the message
    // names.
    const auto fail = [&](const QFileDevice& device) {
        throw StorageError((&device == &in ? source : target) + ": " +
                           to_std_string(device.errorString()));
    };
    std::array<char, 64 * 1024> buffer{};
    // Zero bytes mean the end and a negative count an error. A file of 150000 bytes arrives as
    // 65536, 65536 and 18928, followed by 0.
    for (;;) {
        const qint64 count = in.read(buffer.data(), static_cast<qint64>(buffer.size()));
        if (count < 0) fail(in);
        if (count == 0) break;
        if (out.write(buffer.data(), count) != count) fail(out);
    }
    // Buffered bytes must be on their way and the file closed before its time is set, because a
    // later write would change the time again.
    if (!out.flush() || !out.setPermissions(source_info.permissions())) fail(out);
    out.close();

    std::error_code error;
    const fs::path temp_path(out.fileName().toStdU16String());
    // Each step runs only if the one before it succeeded, so the single test below covers reading
    // the time, setting it and renaming.
    const fs::file_time_type modified = fs::last_write_time(fs::path(from.toStdU16String()), error);
    if (!error) fs::last_write_time(temp_path, modified, error);
    if (!error)
        fs::rename(temp_path, fs::path(target_info.absoluteFilePath().toStdU16String()), error);
    if (error) {
        throw StorageError(target + ": " + error.message());
    }
    // Until this point every throw lets the destructor delete the temporary file. After the rename
    // that name no longer belongs to the copy, so removal is switched off.
    out.setAutoRemove(false);
}

std::vector<std::string> sorted_files_with_suffix(const std::string& dir,
                                                  const std::string& suffix) {
    QDir folder(to_qstring(dir));
    QDir::Filters filters = QDir::Files;  // like a glob, "*" skips names that begin with "."
#ifndef Q_OS_WIN
    filters |= QDir::CaseSensitive;
#endif
    std::vector<std::string> paths;
    for (const QString& name :
         folder.entryList({QStringLiteral("*") + to_qstring(suffix)}, filters)) {
        paths.push_back(to_std_string(folder.filePath(name)));
    }
    // Sorted by bytes, independent of locale, which puts "B.oblib" before "a.oblib".
    std::sort(paths.begin(), paths.end());
    return paths;
}

const IndexedFileKind OBLIB_FILES{OBLIB_SUFFIX, [](const std::string& path, IndexedFile& file) {
                                      auto [name, templ] = read_oblib_file(path);
                                      // The listed name is worked out before the template is moved
                                      // away, as it depends on whether the template is empty.
                                      file.name = oblib_listed_name(path, name, templ);
                                      file.payload = std::make_shared<const Json>(std::move(templ));
                                  }};

// A blank name with a real template is replaced by the file's stem, with spaces for underscores:
// my_block.oblib is listed as "my block". With an empty template the blank name stays.
std::string oblib_listed_name(const std::string& path, const std::string& name, const Json& templ) {
    if (py::strip(name).empty() && templ.is_object() && !templ.empty()) {
        std::string stem = file_stem(path);
        std::replace(stem.begin(), stem.end(), '_', ' ');
        return py::strip(stem);
    }
    return name;
}

const IndexedFile* OblibEntries::loaded_entry(const std::string& name) const {
    // The map's keys are trimmed, so the search name has to be trimmed too.
    const auto it = loaded.find(py::strip(name));
    return it == loaded.end() ? nullptr : it->second;
}

std::shared_ptr<const OblibEntries> oblib_entries(BlockLibKind kind) {
    static std::mutex mutex;
    static std::map<BlockLibKind, EntriesMemo> memos;
    std::unique_lock lock(mutex);
    // The reference stays good after unlocking, since a std::map does not move its elements when
    // others are added.
    EntriesMemo& memo = memos[kind];
    const std::vector<std::shared_ptr<FolderIndex>> indexes = read_folder_indexes(kind, memo);
    const std::shared_ptr<const OblibEntries> known = memo.entries;
    // Listing folders and building the snapshot happen without the lock, so slow disks do not hold
    // up other callers. Two threads may then build at once; each gets a complete snapshot and the
    // last one stored is kept.
    lock.unlock();
    std::vector<std::shared_ptr<const FolderView>> folders;
    for (const auto& index : indexes) folders.push_back(index->view());
    // Built again only when a folder changed.
    if (known && same_views(known->folders, folders)) return known;
    std::shared_ptr<const OblibEntries> entries = build_entries(std::move(folders));
    lock.lock();
    memo.entries = entries;
    return entries;
}

bool oblib_nested_too_deeply(const Json& data) {
    // A template field takes the nesting a node's field may have, so that a block made from it
    // can be saved and opened again.
    const auto deep = [](const Json& fields) {
        if (!fields.is_object()) return false;
        for (const auto& [key, field] : fields.items()) {
            // The template is left out at the top level because its fields are measured one by one
            // in the second pass; measured as a whole, it would count one level more.
            if (key != "template" && py::json_depth(field) > MAX_FIELD_DEPTH) return true;
        }
        return false;
    };
    return deep(data) ||
           (data.is_object() && data.contains("template") && deep(data.at("template")));
}

// Accepts two layouts: fields inside a "template" object, or the fields directly at the top level.
// JSON that is an object of neither kind yields its name with an empty template, and other JSON
// yields an empty name as well, while unreadable or too deeply nested files throw.
std::pair<std::string, Json> read_oblib_file(const std::string& path) {
    const std::string bytes = read_file_bytes(path);
    Json data;
    try {
        data = py::json_loads(bytes);
    } catch (const std::exception& error) {
        throw StorageError(path + ": " + error.what());
    }
    if (!data.is_object()) {
        return {std::string(), Json::object()};
    }
    if (oblib_nested_too_deeply(data)) {
        throw StorageError(path + ": nesting deeper than " + std::to_string(MAX_FIELD_DEPTH) +
                           " levels");
    }
    const std::optional<std::string> stored_name = name_member_text(data);
    // The file stem steps in only when the member is absent. A name that is present but blank
    // stays blank here and is filled in by oblib_listed_name.
    const std::string name = py::strip(stored_name.value_or(file_stem(path)));
    const auto templ = data.find("template");
    if (templ != data.end() && templ->is_object() && !templ->empty()) {
        return {name, *templ};
    }
    // One of these three keys marks the flat layout. The file's own members are left out of the
    // copy so that they do not end up as block fields.
    if (data.contains("_block_type") || data.contains("params") || data.contains("inputs")) {
        Json flat = Json::object();
        for (const auto& [key, value] : data.items()) {
            if (key != "kind" && key != "meta" && key != "name" && key != "version") {
                flat[key] = value;
            }
        }
        return {name.empty() ? file_stem(path) : name, flat};
    }
    return {name, Json::object()};
}

TemplateMap load_oblib_subdir(BlockLibKind kind) {
    const std::shared_ptr<const OblibEntries> entries = oblib_entries(kind);
    TemplateMap templates;
    // The names are distinct: filled in place, without a search per entry.
    auto& items = static_cast<std::vector<TemplateMap::value_type>&>(templates);
    items.reserve(entries->names.size());
    for (const std::string& name : entries->names) {
        // The lookup cannot return null, because a name enters the list together with its map
        // entry. The template is copied, so callers may change their map without touching the
        // shared snapshot.
        items.emplace_back(name, *entries->loaded_entry(name)->payload);
    }
    return templates;
}

// Reuses the file that already carries the name, or picks a free file name, and returns the path
// written. The template check and the size check both come before the write, so a refused block
// leaves the stored file as it was.
std::string write_oblib(BlockLibKind kind, const std::string& display_name, const Json& templ) {
    const std::string dir = ensure_block_lib_subdir(kind);
    const std::string name = py::strip(display_name);
    // The entry's own file is rewritten; the one that sorts last is the one loading sees.
    std::string target;
    std::set<std::string> taken;
    const std::shared_ptr<const FolderView> folder = folder_view(dir);
    for (const IndexedFile& file : folder->files) {
        taken.insert(py::lower(to_std_string(QFileInfo(to_qstring(file.path)).fileName())));
    }
    if (const auto named = folder->files_named(name); !named.empty()) {
        target = named.back()->path;
    } else {
        // Any other file of the folder, .oblib or not, keeps its name.
        for (const QString& other : QDir(to_qstring(dir))
                                        .entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                                   QDir::NoDotAndDotDot)) {
            taken.insert(py::lower(to_std_string(other)));
        }
        target = to_std_string(
            QDir(to_qstring(dir))
                .filePath(to_qstring(unique_slug_stem(name, OBLIB_SUFFIX, taken) + OBLIB_SUFFIX)));
    }
    check_template_writable(templ, name);
    Json document = Json::object();
    document["version"] = OBL_VERSION;
    document["name"] = name;
    document["template"] = templ;
    const std::string text = json_file_text_platform(document);
    // Measures the text as it goes to disk, including the extra carriage returns on Windows.
    check_written_size(text.size(), to_std_string(QFileInfo(to_qstring(target)).fileName()),
                       limits::OBLIB_MAX_BYTES);
    write_file_atomic(target, text);
    note_library_file_changed(target);
    return target;
}

std::optional<std::string> find_oblib_path(BlockLibKind kind, const std::string& display_name) {
    const std::string name = py::strip(display_name);
    if (name.empty()) {
        return std::nullopt;
    }
    const std::shared_ptr<const OblibEntries> entries = oblib_entries(kind);
    // Folders are asked in reading order and the first match is returned, whereas loading takes
    // the last file of a name.
    for (const auto& folder : entries->folders) {
        if (const IndexedFile* file = folder->first_named(name)) {
            return file->path;
        }
    }
    return std::nullopt;
}

// Removes the files of this name from every read folder, since a copy left in one of them would
// show up again. Returns true if at least one file was deleted; a blank name deletes nothing.
bool delete_oblib_by_display_name(BlockLibKind kind, const std::string& display_name) {
    const std::string name = py::strip(display_name);
    if (name.empty()) {
        return false;
    }
    bool deleted = false;
    // Holding the snapshot keeps the file pointers valid while the notices below mark the folders
    // as changed.
    const std::shared_ptr<const OblibEntries> entries = oblib_entries(kind);
    for (const auto& folder : entries->folders) {
        for (const IndexedFile* named : folder->files_named(name)) {
            QFile file(to_qstring(named->path));
            const bool removed = file.remove();
            note_library_file_changed(named->path);
            if (removed) {
                // A file that had vanished before the removal is neither counted nor an error. One
                // that is still there ends the call with a throw, and the files deleted earlier
                // stay deleted.
                deleted = true;
            } else if (file.exists()) {
                throw StorageError(named->path + ": " + to_std_string(file.errorString()));
            }
        }
    }
    return deleted;
}

}  // namespace orvs
