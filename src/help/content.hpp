#pragma once

// The page builder: one Markdown page per topic, from the page files and the library templates.

#include <optional>
#include <string>
#include <string_view>

#include "blocks/module_store.hpp"
#include "models/project.hpp"

namespace orvs {

struct HelpPage {
    std::string title;
    std::string markdown;
};

// Reloads the library from disk, then builds the page; the context node's note completes block
// pages. A blank topic is the keyboard shortcuts page.
HelpPage build_help_page(std::string_view topic_id, std::string_view language,
                         const Node* context_node, const ModuleStore& store);
HelpPage build_help_page(std::string_view topic_id, std::string_view language,
                         const Node* context_node = nullptr);

// The rest of the first line that begins, after white space, with "# "; nothing without one.
std::optional<std::string> markdown_first_heading(std::string_view markdown);

}  // namespace orvs
