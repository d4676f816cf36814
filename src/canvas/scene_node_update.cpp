// Blocks of the canvas scene from the library and every change of a block: creating a block
// for a library entry, replacing a block with its links following its port names, and
// bringing blocks up to date with their library template or stored module.

#include <QDebug>
#include <QUuid>
#include <algorithm>
#include <unordered_set>

#include "blocks/enable.hpp"
#include "blocks/module_boundary.hpp"
#include "blocks/module_facade.hpp"
#include "canvas/canvas_scene.hpp"
#include "models/types.hpp"

namespace orvs {

namespace {

using PortSet = std::unordered_set<std::string>;

bool contains(const std::vector<std::string>& ports, const std::string& port) {
    return std::find(ports.begin(), ports.end(), port) != ports.end();
}

std::optional<std::size_t> index_of(const std::vector<std::string>& ports,
                                    const std::string& port) {
    const auto it = std::find(ports.begin(), ports.end(), port);
    if (it == ports.end()) return std::nullopt;
    return static_cast<std::size_t>(it - ports.begin());
}

// The port that took the place of a port that is gone: the new port at its row, when that
// name is new to the block.
std::optional<std::string> port_renamed_in_place(const std::vector<std::string>& old_ports,
                                                 const std::vector<std::string>& new_ports,
                                                 const std::string& port) {
    const std::optional<std::size_t> row = index_of(old_ports, port);
    if (!row || *row >= new_ports.size() || contains(old_ports, new_ports[*row]))
        return std::nullopt;
    return new_ports[*row];
}

// One map of port settings rebuilt over the new ports; a setting follows its port's rename.
Json remapped_port_map(const Json& map, const std::vector<std::string>& old_ports,
                       const std::vector<std::string>& new_ports) {
    Json out = Json::object();
    if (!map.is_object()) return out;
    for (const std::string& port : new_ports) {
        const auto entry = map.find(port);
        if (entry != map.end() && !out.contains(port)) out[port] = *entry;
    }
    const std::size_t rows = std::min(old_ports.size(), new_ports.size());
    for (std::size_t i = 0; i < rows; ++i) {
        const std::string& before = old_ports[i];
        const std::string& after = new_ports[i];
        if (before == after || contains(old_ports, after) || out.contains(after)) continue;
        const auto entry = map.find(before);
        if (entry != map.end()) out[after] = *entry;
    }
    return out;
}

std::vector<std::string> remapped_store_in_db(const std::vector<std::string>& stored,
                                              const std::vector<std::string>& old_inputs,
                                              const std::vector<std::string>& new_inputs) {
    std::vector<std::string> out;
    for (const std::string& port : stored) {
        std::optional<std::string> kept;
        if (contains(new_inputs, port)) {
            kept = port;
        } else {
            kept = port_renamed_in_place(old_inputs, new_inputs, port);
        }
        if (kept && !contains(out, *kept)) out.push_back(*kept);
    }
    return out;
}

std::string new_node_id() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
}

std::string template_text(const Json& templ, const char* key) {
    const auto it = templ.find(key);
    if (it == templ.end() || it->is_null()) return {};
    return it->is_string() ? it->get<std::string>() : py::str(*it);
}

void report_template_field(const std::string& name, const char* field, const char* wanted) {
    qWarning().noquote() << QStringLiteral(
                                "Library template \u00ab%1\u00bb: \"%2\" is not %3; "
                                "the new block keeps its default")
                                .arg(QString::fromStdString(name), QLatin1String(field),
                                     QLatin1String(wanted));
}

// The template's fields a new block takes; a field of the wrong type is left out.
void take_template_fields(Node& node, const Json& templ, const std::string& name) {
    const auto params = templ.find("params");
    if (params != templ.end()) {
        if (params->is_object()) {
            for (const auto& [key, value] : params->items()) node.params[key] = value;
        } else {
            report_template_field(name, "params", "a map");
        }
    }
    const auto code = templ.find("code");
    if (code != templ.end()) {
        if (code->is_string()) {
            node.code = code->get<std::string>();
        } else {
            report_template_field(name, "code", "a text");
        }
    }
    for (auto [key, ports] : {std::pair{"inputs", &node.inputs}, {"outputs", &node.outputs}}) {
        const auto field = templ.find(key);
        if (field == templ.end()) continue;
        if (!field->is_array()) {
            report_template_field(name, key, "a list");
            continue;
        }
        ports->clear();
        for (const Json& port : *field)
            ports->push_back(port.is_string() ? port.get<std::string>() : py::str(port));
    }
    for (auto [key, map] : {std::pair{"alias_inputs", &node.alias_inputs},
                            {"alias_outputs", &node.alias_outputs},
                            {"log_inputs", &node.log_inputs},
                            {"log_outputs", &node.log_outputs},
                            {"input_types", &node.input_types},
                            {"output_types", &node.output_types}}) {
        const auto field = templ.find(key);
        if (field == templ.end()) continue;
        if (field->is_object()) {
            *map = *field;
        } else {
            report_template_field(name, key, "a map");
        }
    }
}

// Default ports of a new block by its type: "enable" and in_1 for logic and custom blocks,
// none for init blocks, in_1 for the others; out_1 for all.
void set_default_ports(Node& node) {
    const std::string& type = node.block_type;
    if (type == BLOCK_TYPE_LOGIC || type == BLOCK_TYPE_CUSTOM) {
        node.inputs = {"enable", "in_1"};
        node.input_types = {{"enable", "Int"}, {"in_1", "Any"}};
    } else if (type == BLOCK_TYPE_INIT) {
        node.inputs.clear();
        node.input_types = Json::object();
    } else {
        node.inputs = {"in_1"};
        node.input_types = {{"in_1", "Any"}};
    }
    node.alias_inputs = Json::object();
    node.log_inputs = Json::object();
    for (const std::string& port : node.inputs) {
        node.alias_inputs[port] = "";
        node.log_inputs[port] = false;
    }
    node.outputs = {"out_1"};
    node.alias_outputs = {{"out_1", ""}};
    node.log_outputs = {{"out_1", false}};
    node.output_types = {{"out_1", "Any"}};
}

}  // namespace

