// The writers' side of the file limits: what a reader would refuse is never written.

#include <cmath>
#include <optional>
#include <string>

#include "models/json_reader.hpp"
#include "models/project.hpp"

namespace orvs {
namespace {

// Why a field value cannot be written so that it reads back, or nothing. The field's own
// container stands at depth 1.
std::optional<std::string> value_fault(const Json& value, std::size_t depth) {
    if (value.is_number_float()) {
        if (std::isfinite(value.get<double>())) return std::nullopt;
        return std::string("число NaN или Infinity не записывается в JSON");
    }
    if (!value.is_structured()) return std::nullopt;
    if (depth > limits::FIELD_MAX_DEPTH) {
        return "вложенность глубже " + std::to_string(limits::FIELD_MAX_DEPTH) + " уровней";
    }
    for (const Json& item : value) {
        if (auto fault = value_fault(item, depth + 1)) return fault;
    }
    return std::nullopt;
}

[[noreturn]] void refuse(const std::string& where, std::string_view key,
                         const std::string& reason) {
    throw WriteLimitError("Сохранение отменено: " + where + ", ключ «" + std::string(key) +
                          "»: " + reason);
}

void check_field(const Json& value, const std::string& where, std::string_view key) {
    if (auto fault = value_fault(value, 1)) refuse(where, key, *fault);
}

void check_count(std::size_t count, std::size_t max, std::string_view what) {
    if (count <= max) return;
    throw WriteLimitError("Сохранение отменено: " + std::string(what) + " " +
                          std::to_string(count) + ", допустимо не больше " + std::to_string(max));
}

std::string block_label(const Node& node) { return "блок «" + node.title + "» (" + node.id + ")"; }

}  // namespace

void check_project_writable(const Project& project) {
    check_count(project.nodes.size(), limits::MAX_NODES, "блоков в проекте");
    check_count(project.links.size(), limits::MAX_LINKS, "связей в проекте");
    for (const Node& node : project.nodes) {
        if (!std::isfinite(node.x)) refuse(block_label(node), "x", "координата не конечна");
        if (!std::isfinite(node.y)) refuse(block_label(node), "y", "координата не конечна");
        for (const auto& [key, field] :
             {std::pair<std::string_view, const Json*>{"params", &node.params},
              {"alias_inputs", &node.alias_inputs},
              {"alias_outputs", &node.alias_outputs},
              {"log_inputs", &node.log_inputs},
              {"log_outputs", &node.log_outputs},
              {"input_types", &node.input_types},
              {"output_types", &node.output_types}}) {
            check_field(*field, block_label(node), key);
        }
    }
    const std::string meta_label = "свойства проекта (meta)";
    check_field(project.meta, meta_label, "meta");
    check_count(py::json_value_count(project.meta), limits::META_MAX_VALUES,
                "имён и значений JSON в свойствах проекта");
    check_count(project_json_value_count(project), limits::JSON_MAX_VALUES,
                "имён и значений JSON в проекте");
    if (!project.meta.is_object()) return;
    check_count(project.meta.size(), limits::MAX_META_KEYS, "ключей в свойствах проекта");
    const auto notes = project.meta.find(std::string(limits::ANNOTATIONS_META_KEY));
    if (notes != project.meta.end() && notes->is_array()) {
        check_count(notes->size(), limits::MAX_ANNOTATIONS, "заметок на холсте");
    }
}

void check_template_writable(const Json& templ, std::string_view entry_name) {
    if (!templ.is_object()) return;
    const std::string where = "запись библиотеки «" + std::string(entry_name) + "»";
    for (const auto& [key, field] : templ.items()) check_field(field, where, key);
}

void check_written_size(std::uint64_t size, std::string_view what, std::uint64_t max_bytes) {
    if (size <= max_bytes) return;
    throw WriteLimitError("Сохранение отменено: " + std::string(what) + " занимает " +
                          std::to_string(size) + " байт, допустимо не больше " +
                          std::to_string(max_bytes));
}

}  // namespace orvs
