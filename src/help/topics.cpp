/*
 * Builds and parses help topic ids and picks the topic for a canvas block or a failed validation.
 * A block goes through a chain of lookups: module instance, library name, then its own type and
 * title. A validation result is searched for the first quoted text that is a block title, and that
 * block then takes the same chain. The overloads without a store make a FileModuleStore for the
 * one call.
 */
#include "help/topics.hpp"

#include <algorithm>
#include <unordered_map>

#include "blocks/module_boundary.hpp"
#include "models/json_writer.hpp"
#include "models/pytext.hpp"
#include "models/types.hpp"
#include "storage/file_module_store.hpp"
#include "storage/library_catalog.hpp"
#include "storage/library_templates.hpp"

namespace orvs {

namespace {

constexpr std::string_view BLOCK_PREFIX = "block:";
constexpr std::string_view MODULE_PREFIX = "module:";

std::string topic(std::string_view prefix, std::string_view name) {
    return std::string(prefix) + py::strip(name);
}

bool is_network_name(const std::string& name) {
    const std::vector<std::string> names = library_network_block_names();
    return std::find(names.begin(), names.end(), name) != names.end();
}

bool is_include_name(const std::string& name) {
    // The caches are fetched once and held, because find and end must come from the same map.
    const auto caches = library_template_caches();
    return caches->INCLUDE_LIBRARY_TEMPLATES.find(name) != caches->INCLUDE_LIBRARY_TEMPLATES.end();
}

bool is_custom_oblib_name(const std::string& name) {
    try {
        return name_exists_in_custom_oblib_store(name);
    } catch (const std::exception&) {
        // A store that cannot be read counts as not holding the name, so the caller goes on to the
        // next category.
        return false;
    }
}

// A template settles the topic only when it makes the block a network one. Otherwise the name is
// looked for among custom, include and network names in that order, so a name that is both custom
// and include gets the custom topic. An unknown name ends as an include topic.
std::string topic_for_library_name(const std::string& name, const Node& node) {
    if (const std::optional<Json> templ = node_template_for_library_name(name)) {
        // A template that is no object, has no "_block_type" or has a null one leaves the decision
        // to the node's own type.
        const auto it = templ->is_object() ? templ->find("_block_type") : templ->end();
        const std::string type =
            it != templ->end() && !it->is_null() ? py::text_form(*it) : node.block_type;
        if (normalize_block_type(type) == BLOCK_TYPE_CONNECTION || is_network_name(name)) {
            return block_network_topic(name);
        }
    }
    if (is_custom_oblib_name(name)) return block_custom_topic(name);
    if (is_include_name(name)) return block_include_topic(name);
    if (is_network_name(name)) return block_network_topic(name);
    return block_include_topic(name);
}

// Texts between single quotes, left to right, as a non-overlapping scan finds them.
std::vector<std::string> single_quoted_texts(const std::string& message) {
    // For "''A'" the first pair is empty, so the scan restarts at the second quote and finds "A".
    // A quote without a partner ends the scan.
    std::vector<std::string> texts;
    std::size_t pos = 0;
    while (true) {
        const std::size_t open = message.find('\'', pos);
        if (open == std::string::npos) break;
        const std::size_t close = message.find('\'', open + 1);
        if (close == std::string::npos) break;
        if (close == open + 1) {
            pos = close;  // '' holds nothing; the second quote may open the next text
            continue;
        }
        texts.push_back(message.substr(open + 1, close - open - 1));
        pos = close + 1;
    }
    return texts;
}

}  // namespace

std::string block_network_topic(std::string_view name) { return topic("block:network:", name); }
std::string block_include_topic(std::string_view name) { return topic("block:include:", name); }
std::string block_custom_topic(std::string_view name) { return topic("block:custom:", name); }
std::string module_topic(std::string_view name) { return topic(MODULE_PREFIX, name); }

std::optional<std::pair<std::string, std::string>> parse_block_topic(std::string_view topic_id) {
    // substr cuts its length to what is there, so an id shorter than the prefix simply compares
    // unequal.
    if (topic_id.substr(0, BLOCK_PREFIX.size()) != BLOCK_PREFIX) return std::nullopt;
    const std::string_view rest = topic_id.substr(BLOCK_PREFIX.size());
    const std::size_t colon = rest.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string category(rest.substr(0, colon));
    if (category != HELP_CATEGORY_NETWORK && category != HELP_CATEGORY_INCLUDE &&
        category != HELP_CATEGORY_CUSTOM) {
        return std::nullopt;
    }
    // Only the first colon splits, so "block:custom:a:b" gives ("custom", "a:b"). The category is
    // compared untrimmed.
    std::string name = py::strip(rest.substr(colon + 1));
    if (name.empty()) return std::nullopt;
    return std::make_pair(category, std::move(name));
}

std::optional<std::string> parse_module_topic(std::string_view topic_id) {
    if (topic_id.substr(0, MODULE_PREFIX.size()) != MODULE_PREFIX) return std::nullopt;
    std::string name = py::strip(topic_id.substr(MODULE_PREFIX.size()));
    if (name.empty()) return std::nullopt;
    return name;
}

std::string help_topic_for_node(const Node& node, const ModuleStore& store) {
    // An instance whose module name cannot be resolved is not an error; it goes on to the library
    // lookup.
    if (is_module_instance_node(node, store)) {
        const std::string name = resolve_module_name(node, store);
        if (!name.empty()) return module_topic(name);
    }
    if (const std::optional<std::string> name = resolve_library_name_for_node(node, store)) {
        return topic_for_library_name(*name, node);
    }
    const std::string type = normalize_block_type(node.block_type);
    const std::string title = py::strip(node.title);
    if (type == BLOCK_TYPE_CONNECTION) {
        return block_network_topic(title.empty() ? "TCP_Client" : title);
    }
    if (type == BLOCK_TYPE_CUSTOM) return block_custom_topic(title.empty() ? "Custom_Code" : title);
    if (type == BLOCK_TYPE_MODULE) {
        const std::string name = resolve_module_name(node, store);
        if (!name.empty()) return module_topic(name);
    }
    return block_include_topic(title.empty() ? node.block_type : title);
}

std::string help_topic_for_node(const Node& node) {
    return help_topic_for_node(node, FileModuleStore());
}

std::string help_topic_for_validation(const Project& project, const ValidationResult& result,
                                      const ModuleStore& store) {
    if (result.errors.empty()) return std::string(APP_VALIDATION);
    std::unordered_map<std::string, const Node*> by_title;
    for (const Node& node : project.nodes) {
        const std::string title = py::strip(node.title);
        // The pointers stay valid because the project is not changed during the call. Of two
        // blocks with the same title the later one wins.
        if (!title.empty()) by_title[title] = &node;
    }
    // The order of the errors comes first, then the order of quotes in each message. Quoted texts
    // that are no block title, such as a parameter name, are passed over.
    for (const ValidationIssue& issue : result.errors) {
        for (const std::string& quoted : single_quoted_texts(issue.message)) {
            const auto it = by_title.find(py::strip(quoted));
            if (it != by_title.end()) return help_topic_for_node(*it->second, store);
        }
    }
    return std::string(APP_VALIDATION);
}

std::string help_topic_for_validation(const Project& project, const ValidationResult& result) {
    return help_topic_for_validation(project, result, FileModuleStore());
}

}  // namespace orvs
