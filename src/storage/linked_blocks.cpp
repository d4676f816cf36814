/*
 * Finds the blocks tied to one block of a project, by wire or by gate channel, and turns them into
 * display text. The search indexes the nodes by id, walks the links, then adds the gate partners,
 * feeding two collectors, one per direction. A collector merges repeated hits on one node into a
 * single entry and hands its entries out sorted at the end. The two formatters work on a finished
 * entry and need neither the project nor the search.
 */
#include "storage/linked_blocks.hpp"

#include <algorithm>
#include <set>
#include <unordered_map>

#include "blocks/gate_bridge.hpp"
#include "models/pytext.hpp"
#include "storage/library_templates.hpp"

namespace orvs {

namespace {

class EntryList {
public:
    void add(const Node& node, LinkKind kind, const SourceLabelFn& source_label,
             const std::optional<std::string>& hint, const std::optional<std::string>& channel) {
        // The size is read before the entry is appended, so a new id is stored with the index its
        // entry is about to get, and a known id yields its old index. With two nodes added the
        // indexes are 0 and 1; another link to the first finds 0 again and extends that entry.
        auto [it, inserted] = positions_.try_emplace(node.id, entries_.size());
        if (inserted) {
            LinkedBlockEntry entry;
            entry.node_id = node.id;
            entry.title = node.title;
            // Calling an empty std::function throws, so without a label function the library name
            // stays empty.
            entry.library_name = source_label ? source_label(node) : std::string();
            const std::string sheet = py::strip(node.sheet_name);
            entry.sheet_name = sheet.empty() ? "List_1" : sheet;
            entries_.push_back(std::move(entry));
        }
        LinkedBlockEntry& entry = entries_[it->second];
        entry.kinds = entry.kinds | kind;
        // Parallel links between the same two ports give the same hint, which is kept once.
        if (hint && std::find(entry.port_hints.begin(), entry.port_hints.end(), *hint) ==
                        entry.port_hints.end())
            entry.port_hints.push_back(*hint);
        // The first channel given to an entry stays; later ones do not replace it.
        if (!entry.gate_channel && channel) entry.gate_channel = channel;
    }

    // Callable on an expiring list because it moves the entries out, after which the stored
    // positions no longer lead to usable entries.
    std::vector<LinkedBlockEntry> sorted() && {
        // The lower-cased keys are made once per entry instead of in each comparison. Pairs
        // compare by sheet first and by title within a sheet.
        std::vector<std::pair<std::string, std::string>> keys;
        keys.reserve(entries_.size());
        for (const LinkedBlockEntry& entry : entries_)
            keys.emplace_back(py::lower(entry.sheet_name), py::lower(entry.title));
        std::vector<std::size_t> order(entries_.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        // Indexes are sorted, not entries, so keys and entries stay aligned; stability leaves
        // equal keys in the order they were added.
        std::stable_sort(order.begin(), order.end(),
                         [&keys](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
        std::vector<LinkedBlockEntry> result;
        result.reserve(order.size());
        for (std::size_t i : order) result.push_back(std::move(entries_[i]));
        return result;
    }

private:
    std::vector<LinkedBlockEntry> entries_;
    std::unordered_map<std::string, std::size_t> positions_;
};

}  // namespace

LinkedBlocksSnapshot linked_blocks_for_node(const Project& project, const std::string& node_id,
                                            const SourceLabelFn& source_label) {
    // The pointers lead into project.nodes, which must stay unchanged during the call. If an id
    // occurs twice, the later node is the one found.
    std::unordered_map<std::string, const Node*> nodes;
    for (const Node& node : project.nodes) nodes[node.id] = &node;
    auto self = nodes.find(node_id);
    if (self == nodes.end()) return {};
    const Node& block = *self->second;

    EntryList downstream, upstream;
    for (const Link& link : project.links) {
        const std::string hint = link.source_port + "→" + link.target_port;
        // A link from the block to itself matches here first and is therefore listed downstream
        // alone. A link whose other end is not in the project is passed over.
        if (link.source_node_id == node_id) {
            auto target = nodes.find(link.target_node_id);
            if (target != nodes.end())
                downstream.add(*target->second, LinkKind::WIRE, source_label, hint, std::nullopt);
        } else if (link.target_node_id == node_id) {
            auto source = nodes.find(link.source_node_id);
            if (source != nodes.end())
                upstream.add(*source->second, LinkKind::WIRE, source_label, hint, std::nullopt);
        }
    }

    const std::optional<std::string> role = gate_role(block);
    if (role && !node_gate_link_key(block).empty()) {
        const std::string channel = gate_link_name(block);
        const std::set<std::string> partners = gate_partner_node_ids(project, {node_id});
        // A block with the out role gets its partners upstream, another role gets them downstream.
        // A partner already wired on that side keeps its entry, whose kinds become 1 | 2 = 3.
        EntryList& list = *role == GATE_ROLE_OUT ? upstream : downstream;
        // Project order keeps the list stable for partners that sort alike.
        for (const Node& node : project.nodes) {
            if (partners.count(node.id))
                list.add(node, LinkKind::GATE_CHANNEL, source_label, std::nullopt, channel);
        }
    }
    return {std::move(downstream).sorted(), std::move(upstream).sorted()};
}

LinkedBlocksSnapshot linked_blocks_for_node(const Project& project, const std::string& node_id,
                                            const ModuleStore& store) {
    // Must stay a named local: it lives until the return, so the label lookups of the whole walk
    // share one batch.
    const LookupBatch batch;
    return linked_blocks_for_node(project, node_id, [&store](const Node& node) {
        return node_canvas_source_label(node, store);
    });
}

std::string format_linked_block_line(const LinkedBlockEntry& entry, Language language) {
    std::string line = entry.title + " · " + entry.library_name + " · " + entry.sheet_name;
    if (entry.gate_channel && has_kind(entry.kinds, LinkKind::GATE_CHANNEL))
        line +=
            (language == Language::EN ? " · channel «" : " · канал «") + *entry.gate_channel + "»";
    return line;
}

std::string format_linked_block_tooltip(const LinkedBlockEntry& entry, Language language) {
    std::vector<std::string> lines;
    if (has_kind(entry.kinds, LinkKind::WIRE) && !entry.port_hints.empty()) {
        // The std::string in the middle is needed because the conditional yields a plain character
        // pointer, which cannot be added to a literal.
        lines.push_back((language == Language::EN ? "Wire" : "Провод") + std::string(": ") +
                        py::join(", ", entry.port_hints));
    }
    if (has_kind(entry.kinds, LinkKind::GATE_CHANNEL) && entry.gate_channel)
        lines.push_back((language == Language::EN ? "Gate channel" : "Канал Gate") +
                        std::string(": «") + *entry.gate_channel + "»");
    return py::join("\n", lines);
}

}  // namespace orvs
