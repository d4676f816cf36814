/*
 * Packs the Custom library blocks and modules that a project uses into its archive, and brings
 * them back into the local library when the project is opened. On the way out the project's nodes
 * are scanned for names, the matching files are read and hashed, and index and bytes become zip
 * members. On the way in the index is read from the archive and may wait in the project's meta.
 * Then apply_library_bundle_sync compares each entry with the local file by SHA-256 and imports,
 * replaces, keeps or refuses it. The report functions rescan the project against the library as it
 * then stands, so they belong after the sync. An entry's path ties it to its bytes; a bundle
 * rebuilt from an index has entries but no bytes.
 */
#include "storage/library_bundle.hpp"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <set>
#include <unordered_set>

#include "blocks/module_boundary.hpp"
#include "blocks/module_store.hpp"
#include "models/enum_text.hpp"
#include "models/json_reader.hpp"
#include "models/pytext.hpp"
#include "models/qt_text.hpp"
#include "models/types.hpp"
#include "storage/archive.hpp"
#include "storage/file_module_store.hpp"
#include "storage/library_catalog.hpp"
#include "storage/library_templates.hpp"
#include "storage/morv_format.hpp"
#include "storage/oblib.hpp"
#include "storage/paths.hpp"

namespace orvs {

namespace {

// A parameter or meta value as text: texts as they are, nothing as empty, anything else in
// Python's printed form.
std::string value_text(const Json& value) {
    if (value.is_null()) return {};
    if (value.is_string()) return value.get<std::string>();
    return py::str(value);
}

// Parameters that are no object, a missing key and a null value all come back as empty text, so a
// caller can fall back to another source with a single emptiness test.
std::string param_text(const Node& node, const char* key) {
    if (!node.params.is_object()) return {};
    const auto it = node.params.find(key);
    return it == node.params.end() ? std::string() : value_text(*it);
}

// An absent id and a blank one both give empty text, so callers need not tell them apart.
std::string trimmed_source_id(const Node& node) {
    return node.library_source_id ? py::strip(*node.library_source_id) : std::string();
}

// The linear search keeps names in order of first use: a, b, a gives (a, 2), (b, 1). The stable
// sort in build_project_library_bundle falls back on that order for names that differ only in
// case.
void count_name(LibraryUseCounts& counts, const std::string& name) {
    for (auto& [known, count] : counts) {
        if (known == name) {
            ++count;
            return;
        }
    }
    counts.emplace_back(name, 1);
}

// A lookup that throws counts as "not there", so one failing lookup does not stop a scan of the
// whole project.
bool custom_oblib_exists(const std::string& name) {
    try {
        return name_exists_in_custom_oblib_store(name);
    } catch (const std::exception&) {
        return false;
    }
}

// Errors count as absence here too. In the scan this lets a source id still be taken for a block,
// and in unresolved_library_dependencies the module is then listed as missing.
bool store_has_module(const ModuleStore& store, const std::string& name) {
    try {
        return store.name_exists_in_module_store(name);
    } catch (const std::exception&) {
        return false;
    }
}

std::string read_whole_file(const std::string& path) { return read_file_bytes(path); }

// Declared ahead because the public wrapper that opens the lookup batch comes before the
// definition.
std::pair<LibraryUseCounts, LibraryUseCounts> collect_dependencies(const Project& project,
                                                                   const ModuleStore& store);

// Entry name to the Custom `.oblib` file whose template loading keeps for it: the last match in
// reading order, so a user entry wins over a built-in one as it does for the library itself.
std::map<std::string, std::string> effective_custom_oblib_paths() {
    const std::shared_ptr<const OblibEntries> entries = oblib_entries(BlockLibKind::Custom);
    std::map<std::string, std::string> found;
    for (const auto& [name, file] : entries->loaded) found[name] = file->path;
    return found;
}

// One-name counterpart of the map above. The shared pointer keeps the index alive until the path
// has been copied into the result.
std::optional<std::string> effective_custom_oblib_path(const std::string& name) {
    const std::shared_ptr<const OblibEntries> entries = oblib_entries(BlockLibKind::Custom);
    if (const IndexedFile* file = entries->loaded_entry(name)) return file->path;
    return std::nullopt;
}

// An entry whose kind is not the module kind is looked up as a block. An empty result means that
// no local file serves the name.
std::optional<std::string> local_file_path_for_entry(const LibraryBundleEntry& entry,
                                                     const ModuleStore& store) {
    if (entry.kind == LIBRARY_ENTRY_KIND_MODULE) return store.find_morv_path(entry.name);
    return effective_custom_oblib_path(entry.name);
}

// Both folders go through resolved_dir_key, so they are compared by key and not by the raw path
// text. The immediate parent is what counts: a file in a subfolder of `dir` does not match.
bool same_folder(const std::string& file_path, const std::string& dir) {
    return resolved_dir_key(QFileInfo(to_qstring(file_path)).absolutePath().toStdString()) ==
           resolved_dir_key(dir);
}

// Picks a free stem and reserves it at once, so the next call with the same set sees it. With the
// stem "pump" and the suffix ".oblib", the set gains "pump.oblib" and the result is the prefix
// followed by "pump.oblib". The prefix is not recorded, so each archive folder needs a set of its
// own.
std::string member_path(std::string_view prefix, const std::string& name, const char* suffix,
                        std::set<std::string>& taken) {
    const std::string stem = unique_slug_stem(name, suffix, taken);
    taken.insert(py::lower(stem + suffix));
    return std::string(prefix) + stem + suffix;
}

// The names of the files already in a folder, lower-cased, for picking a free stem.
std::set<std::string> taken_file_names(const std::string& dir) {
    std::set<std::string> taken;
    // Folders are listed along with files, because a folder that already bears the name would
    // stand in the way of a new file.
    for (const QString& entry :
         QDir(to_qstring(dir)).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot)) {
        taken.insert(py::lower(entry.toStdString()));
    }
    return taken;
}

const BilingualText SHIPPED_NAME_REFUSAL{"Такое имя уже занято стандартным блоком библиотеки.",
                                         "This name is already taken by a standard library block."};
const BilingualText DUPLICATE_ENTRY_REFUSAL{
    "имя записано в индексе проекта несколько раз, ни одна из записей не принята",
    "the name is listed in the project index more than once; none of the entries is taken"};

// A failure's text in English when `en`, else in Russian; an error with one text gives it.
std::string failure_message(const std::exception& error, bool en) {
    if (const auto* both = dynamic_cast<const BilingualError*>(&error))
        return both->message(en ? Language::EN : Language::RU);
    return error.what();
}

std::string entry_error(const LibraryBundleEntry& entry, const std::string& text) {
    return entry.name + ": " + text;
}

// A name as the catalogue compares names: NFC, case-folded, "_" as a blank, blank runs as one
// blank, trimmed.
std::string folded_block_name(std::string_view name) {
    // Underscores turn into blanks before the runs are collapsed, so "Flow_Meter", "flow  meter"
    // and "FLOW_ METER" all fold to "flow meter". Collapsing first would leave two blanks in the
    // last one.
    std::string text = py::casefold(py::nfc(name));
    std::replace(text.begin(), text.end(), '_', ' ');
    return py::strip(py::collapse_whitespace(text));
}

// The folded names no embedded entry may take: the fixed catalogue, the shipped include and
// network entries and connection templates, and the built-in keys any of them carries.
std::unordered_set<std::string> shipped_block_names() {
    std::unordered_set<std::string> names;
    for (const CatalogCategory& category : BLOCK_CATALOG) {
        for (std::string_view name : category.names) names.insert(folded_block_name(name));
    }
    const auto add_templates = [&names](const TemplateMap& templates) {
        for (const auto& [name, templ] : templates) {
            names.insert(folded_block_name(name));
            const std::string key = template_builtin_key(templ);
            if (!key.empty()) names.insert(folded_block_name(key));
        }
    };
    add_templates(LIBRARY_NODE_TEMPLATES());
    // Each kind is loaded in its own try block: if one cannot be loaded, its names are left out
    // and the other kind still adds its own.
    for (BlockLibKind kind : {BlockLibKind::Include, BlockLibKind::Network}) {
        try {
            add_templates(load_oblib_subdir(kind));
        } catch (const std::exception&) {
        }
    }
    // A name such as "_" folds to nothing. Left in the set, the empty text would make a blank
    // entry name be reported as a standard block; without it, such a name goes on to the name
    // check in embedded_entry_refusal.
    names.erase(std::string());
    return names;
}

// Refuses an embedded file that would plant or shadow a library entry: names the library
// reserves or already uses for the other kind, a file that carries another name than its index
// entry, and a member outside its kind's folder. Returns the reason, or nothing when it may be
// written.
std::optional<std::string> embedded_entry_refusal(const LibraryBundleEntry& entry,
                                                  const std::string& bytes,
                                                  const ModuleStore& store,
                                                  const std::unordered_set<std::string>& shipped,
                                                  bool en) {
    // The checks run from the index entry to the file's contents: member path, shipped names, name
    // rules, the other kind, and last the name stored inside. The first one that fails gives the
    // reason, so later checks may rely on the earlier ones.
    const bool is_block = entry.kind == LIBRARY_ENTRY_KIND_BLOCK;
    const std::string prefix(is_block ? LIBRARY_BLOCKS_PREFIX : LIBRARY_MODULES_PREFIX);
    const std::string suffix = is_block ? ".oblib" : ".morv";
    const std::string path = normalize_zip_entry(entry.path);
    // The strict size test demands at least one character between prefix and suffix, and it comes
    // first so that the subtraction below cannot wrap around. With a prefix "p/" and ".oblib",
    // "p/a.oblib" passes, "p/.oblib" fails on its length of 8, and "p/x/a.oblib" fails on the
    // second slash.
    const bool path_ok = path.size() > prefix.size() + suffix.size() &&
                         path.compare(0, prefix.size(), prefix) == 0 &&
                         path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0 &&
                         path.find('/', prefix.size()) == std::string::npos;
    if (!path_ok) {
        return en ? "member «" + entry.path + "» is not in the folder " + prefix +
                        " for an entry of kind «" + entry.kind + "»"
                  : "элемент «" + entry.path + "» лежит не в папке " + prefix +
                        " для записи вида «" + entry.kind + "»";
    }
    // Folding makes this test wider than plain equality: a name that differs from a shipped one
    // just in case, underscores or spacing is refused as well.
    if (shipped.count(folded_block_name(py::strip(entry.name)))) {
        return SHIPPED_NAME_REFUSAL.in(en ? Language::EN : Language::RU);
    }
    try {
        // This check reports by throwing, and its message becomes the reason. The last argument
        // tells it whether the entry is a module.
        validate_custom_library_block_name(entry.name, store, !is_block);
    } catch (const std::exception& error) {
        return failure_message(error, en);
    }
    // A name held by both kinds would be ambiguous: the scan in collect_dependencies does not
    // count a bare source id as a block when the module store knows the same name.
    if (!is_block && custom_oblib_exists(entry.name)) {
        return en ? "The name «" + py::strip(entry.name) +
                        "» is already taken by an .oblib block in Custom."
                  : "Имя «" + py::strip(entry.name) + "» уже занято блоком .oblib в Custom.";
    }
    std::string inner_name;
    if (is_block) {
        Json data;
        try {
            data = py::json_loads(bytes);
        } catch (const std::exception& error) {
            return std::string(en ? "the .oblib file cannot be read: "
                                  : "файл .oblib не читается: ") +
                   error.what();
        }
        // Depth is tested right after parsing, before the template is handed on to other code.
        if (oblib_nested_too_deeply(data)) {
            return (en ? "the .oblib file is nested deeper than " : "файл .oblib вложен глубже ") +
                   std::to_string(MAX_FIELD_DEPTH) + (en ? " levels" : " уровней");
        }
        // For data that is no object both iterators equal data.end(), so the one condition below
        // covers a wrong top-level type, missing keys, wrong value types and an empty template.
        const auto name_it = data.is_object() ? data.find("name") : data.end();
        const auto templ_it = data.is_object() ? data.find("template") : data.end();
        if (name_it == data.end() || !name_it->is_string() || templ_it == data.end() ||
            !templ_it->is_object() || templ_it->empty()) {
            return en ? "the .oblib file holds no entry name and template"
                      : "файл .oblib не содержит имени и шаблона записи";
        }
        // A built-in key would make the entry stand for a shipped block wherever one is used.
        if (!template_builtin_key(*templ_it).empty()) {
            return en ? "the .oblib file sets «_builtin»: a built-in block is not taken from a "
                        "project"
                      : "файл .oblib задаёт «_builtin»: встроенный блок из проекта не принимается";
        }
        inner_name = py::strip(name_it->get<std::string>());
    } else {
        // The module reader works on a path, so the bytes go through a temporary file.
        // QTemporaryDir deletes the folder with its contents when `dir` leaves this scope, on the
        // early returns as well.
        QTemporaryDir dir;
        if (!dir.isValid())
            return en ? "could not create a temporary folder"
                      : "не удалось создать временную папку";
        const QString temp_path = dir.filePath(QStringLiteral("embedded.morv"));
        QFile temp(temp_path);
        // Comparing the count written with the full size also catches a short write, such as on a
        // full disk, which would otherwise look like a damaged module.
        if (!temp.open(QIODevice::WriteOnly) ||
            temp.write(bytes.data(), qint64(bytes.size())) != qint64(bytes.size())) {
            return en ? "could not create a temporary file" : "не удалось создать временный файл";
        }
        // QFile buffers its writes; closing flushes them, so the readers that open the file by
        // path below see all of it.
        temp.close();
        try {
            // Member names are checked before the module is read. A failure in either step ends in
            // the handler below and is reported as an unreadable archive.
            refuse_unsafe_member_names(ZipReader(temp_path.toStdString()).member_names(), ".morv");
            inner_name = py::strip(read_morv_file(temp_path.toStdString()).name);
        } catch (const std::exception& error) {
            return (en ? "the module archive cannot be read: " : "архив модуля не читается: ") +
                   failure_message(error, en);
        }
    }
    // Both names are trimmed but not folded, so "pump" in the file against "Pump" in the index is
    // a mismatch. Were it let through, the sync would record the file under a name that the file
    // itself does not carry.
    if (inner_name != py::strip(entry.name)) {
        return en ? "the name inside the file («" + inner_name +
                        "») does not match the project index"
                  : "имя внутри файла («" + inner_name + "») не совпадает с индексом проекта";
    }
    return std::nullopt;
}

// The final return serves "not_in_bundle_module" and also any code not tested above it, so a new
// code needs its own branch before that point.
std::string issue_text(const std::string& code, const std::string& name, bool english) {
    if (code == "missing_local_block") {
        return english ? "Block «" + name + "» not found in Custom."
                       : "Блок «" + name + "» не найден в Custom.";
    }
    if (code == "missing_local_module") {
        return english ? "Module «" + name + "»: «" + name + ".morv» not found in Custom."
                       : "Модуль «" + name + "»: файл «" + name + ".morv» не найден в Custom.";
    }
    if (code == "unreadable_module") {
        return english ? "Module «" + name + "»: could not read «" + name + ".morv»."
                       : "Модуль «" + name + "»: не удалось прочитать «" + name + ".morv».";
    }
    if (code == "not_in_bundle_block") {
        return english ? "Block «" + name +
                             "» is used in the project but was not embedded in the .lorv archive."
                       : "Блок «" + name +
                             "» используется в проекте, но отсутствует во вложенной библиотеке.";
    }
    return english ? "Module «" + name +
                         "» is used in the project but was not embedded in the .lorv archive."
                   : "Модуль «" + name +
                         "» используется в проекте, но отсутствует во вложенной библиотеке.";
}

}  // namespace

