#pragma once

// The topic tree of the help panel.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "blocks/module_store.hpp"

namespace orvs {

struct HelpTreeNode {
    std::string label;
    std::optional<std::string> topic_id;  // none for a group
    std::vector<HelpTreeNode> children;
};

// Reloads the library from disk, then gives the root entry (no topic) of the tree.
HelpTreeNode build_help_tree(std::string_view language, const ModuleStore& store);
HelpTreeNode build_help_tree(std::string_view language);

}  // namespace orvs
