/*
 * Replaces module instances with copies of their inner graphs to give one flat project, and
 * separately reports instances whose stored module cannot be used. Expansion locates the instances
 * and loads their graphs, moves the ordinary blocks over, clones the inner blocks under prefixed
 * ids, and then redirects the outer links to the cloned boundary blocks. The resulting
 * instance-to-boundary map is written to the project meta. One call expands one level: an instance
 * found inside an inner graph is cloned as a block.
 */
#include "blocks/module_expand.hpp"

#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "blocks/enable.hpp"
#include "blocks/module_boundary.hpp"
#include "blocks/module_edit.hpp"
#include "blocks/module_params.hpp"
#include "models/pytext.hpp"

namespace orvs {

namespace {

// Two instances of one module contain the same inner ids; the instance id in front keeps their
// clones apart.
std::string prefixed_id(const std::string& instance_id, const std::string& inner_id) {
    return instance_id + MODULE_ID_SEP + inner_id;
}

// What the outer links need to know about an instance once its shell is gone. A boundary stays
// unset when the graph was not loaded or has no such block, and outer links on that side are then
// dropped.
struct ExpandedInstance {
    std::unordered_set<std::string> shell_inputs;
    std::unordered_set<std::string> shell_outputs;
    std::optional<std::string> inputs_boundary;
    std::optional<std::string> outputs_boundary;
};

// Clones blocks before links, because a link can be rewritten only when the new ids of both its
// ends are known. If several blocks share a boundary role, the last one is recorded.
void clone_inner_graph(const Node& instance, const Project& inner, ExpandedInstance& expanded,
                       std::vector<Node>& nodes, std::vector<Link>& links,
                       const ModuleStore& store) {
    const Json instance_params = instance.params.is_object() ? instance.params : Json::object();
    std::vector<Node> resolved = apply_instance_params_to_nodes(inner.nodes, instance_params);
    std::unordered_map<std::string, std::string> cloned_ids;
    cloned_ids.reserve(resolved.size());
    for (Node& node : resolved) {
        // Saved before the id is overwritten, since the inner links still refer to the old one.
        const std::string inner_id = node.id;
        node.id = prefixed_id(instance.id, inner_id);
        Node clone = ensure_logic_enable_input(node, store);
        if (is_module_inputs_node(clone))
            expanded.inputs_boundary = clone.id;
        else if (is_module_outputs_node(clone))
            expanded.outputs_boundary = clone.id;
        cloned_ids[inner_id] = clone.id;
        nodes.push_back(std::move(clone));
    }
    for (const Link& link : inner.links) {
        auto source = cloned_ids.find(link.source_node_id);
        auto target = cloned_ids.find(link.target_node_id);
        // A link with an end outside the inner graph has nothing to attach to and is left out.
        if (source == cloned_ids.end() || target == cloned_ids.end()) continue;
        Link clone = link;
        clone.id = prefixed_id(instance.id, link.id);
        clone.source_node_id = source->second;
        clone.target_node_id = target->second;
        links.push_back(std::move(clone));
    }
}

std::string expand_error_title(const Node& instance, const std::string& module_name) {
    std::string title = py::strip(instance.title);
    if (title.empty()) title = py::strip(module_name);
    if (title.empty()) title = py::strip(instance.id);
    return title;
}

}  // namespace

// Expands a copy, so the caller's project stays intact; the overload below takes its argument
// apart by moving from it.
Project expand_project_modules(const Project& project, const ModuleStore& store) {
    return expand_project_modules(Project(project), store);
}

Project expand_project_modules(Project&& project, const ModuleStore& store) {
    const LookupBatch batch;
    std::vector<std::size_t> instance_positions;
    for (std::size_t i = 0; i < project.nodes.size(); ++i) {
        if (is_module_instance_node(project.nodes[i], store)) instance_positions.push_back(i);
    }
    // Without instances the project goes back unchanged, including any runtime map already in its
    // meta.
    if (instance_positions.empty()) return std::move(project);

    // Inner graphs first, so that the node and link lists are allocated once.
    std::vector<std::optional<Project>> inners(instance_positions.size());
    // These totals still count the shells to be replaced and links that may be dropped, so they
    // can run high: 5 blocks, one of them an instance with 4 inner blocks, reserve 9 places for 8.
    std::size_t node_count = project.nodes.size();
    std::size_t link_count = project.links.size();
    for (std::size_t k = 0; k < instance_positions.size(); ++k) {
        try {
            inners[k] =
                load_inner_project_for_instance(project.nodes[instance_positions[k]], store);
        } catch (const std::exception&) {
            // A damaged stored module leaves the shell in place; its expand error names it.
        }
        if (inners[k]) {
            node_count += inners[k]->nodes.size();
            link_count += inners[k]->links.size();
        }
    }

    Project result;
    result.version = std::move(project.version);
    result.name = std::move(project.name);
    std::vector<Node>& nodes = result.nodes;
    std::vector<Link>& links = result.links;
    nodes.reserve(node_count);
    links.reserve(link_count);
    // The positions were collected in ascending order, so one cursor is enough to skip the
    // instances. Those blocks must stay unmoved here, because the next loop still reads them.
    for (std::size_t i = 0, k = 0; i < project.nodes.size(); ++i) {
        if (k < instance_positions.size() && instance_positions[k] == i)
            ++k;
        else
            nodes.push_back(std::move(project.nodes[i]));
    }

    // Instance id -> its shell ports and boundary clones; with duplicate ids the last one wins,
    // as it does for every id lookup.
    std::unordered_map<std::string, ExpandedInstance> instances;
    std::vector<std::string> instance_order;
    for (std::size_t k = 0; k < instance_positions.size(); ++k) {
        Node& instance = project.nodes[instance_positions[k]];
        ExpandedInstance expanded;
        // The ports and the id are copied out first, because a shell without an inner graph is
        // moved into the result just below.
        expanded.shell_inputs.insert(instance.inputs.begin(), instance.inputs.end());
        expanded.shell_outputs.insert(instance.outputs.begin(), instance.outputs.end());
        instance_order.push_back(instance.id);
        if (!inners[k])
            nodes.push_back(std::move(instance));
        else
            clone_inner_graph(instance, *inners[k], expanded, nodes, links, store);
        // Releases each inner graph as soon as it is cloned, instead of holding them all until the
        // end.
        inners[k].reset();
        // The key comes from the saved order, as the instance itself may already have been moved
        // away.
        instances[instance_order.back()] = std::move(expanded);
    }

    // Each end is handled on its own, so a link between two instances is redirected twice. Only
    // the block ids change: port x of one instance to port y of another becomes port x of the
    // first one's outputs boundary to port y of the second one's inputs boundary.
    for (Link& link : project.links) {
        auto source = instances.find(link.source_node_id);
        auto target = instances.find(link.target_node_id);
        if (source != instances.end()) {
            const ExpandedInstance& s = source->second;
            // Also drops links that name a port the shell did not have. A shell that stayed in
            // place has no boundary clones, so its outer links go as well.
            if (!s.outputs_boundary || !s.shell_outputs.count(link.source_port)) continue;
            link.source_node_id = *s.outputs_boundary;
        }
        if (target != instances.end()) {
            const ExpandedInstance& t = target->second;
            if (!t.inputs_boundary || !t.shell_inputs.count(link.target_port)) continue;
            link.target_node_id = *t.inputs_boundary;
        }
        links.push_back(std::move(link));
    }

    Json inputs_map = Json::object();
    Json outputs_map = Json::object();
    // A duplicate id comes up more than once here, but each time it writes the same surviving
    // entry.
    for (const std::string& id : instance_order) {
        const ExpandedInstance& expanded = instances.at(id);
        if (expanded.inputs_boundary) inputs_map[id] = *expanded.inputs_boundary;
        if (expanded.outputs_boundary) outputs_map[id] = *expanded.outputs_boundary;
    }
    result.meta = project.meta.is_object() ? std::move(project.meta) : Json::object();
    if (inputs_map.empty() && outputs_map.empty()) {
        // Removes a map left from an earlier expansion, which would otherwise translate ids to
        // blocks that this result does not contain.
        result.meta.erase(std::string(MODULE_RUNTIME_MAP_META_KEY));
    } else {
        Json runtime_map = Json::object();
        runtime_map["inputs"] = std::move(inputs_map);
        runtime_map["outputs"] = std::move(outputs_map);
        result.meta[std::string(MODULE_RUNTIME_MAP_META_KEY)] = std::move(runtime_map);
    }
    return result;
}

// Adds at most one error per instance, the first that applies of no name, no stored file and an
// unreadable file. It looks at the stored module, not at a graph the instance carries itself.
std::vector<BilingualText> module_instance_expand_errors(const Project& project,
                                                         const ModuleStore& store) {
    const LookupBatch batch;
    std::vector<BilingualText> errors;
    for (const Node& node : project.nodes) {
        if (!is_module_instance_node(node, store)) continue;
        const std::string name = resolve_module_name(node, store);
        const std::string title = expand_error_title(node, name);
        if (name.empty()) {
            errors.push_back({"Модуль «" + title + "»: не задано имя (module_name).",
                              "Module «" + title + "»: no name set (module_name)."});
            continue;
        }
        // Needed besides the empty-name test, because a name set in the parameters comes back
        // unchecked.
        if (!store.name_exists_in_module_store(name)) {
            errors.push_back(
                {"Модуль «" + title + "»: файл «" + name + ".morv» не найден в Custom.",
                 "Module «" + title + "»: file «" + name + ".morv» not found in Custom."});
            continue;
        }
        bool readable = false;
        try {
            // An empty result and an exception both count as unreadable, so one damaged module
            // does not stop the check of the others.
            readable = store.load_module_project(name).has_value();
        } catch (const std::exception&) {
            readable = false;
        }
        if (!readable)
            errors.push_back({"Модуль «" + title + "»: не удалось прочитать «" + name + ".morv».",
                              "Module «" + title + "»: could not read «" + name + ".morv»."});
    }
    return errors;
}

}  // namespace orvs
