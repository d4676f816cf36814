#pragma once

// A large project for the canvas and window figures: blocks on a grid, 50 to a row, each wired to
// the next one.

#include <string>
#include <utility>

#include "models/project.hpp"

namespace orvs_bench {

inline orvs::Project grid_project(int count, bool with_aliases = true) {
    orvs::Project project;
    for (int i = 0; i < count; ++i) {
        orvs::Node node;
        node.id = "n" + std::to_string(i);
        node.title = "Block " + std::to_string(i);
        node.x = (i % 50) * 300.0;
        node.y = (i / 50) * 140.0;
        node.inputs = {"enable", "in_1", "in_2"};
        node.outputs = {"out_1", "out_2"};
        if (with_aliases) node.alias_inputs = {{"in_1", "Value"}, {"in_2", "Set point"}};
        project.nodes.push_back(std::move(node));
    }
    for (int i = 0; i < count; ++i) {
        orvs::Link link;
        link.id = "l" + std::to_string(i);
        link.source_node_id = "n" + std::to_string(i);
        link.target_node_id = "n" + std::to_string((i + 1) % count);
        link.source_port = i % 2 ? "out_2" : "out_1";
        link.target_port = "in_1";
        project.links.push_back(std::move(link));
    }
    return project;
}

}  // namespace orvs_bench
