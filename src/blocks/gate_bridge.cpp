/*
 * Pairs gate blocks that exchange values over a named channel, and works out which ports of the
 * two ends belong together. A block's role comes from its parameters or its library id, and its
 * channel from the link name reduced to a match key. Both the project-wide partner search and the
 * reachability extension compare these two values, and a block with an empty key takes part in
 * neither. No state is kept between calls.
 */
#include "blocks/gate_bridge.hpp"

#include <algorithm>
#include <map>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "blocks/orv_v_bridge.hpp"
#include "blocks/params.hpp"
#include "models/pytext.hpp"

namespace orvs {
namespace {

bool is_gate_role(std::string_view role) {
    return role == GATE_ROLE || role == GATE_ROLE_IN || role == GATE_ROLE_OUT;
}

// The universal role is its own complement, so two universal gates with one key find each other,
// while the in and out roles match only their opposite. Text outside the three roles would come
// back as the universal role, so pass only what gate_role returned.
std::string_view partner_role(std::string_view role) {
    if (role == GATE_ROLE_IN) return GATE_ROLE_OUT;
    if (role == GATE_ROLE_OUT) return GATE_ROLE_IN;
    return GATE_ROLE;
}

}  // namespace

// The parameter wins only when its normalized text is a known role: " Gate_IN " gives "gate_in",
// while an unrecognised value falls through to the library id instead of ending the search.
std::optional<std::string> gate_role(const Node& node) {
    std::string role = py::lower(py::strip(param_text(node, "gate_role")));
    if (is_gate_role(role)) return role;
    role = py::casefold(py::strip(node.library_source_id.value_or("")));
    if (is_gate_role(role)) return role;
    return std::nullopt;
}

std::string gate_link_name(const Node& node) { return py::strip(param_text(node, "link_name")); }

// Two names meet on one channel when their keys are equal: "  Main   Bus " and "main bus" both
// become "main bus". Compare keys, not the result of gate_link_name, which keeps case and inner
// spacing.
std::string gate_link_match_key(std::string_view text) {
    const std::string trimmed = py::strip(text);
    if (trimmed.empty()) return {};
    return py::casefold(py::collapse_whitespace(py::nfc(trimmed)));
}

std::string node_gate_link_key(const Node& node) {
    return gate_link_match_key(param_text(node, "link_name"));
}

std::set<std::string> editor_hidden_gate_param_keys(const Node& node) {
    std::set<std::string> keys;
    if (gate_role(node)) keys.insert("gate_role");
    if (is_orv_v_node(node)) {
        keys.insert("default_link_id");
        keys.insert("port");
    }
    if (is_orv_v_gate_node(node)) keys.insert("_builtin");
    return keys;
}

bool is_gate_output_spacer(std::string_view port) { return py::strip(port).empty(); }

// Order is kept but positions close up after a dropped spacer, so an index into the result is not
// a row number.
std::vector<std::string> gate_data_output_ports(const std::vector<std::string>& outputs) {
    std::vector<std::string> out;
    for (const auto& port : outputs) {
        if (!is_gate_output_spacer(port)) out.push_back(port);
    }
    return out;
}

// Skipped rows still advance the index, so a spacer does not shift later pairs: inputs enable, a,
// b against outputs "", x, y give (a, x) and (b, y). Rows past the end of the shorter list have no
// counterpart and are left out.
std::vector<PortPair> universal_gate_row_port_pairs(const std::vector<std::string>& inputs,
                                                    const std::vector<std::string>& outputs) {
    std::vector<PortPair> pairs;
    const std::size_t rows = std::min(inputs.size(), outputs.size());
    for (std::size_t i = 0; i < rows; ++i) {
        if (inputs[i] == LOGIC_ENABLE_PORT || is_gate_output_spacer(outputs[i])) continue;
        pairs.emplace_back(inputs[i], outputs[i]);
    }
    return pairs;
}

// Numbers are compared as text, so in_01 needs out_01 and not out_1. With inputs in_1, in_2 and
// outputs out_2, out_1 the pairs cross rows correctly: (in_1, out_1) and (in_2, out_2).
std::vector<PortPair> universal_gate_port_pairs(const std::vector<std::string>& inputs,
                                                const std::vector<std::string>& outputs) {
    const std::unordered_set<std::string> available(outputs.begin(), outputs.end());
    std::vector<PortPair> pairs;
    for (const auto& port : inputs) {
        if (port == LOGIC_ENABLE_PORT || port.rfind("in_", 0) != 0) continue;
        const std::string digits = port.substr(3);
        if (py::is_ascii_digits(digits) && available.count("out_" + digits)) {
            pairs.emplace_back(port, "out_" + digits);
        }
    }
    // A single match by number rules out the row pairing, so inputs that found no numbered partner
    // then stay unpaired.
    if (!pairs.empty()) return pairs;
    return universal_gate_row_port_pairs(inputs, outputs);
}

// Works in two passes instead of scanning the project once per id: the first files the given
// blocks under what they look for, the second tests each block against that index. Given ids can
// appear in the result too, for example two given universal gates that share a key.
std::set<std::string> gate_partner_node_ids(const Project& project,
                                            const std::set<std::string>& node_ids) {
    std::set<std::string> partners;
    if (node_ids.empty()) return partners;
    // Each given id's first block, as find_node finds it; the ids come sorted.
    const std::vector<std::string_view> ids(node_ids.begin(), node_ids.end());
    // Runs parallel to ids; an entry left null means that the project has no block with that id.
    std::vector<const Node*> firsts(ids.size(), nullptr);
    for (const auto& node : project.nodes) {
        const auto at = std::lower_bound(ids.begin(), ids.end(), std::string_view(node.id));
        if (at == ids.end() || *at != node.id) continue;
        const Node*& first = firsts[static_cast<std::size_t>(at - ids.begin())];
        if (!first) first = &node;
    }
    // Per partner role and key, the given blocks that look for it.
    std::map<std::pair<std::string, std::string>, std::set<std::string_view>> wanted;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (!firsts[i]) continue;
        const auto role = gate_role(*firsts[i]);
        if (!role) continue;
        std::string key = node_gate_link_key(*firsts[i]);
        if (key.empty()) continue;
        // Filed under the role being sought, not the block's own: a gate_in block goes under
        // gate_out, so the second pass can look up with the candidate's own role.
        wanted[{std::string(partner_role(*role)), std::move(key)}].insert(ids[i]);
    }
    if (wanted.empty()) return partners;
    for (const auto& other : project.nodes) {
        const auto role = gate_role(other);
        if (!role) continue;
        // Empty keys were not filed above, so a candidate without a channel finds nothing here.
        const auto seekers = wanted.find({*role, node_gate_link_key(other)});
        if (seekers == wanted.end()) continue;
        // A block is no partner of itself, only of another block that looks for it.
        if (seekers->second.size() > 1 || *seekers->second.begin() != other.id)
            partners.insert(other.id);
    }
    return partners;
}

