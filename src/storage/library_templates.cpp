/*
 * Loads block templates from the library folders into one immutable cache state and answers
 * questions about blocks from it. A reload fills and indexes a new state off to the side, then
 * swaps the shared pointer under a short lock, so a reader keeps a consistent state for as long as
 * it holds its pointer. The start-up reload does this on its own thread, and cache readers and
 * later reloads first wait for it to end. Name and built-in key lookups go through the two
 * indexes; resolving a node tries its built-in key, then its source id, then its title. The last
 * functions turn a template into a node, either by merging it into an existing one or by building
 * a new one from defaults.
 */
#include "storage/library_templates.hpp"

#include <QList>
#include <QString>
#include <QUuid>
#include <algorithm>
#include <array>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "blocks/enable.hpp"
#include "blocks/module_boundary.hpp"
#include "blocks/params.hpp"
#include "models/pytext.hpp"
#include "models/qt_text.hpp"
#include "models/types.hpp"
#include "storage/file_module_store.hpp"
#include "storage/library_catalog.hpp"

namespace orvs {

namespace {

// The four port names recur as keys in the alias, log and type maps, so a port added or renamed
// here must change in its list and in each of its three maps.
Json connection_template(Json params) {
    Json templ = Json::object();
    templ["params"] = std::move(params);
    templ["inputs"] = Json::array({"tx", "connect"});
    templ["outputs"] = Json::array({"rx", "status"});
    templ["alias_inputs"] = Json{{"tx", ""}, {"connect", ""}};
    templ["alias_outputs"] = Json{{"rx", ""}, {"status", ""}};
    templ["log_inputs"] = Json{{"tx", false}, {"connect", false}};
    templ["log_outputs"] = Json{{"rx", false}, {"status", false}};
    templ["input_types"] = Json{{"tx", "Any"}, {"connect", "Bool"}};
    templ["output_types"] = Json{{"rx", "Any"}, {"status", "Int"}};
    templ["store_in_db"] = Json::array();
    templ["code"] = "";
    return templ;
}

TemplateMap build_connection_templates() {
    TemplateMap templates;
    for (const ConnectionTemplateRow& row : CONNECTION_TEMPLATE_ROWS()) {
        templates[std::string(row.name)] = connection_template(row.params);
    }
    return templates;
}

// Declared ahead because the initialiser of g_caches below reaches it through empty_caches while
// static objects are being set up.
void index_caches(LibraryTemplateCaches& caches);

// Even before the first reload the state is indexed: its own three maps are empty, but by_name
// already finds the built-in connection templates.
std::shared_ptr<const LibraryTemplateCaches> empty_caches() {
    auto caches = std::make_shared<LibraryTemplateCaches>();
    index_caches(*caches);
    return caches;
}

// Guards only the pointer g_caches, for the moment of a copy or a swap. The state behind it is
// const and needs no lock, and an old state lives until its last reader lets go.
std::mutex g_caches_mutex;
std::shared_ptr<const LibraryTemplateCaches> g_caches = empty_caches();
// One reload at a time, so that the last one begun is the state kept.
std::mutex g_reload_mutex;

// The reload begun as the program starts, on a thread of its own.
struct StartUpReload {
    // Guards running, untaken and worker, and the check and start of the thread in
    // begin_start_up_library_reload.
    std::mutex mutex;
    std::condition_variable finished;
    bool running = false;
    // Begun and not yet taken by the window's construction.
    bool untaken = false;
    // The id of the reload thread while it works, otherwise the id of no thread. wait() compares
    // against it.
    std::thread::id worker;
    std::thread thread;

    // Destroying a std::thread that is still joinable ends the program, so the exit waits here for
    // the reload to finish.
    ~StartUpReload() {
        if (thread.joinable()) thread.join();
    }

