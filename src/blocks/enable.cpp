/*
 * Keeps the enable input of gated blocks in shape, reads enable and port values, and pairs inputs
 * with outputs. ensure_logic_enable_input_in_place decides on the new input list and set_inputs
 * applies it, so that the input list and its three maps change together. The pairing functions
 * work on plain port lists and leave the nodes alone.
 */
#include "blocks/enable.hpp"

#include <algorithm>

#include "blocks/module_boundary.hpp"
#include "models/port_types.hpp"
#include "models/pytext.hpp"
#include "models/types.hpp"

namespace orvs {
namespace {

// Expects text already stripped and lower-cased, as logic_enable_on passes it.
bool is_off_text(const std::string& t) {
    return t.empty() || t == "0" || t == "no" || t == "off" || t == "false";
}

const Json* member(const Json& map, const std::string& key) {
    if (!map.is_object()) return nullptr;
    const auto it = map.find(key);
    return it == map.end() ? nullptr : &*it;
}

// Whether a port map holds exactly the ports, in their order, with values a rebuild keeps.
template <typename Same>
bool map_follows(const Json& map, const std::vector<std::string>& ports, Same same) {
    // The equal size also keeps the iterator below from running past the end. The ports must be
    // free of duplicates, or the sizes could not agree.
    if (!map.is_object() || map.size() != ports.size()) return false;
    auto entry = map.begin();
    for (const std::string& port : ports) {
        if (entry.key() != port || !same(entry.value())) return false;
        ++entry;
    }
    return true;
}

// Rebuilds the alias, log-flag and type maps over the given inputs and drops "enable" from
// store_in_db; a node whose maps already follow the inputs keeps them as they are.
void set_inputs(Node& node, std::vector<std::string> inputs) {
    // Done before the early return below, so it also applies to a node whose inputs and maps are
    // already right.
    std::erase(node.store_in_db, std::string(LOGIC_ENABLE_PORT));
    // Map keys cannot repeat, though inputs may: for "a", "a", "b" the maps get the keys "a" and
    // "b", while node.inputs keeps all three.
    std::vector<std::string> unique;
    for (const std::string& port : inputs) {
        if (std::find(unique.begin(), unique.end(), port) == unique.end()) unique.push_back(port);
    }
    const auto any = [](const Json&) { return true; };
    // Only a real boolean may stay; any other log flag forces a rebuild, which coerces it.
    const auto flag = [](const Json& value) { return value.is_boolean(); };
    if (node.inputs == inputs && map_follows(node.alias_inputs, unique, any) &&
        map_follows(node.log_inputs, unique, flag) && map_follows(node.input_types, unique, any))
        return;
    Json aliases = Json::object();
    Json flags = Json::object();
    Json types = Json::object();
    for (Json* map : {&aliases, &flags, &types})
        map->get_ref<Json::object_t&>().reserve(unique.size());
    // Known ports keep their old entries and new ones get defaults: an empty alias, no logging and
    // the any type. Entries of ports no longer listed fall away. The old maps are read throughout
    // the loop, so they are replaced only after it.
    for (const std::string& port : unique) {
        const Json* alias = member(node.alias_inputs, port);
        const Json* logged = member(node.log_inputs, port);
        const Json* type = member(node.input_types, port);
        aliases[port] = alias ? *alias : Json("");
        flags[port] = logged ? coerce_port_log_flag(*logged) : false;
        types[port] = type ? *type : Json(std::string(PORT_TYPE_ANY));
    }
    node.alias_inputs = std::move(aliases);
    node.log_inputs = std::move(flags);
    node.input_types = std::move(types);
    node.inputs = std::move(inputs);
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

void ensure_logic_enable_input_in_place(Node& node, const ModuleStore& store) {
    if (!uses_logic_enable_gate(node.block_type)) return;
    std::vector<std::string> others;
    for (const auto& port : node.inputs) {
        // Takes out "enable" wherever it stands and however often, so "a", "enable", "b" ends up
        // as "enable", "a", "b".
        if (port != LOGIC_ENABLE_PORT) others.push_back(port);
    }
    if (module_skips_logic_enable(node, store)) {
        // The sizes differ only if "enable" was among the inputs; without it the node is not
        // touched at all.
        if (others.size() != node.inputs.size()) set_inputs(node, std::move(others));
        return;
    }
    std::vector<std::string> inputs;
    inputs.reserve(others.size() + 1);
    inputs.emplace_back(LOGIC_ENABLE_PORT);
    inputs.insert(inputs.end(), others.begin(), others.end());
    set_inputs(node, std::move(inputs));
    // The entry exists by now, since set_inputs leaves a type for each input. It may be the any
    // default or an older type, so it is forced to the fixed one.
    Json& enable_type = node.input_types[std::string(LOGIC_ENABLE_PORT)];
    const std::string wanted(LOGIC_ENABLE_PORT_TYPE);
    if (enable_type != wanted) enable_type = wanted;
}

Node ensure_logic_enable_input(const Node& node, const ModuleStore& store) {
    Node out = node;
    ensure_logic_enable_input_in_place(out, store);
    return out;
}

// Text is off only for the listed words: " Off " and "" are off, while "2" and "0.0" are on.
bool logic_enable_on(const Json& value) {
    if (value.is_null()) return true;
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number()) return py::truthy(value);
    if (value.is_string()) {
        return !is_off_text(py::lower(py::strip(value.get_ref<const std::string&>())));
    }
    return py::truthy(value);
}

// Stricter than logic_enable_on: null, the number 2 and the text "2" all give false here.
bool logic_port_is_one(const Json& value) {
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number()) return py::equal(value, Json(1));
    if (value.is_string()) {
        const std::string t = py::lower(py::strip(value.get_ref<const std::string&>()));
        return t == "1" || t == "on" || t == "yes" || t == "true";
    }
    return false;
}

// Two passes, by name and then by position. Inputs "enable", "in_1", "x", "in_2" with outputs
// "out_2", "y", "out_1" give in_1 with out_1 and in_2 with out_2, then x with y. Pairs found by
// name come first in the result, whatever their row.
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
            // Each output is used once, so a repeated "in_1" needs a second "out_1" or is left to
            // the second pass.
            if (!output_done[o] && data_outputs[o] == wanted) {
                pairs.emplace_back(port, data_outputs[o]);
                input_done[i] = output_done[o] = true;
                break;
            }
        }
    }
    // Moves only forward, so the remaining inputs meet the remaining outputs in their original
    // order.
    std::size_t o = 0;
    for (std::size_t i = 0; i < data_inputs.size(); ++i) {
        if (input_done[i]) continue;
        while (o < data_outputs.size() && output_done[o]) ++o;
        // Inputs left over once the outputs run out get no pair.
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