// Follows channels one step and only in the direction of the data: a reachable gate_out adds
// nothing. The blocks found are not searched from in turn.
std::set<std::string> gate_bridge_extra_reachable(
    const std::unordered_map<std::string, const Node*>& nodes_by_id,
    const std::set<std::string>& reachable) {
    std::unordered_set<std::string> in_keys;
    std::unordered_set<std::string> universal_keys;
    for (const auto& node_id : reachable) {
        const auto it = nodes_by_id.find(node_id);
        if (it == nodes_by_id.end() || !it->second) continue;
        const std::string key = node_gate_link_key(*it->second);
        if (key.empty()) continue;
        const auto role = gate_role(*it->second);
        if (role == GATE_ROLE_IN) {
            in_keys.insert(key);
        } else if (role == GATE_ROLE) {
            universal_keys.insert(key);
        }
    }
    std::set<std::string> extra;
    if (in_keys.empty() && universal_keys.empty()) return extra;
    for (const auto& [node_id, node] : nodes_by_id) {
        // Skipping known ids keeps the result disjoint from the reachable set.
        if (!node || reachable.count(node_id)) continue;
        const std::string key = node_gate_link_key(*node);
        if (key.empty()) continue;
        const auto role = gate_role(*node);
        if ((role == GATE_ROLE_OUT && in_keys.count(key)) ||
            (role == GATE_ROLE && universal_keys.count(key))) {
            extra.insert(node_id);
        }
    }
    return extra;
}

}  // namespace orvs