    void wait() {
        std::unique_lock lock(mutex);
        // The reload thread itself must pass: if it waited here for running to become false, it
        // would wait for its own end for ever.
        if (worker == std::this_thread::get_id()) return;
        finished.wait(lock, [this] { return !running; });
    }
};

// Constructed at the first call. When that call comes after static set-up, the object is destroyed
// before g_caches, so the thread is joined while the caches still exist.
StartUpReload& start_up_reload() {
    static StartUpReload reload;
    return reload;
}

// The caller holds g_reload_mutex. The new state stays private until the last line, so an
// exception from any of the loads leaves g_caches as it was.
void reload_now() {
    auto fresh = std::make_shared<LibraryTemplateCaches>();
    fresh->CUSTOM_LIBRARY_TEMPLATES = load_custom_templates();
    fresh->INCLUDE_LIBRARY_TEMPLATES = load_oblib_subdir(BlockLibKind::Include);
    // Starts from a copy of the built-in connection templates; an entry of the network folder with
    // the same name then replaces the built-in one in this cache.
    TemplateMap network(LIBRARY_NODE_TEMPLATES());
    fresh->NETWORK_LIBRARY_TEMPLATES = std::move(network);
    for (auto& [name, templ] : load_oblib_subdir(BlockLibKind::Network)) {
        fresh->NETWORK_LIBRARY_TEMPLATES[name] = std::move(templ);
    }
    // Must follow the last change to the three maps, because by_name keeps the addresses of
    // templates inside them. Moving the shared pointer afterwards does not move the maps.
    index_caches(*fresh);
    std::lock_guard lock(g_caches_mutex);
    g_caches = std::move(fresh);
}

// A non-object, a missing member and a null all give empty text; a value of another type is turned
// into text, so callers need only test for empty.
std::string member_text(const Json& object, const char* key) {
    if (!object.is_object()) {
        return {};
    }
    const auto it = object.find(key);
    return it == object.end() || it->is_null() ? std::string() : py::str(*it);
}

// Counts Unicode code points instead of bytes, so an accented or non-Latin name is not taken as
// longer than it reads.
std::size_t char_count(const std::string& text) {
    return static_cast<std::size_t>(to_qstring(text).toUcs4().size());
}

// The title is the name itself or the name numbered as new blocks are (name, "_", digits).
bool title_belongs_to(const std::string& title, const std::string& name) {
    if (title == name) {
        return true;
    }
    // The length test demands at least one character after the "_". For the name "Timer",
    // "Timer_12" passes (8 > 6, then "12" is all digits), while "Timer_" fails (6 > 6 is false).
    return title.size() > name.size() + 1 && title.compare(0, name.size(), name) == 0 &&
           title[name.size()] == '_' &&
           py::is_ascii_digits(std::string_view(title).substr(name.size() + 1));
}

// The longest name that the title belongs to, among the names `known` holds. A title belongs
// only to itself and to the part before its last "_" when digits alone follow it, so those two
// are the only candidates, the title itself the longer.
template <typename Known>
std::optional<std::string> longest_matching_name(const std::string& title, Known&& known) {
    if (known(title)) {
        return title;
    }
    // Only the last "_" is tried: "Delay_2_3" is looked up whole and then as "Delay_2", but never
    // as "Delay". Should "Delay_2" be unknown, there is no match.
    const std::size_t cut = title.rfind('_');
    if (cut != std::string::npos) {
        std::string name = title.substr(0, cut);
        if (title_belongs_to(title, name) && known(name)) {
            return name;
        }
    }
    return std::nullopt;
}

// All conditions must hold: the init type after normalising, no inputs, exactly the one output
// "out_1", and a title such as "init_block" or "init_block_3". An init block with other ports is
// not matched.
bool is_legacy_start_node(const Node& node) {
    if (normalize_block_type(node.block_type) != BLOCK_TYPE_INIT || !node.inputs.empty() ||
        node.outputs != std::vector<std::string>{"out_1"}) {
        return false;
    }
    const std::string title = py::strip(node.title);
    return title == "init_block" || title_belongs_to(title, "init_block");
}

// Keeps a missing or non-array list (no value) apart from an empty array (a list without ports).
// build_editor_stub_node relies on this: the first leaves its default ports, the second removes
// them.
std::optional<std::vector<std::string>> template_ports(const Json& templ, const char* key) {
    const auto it = templ.find(key);
    if (it == templ.end() || !it->is_array()) {
        return std::nullopt;
    }
    std::vector<std::string> ports;
    for (const Json& port : *it) {
        ports.push_back(port.is_string() ? port.get<std::string>() : py::str(port));
    }
    return ports;
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// Template ports before the anchor, the node's own ports that stood before it, the template's
// ports from the anchor on, the node's remaining own ports. Named ports occur once; spacer rows
// (blank names) are kept as they stand.
std::vector<std::string> merge_ports(const std::vector<std::string>& node_ports,
                                     const std::vector<std::string>& templ_ports,
                                     const std::string& anchor) {
    // With template ports enable, in_1, node ports a, in_1, b and the anchor in_1, the four steps
    // add enable, then a, then in_1, then b. If the template lacks the anchor, its search gives
    // the end, so all its ports come first; if the node lacks it, the node's own ports all go
    // before the template's anchor.
    const auto templ_anchor = std::find(templ_ports.begin(), templ_ports.end(), anchor);
    const auto node_anchor = std::find(node_ports.begin(), node_ports.end(), anchor);
    std::vector<std::string> merged;
    auto add = [&](const std::string& port) {
        if (port.empty() || !contains(merged, port)) {
            merged.push_back(port);
        }
    };
    auto add_own = [&](auto first, auto last) {
        for (auto it = first; it != last; ++it) {
            // A port that the template also names is left to the template's steps, which decide
            // its place.
            if (!contains(templ_ports, *it)) {
                add(*it);
            }
        }
    };
    std::for_each(templ_ports.begin(), templ_anchor, add);
    add_own(node_ports.begin(), node_anchor);
    std::for_each(templ_anchor, templ_ports.end(), add);
    add_own(node_anchor, node_ports.end());
    return merged;
}

// The result has an entry for exactly the given ports, so entries of ports that are gone fall
// away. For each port the template's value wins over the node's, even when it is empty: a template
// alias of "" replaces a node alias of "send". With as_flag set, a template value is reduced to
// true or false, while a node value is taken as it is.
Json merged_port_map(const std::vector<std::string>& ports, const Json& templ_map,
                     const Json& node_map, const Json& fallback, bool as_flag) {
    Json out = Json::object();
    for (const std::string& port : ports) {
        if (templ_map.is_object() && templ_map.contains(port)) {
            out[port] = as_flag ? Json(py::truthy(templ_map.at(port))) : templ_map.at(port);
        } else if (node_map.is_object() && node_map.contains(port)) {
            out[port] = node_map.at(port);
        } else {
            out[port] = fallback;
        }
    }
    return out;
}

// A member of the wrong type counts as missing, so callers can iterate over the result or look up
// keys in it without a type check.
Json member_or_empty_object(const Json& templ, const char* key) {
    const auto it = templ.find(key);
    return it != templ.end() && it->is_object() ? *it : Json::object();
}

// Unlike template_ports, it gives an empty list both for a value that is no array and for an empty
// array.
std::vector<std::string> text_list(const Json& value) {
    std::vector<std::string> list;
    if (value.is_array()) {
        for (const Json& item : value) {
            list.push_back(item.is_string() ? item.get<std::string>() : py::str(item));
        }
    }
    return list;
}

// Keeps the place of the first occurrence, so the order in which callers feed their sources is the
// order of the list shown.
void append_unique(std::vector<std::string>& names, const std::string& name) {
    if (std::find(names.begin(), names.end(), name) == names.end()) {
        names.push_back(name);
    }
}

// The lookup maps of a cache state; the caches are not changed afterwards, so the pointers hold.
void index_caches(LibraryTemplateCaches& caches) {
    // This order is the precedence between entries of the same name. Pointers into the built-in
    // map may be stored too, since that map is built once and is not changed afterwards.
    const std::array<const TemplateMap*, 4> search_order{
        &caches.CUSTOM_LIBRARY_TEMPLATES, &caches.INCLUDE_LIBRARY_TEMPLATES,
        &caches.NETWORK_LIBRARY_TEMPLATES, &LIBRARY_NODE_TEMPLATES()};
    for (const TemplateMap* map : search_order) {
        for (const auto& [name, templ] : *map) {
            // try_emplace leaves an existing key alone, so the first map that has a name keeps it.
            // With plain assignment the last map would win and the precedence would turn round.
            caches.by_name.try_emplace(name, &templ);
        }
    }
    // The built-in map is not searched for keys itself; after a reload its entries take part
    // through their copies in the network cache. The value stored is a name, not a template.
    for (const TemplateMap* map : {search_order[0], search_order[1], search_order[2]}) {
        for (const auto& [name, templ] : *map) {
            const std::string key = template_builtin_key(templ);
            if (!key.empty()) caches.by_builtin_key.try_emplace(key, name);
        }
    }
}

// The candidate keys of a lookup by name: the trimmed name, with spaces as "_", with "_" as
// spaces, each once.
std::vector<std::string> name_candidates(std::string_view name) {
    // "My Block_1" gives "My Block_1", "My_Block_1" and "My Block 1", in that order; "Timer" gives
    // itself alone. Blank input gives no candidates, and so no match.
    const std::string trimmed = py::strip(name);
    if (trimmed.empty()) {
        return {};
    }
    std::vector<std::string> candidates{trimmed};
    std::string underscored = trimmed;
    std::replace(underscored.begin(), underscored.end(), ' ', '_');
    std::string spaced = trimmed;
    std::replace(spaced.begin(), spaced.end(), '_', ' ');
    for (const std::string& candidate : {underscored, spaced}) {
        if (!contains(candidates, candidate)) {
            candidates.push_back(candidate);
        }
    }
    return candidates;
}

// The spelling outranks the cache: for "My Block", a network entry spelled just so is found before
// a Custom entry "My_Block". The pointer is valid only while the caller holds the cache state.
const Json* find_template(const LibraryTemplateCaches& caches, std::string_view name) {
    for (const std::string& candidate : name_candidates(name)) {
        if (const auto it = caches.by_name.find(candidate); it != caches.by_name.end()) {
            return it->second;
        }
    }
    return nullptr;
}

// Whether all_blocks lists the name, without building the list: a name of the catalogue, of a
// Custom entry or stored module, or of an include entry.
bool all_blocks_has(const std::string& name, const LibraryTemplateCaches& caches,
                    const ModuleStore& store) {
    // The fixed catalogue is tried first, as it needs no access to the stores. This function must
    // cover the same sources as all_blocks: a source added to one belongs in the other.
    for (const CatalogCategory& category : BLOCK_CATALOG) {
        for (std::string_view known : category.names) {
            if (known == name) return true;
        }
    }
    if (name_exists_in_custom_oblib_store(name) || store.lists_module_name(name)) {
        return true;
    }
    // Every include name is among the names of the caches, which answer without a scan.
    const TemplateMap& include = caches.INCLUDE_LIBRARY_TEMPLATES;
    // The count turns unknown names away early. The second find is still needed, because by_name
    // also holds names from the other caches.
    return caches.by_name.count(name) != 0 && include.find(name) != include.end();
}

std::vector<std::string> sorted_include_names() {
    std::vector<std::string> names;
    try {
        for (const auto& [name, templ] : library_template_caches()->INCLUDE_LIBRARY_TEMPLATES) {
            names.push_back(name);
        }
    } catch (const std::exception&) {
        return {};
    }
    // Sorted here so that the list does not depend on the order in which the cache hands out its
    // entries.
    std::sort(names.begin(), names.end());
    return names;
}

// Code that is missing or null becomes empty text; a value that is not a string is converted.
std::string template_code(const Json& templ) {
    const auto it = templ.find("code");
    if (it == templ.end() || it->is_null()) {
        return {};
    }
    return it->is_string() ? it->get<std::string>() : py::str(*it);
}

}  // namespace

// Built once, at the first call, and kept for the rest of the run, since every cache state holds
// pointers into this map.
const TemplateMap& LIBRARY_NODE_TEMPLATES() {
    static const TemplateMap templates = build_connection_templates();
    return templates;
}

std::shared_ptr<const LibraryTemplateCaches> library_template_caches() {
    // A lookup never reads the caches half filled: one that comes while the reload of the start
    // runs waits for it.
    start_up_reload().wait();
    std::lock_guard lock(g_caches_mutex);
    return g_caches;
}

void reload_custom_library_templates() {
    // The wait has to come before g_reload_mutex is taken. The start-up thread needs that mutex to
    // do its work, so waiting while holding it would block both for ever.
    start_up_reload().wait();
    std::lock_guard reloading(g_reload_mutex);
    reload_now();
}

void begin_start_up_library_reload() {
    StartUpReload& reload = start_up_reload();
    // Held until the thread handle is stored. The new thread takes the same mutex first, so it
    // does not get ahead of this set-up.
    std::lock_guard lock(reload.mutex);
    // A finished thread stays joinable until it is joined, which happens only in the destructor,
    // so this test also turns away calls made after the reload has ended.
    if (reload.running || reload.thread.joinable()) return;
    // Set before the thread exists, so that a lookup following this call waits even if the thread
    // has not yet begun to run.
    reload.running = true;
    reload.untaken = true;
    reload.thread = std::thread([&reload] {
        {
            std::lock_guard own(reload.mutex);
            reload.worker = std::this_thread::get_id();
        }
        try {
            // Held to the end of the try block, so another reload cannot start until the folder
            // listing below is done as well.
            std::lock_guard reloading(g_reload_mutex);
            reload_now();
            // The library list reads these folders next; their indexes are filled here.
            const FileModuleStore store;
            (void)list_saved_custom_block_names(store);
        } catch (const std::exception&) {
            // The caches keep their state; the window's later reloads read the folders again.
        }
        {
            // Reached after a caught exception too; if running stayed true, every waiting lookup
            // would hang. The mutex is needed so that a waiter between its test and its sleep does
            // not miss the change.
            std::lock_guard own(reload.mutex);
            reload.running = false;
            reload.worker = {};
        }
        // Sent after the mutex is released, so woken threads can take it at once. Several lookups
        // may be waiting, hence all are woken.
        reload.finished.notify_all();
    });
}

// True says that a reload was begun, not that it has ended; the caller's next cache lookup still
// waits for it. The exchange under the lock lets just one caller get true.
bool take_start_up_library_reload() {
    StartUpReload& reload = start_up_reload();
    std::lock_guard lock(reload.mutex);
    return std::exchange(reload.untaken, false);
}

void wait_for_start_up_library_reload() { start_up_reload().wait(); }

// Returns a copy, because the template found belongs to a cache state that may go away once this
// function returns.
std::optional<Json> node_template_for_library_name(std::string_view name) {
    const auto caches = library_template_caches();
    if (const Json* templ = find_template(*caches, name)) {
        return *templ;
    }
    return std::nullopt;
}

std::vector<std::string> all_library_template_names() {
    const auto caches = library_template_caches();
    std::vector<std::string> names;
    for (const TemplateMap* map :
         {&caches->CUSTOM_LIBRARY_TEMPLATES, &caches->INCLUDE_LIBRARY_TEMPLATES,
          &caches->NETWORK_LIBRARY_TEMPLATES, &LIBRARY_NODE_TEMPLATES()}) {
        for (const auto& [name, templ] : *map) {
            if (!contains(names, name)) {
                names.push_back(name);
            }
        }
    }
    // Longest names first, so a caller that tries them in turn meets "Timer_Long" before "Timer".
    // The sort is stable: names of equal length keep the order of the caches they came from.
    std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        return char_count(a) > char_count(b);
    });
    return names;
}

