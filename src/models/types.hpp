#pragma once

// Block types, block title rules and port names and labels.

#include <array>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "models/pytext.hpp"

namespace orvs {

inline constexpr std::string_view BLOCK_TYPE_LOGIC = "logic";
inline constexpr std::string_view BLOCK_TYPE_CONNECTION = "connection";
inline constexpr std::string_view BLOCK_TYPE_INIT = "init";
inline constexpr std::string_view BLOCK_TYPE_CUSTOM = "custom";
inline constexpr std::string_view BLOCK_TYPE_MODULE = "module";

inline constexpr std::array<std::string_view, 5> BLOCK_TYPE_ORDER = {
    BLOCK_TYPE_LOGIC, BLOCK_TYPE_CONNECTION, BLOCK_TYPE_INIT, BLOCK_TYPE_CUSTOM, BLOCK_TYPE_MODULE};

// One of the five block types for a stored or typed type name (older names and Russian labels
// included); anything unrecognised is "logic".
std::string normalize_block_type(std::string_view value);
// The block type a library entry name suggests (the same rule).
std::string infer_block_type_from_name(std::string_view name);
// Exactly one of the five values, untrimmed.
bool is_known_block_type(std::string_view value);
// The Russian label of a block type, or the text itself for any other value.
std::string block_type_label(std::string_view value);

using TitleSet = std::unordered_set<std::string>;

// base unchanged when free, else base + "_" + the smallest free n from 1.
std::string unique_name(std::string_view base, const TitleSet& existing);
std::string unique_name(std::string_view base, const std::vector<std::string>& existing);
// Title for a copy of a block: continues a trailing "_<digits>" or appends "_<n>"; never returns
// the name itself.
std::string next_copy_block_title(std::string_view source, const TitleSet& existing);
std::string next_copy_block_title(std::string_view source,
                                  const std::vector<std::string>& existing);
// The trimmed name (or "block") when free, else next_copy_block_title of it.
std::string resolve_block_title(std::string_view base, const TitleSet& existing);
std::string resolve_block_title(std::string_view base, const std::vector<std::string>& existing);

// Typed port names: trimmed; a name of ASCII digits only gets the "in_" / "out_" prefix.
std::string normalize_input_port_name(std::string_view name);
std::string normalize_output_port_name(std::string_view name);
// The alias a new port starts with: the port name itself.
std::string default_port_alias(std::string_view port);
// What the block editor shows: the trimmed alias, else the port name. alias is a stored alias
// value; null, missing or any value that is not text counts as none.
std::string effective_alias(std::string_view port, const Json& alias);
// What the canvas draws beside a port: the trimmed alias, else the trimmed port name.
std::string port_display_label(std::string_view port, const Json& alias);

}  // namespace orvs
