/*
 * Reads one block parameter as text, giving an empty string where params is not an object.
 */
#include "blocks/params.hpp"

#include "models/json_writer.hpp"

namespace orvs {

std::string param_text(const Node& node, std::string_view key) {
    if (!node.params.is_object()) return {};
    const auto it = node.params.find(key);
    if (it == node.params.end() || it->is_null()) return {};
    return py::text_form(*it);
}

}  // namespace orvs
