/*
 * Works out where the program keeps its resources, block library, engine package and SSH host
 * file, and answers questions about project paths. Library folders start from two base roots,
 * which are recomputed on each request unless set_storage_roots has fixed them; the override is
 * shared state behind one mutex. is_packaged_build and the engine package search look at the
 * running executable itself and ignore fixed roots. The suffix helpers and
 * runtime_db_path_next_to_project work on text alone, while the folder functions ask the disk, so
 * their answers can change between calls.
 */
#include "storage/paths.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <algorithm>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "models/pytext.hpp"
#include "models/qt_text.hpp"

namespace orvs {

namespace {

// Guards g_roots_override. The mutex is not recursive, so nothing called while it is held may ask
// for the roots again or set them.
std::mutex g_roots_mutex;
std::optional<StorageRoots> g_roots_override;

// Makes a relative path absolute against the current working directory and removes "." and ".." as
// text; links are not resolved.
QString clean(const QString& path) { return QDir::cleanPath(QDir(path).absolutePath()); }

// applicationDirPath needs an application object, so a call made before one exists reads the /proc
// link instead. Where that link is absent its target comes back empty and the working directory
// stands in.
QString running_executable_dir() {
    if (QCoreApplication::instance() != nullptr) {
        return clean(QCoreApplication::applicationDirPath());
    }
    const QString self = QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget();
    if (!self.isEmpty()) {
        return clean(QFileInfo(self).absolutePath());
    }
    return clean(QDir::currentPath());
}

// An installed build keeps its resources in share/orvs beside bin/; a run from the build tree
// reads the resources of the source tree and counts as a development run.
QString installed_resource_root(const QString& exe_dir) {
    // For an executable in /opt/x/bin this gives /opt/x/share/orvs. An empty result means there is
    // no such folder, and callers take that as a development run.
    const QString candidate = clean(exe_dir + QStringLiteral("/../share/orvs"));
    return QFileInfo(candidate).isDir() ? candidate : QString();
}

StorageRoots computed_roots() {
    const QString exe_dir = running_executable_dir();
    const QString installed = installed_resource_root(exe_dir);
    if (!installed.isEmpty()) {
        return {to_std_string(installed), to_std_string(exe_dir)};
    }
    // Both roots are the same folder in a development run, so the lookups beside the executable
    // and in the resources meet in one place.
    const QString dev_root = clean(QStringLiteral(ORVS_SOURCE_ROOT "/resources"));
    return {to_std_string(dev_root), to_std_string(dev_root)};
}

StorageRoots current_roots() {
    // The roots are returned by value, so the caller's copy stays valid after the lock is released
    // and a later override changes it no more.
    std::lock_guard lock(g_roots_mutex);
    if (g_roots_override) {
        return *g_roots_override;
    }
    return computed_roots();
}

QString join(const QString& base, const QString& name) {
    return QDir::cleanPath(base + QLatin1Char('/') + name);
}

// The nearest folder of the path that exists decides whether the path can be created.
bool can_create_dir(const QString& path) {
    // Climbs until something exists: for /a/b/c/d with only /a/b present, the answer is whether
    // /a/b is a writable folder. A regular file in the way gives false. The file system root is
    // its own parent, so that comparison ends the loop when nothing on the way exists.
    QFileInfo info(path);
    while (!info.exists()) {
        const QString parent = info.absolutePath();
        if (parent == info.absoluteFilePath()) {
            return false;
        }
        info = QFileInfo(parent);
    }
    return info.isDir() && info.isWritable();
}

QString user_data_fallback_root() {
    QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (base.isEmpty()) {
        base = join(QDir::homePath(), QStringLiteral(".local/share"));
    }
    return join(base, QStringLiteral("ORVS/block_lib/custom"));
}

QString user_config_root() {
    QString base = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    if (base.isEmpty()) {
        base = join(QDir::homePath(), QStringLiteral(".config"));
    }
    return join(base, QStringLiteral("ORVS"));
}

// Last path component; both separators count on Windows.
std::string last_component(const std::string& path) {
#ifdef Q_OS_WIN
    const auto cut = path.find_last_of("/\\");
#else
    const auto cut = path.find_last_of('/');
#endif
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

// The extension as Python's pathlib sees it: from the last dot, unless the dot leads the name
// or ends it.
std::string name_suffix(const std::string& path) {
    // Cutting to the last component first keeps a dot in a folder name from counting. "a.tar.gz"
    // gives ".gz"; ".lorv" and "plan." give an empty suffix.
    const std::string name = last_component(path);
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) {
        return {};
    }
    return name.substr(dot);
}

std::string lower_suffix(const std::string& path) { return py::lower(name_suffix(path)); }

}  // namespace

void set_storage_roots(const std::optional<StorageRoots>& roots) {
    std::lock_guard lock(g_roots_mutex);
    if (roots) {
        // Cleaned at the time of the call, so a relative root stays tied to the working directory
        // of that moment even if it changes later.
        g_roots_override = StorageRoots{to_std_string(clean(to_qstring(roots->resource_root))),
                                        to_std_string(clean(to_qstring(roots->exe_dir)))};
    } else {
        g_roots_override.reset();
    }
}

bool is_packaged_build() { return !installed_resource_root(running_executable_dir()).isEmpty(); }

std::string orvs_repo_root() { return current_roots().resource_root; }

std::string orvs_exe_dir() { return current_roots().exe_dir; }

std::string block_lib_root() {
    const StorageRoots roots = current_roots();
    const QString beside_exe = join(to_qstring(roots.exe_dir), QStringLiteral("block_lib"));
    if (QFileInfo(beside_exe).isDir()) {
        return to_std_string(beside_exe);
    }
    const QString in_resources = join(to_qstring(roots.resource_root), QStringLiteral("block_lib"));
    if (QFileInfo(in_resources).isDir()) {
        return to_std_string(in_resources);
    }
    // With neither folder present the path beside the executable is returned although it does not
    // exist; ensure_block_lib_subdir creates it when something is written.
    return to_std_string(beside_exe);
}

std::string user_block_lib_custom_root() {
    // Beside the executable when it is there or can be made there; an installed build whose
    // folder is not writable keeps the user's entries in the per-user data folder.
    const QString beside_exe = join(to_qstring(orvs_exe_dir()), QStringLiteral("block_lib/custom"));
    // Only a check: nothing is created here, and the folder appears when ensure_block_lib_subdir
    // is called for the custom kind.
    if (QFileInfo(beside_exe).isDir() || can_create_dir(beside_exe)) {
        return to_std_string(beside_exe);
    }
    return to_std_string(user_data_fallback_root());
}

std::string ssh_known_hosts_path() {
    return to_std_string(join(user_config_root(), QStringLiteral("known_hosts")));
}

// The names double as the subfolder names under block_lib, so changing one moves the folder that
// is read and written.
const char* block_lib_kind_name(BlockLibKind kind) {
    switch (kind) {
        case BlockLibKind::Include:
            return "include";
        case BlockLibKind::Network:
            return "network";
        case BlockLibKind::Custom:
            return "custom";
    }
    // Reached only by a value outside the enumerators.
    return "custom";
}

// Compares with the names block_lib_kind_name gives, so the two directions cannot drift apart. The
// match is exact, case included; a new kind must be added to this list too.
std::optional<BlockLibKind> block_lib_kind_from_name(const std::string& name) {
    for (BlockLibKind kind : {BlockLibKind::Include, BlockLibKind::Network, BlockLibKind::Custom}) {
        if (name == block_lib_kind_name(kind)) {
            return kind;
        }
    }
    return std::nullopt;
}

std::string resolved_dir_key(const std::string& dir) {
    const QFileInfo info(to_qstring(dir));
    // canonicalFilePath is empty for a path that does not exist, so such a folder is keyed by its
    // cleaned absolute text instead.
    const QString canonical = info.canonicalFilePath();
    return to_std_string(canonical.isEmpty() ? clean(to_qstring(dir)) : canonical);
}

std::vector<std::string> block_lib_read_dirs(BlockLibKind kind) {
    const QString sub = QString::fromLatin1(block_lib_kind_name(kind));
    // The order here is the reading order. In a development run without fixed roots the first two
    // candidates are the same folder, and the key check below drops the second.
    std::vector<std::string> candidates{
        to_std_string(join(join(to_qstring(orvs_repo_root()), QStringLiteral("block_lib")), sub)),
        to_std_string(join(to_qstring(block_lib_root()), sub)),
    };
    if (kind == BlockLibKind::Custom) {
        candidates.push_back(user_block_lib_custom_root());
    }
    std::vector<std::string> dirs;
    std::vector<std::string> keys;
    for (const std::string& dir : candidates) {
        if (!QFileInfo(to_qstring(dir)).isDir()) {
            continue;
        }
        // Duplicates are found by the resolved key, so a link to a folder already listed is
        // skipped too, but the path handed out is the one built above.
        const std::string key = resolved_dir_key(dir);
        if (std::find(keys.begin(), keys.end(), key) != keys.end()) {
            continue;
        }
        keys.push_back(key);
        dirs.push_back(dir);
    }
    return dirs;
}

std::string ensure_block_lib_subdir(BlockLibKind kind) {
    const std::string dir =
        kind == BlockLibKind::Custom
            ? user_block_lib_custom_root()
            : to_std_string(join(to_qstring(block_lib_root()),
                                 QString::fromLatin1(block_lib_kind_name(kind))));
    std::error_code error;
    // The error_code overload reports failure without throwing, so it can be turned into a
    // StorageError that names the folder. A folder that already exists is no error.
    std::filesystem::create_directories(std::filesystem::u8path(dir), error);
    if (error) {
        throw StorageError(dir + ": " + error.message());
    }
    return dir;
}

std::vector<std::filesystem::path> engine_package_dir_candidates() {
    std::vector<std::filesystem::path> candidates;
    const std::filesystem::path exe_dir = to_std_string(running_executable_dir());
    if (!exe_dir.empty()) {
        candidates.push_back(exe_dir / "python");
        // From /opt/x/bin the parent is /opt/x, which gives /opt/x/share/orvs/python.
        candidates.push_back(exe_dir.parent_path() / "share" / "orvs" / "python");
    }
    candidates.push_back(std::filesystem::path(ORVS_SOURCE_ROOT) / "python");
    return candidates;
}

std::optional<std::filesystem::path> find_engine_package_dir() {
    for (const auto& dir : engine_package_dir_candidates()) {
        std::error_code ec;
        // A candidate that cannot be examined counts as not holding the package, and the search
        // goes on to the next.
        if (std::filesystem::is_regular_file(dir / "orvs_app" / "__init__.py", ec)) {
            return std::filesystem::weakly_canonical(dir, ec);
        }
    }
    return std::nullopt;
}

bool is_lorv_path(const std::string& path) { return lower_suffix(path) == ".lorv"; }

bool is_morv_path(const std::string& path) { return lower_suffix(path) == ".morv"; }

bool looks_like_openable_orvs_document(const std::string& path) {
    const std::string suffix = lower_suffix(path);
    return suffix == ".lorv" || suffix == ".json" || suffix == ".morv";
}

// "/w/plan.lorv" gives "/w/plan_runtime_db.json", a state file of its own; "/w/plan.json" gives
// "/w/orvs_runtime_db.json", which every project in that folder without the .lorv extension
// shares. The folder part keeps its separator, and a bare file name gives a bare result.
std::string runtime_db_path_next_to_project(const std::string& project_path) {
    const std::string name = last_component(project_path);
    const std::string folder = project_path.substr(0, project_path.size() - name.size());
    if (is_lorv_path(project_path)) {
        const std::string stem = name.substr(0, name.size() - name_suffix(name).size());
        return folder + stem + "_runtime_db.json";
    }
    return folder + "orvs_runtime_db.json";
}

std::string coerce_save_path(const std::string& path) {
    // "plan" becomes "plan.lorv", while "v1.2" stays as it is because ".2" counts as an extension.
    return name_suffix(path).empty() ? path + ".lorv" : path;
}

bool is_valid_project_storage_path(const std::optional<std::string>& text) {
    if (!text) {
        return false;
    }
    const std::string& raw = *text;
    // The explicit length 3 keeps the NUL in the search set; without it the literal would end
    // there.
    if (raw.find_first_of(std::string("\n\r\0", 3)) != std::string::npos) {
        return false;
    }
    const std::string trimmed = py::strip(raw);
    const QString wide = to_qstring(trimmed);
    // The limit counts code points, not bytes, so a Cyrillic path gets the same 2048 characters as
    // an ASCII one.
    if (trimmed.empty() || wide.toUcs4().size() > 2048) {
        return false;
    }
    // Looks at the raw text, so a control character such as a tab is refused even at the ends.
    for (unsigned char c : raw) {
        if (c < 32) {
            return false;
        }
    }
    // A colon in second place counts as a drive prefix, as in "C:plan".
    const bool has_separator = trimmed.find('/') != std::string::npos ||
                               trimmed.find('\\') != std::string::npos ||
                               (wide.size() > 1 && wide.at(1) == QLatin1Char(':'));
    if (!has_separator) {
        // Text that reads like a Python import line is refused: "import os" fails, while
        // "imports.lorv" and a bare "import" pass. With a separator, as in "./import os", the test
        // is skipped.
        for (const std::string word : {"import", "from"}) {
            if (trimmed.rfind(word, 0) == 0 && trimmed.size() > word.size()) {
                const QString rest = to_qstring(trimmed.substr(word.size()));
                if (!rest.isEmpty() && py::is_space(rest.toUcs4().front())) {
                    return false;
                }
            }
        }
    }
    std::error_code error;
    const auto absolute = std::filesystem::absolute(std::filesystem::u8path(trimmed), error);
    if (error) {
        return false;
    }
    // Only a link loop makes a path unresolvable; missing or over-long parts are resolved as text.
    (void)std::filesystem::weakly_canonical(absolute, error);
    return error != std::errc::too_many_symbolic_link_levels;
}

void refuse_unplain_write_target(const std::string& path) {
    const QFileInfo info(QString::fromStdString(path));
    // The link test comes first because exists() follows links and reports false for one whose
    // target is missing; such a link must still be refused.
    if (info.isSymLink() || (info.exists() && !info.isFile())) {
        throw StorageError(path + ": запись отклонена: это ссылка или не обычный файл",
                           path + ": write refused: a link or not a regular file");
    }
}

}  // namespace orvs
