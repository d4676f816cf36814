#include "blocks/enable.hpp"

#include <algorithm>

#include "blocks/module_boundary.hpp"
#include "models/port_types.hpp"
#include "models/pytext.hpp"
#include "models/types.hpp"

namespace orvs {
namespace {

bool is_off_text(const std::string& t) {
    return t.empty() || t == "0" || t == "no" || t == "off" || t == "false";
}

const Json* member(const Json& map, const std::string& key) {
    if (!map.is_object()) return nullptr;
    const auto it = map.find(key);
    return it == map.end() ? nullptr : &*it;
}

// Rebuilds the alias, log-flag and type maps over the given inputs and drops "enable" from
// store_in_db.
Node with_inputs(const Node& node, std::vector<std::string> inputs) {
    Node out = node;
    out.alias_inputs = Json::object();
    out.log_inputs = Json::object();
    out.input_types = Json::object();
    for (const auto& port : inputs) {
        if (out.alias_inputs.contains(port)) continue;
        const Json* alias = member(node.alias_inputs, port);
        const Json* flag = member(node.log_inputs, port);
        const Json* type = member(node.input_types, port);
        out.alias_inputs[port] = alias ? *alias : Json("");
        out.log_inputs[port] = flag ? coerce_port_log_flag(*flag) : false;
        out.input_types[port] = type ? *type : Json(std::string(PORT_TYPE_ANY));
    }
    out.inputs = std::move(inputs);
    std::erase(out.store_in_db, std::string(LOGIC_ENABLE_PORT));
    return out;
}

}  // namespace

bool uses_logic_enable_gate(std::string_view block_type) {
    const std::string t = normalize_block_type(block_type);
    return t == BLOCK_TYPE_LOGIC || t == BLOCK_TYPE_CUSTOM || t == BLOCK_TYPE_MODULE;
}

std::vector<std::string> logic_data_inputs(const std::vector<std::string>& inputs) {
    if (!inputs.empty() && inputs.front() == LOGIC_ENABLE_PORT) {
        return std::vector<std::string>(inputs.begin() + 1, inputs.end());
    }
    return inputs;
}

Node ensure_logic_enable_input(const Node& node, const ModuleStore& store) {
    if (!uses_logic_enable_gate(node.block_type)) return node;
    std::vector<std::string> others;
    for (const auto& port : node.inputs) {
        if (port != LOGIC_ENABLE_PORT) others.push_back(port);
    }
    if (module_skips_logic_enable(node, store)) {
        if (others.size() == node.inputs.size()) return node;
        return with_inputs(node, std::move(others));
    }
    std::vector<std::string> inputs;
    inputs.reserve(others.size() + 1);
    inputs.emplace_back(LOGIC_ENABLE_PORT);
    inputs.insert(inputs.end(), others.begin(), others.end());
    Node out = with_inputs(node, std::move(inputs));
    out.input_types[std::string(LOGIC_ENABLE_PORT)] = std::string(LOGIC_ENABLE_PORT_TYPE);
    return out;
}

bool logic_enable_on(const Json& value) {
    if (value.is_null()) return true;
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number()) return py::truthy(value);
    if (value.is_string()) {
        return !is_off_text(py::lower(py::strip(value.get_ref<const std::string&>())));
    }
    return py::truthy(value);
}

bool logic_port_is_one(const Json& value) {
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number()) return py::equal(value, Json(1));
    if (value.is_string()) {
        const std::string t = py::lower(py::strip(value.get_ref<const std::string&>()));
        return t == "1" || t == "on" || t == "yes" || t == "true";
    }
    return false;
}

std::vector<PortPair> logic_input_output_port_pairs(const std::vector<std::string>& inputs,
                                                    const std::vector<std::string>& outputs) {
    const std::vector<std::string> data_inputs = logic_data_inputs(inputs);
    std::vector<std::string> data_outputs;
    for (const auto& port : outputs) {
        if (!py::strip(port).empty()) data_outputs.push_back(port);
    }
    std::vector<bool> input_done(data_inputs.size(), false);
    std::vector<bool> output_done(data_outputs.size(), false);
    std::vector<PortPair> pairs;
    for (std::size_t i = 0; i < data_inputs.size(); ++i) {
        const std::string& port = data_inputs[i];
        if (port.rfind("in_", 0) != 0) continue;
        const std::string wanted = "out_" + port.substr(3);
        for (std::size_t o = 0; o < data_outputs.size(); ++o) {
            if (!output_done[o] && data_outputs[o] == wanted) {
                pairs.emplace_back(port, data_outputs[o]);
                input_done[i] = output_done[o] = true;
                break;
            }
        }
    }
    std::size_t o = 0;
    for (std::size_t i = 0; i < data_inputs.size(); ++i) {
        if (input_done[i]) continue;
        while (o < data_outputs.size() && output_done[o]) ++o;
        if (o >= data_outputs.size()) break;
        pairs.emplace_back(data_inputs[i], data_outputs[o]);
        ++o;
    }
    return pairs;
}

std::vector<PortPair> module_boundary_port_pairs(const Node& node) {
    if (is_module_inputs_node(node) || is_module_outputs_node(node)) {
        return logic_input_output_port_pairs(node.inputs, node.outputs);
    }
    return {};
}

}  // namespace orvs