std::string template_builtin_key(const Json& templ) {
    // A blank or null "_builtin" at the top does not count, and the search goes on in "params".
    const std::string top = py::strip(member_text(templ, "_builtin"));
    if (!top.empty()) {
        return top;
    }
    return templ.is_object() && templ.contains("params")
               ? py::strip(member_text(templ.at("params"), "_builtin"))
               : std::string();
}

// Gives the name of the first entry indexed under the key; a blank key is refused before the
// caches are asked for.
std::optional<std::string> library_name_for_builtin(std::string_view key) {
    const std::string wanted = py::strip(key);
    if (wanted.empty()) {
        return std::nullopt;
    }
    const auto caches = library_template_caches();
    const auto it = caches->by_builtin_key.find(wanted);
    if (it == caches->by_builtin_key.end()) {
        return std::nullopt;
    }
    return it->second;
}

std::vector<std::string> library_builtin_block_names() {
    std::vector<std::string> names;
    for (const CatalogCategory& category : BLOCK_CATALOG) {
        if (category.category != "Network") {
            for (std::string_view name : category.names) {
                append_unique(names, std::string(name));
            }
        }
    }
    // An include entry that shares a name with a catalogue block listed above is not repeated and
    // keeps the catalogue's position.
    for (const std::string& name : sorted_include_names()) {
        append_unique(names, name);
    }
    return names;
}

