// Bringing blocks up to date with their library template or stored module.

#include <algorithm>
#include <unordered_set>

#include "blocks/enable.hpp"
#include "blocks/module_boundary.hpp"
#include "blocks/module_facade.hpp"
#include "canvas/canvas_scene.hpp"

namespace orvs {

// ---- replacing a block ----

std::vector<PlacedLink> CanvasScene::apply_node_update(const Node& node,
                                                       bool from_library_template) {
    // Without a project there is nothing to replace and the list is empty. Otherwise it holds the
    // links the update dropped with their places, the same result EditNodeCommand keeps for its
    // undo.
    return project_state_ ? project_state_->update_node(node, from_library_template)
                          : std::vector<PlacedLink>{};
}

// ---- library updates ----

int CanvasScene::sync_blocks(const std::string& key, const std::vector<std::size_t>& positions,
                             const std::function<bool(std::size_t, const Node&)>& matches,
                             const std::function<Node(const Node&)>& merge,
                             const LibraryNameLookup& library, LibraryNames* names) {
    if (!project_state_) return 0;
    // Blocks are replaced in place and never added or removed here, so each position still
    // holds the block as it was before this sync reached it.
    int count = 0;
    for (const std::size_t i : positions) {
        const std::vector<Node>& nodes = project_state_->project.nodes;
        // A position past the end is skipped rather than read. The match is asked for at the
        // moment the block is reached, so changes made earlier in this sync count.
        if (i >= nodes.size() || !matches(i, nodes[i])) continue;
        Node merged = merge(nodes[i]);
        // A block with a blank source id is tied to the key here; an id already set by the merge
        // stays as it is.
        if (py::strip(merged.library_source_id.value_or("")).empty())
            merged.library_source_id = key;
        project_state_->update_node(merged, true);
        ++count;
        if (names) {
            // The name is resolved from the block as the project now stores it, not from the
            // merged copy, because the update may have changed what it resolves to.
            std::string name =
                py::strip(library.resolve_library_name_for_node(project_state_->project.nodes[i])
                              .value_or(""));
            if (name != names->names[i]) {
                // The new group is kept in ascending order, while the old one still lists the
                // block. If block 2 goes from A to B, B's positions {1, 5} become {1, 2, 5} and
                // A's keep their 2, so readers of a group must also check names[i].
                std::vector<std::size_t>& group = names->positions[name];
                group.insert(std::lower_bound(group.begin(), group.end(), i), i);
                names->names[i] = std::move(name);
            }
        }
    }
    return count;
}

namespace {

std::vector<std::size_t> all_positions(std::size_t count) {
    std::vector<std::size_t> positions(count);
    for (std::size_t i = 0; i < count; ++i) positions[i] = i;
    return positions;
}

}  // namespace

int CanvasScene::sync_template(const std::string& key, const Json& templ, const ModuleStore& store,
                               const LibraryNameLookup& library, LibraryNames* names) {
    if (!project_state_) return 0;
    auto merge = [&](const Node& node) {
        return apply_library_template_to_node(node, templ, store);
    };
    if (names) {
        // The positions are copied because sync_blocks may insert into the groups while it walks
        // the list. The test on names[i] passes over blocks that have left this group since it was
        // built.
        const std::vector<std::size_t> positions = names->positions[key];
        return sync_blocks(
            key, positions, [&](std::size_t i, const Node&) { return names->names[i] == key; },
            merge, library, names);
    }
    // With no index to go by, each block's name is resolved as the sync reaches it.
    return sync_blocks(
        key, all_positions(project_state_->project.nodes.size()),
        [&](std::size_t, const Node& node) {
            return library.resolve_library_name_for_node(node).value_or("") == key;
        },
        merge, library, nullptr);
}

int CanvasScene::sync_module_instances(const std::string& key, const Json& facade,
                                       const ModuleStore& store, const LibraryNameLookup& library,
                                       LibraryNames* names) {
    if (!project_state_) return 0;
    // Instances are found by their module name, which the index does not hold, so all blocks are
    // looked at even when names is given. The index is still passed on so that changed names are
    // recorded.
    return sync_blocks(
        key, all_positions(project_state_->project.nodes.size()),
        [&](std::size_t, const Node& node) { return resolve_module_name(node, store) == key; },
        [&](const Node& node) {
            return ensure_logic_enable_input(apply_facade_to_module_instance(node, facade, store),
                                             store);
        },
        library, names);
}

void CanvasScene::apply_library_template_to_synced_nodes(const std::string& library_name,
                                                         const Json& templ) {
    const LookupBatch batch;
    // One library update, one announcement of the change.
    const ProjectState::ChangeBatch changes(project_state_);
    const ModuleStore& store = rules_.module_store();
    const LibraryNameLookup library(store);
    sync_template(py::strip(library_name), templ, store, library, nullptr);
}

// Updates all blocks that share this block's library name, not just the one asked about, and
// returns that name with the number updated. A missing block, a blank name, a facade or template
// that cannot be had, or no matching block gives nullopt.
std::optional<std::pair<std::string, int>> CanvasScene::update_node_from_library(
    const std::string& node_id) {
    const Node* node = project_state_ ? project_state_->get_node(node_id) : nullptr;
    if (!node) return std::nullopt;
    const LookupBatch batch;
    // One library update, one announcement of the change.
    const ProjectState::ChangeBatch changes(project_state_);
    const ModuleStore& store = rules_.module_store();
    const LibraryNameLookup library(store);
    // The name is taken as a copy before the sync starts, since the sync replaces the block that
    // node points to.
    const std::string name = py::strip(library.resolve_library_name_for_node(*node).value_or(""));
    if (name.empty()) return std::nullopt;
    int count = 0;
    // A name found in the module store is handled as a module, even if a template of the same name
    // exists.
    if (store.name_exists_in_module_store(name)) {
        const std::optional<Json> facade = store.load_module_facade(name);
        if (!facade) return std::nullopt;
        count = sync_module_instances(name, *facade, store, library, nullptr);
    } else {
        const std::optional<Json> templ = node_template_for_library_name(name);
        if (!templ) return std::nullopt;
        count = sync_template(name, *templ, store, library, nullptr);
    }
    if (count == 0) return std::nullopt;
    return std::make_pair(name, count);
}

// Returns the number of updates and the names handled. A block that resolves to a name not yet
// handled after its update can be updated and counted again under that name.
std::pair<int, std::vector<std::string>> CanvasScene::update_all_nodes_from_library() {
    std::pair<int, std::vector<std::string>> result{0, {}};
    if (!project_state_) return result;
    const LookupBatch batch;
    // One library update, one announcement of the change.
    const ProjectState::ChangeBatch changes(project_state_);
    const ModuleStore& store = rules_.module_store();
    const LibraryNameLookup library(store);
    // Every block's name is resolved once; a sync resolves again only the blocks it changed.
    LibraryNames names;
    for (const Node& node : project_state_->project.nodes) {
        // The name is appended first, so size() - 1 is its own position. Blocks named A, B, A give
        // the groups A {0, 2} and B {1}.
        names
            .positions[names.names.emplace_back(
                py::strip(library.resolve_library_name_for_node(node).value_or("")))]
            .push_back(names.names.size() - 1);
    }
    std::unordered_set<std::string> handled;
    for (std::size_t i = 0; i < names.names.size(); ++i) {
        // This has to be a copy: the sync may overwrite names.names[i] while it still compares
        // against the key.
        const std::string name = names.names[i];
        // Each name is synced once, at its first block. With A, B, A the third block is passed
        // over here, as the sync of A has already reached it.
        if (name.empty() || !handled.insert(name).second) continue;
        if (store.name_exists_in_module_store(name)) {
            const std::optional<Json> facade = store.load_module_facade(name);
            if (!facade) continue;
            const int count = sync_module_instances(name, *facade, store, library, &names);
            // The count can be zero here, because the name came from the library lookup but
            // instances are matched by resolve_module_name.
            if (count > 0) {
                result.second.push_back(name);
                result.first += count;
            }
        } else {
            const std::optional<Json> templ = node_template_for_library_name(name);
            if (!templ) continue;
            // No check of the count is needed: block i is listed under this name and still bears
            // it, so the sync updates at least that one.
            result.second.push_back(name);
            result.first += sync_template(name, *templ, store, library, &names);
        }
    }
    return result;
}

}  // namespace orvs
