#pragma once

// The fixed block catalogue, the library views and the Custom library store: the user's own
// entries, one .oblib file each in the user Custom folder, beside the stored modules.

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "blocks/module_store.hpp"
#include "models/language.hpp"
#include "models/project.hpp"
#include "storage/oblib.hpp"

namespace orvs {

// A refused name or a failed Custom store edit; the text is the message shown to the user, in
// both languages.
class LibraryError : public BilingualError {
public:
    using BilingualError::BilingualError;
};

// One built-in connection template: its library name and the parameters its blocks get (the
// ports are those of every connection template). A new connection kind adds its row here and
// its name to the catalogue's "Network" category, beside it; the engine's connection-kind table
// names the same templates.
struct ConnectionTemplateRow {
    std::string_view name;
    Json params;
};
// Built on first use, so templates built during another file's static set-up see every row.
const std::vector<ConnectionTemplateRow>& CONNECTION_TEMPLATE_ROWS();

struct CatalogCategory {
    std::string_view category;
    std::vector<std::string_view> names;
};
extern const std::vector<CatalogCategory> BLOCK_CATALOG;

inline constexpr std::string_view LIBRARY_VIEW_ALL = "lib:all";
inline constexpr std::string_view LIBRARY_VIEW_NETWORKS = "lib:networks";
inline constexpr std::string_view LIBRARY_VIEW_BUILTIN = "lib:builtin";
inline constexpr std::string_view LIBRARY_VIEW_CUSTOM_USER = "lib:custom_user";

// The older single-file store in the per-user configuration folder; its folder is created.
std::string legacy_custom_store_path();
inline constexpr std::string_view LEGACY_MIGRATED_SUFFIX = ".migrated_bak";

std::vector<std::string> library_network_block_names();

// The trimmed name, or LibraryError with the first rule's message.
std::string validate_custom_library_block_name(std::string_view name, const ModuleStore& store,
                                               bool allow_existing_module = false);
void ensure_migrated_legacy_json();
std::vector<std::string> list_saved_custom_block_names(const ModuleStore& store);
TemplateMap load_custom_templates();
// Returns the path written.
std::string add_custom_block(std::string_view name, const Json& templ, const ModuleStore& store);
Json template_dict_from_node(const Node& node);
bool name_exists_in_custom_store(std::string_view name, const ModuleStore& store);
bool name_exists_in_custom_oblib_store(std::string_view name);
std::optional<Json> get_saved_custom_template(std::string_view name);
void update_custom_block_template(std::string_view name, const Json& templ);
void remove_saved_custom_blocks(const std::vector<std::string>& names);

}  // namespace orvs