// The index alone is written; file_bytes are not part of it and travel as separate zip members.
Json ProjectLibraryBundle::to_dict() const { return library_index_to_json(entries); }

// Throws LibraryBundleError when the format mark is absent or different, and data that is no
// object fails the same way. The message shows the value found, or "None" when there was none.
ProjectLibraryBundle ProjectLibraryBundle::from_dict(const Json& data) {
    const Json* format = nullptr;
    if (data.is_object()) {
        const auto it = data.find("format");
        if (it != data.end()) format = &*it;
    }
    const std::string format_text = format ? value_text(*format) : std::string();
    if (py::strip(format_text) != LIBRARY_MANIFEST_FORMAT) {
        const std::string shown = format ? py::repr(*format) : std::string("None");
        throw LibraryBundleError("Неверный формат вложенной библиотеки: " + shown,
                                 "Invalid embedded library format: " + shown);
    }
    ProjectLibraryBundle bundle;
    // With a correct format mark but no index that can be read, the bundle stays empty and no
    // error is raised.
    if (auto entries = library_index_from_json(data)) bundle.entries = std::move(*entries);
    return bundle;
}

// Returns blocks first and modules second, each list in order of first use with its count.
std::pair<LibraryUseCounts, LibraryUseCounts> collect_project_library_dependencies(
    const Project& project, const ModuleStore& store) {
    // One look at the library folders serves the whole scan.
    const LookupBatch batch;
    return collect_dependencies(project, store);
}

