#include "models/project.hpp"

#include <array>
#include <type_traits>
#include <utility>

#include "blocks/types.hpp"

namespace orvs {
namespace {

template <bool Move>
using Source = std::conditional_t<Move, Json&, const Json&>;

template <bool Move>
Json take(Source<Move> v) {
    if constexpr (Move) {
        return std::move(v);
    } else {
        return v;
    }
}

[[noreturn]] void fail_kind(std::string_view where, std::string_view key, std::string_view kind) {
    throw ModelError(std::string(where) + ": key '" + std::string(key) + "' must be " +
                     std::string(kind));
}

[[noreturn]] void fail_missing(std::string_view where, std::string_view key) {
    throw ModelError(std::string(where) + ": missing key '" + std::string(key) + "'");
}

std::string read_text(const Json& v, std::string_view where, std::string_view key) {
    if (!v.is_string()) fail_kind(where, key, "text");
    return v.get<std::string>();
}

std::vector<std::string> read_text_list(const Json& v, std::string_view where,
                                        std::string_view key) {
    if (!v.is_array()) fail_kind(where, key, "a list of texts");
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const auto& item : v) {
        if (!item.is_string()) fail_kind(where, key, "a list of texts");
        out.push_back(item.get<std::string>());
    }
    return out;
}

void check_depth(const Json& v, std::string_view where, std::string_view key) {
    if (py::json_depth(v) > MAX_FIELD_DEPTH) {
        throw ModelError(std::string(where) + ": key '" + std::string(key) +
                         "' is nested too deeply");
    }
}

template <bool Move>
Json read_map(Source<Move> v, std::string_view where, std::string_view key) {
    if (!v.is_object()) fail_kind(where, key, "an object");
    check_depth(v, where, key);
    return take<Move>(v);
}

double read_coordinate(const Json& v, std::string_view where, std::string_view key) {
    if (!v.is_number()) fail_kind(where, key, "a number");
    return v.get<double>();
}

Json read_log_flags(const Json& v, std::string_view where, std::string_view key) {
    if (!v.is_object()) fail_kind(where, key, "an object");
    check_depth(v, where, key);
    Json out = Json::object();
    for (const auto& [port, flag] : v.items()) out[port] = _coerce_port_log_flag(flag);
    return out;
}

Json text_list_json(const std::vector<std::string>& items) {
    Json out = Json::array();
    auto& arr = out.get_ref<Json::array_t&>();
    arr.reserve(items.size());
    for (const auto& item : items) arr.emplace_back(item);
    return out;
}

enum class NodeKey {
    id, block_type, title, x, y, params, inputs, outputs, alias_inputs, alias_outputs,
    log_inputs, log_outputs, input_types, output_types, store_in_db, code, locked, commented,
    library_source_id, sheet_name, other
};

NodeKey node_key(std::string_view k) {
    static constexpr std::array<std::pair<std::string_view, NodeKey>, 20> keys{{
        {"id", NodeKey::id},
        {"block_type", NodeKey::block_type},
        {"title", NodeKey::title},
        {"x", NodeKey::x},
        {"y", NodeKey::y},
        {"params", NodeKey::params},
        {"inputs", NodeKey::inputs},
        {"outputs", NodeKey::outputs},
        {"alias_inputs", NodeKey::alias_inputs},
        {"alias_outputs", NodeKey::alias_outputs},
        {"log_inputs", NodeKey::log_inputs},
        {"log_outputs", NodeKey::log_outputs},
        {"input_types", NodeKey::input_types},
        {"output_types", NodeKey::output_types},
        {"store_in_db", NodeKey::store_in_db},
        {"code", NodeKey::code},
        {"locked", NodeKey::locked},
        {"commented", NodeKey::commented},
        {"library_source_id", NodeKey::library_source_id},
        {"sheet_name", NodeKey::sheet_name},
    }};
    for (const auto& [name, key] : keys) {
        if (name == k) return key;
    }
    return NodeKey::other;
}

template <bool Move>
Node read_node(Source<Move> d) {
    constexpr std::string_view where = "node";
    if (!d.is_object()) throw ModelError("node: expected a JSON object");
    Node n;
    bool has_id = false;
    for (auto it = d.begin(); it != d.end(); ++it) {
        const std::string& k = it.key();
        Source<Move> v = it.value();
        switch (node_key(k)) {
            case NodeKey::id:
                n.id = read_text(v, where, k);
                has_id = true;
                break;
            case NodeKey::block_type:
                if (v.is_null()) {
                    n.block_type = normalize_block_type("");
                } else {
                    n.block_type = normalize_block_type(read_text(v, where, k));
                }
                break;
            case NodeKey::title: n.title = read_text(v, where, k); break;
            case NodeKey::x: n.x = read_coordinate(v, where, k); break;
            case NodeKey::y: n.y = read_coordinate(v, where, k); break;
            case NodeKey::params: n.params = read_map<Move>(v, where, k); break;
            case NodeKey::inputs: n.inputs = read_text_list(v, where, k); break;
            case NodeKey::outputs: n.outputs = read_text_list(v, where, k); break;
            case NodeKey::alias_inputs: n.alias_inputs = read_map<Move>(v, where, k); break;
            case NodeKey::alias_outputs: n.alias_outputs = read_map<Move>(v, where, k); break;
            case NodeKey::log_inputs: n.log_inputs = read_log_flags(v, where, k); break;
            case NodeKey::log_outputs: n.log_outputs = read_log_flags(v, where, k); break;
            case NodeKey::input_types: n.input_types = read_map<Move>(v, where, k); break;
            case NodeKey::output_types: n.output_types = read_map<Move>(v, where, k); break;
            case NodeKey::store_in_db: n.store_in_db = read_text_list(v, where, k); break;
            case NodeKey::code: n.code = read_text(v, where, k); break;
            case NodeKey::locked: n.locked = py::truthy(v); break;
            case NodeKey::commented: n.commented = py::truthy(v); break;
            case NodeKey::library_source_id:
                if (v.is_null()) {
                    n.library_source_id.reset();
                } else {
                    std::string text = read_text(v, where, k);
                    if (text.empty()) {
                        n.library_source_id.reset();
                    } else {
                        n.library_source_id = std::move(text);
                    }
                }
                break;
            case NodeKey::sheet_name:
                // Null or empty is the first sheet; a number is taken in its text form.
                if (v.is_null() || (v.is_string() && v.template get_ref<const std::string&>().empty())) {
                    n.sheet_name = std::string(DEFAULT_SHEET_NAME);
                } else if (v.is_string() || v.is_number()) {
                    n.sheet_name = py::strip(py::text_form(v));
                } else {
                    fail_kind(where, k, "text");
                }
                break;
            case NodeKey::other:
                break;
        }
    }
    if (!has_id) fail_missing(where, "id");
    return migrate_legacy_node(n);
}

Link read_link(const Json& d) {
    constexpr std::string_view where = "link";
    if (!d.is_object()) throw ModelError("link: expected a JSON object");
    Link l;
    bool has_id = false, has_source = false, has_target = false;
    for (auto it = d.begin(); it != d.end(); ++it) {
        const std::string& k = it.key();
        const Json& v = it.value();
        if (k == "id") {
            l.id = read_text(v, where, k);
            has_id = true;
        } else if (k == "source_node_id") {
            l.source_node_id = read_text(v, where, k);
            has_source = true;
        } else if (k == "target_node_id") {
            l.target_node_id = read_text(v, where, k);
            has_target = true;
        } else if (k == "source_port") {
            l.source_port = read_text(v, where, k);
        } else if (k == "target_port") {
            l.target_port = read_text(v, where, k);
        } else if (k == "commented") {
            l.commented = py::truthy(v);
        }
    }
    if (!has_id) fail_missing(where, "id");
    if (!has_source) fail_missing(where, "source_node_id");
    if (!has_target) fail_missing(where, "target_node_id");
    return l;
}

template <bool Move>
Project read_project(Source<Move> d) {
    constexpr std::string_view where = "project";
    if (!d.is_object()) throw ModelError("project: expected a JSON object");
    Project p;
    for (auto it = d.begin(); it != d.end(); ++it) {
        const std::string& k = it.key();
        Source<Move> v = it.value();
        if (k == "version") {
            p.version = read_text(v, where, k);
        } else if (k == "name") {
            p.name = read_text(v, where, k);
        } else if (k == "meta") {
            p.meta = read_map<Move>(v, where, k);
        } else if (k == "nodes") {
            if (!v.is_array()) fail_kind(where, k, "a list of node objects");
            p.nodes.reserve(v.size());
            for (auto& node : v) p.nodes.push_back(read_node<Move>(node));
        } else if (k == "links") {
            if (!v.is_array()) fail_kind(where, k, "a list of link objects");
            p.links.reserve(v.size());
            for (const auto& link : v) p.links.push_back(read_link(link));
        }
    }
    return p;
}

bool maps_equal(const Json& a, const Json& b) { return py::equal(a, b); }

void replace_all(std::string& text, const std::string& from, const std::string& to) {
    std::size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        pos += to.size();
    }
}

}  // namespace

