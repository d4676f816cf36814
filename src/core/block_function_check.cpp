#include "core/block_function_check.hpp"

#include <pybind11/embed.h>

#include <string>

#include "core/embedded_python.hpp"

namespace pyb = pybind11;

namespace orvs {
namespace {

constexpr const char* CHECK_SOURCE = R"(
import ast
import warnings


def block_function_compiles(source):
    text = "from __future__ import annotations\n" + source
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            compile(text, "<orvs_block_function>", "exec", dont_inherit=True)
            tree = ast.parse(text, feature_version=(3, 9))
    except Exception:
        return False
    return len(tree.body) == 2 and isinstance(tree.body[1], ast.AsyncFunctionDef)
)";

}  // namespace

bool block_function_compiles(std::string_view function_source) {
    if (!EmbeddedPython::wait_until_started()) return false;
    pyb::gil_scoped_acquire gil;
    try {
        // defined once per interpreter, in its main module
        pyb::dict scope = pyb::module_::import("__main__").attr("__dict__");
        if (!scope.contains("_orvs_block_function_compiles")) {
            pyb::dict own;
            own["__builtins__"] = pyb::module_::import("builtins");
            pyb::exec(CHECK_SOURCE, own);
            scope["_orvs_block_function_compiles"] = own["block_function_compiles"];
        }
        const pyb::object check = scope["_orvs_block_function_compiles"];
        return check(pyb::str(function_source.data(), function_source.size())).cast<bool>();
    } catch (const pyb::error_already_set&) {
        return false;
    }
}

std::function<bool(std::string_view)> embedded_block_function_check() {
    return [](std::string_view source) { return block_function_compiles(source); };
}

}  // namespace orvs
