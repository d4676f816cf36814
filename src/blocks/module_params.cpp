/*
 * Implements parameters that a module's blocks refer to as "#name" and that each instance fills
 * in. Inside the module, rows of the module_params block declare names and defaults, and
 * validation compares the references in the other blocks with them. On expansion, an instance's
 * params become a lookup table, references in copied nodes are replaced from it, and those still
 * left are reported. Both sides go through the same test for a reference and the same name
 * normalisation, so a change to either affects declaring, checking and resolving together.
 */
#include "blocks/module_params.hpp"

#include <algorithm>

#include "blocks/module_boundary.hpp"
#include "models/pytext.hpp"

namespace orvs {

namespace {

const char* const MODULE_ROLE_PARAM = "module_role";

bool starts_with_hash(const std::string& text) { return !text.empty() && text.front() == '#'; }

}  // namespace

// The text must hold something after the hash once trimmed: " #gain " is a reference, while a lone
// "#" is an ordinary value.
bool is_module_param_reference(const Json& value) {
    if (!value.is_string()) return false;
    const std::string text = py::strip(value.get<std::string>());
    return text.size() > 1 && text.front() == '#';
}

// Trims again after removing the hash, so "# gain", "#gain" and "gain" all become "gain". Only one
// hash is removed.
std::string normalize_ref_name(const std::string& name) {
    std::string text = py::strip(name);
    if (starts_with_hash(text)) text = py::strip(text.substr(1));
    return text;
}

std::string facade_param_key_from_boundary(const std::string& key) {
    std::string text = py::strip(key);
    if (starts_with_hash(text)) text = text.substr(1);
    return text;
}

// The hash may stand on either side of a row. Key "#gain" with value 5 gives (gain, 5); key "k"
// with value "#gain" gives (gain, ""), the key being dropped; a plain key "gain" with value 5
// gives (gain, 5).
std::optional<std::pair<std::string, Json>> parse_module_params_row(const std::string& key,
                                                                    const Json& value) {
    const std::string text = py::strip(key);
    if (text.empty()) return std::nullopt;
    if (is_module_param_reference(Json(text))) {
        std::string name = normalize_ref_name(text);
        if (name.empty()) return std::nullopt;
        // A default that is itself a reference becomes empty text, so no "#name" is exported as a
        // default value.
        return std::make_pair(name, is_module_param_reference(value) ? Json("") : value);
    }
    if (is_module_param_reference(value)) {
        std::string name = normalize_ref_name(value.get<std::string>());
        if (name.empty()) return std::nullopt;
        return std::make_pair(name, Json(""));
    }
    std::string name = facade_param_key_from_boundary(text);
    // A key of "#" alone would export a parameter without a name.
    if (name.empty()) return std::nullopt;
    return std::make_pair(name, value);
}

std::set<std::string> defined_refs_from_params_node(const Node& params_node) {
    std::set<std::string> names;
    if (!params_node.params.is_object()) return names;
    for (const auto& [key, value] : params_node.params.items()) {
        if (key == MODULE_ROLE_PARAM) continue;
        if (auto row = parse_module_params_row(key, value)) names.insert(row->first);
    }
    return names;
}

// Looks at the direct values of params only; a reference nested inside an array or object is not
// found.
std::set<std::string> collect_param_refs_in_node(const Node& node) {
    std::set<std::string> names;
    if (!node.params.is_object()) return names;
    for (const auto& [key, value] : node.params.items()) {
        (void)key;
        if (is_module_param_reference(value))
            names.insert(normalize_ref_name(value.get<std::string>()));
    }
    return names;
}

std::set<std::string> collect_param_refs_in_project(const Project& project) {
    std::set<std::string> names;
    for (const Node& node : project.nodes) {
        // Boundary blocks are left out because a "#name" in a module_params row declares a
        // parameter instead of using one.
        if (is_module_boundary_node(node)) continue;
        names.merge(collect_param_refs_in_node(node));
    }
    return names;
}

// Without a module_params block a single message lists the used names, sorted by the set. With
// one, each offending parameter gets its own message, so a name used in two places is reported
// twice.
std::vector<std::string> validate_module_param_refs(const Project& project, Language language) {
    const bool en = language == Language::EN;
    std::vector<std::string> messages;
    std::set<std::string> defined;
    bool has_params_block = false;
    for (const Node& node : project.nodes) {
        if (!is_module_params_node(node)) continue;
        has_params_block = true;
        // With several module_params blocks the declarations are pooled; their number is checked
        // in validate_project_for_module_save.
        defined.merge(defined_refs_from_params_node(node));
    }
    if (!has_params_block) {
        const std::set<std::string> used = collect_param_refs_in_project(project);
        if (used.empty()) return messages;
        std::vector<std::string> refs;
        for (const std::string& name : used) refs.push_back("#" + name);
        const std::string listed = py::join(", ", refs);
        messages.push_back(en ? "The project uses #-references of parameters (" + listed +
                                    ") but has no module_params block."
                              : "В проекте используются ссылки #параметров (" + listed +
                                    "), но нет блока module_params.");
        return messages;
    }
    for (const Node& node : project.nodes) {
        if (is_module_boundary_node(node) || !node.params.is_object()) continue;
        for (const auto& [key, value] : node.params.items()) {
            if (!is_module_param_reference(value)) continue;
            const std::string name = normalize_ref_name(value.get<std::string>());
            if (defined.count(name)) continue;
            messages.push_back(en ? "Block «" + node.title + "», parameter «" + key +
                                        "»: reference #" + name +
                                        " is not declared in module_params."
                                  : "Блок «" + node.title + "», параметр «" + key + "»: ссылка #" +
                                        name + " не объявлена в module_params.");
        }
    }
    return messages;
}

// Stores each value under its key as written and under the "name" and "#name" forms. Blank keys,
// module_name and keys with a leading underscore are no parameters and stay out.
ParamLookup build_instance_param_lookup(const Json& instance_params) {
    ParamLookup lookup;
    if (!instance_params.is_object()) return lookup;
    for (const auto& [raw_key, value] : instance_params.items()) {
        const std::string key = py::strip(raw_key);
        if (key.empty() || key == "module_name" || key.front() == '_') continue;
        lookup[key] = value;
        const std::string name = normalize_ref_name(key);
        // The aliases must not overwrite, while the exact key above does. With both "gain": 1 and
        // "#gain": 2 given, each spelling keeps its own value in whichever order they are visited.
        lookup.try_emplace(name, value);
        lookup.try_emplace("#" + name, value);
    }
    return lookup;
}

// Tries the spelling as written first, then the two normalised forms. The value found is not
// resolved again, and a reference without a match comes back unchanged, which is how
// append_unresolved_param_refs can detect it afterwards.
Json resolve_param_value(const Json& value, const ParamLookup& lookup) {
    if (!is_module_param_reference(value)) return value;
    const std::string text = py::strip(value.get<std::string>());
    const std::string name = normalize_ref_name(text);
    for (const std::string& candidate : {text, name, "#" + name}) {
        auto hit = lookup.find(candidate);
        if (hit != lookup.end()) return hit->second;
    }
    return value;
}

// Works on copies, so the module's stored nodes keep their references and can be expanded again
// with another instance's values.
std::vector<Node> apply_instance_params_to_nodes(const std::vector<Node>& nodes,
                                                 const Json& instance_params) {
    const ParamLookup lookup = build_instance_param_lookup(instance_params);
    std::vector<Node> result;
    result.reserve(nodes.size());
    for (const Node& node : nodes) {
        Node copy = node;
        if (copy.params.is_object()) {
            for (auto& [key, value] : copy.params.items()) {
                (void)key;
                value = resolve_param_value(value, lookup);
            }
        }
        result.push_back(std::move(copy));
    }
    return result;
}

// Meant for nodes already resolved: whatever still looks like a reference counts as unset. A
// parameter set to empty text is therefore not reported.
void append_unresolved_param_refs(const Node& node, std::vector<BilingualText>& messages) {
    if (!node.params.is_object()) return;
    for (const auto& [key, value] : node.params.items()) {
        if (!is_module_param_reference(value)) continue;
        const std::string ref = "«" + node.title + "».params[" + py::repr_str(key) +
                                "] = " + py::repr_str(value.get<std::string>());
        messages.push_back(
            {ref + " (значение не задано на модуле)", ref + " (no value set on the module)"});
    }
}

std::vector<BilingualText> unresolved_param_refs_after_resolve(const std::vector<Node>& nodes) {
    std::vector<BilingualText> messages;
    for (const Node& node : nodes) append_unresolved_param_refs(node, messages);
    return messages;
}

}  // namespace orvs
