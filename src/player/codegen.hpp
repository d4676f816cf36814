#pragma once

// The player script "prog1.py": a readable rendering of the graph (one asynchronous function per
// block), the expanded project as Base64 JSON, the engine bundle, the device end of the debug
// stream and the main section that runs the project.

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "blocks/module_store.hpp"
#include "models/language.hpp"
#include "models/project.hpp"
#include "player/templates.hpp"

namespace orvs {

// Whether a block function compiles: the text, after "from __future__ import annotations",
// must compile under the device's grammar (Python 3.9) and hold nothing at module level but one
// asynchronous function definition. The caller supplies it (backed by an interpreter); the
// generator has none of its own.
using BlockFunctionCheck = std::function<bool(std::string_view function_source)>;

// The body: the preamble and one function per block, ending in exactly one LF. Unless
// `_already_expanded`, module instances are expanded first.
std::string generate_project_script(const Project& project, const ModuleStore& store,
                                    const BlockFunctionCheck& check,
                                    bool _already_expanded = false);

// The whole player script of the unexpanded project; one expansion serves the body and the
// embedded JSON in the language of its log lines. The engine bundle is read from
// `engine_source_dir` (default: the engine package of the embedded interpreter).
std::string generate_device_deploy_script(
    const Project& project, const ModuleStore& store, const BlockFunctionCheck& check,
    Language language = Language::RU,
    const std::optional<std::filesystem::path>& engine_source_dir = std::nullopt);
// The same of a project expanded already: the deployment's own expansion.
std::string generate_expanded_deploy_script(
    const Project& expanded, const ModuleStore& store, const BlockFunctionCheck& check,
    Language language = Language::RU,
    const std::optional<std::filesystem::path>& engine_source_dir = std::nullopt);

// Standard Base64 with its "=" fill.
std::string base64_encode(std::string_view bytes);
// zlib's own format (what Python's zlib.decompress reads) at level 9.
std::string zlib_compress(std::string_view bytes);

namespace codegen {

// The rendering rules, one function each.
std::string _safe_identifier(std::string_view text, std::string_view fallback);
std::string _port_var(std::string_view port);
// Function names in project order; `reserved` names are never given.
std::vector<std::string> _build_function_names(const Project& project,
                                               const std::set<std::string>& reserved);
// The Python literal of a parameter value; a quoted text is kept only when `check` accepts it.
std::string _literal_value(const Json& value, const BlockFunctionCheck& check);
std::string _render_user_code(std::string_view code, std::string_view fallback = "pass");
std::string _indent(std::string_view text, int level);

// What one block function needs to know of the others.
struct ScriptNames {
    std::vector<std::string> function_names;                  // by node index
    std::unordered_map<std::string, std::size_t> node_index;  // first node of each id
    std::set<std::string> reserved;                           // global names of the script
    // Each node's links whose source it is, in project order.
    std::unordered_map<std::string, std::vector<const Link*>> links_from;
    // Names no local variable may take: the reserved ones, the function names and the names
    // the rendered lines use.
    std::unordered_set<std::string> taken;
};

// The names of an (expanded) project: function names, node index, links by source and the
// names locals must avoid. The links are referred to, so `project` must outlive the result.
ScriptNames _script_names(const Project& project, const std::set<std::string>& reserved);

// A block's local names: its input, output and parameter variables (empty for a spacer
// output), unique within the function.
struct BlockNames {
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;
    std::vector<std::string> params;
    // The variable of a source port of this block: its output's variable, else _port_var.
    std::string source_var(const Node& node, std::string_view port) const;
};
BlockNames _block_names(const Node& node, const ScriptNames& script);

std::vector<std::string> _build_downstream_calls(const Node& node, const BlockNames& names,
                                                 const std::vector<Node>& rendered_nodes,
                                                 const ScriptNames& script);

// A block's whole function, its last line the empty line that ends it. `index` is the node's
// position in the project; `rendered_nodes` are the nodes after the enable rule.
std::string _render_logic_block(std::size_t index, const Project& project,
                                const std::vector<Node>& rendered_nodes, const ScriptNames& script,
                                const BlockFunctionCheck& check);
std::string _render_non_logic_block(std::size_t index, const Project& project,
                                    const std::vector<Node>& rendered_nodes,
                                    const ScriptNames& script, const BlockFunctionCheck& check);

}  // namespace codegen
}  // namespace orvs
