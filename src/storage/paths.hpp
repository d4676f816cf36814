#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "models/language.hpp"

namespace orvs {

// Failure of a storage operation; the text is what the window shows.
class StorageError : public BilingualError {
public:
    using BilingualError::BilingualError;
};

// The two base folders. Normally computed from where the executable runs; start-up code and
// tests may fix them explicitly (std::nullopt goes back to the computed ones).
struct StorageRoots {
    std::string resource_root;
    std::string exe_dir;
};
void set_storage_roots(const std::optional<StorageRoots>& roots);

// True when the program runs from an installed layout (resources in share/orvs beside bin/),
// the packaged build; a run from the build tree is a development run. Decided by where the
// executable lies, whatever roots were fixed.
bool is_packaged_build();

std::string orvs_repo_root();
std::string orvs_exe_dir();
std::string block_lib_root();
std::string user_block_lib_custom_root();
// The application's own known_hosts file, which SSH connections check host keys against; it need
// not exist yet (then every host key is unknown).
std::string ssh_known_hosts_path();

enum class BlockLibKind { Include, Network, Custom };
const char* block_lib_kind_name(BlockLibKind kind);
std::optional<BlockLibKind> block_lib_kind_from_name(const std::string& name);

// The folders a kind is read from, in reading order, existing ones only, each once. The built-in
// folder of the resource root always comes first, so a "block_lib" folder beside the executable
// adds to the shipped entries instead of hiding them; for "custom" the user folder comes last.
std::vector<std::string> block_lib_read_dirs(BlockLibKind kind);
// The folder a kind is written to, created with its parents.
std::string ensure_block_lib_subdir(BlockLibKind kind);

// Folders that may hold the engine package orvs_app, in the order they are tried: beside the
// executable ("python"), an installed layout ("../share/orvs/python") and the source checkout.
std::vector<std::filesystem::path> engine_package_dir_candidates();

// The first candidate that holds orvs_app/__init__.py: the folder the embedded interpreter puts
// on sys.path and the player's engine bundle is read from.
std::optional<std::filesystem::path> find_engine_package_dir();

bool is_lorv_path(const std::string& path);
bool is_morv_path(const std::string& path);
std::string runtime_db_path_next_to_project(const std::string& project_path);

// Fails with StorageError when a file about to be written is a symbolic link or something else
// than a regular file: the write would land elsewhere. A missing file passes.
void refuse_unplain_write_target(const std::string& path);
std::string coerce_save_path(const std::string& path);
bool is_valid_project_storage_path(const std::optional<std::string>& text);
bool looks_like_openable_orvs_document(const std::string& path);

// The same folder after making it absolute and resolving links where it exists; used to tell
// whether two folder paths name one folder.
std::string resolved_dir_key(const std::string& dir);

}  // namespace orvs
