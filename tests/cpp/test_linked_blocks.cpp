// The linked-blocks snapshot of one block and its list lines and tool tips in both languages.
#include <gtest/gtest.h>

#include "memory_module_store.hpp"
#include "storage/linked_blocks.hpp"

using namespace orvs;

namespace {

// Used as the naming function of linked_blocks_for_node: a node shows its library id, or "Custom"
// without one, so src gives "TCP_Client" and me gives "Custom".
std::string label(const Node& node) { return node.library_source_id.value_or("Custom"); }

// One entry as text: id, line and tool tip in the given language.
std::vector<std::string> describe(const std::vector<LinkedBlockEntry>& entries, Language language) {
    std::vector<std::string> lines;
    // The order is kept as given, so comparing these lines also checks the sorting.
    for (const LinkedBlockEntry& e : entries)
        lines.push_back(e.node_id + " | " + format_linked_block_line(e, language) + " | " +
                        format_linked_block_tooltip(e, language));
    return lines;
}

// Link 3 repeats the ports of link 1, link 2 is commented out, link 6 ends at a node that does not
// exist, and link 7 runs from me back to me. The link names differ in case and spacing yet meet as
// one channel. The go row has no gate_role, just the Gate_OUT library id, and still joins it. A
// blank or absent sheet_name shows as List_1.
const char* const PROJECT = R"({"nodes": [
    {"id": "src", "title": "Датчик", "library_source_id": "TCP_Client", "sheet_name": "List_2", "outputs": ["out_1", "out_2"]},
    {"id": "me", "title": "Me", "params": {"gate_role": "gate_in", "link_name": "  Кухня  Свет "},
     "inputs": ["in_1", "in_2"], "outputs": ["out_1"]},
    {"id": "go", "title": "b-out", "library_source_id": "Gate_OUT", "params": {"link_name": "кухня свет"},
     "sheet_name": "  ", "inputs": ["in_1"]},
    {"id": "go2", "title": "A-out", "params": {"gate_role": "gate_out", "link_name": "КУХНЯ СВЕТ"}, "sheet_name": "list_1"},
    {"id": "other", "title": "Other", "params": {"gate_role": "gate_in", "link_name": "кухня свет"}},
    {"id": "sink", "title": "sink", "sheet_name": "List_2", "inputs": ["in_1"]}],
  "links": [
    {"id": "1", "source_node_id": "src", "target_node_id": "me", "source_port": "out_1", "target_port": "in_1"},
    {"id": "2", "source_node_id": "src", "target_node_id": "me", "source_port": "out_2", "target_port": "in_2", "commented": true},
    {"id": "3", "source_node_id": "src", "target_node_id": "me", "source_port": "out_1", "target_port": "in_1"},
    {"id": "4", "source_node_id": "me", "target_node_id": "go", "source_port": "out_1", "target_port": "in_1"},
    {"id": "5", "source_node_id": "me", "target_node_id": "sink", "source_port": "out_1", "target_port": "in_1"},
    {"id": "6", "source_node_id": "me", "target_node_id": "ghost", "source_port": "out_1", "target_port": "in_1"},
    {"id": "7", "source_node_id": "me", "target_node_id": "me", "source_port": "out_1", "target_port": "in_2"}]})";

}  // namespace

