#include "canvas/port_remap.hpp"

#include <algorithm>
#include <string>
#include <unordered_set>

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

}  // namespace

Node with_remapped_port_metadata(const Node& previous, const Node& node) {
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

// Moving links to renamed ports and dropping links to missing ports (also those whose ports
// were already missing) are one rewrite of the link list.
std::optional<LinkRewire> rewire_links_on_port_change(const std::vector<Link>& links,
                                                      const std::vector<const Link*>& own,
                                                      const Node* previous, const Node& node) {
    if (previous && previous->id != node.id) previous = nullptr;
    const PortSet inputs(node.inputs.begin(), node.inputs.end());
    const PortSet outputs(node.outputs.begin(), node.outputs.end());
    // The link as it stays: moved to the port renamed in place, or nothing when it goes.
    // A port the block still has stays; a gone one follows its rename in place, or is false.
    auto kept = [&](const PortSet& ports, std::vector<std::string> Node::*list, std::string& port) {
        if (ports.count(port)) return true;
        std::optional<std::string> moved;
        if (previous) moved = port_renamed_in_place(previous->*list, node.*list, port);
        if (moved) port = *moved;
        return moved.has_value();
    };
    auto rewired = [&](const Link& link) -> std::optional<Link> {
        Link out = link;
        if (link.target_node_id == node.id && !kept(inputs, &Node::inputs, out.target_port))
            return std::nullopt;
        if (link.source_node_id == node.id && !kept(outputs, &Node::outputs, out.source_port))
            return std::nullopt;
        return out;
    };
    auto touches = [&](const Link& link) {
        return link.source_node_id == node.id || link.target_node_id == node.id;
    };

    // Only the block's own links are looked at, unless one of them moves or goes.
    const bool any_change = std::any_of(own.begin(), own.end(), [&](const Link* link) {
        const std::optional<Link> kept = rewired(*link);
        return !kept || !(*kept == *link);
    });
    if (!any_change) return std::nullopt;

    LinkRewire rewire;
    rewire.links.reserve(links.size());
    for (std::size_t i = 0; i < links.size(); ++i) {
        const Link& link = links[i];
        if (!touches(link)) {
            rewire.links.push_back(link);
            continue;
        }
        std::optional<Link> stays = rewired(link);
        if (!stays) {
            rewire.dropped.push_back({i, link});
        } else {
            if (!(*stays == link)) rewire.moved.emplace_back(link, *stays);
            rewire.links.push_back(std::move(*stays));
        }
    }
    return rewire;
}

}  // namespace orvs
