/*
 * Supplies the built-in block catalog and connection presets, and manages the user's saved Custom
 * blocks on top of the `.oblib` files. A new block goes through name validation and then
 * write_oblib; listing and name checks also ask the given ModuleStore, since blocks and modules
 * share one set of names. Functions that look up or load saved blocks first call
 * ensure_migrated_legacy_json, which moves entries of the older single JSON file into `.oblib`
 * files, so migrated entries are seen by the same call. Refused names and unknown entries are
 * reported as LibraryError with a Russian and an English text.
 */
#include "storage/library_catalog.hpp"

#include <unicode/uchar.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QStandardPaths>
#include <algorithm>
#include <atomic>
#include <mutex>

#include "models/json_reader.hpp"
#include "models/pytext.hpp"
#include "models/qt_text.hpp"

namespace orvs {

// Default parameters by block name, built on the first call and shared by reference afterwards.
// Each row name also stands in the Network category of BLOCK_CATALOG, but relay_orvic and ir_orvic
// have no row here. Values are text, numbers included, so a reader has to convert ports and
// intervals itself.
const std::vector<ConnectionTemplateRow>& CONNECTION_TEMPLATE_ROWS() {
    static const std::vector<ConnectionTemplateRow> rows{
        {"TCP_Client",
         {{"connection_type", "tcp"},
          {"address", "127.0.0.1"},
          {"port", "502"},
          {"interval", "5"},
          {"keepalive", "5"},
          {"read_timeout", "5"},
          {"idle_timeout", "0"}}},
        {"UDP_Client",
         {{"connection_type", "udp"},
          {"address", "127.0.0.1"},
          {"port", "502"},
          {"local_port", "502"},
          {"interval", "5"}}},
        {"WebSocket_Client",
         {{"connection_type", "websocket"},
          {"address", "127.0.0.1"},
          {"port", "8765"},
          {"uri", "ws://127.0.0.1:8765"},
          {"interval", "5"},
          {"keepalive", "5"},
          {"read_timeout", "5"},
          {"idle_timeout", "0"}}},
        {"WebSocket_Server",
         {{"connection_type", "websocket_server"},
          {"address", "0.0.0.0"},
          {"port", "8765"},
          {"interval", "5"},
          {"keepalive", "5"},
          {"read_timeout", "5"},
          {"idle_timeout", "0"}}},
        {"TCP_Server",
         {{"connection_type", "tcp_server"},
          {"address", "0.0.0.0"},
          {"port", "9000"},
          {"interval", "5"},
          {"keepalive", "0"},
          {"read_timeout", "0"},
          {"idle_timeout", "0"}}},
        {"SSH_Client",
         {{"connection_type", "ssh"},
          {"address", "127.0.0.1"},
          {"port", "22"},
          {"login", ""},
          {"password", ""},
          {"interval", "5"},
          {"keepalive", "5"},
          {"read_timeout", "5"},
          {"idle_timeout", "0"}}},
        {"COM_Connect",
         {{"connection_type", "com"},
          {"com_port", "com1"},
          {"baud_rate", "115200"},
          {"data_bits", "8"},
          {"parity", "N"},
          {"stop_bits", "1"},
          {"interval", "5"}}},
    };
    return rows;
}

// Every name listed here is reserved: validate_custom_library_block_name refuses it for a user's
// block. The category text "Network" is matched literally by library_network_block_names, so
// renaming it would make that list empty.
const std::vector<CatalogCategory> BLOCK_CATALOG{
    {"Core", {"Start"}},
    {"Network",
     {"TCP_Client", "TCP_Server", "UDP_Client", "WebSocket_Client", "WebSocket_Server",
      "SSH_Client", "COM_Connect", "relay_orvic", "ir_orvic"}},
    {"Custom", {"Custom_Code"}},
};

namespace {

// Counted in code points, not bytes: 80 Cyrillic letters take 160 bytes in UTF-8 and still fit, 81
// do not.
constexpr std::size_t MAX_NAME_CHARS = 80;

// Keeps the first occurrence and its position. The comparison is exact, so "Pump" and "pump" both
// stay.
void append_unique(std::vector<std::string>& names, const std::string& name) {
    if (std::find(names.begin(), names.end(), name) == names.end()) {
        names.push_back(name);
    }
}

// Orders without regard to case and settles ties by the exact text, so the result does not depend
// on the input order: "abc", "ABC", "Abd" becomes "ABC", "abc", "Abd".
void sort_by_lower(std::vector<std::string>& names) {
    std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        const std::string la = py::lower(a);
        const std::string lb = py::lower(b);
        return la != lb ? la < lb : a < b;
    });
}

