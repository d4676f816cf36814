/*
 * Checks a block graph and gathers the findings as errors and warnings in Russian and English.
 * validate_project hands the project to a GraphChecks object, which resolves link ends to block
 * positions, reads the blocks into compact facts, and then runs its checks over those facts and
 * the successor lists built from the links. Deploy validation works on the project with its module
 * instances expanded: it collects expansion and reference errors first and then appends what
 * validate_project finds. format_validation_report turns a result into lines of text.
 */
#include "blocks/validation.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include "blocks/entry_nodes.hpp"
#include "blocks/gate_bridge.hpp"
#include "blocks/module_boundary.hpp"
#include "blocks/module_expand.hpp"
#include "blocks/module_params.hpp"
#include "blocks/node_id_index.hpp"
#include "blocks/orv_v_bridge.hpp"
#include "models/port_types.hpp"
#include "models/pytext.hpp"
#include "models/types.hpp"

namespace orvs {

namespace {

// An unresolved reference is a warning in GraphChecks::run and an error in the deploy check; both
// use this wording.
const BilingualText UNRESOLVED_REF_PREFIX{"Неразрешённая #-ссылка параметра: ",
                                          "Unresolved #-reference of a parameter: "};

ValidationIssue error_issue(std::string ru, std::string en) {
    return {"error", std::move(ru), std::move(en)};
}
ValidationIssue warning_issue(std::string ru, std::string en) {
    return {"warning", std::move(ru), std::move(en)};
}
// Taken by value, so that a caller who is done with the text can move it in and both strings go on
// without a copy.
ValidationIssue error_issue(BilingualText text) {
    return error_issue(std::move(text.ru), std::move(text.en));
}

// A missing, empty or non-string entry counts as "Any". The view points into the block's own JSON
// or at a literal, so it holds only while the project stays unchanged; LinkCheck keeps such views
// through the whole run.
std::string_view declared_type(const Json& types, const std::string& port) {
    if (types.is_object()) {
        auto it = types.find(port);
        if (it != types.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
            return it->get_ref<const std::string&>();
    }
    return "Any";
}

bool has_port(const std::vector<std::string>& ports, const std::string& port) {
    return std::find(ports.begin(), ports.end(), port) != ports.end();
}

// Titles of the first three blocks of a group, with the count of the others.
std::string group_titles(const Project& project, const std::vector<std::size_t>& members,
                         Language language = Language::RU) {
    // The members are positions in project.nodes. Five blocks A to E give "A, B, C (+2 more)";
    // three or fewer give just the titles.
    std::vector<std::string> titles;
    for (std::size_t i = 0; i < members.size() && i < 3; ++i) {
        titles.push_back(project.nodes[members[i]].title);
    }
    std::string text = py::join(", ", titles);
    if (members.size() > 3) {
        const std::string more = std::to_string(members.size() - 3);
        text += language == Language::EN ? " (+" + more + " more)" : " (+ещё " + more + ")";
    }
    return text;
}

// Groups of block indices by a key, in order of first appearance.
struct Groups {
    // keys[g] and members[g] describe the same group, and index finds g for a key. add keeps the
    // three in step, so they should not be changed from elsewhere.
    std::vector<std::string> keys;
    std::vector<std::vector<std::size_t>> members;
    std::unordered_map<std::string, std::size_t> index;

    void add(const std::string& key, std::size_t node) {
        // keys.size() is the position a new group would get. For a known key try_emplace leaves
        // the old position in place, and the block joins that group.
        auto [it, inserted] = index.try_emplace(key, keys.size());
        if (inserted) {
            keys.push_back(key);
            members.emplace_back();
        }
        members[it->second].push_back(node);
    }
    bool contains(const std::string& key) const { return index.count(key) > 0; }
};

// NONE covers a block that is no gate and also a gate whose channel key is empty, so the channel
// checks pass over both.
enum class GateKind : std::uint8_t { NONE, UNIVERSAL, IN, OUT };

// One link: its two ends and what its blocks say about its ports.
struct LinkCheck {
    // Marks an end whose id matches no block. Block positions are held in 32 bits, and the highest
    // value is reserved for this.
    static constexpr std::uint32_t NONE = 0xFFFFFFFFu;
    std::uint32_t source = NONE;
    std::uint32_t target = NONE;
    // Filled by read_link_ports only when both ends were found. For other links the defaults stay,
    // and check_links reports those links before it would read them.
    bool source_port_found = false;
    bool target_port_found = false;
    std::string_view source_type = "Any";
    std::string_view target_type = "Any";
};

// What the checks need of one block, read in one pass: each later step walks this compact list
// instead of the blocks and their parameters.
struct NodeFacts {
    bool connection = false;
    bool starts_chain = false;  // init or connection
    bool skip_as_entry = false;
    bool top_level_inputs = false;  // a module_inputs block that was not cloned out of an instance
    // Boundary blocks get no warning for being unreachable.
    bool boundary = false;
    bool instance = false;
    bool panel_server = false;
    bool panel_gate = false;
    GateKind gate = GateKind::NONE;
    std::uint32_t gate_key = NO_TEXT;  // in GraphChecks::texts_
    // Set for panel servers and panel gates; other blocks keep NO_TEXT, which must not be used as
    // a position.
    std::uint32_t panel_id = NO_TEXT;

    static constexpr std::uint32_t NO_TEXT = 0xFFFFFFFFu;
};

// Holds the project and the store by reference, so both must outlive the object and stay unchanged
// while it works. An object serves for one run: incoming_, texts_ and unresolved_ only grow, and a
// second run would count the links twice.
class GraphChecks {
public:
    GraphChecks(const Project& project, const ModuleStore& store)
        : project_(project),
          store_(store),
          index_(project.nodes),
          incoming_(project.nodes.size(), 0) {}

    // The order of the first steps matters. resolve_link_ends builds the lists of links per block
    // that read_facts walks, read_facts fills in the port findings that check_links reports, and
    // check_links counts incoming links and builds the successor lists for the entry, feedback and
    // reachability checks.
    void run(ValidationResult& result) {
        resolve_link_ends();
        read_facts();
        check_links(result);
        const std::vector<std::size_t> entries = check_entries(result);
        check_feedback(result);
        // With no entry nothing could be reached, and warnings about single blocks would only pile
        // up behind the error that check_entries has already given.
        if (!entries.empty()) check_reachability(entries, result);
        check_directed_gates(result);
        check_universal_gates(result);
        check_panel_gates(result);
        check_module_instances(result);
        // read_facts collected these on its way over the blocks; they are added last, after the
        // warnings of the checks.
        for (const BilingualText& message : unresolved_)
            result.warnings.push_back(warning_issue(UNRESOLVED_REF_PREFIX.ru + message.ru,
                                                    UNRESOLVED_REF_PREFIX.en + message.en));
    }

private:
    std::optional<std::size_t> find(const std::string& id) const { return index_.find(id); }

    // Blocks that share an id share one entry in every id lookup: the last of them.
    std::size_t canonical(std::size_t index) const { return index_.canonical(index); }

    // With offsets 0, 2, 2, 3 block 0 has two successors, block 1 none and block 2 one. Usable
    // only after build_successors, and only canonical blocks have successors, because links
    // resolve to them.
    std::span<const std::uint32_t> successors(std::size_t node) const {
        return {successor_targets_.data() + successor_offsets_[node],
                successor_targets_.data() + successor_offsets_[node + 1]};
    }

    // Gives back a position instead of a pointer or view, since texts_ may move its strings as it
    // grows.
    std::uint32_t keep_text(std::string text) {
        texts_.push_back(std::move(text));
        return static_cast<std::uint32_t>(texts_.size() - 1);
    }

    // Needs resolve_link_ends to have run, because read_link_ports walks the link lists made
    // there.
    void read_facts() {
        facts_.resize(project_.nodes.size());
        for (std::size_t i = 0; i < project_.nodes.size(); ++i) {
            const Node& node = project_.nodes[i];
            NodeFacts& f = facts_[i];
            const std::string type = normalize_block_type(node.block_type);
            f.connection = type == BLOCK_TYPE_CONNECTION;
            f.starts_chain = f.connection || type == BLOCK_TYPE_INIT;
            f.skip_as_entry = module_skip_as_entry_node(node, store_);
            f.boundary = is_module_boundary_node(node);
            // The separator in the id is what tells a clone from a top-level block, so an inputs
            // block with it in its id does not count.
            f.top_level_inputs =
                is_module_inputs_node(node) && node.id.find(MODULE_ID_SEP) == std::string::npos;
            f.instance = is_module_instance_node(node, store_);
            // A gate without a channel key keeps GateKind::NONE: there is nothing to pair it by.
            if (const std::optional<std::string> role = gate_role(node)) {
                std::string key = node_gate_link_key(node);
                if (!key.empty()) {
                    // A role that is neither in nor out counts as universal.
                    f.gate = *role == GATE_ROLE_IN    ? GateKind::IN
                             : *role == GATE_ROLE_OUT ? GateKind::OUT
                                                      : GateKind::UNIVERSAL;
                    f.gate_key = keep_text(std::move(key));
                }
            }
            f.panel_server = is_orv_v_node(node);
            f.panel_gate = is_orv_v_gate_node(node);
            if (f.panel_server || f.panel_gate) f.panel_id = keep_text(node_panel_id(node));
            append_unresolved_param_refs(node, unresolved_);
            // Link ends resolve to the canonical block of an id, so other blocks with that id have
            // empty link lists and can be passed over.
            if (canonical(i) == i) read_link_ports(i, node);
        }
    }

    // The port checks of the links that start or end at this block, done while the block is
    // at hand, so that the link step need not visit the blocks again in link order.
    void read_link_ports(std::size_t position, const Node& node) {
        // The lists hold positions in project_.links. Each link is in the out list of one block
        // and the in list of one block, so each half of its LinkCheck is written once.
        for (std::uint32_t l = out_offsets_[position]; l < out_offsets_[position + 1]; ++l) {
            LinkCheck& check = link_checks_[out_links_[l]];
            const std::string& port = project_.links[out_links_[l]].source_port;
            check.source_port_found = has_port(node.outputs, port);
            check.source_type = declared_type(node.output_types, port);
        }
        // A link from a block to itself is in both lists of that block, and each loop fills its
        // own half.
        for (std::uint32_t l = in_offsets_[position]; l < in_offsets_[position + 1]; ++l) {
            LinkCheck& check = link_checks_[in_links_[l]];
            const std::string& port = project_.links[in_links_[l]].target_port;
            check.target_port_found = has_port(node.inputs, port);
            check.target_type = declared_type(node.input_types, port);
        }
    }

    // Both ends of every link, and for each block the links that leave and enter it.
    void resolve_link_ends() {
        // A counting sort in two passes. The first counts the links of each block, the running sum
        // turns counts into range starts, and the second puts link positions into the ranges. That
        // keeps project order within a block and needs no separate vector for each one.
        const std::size_t count = project_.nodes.size();
        link_checks_.resize(project_.links.size());
        // One entry more than there are blocks, so that offsets[i + 1] also closes the range of
        // the last block.
        out_offsets_.assign(count + 1, 0);
        in_offsets_.assign(count + 1, 0);
        for (std::size_t l = 0; l < project_.links.size(); ++l) {
            const Link& link = project_.links[l];
            LinkCheck& check = link_checks_[l];
            if (auto source = find(link.source_node_id))
                check.source = static_cast<std::uint32_t>(*source);
            if (auto target = find(link.target_node_id))
                check.target = static_cast<std::uint32_t>(*target);
            // A link with a missing end goes into neither list. The second pass must skip exactly
            // the same links, or the ranges would not match the counts.
            if (check.source == LinkCheck::NONE || check.target == LinkCheck::NONE) continue;
            // Counting one place further on makes the running sum yield starts: with two blocks,
            // three links out of block 0 and one out of block 1 give 0, 3, 1 and then 0, 3, 4.
            ++out_offsets_[check.source + 1];
            ++in_offsets_[check.target + 1];
        }
        for (std::size_t i = 1; i <= count; ++i) {
            out_offsets_[i] += out_offsets_[i - 1];
            in_offsets_[i] += in_offsets_[i - 1];
        }
        out_links_.resize(out_offsets_[count]);
        in_links_.resize(in_offsets_[count]);
        // The next free slot of each block. These are copies, because the offsets must keep the
        // range starts for later readers.
        std::vector<std::uint32_t> out_fill(out_offsets_.begin(), out_offsets_.end() - 1);
        std::vector<std::uint32_t> in_fill(in_offsets_.begin(), in_offsets_.end() - 1);
        for (std::size_t l = 0; l < project_.links.size(); ++l) {
            const LinkCheck& check = link_checks_[l];
            if (check.source == LinkCheck::NONE || check.target == LinkCheck::NONE) continue;
            out_links_[out_fill[check.source]++] = static_cast<std::uint32_t>(l);
            in_links_[in_fill[check.target]++] = static_cast<std::uint32_t>(l);
        }
    }

    // Successor lists in one array, each block's targets in link order.
    void build_successors(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& edges) {
        // The same counting layout as in resolve_link_ends. Two links between the same blocks give
        // two equal entries; the searches cope with that through their visited marks.
        successor_offsets_.assign(project_.nodes.size() + 1, 0);
        for (const auto& edge : edges) ++successor_offsets_[edge.first + 1];
        for (std::size_t i = 1; i < successor_offsets_.size(); ++i)
            successor_offsets_[i] += successor_offsets_[i - 1];
        successor_targets_.resize(edges.size());
        std::vector<std::uint32_t> fill(successor_offsets_.begin(), successor_offsets_.end() - 1);
        // For three blocks, the edges (0,2), (1,2), (0,1) give offsets 0, 2, 3, 3 and targets 2,
        // 1, 2.
        for (const auto& edge : edges) successor_targets_[fill[edge.first]++] = edge.second;
    }

    // Reports from the LinkCheck entries in link order. A wrong port or type does not keep a link
    // out of the graph; only a missing end or the commented mark does, so one bad port does not
    // also make the blocks behind it look unreachable.
    void check_links(ValidationResult& result) {
        std::vector<std::pair<std::uint32_t, std::uint32_t>> edges;
        edges.reserve(project_.links.size());
        for (std::size_t l = 0; l < project_.links.size(); ++l) {
            const Link& link = project_.links[l];
            const LinkCheck& check = link_checks_[l];
            // A link with both ends missing gets this error alone, since the target is not looked
            // at any more.
            if (check.source == LinkCheck::NONE) {
                result.errors.push_back(error_issue(
                    "Связь " + link.id + ": источник не найден (" + link.source_node_id + ").",
                    "Link " + link.id + ": source not found (" + link.source_node_id + ")."));
                continue;
            }
            if (check.target == LinkCheck::NONE) {
                result.errors.push_back(error_issue(
                    "Связь " + link.id + ": приёмник не найден (" + link.target_node_id + ").",
                    "Link " + link.id + ": target not found (" + link.target_node_id + ")."));
                continue;
            }
            if (!check.source_port_found) {
                const std::string& title = project_.nodes[check.source].title;
                result.errors.push_back(
                    error_issue("Связь " + link.id + ": порт выхода '" + link.source_port +
                                    "' отсутствует у блока '" + title + "'.",
                                "Link " + link.id + ": block '" + title + "' has no output port '" +
                                    link.source_port + "'."));
            }
            if (!check.target_port_found) {
                const std::string& title = project_.nodes[check.target].title;
                result.errors.push_back(
                    error_issue("Связь " + link.id + ": порт входа '" + link.target_port +
                                    "' отсутствует у блока '" + title + "'.",
                                "Link " + link.id + ": block '" + title + "' has no input port '" +
                                    link.target_port + "'."));
            }
            // Tested even when a port was not found; its type is then whatever the type map says,
            // or "Any".
            if (!types_compatible(check.source_type, check.target_type)) {
                const std::string ports =
                    project_.nodes[check.source].title + "." + link.source_port + " (" +
                    std::string(check.source_type) + ") -> " + project_.nodes[check.target].title +
                    "." + link.target_port + " (" + std::string(check.target_type) + ").";
                result.errors.push_back(
                    error_issue("Несовместимые типы: " + ports, "Incompatible types: " + ports));
            }
            // Commented links go through the checks above like the others, but are no path for
            // data: they count neither as incoming nor as edges. A block whose incoming links are
            // all commented can therefore be an entry.
            if (link.commented) continue;
            incoming_[check.target] += 1;
            edges.emplace_back(check.source, check.target);
        }
        // Called even when there are no edges, because successors reads the offsets of every block
        // it is asked about.
        build_successors(edges);
    }

    // The entry rule over the counts of the links that are not commented, read from the facts
    // (the same selection as find_entry_node_ids, without a second pass over the blocks).
    std::vector<std::size_t> entry_nodes(bool& fallback) const {
        // Three choices, each tried only when the one before it gave nothing: the primary blocks,
        // the first block not barred from being an entry, and the first top-level inputs block.
        // The positions returned need not be canonical yet.
        fallback = false;
        std::vector<std::size_t> primary;
        std::optional<std::size_t> first_eligible;
        for (std::size_t i = 0; i < facts_.size(); ++i) {
            if (facts_[i].skip_as_entry) continue;
            if (!first_eligible) first_eligible = i;
            // A block that starts a chain counts even with links coming in. Incoming links are
            // counted at the canonical position, so blocks that share an id share one count.
            if (facts_[i].starts_chain || incoming_[canonical(i)] == 0) primary.push_back(i);
        }
        if (!primary.empty()) return primary;
        // Reached when each eligible block has an incoming link, as in a ring A -> B -> A; the one
        // that stands first in the project is taken, and the flag makes check_entries warn about
        // it.
        if (first_eligible) {
            fallback = true;
            return {*first_eligible};
        }
        // Reached only when skip_as_entry bars each block of the project. The flag stays false, so
        // this choice brings no warning.
        for (std::size_t i = 0; i < facts_.size(); ++i) {
            if (facts_[i].top_level_inputs) return {i};
        }
        return {};
    }

    std::vector<std::size_t> check_entries(ValidationResult& result) {
        bool fallback = false;
        std::vector<std::size_t> entries = entry_nodes(fallback);
        if (entries.empty())
            result.errors.push_back(error_issue(
                "Не найдены стартовые блоки (Start/init или узел без входящих связей).",
                "No start blocks found (Start/init or a block without incoming links)."));
        else if (fallback)
            result.warnings.push_back(warning_issue(
                "Замкнутый граф без явных входов: при запуске стартует автоматически выбранный "
                "блок цикла.",
                "A closed graph without explicit inputs: a run starts from a block of the cycle "
                "chosen automatically."));
        // Links and reachability marks belong to canonical positions. After this step the same
        // entry may appear twice, which merely sets the same mark again.
        for (std::size_t& entry : entries) entry = canonical(entry);
        return entries;
    }

    // One cycle among blocks that are not connection blocks, by an explicit-stack depth-first
    // search; the label lists the titles from the re-entered block round to it again.
    void check_feedback(ValidationResult& result) {
        const std::size_t count = project_.nodes.size();
        // WHITE is not visited yet, GREY lies on the current path, BLACK is finished with all its
        // successors. Meeting a GREY block closes a cycle; a BLACK one was merely reached by
        // another way.
        enum : char { WHITE, GREY, BLACK };
        std::vector<char> state(count, WHITE);
        // count stands for no parent. cycle_label stops at the first block of the cycle and so
        // does not use it as a position.
        std::vector<std::size_t> parent(count, count);
        std::vector<std::pair<std::size_t, std::size_t>> stack;  // block, next successor
        for (std::size_t i = 0; i < count; ++i) {
            // Blocks that share an id lead to the same root, which is WHITE only the first time
            // round.
            const std::size_t root = canonical(i);
            if (facts_[root].connection || state[root] != WHITE) continue;
            state[root] = GREY;
            stack.emplace_back(root, 0);
            while (!stack.empty()) {
                // References into the top of the stack: next moves on in place, so the block
                // carries on where it stopped once it is on top again. The emplace_back below may
                // move the storage, so neither may be used after it.
                auto& [current, next] = stack.back();
                const std::span<const std::uint32_t> next_blocks = successors(current);
                if (next == next_blocks.size()) {
                    state[current] = BLACK;
                    stack.pop_back();
                    continue;
                }
                const std::size_t successor = next_blocks[next++];
                // Connection blocks are not entered, so a ring that passes through one is not
                // reported as feedback.
                if (facts_[successor].connection) continue;
                // A block linked to itself is caught here as well: successor equals current, and
                // the label reads "A -> A".
                if (state[successor] == GREY) {
                    const std::string cycle = cycle_label(successor, current, parent);
                    result.warnings.push_back(
                        warning_issue("Обратная связь (выход → … → вход): " + cycle +
                                          " — допустимо; рантайм ограничивает число шагов.",
                                      "Feedback loop (output → … → input): " + cycle +
                                          " — allowed; the runtime limits the number of steps."));
                    // One cycle is enough for the warning; the search does not go on to others.
                    return;
                }
                if (state[successor] == WHITE) {
                    state[successor] = GREY;
                    parent[successor] = current;
                    stack.emplace_back(successor, 0);
                }
            }
        }
    }

    std::string cycle_label(std::size_t start, std::size_t last,
                            const std::vector<std::size_t>& parent) const {
        // start must be on the parent chain of last. For A -> B -> C -> A, start is A and last is
        // C: the walk collects C and B, adds A, is reversed to A, B, C, and gets A once more at
        // the end to close the ring.
        std::vector<std::size_t> path;
        for (std::size_t at = last; at != start; at = parent[at]) path.push_back(at);
        path.push_back(start);
        std::reverse(path.begin(), path.end());
        path.push_back(start);
        std::string label;
        for (std::size_t i = 0; i < path.size(); ++i) {
            if (i) label += " -> ";
            label += project_.nodes[path[i]].title;
        }
        return label;
    }

    // The caller must have marked the blocks in frontier already. A block is pushed only at the
    // moment it gets its mark, so each is pushed at most once here and cycles come to an end.
    // Marks from an earlier call are kept and added to.
    void reach_from(std::vector<std::size_t> frontier, std::vector<bool>& reached) const {
        while (!frontier.empty()) {
            const std::size_t at = frontier.back();
            frontier.pop_back();
            for (std::size_t successor : successors(at)) {
                if (reached[successor]) continue;
                reached[successor] = true;
                frontier.push_back(successor);
            }
        }
    }

    // Floods the graph twice over the same marks: from the entries along the links, then from the
    // blocks that the gate channels add. Blocks left without a mark get a warning.
    void check_reachability(const std::vector<std::size_t>& entries, ValidationResult& result) {
        std::vector<bool> reached(project_.nodes.size(), false);
        for (std::size_t entry : entries) reached[entry] = true;
        reach_from(entries, reached);
        // Only gate blocks with a channel take part in the channel step; the other blocks are
        // left out of both arguments, which changes nothing of its result.
        std::unordered_map<std::string, const Node*> gates_by_id;
        std::set<std::string> reached_gates;
        for (std::size_t i = 0; i < project_.nodes.size(); ++i) {
            // Marks stand at canonical positions and the map holds one block for each id, so other
            // holders of the id are left out.
            if (facts_[i].gate == GateKind::NONE || canonical(i) != i) continue;
            const Node& node = project_.nodes[i];
            gates_by_id.emplace(node.id, &node);
            if (reached[i]) reached_gates.insert(node.id);
        }
        std::vector<std::size_t> extra;
        if (!reached_gates.empty()) {
            for (const std::string& id : gate_bridge_extra_reachable(gates_by_id, reached_gates)) {
                auto index = find(id);
                // Blocks that the links had reached already are skipped; only newly marked ones
                // start the second flood.
                if (index && !reached[*index]) {
                    reached[*index] = true;
                    extra.push_back(*index);
                }
            }
        }
        reach_from(extra, reached);
        for (std::size_t i = 0; i < project_.nodes.size(); ++i) {
            // Each holder of a shared id asks for the mark of the canonical block, but is reported
            // under its own title.
            if (reached[canonical(i)] || facts_[i].boundary) continue;
            result.warnings.push_back(
                warning_issue("Недостижимый блок: " + project_.nodes[i].title + ".",
                              "Unreachable block: " + project_.nodes[i].title + "."));
        }
    }

    // Groups both kinds by channel key and warns once for each key that is found on one side only.
    // Two Gate_IN with key a, one with key b and a Gate_OUT with key b give a single warning,
    // which names both blocks of a.
    void check_directed_gates(ValidationResult& result) const {
        Groups gate_in, gate_out;
        for (std::size_t i = 0; i < facts_.size(); ++i) {
            if (facts_[i].gate == GateKind::IN)
                gate_in.add(texts_[facts_[i].gate_key], i);
            else if (facts_[i].gate == GateKind::OUT)
                gate_out.add(texts_[facts_[i].gate_key], i);
        }
        for (std::size_t g = 0; g < gate_in.keys.size(); ++g) {
            if (gate_out.contains(gate_in.keys[g])) continue;
            const auto& members = gate_in.members[g];
            // The key serves for comparing only; the message takes the channel name from the first
            // block of the group.
            const std::string channel = gate_link_name(project_.nodes[members.front()]);
            result.warnings.push_back(warning_issue(
                "Gate_IN «" + group_titles(project_, members) + "»: канал «" + channel +
                    "» — нет Gate_OUT с тем же каналом (данные только от Gate_IN к Gate_OUT; имя "
                    "сравнивается без учёта регистра и лишних пробелов).",
                "Gate_IN «" + group_titles(project_, members, Language::EN) + "»: channel «" +
                    channel +
                    "» — no Gate_OUT with the same channel (data only goes from Gate_IN to "
                    "Gate_OUT; the name is compared ignoring case and extra blanks)."));
        }
        // The same test the other way round, with its own advice on where to place the two blocks.
        for (std::size_t g = 0; g < gate_out.keys.size(); ++g) {
            if (gate_in.contains(gate_out.keys[g])) continue;
            const auto& members = gate_out.members[g];
            const std::string channel = gate_link_name(project_.nodes[members.front()]);
            result.warnings.push_back(warning_issue(
                "Gate_OUT «" + group_titles(project_, members) + "»: канал «" + channel +
                    "» — нет Gate_IN с тем же каналом. Если нужен перенос с листа A на B: Gate_IN "
                    "ставьте там, где к блоку подведены провода (A), Gate_OUT — на листе "
                    "приёмника (B).",
                "Gate_OUT «" + group_titles(project_, members, Language::EN) + "»: channel «" +
                    channel +
                    "» — no Gate_IN with the same channel. To carry data from sheet A to B: put "
                    "Gate_IN where the wires reach the block (A), Gate_OUT on the receiving "
                    "sheet (B)."));
        }
    }

    void check_universal_gates(ValidationResult& result) const {
        Groups gates;
        for (std::size_t i = 0; i < facts_.size(); ++i) {
            if (facts_[i].gate == GateKind::UNIVERSAL) gates.add(texts_[facts_[i].gate_key], i);
        }
        for (const auto& members : gates.members) {
            // A universal gate needs a second one with the same key. Gate_IN and Gate_OUT blocks
            // are not in these groups, so they do not count as partners.
            if (members.size() != 1) continue;
            const Node& node = project_.nodes[members.front()];
            result.warnings.push_back(warning_issue(
                "Gate «" + node.title + "»: канал «" + gate_link_name(node) +
                    "» — нужно два или более блока Gate с тем же link_name (данные передаются "
                    "между Gate, на самом блоке вход не идёт на выход; имя сравнивается без учёта "
                    "регистра и лишних пробелов).",
                "Gate «" + node.title + "»: channel «" + gate_link_name(node) +
                    "» — two or more Gate blocks with the same link_name are needed (data passes "
                    "between Gates, not from a block's own input to its output; the name is "
                    "compared ignoring case and extra blanks)."));
        }
    }

    void check_panel_gates(ValidationResult& result) const {
        // Panel servers by panel id, in project order: one pass instead of one per gate.
        std::unordered_map<std::string, std::vector<std::size_t>> servers;
        for (std::size_t i = 0; i < facts_.size(); ++i) {
            if (facts_[i].panel_server) servers[texts_[facts_[i].panel_id]].push_back(i);
        }
        for (std::size_t i = 0; i < facts_.size(); ++i) {
            if (!facts_[i].panel_gate) continue;
            const Node& node = project_.nodes[i];
            // texts_ no longer grows once read_facts is done, so this reference stays valid.
            const std::string& panel_id = texts_[facts_[i].panel_id];
            // The ids are compared as text, which relies on node_panel_id giving servers and gates
            // the same normalised form.
            auto it = servers.find(panel_id);
            const std::size_t count = it == servers.end() ? 0 : it->second.size();
            const std::string head = "ORV_V_gate «" + node.title + "»: panel_id=" + panel_id;
            if (count == 0)
                result.warnings.push_back(
                    warning_issue(head + " — нет блока ORV_V с тем же panel_id.",
                                  head + " — no ORV_V block with the same panel_id."));
            else if (count > 1)
                result.warnings.push_back(warning_issue(
                    head + " — несколько ORV_V (" + group_titles(project_, it->second) +
                        "); используется первый.",
                    head + " — several ORV_V (" + group_titles(project_, it->second, Language::EN) +
                        "); the first one is used."));
        }
    }

    void check_module_instances(ValidationResult& result) const {
        // Asks in turn whether a library name is set, whether the store has it and whether it can
        // be read. The first failure ends the questions, so an instance gets at most one warning.
        for (std::size_t i = 0; i < facts_.size(); ++i) {
            if (!facts_[i].instance) continue;
            const Node& node = project_.nodes[i];
            const std::string name = resolve_module_name(node, store_);
            if (name.empty()) {
                result.warnings.push_back(warning_issue(
                    "Модуль «" + node.title + "»: не задано имя библиотеки (module_name).",
                    "Module «" + node.title + "»: no library name set (module_name)."));
                continue;
            }
            if (!store_.name_exists_in_module_store(name)) {
                result.warnings.push_back(warning_issue(
                    "Модуль «" + node.title + "»: файл «" + name + ".morv» не найден в Custom.",
                    "Module «" + node.title + "»: file «" + name + ".morv» not found in Custom."));
                continue;
            }
            bool readable = false;
            // An exception counts the same as an empty result, so one unreadable module becomes a
            // warning and does not end the validation. The loaded project is dropped; only the
            // fact that it loads matters.
            try {
                readable = store_.load_module_project(name).has_value();
            } catch (const std::exception&) {
                readable = false;
            }
            if (!readable)
                result.warnings.push_back(warning_issue(
                    "Модуль «" + node.title + "»: не удалось прочитать «" + name + ".morv».",
                    "Module «" + node.title + "»: could not read «" + name + ".morv»."));
        }
    }

    const Project& project_;
    const ModuleStore& store_;
    NodeIdIndex index_;
    std::vector<NodeFacts> facts_;
    // Channel keys and panel ids; NodeFacts holds positions in it.
    std::vector<std::string> texts_;
    std::vector<BilingualText> unresolved_;
    std::vector<int> incoming_;  // by canonical position
    std::vector<LinkCheck> link_checks_;
    // Links by source block and by target block, as positions in project_.links. Commented links
    // are included, links with a missing end are not.
    std::vector<std::uint32_t> out_offsets_, out_links_, in_offsets_, in_links_;
    // Unlike the lists above, the successor lists leave commented links out and hold block
    // positions.
    std::vector<std::uint32_t> successor_offsets_;
    std::vector<std::uint32_t> successor_targets_;
};

}  // namespace

ValidationResult validate_project(const Project& project, const ModuleStore& store) {
    const LookupBatch batch;
    ValidationResult result;
    // An empty project ends here with this one error; the entry check would otherwise complain
    // about missing start blocks.
    if (project.nodes.empty()) {
        result.errors.push_back(
            error_issue("Проект не содержит блоков.", "The project has no blocks."));
        return result;
    }
    GraphChecks(project, store).run(result);
    return result;
}

ValidationResult validate_project_for_deploy(const Project& project, const ModuleStore& store) {
    const LookupBatch batch;
    // Expansion gives a project without instances back as it is, so that one is validated
    // in place instead of in a copy.
    if (std::any_of(project.nodes.begin(), project.nodes.end(),
                    [&store](const Node& node) { return is_module_instance_node(node, store); }))
        return validate_project_for_deploy(project, expand_project_modules(project, store), store);
    return validate_project_for_deploy(project, project, store);
}

ValidationResult validate_project_for_deploy(const Project& project, const Project& expanded,
                                             const ModuleStore& store) {
    // Instance errors are read from project and all other checks run on expanded, so expanded must
    // be the expansion of that same project; both may be one object. Errors stand in the order
    // expansion, leftover instances, unresolved references, then the graph checks.
    const LookupBatch batch;
    ValidationResult result;
    for (BilingualText& message : module_instance_expand_errors(project, store))
        result.errors.push_back(error_issue(std::move(message)));
    // Any instance still among the expanded blocks was not replaced by its inner graph, which a
    // deploy cannot accept.
    for (const Node& node : expanded.nodes) {
        if (is_module_instance_node(node, store))
            result.errors.push_back(error_issue(
                "Модуль «" + node.title + "» не развёрнут: внутренний граф не подставлен.",
                "Module «" + node.title + "» is not expanded: its inner graph is missing."));
    }
    // validate_project below reports unresolved references only as warnings, so the deploy check
    // raises its own errors here.
    for (const BilingualText& message : unresolved_param_refs_after_resolve(expanded.nodes))
        result.errors.push_back(error_issue(UNRESOLVED_REF_PREFIX.ru + message.ru,
                                            UNRESOLVED_REF_PREFIX.en + message.en));
    ValidationResult checks = validate_project(expanded, store);
    // Moved in behind the errors gathered above, each list keeping its own order.
    for (ValidationIssue& issue : checks.errors) result.errors.push_back(std::move(issue));
    for (ValidationIssue& issue : checks.warnings) result.warnings.push_back(std::move(issue));
    return result;
}

std::string format_validation_report(const ValidationResult& result, Language language) {
    const bool en = language == Language::EN;
    if (result.errors.empty() && result.warnings.empty())
        return en ? "No problems found." : "Проблем не найдено.";
    std::vector<std::string> lines;
    if (!result.errors.empty()) {
        lines.push_back(en ? "Errors:" : "Ошибки:");
        for (const ValidationIssue& issue : result.errors)
            lines.push_back("- " + issue.text(language));
    }
    if (!result.warnings.empty()) {
        // The blank line separates two sections, so it is left out when there are only warnings.
        if (!result.errors.empty()) lines.push_back("");
        lines.push_back(en ? "Warnings:" : "Предупреждения:");
        for (const ValidationIssue& issue : result.warnings)
            lines.push_back("- " + issue.text(language));
    }
    return py::join("\n", lines);
}

}  // namespace orvs
