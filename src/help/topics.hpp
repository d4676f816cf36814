#pragma once

// Help topic ids, and the topic that explains a canvas block or a failed validation.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "blocks/module_store.hpp"
#include "blocks/validation.hpp"
#include "models/project.hpp"

namespace orvs {

inline constexpr std::string_view APP_SHORTCUTS = "app:shortcuts";
inline constexpr std::string_view APP_LINKID = "app:linkid";
inline constexpr std::string_view APP_WORKSPACE = "app:workspace";
inline constexpr std::string_view APP_RUN_DEBUG = "app:run_and_debug";
inline constexpr std::string_view APP_VALIDATION = "app:validation";
inline constexpr std::string_view PYTHON_API = "block:_python_api";

inline constexpr std::string_view HELP_CATEGORY_NETWORK = "network";
inline constexpr std::string_view HELP_CATEGORY_INCLUDE = "include";
inline constexpr std::string_view HELP_CATEGORY_CUSTOM = "custom";

// The application topics and their page names under app/.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 5> APP_TOPIC_SLUGS = {{
    {APP_SHORTCUTS, "shortcuts"},
    {APP_LINKID, "linkid"},
    {APP_WORKSPACE, "workspace"},
    {APP_RUN_DEBUG, "run_and_debug"},
    {APP_VALIDATION, "validation"},
}};

// The builders trim the name.
std::string block_network_topic(std::string_view name);
std::string block_include_topic(std::string_view name);
std::string block_custom_topic(std::string_view name);
std::string module_topic(std::string_view name);

// (category, trimmed name) of "block:<category>:<name>" with a known category and a name that is
// not blank.
std::optional<std::pair<std::string, std::string>> parse_block_topic(std::string_view topic_id);
// The trimmed, non-empty name of "module:<name>".
std::optional<std::string> parse_module_topic(std::string_view topic_id);

// The topic of a canvas block. Reads the library caches as they are; callers reload them.
std::string help_topic_for_node(const Node& node, const ModuleStore& store);
std::string help_topic_for_node(const Node& node);

// The topic of the first quoted block title in the errors, else the validation page.
std::string help_topic_for_validation(const Project& project, const ValidationResult& result,
                                      const ModuleStore& store);
std::string help_topic_for_validation(const Project& project, const ValidationResult& result);

}  // namespace orvs