bool is_catalog_name(const std::string& name) {
    for (const CatalogCategory& category : BLOCK_CATALOG) {
        for (std::string_view entry : category.names) {
            if (entry == name) {
                return true;
            }
        }
    }
    return false;
}

// Python's str.isalnum for one character: a letter or any numeric character.
bool is_letter_or_digit(char32_t c) {
    const auto cp = static_cast<UChar32>(c);
    return u_isalpha(cp) || u_getIntPropertyValue(cp, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

bool is_name_start(char32_t c) { return is_letter_or_digit(c) || c == '_' || c == '-' || c == '.'; }

// Cyrillic letters already pass as letters; the range adds the non-letters of that block, such as
// the combining mark U+0483, which therefore may continue a name but not start one.
bool is_name_rest(char32_t c) {
    return is_name_start(c) || c == ' ' || c == '(' || c == ')' || (c >= 0x0400 && c <= 0x04FF);
}

// Replaces the first occurrence only and does not scan the inserted value, so a user's name that
// itself contains "{n}" appears in the message unchanged.
std::string replace_placeholder(std::string text, std::string_view placeholder,
                                const std::string& value) {
    const auto at = text.find(placeholder);
    if (at != std::string::npos) {
        text.replace(at, placeholder.size(), value);
    }
    return text;
}

// The name pattern: first character a letter or digit of any script, "_", "-" or "."; further
// characters also a space, "(", ")" or any character of U+0400..U+04FF.
bool name_matches_pattern(std::string_view name) {
    // Decoding to UCS-4 makes the test run per character, not per UTF-8 byte or UTF-16 half. "Pump
    // (2)" passes, "(2) Pump" fails on its first character and "a/b" fails on the slash.
    const QList<uint> chars = to_qstring(std::string(name)).toUcs4();
    if (chars.empty() || !is_name_start(chars.front())) {
        return false;
    }
    return std::all_of(chars.begin() + 1, chars.end(), [](uint c) { return is_name_rest(c); });
}

}  // namespace

// Also creates the folder as a side effect, but not the file; callers have to test whether the
// file exists.
std::string legacy_custom_store_path() {
    QString base = QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation);
    if (base.isEmpty()) {
        base = QDir::homePath() + QStringLiteral("/.config");
    }
    const QString folder = QDir::cleanPath(base + QStringLiteral("/ORVS"));
    QDir().mkpath(folder);
    return to_std_string(folder + QStringLiteral("/custom_library_blocks.json"));
}

std::vector<std::string> library_network_block_names() {
    std::vector<std::string> names;
    for (const CatalogCategory& category : BLOCK_CATALOG) {
        if (category.category == "Network") {
            names.assign(category.names.begin(), category.names.end());
        }
    }
    return names;
}

