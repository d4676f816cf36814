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
std::optional<BilingualText> value_fault(const Json& value, std::size_t depth) {
    // JSON has no notation for NaN or the infinities, so only floating-point numbers need this
    // test; other scalars pass just below.
    if (value.is_number_float()) {
        if (std::isfinite(value.get<double>())) return std::nullopt;
        return BilingualText{"число NaN или Infinity не записывается в JSON",
                             "a NaN or Infinity number cannot be written to JSON"};
    }
    if (!value.is_structured()) return std::nullopt;
    // Only containers count towards the depth: in [[1]] the outer array is at 1, the inner at 2,
    // and the number is not measured. Returning before the items are visited also keeps the
    // recursion from going further than one level past the limit.
    if (depth > limits::FIELD_MAX_DEPTH) {
        const std::string most = std::to_string(limits::FIELD_MAX_DEPTH);
        return BilingualText{"вложенность глубже " + most + " уровней",
                             "nested deeper than " + most + " levels"};
    }
    // For an object this visits the values, not the names. The first fault found ends the walk.
    for (const Json& item : value) {
        if (auto fault = value_fault(item, depth + 1)) return fault;
    }
    return std::nullopt;
}

// Builds the message in both languages and always throws, so the checks that call it need no
// return after it.
[[noreturn]] void refuse(const BilingualText& where, std::string_view key,
                         const BilingualText& reason) {
    const std::string quoted = "«" + std::string(key) + "»";
    throw WriteLimitError(
        "Сохранение отменено: " + where.ru + ", ключ " + quoted + ": " + reason.ru,
        "Save cancelled: " + where.en + ", key " + quoted + ": " + reason.en);
}

void check_field(const Json& value, const BilingualText& where, std::string_view key) {
    if (auto fault = value_fault(value, 1)) refuse(where, key, *fault);
}

// A count equal to the maximum passes. The number follows the noun in Russian and precedes it in
// English, so the two texts of `what` must be worded for those places.
void check_count(std::size_t count, std::size_t max, const BilingualText& what) {
    if (count <= max) return;
    const std::string n = std::to_string(count);
    const std::string most = std::to_string(max);
    throw WriteLimitError(
        "Сохранение отменено: " + what.ru + " " + n + ", допустимо не больше " + most,
        "Save cancelled: " + n + " " + what.en + ", at most " + most + " allowed");
}

BilingualText block_label(const Node& node) {
    const std::string which = "«" + node.title + "» (" + node.id + ")";
    return {"блок " + which, "block " + which};
}

}  // namespace

// Throws WriteLimitError at the first limit broken and returns quietly when the project may be
// written. The node and link counts come first, so the walk through the nodes is made only for a
// project of allowed size.
void check_project_writable(const Project& project) {
    check_count(project.nodes.size(), limits::MAX_NODES,
                {"блоков в проекте", "blocks in the project"});
    check_count(project.links.size(), limits::MAX_LINKS,
                {"связей в проекте", "links in the project"});
    const BilingualText not_finite{"координата не конечна", "the coordinate is not finite"};
    for (const Node& node : project.nodes) {
        // The coordinates are plain members and not Json values, so value_fault never sees them
        // and they are tested here.
        if (!std::isfinite(node.x)) refuse(block_label(node), "x", not_finite);
        if (!std::isfinite(node.y)) refuse(block_label(node), "y", not_finite);
        // The pairs hold pointers so that the Json fields are not copied for each node.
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
    check_field(project.meta, {"свойства проекта (meta)", "the project properties (meta)"}, "meta");
    // The depth check comes before this, so values are counted only in a tree whose nesting is
    // within the limit.
    check_count(py::json_value_count(project.meta), limits::META_MAX_VALUES,
                {"имён и значений JSON в свойствах проекта",
                 "JSON names and values in the project properties"});
    check_count(project_json_value_count(project), limits::JSON_MAX_VALUES,
                {"имён и значений JSON в проекте", "JSON names and values in the project"});
    // The checks above apply to any kind of value; those below need an object's keys.
    if (!project.meta.is_object()) return;
    check_count(project.meta.size(), limits::MAX_META_KEYS,
                {"ключей в свойствах проекта", "keys in the project properties"});
    const auto notes = project.meta.find(std::string(limits::ANNOTATIONS_META_KEY));
    // Annotations are counted only when they are stored as an array; an absent key or another type
    // is passed over.
    if (notes != project.meta.end() && notes->is_array()) {
        check_count(notes->size(), limits::MAX_ANNOTATIONS,
                    {"заметок на холсте", "annotations on the canvas"});
    }
}

void check_template_writable(const Json& templ, std::string_view entry_name) {
    if (!templ.is_object()) return;
    const std::string name = "«" + std::string(entry_name) + "»";
    const BilingualText where{"запись библиотеки " + name, "library entry " + name};
    // Each field starts again at depth 1, so the template's own object does not count towards the
    // nesting limit.
    for (const auto& [key, field] : templ.items()) check_field(field, where, key);
}

// A size equal to `max_bytes` passes. `what` goes unchanged into both the Russian and the English
// message, so it should be text that suits either, such as a file name.
void check_written_size(std::uint64_t size, std::string_view what, std::uint64_t max_bytes) {
    if (size <= max_bytes) return;
    const std::string n = std::to_string(size);
    const std::string most = std::to_string(max_bytes);
    throw WriteLimitError("Сохранение отменено: " + std::string(what) + " занимает " + n +
                              " байт, допустимо не больше " + most,
                          "Save cancelled: " + std::string(what) + " takes " + n +
                              " bytes, at most " + most + " allowed");
}

}  // namespace orvs
