#pragma once

// Small pieces the tests store: block records, links, a Custom entry template and the smallest
// project that may be saved as a module.

#include <string>
#include <vector>

#include "models/project.hpp"

namespace orvs::testing_support {

inline Node make_node(const std::string& id, const std::string& source,
                      const std::string& type = "logic") {
    Node node;
    node.id = id;
    node.title = id;
    node.block_type = type;
    if (!source.empty()) node.library_source_id = source;
    return node;
}

// A link from `from`'s out_1 to `to`'s in_1.
inline Link wire(const std::string& id, const std::string& from, const std::string& to) {
    Link link;
    link.id = id;
    link.source_node_id = from;
    link.source_port = "out_1";
    link.target_node_id = to;
    link.target_port = "in_1";
    return link;
}

inline Node module_instance(const std::string& id, const std::string& module_name) {
    Node node = make_node(id, module_name, "module");
    node.params["module_name"] = module_name;
    return node;
}

// The smallest project that may be saved as a module, with extra nodes inside.
inline Project module_project(const std::vector<Node>& inner = {}) {
    Project project;
    project.name = "inner";
    Node inputs = make_node("mi", "module_inputs");
    inputs.inputs = {"enable", "in_1"};
    inputs.outputs = {"", "out_1"};
    Node outputs = make_node("mo", "module_outputs");
    outputs.inputs = {"in_1"};
    outputs.outputs = {"out_1"};
    project.nodes = {inputs, outputs};
    for (const Node& node : inner) project.nodes.push_back(node);
    return project;
}

inline Json custom_template(const std::string& code) {
    Json templ = Json::object();
    templ["_block_type"] = "custom";
    templ["params"] = Json::object();
    templ["inputs"] = Json::array({"enable", "in_1"});
    templ["outputs"] = Json::array({"out_1"});
    templ["code"] = code;
    return templ;
}

}  // namespace orvs::testing_support