// Returns the trimmed name, which is the one to store. The checks run from cheap to costly, the
// module store being asked last. An existing `.oblib` entry of the same name is not checked here.
std::string validate_custom_library_block_name(std::string_view name, const ModuleStore& store,
                                               bool allow_existing_module) {
    const std::string trimmed = py::strip(name);
    if (trimmed.empty()) {
        throw LibraryError("Введите имя блока.", "Enter a block name.");
    }
    if (static_cast<std::size_t>(to_qstring(trimmed).toUcs4().size()) > MAX_NAME_CHARS) {
        const std::string most = std::to_string(MAX_NAME_CHARS);
        throw LibraryError("Имя не длиннее " + most + " символов.",
                           "The name may be at most " + most + " characters long.");
    }
    if (!name_matches_pattern(trimmed)) {
        throw LibraryError(
            "Допустимы буквы, цифры, пробел, «-», «_», «.», круглые скобки.",
            "Allowed are letters, digits, blanks, «-», «_», «.» and round brackets.");
    }
    if (is_catalog_name(trimmed)) {
        throw LibraryError("Такое имя уже занято стандартным блоком библиотеки.",
                           "This name is already used by a standard library block.");
    }
    // With allow_existing_module set the store is not asked at all. A store that fails to answer
    // counts as not having the name, so its error does not stop the user from saving a block.
    if (!allow_existing_module) {
        bool exists = false;
        try {
            exists = store.name_exists_in_module_store(trimmed);
        } catch (const std::exception&) {
            exists = false;
        }
        if (exists) {
            throw LibraryError(
                replace_placeholder("Модуль «{s}» уже есть в библиотеке Custom.", "{s}", trimmed),
                replace_placeholder("Module «{s}» already exists in the Custom library.", "{s}",
                                    trimmed));
        }
    }
    return trimmed;
}

void ensure_migrated_legacy_json() {
    // Inside a lookup batch the older store is looked for once.
    static std::atomic<std::uint64_t> checked_batch{0};
    const std::uint64_t batch = folder_indexes_enabled() ? LookupBatch::current() : 0;
    // exchange returns the previous number: in batch 7 the first caller gets an older value and
    // goes on, the next gets 7 and returns. Batch 0 stands for no batch, and then every call looks
    // for the file.
    if (batch != 0 && checked_batch.exchange(batch) == batch) {
        return;
    }
    // The reload of the start may run it beside the interface thread.
    static std::mutex migrating;
    // A caller that waited here looks for the file only after taking the lock, so once the first
    // caller has renamed it, the second leaves at the isFile test.
    const std::lock_guard lock(migrating);
    const std::string path = legacy_custom_store_path();
    if (!QFileInfo(to_qstring(path)).isFile()) {
        return;
    }
    Json data;
    try {
        data = py::json_loads(read_file_bytes(path));
    } catch (const std::exception&) {
        return;
    }
    if (!data.is_object() || !data.contains("entries") || !data["entries"].is_array()) {
        return;
    }
    // Calls load_oblib_subdir directly because load_custom_templates would come back into this
    // function and lock the same non-recursive mutex again.
    const TemplateMap existing = load_oblib_subdir(BlockLibKind::Custom);
    bool all_written = true;
    for (const Json& item : data["entries"]) {
        if (!item.is_object()) {
            continue;
        }
        const auto name = item.find("name");
        const auto templ = item.find("template");
        if (name == item.end() || name->is_null() || templ == item.end() || !templ->is_object()) {
            continue;
        }
        // A name that is not text is converted first, so a number 12 becomes "12".
        const std::string trimmed = py::strip(py::str(*name));
        // An entry that already has an `.oblib` file wins over the older store. This also lets a
        // repeated run after a partial failure skip what was written before.
        if (trimmed.empty() || existing.count(trimmed) != 0) {
            continue;
        }
        try {
            write_oblib(BlockLibKind::Custom, trimmed, *templ);
        } catch (const WriteLimitError&) {
            // Leaves all_written true: a retry would fail the same way and keep the older store in
            // place forever. The entry remains in the renamed backup.
            continue;  // an entry no reader would take
        } catch (const std::exception&) {
            all_written = false;  // a full disk or a folder that cannot be written
        }
    }
    // The store stays until every entry is in its file: the next call writes the rest.
    if (!all_written) return;
    const QString backup = to_qstring(path + std::string(LEGACY_MIGRATED_SUFFIX));
    // QFile::rename does not overwrite an existing file, so a backup left from an earlier run has
    // to go first.
    QFile::remove(backup);
    QFile::rename(to_qstring(path), backup);  // a failure means the next call tries again
}

TemplateMap load_custom_templates() {
    ensure_migrated_legacy_json();
    return load_oblib_subdir(BlockLibKind::Custom);
}

