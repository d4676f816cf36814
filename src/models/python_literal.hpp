#pragma once

// Python literals read back from printed text.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace orvs {

// Reads a Python literal as ast.literal_eval would and gives (str, repr) of the value when it is
// a text or a tuple; nothing otherwise.
std::optional<std::pair<std::string, std::string>> read_text_or_tuple_literal(
    std::string_view literal);

}  // namespace orvs
