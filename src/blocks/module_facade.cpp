/*
 * Converts a project into a module's facade and a facade back into a module instance node. When
 * saving, the boundary blocks' ports and parameter rows become a Json object with inputs, outputs
 * and params; the validation is a separate step that returns messages, and the build does not call
 * it. When placing an instance, the same object is read leniently, malformed port entries being
 * dropped, and fills the port lists and per-port maps of a new node. Refreshing an existing
 * instance builds such a node afresh and then carries the instance's own settings over.
 */
#include "blocks/module_facade.hpp"

#include <QUuid>

#include "blocks/module_boundary.hpp"
#include "blocks/module_params.hpp"
#include "models/pytext.hpp"

namespace orvs {

namespace {

// A map that is not an object, a missing key and a null value all read as empty text. Other values
// go through py::str, so a number comes out as its text form.
std::string map_text(const Json& map, const std::string& key) {
    if (!map.is_object()) return "";
    auto it = map.find(key);
    if (it == map.end() || it->is_null()) return "";
    return py::str(*it);
}

std::string port_type_or_any(const Json& types, const std::string& port) {
    std::string type = map_text(types, port);
    return type.empty() ? "Any" : type;
}

// Makes one entry of the facade's inputs or outputs list. A port without an alias gets an empty
// label and one without a type gets "Any"; facade_ports reads the same three members back.
Json port_descriptor(const std::string& port, const Json& aliases, const Json& types) {
    Json descriptor = Json::object();
    descriptor["port"] = port;
    descriptor["label"] = map_text(aliases, port);
    descriptor["type"] = port_type_or_any(types, port);
    return descriptor;
}

// Trimmed port names of a facade list; items that are not maps and blank or non-text ports skipped.
struct FacadePort {
    std::string port;
    std::string label;
    std::string type;
};

std::vector<FacadePort> facade_ports(const Json& facade, const char* member) {
    std::vector<FacadePort> ports;
    if (!facade.is_object()) return ports;
    auto list = facade.find(member);
    if (list == facade.end() || !list->is_array()) return ports;
    for (const Json& item : *list) {
        if (!item.is_object()) continue;
        auto port = item.find("port");
        if (port == item.end() || !port->is_string()) continue;
        std::string name = py::strip(port->get<std::string>());
        if (name.empty()) continue;
        std::string type = map_text(item, "type");
        ports.push_back({name, map_text(item, "label"), type.empty() ? "Any" : type});
    }
    return ports;
}

// Returns a copy, so the caller can add module_name to it without touching the facade. A facade
// without a params object gives an empty object.
Json facade_params(const Json& facade) {
    if (facade.is_object()) {
        auto params = facade.find("params");
        if (params != facade.end() && params->is_object()) return *params;
    }
    return Json::object();
}

std::string new_uuid_text() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
}

}  // namespace

// The result holds copies of the blocks, so it stays usable after the project changes. A role that
// no block has stays empty.
ModuleBoundaryNodes find_module_boundary_nodes(const Project& project) {
    ModuleBoundaryNodes found;
    for (const Node& node : project.nodes) {
        if (is_module_inputs_node(node))
            found.inputs = node;
        else if (is_module_outputs_node(node))
            found.outputs = node;
        else if (is_module_params_node(node))
            found.params = node;
    }
    return found;
}

// Counts the roles itself, because find_module_boundary_nodes keeps one block per role and would
// hide duplicates. An empty result means that nothing stands against saving.
std::vector<std::string> validate_project_for_module_save(const Project& project,
                                                          Language language) {
    std::size_t inputs = 0, outputs = 0, params = 0;
    for (const Node& node : project.nodes) {
        if (is_module_inputs_node(node))
            ++inputs;
        else if (is_module_outputs_node(node))
            ++outputs;
        else if (is_module_params_node(node))
            ++params;
    }
    const bool en = language == Language::EN;
    std::vector<std::string> messages;
    auto exactly_one = [&messages, en](std::size_t count, const std::string& role) {
        const std::string n = std::to_string(count);
        if (count == 0)
            messages.push_back(en ? "The project must have exactly one " + role + " block."
                                  : "В проекте должен быть ровно один блок " + role + ".");
        else if (count > 1)
            messages.push_back(
                en ? "The project has several " + role + " blocks (" + n + "); one is needed."
                   : "В проекте несколько блоков " + role + " (" + n + "); нужен один.");
    };
    exactly_one(inputs, "module_inputs");
    exactly_one(outputs, "module_outputs");
    // Unlike the two port blocks, this one is optional, so a count of zero passes.
    if (params > 1) {
        const std::string n = std::to_string(params);
        messages.push_back(en ? "The project has several module_params blocks (" + n +
                                    "); one or none is allowed."
                              : "В проекте несколько блоков module_params (" + n +
                                    "); допустим один или ни одного.");
    }
    for (std::string& message : validate_module_param_refs(project, language))
        messages.push_back(std::move(message));
    return messages;
}

