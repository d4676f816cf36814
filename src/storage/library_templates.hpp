#pragma once

// Node templates: the built-in connection templates, the template caches filled from the library
// folders, lookups by name and built-in key, the entry a node comes from, and the merge that
// updates a node from its template.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "blocks/module_store.hpp"
#include "models/project.hpp"
#include "storage/library_catalog.hpp"
#include "storage/oblib.hpp"

namespace orvs {

inline constexpr std::string_view CANVAS_SOURCE_FALLBACK = "Custom";

// The seven built-in connection templates: TCP_Client, UDP_Client, WebSocket_Client,
// WebSocket_Server, TCP_Server, SSH_Client, COM_Connect.
const TemplateMap& LIBRARY_NODE_TEMPLATES();

// One consistent state of the three caches. A reload builds a new state and swaps it in, so a
// reader on another thread sees either the old or the new one.
struct LibraryTemplateCaches {
    TemplateMap CUSTOM_LIBRARY_TEMPLATES;
    TemplateMap INCLUDE_LIBRARY_TEMPLATES;
    TemplateMap NETWORK_LIBRARY_TEMPLATES;

    // Made with the caches, so that lookups need no scan: per entry name the template that the
    // search order (Custom, include, network, built-in) finds first, and per built-in key the
    // first entry of the Custom, include and network caches that carries it.
    std::unordered_map<std::string, const Json*> by_name;
    std::unordered_map<std::string, std::string> by_builtin_key;
};
std::shared_ptr<const LibraryTemplateCaches> library_template_caches();

// Runs the one-time migration of the older Custom store, then refills the caches from disk.
void reload_custom_library_templates();

// The reload the program starts with, on a thread of its own; it also reads the Custom folder's
// entries and modules once, so that the first library list is served from their indexes. Until
// it has ended, every lookup of the caches and every reload waits for it. Only the first call
// begins one.
void begin_start_up_library_reload();
// True once for a reload begun by begin_start_up_library_reload: the window's construction
// takes it in place of a reload of its own.
bool take_start_up_library_reload();
void wait_for_start_up_library_reload();

std::optional<Json> node_template_for_library_name(std::string_view name);
std::vector<std::string> all_library_template_names();
std::optional<std::string> library_name_for_builtin(std::string_view key);
// The built-in key of a template: its "_builtin", else that of its "params"; trimmed.
std::string template_builtin_key(const Json& templ);

// The library views: built-in names (the fixed catalogue without its network entries, then the
// include folder's entries), every name, and the names of one view key.
std::vector<std::string> library_builtin_block_names();
std::vector<std::string> blocks_for_library_view(std::string_view view_key,
                                                 const ModuleStore& store);
std::vector<std::string> all_blocks(const ModuleStore& store);

std::optional<std::string> resolve_library_name_for_node(const Node& node,
                                                         const ModuleStore& store);
std::string node_canvas_source_label(const Node& node, const ModuleStore& store);

// The same two lookups for many blocks against one state of the template caches, taken at the
// first lookup. The Custom folder and the module store answer from their indexes; a caller
// that labels many blocks opens a LookupBatch around them, so the folders are listed once.
class LibraryNameLookup {
public:
    explicit LibraryNameLookup(const ModuleStore& store);
    std::optional<std::string> resolve_library_name_for_node(const Node& node) const;
    std::string node_canvas_source_label(const Node& node) const;

private:
    const LibraryTemplateCaches& caches() const;

    const ModuleStore& store_;
    mutable std::shared_ptr<const LibraryTemplateCaches> caches_;
};
Node apply_library_template_to_node(const Node& node, const Json& templ, const ModuleStore& store);
Node build_editor_stub_node(std::string_view name, const Json& templ, const ModuleStore& store);

}  // namespace orvs
