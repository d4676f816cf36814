#pragma once

// The syntax check of block code before the block editor accepts it: the engine's own compiler
// wrapper, run in the embedded interpreter.

#include <optional>
#include <string>
#include <string_view>

namespace orvs {

// Nothing when the code is blank or compiles as the body of the block function; otherwise the
// user-facing error text (line, snippet and caret where known). Anything the check itself fails
// on is a refusal with its message, never a pass. Takes the GIL for the call only.
std::optional<std::string> check_block_user_code(std::string_view code, bool lang_en);

}  // namespace orvs