bool _coerce_port_log_flag(const Json& value) {
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number()) return py::truthy(value);
    if (value.is_string()) {
        const std::string t = py::lower(py::strip(value.get_ref<const std::string&>()));
        return t == "1" || t == "true" || t == "yes" || t == "on";
    }
    return py::truthy(value);
}

Json Node::to_dict() const {
    Json d = Json::object();
    d["id"] = id;
    d["block_type"] = block_type;
    d["title"] = title;
    d["x"] = x;
    d["y"] = y;
    d["params"] = params;
    d["inputs"] = text_list_json(inputs);
    d["outputs"] = text_list_json(outputs);
    d["alias_inputs"] = alias_inputs;
    d["alias_outputs"] = alias_outputs;
    d["log_inputs"] = log_inputs;
    d["log_outputs"] = log_outputs;
    d["input_types"] = input_types;
    d["output_types"] = output_types;
    d["store_in_db"] = text_list_json(store_in_db);
    d["code"] = code;
    d["locked"] = locked;
    d["commented"] = commented;
    d["library_source_id"] = library_source_id ? Json(*library_source_id) : Json(nullptr);
    d["sheet_name"] = sheet_name;
    return d;
}

Node Node::from_dict(const Json& d) { return read_node<false>(d); }

Node Node::from_dict(Json&& d) { return read_node<true>(d); }

