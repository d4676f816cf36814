#pragma once

// The engine bundle the player script carries: every module of the engine package as its own
// source text, served to the import system by a small importer, so that each module keeps its
// own namespace exactly as on the desktop.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvs {

// Modules of the package the player never carries: the desktop's hosts of a run.
inline const std::vector<std::string_view> PLAYER_EXCLUDED_MODULES = {"core/runtime_child.py",
                                                                      "core/runtime_child_boot.py"};

// Modules the player's main section and its importer need; generation fails without them.
inline const std::vector<std::string_view> PLAYER_REQUIRED_MODULES = {
    "__init__.py",    "core/runtime.py",         "core/runtime_file_log.py", "models/project.py",
    "io/__init__.py", "io/orvs_net/__init__.py", "io/vorv_ws_server.py"};

// One carried module: its dotted name, its path inside the package and its source.
struct BundleModule {
    std::string name;           // "orvs_app.core.runtime"
    std::string relative_path;  // "core/runtime.py"
    bool is_package = false;
    std::string source;
};

// The carried modules of the package folder (the folder holding blocks, core, models and io),
// read from disk now; PlayerScriptError when a required module is missing, a module is not
// UTF-8, or a carried module imports a module of the package that is missing or not carried.
std::vector<BundleModule> collect_bundle_modules(const std::filesystem::path& package_dir);

// The bundle text: the directive line, the map from module name to source, the list of
// packages and the importer template, which binds GraphRuntime, Project, the file-log functions,
// orvs_net and vorv_ws_server as globals. The source folder defaults to the engine package of
// the embedded interpreter.
std::string assemble_standalone_runtime_source(
    const std::optional<std::filesystem::path>& source_folder = std::nullopt);

}  // namespace orvs
