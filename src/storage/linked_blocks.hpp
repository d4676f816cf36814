// Blocks linked to one block by wire or gate channel, for the linked-blocks list.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "blocks/module_store.hpp"
#include "models/language.hpp"
#include "models/project.hpp"

namespace orvs {

enum class LinkKind : unsigned { NONE = 0, WIRE = 1, GATE_CHANNEL = 2 };

constexpr LinkKind operator|(LinkKind a, LinkKind b) {
    return static_cast<LinkKind>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}
constexpr bool has_kind(LinkKind kinds, LinkKind kind) {
    return (static_cast<unsigned>(kinds) & static_cast<unsigned>(kind)) != 0;
}

struct LinkedBlockEntry {
    std::string node_id;
    std::string title;
    std::string library_name;
    std::string sheet_name;
    LinkKind kinds = LinkKind::NONE;
    std::optional<std::string> gate_channel;
    std::vector<std::string> port_hints;
};

struct LinkedBlocksSnapshot {
    std::vector<LinkedBlockEntry> downstream;
    std::vector<LinkedBlockEntry> upstream;
};

// The label shown as an entry's library name (the block's canvas source label).
using SourceLabelFn = std::function<std::string(const Node&)>;

LinkedBlocksSnapshot linked_blocks_for_node(const Project& project, const std::string& node_id,
                                            const SourceLabelFn& source_label);
// With the library name of each entry from node_canvas_source_label.
LinkedBlocksSnapshot linked_blocks_for_node(const Project& project, const std::string& node_id,
                                            const ModuleStore& store);
std::string format_linked_block_line(const LinkedBlockEntry& entry,
                                     Language language = Language::RU);
std::string format_linked_block_tooltip(const LinkedBlockEntry& entry,
                                        Language language = Language::RU);

}  // namespace orvs
