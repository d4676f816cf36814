/*
 * Passes a function's source to the embedded interpreter's compile check. Without an interpreter
 * the answer is false, so an unchecked function is not reported as one that compiles.
 */
#include "core/block_function_check.hpp"

#include "core/embedded_python.hpp"
#include "core/python_module_api.hpp"

namespace orvs {

bool block_function_compiles(std::string_view function_source) {
    const python_module::Calls* python = EmbeddedPython::calls();
    return python != nullptr &&
           python->block_function_compiles(function_source.data(), function_source.size());
}

std::function<bool(std::string_view)> embedded_block_function_check() {
    return [](std::string_view source) { return block_function_compiles(source); };
}

}  // namespace orvs
