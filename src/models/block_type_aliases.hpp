#pragma once

// The block-type tables that both languages need. The engine package's orvs_app/blocks/types.py
// holds them; the build generates their C++ form (scripts/generate_block_type_table.py).

#include <span>
#include <string_view>
#include <utility>

namespace orvs::block_type_aliases {

using Alias = std::pair<std::string_view, std::string_view>;

struct KeywordGroup {
    std::string_view block_type;
    std::span<const std::string_view> words;
};

// Each block type with its Russian label, in BLOCK_TYPE_ORDER.
extern const std::span<const Alias> LABELS;
// Older type names (lower case) and the block type each stands for.
extern const std::span<const Alias> LEGACY;
// Substring tests in order; the first group with a word in the name gives its type.
extern const std::span<const KeywordGroup> KEYWORDS;

}  // namespace orvs::block_type_aliases
