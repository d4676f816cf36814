/*
 * Refreshes the project's blocks from their library entries: for a template handed in, for the
 * entry behind one block, or for each entry in use. All routes end in sync_blocks, which walks
 * block positions, asks a match function, merges the library data into a new Node and gives that
 * to ProjectState::update_node. The two update functions take a name known to the module store as
 * a module with a facade, and other names as templates. Updating everything also carries a
 * LibraryNames table, which sync_blocks corrects after each change.
 */
#include "canvas/library_sync.hpp"

#include <algorithm>
#include <functional>
#include <unordered_map>
#include <unordered_set>

#include "blocks/enable.hpp"
#include "blocks/module_boundary.hpp"
#include "blocks/module_facade.hpp"
#include "storage/library_templates.hpp"

namespace orvs {

namespace {

// Each block's library name by its position in the project, kept current during an update of
// every block; positions grouped by name.
struct LibraryNames {
    // Holds the stripped name, empty for a block without one.
    std::vector<std::string> names;
    // Positions are added but not removed when a block's name changes, so a group may list blocks
    // that have left it; names is the authority and has to be checked too.
    std::unordered_map<std::string, std::vector<std::size_t>> positions;
};

int sync_blocks(ProjectState& state, const std::string& key,
                const std::vector<std::size_t>& positions,
                const std::function<bool(std::size_t, const Node&)>& matches,
                const std::function<Node(const Node&)>& merge, const LibraryNameLookup& library,
                LibraryNames* names) {
    // Blocks are replaced in place and never added or removed here, so each position still
    // holds the block as it was before this sync reached it.
    int count = 0;
    for (const std::size_t i : positions) {
        // Fetched anew each round, so no reference has to survive update_node.
        const std::vector<Node>& nodes = state.project.nodes;
        if (i >= nodes.size() || !matches(i, nodes[i])) continue;
        Node merged = merge(nodes[i]);
        // A block that matched without a source id is given the entry's name here; an id already
        // present stays as it is.
        if (py::strip(merged.library_source_id.value_or("")).empty())
            merged.library_source_id = key;
        state.update_node(merged, true);
        ++count;
        // The merge can change which entry the block resolves to, so the name is resolved from the
        // stored record, not from the old one.
        if (names) {
            std::string name = py::strip(
                library.resolve_library_name_for_node(state.project.nodes[i]).value_or(""));
            if (name != names->names[i]) {
                std::vector<std::size_t>& group = names->positions[name];
                // Keeps the group ascending: position 3 goes into 1, 5 as 1, 3, 5.
                group.insert(std::lower_bound(group.begin(), group.end(), i), i);
                names->names[i] = std::move(name);
            }
        }
    }
    return count;
}

std::vector<std::size_t> all_positions(std::size_t count) {
    std::vector<std::size_t> positions(count);
    for (std::size_t i = 0; i < count; ++i) positions[i] = i;
    return positions;
}

int sync_template(ProjectState& state, const std::string& key, const Json& templ,
                  const ModuleStore& store, const LibraryNameLookup& library, LibraryNames* names) {
    auto merge = [&](const Node& node) {
        return apply_library_template_to_node(node, templ, store);
    };
    if (names) {
        // A copy, so the walk does not depend on the groups sync_blocks edits meanwhile. The match
        // below drops positions whose block now has another name.
        const std::vector<std::size_t> positions = names->positions[key];
        return sync_blocks(
            state, key, positions,
            [&](std::size_t i, const Node&) { return names->names[i] == key; }, merge, library,
            names);
    }
    return sync_blocks(
        state, key, all_positions(state.project.nodes.size()),
        [&](std::size_t, const Node& node) {
            return library.resolve_library_name_for_node(node).value_or("") == key;
        },
        merge, library, nullptr);
}

int sync_module_instances(ProjectState& state, const std::string& key, const Json& facade,
                          const ModuleStore& store, const LibraryNameLookup& library,
                          LibraryNames* names) {
    // Goes over all blocks even when the table is given, because instances are matched by
    // resolve_module_name and the table groups by library name. The table is passed on only to be
    // kept current.
    return sync_blocks(
        state, key, all_positions(state.project.nodes.size()),
        [&](std::size_t, const Node& node) { return resolve_module_name(node, store) == key; },
        [&](const Node& node) {
            return ensure_logic_enable_input(apply_facade_to_module_instance(node, facade, store),
                                             store);
        },
        library, names);
}

}  // namespace

void apply_library_template_to_synced_nodes(ProjectState& state, const ModuleStore& store,
                                            const std::string& library_name, const Json& templ) {
    const LookupBatch batch;
    // One library update, one announcement of the change.
    const ProjectState::ChangeBatch changes(&state);
    const LibraryNameLookup library(store);
    sync_template(state, py::strip(library_name), templ, store, library, nullptr);
}

// Updates all blocks of the same entry, not just the one asked for: a block whose entry is used
// three times can give its name and 3. An unknown block, an empty name, an entry that cannot be
// loaded and a sync that changed nothing all give nullopt.
std::optional<std::pair<std::string, int>> update_node_from_library(ProjectState& state,
                                                                    const ModuleStore& store,
                                                                    const std::string& node_id) {
    const Node* node = state.get_node(node_id);
    if (!node) return std::nullopt;
    const LookupBatch batch;
    // One library update, one announcement of the change.
    const ProjectState::ChangeBatch changes(&state);
    const LibraryNameLookup library(store);
    const std::string name = py::strip(library.resolve_library_name_for_node(*node).value_or(""));
    if (name.empty()) return std::nullopt;
    int count = 0;
    if (store.name_exists_in_module_store(name)) {
        const std::optional<Json> facade = store.load_module_facade(name);
        if (!facade) return std::nullopt;
        count = sync_module_instances(state, name, *facade, store, library, nullptr);
    } else {
        const std::optional<Json> templ = node_template_for_library_name(name);
        if (!templ) return std::nullopt;
        count = sync_template(state, name, *templ, store, library, nullptr);
    }
    if (count == 0) return std::nullopt;
    return std::make_pair(name, count);
}

// Gives the number of block updates and the names of the entries applied, in the order they were
// first met.
std::pair<int, std::vector<std::string>> update_all_nodes_from_library(ProjectState& state,
                                                                       const ModuleStore& store) {
    std::pair<int, std::vector<std::string>> result{0, {}};
    const LookupBatch batch;
    // One library update, one announcement of the change.
    const ProjectState::ChangeBatch changes(&state);
    const LibraryNameLookup library(store);
    // Every block's name is resolved once; a sync resolves again only the blocks it changed.
    LibraryNames names;
    for (const Node& node : state.project.nodes) {
        // The name is appended before the argument of push_back is evaluated, so size() - 1 is the
        // position of this very block: 2 for the third one.
        names
            .positions[names.names.emplace_back(
                py::strip(library.resolve_library_name_for_node(node).value_or("")))]
            .push_back(names.names.size() - 1);
    }
    std::unordered_set<std::string> handled;
    for (std::size_t i = 0; i < names.names.size(); ++i) {
        // Copied, because the sync may overwrite names[i] while the name is still in use. Names A,
        // B, A sync A at 0 and B at 1, and position 2 is skipped.
        const std::string name = names.names[i];
        if (name.empty() || !handled.insert(name).second) continue;
        if (store.name_exists_in_module_store(name)) {
            const std::optional<Json> facade = store.load_module_facade(name);
            // An entry that cannot be loaded is passed over and the rest go on; its name is
            // already in handled, so it is not tried again.
            if (!facade) continue;
            const int count = sync_module_instances(state, name, *facade, store, library, &names);
            // Block i has this library name but need not match as a module instance, so the count
            // can be 0. In the template branch block i itself matches, so no such test is needed.
            if (count > 0) {
                result.second.push_back(name);
                result.first += count;
            }
        } else {
            const std::optional<Json> templ = node_template_for_library_name(name);
            if (!templ) continue;
            result.second.push_back(name);
            result.first += sync_template(state, name, *templ, store, library, &names);
        }
    }
    return result;
}

}  // namespace orvs