// The sources come in the order catalogue, Custom entries and modules, include entries, and a name
// found in several stands where it first occurs.
std::vector<std::string> all_blocks(const ModuleStore& store) {
    std::vector<std::string> names;
    for (const CatalogCategory& category : BLOCK_CATALOG) {
        for (std::string_view name : category.names) {
            append_unique(names, std::string(name));
        }
    }
    for (const std::string& name : list_saved_custom_block_names(store)) {
        append_unique(names, name);
    }
    for (const std::string& name : sorted_include_names()) {
        append_unique(names, name);
    }
    return names;
}

// An empty key means the view of all blocks, whereas an unknown key gives an empty list.
std::vector<std::string> blocks_for_library_view(std::string_view view_key,
                                                 const ModuleStore& store) {
    if (view_key.empty() || view_key == LIBRARY_VIEW_ALL) {
        return all_blocks(store);
    }
    if (view_key == LIBRARY_VIEW_NETWORKS) {
        return library_network_block_names();
    }
    if (view_key == LIBRARY_VIEW_BUILTIN) {
        return library_builtin_block_names();
    }
    if (view_key == LIBRARY_VIEW_CUSTOM_USER) {
        return list_saved_custom_block_names(store);
    }
    return {};
}

// Makes a lookup object for this one node, so each call fetches the cache state anew; for many
// nodes, share one LibraryNameLookup instead.
std::optional<std::string> resolve_library_name_for_node(const Node& node,
                                                         const ModuleStore& store) {
    return LibraryNameLookup(store).resolve_library_name_for_node(node);
}