namespace {

// Walks the nodes depth first. A module shell is counted and then entered, both through the inner
// project it carries and through the stored project of that name; other nodes are matched against
// the Custom blocks. If module A stands twice in a project and its stored project uses B once, the
// result is A 2 and B 1, because the stored project is walked at the first meeting alone.
std::pair<LibraryUseCounts, LibraryUseCounts> collect_dependencies(const Project& project,
                                                                   const ModuleStore& store) {
    LibraryUseCounts blocks;
    LibraryUseCounts modules;
    std::set<std::string> scanned;
    std::function<void(const Project&)> scan = [&](const Project& current) {
        for (const Node& node : current.nodes) {
            const bool shell = normalize_block_type(node.block_type) == BLOCK_TYPE_MODULE ||
                               is_module_instance_node(node, store);
            if (shell) {
                // Three sources are tried in order: the node's parameter, the resolver and the
                // source id. A shell that yields no name from them is passed over, contents
                // included.
                std::string name = py::strip(param_text(node, "module_name"));
                if (name.empty()) name = resolve_module_name(node, store);
                if (name.empty()) name = trimmed_source_id(node);
                if (name.empty()) continue;
                count_name(modules, name);
                const auto inner = node.params.is_object()
                                       ? node.params.find("_module_inner_project")
                                       : node.params.end();
                // The inner project belongs to this one node, so it is walked each time and not
                // guarded by `scanned`: two instances of a module may hold different contents. The
                // recursion ends because the data is nested to a finite depth.
                if (node.params.is_object() && inner != node.params.end() && inner->is_object()) {
                    std::optional<Project> override_project;
                    try {
                        override_project = Project::from_dict(*inner);
                    } catch (const std::exception&) {
                    }
                    if (override_project) scan(*override_project);
                }
                // The name is entered before the stored project is walked. A module that contains
                // itself, directly or through another, therefore finds its name already there and
                // stops, where it would otherwise recurse without end.
                if (scanned.insert(name).second) {
                    std::optional<Project> stored;
                    try {
                        stored = store.load_module_project(name);
                    } catch (const std::exception&) {
                    }
                    if (stored) scan(*stored);
                }
                // A shell is done at this point, so it cannot be counted as a block as well.
                continue;
            }
            // A resolver failure is treated like no name, which leaves the source id below as the
            // last way to identify the node.
            std::optional<std::string> entry;
            try {
                entry = resolve_library_name_for_node(node, store);
            } catch (const std::exception&) {
            }
            // Names without a Custom entry are not counted here; such a node still gets its chance
            // through the source id.
            if (entry && custom_oblib_exists(*entry)) {
                count_name(blocks, py::strip(*entry));
                continue;
            }
            const std::string source = trimmed_source_id(node);
            // The source id counts as a block when Custom holds it and the module store does not,
            // so an id known to both is left out.
            if (!source.empty() && custom_oblib_exists(source) &&
                !store_has_module(store, source)) {
                count_name(blocks, source);
            }
        }
    };
    scan(project);
    return {blocks, modules};
}

}  // namespace

