/*
 * Answers two questions for the canvas: may this link be made, and what does a new block for a
 * library entry hold. Link checks read ports through per-block tables, filled on first use and
 * kept between begin_drag and end_drag; outside a drag, can_connect drops them after its answer.
 * drag_pairs turns a drop into candidate links without applying the rules, which check_connection
 * does, reporting through refuse to the logger. create_node_model leaves the project unchanged and
 * returns a Node built from a module instance if it can, otherwise from a template or plain
 * defaults.
 */
#include "canvas/edit_rules.hpp"

#include <QDebug>
#include <QStringList>
#include <QUuid>
#include <algorithm>
#include <unordered_set>

#include "blocks/enable.hpp"
#include "blocks/module_boundary.hpp"
#include "blocks/module_facade.hpp"
#include "models/json_writer.hpp"
#include "models/port_types.hpp"
#include "models/types.hpp"
#include "storage/file_module_store.hpp"
#include "storage/library_templates.hpp"

namespace orvs {

namespace {

bool contains(const std::vector<std::string>& ports, const std::string& port) {
    return std::find(ports.begin(), ports.end(), port) != ports.end();
}

std::string new_node_id() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
}

// An absent key and an explicit null both give empty text, so create_node_model treats either as a
// template that states no type.
std::string template_text(const Json& templ, const char* key) {
    const auto it = templ.find(key);
    if (it == templ.end() || it->is_null()) return {};
    return it->is_string() ? it->get<std::string>() : py::str(*it);
}

// The three texts go in through one arg call, which fills all places in a single pass, so a
// template name that itself holds "%2" is not expanded again.
void report_template_field(const std::string& name, const char* field, const char* wanted) {
    qWarning().noquote() << QStringLiteral(
                                "Library template \u00ab%1\u00bb: \"%2\" is not %3; "
                                "the new block keeps its default")
                                .arg(QString::fromStdString(name), QLatin1String(field),
                                     QLatin1String(wanted));
}

// The template's fields a new block takes; a field of the wrong type is left out.
void take_template_fields(Node& node, const Json& templ, const std::string& name) {
    // Merged key by key: a param the template does not mention keeps the value the node already
    // has.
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
    // The pairs hold pointers, so the loop writes into the node itself. A list in the template
    // replaces the default ports as a whole, and an empty list leaves that side without ports. An
    // absent key keeps the defaults silently, while null is reported as a wrong type.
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
    // Each map is replaced whole, not merged, so the entries made for the default ports survive
    // only where the template brings no map of its own.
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
    // Filled from node.inputs, so the three branches above share this step; an init block has no
    // inputs and ends with two empty maps.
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

// The fallback store means module_store_ is not null after construction, which create_node_model
// and module_store() rely on when they dereference it.
CanvasEditRules::CanvasEditRules(std::shared_ptr<const ModuleStore> module_store, SceneLogFn logger)
    : module_store_(module_store ? std::move(module_store) : std::make_shared<FileModuleStore>()),
      logger_(std::move(logger)) {}

// The tables are keyed by block id alone and copy their rows from the old project, so they must go
// when the project changes. The project is held by a QPointer, which turns null when it is
// destroyed; hence the null tests before each use.
void CanvasEditRules::set_project_state(ProjectState* project_state) {
    project_state_ = project_state;
    forget_port_tables();
}

void CanvasEditRules::log(const QString& message, const QVariantMap& values) const {
    if (logger_) logger_(message, values);
}

QString link_endpoint_summary(const ProjectState& state, const std::string& link_id) {
    auto q = [](const std::string& text) { return QString::fromStdString(text); };
    const Link* link = state.get_link(link_id);
    if (!link) return q(link_id);
    // An end whose block is not in the project shows the block id as its title and "Any" as its
    // type, so the link can still be described.
    auto end = [&](const std::string& node_id, const std::string& port, PortSide side) {
        const Node* node = state.get_node(node_id);
        const std::string type = node ? CanvasEditRules::declared_port_type(*node, port, side)
                                      : std::string(PORT_TYPE_ANY);
        return q(node ? node->title : node_id) + QLatin1Char('.') + q(port) + QStringLiteral(" (") +
               q(type) + QLatin1Char(')');
    };
    return end(link->source_node_id, link->source_port, PortSide::out) + QStringLiteral(" -> ") +
           end(link->target_node_id, link->target_port, PortSide::in);
}

// ---- connection rules ----

std::string CanvasEditRules::_port_type(const std::string& node_id, const std::string& port,
                                        PortSide side) const {
    const Node* node = project_state_ ? project_state_->get_node(node_id) : nullptr;
    return node ? declared_port_type(*node, port, side) : std::string(PORT_TYPE_ANY);
}

// A map that is not an object, an absent entry and a null entry all count as "Any". A value that
// is not a string is turned into text and then compared like a type name.
std::string CanvasEditRules::declared_port_type(const Node& node, const std::string& port,
                                                PortSide side) {
    const Json& types = side == PortSide::in ? node.input_types : node.output_types;
    if (!types.is_object()) return std::string(PORT_TYPE_ANY);
    const auto it = types.find(port);
    if (it == types.end() || it->is_null()) return std::string(PORT_TYPE_ANY);
    return it->is_string() ? it->get<std::string>() : py::text_form(*it);
}

bool CanvasEditRules::_types_compatible(std::string_view source_type,
                                        std::string_view target_type) {
    return types_compatible(source_type, target_type);
}

// The table is a copy, so an edit of the block stays unseen until forget_port_tables is called. An
// unknown block gives null and is not remembered, so the next call looks for it again.
const CanvasEditRules::PortTable* CanvasEditRules::port_table(std::string_view node_id) {
    const auto known = port_tables_.find(node_id);
    if (known != port_tables_.end()) return &known->second;
    const Node* node = project_state_ ? project_state_->get_node(node_id) : nullptr;
    if (!node) return nullptr;
    PortTable table;
    table.inputs = node->inputs;
    table.outputs = node->outputs;
    for (std::size_t row = 0; row < table.inputs.size(); ++row) {
        const std::string& port = table.inputs[row];
        // emplace refuses a name already present, so the first row wins: inputs a, b, a give a row
        // 0 and b row 1, and the type is read once per name.
        if (table.in_rows.emplace(port, row).second)
            table.in_types.emplace(port, declared_port_type(*node, port, PortSide::in));
    }
    for (std::size_t row = 0; row < table.outputs.size(); ++row) {
        const std::string& port = table.outputs[row];
        if (table.out_rows.emplace(port, row).second)
            table.out_types.emplace(port, declared_port_type(*node, port, PortSide::out));
    }
    return &port_tables_.emplace(std::string(node_id), std::move(table)).first->second;
}

// Pointers handed out by port_table are dangling after this.
void CanvasEditRules::forget_port_tables() {
    if (!port_tables_.empty()) port_tables_.clear();
}

// The remembered refusals end with the drag, so the next drag logs the same refusal afresh.
void CanvasEditRules::end_drag() {
    dragging_ = false;
    forget_port_tables();
    logged_refusals_.clear();
}

std::vector<std::string> CanvasEditRules::_sorted_ports_on_node(const std::string& node_id,
                                                                PortSide side,
                                                                const PortNames& names) const {
    const Node* node = project_state_ ? project_state_->get_node(node_id) : nullptr;
    if (!node) return {};
    std::vector<std::string> sorted;
    PortNames seen;
    for (const std::string& port : side == PortSide::in ? node->inputs : node->outputs) {
        // With inputs in_1, in_2, in_3 and the names in_3, in_1 the result is in_1, in_3; a name
        // the block does not have is ignored.
        if (names.count(port) && seen.insert(port).second) sorted.push_back(port);
    }
    return sorted;
}

std::optional<std::vector<LinkEnds>> CanvasEditRules::drag_pairs(
    const std::string& source_id, PortSide drag_side, const std::vector<std::string>& bulk,
    const std::string& node_id, const std::string& port) {
    if (bulk.empty()) return std::nullopt;
    const PortTable* source = port_table(source_id);
    // This lookup may add a table, yet source stays valid, because an unordered_map does not move
    // its elements when it grows.
    const PortTable* target = port_table(node_id);
    if (!source || !target) return std::nullopt;
    const bool from_outputs = drag_side == PortSide::out;
    // The other block's ports from the dropped one down, and the dragged block's own ports.
    const std::vector<std::string>& rows = from_outputs ? target->inputs : target->outputs;
    const PortTable::Rows& target_rows = from_outputs ? target->in_rows : target->out_rows;
    const PortTable::Rows& own_rows = from_outputs ? source->out_rows : source->in_rows;
    const auto dropped = target_rows.find(port);
    if (dropped == target_rows.end()) return std::nullopt;
    const std::size_t first = dropped->second;
    // Ports are paired downwards from the dropped row until either side runs out. Three outputs
    // dropped on the second of three inputs give first = 1 and count = min(3, 3 - 1) = 2: the
    // first output goes to the second input, the second to the third, and the last output stays
    // unpaired.
    const std::size_t count = std::min(bulk.size(), rows.size() - first);
    if (count == 0) return std::nullopt;
    std::vector<LinkEnds> pairs;
    pairs.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::string& own = bulk[i];
        // One name that is no longer a port of the dragged block cancels the whole drop instead of
        // making part of the bundle. Names beyond count are not looked at.
        if (own_rows.find(own) == own_rows.end()) return std::nullopt;
        const std::string& other = rows[first + i];
        // LinkEnds runs from output to input, so a drag that began at inputs swaps the two blocks.
        pairs.push_back(from_outputs ? LinkEnds{source_id, own, node_id, other}
                                     : LinkEnds{node_id, other, source_id, own});
    }
    return pairs;
}

// With a drop port, a refusal is logged once per combination of port, side, key and values;
// without one it is logged each time. A QVariantMap iterates in key order, so equal values always
// render to the same text and compare equal in the set.
void CanvasEditRules::refuse(const PortHit* drop_port, const QString& key,
                             const QVariantMap& values) {
    if (drop_port) {
        QStringList rendered;
        for (auto it = values.begin(); it != values.end(); ++it)
            rendered << it.key() + QLatin1Char('=') + it.value().toString();
        LoggedRefusal logged{drop_port->node_id, drop_port->port, static_cast<int>(drop_port->side),
                             key, rendered.join('\n')};
        if (!logged_refusals_.insert(std::move(logged)).second) return;
    }
    log(key, values);
}

// The tests run in a fixed order and the first that fails decides the message: blank port names, a
// link within one block, an existing link, then the types. Blank names and a self-link on an
// unknown block are refused without a log entry.
bool CanvasEditRules::check_connection(const LinkEnds& pair, const PortHit* drop_port) {
    if (py::strip(pair.source_port).empty() || py::strip(pair.target_port).empty()) return false;
    const PortTable* source = port_table(pair.source_node_id);
    // Within one block the names alone do not tell the sides apart, so the source must be among
    // its outputs and the target among its inputs. One table serves both, since both ends are the
    // same block.
    if (pair.source_node_id == pair.target_node_id) {
        if (!source) return false;
        if (!source->out_rows.count(pair.source_port) || !source->in_rows.count(pair.target_port)) {
            refuse(drop_port, QStringLiteral("log_link_internal_out_to_in_only"));
            return false;
        }
    }
    if (project_state_ && project_state_->holds_link_between(pair)) {
        refuse(drop_port, QStringLiteral("log_link_already_exists"));
        return false;
    }
    // A port the table does not list is looked up in the project record through _port_type, which
    // ends in "Any" if nothing is declared there.
    auto type_of = [&](const PortTable* table, const std::string& node_id, const std::string& port,
                       PortSide side) {
        if (table) {
            const PortTable::Types& types =
                side == PortSide::in ? table->in_types : table->out_types;
            const auto known = types.find(port);
            if (known != types.end()) return known->second;
        }
        return _port_type(node_id, port, side);
    };
    const std::string source_type =
        type_of(source, pair.source_node_id, pair.source_port, PortSide::out);
    const std::string target_type = type_of(port_table(pair.target_node_id), pair.target_node_id,
                                            pair.target_port, PortSide::in);
    if (!_types_compatible(source_type, target_type)) {
        // The types are part of what refuse remembers, so another pair of types over the same port
        // is logged again.
        refuse(drop_port, QStringLiteral("log_link_incompatible_types"),
               QVariantMap{{QStringLiteral("source_type"), QString::fromStdString(source_type)},
                           {QStringLiteral("target_type"), QString::fromStdString(target_type)}});
        return false;
    }
    return true;
}

// Outside a drag nothing marks when the document changes, so the tables last for one answer. No
// drop port is passed on, so a rule refusal here is logged every time, even during a drag.
bool CanvasEditRules::can_connect(const std::string& source_node_id, const std::string& source_port,
                                  const std::string& target_node_id,
                                  const std::string& target_port) {
    const bool allowed =
        check_connection(LinkEnds{source_node_id, source_port, target_node_id, target_port});
    if (!dragging_) forget_port_tables();
    return allowed;
}

// ---- new blocks ----

std::string CanvasEditRules::_default_node_title(std::string_view block_type,
                                                 std::string_view name) {
    const std::string n = py::lower(name);
    // The first match wins, so a connection named "SSH over TCP" becomes tcp_connection.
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

Node CanvasEditRules::create_node_model(const std::string& library_name,
                                        const QPointF& scene_point) const {
    const ModuleStore& store = *module_store_;
    const std::string name = py::strip(library_name);
    TitleSet titles;
    if (project_state_) {
        for (const Node& node : project_state_->project.nodes) titles.insert(node.title);
    }
    // The module store is asked before the templates. If it knows the name but no instance can be
    // built, the code goes on to the template path.
    if (store.name_exists_in_module_store(name)) {
        const std::optional<Node> instance =
            build_module_instance_node(name, resolve_block_title(name, titles), scene_point.x(),
                                       scene_point.y(), active_sheet_, store);
        if (instance) return ensure_logic_enable_input(*instance, store);
    }

    const std::optional<Json> found = node_template_for_library_name(library_name);
    // templ points into found, which must outlive it. A template that is not an object is treated
    // as if there were none.
    const Json* templ = found && found->is_object() ? &*found : nullptr;
    const std::vector<std::string> catalogue = all_blocks(store);
    const bool catalogued = contains(catalogue, name);
    Node node;
    const std::string templ_type = templ ? template_text(*templ, "_block_type") : std::string();
    // A type stated by the template wins over one inferred from the name. An entry with neither a
    // stated type nor a place in the catalogue gets its title from _default_node_title, made
    // unique among the project's titles.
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
    // This needs block_type to be set and must come before take_template_fields, whose ports and
    // maps replace these defaults.
    set_default_ports(node);
    if (templ || catalogued) node.library_source_id = name;
    node.id = new_node_id();
    node.x = scene_point.x();
    node.y = scene_point.y();
    node.sheet_name = active_sheet_;
    // A new block starts with an empty store-in-DB list, whatever its template holds.
    if (templ) take_template_fields(node, *templ, name);
    // Comes last so that it works on the inputs the template may have put in place of the default
    // ones.
    return ensure_logic_enable_input(node, store);
}

}  // namespace orvs