std::string node_canvas_source_label(const Node& node, const ModuleStore& store) {
    return LibraryNameLookup(store).node_canvas_source_label(node);
}

// Keeps a reference to the store, which must therefore outlive this object.
LibraryNameLookup::LibraryNameLookup(const ModuleStore& store) : store_(store) {}

// The state stays the same for the life of the object, even if a reload happens in between. The
// first call writes caches_ without a lock, so threads should not share one lookup object.
const LibraryTemplateCaches& LibraryNameLookup::caches() const {
    // Taken at the first lookup: a lookup object made for no block never waits for a reload.
    if (!caches_) caches_ = library_template_caches();
    return *caches_;
}

// Goes from the firmest evidence to the weakest, and the first hit ends the search. A step that
// finds nothing falls through to the next one.
std::optional<std::string> LibraryNameLookup::resolve_library_name_for_node(
    const Node& node) const {
    const LibraryTemplateCaches& caches = this->caches();
    const std::string builtin = py::strip(param_text(node, "_builtin"));
    if (!builtin.empty()) {
        const auto named = caches.by_builtin_key.find(builtin);
        if (named != caches.by_builtin_key.end() && find_template(caches, named->second)) {
            return named->second;
        }
    }
    const std::string source = py::strip(node.library_source_id.value_or(""));
    if (!source.empty()) {
        // The source id is returned as the node spells it: with "My Block" on the node and an
        // entry "My_Block", the result is "My Block". Later lookups by name accept that spelling
        // too.
        if (find_template(caches, source)) {
            return source;
        }
        try {
            if (store_.name_exists_in_module_store(source)) {
                return source;
            }
        } catch (const std::exception&) {
            // an unreadable store is no module
        }
    }
    const std::string title = py::strip(node.title);
    if (title.empty()) {
        return std::nullopt;
    }
    // Asks only the in-memory index, and only for the exact spelling. The title "TCP_Client_2" is
    // unknown as a whole, so "TCP_Client" is tried and found.
    if (auto name = longest_matching_name(
            title, [&](const std::string& n) { return caches.by_name.count(n) != 0; })) {
        return name;
    }
    // The second pass reaches names that have no template in the caches, such as catalogue blocks
    // and stored modules. It comes later because it may have to ask the stores.
    try {
        if (auto name = longest_matching_name(
                title, [&](const std::string& n) { return all_blocks_has(n, caches, store_); })) {
            return name;
        }
    } catch (const std::exception&) {
        // the library list could not be read
    }
    if (is_legacy_start_node(node)) {
        return std::string("Start");
    }
    return std::nullopt;
}