// ---- new blocks ----

std::string CanvasScene::_default_node_title(std::string_view block_type, std::string_view name) {
    const std::string n = py::lower(name);
    auto has = [&](std::string_view part) { return n.find(part) != std::string::npos; };
    if (block_type == BLOCK_TYPE_CONNECTION) {
        if (has("tcp")) return "tcp_connection";
        if (has("udp")) return "udp_connection";
        if (has("websocket")) return "websocket_connection";
        if (has("ssh")) return "ssh_connection";
        return "connection_block";
    }
    if (block_type == BLOCK_TYPE_INIT) return "init_block";
    if (block_type == BLOCK_TYPE_CUSTOM) return "custom_block";
    if (block_type == BLOCK_TYPE_LOGIC) return "logic_block";
    return "block";
}

Node CanvasScene::create_node_model(const std::string& library_name,
                                    const QPointF& scene_point) const {
    const ModuleStore& store = *module_store_;
    const std::string name = py::strip(library_name);
    TitleSet titles;
    if (project_state_) {
        for (const Node& node : project_state_->project.nodes) titles.insert(node.title);
    }
    if (store.name_exists_in_module_store(name)) {
        const std::optional<Node> instance =
            build_module_instance_node(name, resolve_block_title(name, titles), scene_point.x(),
                                       scene_point.y(), active_sheet_name_, store);
        if (instance) return ensure_logic_enable_input(*instance, store);
    }

    const std::optional<Json> found = node_template_for_library_name(library_name);
    const Json* templ = found && found->is_object() ? &*found : nullptr;
    const std::vector<std::string> catalogue = all_blocks(store);
    const bool catalogued = contains(catalogue, name);
    Node node;
    const std::string templ_type = templ ? template_text(*templ, "_block_type") : std::string();
    if (!py::strip(templ_type).empty()) {
        node.block_type = normalize_block_type(templ_type);
        node.title = resolve_block_title(name, titles);
    } else if (catalogued) {
        node.block_type = infer_block_type_from_name(name);
        node.title = resolve_block_title(name, titles);
    } else {
        node.block_type = infer_block_type_from_name(library_name);
        node.title = unique_name(_default_node_title(node.block_type, library_name), titles);
    }
    set_default_ports(node);
    if (templ || catalogued) node.library_source_id = name;
    node.id = new_node_id();
    node.x = scene_point.x();
    node.y = scene_point.y();
    node.sheet_name = active_sheet_name_;
    // A new block starts with an empty store-in-DB list, whatever its template holds.
    if (templ) take_template_fields(node, *templ, name);
    return ensure_logic_enable_input(node, store);
}