TEST(LinkedBlocks, WiresAndChannelsMergedAndSorted) {
    const Project project = Project::from_dict(Json::parse(PROJECT));
    const LinkedBlocksSnapshot gate_in = linked_blocks_for_node(project, "me", label);
    // Case is ignored in the order: A-out, b-out, Me, sink, where byte order would put Me before
    // b-out. The go block is reached by link 4 and by channel, and gets one entry with two tool
    // tip lines. Neither ghost nor other, a gate_in like me, is listed. The channel keeps me's own
    // spelling, trimmed outside but with its double inner space.
    EXPECT_EQ(describe(gate_in.downstream, Language::RU),
              (std::vector<std::string>{
                  "go2 | A-out · Custom · list_1 · канал «Кухня  Свет» | Канал Gate: «Кухня  Свет»",
                  "go | b-out · Gate_OUT · List_1 · канал «Кухня  Свет» | Провод: out_1→in_1\n"
                  "Канал Gate: «Кухня  Свет»",
                  "me | Me · Custom · List_1 | Провод: out_1→in_2",
                  "sink | sink · Custom · List_2 | Провод: out_1→in_1",
              }));
    // Links 1 to 3 fold into one entry: the commented link still counts and the repeated
    // out_1→in_1 appears once. The self-link 7 shows downstream but not here.
    EXPECT_EQ(describe(gate_in.upstream, Language::EN),
              (std::vector<std::string>{
                  "src | Датчик · TCP_Client · List_2 | Wire: out_1→in_1, out_2→in_2",
              }));
    // Index 1 is go in the sorted list above. The language enters at formatting, so one snapshot
    // serves both.
    EXPECT_EQ(describe({gate_in.downstream[1]}, Language::EN),
              (std::vector<std::string>{"go | b-out · Gate_OUT · List_1 · channel «Кухня  Свет» | "
                                        "Wire: out_1→in_1\nGate channel: «Кухня  Свет»"}));

    // A Gate_OUT lists the Gate_IN blocks of its channel upstream, with its own channel name.
    const LinkedBlocksSnapshot gate_out = linked_blocks_for_node(project, "go2", label);
    EXPECT_TRUE(gate_out.downstream.empty());
    EXPECT_EQ(describe(gate_out.upstream, Language::RU),
              (std::vector<std::string>{
                  "me | Me · Custom · List_1 · канал «КУХНЯ СВЕТ» | Канал Gate: «КУХНЯ СВЕТ»",
                  "other | Other · Custom · List_1 · канал «КУХНЯ СВЕТ» | Канал Gate: «КУХНЯ СВЕТ»",
              }));
}

TEST(LinkedBlocks, UniversalGatesAndLonelyBlocks) {
    const Project project = Project::from_dict(Json::parse(R"({"nodes": [
        {"id": "u1", "title": "U1", "params": {"gate_role": "gate", "link_name": "bus"}},
        {"id": "u2", "title": "U2", "params": {"gate_role": "gate", "link_name": "BUS"}},
        {"id": "lone", "title": "Lone"}]})"));
    const LinkedBlocksSnapshot universal = linked_blocks_for_node(project, "u1", label);
    // For the plain "gate" role the partner goes downstream alone, and u1 does not list itself.
    // The text shows u1's "bus", not the "BUS" of u2.
    EXPECT_EQ(describe(universal.downstream, Language::EN),
              (std::vector<std::string>{
                  "u2 | U2 · Custom · List_1 · channel «bus» | Gate channel: «bus»"}));
    EXPECT_TRUE(universal.upstream.empty());
    // "lone" exists without links or a gate role, while "missing" is no node at all; an unknown id
    // gives an empty snapshot, not an exception.
    for (const char* id : {"lone", "missing"}) {
        const LinkedBlocksSnapshot none = linked_blocks_for_node(project, id, label);
        EXPECT_TRUE(none.downstream.empty() && none.upstream.empty()) << id;
    }
    LinkedBlockEntry bare;
    bare.title = "T";
    bare.library_name = "L";
    bare.sheet_name = "S";
    bare.gate_channel = "c";  // a channel without the kind is not shown
    EXPECT_EQ(format_linked_block_line(bare), "T · L · S");
    EXPECT_EQ(format_linked_block_tooltip(bare), "");
}

TEST(LinkedBlocks, LibraryNameIsTheCanvasSourceLabel) {
    test_support::MemoryModuleStore store;
    store.put("Pump", Json::parse(R"({"nodes": []})"));
    // The module's title differs from its module_name, so an expected "Pump" cannot have come from
    // the title.
    const Project project = Project::from_dict(Json::parse(R"({"nodes": [
        {"id": "m", "title": "Насос", "block_type": "module", "params": {"module_name": "Pump"}, "outputs": ["out_1"]},
        {"id": "b", "title": "Блок без библиотеки", "inputs": ["in_1"]}],
      "links": [{"id": "1", "source_node_id": "m", "target_node_id": "b", "source_port": "out_1", "target_port": "in_1"}]})"));
    // An empty list makes at(0) throw, so a lost link fails the test instead of reading past the
    // end.
    EXPECT_EQ(linked_blocks_for_node(project, "b", store).upstream.at(0).library_name, "Pump");
    EXPECT_EQ(linked_blocks_for_node(project, "m", store).downstream.at(0).library_name, "Custom");
}