// Always gives some text: the library name, else the name of the module the node is an instance
// of, else the fixed fallback.
std::string LibraryNameLookup::node_canvas_source_label(const Node& node) const {
    if (auto name = resolve_library_name_for_node(node)) {
        return *name;
    }
    if (is_module_instance_node(node, store_)) {
        const std::string module = resolve_module_name(node, store_);
        if (!module.empty()) {
            return module;
        }
    }
    return std::string(CANVAS_SOURCE_FALLBACK);
}

// The given node is left unchanged and the result starts as its copy, so fields not assigned here,
// such as the title, carry over. Type, code and port settings follow the template, while parameter
// values follow the node.
Node apply_library_template_to_node(const Node& node, const Json& templ, const ModuleStore& store) {
    Node out = node;
    const std::string templ_type = member_text(templ, "_block_type");
    out.block_type = normalize_block_type(templ_type.empty() ? node.block_type : templ_type);
    // The node's own code is always replaced, and a template without code leaves it empty.
    out.code = templ.is_object() ? template_code(templ) : std::string();

    const Json templ_params =
        templ.is_object() ? member_or_empty_object(templ, "params") : Json::object();
    // Template parameters only fill gaps: template {rate: 1, mode: "a"} with node {rate: 5, extra:
    // 2} gives {rate: 5, mode: "a", extra: 2}.
    Json params = Json::object();
    for (const auto& [key, value] : templ_params.items()) {
        params[key] = node.params.contains(key) ? node.params.at(key) : value;
    }
    for (const auto& [key, value] : node.params.items()) {
        if (!params.contains(key)) {
            params[key] = value;
        }
    }
    out.params = std::move(params);

    // The reference extends the life of the temporary that the conditional creates. A template
    // that is no object acts as an empty one, so the lookups below need no further test.
    const Json& t = templ.is_object() ? templ : Json::object();
    // Where the template has no port list, the node's own list stands in for it and the merge
    // keeps the node's ports. Both lists must be merged before the maps below, which are built
    // from the merged ports.
    out.inputs =
        merge_ports(node.inputs, template_ports(t, "inputs").value_or(node.inputs), "in_1");
    out.outputs =
        merge_ports(node.outputs, template_ports(t, "outputs").value_or(node.outputs), "out_1");
    auto templ_map = [&](const char* key) { return member_or_empty_object(t, key); };
    out.alias_inputs =
        merged_port_map(out.inputs, templ_map("alias_inputs"), node.alias_inputs, "", false);
    out.alias_outputs =
        merged_port_map(out.outputs, templ_map("alias_outputs"), node.alias_outputs, "", false);
    out.log_inputs =
        merged_port_map(out.inputs, templ_map("log_inputs"), node.log_inputs, false, true);
    out.log_outputs =
        merged_port_map(out.outputs, templ_map("log_outputs"), node.log_outputs, false, true);
    out.input_types =
        merged_port_map(out.inputs, templ_map("input_types"), node.input_types, "Any", false);
    out.output_types =
        merged_port_map(out.outputs, templ_map("output_types"), node.output_types, "Any", false);

    // The node's choices come first, then the template's, each once and only if the input exists
    // after the merge. A template can add a stored port but not take one away.
    std::vector<std::string> stored;
    for (const std::string& port : node.store_in_db) {
        if (contains(out.inputs, port) && !contains(stored, port)) {
            stored.push_back(port);
        }
    }
    for (const std::string& port :
         text_list(t.contains("store_in_db") ? t.at("store_in_db") : Json::array())) {
        if (contains(out.inputs, port) && !contains(stored, port)) {
            stored.push_back(port);
        }
    }
    out.store_in_db = std::move(stored);
    // Comes last, so that it works on the finished type, port lists and maps.
    return ensure_logic_enable_input(out, store);
}