std::vector<std::string> list_saved_custom_block_names(const ModuleStore& store) {
    // Has to live until the function returns, so that the lookups below belong to one batch.
    const LookupBatch batch;
    ensure_migrated_legacy_json();
    // The names are copied because the shared entries are held only by a temporary, and the list
    // is extended and sorted below.
    std::vector<std::string> names = oblib_entries(BlockLibKind::Custom)->names;
    try {
        for (const std::string& name : store.list_saved_module_names()) {
            append_unique(names, name);
        }
    } catch (const std::exception&) {
        // modules stay out of the list
    }
    sort_by_lower(names);
    return names;
}

// Writes under the trimmed name that validation returned, not under the name as passed in.
std::string add_custom_block(std::string_view name, const Json& templ, const ModuleStore& store) {
    const std::string name_ok = validate_custom_library_block_name(name, store, false);
    return write_oblib(BlockLibKind::Custom, name_ok, templ);
}

Json template_dict_from_node(const Node& node) {
    // Turns each port's flag into a real boolean by Python's truth rules: 1 becomes true, 0 and an
    // empty text become false.
    auto flags = [](const Json& map) {
        Json out = Json::object();
        for (const auto& [port, flag] : map.items()) {
            out[port] = py::truthy(flag);
        }
        return out;
    };
    Json templ = Json::object();
    templ["_block_type"] = node.block_type;
    templ["params"] = node.params;
    templ["inputs"] = node.inputs;
    templ["outputs"] = node.outputs;
    templ["alias_inputs"] = node.alias_inputs;
    templ["alias_outputs"] = node.alias_outputs;
    templ["log_inputs"] = flags(node.log_inputs);
    templ["log_outputs"] = flags(node.log_outputs);
    templ["input_types"] = node.input_types;
    templ["output_types"] = node.output_types;
    templ["store_in_db"] = node.store_in_db;
    templ["code"] = node.code;
    return templ;
}

bool name_exists_in_custom_oblib_store(std::string_view name) {
    const std::string trimmed = py::strip(name);
    if (trimmed.empty()) {
        return false;
    }
    ensure_migrated_legacy_json();
    return oblib_entries(BlockLibKind::Custom)->loaded_entry(trimmed) != nullptr;
}

// The `.oblib` entries are asked first and a hit spares the store query. Unlike in validation, an
// exception from the store reaches the caller.
bool name_exists_in_custom_store(std::string_view name, const ModuleStore& store) {
    const std::string trimmed = py::strip(name);
    if (trimmed.empty()) {
        return false;
    }
    return name_exists_in_custom_oblib_store(trimmed) || store.name_exists_in_module_store(trimmed);
}

std::optional<Json> get_saved_custom_template(std::string_view name) {
    ensure_migrated_legacy_json();
    // Keeps the entries alive while `entry` points into them; the payload is copied out on return.
    // The name is looked up as given, without trimming.
    const std::shared_ptr<const OblibEntries> entries = oblib_entries(BlockLibKind::Custom);
    const IndexedFile* entry = entries->loaded_entry(std::string(name));
    if (entry == nullptr) {
        return std::nullopt;
    }
    return *entry->payload;
}

// Changes existing entries only and does not apply the name pattern, so an entry whose name the
// current rules would refuse can still be updated.
void update_custom_block_template(std::string_view name, const Json& templ) {
    const std::string trimmed = py::strip(name);
    if (trimmed.empty()) {
        throw LibraryError("Пустое имя записи.", "The entry name is empty.");
    }
    if (!name_exists_in_custom_oblib_store(trimmed)) {
        throw LibraryError(
            replace_placeholder("Запись «{n}» не найдена в пользовательской библиотеке.", "{n}",
                                trimmed),
            replace_placeholder("Entry «{n}» was not found in the Custom library.", "{n}",
                                trimmed));
    }
    write_oblib(BlockLibKind::Custom, trimmed, templ);
}

void remove_saved_custom_blocks(const std::vector<std::string>& names) {
    for (const std::string& name : names) {
        // Blank names are skipped; others are passed on untrimmed.
        if (!py::strip(name).empty()) {
            delete_oblib_by_display_name(BlockLibKind::Custom, name);
        }
    }
}

}  // namespace orvs
