#pragma once

// The compile check the player script generator asks for each block function, answered by the
// embedded interpreter.

#include <functional>
#include <string_view>

namespace orvs {

// True when "from __future__ import annotations" and the text compile (compile()) and parse
// under Python 3.9's grammar (ast.parse with feature_version (3, 9)) as nothing but one
// asynchronous function definition at module level. Needs the running EmbeddedPython; takes
// the GIL itself and may be called from any thread.
bool block_function_compiles(std::string_view function_source);

// The same as a function object, for generate_device_deploy_script.
std::function<bool(std::string_view)> embedded_block_function_check();

}  // namespace orvs