// ---- replacing a block ----

Node CanvasScene::_with_remapped_port_metadata(const Node& previous, const Node& node) {
    if (previous.id != node.id) return node;
    Node out = node;
    out.input_types = remapped_port_map(node.input_types, previous.inputs, node.inputs);
    out.alias_inputs = remapped_port_map(node.alias_inputs, previous.inputs, node.inputs);
    out.log_inputs = remapped_port_map(node.log_inputs, previous.inputs, node.inputs);
    out.output_types = remapped_port_map(node.output_types, previous.outputs, node.outputs);
    out.alias_outputs = remapped_port_map(node.alias_outputs, previous.outputs, node.outputs);
    out.log_outputs = remapped_port_map(node.log_outputs, previous.outputs, node.outputs);
    out.store_in_db = remapped_store_in_db(node.store_in_db, previous.inputs, node.inputs);
    return out;
}

std::vector<PlacedLink> CanvasScene::apply_node_update(const Node& node,
                                                       bool from_library_template) {
    return update_node(node, from_library_template, LibraryNameLookup(*module_store_));
}

std::vector<PlacedLink> CanvasScene::update_node(const Node& node, bool from_library_template,
                                                 const LibraryNameLookup& library) {
    std::optional<Node> previous;
    if (project_state_) {
        if (const Node* stored = project_state_->get_node(node.id)) previous = *stored;
    }
    const Node updated =
        previous && !from_library_template ? _with_remapped_port_metadata(*previous, node) : node;
    const auto item = node_items_.find(updated.id);
    // Worked out before anything changes, so that a failure leaves the block as it was.
    const std::string source_label =
        item != node_items_.end() ? library.node_canvas_source_label(updated) : std::string();
    if (project_state_) project_state_->set_node(updated);
    if (item == node_items_.end()) return {};
    item->second->refresh(updated.title, updated.block_type, updated.inputs, updated.outputs,
                          updated.alias_inputs, updated.alias_outputs, updated.store_in_db,
                          updated.locked, source_label, updated.commented);
    std::vector<PlacedLink> dropped = rewire_links(previous ? &*previous : nullptr, updated);
    update_links_for_node(updated.id);
    return dropped;
}

std::vector<PlacedLink> CanvasScene::rewire_links(const Node* previous, const Node& node) {
    if (!project_state_) return {};
    const PortSet inputs(node.inputs.begin(), node.inputs.end());
    const PortSet outputs(node.outputs.begin(), node.outputs.end());
    // The link as it stays: moved to the port renamed in place, or nothing when it goes.
    auto rewired = [&](const Link& link) -> std::optional<Link> {
        Link out = link;
        if (link.target_node_id == node.id && !inputs.count(link.target_port)) {
            std::optional<std::string> moved;
            if (previous)
                moved = port_renamed_in_place(previous->inputs, node.inputs, link.target_port);
            if (!moved) return std::nullopt;
            out.target_port = *moved;
        }
        if (link.source_node_id == node.id && !outputs.count(link.source_port)) {
            std::optional<std::string> moved;
            if (previous)
                moved = port_renamed_in_place(previous->outputs, node.outputs, link.source_port);
            if (!moved) return std::nullopt;
            out.source_port = *moved;
        }
        return out;
    };
    auto touches = [&](const Link& link) {
        return link.source_node_id == node.id || link.target_node_id == node.id;
    };

    // Only the block's own links are looked at, unless one of them moves or goes.
    const auto own = links_by_node_.find(node.id);
    const bool any_change =
        own != links_by_node_.end() &&
        std::any_of(own->second.begin(), own->second.end(), [&](const std::string& link_id) {
            const Link& link = link_models_by_id_.at(link_id);
            const std::optional<Link> kept = rewired(link);
            return !kept || !(*kept == link);
        });
    if (!any_change) return {};

    std::vector<Link> kept;
    kept.reserve(project_state_->project.links.size());
    std::vector<PlacedLink> dropped;
    std::vector<std::pair<Link, Link>> moved;
    const std::vector<Link>& links = project_state_->project.links;
    for (std::size_t i = 0; i < links.size(); ++i) {
        const Link& link = links[i];
        if (!touches(link)) {
            kept.push_back(link);
            continue;
        }
        std::optional<Link> stays = rewired(link);
        if (!stays) {
            dropped.push_back({i, link});
        } else {
            if (!(*stays == link)) moved.emplace_back(link, *stays);
            kept.push_back(std::move(*stays));
        }
    }
    project_state_->set_links(std::move(kept));
    auto recorded_as = [&](const Link& link) {
        const auto record = link_models_by_id_.find(link.id);
        return record != link_models_by_id_.end() && record->second == link;
    };
    for (const PlacedLink& gone : dropped) {
        if (recorded_as(gone.link)) forget_link_record(gone.link.id);
    }
    for (const auto& [before, after] : moved) {
        if (recorded_as(before)) replace_link_record(after);
    }
    return dropped;
}

