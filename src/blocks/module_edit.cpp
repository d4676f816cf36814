/*
 * Marks projects as documents that edit a module's inner graph, reads those marks back, and
 * manages the inner graph that a single instance can carry itself. The marker lives in the project
 * meta, and its kind tells a library module from one instance in a host document. The instance's
 * own graph lives in its parameters and is tried before the stored module on loading. Serializing
 * an inner graph for storage strips the marker, so it stays with the editing document.
 */
#include "blocks/module_edit.hpp"

#include "blocks/module_boundary.hpp"
#include "blocks/module_params.hpp"
#include "models/pytext.hpp"

namespace orvs {

namespace {

// The pointer leads into the project's own meta, so it must not be used after that meta is
// replaced or the project is gone.
const Json* edit_marker(const Project& project) {
    if (!project.meta.is_object()) return nullptr;
    auto it = project.meta.find(MODULE_EDIT_META_KEY);
    if (it == project.meta.end() || !it->is_object()) return nullptr;
    return &*it;
}

// The type is tested before the conversion, so a numeric or null kind is simply a mismatch.
bool marker_kind_is(const Json& marker, const char* kind) {
    auto it = marker.find("kind");
    return it != marker.end() && it->is_string() && it->get<std::string>() == kind;
}

// Missing and null values both become empty text, which the readers below treat as an incomplete
// marker; other values are taken in their text form.
std::string marker_text(const Json& marker, const char* key) {
    auto it = marker.find(key);
    if (it == marker.end() || it->is_null()) return "";
    return py::strip(py::str(*it));
}

// Starts from the existing meta so that its other keys survive. The marker is replaced whole,
// which leaves no fields of an earlier kind behind.
Json meta_with_marker(const Json& meta, Json marker) {
    Json copy = meta.is_object() ? meta : Json::object();
    copy[MODULE_EDIT_META_KEY] = std::move(marker);
    return copy;
}

}  // namespace

std::set<std::string> module_instance_hidden_param_keys() { return {MODULE_INSTANCE_INNER_KEY}; }

std::set<std::string> editor_hidden_module_instance_param_keys(const Node& node,
                                                               const ModuleStore& store) {
    if (!is_module_instance_node(node, store)) return {};
    return {"module_name", MODULE_INSTANCE_INNER_KEY};
}

std::optional<std::string> library_edit_module_name(const Project& project) {
    const Json* marker = edit_marker(project);
    if (!marker || !marker_kind_is(*marker, "library")) return std::nullopt;
    std::string name = marker_text(*marker, "module_name");
    if (name.empty()) return std::nullopt;
    return name;
}

// Both ids are required, since either one alone cannot identify the instance being edited.
std::optional<std::pair<std::string, std::string>> instance_edit_ref(const Project& project) {
    const Json* marker = edit_marker(project);
    if (!marker || !marker_kind_is(*marker, "instance")) return std::nullopt;
    std::string host = marker_text(*marker, "host_doc_id");
    std::string node = marker_text(*marker, "node_id");
    if (host.empty() || node.empty()) return std::nullopt;
    return std::make_pair(host, node);
}

bool is_module_edit_document(const Project& project) {
    return library_edit_module_name(project) || instance_edit_ref(project);
}

// A blank name returns before anything is written, leaving both the meta and the project name as
// they were.
void attach_library_module_edit_to_project(Project& project, const std::string& module_name) {
    const std::string name = py::strip(module_name);
    if (name.empty()) return;
    Json marker = Json::object();
    marker["kind"] = "library";
    marker["module_name"] = name;
    project.meta = meta_with_marker(project.meta, std::move(marker));
    project.name = name;
}

Project project_for_library_module_edit(const std::string& module_name, const Project& inner) {
    Project copy = inner;
    attach_library_module_edit_to_project(copy, module_name);
    return copy;
}

// The ids are stored as given, but instance_edit_ref trims them and rejects blanks, so both must
// hold visible text for the result to count as an edit document. A blank title keeps the inner
// project's name.
Project project_for_instance_module_edit(const Project& inner, const std::string& host_doc_id,
                                         const std::string& node_id,
                                         const std::string& shell_title) {
    Project copy = inner;
    Json marker = Json::object();
    marker["kind"] = "instance";
    marker["host_doc_id"] = host_doc_id;
    marker["node_id"] = node_id;
    copy.meta = meta_with_marker(copy.meta, std::move(marker));
    const std::string title = py::strip(shell_title);
    if (!title.empty()) copy.name = title;
    return copy;
}

// The marker is erased from the serialized data only; the project passed in keeps it.
Json inner_project_dict_for_storage(const Project& inner) {
    Json data = inner.to_dict();
    if (data.contains("meta") && data["meta"].is_object()) data["meta"].erase(MODULE_EDIT_META_KEY);
    return data;
}

// Only a failure to read the override is caught here. Exceptions from the store reach the caller,
// so a loop over many instances has to catch them itself.
std::optional<Project> load_inner_project_for_instance(const Node& instance,
                                                       const ModuleStore& store) {
    if (instance.params.is_object()) {
        auto it = instance.params.find(MODULE_INSTANCE_INNER_KEY);
        if (it != instance.params.end() && it->is_object()) {
            try {
                return Project::from_dict(*it);
            } catch (const std::exception&) {
                // An override that does not read as a project falls back to the stored module.
            }
        }
    }
    const std::string name = resolve_module_name(instance, store);
    if (name.empty()) return std::nullopt;
    return store.load_module_project(name);
}

// Works on a copy: the change takes effect only once the caller puts the returned block in place
// of the old one.
Node store_instance_inner_override(const Node& instance, const Project& inner) {
    Node copy = instance;
    if (!copy.params.is_object()) copy.params = Json::object();
    copy.params[MODULE_INSTANCE_INNER_KEY] = inner_project_dict_for_storage(inner);
    return copy;
}

// Without the override, loading the returned block goes back to the stored module.
Node clear_instance_inner_override(const Node& instance) {
    Node copy = instance;
    if (copy.params.is_object()) copy.params.erase(MODULE_INSTANCE_INNER_KEY);
    return copy;
}

}  // namespace orvs
