#include "storage/oblib.hpp"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <algorithm>
#include <array>

#include "models/json_reader.hpp"
#include "models/json_writer.hpp"
#include "models/pytext.hpp"
#include "models/qt_text.hpp"

namespace orvs {

namespace {

constexpr std::size_t SLUG_MAX = 120;

bool slug_keeps(char32_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
}

// Names Windows reserves for devices, with any extension.
bool is_reserved_device_stem(const std::string& stem) {
    const std::string base = py::lower(stem.substr(0, stem.find('.')));
    static const std::array<const char*, 4> plain{"con", "prn", "aux", "nul"};
    for (const char* name : plain) {
        if (base == name) {
            return true;
        }
    }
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

// The name under which loading lists an entry: the name read, or for an entry with a template and
// a blank name the file stem with "_" turned into spaces, trimmed.
std::string listed_name(const std::string& path, const std::pair<std::string, Json>& entry) {
    std::string name = entry.first;
    if (py::strip(name).empty() && entry.second.is_object() && !entry.second.empty()) {
        name = file_stem(path);
        std::replace(name.begin(), name.end(), '_', ' ');
        name = py::strip(name);
    }
    return name;
}

// Lookups go by the listed name, so an entry that loading shows can also be found, rewritten
// and deleted.
bool name_matches(const std::string& path, const std::string& wanted_trimmed) {
    try {
        return py::strip(listed_name(path, read_oblib_file(path))) == wanted_trimmed;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

std::string filename_slug(const std::string& display_name) {
    const QString trimmed = to_qstring(py::strip(display_name));
    std::string mapped;
    for (char32_t c : trimmed.toUcs4()) {
        mapped.push_back(slug_keeps(c) ? static_cast<char>(c) : '_');
    }
    const auto first = mapped.find_first_not_of("._");
    if (first == std::string::npos) {
        return "block";
    }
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
        throw StorageError("Не удалось создать папку " + to_std_string(parent));
    }
}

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
        const std::string reason = file.error() != QFileDevice::NoError
                                       ? to_std_string(file.errorString())
                                       : std::string("запись не завершена");
        file.cancelWriting();
        throw StorageError(path + ": " + reason);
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
    if (file.error() != QFileDevice::NoError) {
        throw StorageError(path + ": " + to_std_string(file.errorString()));
    }
    return data.toStdString();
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
    std::sort(paths.begin(), paths.end());
    return paths;
}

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
    const std::optional<std::string> stored_name = name_member_text(data);
    const std::string name = py::strip(stored_name.value_or(file_stem(path)));
    const auto templ = data.find("template");
    if (templ != data.end() && templ->is_object() && !templ->empty()) {
        return {name, *templ};
    }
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
    TemplateMap entries;
    for (const std::string& dir : block_lib_read_dirs(kind)) {
        for (const std::string& path : sorted_files_with_suffix(dir, OBLIB_SUFFIX)) {
            std::pair<std::string, Json> entry;
            try {
                entry = read_oblib_file(path);
            } catch (const std::exception&) {
                continue;
            }
            if (entry.second.empty()) {
                continue;
            }
            const std::string name = listed_name(path, entry);
            entries[name] = std::move(entry.second);
        }
    }
    return entries;
}

std::string write_oblib(BlockLibKind kind, const std::string& display_name, const Json& templ) {
    const std::string dir = ensure_block_lib_subdir(kind);
    const std::string name = py::strip(display_name);
    // The entry's own file is rewritten; the one that sorts last is the one loading sees.
    std::string target;
    std::set<std::string> taken;
    for (const std::string& path : sorted_files_with_suffix(dir, OBLIB_SUFFIX)) {
        taken.insert(py::lower(to_std_string(QFileInfo(to_qstring(path)).fileName())));
        if (name_matches(path, name)) {
            target = path;
        }
    }
    if (target.empty()) {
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
    Json document = Json::object();
    document["version"] = OBL_VERSION;
    document["name"] = name;
    document["template"] = templ;
    write_file_atomic(target, json_file_text_platform(document));
    return target;
}

std::optional<std::string> find_oblib_path(BlockLibKind kind, const std::string& display_name) {
    const std::string name = py::strip(display_name);
    if (name.empty()) {
        return std::nullopt;
    }
    for (const std::string& dir : block_lib_read_dirs(kind)) {
        for (const std::string& path : sorted_files_with_suffix(dir, OBLIB_SUFFIX)) {
            if (name_matches(path, name)) {
                return path;
            }
        }
    }
    return std::nullopt;
}

bool delete_oblib_by_display_name(BlockLibKind kind, const std::string& display_name) {
    const std::string name = py::strip(display_name);
    if (name.empty()) {
        return false;
    }
    bool deleted = false;
    for (const std::string& dir : block_lib_read_dirs(kind)) {
        for (const std::string& path : sorted_files_with_suffix(dir, OBLIB_SUFFIX)) {
            if (!name_matches(path, name)) {
                continue;
            }
            QFile file(to_qstring(path));
            if (file.remove()) {
                deleted = true;
            } else if (file.exists()) {
                throw StorageError(path + ": " + to_std_string(file.errorString()));
            }
        }
    }
    return deleted;
}

}  // namespace orvs