void CanvasScene::restore_dropped_links(const std::vector<PlacedLink>& links) {
    if (!project_state_ || links.empty()) return;
    for (const Link& link : project_state_->insert_links_at(links)) {
        if (remember_link_record(link)) _render_link(link);
    }
    _apply_sheet_visibility();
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
        if (i >= nodes.size() || !matches(i, nodes[i])) continue;
        Node merged = merge(nodes[i]);
        if (py::strip(merged.library_source_id.value_or("")).empty())
            merged.library_source_id = key;
        update_node(merged, true, library);
        ++count;
        if (names) {
            std::string name =
                py::strip(library.resolve_library_name_for_node(project_state_->project.nodes[i])
                              .value_or(""));
            if (name != names->names[i]) {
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
        const std::vector<std::size_t> positions = names->positions[key];
        return sync_blocks(
            key, positions, [&](std::size_t i, const Node&) { return names->names[i] == key; },
            merge, library, names);
    }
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
    const ModuleStore& store = *module_store_;
    const LibraryNameLookup library(store);
    sync_template(py::strip(library_name), templ, store, library, nullptr);
}

std::optional<std::pair<std::string, int>> CanvasScene::update_node_from_library(
    const std::string& node_id) {
    const Node* node = project_state_ ? project_state_->get_node(node_id) : nullptr;
    if (!node) return std::nullopt;
    const LookupBatch batch;
    const ModuleStore& store = *module_store_;
    const LibraryNameLookup library(store);
    const std::string name = py::strip(library.resolve_library_name_for_node(*node).value_or(""));
    if (name.empty()) return std::nullopt;
    int count = 0;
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

std::pair<int, std::vector<std::string>> CanvasScene::update_all_nodes_from_library() {
    std::pair<int, std::vector<std::string>> result{0, {}};
    if (!project_state_) return result;
    const LookupBatch batch;
    const ModuleStore& store = *module_store_;
    const LibraryNameLookup library(store);
    // Every block's name is resolved once; a sync resolves again only the blocks it changed.
    LibraryNames names;
    for (const Node& node : project_state_->project.nodes) {
        names
            .positions[names.names.emplace_back(
                py::strip(library.resolve_library_name_for_node(node).value_or("")))]
            .push_back(names.names.size() - 1);
    }
    std::unordered_set<std::string> handled;
    for (std::size_t i = 0; i < names.names.size(); ++i) {
        const std::string name = names.names[i];
        if (name.empty() || !handled.insert(name).second) continue;
        if (store.name_exists_in_module_store(name)) {
            const std::optional<Json> facade = store.load_module_facade(name);
            if (!facade) continue;
            const int count = sync_module_instances(name, *facade, store, library, &names);
            if (count > 0) {
                result.second.push_back(name);
                result.first += count;
            }
        } else {
            const std::optional<Json> templ = node_template_for_library_name(name);
            if (!templ) continue;
            result.second.push_back(name);
            result.first += sync_template(name, *templ, store, library, &names);
        }
    }
    return result;
}

}  // namespace orvs
