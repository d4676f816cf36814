#pragma once

// The Python templates of the player script, read from the resource folder "player" at each
// generation, and the names they use at module level.

#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

namespace orvs {

// A template or an engine source that generation needs cannot be read; the text names its path.
class PlayerScriptError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The folder of the templates: "player" in the resource root.
std::filesystem::path player_templates_dir();

// The UTF-8 text of one template of that folder; PlayerScriptError naming the path when it is
// missing or unreadable.
std::string read_player_template(std::string_view file_name,
                                 const std::filesystem::path& dir = player_templates_dir());

struct PlayerTemplates {
    std::string preamble;      // "preamble.py": the start of the body
    std::string debug_bridge;  // "debug_bridge.py": the device end of the debug stream
    std::string main_section;  // "main_section.py": unpacks the engine and runs the project

    static PlayerTemplates load(const std::filesystem::path& dir = player_templates_dir());
};

// The header's three names.
inline constexpr std::string_view PLAYER_PROJECT_B64_NAME = "_ORVS_PROJECT_B64";
inline constexpr std::string_view PLAYER_RUNTIME_ZLIB_B64_NAME = "_LIGHT_RUNTIME_ZLIB_B64";
inline constexpr std::string_view PLAYER_LOG_LANGUAGE_NAME = "_ORVS_LOG_LANGUAGE";

// The names a Python text binds at module level: what its statements outside function and class
// bodies define, import or assign.
std::set<std::string> python_module_level_names(std::string_view source);
// The built-in names a Python text refers to (not as attributes or keyword arguments).
std::set<std::string> python_builtins_used(std::string_view source);

// The names no block function may take: those the templates and the header bind at module
// level, the built-ins they and the block functions use, and the names Python gives every
// module; nothing else.
std::set<std::string> reserved_script_names(const PlayerTemplates& templates);

}  // namespace orvs