Json build_module_facade(const Project& project) {
    const ModuleBoundaryNodes boundary = find_module_boundary_nodes(project);
    if (!boundary.inputs || !boundary.outputs)
        throw ModuleFacadeError(
            "Не найдены обязательные граничные блоки module_inputs / module_outputs.",
            "The required boundary blocks module_inputs / module_outputs are missing.");
    Json facade = Json::object();
    Json inputs = Json::array();
    const Node& in_node = *boundary.inputs;
    // "enable" goes first wherever the block lists it; the loop below then keeps the order of the
    // in_ ports and leaves out other names. Inputs {in_2, enable, x, in_1} export as enable, in_2,
    // in_1.
    if (std::find(in_node.inputs.begin(), in_node.inputs.end(), "enable") != in_node.inputs.end())
        inputs.push_back(port_descriptor("enable", in_node.alias_inputs, in_node.input_types));
    for (const std::string& port : in_node.inputs) {
        if (port.rfind("in_", 0) == 0)
            inputs.push_back(port_descriptor(port, in_node.alias_inputs, in_node.input_types));
    }
    Json outputs = Json::array();
    const Node& out_node = *boundary.outputs;
    // Outputs need no name prefix, unlike inputs; blank names are the ones left out.
    for (const std::string& port : out_node.outputs) {
        if (py::strip(port).empty()) continue;
        outputs.push_back(port_descriptor(port, out_node.alias_outputs, out_node.output_types));
    }
    Json params = Json::object();
    if (boundary.params && boundary.params->params.is_object()) {
        for (const auto& [key, value] : boundary.params->params.items()) {
            // module_role is not exported as a parameter, the same rule as in
            // defined_refs_from_params_node. Two rows can yield one name, such as "gain" and
            // "#gain"; the row visited later then sets the default.
            if (key == "module_role") continue;
            if (auto row = parse_module_params_row(key, value)) params[row->first] = row->second;
        }
    }
    facade["inputs"] = std::move(inputs);
    facade["outputs"] = std::move(outputs);
    facade["params"] = std::move(params);
    return facade;
}

// Builds the node from the facade alone. A given node_id is kept, which lets a refresh preserve
// the instance's identity; without one the node gets a new UUID.
Node module_instance_node_from_facade(const std::string& module_name, const Json& facade,
                                      const std::string& title, double x, double y,
                                      const std::string& sheet_name,
                                      const std::optional<std::string>& node_id) {
    const std::string name = py::strip(module_name);
    Node node;
    node.id = node_id ? *node_id : new_uuid_text();
    node.block_type = "module";
    node.title = title;
    node.x = x;
    node.y = y;
    node.sheet_name = sheet_name;
    node.alias_inputs = Json::object();
    node.alias_outputs = Json::object();
    node.log_inputs = Json::object();
    node.log_outputs = Json::object();
    node.input_types = Json::object();
    node.output_types = Json::object();
    for (const FacadePort& port : facade_ports(facade, "inputs")) {
        node.inputs.push_back(port.port);
        node.alias_inputs[port.port] = port.label;
        node.log_inputs[port.port] = false;
        node.input_types[port.port] = port.type;
    }
    // A module with an "enable" input also gets an output whose name is empty, placed before the
    // facade's outputs. facade_ports drops blank names, so this output can come only from here,
    // and module_shell_output_port_for_link returns nothing for it.
    if (std::find(node.inputs.begin(), node.inputs.end(), "enable") != node.inputs.end()) {
        node.outputs.push_back("");
        node.alias_outputs[""] = "";
        node.log_outputs[""] = false;
        node.output_types[""] = "Any";
    }
    for (const FacadePort& port : facade_ports(facade, "outputs")) {
        node.outputs.push_back(port.port);
        node.alias_outputs[port.port] = port.label;
        node.log_outputs[port.port] = false;
        node.output_types[port.port] = port.type;
    }
    node.params = facade_params(facade);
    // Written after the facade's params are copied, so that a facade parameter called module_name
    // cannot replace the real name.
    node.params["module_name"] = name;
    node.library_source_id = name;
    return node;
}

std::optional<Node> build_module_instance_node(const std::string& module_name,
                                               const std::string& title, double x, double y,
                                               const std::string& sheet_name,
                                               const ModuleStore& store) {
    std::optional<Json> facade = store.load_module_facade(module_name);
    if (!facade) return std::nullopt;
    return module_instance_node_from_facade(module_name, *facade, title, x, y, sheet_name);
}

// Rebuilds the ports from the facade while keeping the instance's id, title, position, sheet and
// flags. If no module name can be resolved, the instance comes back unchanged.
Node apply_facade_to_module_instance(const Node& instance, const Json& facade,
                                     const ModuleStore& store) {
    const std::string name = resolve_module_name(instance, store);
    if (name.empty()) return instance;
    Node shell = module_instance_node_from_facade(name, facade, instance.title, instance.x,
                                                  instance.y, instance.sheet_name, instance.id);
    const Json defaults = facade_params(facade);
    if (instance.params.is_object()) {
        for (const auto& [key, value] : instance.params.items()) {
            // The name was already set from the resolved one, and keys with a leading underscore
            // are not carried over. Of the rest, only parameters the facade still declares
            // survive: with defaults {gain: 1}, an instance holding {gain: 5, old: 2} ends with
            // gain 5 and no old.
            if (key == "module_name" || (!key.empty() && key.front() == '_')) continue;
            if (defaults.contains(key)) shell.params[key] = value;
        }
    }
    shell.locked = instance.locked;
    shell.commented = instance.commented;
    shell.store_in_db = instance.store_in_db;
    return shell;
}

// A blank name, such as the extra output of an enabled shell, gives nothing. Other names are
// returned as they are, untrimmed.
std::optional<std::string> module_shell_output_port_for_link(const std::string& port) {
    if (py::strip(port).empty()) return std::nullopt;
    return port;
}

}  // namespace orvs
