/*
 * Turns a folder of Python sources into one Python text that carries them as string literals. The
 * folder is walked and filtered, each file kept gets a dotted name and its text, and folders
 * without an initialiser get an empty package entry. Only then are the imports checked, because
 * that check needs the complete set of names. The assembled text holds the map, the package list
 * and the loader template in that order. Nothing is cached, so each call reads the disk again, and
 * a failed check ends the call before any text is returned.
 */
#include "player/runtime_bundle.hpp"

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "models/json_writer.hpp"
#include "models/pytext.hpp"
#include "player/templates.hpp"
#include "storage/paths.hpp"

namespace orvs {
namespace {

constexpr std::string_view PACKAGE = "orvs_app";

std::string read_source(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    if (!in || !(text << in.rdbuf())) {
        throw PlayerScriptError("engine module missing or unreadable: " + path.string());
    }
    std::string out = text.str();
    if (!py::is_valid_utf8(out))
        throw PlayerScriptError("engine module is not UTF-8: " + path.string());
    return out;
}

// The path must use "/" and end in ".py", since three characters are cut without a look.
// "__init__.py" gives "orvs_app", "io/__init__.py" gives "orvs_app.io" and "core/runtime.py" gives
// "orvs_app.core.runtime".
std::string module_name_of(const std::string& relative_path) {
    std::string stem = relative_path.substr(0, relative_path.size() - 3);  // without ".py"
    if (stem == "__init__") return std::string(PACKAGE);
    if (stem.size() > 9 && stem.ends_with("/__init__")) stem.resize(stem.size() - 9);
    std::replace(stem.begin(), stem.end(), '/', '.');
    return std::string(PACKAGE) + "." + stem;
}

// The package-internal modules a source imports, as absolute dotted names.
std::vector<std::string> package_imports(const BundleModule& module) {
    // Group 1 holds the leading dots and group 2 the module path, which is unmatched in "from .
    // import x". Leading blanks are allowed, so imports inside functions are checked too.
    static const std::regex from_import(
        R"(^[ \t]*from[ \t]+(\.*)([A-Za-z_][\w.]*)?[ \t]+import\b)");
    static const std::regex plain_import(R"(^[ \t]*import[ \t]+([A-Za-z_][\w.]*))");
    // Relative imports count from here: a package counts from itself, a plain module from its
    // parent. The cut at the last dot finds one because only a package can bear the bare package
    // name.
    const std::string package =
        module.is_package ? module.name : module.name.substr(0, module.name.rfind('.'));
    std::vector<std::string> found;
    std::istringstream lines(module.source);
    std::string line;
    std::smatch m;
    while (std::getline(lines, line)) {
        std::string target;
        if (std::regex_search(line, m, from_import)) {
            const std::size_t dots = m[1].length();
            if (dots == 0) {
                target = m[2];
            } else {
                // One dot means the package itself and each further dot drops one part. In module
                // orvs_app.io.orvs_net.x the base starts as orvs_app.io.orvs_net, so "..y" gives
                // orvs_app.io.y.
                std::string base = package;
                for (std::size_t k = 1; k < dots && base.find('.') != std::string::npos; ++k) {
                    base = base.substr(0, base.rfind('.'));
                }
                target = m[2].matched ? base + "." + m[2].str() : base;
            }
        } else if (std::regex_search(line, m, plain_import)) {
            target = m[1];
        }
        // Imports from outside the package are dropped here. The dot added to the prefix keeps out
        // a name that merely starts with the same letters, such as orvs_app2.
        if (target == PACKAGE || target.starts_with(std::string(PACKAGE) + ".")) {
            found.push_back(target);
        }
    }
    return found;
}

}  // namespace

std::vector<BundleModule> collect_bundle_modules(const std::filesystem::path& package_dir) {
    for (const auto required : PLAYER_REQUIRED_MODULES) {
        // With an error code the test does not throw; a path that cannot be examined counts as
        // missing.
        std::error_code ec;
        if (!std::filesystem::is_regular_file(package_dir / std::string(required), ec)) {
            throw PlayerScriptError("engine module missing: " +
                                    (package_dir / std::string(required)).string());
        }
    }
    std::vector<std::string> paths;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(package_dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        const std::string leaf = it->path().filename().string();
        if (it->is_directory()) {
            // Must be called before the iterator is advanced, or the walk would already have
            // entered the folder.
            if (leaf == "__pycache__" || leaf.starts_with(".")) it.disable_recursion_pending();
            continue;
        }
        if (!leaf.ends_with(".py")) continue;
        // The generic form has "/" on every platform, which the exclusion list and module_name_of
        // rely on.
        const std::string relative = it->path().lexically_relative(package_dir).generic_string();
        if (std::find(PLAYER_EXCLUDED_MODULES.begin(), PLAYER_EXCLUDED_MODULES.end(), relative) ==
            PLAYER_EXCLUDED_MODULES.end()) {
            paths.push_back(relative);
        }
    }
    // An error ends the loop in the same way as the last entry does, so a walk cut short is told
    // apart only here.
    if (ec) throw PlayerScriptError("engine package unreadable: " + package_dir.string());
    std::sort(paths.begin(), paths.end());

    std::vector<BundleModule> modules;
    std::set<std::string> names;
    for (const auto& relative : paths) {
        BundleModule module;
        module.relative_path = relative;
        module.name = module_name_of(relative);
        module.is_package = relative == "__init__.py" || relative.ends_with("/__init__.py");
        module.source = read_source(package_dir / relative);
        names.insert(module.name);
        modules.push_back(std::move(module));
    }
    // A folder without __init__.py is a namespace package, as the desktop's import sees it.
    for (std::size_t i = 0, n = modules.size(); i < n; ++i) {
        // A copy, because push_back below may move the elements. The bound n stays at the count of
        // real files: the inner loop climbs through all parents of each, so added packages need no
        // visit. A module orvs_app.a.b.c without initialisers adds orvs_app.a.b with the path
        // "a/b/", then orvs_app.a.
        std::string name = modules[i].name;
        while (name.find('.') != std::string::npos) {
            name = name.substr(0, name.rfind('.'));
            if (names.insert(name).second) {
                std::string path = name.substr(PACKAGE.size());
                std::replace(path.begin(), path.end(), '.', '/');
                modules.push_back({name, path.substr(path.empty() ? 0 : 1) + "/", true, ""});
            }
        }
    }
    std::set<std::string> excluded;
    for (const auto path : PLAYER_EXCLUDED_MODULES)
        excluded.insert(module_name_of(std::string(path)));
    for (const auto& module : modules) {
        for (const auto& target : package_imports(module)) {
            if (names.count(target)) continue;
            throw PlayerScriptError("engine module " +
                                    (package_dir / module.relative_path).string() + " imports " +
                                    target +
                                    (excluded.count(target) ? ", which the player does not carry"
                                                            : ", which is missing"));
        }
    }
    // Sorted again because the added packages stand at the end. The same folder thus gives the
    // same text.
    std::sort(modules.begin(), modules.end(),
              [](const BundleModule& a, const BundleModule& b) { return a.name < b.name; });
    return modules;
}

std::string assemble_standalone_runtime_source(
    const std::optional<std::filesystem::path>& source_folder) {
    std::filesystem::path package_dir;
    if (source_folder) {
        package_dir = *source_folder;
    } else {
        // The search yields the folder that contains the package, whereas a folder passed in is
        // the package itself.
        const auto parent = find_engine_package_dir();
        if (!parent) throw PlayerScriptError("engine package orvs_app not found");
        package_dir = *parent / std::string(PACKAGE);
    }
    const std::vector<BundleModule> modules = collect_bundle_modules(package_dir);
    const std::string loader = read_player_template("bundle_loader.py");

    std::string out = "from __future__ import annotations\n\n_ORVS_ENGINE_SOURCES = {\n";
    for (const auto& module : modules) {
        out += "    ";
        py::append_json_string(out, module.name);
        out += ": ";
        py::append_json_string(out, module.source);
        out += ",\n";
    }
    // Each entry ends in a comma, so even a single package makes a Python tuple and not a
    // bracketed string.
    out += "}\n_ORVS_ENGINE_PACKAGES = (\n";
    for (const auto& module : modules) {
        if (!module.is_package) continue;
        out += "    ";
        py::append_json_string(out, module.name);
        out += ",\n";
    }
    out += ")\n\n";
    std::string_view body = loader;
    while (!body.empty() && body.front() == '\n') body.remove_prefix(1);
    out.append(body);
    if (out.back() != '\n') out += '\n';
    return out;
}

}  // namespace orvs
