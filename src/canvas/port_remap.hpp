#pragma once

// How a block's port settings and links follow a change of its ports: a port renamed in place
// (a new name at the same row) keeps its settings and links; links to a port that is gone go.

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "models/project.hpp"

namespace orvs {

// A link and its position in the project's link list.
struct PlacedLink {
    std::size_t index = 0;
    Link link;
};

// The new block with its port settings carried over port names changed in place.
Node with_remapped_port_metadata(const Node& previous, const Node& node);

// A block's links after its ports changed: moved to the port renamed in place at the same row,
// dropped when their port is gone. `links` is the whole new link list.
struct LinkRewire {
    std::vector<Link> links;
    std::vector<PlacedLink> dropped;
    std::vector<std::pair<Link, Link>> moved;  // before, after
};

// Nothing when no link of the block moves or goes. `own` are the block's links in `links`;
// previous is the block before the change (null when the project did not hold it).
std::optional<LinkRewire> rewire_links_on_port_change(const std::vector<Link>& links,
                                                      const std::vector<const Link*>& own,
                                                      const Node* previous, const Node& node);

}  // namespace orvs
