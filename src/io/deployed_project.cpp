// DeployedBlocksSnapshot and the functions that make it (io/deploy).
#include <QByteArray>
#include <algorithm>
#include <stdexcept>

#include "blocks/module_expand.hpp"
#include "branding.hpp"
#include "io/deploy.hpp"
#include "models/pytext.hpp"

namespace orvs {

namespace {

// The text of a member: missing and null give "", texts stay, other values as Python's str().
std::string member_text(const Json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) return {};
    return py::strip(found->is_string() ? found->get_ref<const std::string&>() : py::str(*found));
}

void sort_pairs(DeployedBlocksSnapshot::Pairs& pairs) {
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
}

bool is_python_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The header line's value: the first place where the name, optional white space, "=", optional
// white space and a double-quoted run of one or more characters other than '"' follow each
// other. A linear scan: the value may be megabytes long.
std::optional<std::string_view> embedded_project_value(std::string_view script) {
    constexpr std::string_view name = "_ORVS_PROJECT_B64";
    for (std::size_t at = script.find(name); at != std::string_view::npos;
         at = script.find(name, at + 1)) {
        std::size_t i = at + name.size();
        while (i < script.size() && is_python_space(script[i])) ++i;
        if (i >= script.size() || script[i] != '=') continue;
        ++i;
        while (i < script.size() && is_python_space(script[i])) ++i;
        if (i >= script.size() || script[i] != '"') continue;
        const std::size_t start = ++i;
        const std::size_t end = script.find('"', start);
        if (end == std::string_view::npos || end == start) continue;
        return script.substr(start, end - start);
    }
    return std::nullopt;
}

}  // namespace

std::string project_title_from_project_dict(const Json& project) {
    if (!project.is_object()) return {};
    return member_text(project, "name");
}

int project_block_count_from_dict(const Json& project) {
    if (!project.is_object()) return 0;
    const auto nodes = project.find("nodes");
    if (nodes == project.end() || !nodes->is_array()) return 0;
    return static_cast<int>(nodes->size());
}

DeployedBlocksSnapshot::Pairs sorted_block_id_title_pairs_from_project_dict(const Json& project) {
    DeployedBlocksSnapshot::Pairs pairs;
    if (!project.is_object()) return pairs;
    const auto nodes = project.find("nodes");
    if (nodes == project.end() || !nodes->is_array()) return pairs;
    for (const Json& node : *nodes) {
        if (!node.is_object()) continue;
        pairs.emplace_back(member_text(node, "id"), member_text(node, "title"));
    }
    sort_pairs(pairs);
    return pairs;
}

DeployedBlocksSnapshot::Pairs sorted_block_id_title_pairs_from_project(const Project& project) {
    DeployedBlocksSnapshot::Pairs pairs;
    pairs.reserve(project.nodes.size());
    for (const Node& node : project.nodes) {
        pairs.emplace_back(py::strip(node.id), py::strip(node.title));
    }
    sort_pairs(pairs);
    return pairs;
}

DeployedBlocksSnapshot DeployedBlocksSnapshot::from_project_dict(const Json& project) {
    return DeployedBlocksSnapshot(project_block_count_from_dict(project),
                                  project_title_from_project_dict(project),
                                  sorted_block_id_title_pairs_from_project_dict(project));
}

DeployedBlocksSnapshot deploy_comparison_snapshot_from_project(const Project& project,
                                                               const ModuleStore& store) {
    const Project expanded = expand_project_modules(project, store);
    return DeployedBlocksSnapshot(static_cast<int>(expanded.nodes.size()), py::strip(expanded.name),
                                  sorted_block_id_title_pairs_from_project(expanded));
}

Json load_embedded_project_dict_from_prog1_text(std::string_view script) {
    const std::optional<std::string_view> value = embedded_project_value(script);
    if (!value) {
        throw std::runtime_error("prog1.py не содержит встроенного проекта " +
                                 std::string(APP_DISPLAY_NAME));
    }
    if (!std::all_of(value->begin(), value->end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        throw std::runtime_error("встроенный проект: в Base64 есть символы не ASCII");
    }
    const auto decoded = QByteArray::fromBase64Encoding(
        QByteArray(value->data(), static_cast<qsizetype>(value->size())),
        QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) throw std::runtime_error("встроенный проект: неверный Base64");
    Json project;
    try {
        project = Json::parse(decoded.decoded.constBegin(), decoded.decoded.constEnd());
    } catch (const Json::exception& error) {
        throw std::runtime_error(std::string("встроенный проект: неверный JSON: ") + error.what());
    }
    if (!project.is_object()) {
        throw std::runtime_error("Встроенный проект " + std::string(APP_DISPLAY_NAME) +
                                 " имеет неверный формат");
    }
    return project;
}

DeployedBlocksSnapshot snapshot_from_prog1_text(std::string_view script) {
    return DeployedBlocksSnapshot::from_project_dict(
        load_embedded_project_dict_from_prog1_text(script));
}

int project_block_count_from_prog1_text(std::string_view script) {
    return snapshot_from_prog1_text(script).block_count();
}

}  // namespace orvs
