/*
 * Builds the tree of help topics for the help panel, with labels in English or Russian. The
 * library is reloaded first, then four name lists (network, include, custom, modules) are read and
 * sorted, and the root node is filled with fixed entries followed by one group for each list.
 * Leaves carry a topic id and groups carry none; the language changes labels only, so a topic
 * keeps its id in both languages.
 */
#include "help/catalog.hpp"

#include <algorithm>

#include "branding.hpp"
#include "help/topics.hpp"
#include "models/pytext.hpp"
#include "storage/file_module_store.hpp"
#include "storage/library_catalog.hpp"
#include "storage/library_templates.hpp"

namespace orvs {

namespace {

HelpTreeNode leaf(std::string label, std::string topic_id) {
    return HelpTreeNode{std::move(label), std::move(topic_id), {}};
}

HelpTreeNode group(std::string label, std::vector<HelpTreeNode> children = {}) {
    return HelpTreeNode{std::move(label), std::nullopt, std::move(children)};
}

std::vector<std::string> sorted_by_lower(std::vector<std::string> names) {
    // Comparing in lower case gives and, Gate, or, where a byte comparison would put Gate first.
    // The stable sort keeps names that differ only in case in their incoming order.
    std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        return py::lower(a) < py::lower(b);
    });
    return names;
}

template <typename List>
std::vector<std::string> listed_or_empty(List list) {
    // A store that throws costs only its own group: the list comes back empty and the rest of the
    // tree is still built.
    try {
        return list();
    } catch (const std::exception&) {
        return {};
    }
}

HelpTreeNode name_group(std::string label, const std::vector<std::string>& names,
                        std::string (*topic_of)(std::string_view)) {
    HelpTreeNode node = group(std::move(label));
    for (const std::string& name : names) node.children.push_back(leaf(name, topic_of(name)));
    return node;
}

}  // namespace

HelpTreeNode build_help_tree(std::string_view language, const ModuleStore& store) {
    // Must stay ahead of the name lists below, or the tree could show the library as it was before
    // the reload.
    reload_custom_library_templates();
    const bool en = language == "en";
    const std::vector<std::string> network = sorted_by_lower(library_network_block_names());
    std::vector<std::string> include;
    for (const auto& [name, templ] : library_template_caches()->INCLUDE_LIBRARY_TEMPLATES) {
        include.push_back(name);
    }
    include = sorted_by_lower(std::move(include));
    const std::vector<std::string> custom =
        sorted_by_lower(listed_or_empty([&store] { return list_saved_custom_block_names(store); }));
    const std::vector<std::string> modules =
        sorted_by_lower(listed_or_empty([&store] { return store.list_saved_module_names(); }));

    const std::string display_name(APP_DISPLAY_NAME);
    HelpTreeNode root = group(en ? display_name + " Help" : "Справка " + display_name);
    root.children.push_back(
        leaf(en ? "Keyboard shortcuts" : "Быстрые клавиши", std::string(APP_SHORTCUTS)));
    root.children.push_back(leaf("LinkID", std::string(APP_LINKID)));
    root.children.push_back(
        group(en ? "Application" : "Приложение",
              {leaf(en ? "Workspace" : "Рабочая область", std::string(APP_WORKSPACE)),
               leaf(en ? "Run and debug" : "Запуск и отладка", std::string(APP_RUN_DEBUG)),
               leaf(en ? "Validation" : "Проверка схемы", std::string(APP_VALIDATION))}));
    // An empty name list still gives its group, without children, so the four groups keep their
    // places in the tree.
    root.children.push_back(name_group(en ? "Networks (connections)" : "Networks (подключения)",
                                       network, block_network_topic));
    root.children.push_back(name_group(en ? "Include (built-in)" : "Include (встроенные)", include,
                                       block_include_topic));
    root.children.push_back(
        name_group(en ? "Custom (user)" : "Custom (пользовательские)", custom, block_custom_topic));
    root.children.push_back(name_group(en ? "Modules" : "Modules (модули)", modules, module_topic));
    return root;
}

HelpTreeNode build_help_tree(std::string_view language) {
    return build_help_tree(language, FileModuleStore());
}

}  // namespace orvs