// Gathers the used names, finds each one's file and copies its bytes into the bundle, blocks
// before modules. A name with no file is left out without an error;
// dependencies_missing_from_bundle is what brings it up later. A read failure is not caught here,
// so it ends the build.
ProjectLibraryBundle build_project_library_bundle(const Project& project,
                                                  const ModuleStore& store) {
    auto [blocks, modules] = collect_project_library_dependencies(project, store);
    auto by_lower_name = [](const auto& a, const auto& b) {
        return py::lower(a.first) < py::lower(b.first);
    };
    // Stems are handed out in this order, so which name takes a stem first does not depend on
    // where nodes stand in the project. Names equal but for case keep their order of first use.
    std::stable_sort(blocks.begin(), blocks.end(), by_lower_name);
    std::stable_sort(modules.begin(), modules.end(), by_lower_name);

    ProjectLibraryBundle bundle;
    std::set<std::string> taken_blocks;
    std::set<std::string> taken_modules;
    auto add = [&](const std::string& name, long long count, const std::string& file,
                   const char* kind, std::string_view prefix, const char* suffix,
                   std::set<std::string>& taken) {
        LibraryBundleEntry entry;
        entry.name = name;
        entry.kind = kind;
        entry.path = member_path(prefix, name, suffix, taken);
        std::string bytes = read_whole_file(file);
        // The hash is taken from the very bytes that get stored, and before they are moved away
        // below. The entry itself is moved last, because its path is still needed as the key.
        entry.sha256 = sha256_hex(bytes);
        entry.use_count = count;
        bundle.file_bytes[entry.path] = std::move(bytes);
        bundle.entries.push_back(std::move(entry));
    };
    // One map serves all block lookups below, so they share one view of the Custom entries.
    const std::map<std::string, std::string> block_files = effective_custom_oblib_paths();
    for (const auto& [name, count] : blocks) {
        if (const auto file = block_files.find(name); file != block_files.end()) {
            add(name, count, file->second, LIBRARY_ENTRY_KIND_BLOCK, LIBRARY_BLOCKS_PREFIX,
                ".oblib", taken_blocks);
        }
    }
    for (const auto& [name, count] : modules) {
        if (const auto file = store.find_morv_path(name)) {
            add(name, count, *file, LIBRARY_ENTRY_KIND_MODULE, LIBRARY_MODULES_PREFIX, ".morv",
                taken_modules);
        }
    }
    return bundle;
}

// Puts the index first, then the members in index order. An entry without bytes, as in a bundle
// made by from_dict, stays in the index but adds no member.
std::vector<ZipMemberData> bundle_zip_payloads(const ProjectLibraryBundle& bundle) {
    std::vector<ZipMemberData> members;
    members.push_back({std::string(LIBRARY_INDEX_JSON), json_file_text(bundle.to_dict())});
    for (const LibraryBundleEntry& entry : bundle.entries) {
        const auto bytes = bundle.file_bytes.find(entry.path);
        if (bytes != bundle.file_bytes.end()) members.push_back({entry.path, bytes->second});
    }
    return members;
}