bool Node::operator==(const Node& o) const {
    return id == o.id && block_type == o.block_type && title == o.title && x == o.x &&
           y == o.y && maps_equal(params, o.params) && inputs == o.inputs &&
           outputs == o.outputs && maps_equal(alias_inputs, o.alias_inputs) &&
           maps_equal(alias_outputs, o.alias_outputs) && maps_equal(log_inputs, o.log_inputs) &&
           maps_equal(log_outputs, o.log_outputs) && maps_equal(input_types, o.input_types) &&
           maps_equal(output_types, o.output_types) && store_in_db == o.store_in_db &&
           code == o.code && locked == o.locked && commented == o.commented &&
           library_source_id == o.library_source_id && sheet_name == o.sheet_name;
}

Json Link::to_dict() const {
    Json d = Json::object();
    d["id"] = id;
    d["source_node_id"] = source_node_id;
    d["target_node_id"] = target_node_id;
    d["source_port"] = source_port;
    d["target_port"] = target_port;
    d["commented"] = commented;
    return d;
}

Link Link::from_dict(const Json& d) { return read_link(d); }

Json Project::to_dict() const {
    Json d = Json::object();
    d["version"] = version;
    d["name"] = name;
    Json node_list = Json::array();
    auto& na = node_list.get_ref<Json::array_t&>();
    na.reserve(nodes.size());
    for (const auto& n : nodes) na.push_back(n.to_dict());
    d["nodes"] = std::move(node_list);
    Json link_list = Json::array();
    auto& la = link_list.get_ref<Json::array_t&>();
    la.reserve(links.size());
    for (const auto& l : links) la.push_back(l.to_dict());
    d["links"] = std::move(link_list);
    d["meta"] = meta;
    return d;
}

Project Project::from_dict(const Json& d) { return read_project<false>(d); }

Project Project::from_dict(Json&& d) { return read_project<true>(d); }

bool Project::operator==(const Project& o) const {
    return version == o.version && name == o.name && nodes == o.nodes && links == o.links &&
           maps_equal(meta, o.meta);
}

const Node* Project::find_node(std::string_view node_id) const {
    for (const auto& n : nodes) {
        if (n.id == node_id) return &n;
    }
    return nullptr;
}

Node migrate_legacy_node(const Node& node) {
    static const std::array<std::pair<std::string, std::string>, 2> renames{{
        {"time_hold(ms)", "time_hold_ms"},
        {"time_out_pulse(ms)", "time_out_pulse_ms"},
    }};
    bool changed = false;
    Json params;
    std::string code;
    bool copied = false;
    for (const auto& [old_key, new_key] : renames) {
        const Json& current_params = copied ? params : node.params;
        const std::string& current_code = copied ? code : node.code;
        const bool in_params = current_params.is_object() && current_params.contains(old_key);
        const bool in_code = current_code.find(old_key) != std::string::npos;
        if (!in_params && !in_code) continue;
        if (!copied) {
            params = node.params;
            code = node.code;
            copied = true;
        }
        changed = true;
        if (in_params) {
            Json value = std::move(params[old_key]);
            params.erase(old_key);
            if (!params.contains(new_key)) params[new_key] = std::move(value);
        }
        if (in_code) {
            replace_all(code, "\"" + old_key + "\"", "\"" + new_key + "\"");
            replace_all(code, "'" + old_key + "'", "'" + new_key + "'");
        }
    }
    if (!changed) return node;
    Node out = node;
    out.params = std::move(params);
    out.code = std::move(code);
    return out;
}

Project project_from_json_text(std::string_view text) {
    Json d;
    try {
        d = py::json_loads(text);
    } catch (const py::JsonError& e) {
        throw ModelError(std::string("project: invalid JSON: ") + e.what());
    }
    return Project::from_dict(std::move(d));
}

std::string project_to_json_text(const Project& project) {
    return py::json_dumps_indent2(project.to_dict());
}

}  // namespace orvs