// Fills in defaults for the block type first and then lets the template replace them, so a
// template with few members still gives a node with ports.
Node build_editor_stub_node(std::string_view name, const Json& templ, const ModuleStore& store) {
    const Json& t = templ.is_object() ? templ : Json::object();
    const std::string templ_type = member_text(t, "_block_type");
    Node node;
    node.id = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
    node.block_type =
        normalize_block_type(templ_type.empty() ? std::string(BLOCK_TYPE_LOGIC) : templ_type);
    node.title = py::strip(name);
    // Without a source id, resolving this node depends on its built-in key or its title.
    node.library_source_id.reset();
    // Logic and custom blocks start with an "enable" input ahead of "in_1"; other types start with
    // "in_1" alone.
    if (node.block_type == BLOCK_TYPE_LOGIC || node.block_type == BLOCK_TYPE_CUSTOM) {
        node.inputs = {"enable", "in_1"};
        node.input_types = Json{{"enable", "Int"}, {"in_1", "Any"}};
    } else {
        node.inputs = {"in_1"};
        node.input_types = Json{{"in_1", "Any"}};
    }
    node.outputs = {"out_1"};
    node.output_types = Json{{"out_1", "Any"}};
    for (const std::string& port : node.inputs) {
        node.alias_inputs[port] = "";
        node.log_inputs[port] = false;
    }
    node.alias_outputs["out_1"] = "";
    node.log_outputs["out_1"] = false;

    node.params = member_or_empty_object(t, "params");
    node.code = template_code(t);
    if (auto ports = template_ports(t, "inputs")) {
        node.inputs = *ports;
    }
    if (auto ports = template_ports(t, "outputs")) {
        node.outputs = *ports;
    }
    // A map present in the template replaces the default map whole; it is not merged port by port
    // as in apply_library_template_to_node.
    for (const char* key : {"alias_inputs", "alias_outputs", "input_types", "output_types"}) {
        if (t.contains(key) && t.at(key).is_object()) {
            Json& target = std::string_view(key) == "alias_inputs"    ? node.alias_inputs
                           : std::string_view(key) == "alias_outputs" ? node.alias_outputs
                           : std::string_view(key) == "input_types"   ? node.input_types
                                                                      : node.output_types;
            target = t.at(key);
        }
    }
    // Handled apart from the maps above because each value must become a real true or false: 1 is
    // stored as true, null as false.
    for (const char* key : {"log_inputs", "log_outputs"}) {
        if (t.contains(key) && t.at(key).is_object()) {
            Json flags = Json::object();
            for (const auto& [port, flag] : t.at(key).items()) {
                flags[port] = py::truthy(flag);
            }
            (std::string_view(key) == "log_inputs" ? node.log_inputs : node.log_outputs) =
                std::move(flags);
        }
    }
    if (t.contains("store_in_db") && t.at("store_in_db").is_array()) {
        node.store_in_db = text_list(t.at("store_in_db"));
    }
    return ensure_logic_enable_input(node, store);
}

}  // namespace orvs