// An absent index, a damaged one and one over a limit all give an empty result. The last case
// alone writes to `refusal`, which may be null; otherwise the text is left untouched, so a caller
// should pass it in empty.
std::optional<ProjectLibraryBundle> read_bundle_from_zip(const ZipReader& archive,
                                                         std::string* refusal, Language language) {
    const std::string index_name(LIBRARY_INDEX_JSON);
    if (!archive.has_member(index_name)) return std::nullopt;
    const bool en = language == Language::EN;
    const auto refuse = [&](std::size_t most, const char* what_en, const char* what_ru) {
        if (refusal) {
            *refusal = index_name + (en ? ": more than " : ": больше ") + std::to_string(most) +
                       " " + (en ? what_en : what_ru) +
                       (en ? "; the embedded library is not applied"
                           : "; вложенная библиотека не применяется");
        }
        return std::nullopt;
    };
    try {
        // A damaged or oversized member is no index, like one that does not parse.
        const Json data = py::json_loads(archive.read_member(index_name), limits::INDEX_MAX_VALUES);
        if (!data.is_object()) return std::nullopt;
        // A missing or odd "entries" value is left for from_dict to deal with. Exactly
        // MAX_BUNDLE_ENTRIES entries are still accepted; one more refuses the whole index, not
        // just the surplus.
        const auto entries = data.find("entries");
        if (entries != data.end() && entries->is_array() &&
            entries->size() > limits::MAX_BUNDLE_ENTRIES) {
            return refuse(limits::MAX_BUNDLE_ENTRIES, "entries", "записей");
        }
        return ProjectLibraryBundle::from_dict(data);
    } catch (const py::JsonValueLimitError& error) {
        // Parsing stops at the value limit with an error of its own, kept apart from the handler
        // below because the user is told about it.
        return refuse(error.most, "JSON names and values", "имён и значений JSON");
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Hands back a plain copy when the key is not there. The argument is left as it was, unlike in the
// overload below, which edits the project in place.
Project strip_transient_library_meta(const Project& project) {
    if (!project.meta.is_object() || !project.meta.contains(PENDING_LIBRARY_SYNC_META_KEY)) {
        return project;
    }
    Project out = project;
    out.meta.erase(PENDING_LIBRARY_SYNC_META_KEY);
    return out;
}

Project strip_transient_library_meta(Project&& project) {
    // Erasing an absent key changes nothing, so the object test is the one guard needed.
    if (project.meta.is_object()) project.meta.erase(PENDING_LIBRARY_SYNC_META_KEY);
    return std::move(project);
}

// Copies the project and hands the copy to the overload below, which holds the actual logic.
Project attach_pending_library_sync(const Project& project,
                                    const std::optional<ProjectLibraryBundle>& bundle) {
    return attach_pending_library_sync(Project(project), bundle);
}

Project attach_pending_library_sync(Project&& project,
                                    const std::optional<ProjectLibraryBundle>& bundle) {
    // An older pending index goes first. With no bundle, or an empty one, the result therefore
    // carries no pending sync at all and not a stale one.
    Project out = strip_transient_library_meta(std::move(project));
    if (bundle && !bundle->entries.empty()) {
        // A key can be set just on an object, so meta of another type is replaced by an empty
        // object, and its former value is dropped.
        if (!out.meta.is_object()) out.meta = Json::object();
        out.meta[PENDING_LIBRARY_SYNC_META_KEY] = bundle->to_dict();
    }
    return out;
}

// A missing, malformed or wrongly marked index reads as "nothing pending", so callers need no
// error handling. The result has no file bytes; those have to come from the project archive.
std::optional<ProjectLibraryBundle> pending_library_bundle(const Project& project) {
    if (!project.meta.is_object()) return std::nullopt;
    const auto it = project.meta.find(PENDING_LIBRARY_SYNC_META_KEY);
    if (it == project.meta.end() || !it->is_object()) return std::nullopt;
    try {
        return ProjectLibraryBundle::from_dict(*it);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

Project clear_pending_library_sync(const Project& project) {
    return strip_transient_library_meta(project);
}

// Gives 64 lower-case hex digits. Comparisons with an entry's sha256 are plain text tests, so a
// hash in the index must have the same form: upper-case digits would count as different.
std::string sha256_hex(std::string_view bytes) {
    return QCryptographicHash::hash(QByteArrayView(bytes.data(), qsizetype(bytes.size())),
                                    QCryptographicHash::Sha256)
        .toHex()
        .toStdString();
}

// An empty result stands both for no local file and for a file that could not be read.
std::optional<std::string> local_file_sha256_for_entry(const LibraryBundleEntry& entry,
                                                       const ModuleStore& store) {
    const std::optional<std::string> path = local_file_path_for_entry(entry, store);
    if (!path) return std::nullopt;
    try {
        return sha256_hex(read_whole_file(*path));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

namespace {

// Besides naming the statuses, this table is walked by summarize_bundle_vs_local to set up its
// counters, so a new status must be added here to start at zero.
constexpr EnumTextTable<LocalCompareStatus, 3> COMPARE_STATUS_VALUES{{
    {LocalCompareStatus::MISSING, "missing"},
    {LocalCompareStatus::IDENTICAL, "identical"},
    {LocalCompareStatus::DIFFERENT, "different"},
}};

// Read in both directions: changing a text here changes what sync_action_value gives and what
// sync_action_from_value accepts.
constexpr EnumTextTable<SyncAction, 4> SYNC_ACTION_VALUES{{
    {SyncAction::IMPORT, "import"},
    {SyncAction::REPLACE, "replace"},
    {SyncAction::KEEP_LOCAL, "keep_local"},
    {SyncAction::SKIP, "skip"},
}};

}  // namespace

std::string_view local_compare_status_value(LocalCompareStatus status) {
    return enum_text(COMPARE_STATUS_VALUES, status);
}

std::string_view sync_action_value(SyncAction action) {
    return enum_text(SYNC_ACTION_VALUES, action);
}

std::optional<SyncAction> sync_action_from_value(std::string_view value) {
    return enum_from_text(SYNC_ACTION_VALUES, value);
}

// A local file that cannot be read counts as MISSING, because the hash lookup gives nothing in
// that case.
LocalCompareStatus compare_entry_with_local(const LibraryBundleEntry& entry,
                                            const ModuleStore& store) {
    const std::optional<std::string> local = local_file_sha256_for_entry(entry, store);
    if (!local) return LocalCompareStatus::MISSING;
    return *local == entry.sha256 ? LocalCompareStatus::IDENTICAL : LocalCompareStatus::DIFFERENT;
}

std::map<LocalCompareStatus, int> summarize_bundle_vs_local(const ProjectLibraryBundle& bundle,
                                                            const ModuleStore& store) {
    std::map<LocalCompareStatus, int> counts;
    // Starting from zero puts each status in the map even when no entry has it. Two identical
    // entries and one absent give MISSING 1, IDENTICAL 2, DIFFERENT 0.
    for (const auto& [status, value] : COMPARE_STATUS_VALUES) counts[status] = 0;
    for (const LibraryBundleEntry& entry : bundle.entries) {
        ++counts[compare_entry_with_local(entry, store)];
    }
    return counts;
}

// These are the entries that need a choice before the sync: apply_library_bundle_sync keeps the
// local file of such an entry unless told to replace it. They come out in index order.
std::vector<LibraryBundleEntry> conflict_entries(const ProjectLibraryBundle& bundle,
                                                 const ModuleStore& store) {
    std::vector<LibraryBundleEntry> out;
    for (const LibraryBundleEntry& entry : bundle.entries) {
        if (compare_entry_with_local(entry, store) == LocalCompareStatus::DIFFERENT)
            out.push_back(entry);
    }
    return out;
}

namespace {

std::string read_entry_member(const ZipReader& archive, const LibraryBundleEntry& entry,
                              std::uint64_t max_bytes = ARCHIVE_MEMBER_MAX_BYTES) {
    // The path is normalized as in embedded_entry_refusal, so the member that is read is the one
    // whose path gets checked there.
    const std::string wanted = normalize_zip_entry(entry.path);
    if (!archive.has_member(wanted)) {
        throw LibraryBundleError("элемент «" + entry.path + "» отсутствует в архиве",
                                 "member «" + entry.path + "» is missing from the archive");
    }
    return archive.read_member(wanted, max_bytes);
}

// The refusal of an embedded file larger than the library takes of its kind.
std::string oversized_entry_text(const LibraryBundleEntry& entry, bool en) {
    const bool module = entry.kind == LIBRARY_ENTRY_KIND_MODULE;
    // These limits must stay the ones that apply_library_bundle_sync passes to read_entry_member,
    // or the message would quote a number that was not applied.
    const std::string most =
        std::to_string(module ? limits::MORV_MAX_BYTES : limits::OBLIB_MAX_BYTES);
    if (en)
        return (module ? "the module archive is larger than " : "the .oblib file is larger than ") +
               most + " bytes";
    return (module ? "архив модуля больше " : "файл .oblib больше ") + most + " байт";
}

}  // namespace

std::string read_bundle_entry_bytes(const std::string& archive_path,
                                    const LibraryBundleEntry& entry) {
    // Opening through the shared reader applies its checks of the archive itself.
    return read_entry_member(ZipReader(archive_path), entry);
}

// Returns the path written. When the entry in use lies in another folder, that file stays as it is
// and the new one is added to the user folder.
std::string write_oblib_bytes_to_custom(const LibraryBundleEntry& entry, const std::string& bytes) {
    const std::string dir = ensure_block_lib_subdir(BlockLibKind::Custom);
    std::string target;
    // Replace the file that loading uses when it is the user's; otherwise a new file in the
    // user folder, which loading reads last.
    if (const auto current = effective_custom_oblib_path(entry.name);
        current && same_folder(*current, dir)) {
        target = *current;
    } else {
        const std::string stem = unique_slug_stem(entry.name, OBLIB_SUFFIX, taken_file_names(dir));
        target = QDir(to_qstring(dir)).filePath(to_qstring(stem + OBLIB_SUFFIX)).toStdString();
    }
    // The library is told of the change after the new contents are in place, so a refresh reads
    // the finished file. If the write throws, nothing is announced.
    write_file_atomic(target, bytes);
    note_library_file_changed(target);
    return target;
}

// A file-backed store with a folder of its own gets the module there; any other store falls back
// to the user's Custom folder.
std::string module_store_write_dir(const ModuleStore& store) {
    if (const auto* files = dynamic_cast<const FileModuleStore*>(&store)) {
        if (auto dir = files->store_dir()) return *dir;
    }
    return ensure_block_lib_subdir(BlockLibKind::Custom);
}

std::string write_morv_bytes_to_custom(const LibraryBundleEntry& entry, const std::string& bytes,
                                       const ModuleStore& store) {
    std::string target;
    // Unlike a block, an existing module file is overwritten wherever the store found it; there is
    // no test for the user folder.
    if (const auto current = store.find_morv_path(entry.name)) {
        target = *current;
    } else {
        const std::string dir = module_store_write_dir(store);
        const std::string stem = unique_slug_stem(entry.name, ".morv", taken_file_names(dir));
        target = QDir(to_qstring(dir)).filePath(to_qstring(stem + ".morv")).toStdString();
    }
    write_file_atomic(target, bytes);
    note_library_file_changed(target);
    return target;
}

namespace {

// What one sync knows of the local library, taken once and kept up to date with its own writes,
// so that each entry costs the same however many the archive holds.
class SyncTarget {
public:
    // Keeps a reference to the store, so the store must outlive this object.
    explicit SyncTarget(const ModuleStore& store) : store_(store) {}

    // The block map is built when the first block is asked for, so a sync of modules alone never
    // loads it. Modules are asked of the store each time.
    std::optional<std::string> local_path(const LibraryBundleEntry& entry) {
        if (entry.kind == LIBRARY_ENTRY_KIND_MODULE) return store_.find_morv_path(entry.name);
        if (!blocks_) blocks_ = effective_custom_oblib_paths();
        const auto it = blocks_->find(py::strip(entry.name));
        if (it == blocks_->end()) return std::nullopt;
        return it->second;
    }

    // Follows the same rules as compare_entry_with_local, including MISSING for an unreadable
    // file, but takes block paths from the kept map and so sees the files this sync has written.
    LocalCompareStatus compare(const LibraryBundleEntry& entry) {
        const std::optional<std::string> path = local_path(entry);
        if (!path) return LocalCompareStatus::MISSING;
        try {
            return sha256_hex(read_whole_file(*path)) == entry.sha256
                       ? LocalCompareStatus::IDENTICAL
                       : LocalCompareStatus::DIFFERENT;
        } catch (const std::exception&) {
            return LocalCompareStatus::MISSING;
        }
    }

    // The library's indexes read the files written once the sync is over: one new view per
    // folder instead of one per file.
    ~SyncTarget() {
        // An exception leaving a destructor would end the program, so a failed refresh is
        // swallowed. Files already written stay on disk.
        try {
            note_library_files_changed(written_);
        } catch (const std::exception&) {
        }
    }

    void write(const LibraryBundleEntry& entry, const std::string& bytes) {
        const bool is_block = entry.kind == LIBRARY_ENTRY_KIND_BLOCK;
        const std::string dir = is_block ? ensure_block_lib_subdir(BlockLibKind::Custom)
                                         : module_store_write_dir(store_);
        const char* suffix = is_block ? OBLIB_SUFFIX : ".morv";
        std::string target;
        // Replace the file that loading uses when it is the user's; otherwise a new file in
        // the user folder, which loading reads last.
        if (const auto current = local_path(entry);
            current && (!is_block || same_folder(*current, dir))) {
            // A module is replaced where the store found it, while a block must lie in the user
            // folder to get here.
            target = *current;
        } else {
            std::set<std::string>& taken = taken_[dir];
            // An empty set means "not listed yet". An empty folder may be listed once more, until
            // the first name is added.
            if (taken.empty()) taken = taken_file_names(dir);
            const std::string stem = unique_slug_stem(entry.name, suffix, taken);
            // Reserves the name for the rest of the sync. Without this, two new entries that lead
            // to the same stem would get the same file, and the second would overwrite the first.
            taken.insert(py::lower(stem + suffix));
            target = QDir(to_qstring(dir)).filePath(to_qstring(stem + suffix)).toStdString();
        }
        // A write that throws skips the two lines below, so neither the change list nor the block
        // map mentions a file that was not written.
        write_file_atomic(target, bytes);
        written_.push_back(target);
        if (is_block && blocks_) (*blocks_)[py::strip(entry.name)] = target;
    }

private:
    const ModuleStore& store_;
    // Paths written so far, announced together by the destructor.
    std::vector<std::string> written_;
    // Empty until the first block lookup, which is not the same as a loaded map with no entries.
    // Keys are entry names, values are file paths.
    std::optional<std::map<std::string, std::string>> blocks_;
    // Lower-cased file names with their suffix, by folder. Blocks and modules that go to the same
    // folder share one set.
    std::map<std::string, std::set<std::string>> taken_;
};

}  // namespace

// Each entry is handled on its own, and a failure becomes a line in result.errors while the loop
// goes on. A name ends up in one of the lists imported, replaced, unchanged, kept_local or errors.
// An entry that must be written passes the size limit, the hash test and embedded_entry_refusal
// first, in that order.
LibrarySyncApplyResult apply_library_bundle_sync(const std::string& archive_path,
                                                 const ProjectLibraryBundle& bundle,
                                                 const std::map<std::string, SyncAction>& choices,
                                                 const ModuleStore& store, Language language) {
    const bool en = language == Language::EN;
    LibrarySyncApplyResult result;
    // The library folders are listed once; the sync's own writes are noted as they happen.
    const LookupBatch batch;
    // Collected once for the whole sync, as it goes through the catalogue and loads templates.
    const std::unordered_set<std::string> shipped = shipped_block_names();
    // Declared after the batch and so destroyed before it: the written files are announced while
    // the batch still exists.
    SyncTarget local(store);
    // Opened at the first entry that needs bytes, so a sync with nothing to write does not touch
    // the archive.
    std::unique_ptr<ZipReader> archive;
    std::string archive_error;
    // A name that the index lists twice is refused, whichever entry would win.
    std::map<std::string, int> listed;
    // Names are counted trimmed, so "Pump" and "Pump " are two listings of one name.
    for (const LibraryBundleEntry& entry : bundle.entries) ++listed[py::strip(entry.name)];
    for (const LibraryBundleEntry& entry : bundle.entries) {
        int& times = listed[py::strip(entry.name)];
        // For a name listed twice, the first pass finds 2, reports it and sets 0; the second finds
        // 0 and moves on in silence. Neither entry is compared or written.
        if (times != 1) {
            if (times > 1)
                result.errors.push_back(entry_error(entry, DUPLICATE_ENTRY_REFUSAL.in(language)));
            times = 0;  // one line per name
            continue;
        }
        const LocalCompareStatus status = local.compare(entry);
        if (status == LocalCompareStatus::IDENTICAL) {
            result.unchanged.push_back(entry.name);
            continue;
        }
        SyncAction action = SyncAction::IMPORT;
        if (status == LocalCompareStatus::DIFFERENT) {
            // The key is the name exactly as the index has it, untrimmed. A missing choice, or one
            // other than REPLACE, keeps the local file, so local work is overwritten on explicit
            // request alone.
            const auto choice = choices.find(entry.name);
            action = choice != choices.end() && choice->second == SyncAction::REPLACE
                         ? SyncAction::REPLACE
                         : SyncAction::KEEP_LOCAL;
        }
        if (action == SyncAction::KEEP_LOCAL) {
            result.kept_local.push_back(entry.name);
            continue;
        }
        try {
            // The text of a failed opening is kept, so later entries report it without opening the
            // archive again.
            if (!archive && archive_error.empty()) {
                try {
                    archive = std::make_unique<ZipReader>(archive_path);
                } catch (const std::exception& error) {
                    archive_error = failure_message(error, en);
                }
            }
            if (!archive) throw LibraryBundleError(archive_error);
            const bool is_module = entry.kind == LIBRARY_ENTRY_KIND_MODULE;
            std::string bytes;
            try {
                // The limit depends on the kind. Going over it has its own handler so that the
                // line can state the limit in bytes.
                bytes = read_entry_member(
                    *archive, entry, is_module ? limits::MORV_MAX_BYTES : limits::OBLIB_MAX_BYTES);
            } catch (const ArchiveMemberTooLarge&) {
                result.errors.push_back(entry_error(entry, oversized_entry_text(entry, en)));
                continue;
            }
            // The index hash decided that the local file was missing or different, so the bytes
            // must match it too; otherwise the file written would not be the one that was
            // compared.
            if (sha256_hex(bytes) != entry.sha256) {
                result.errors.push_back(
                    entry_error(entry, en ? "hash does not match the project index"
                                          : "хеш не совпадает с индексом проекта"));
                continue;
            }
            // The last gate before the disk: past this point the bytes are written as they are.
            if (const auto refusal = embedded_entry_refusal(entry, bytes, store, shipped, en)) {
                result.errors.push_back(entry_error(entry, *refusal));
                continue;
            }
            // The name is added to a result list after the write has returned, so a failed write
            // shows up among the errors and not as imported.
            local.write(entry, bytes);
            (action == SyncAction::IMPORT ? result.imported : result.replaced)
                .push_back(entry.name);
        } catch (const std::exception& error) {
            result.errors.push_back(entry_error(entry, failure_message(error, en)));
        }
    }
    return result;
}

std::vector<LibraryDependencyIssue> dependencies_missing_from_bundle(
    const Project& project, const ProjectLibraryBundle& bundle, const ModuleStore& store) {
    // Names are compared exactly as they stand in the index. An entry counts as embedded by being
    // listed, whether or not its bytes are at hand.
    std::set<std::string> embedded;
    for (const LibraryBundleEntry& entry : bundle.entries) embedded.insert(entry.name);
    const auto [blocks, modules] = collect_project_library_dependencies(project, store);
    std::vector<LibraryDependencyIssue> issues;
    for (const auto& [name, count] : blocks) {
        if (!embedded.count(name))
            issues.push_back({name, LIBRARY_ENTRY_KIND_BLOCK, "not_in_bundle_block"});
    }
    for (const auto& [name, count] : modules) {
        if (!embedded.count(name))
            issues.push_back({name, LIBRARY_ENTRY_KIND_MODULE, "not_in_bundle_module"});
    }
    return issues;
}

// Checks the project against the local library, not against a bundle. A module can be missing or
// present but unreadable, and gets at most one of these issues.
std::vector<LibraryDependencyIssue> unresolved_library_dependencies(const Project& project,
                                                                    const ModuleStore& store) {
    const auto [blocks, modules] = collect_project_library_dependencies(project, store);
    std::vector<LibraryDependencyIssue> issues;
    for (const auto& [name, count] : blocks) {
        if (!custom_oblib_exists(name)) {
            issues.push_back({name, LIBRARY_ENTRY_KIND_BLOCK, "missing_local_block"});
        }
    }
    for (const auto& [name, count] : modules) {
        if (!store_has_module(store, name)) {
            issues.push_back({name, LIBRARY_ENTRY_KIND_MODULE, "missing_local_module"});
            continue;
        }
        // An exception and an empty result both leave the flag false, so the two read alike as an
        // unreadable module.
        bool loaded = false;
        try {
            loaded = store.load_module_project(name).has_value();
        } catch (const std::exception&) {
        }
        if (!loaded) issues.push_back({name, LIBRARY_ENTRY_KIND_MODULE, "unreadable_module"});
    }
    return issues;
}

// The issue holds a code and no text, so one report can be shown in either language.
std::string LibraryDependencyIssue::message(Language language) const {
    return issue_text(code, name, language == Language::EN);
}

// Call it after the sync: the two dependency checks at the end read the library as it is now, and
// a block just imported should be found there.
LibraryOpenReport build_library_open_report(const Project& project,
                                            const ProjectLibraryBundle& bundle,
                                            const LibrarySyncApplyResult& result,
                                            const ModuleStore& store) {
    std::map<std::string, std::string> kinds;
    // The result lists hold bare names, so the kind is looked up in the index. A name that the
    // bundle does not list is not counted.
    for (const LibraryBundleEntry& entry : bundle.entries) kinds[entry.name] = entry.kind;
    LibraryOpenReport report;
    for (const std::string& name : result.imported) {
        const auto it = kinds.find(name);
        if (it == kinds.end()) continue;
        // The conditional picks one of two counters, and the increment applies to the one picked.
        ++(it->second == LIBRARY_ENTRY_KIND_MODULE ? report.imported_modules
                                                   : report.imported_blocks);
    }
    for (const std::string& name : result.replaced) {
        const auto it = kinds.find(name);
        if (it == kinds.end()) continue;
        ++(it->second == LIBRARY_ENTRY_KIND_MODULE ? report.replaced_modules
                                                   : report.replaced_blocks);
    }
    report.unchanged = static_cast<int>(result.unchanged.size());
    report.kept_local = static_cast<int>(result.kept_local.size());
    report.sync_errors = result.errors;
    report.unresolved = unresolved_library_dependencies(project, store);
    report.not_in_bundle = dependencies_missing_from_bundle(project, bundle, store);
    return report;
}

// Entries that were kept local or unchanged are not problems; neither count is looked at.
bool has_problems(const LibraryOpenReport& report) {
    return !report.sync_errors.empty() || !report.unresolved.empty() ||
           !report.not_in_bundle.empty();
}

// A report with nothing but unchanged or kept entries stays silent, so reopening a project that is
// already in step shows no message.
bool should_notify(const LibraryOpenReport& report) {
    return report.imported_blocks > 0 || report.imported_modules > 0 ||
           report.replaced_blocks > 0 || report.replaced_modules > 0 || has_problems(report);
}

// Returns the title and then the body. The body has the counts first, then sync errors, names not
// embedded, and names not found locally. Two imported blocks and nothing else give "Library
// restored" with "Imported: 2 block(s), 0 module(s)."
std::pair<std::string, std::string> format_library_open_report(const LibraryOpenReport& report,
                                                               Language language) {
    const bool en = language == Language::EN;
    const bool problems = has_problems(report);
    std::string title = problems ? (en ? "Library sync issues" : "Проблемы библиотеки проекта")
                                 : (en ? "Library restored" : "Библиотека проекта");
    auto n = [](int value) { return std::to_string(value); };
    std::vector<std::string> lines;
    // One non-zero count is enough for the line, and the other is then shown as 0.
    if (report.imported_blocks || report.imported_modules) {
        lines.push_back(en ? "Imported: " + n(report.imported_blocks) + " block(s), " +
                                 n(report.imported_modules) + " module(s)."
                           : "Импортировано: блоков " + n(report.imported_blocks) + ", модулей " +
                                 n(report.imported_modules) + ".");
    }
    if (report.replaced_blocks || report.replaced_modules) {
        lines.push_back(en ? "Replaced in Custom: " + n(report.replaced_blocks) + " block(s), " +
                                 n(report.replaced_modules) + " module(s)."
                           : "Заменено в Custom: блоков " + n(report.replaced_blocks) +
                                 ", модулей " + n(report.replaced_modules) + ".");
    }
    if (report.unchanged) {
        lines.push_back(en ? "Already up to date: " + n(report.unchanged) + " item(s)."
                           : "Без изменений (совпадало с локальным): " + n(report.unchanged) + ".");
    }
    if (report.kept_local) {
        lines.push_back(en ? "Kept local version: " + n(report.kept_local) + " item(s)."
                           : "Оставлена локальная версия: " + n(report.kept_local) + ".");
    }
    for (const std::string& line : report.sync_errors) lines.push_back(line);
    for (const auto& issue : report.not_in_bundle) lines.push_back(issue.message(language));
    for (const auto& issue : report.unresolved) lines.push_back(issue.message(language));
    std::string body = py::join("\n", lines);
    // Reached with an empty text when no count is set and there are no problems, as with a bundle
    // that has no entries.
    if (body.empty()) {
        body = en ? "Embedded library matches local Custom."
                  : "Вложенная библиотека совпадает с локальным Custom.";
    }
    return {title, body};
}

// Member names are checked as those of a module archive before the index is read. Errors from
// opening and from this check reach the caller, while an index that is absent, damaged or over a
// limit gives an empty result, as no refusal text is asked for.
std::optional<ProjectLibraryBundle> read_morv_embedded_bundle(const std::string& path) {
    const ZipReader archive(path);
    check_archive_members(archive.member_names(), ArchiveKind::Morv);
    return read_bundle_from_zip(archive);
}

}  // namespace orvs
