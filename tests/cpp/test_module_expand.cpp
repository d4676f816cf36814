// Expansion of module instances into a flat graph, and the errors of instances that cannot expand.
#include <gtest/gtest.h>

#include "blocks/module_expand.hpp"
#include "memory_module_store.hpp"

using namespace orvs;

namespace {

Project project(const char* json) { return Project::from_dict(Json::parse(json)); }

// Block a takes the module's inputs, c gives its outputs, p declares parameters and b does the
// work. The odd details are there to be checked after expansion: b lists no enable, its "#" is no
// reference, l2 is commented and l3 points at a node that does not exist.
const char* const PUMP = R"({"nodes": [
    {"id": "a", "title": "Вход", "params": {"module_role": "module_inputs"},
     "inputs": ["enable", "in_1", "in_2"], "outputs": ["", "out_1", "out_2"]},
    {"id": "b", "title": "Работа", "params": {"host": "#ip", "port": "#port", "fixed": "#"},
     "inputs": ["in_1"], "outputs": ["out_1"], "code": "ctx.out_1 = 1"},
    {"id": "c", "title": "Выход", "params": {"module_role": "module_outputs"},
     "inputs": ["enable", "in_1"], "outputs": ["out_1"]},
    {"id": "p", "title": "Параметры", "params": {"module_role": "module_params", "#ip": "", "port": 502}}],
  "links": [
    {"id": "l1", "source_node_id": "a", "target_node_id": "b", "source_port": "out_1", "target_port": "in_1"},
    {"id": "l2", "source_node_id": "b", "target_node_id": "c", "source_port": "out_1", "target_port": "in_1", "commented": true},
    {"id": "l3", "source_node_id": "b", "target_node_id": "gone", "source_port": "out_1", "target_port": "in_1"}]})";

// Keeps the order of the project, so comparisons check the placement of nodes and not just their
// presence.
std::vector<std::string> node_ids(const Project& p) {
    std::vector<std::string> ids;
    for (const Node& n : p.nodes) ids.push_back(n.id);
    return ids;
}

// Writes a link as "id: node.port -> node.port", with " #" at the end when it is commented, so one
// string comparison covers the ends, the ports and the flag.
std::vector<std::string> link_lines(const Project& p) {
    std::vector<std::string> lines;
    for (const Link& l : p.links)
        lines.push_back(l.id + ": " + l.source_node_id + "." + l.source_port + " -> " +
                        l.target_node_id + "." + l.target_port + (l.commented ? " #" : ""));
    return lines;
}

// Throws on an unknown id, so the test fails with the id in the message instead of dereferencing
// null. The reference comes from a lookup in p, so p must outlive its use; do not pass a
// temporary.
const Node& node_by_id(const Project& p, const std::string& id) {
    const Node* n = p.find_node(id);
    if (!n) throw std::runtime_error("no node " + id);
    return *n;
}

}  // namespace

// The two instances are recognised in different ways: M1 by block_type with module_name, M2 by
// library_source_id alone. They also write the parameter differently, "ip" and "#ip", and both
// forms must resolve.
TEST(ModuleExpansion, TwoInstancesOfOneModule) {
    test_support::MemoryModuleStore store;
    store.put("Pump", Json::parse(PUMP));
    // Wires w4 and w5 use ports that their instance does not list (cfg on M1, out_2 on M2) and
    // must disappear. w6 loops from M1 back to M1 through listed ports and must survive. The
    // runtime map in meta is stale on purpose.
    const Project outer =
        project(R"({"version": "1.0", "name": "Станция", "meta": {"sheet_names": ["List_1"],
        "_module_runtime_map": {"inputs": {"old": "old::a"}}},
      "nodes": [
        {"id": "X", "block_type": "init", "title": "Старт", "outputs": ["out_1"]},
        {"id": "M1", "block_type": "module", "title": "Насос 1", "params": {"module_name": "Pump", "ip": "10.0.0.1", "port": 1},
         "inputs": ["enable", "in_1", "in_2"], "outputs": ["", "out_1", "out_2"]},
        {"id": "Y", "title": "Приёмник", "inputs": ["in_1"]},
        {"id": "M2", "library_source_id": "Pump", "title": "Насос 2", "params": {"#ip": "10.0.0.2"},
         "inputs": ["enable", "in_1"], "outputs": ["", "out_1"]}],
      "links": [
        {"id": "w1", "source_node_id": "X", "target_node_id": "M1", "source_port": "out_1", "target_port": "in_1"},
        {"id": "w2", "source_node_id": "M1", "target_node_id": "M2", "source_port": "out_1", "target_port": "in_1", "commented": true},
        {"id": "w3", "source_node_id": "M2", "target_node_id": "Y", "source_port": "out_1", "target_port": "in_1"},
        {"id": "w4", "source_node_id": "X", "target_node_id": "M1", "source_port": "out_1", "target_port": "cfg"},
        {"id": "w5", "source_node_id": "M2", "target_node_id": "M2", "source_port": "out_2", "target_port": "in_1"},
        {"id": "w6", "source_node_id": "M1", "target_node_id": "M1", "source_port": "out_2", "target_port": "in_2"},
        {"id": "w7", "source_node_id": "X", "target_node_id": "Y", "source_port": "out_1", "target_port": "in_1"}]})");
    // Taken before the expansion, so the comparison at the end shows that the stored module was
    // not altered.
    const Json stored_before = store.load_module_project("Pump")->to_dict();

    const Project flat = expand_project_modules(outer, store);
    EXPECT_EQ(flat.version, "1.0");
    EXPECT_EQ(flat.name, "Станция");
    // Ordinary outer nodes come first in their own order, then the blocks of M1, then those of M2;
    // Y therefore moves ahead of M1. The instance id and "::" in front of a block id keep the two
    // copies of the module apart.
    EXPECT_EQ(node_ids(flat),
              (std::vector<std::string>{"X", "Y", "M1::a", "M1::b", "M1::c", "M1::p", "M2::a",
                                        "M2::b", "M2::c", "M2::p"}));
    // Inner links come first, instance by instance, without the dangling l3. Outer wires follow
    // under their own ids: an end at an instance input moves to its block a, an end at an output
    // to its block c. So w2, from M1 to M2, becomes M1::c.out_1 -> M2::a.in_1 and stays commented.
    // w6 is kept although c does not list out_2, because M1 does.
    EXPECT_EQ(link_lines(flat), (std::vector<std::string>{
                                    "M1::l1: M1::a.out_1 -> M1::b.in_1",
                                    "M1::l2: M1::b.out_1 -> M1::c.in_1 #",
                                    "M2::l1: M2::a.out_1 -> M2::b.in_1",
                                    "M2::l2: M2::b.out_1 -> M2::c.in_1 #",
                                    "w1: X.out_1 -> M1::a.in_1",
                                    "w2: M1::c.out_1 -> M2::a.in_1 #",
                                    "w3: M2::c.out_1 -> Y.in_1",
                                    "w6: M1::c.out_2 -> M1::a.in_2",
                                    "w7: X.out_1 -> Y.in_1",
                                }));
    // The map is rebuilt, not merged: the "old" entry is gone, and each instance id now points to
    // its inputs block and its outputs block.
    EXPECT_EQ(
        flat.meta.dump(),
        R"({"sheet_names":["List_1"],"_module_runtime_map":{"inputs":{"M1":"M1::a","M2":"M2::a"},)"
        R"("outputs":{"M1":"M1::c","M2":"M2::c"}}})");

    // Each instance resolves its own parameters; everything else of the block is kept.
    const Node& b1 = node_by_id(flat, "M1::b");
    const Node& b2 = node_by_id(flat, "M2::b");
    // M1 sets port to 1, so "#port" becomes the number 1. M2 sets no port, so the text "#port"
    // stays: the 502 in block p is not filled in during expansion.
    EXPECT_EQ(b1.params.dump(), R"({"host":"10.0.0.1","port":1,"fixed":"#"})");
    EXPECT_EQ(b2.params.dump(), R"({"host":"10.0.0.2","port":"#port","fixed":"#"})");
    EXPECT_EQ(b1.title, "Работа");
    EXPECT_EQ(b1.code, "ctx.out_1 = 1");
    EXPECT_EQ(b1.inputs, (std::vector<std::string>{"enable", "in_1"}));  // enable ensured
    // The outputs block loses the enable it had in the module, while the inputs block below keeps
    // its own.
    EXPECT_EQ(node_by_id(flat, "M1::c").inputs, (std::vector<std::string>{"in_1"}));
    EXPECT_EQ(node_by_id(flat, "M1::a").inputs,
              (std::vector<std::string>{"enable", "in_1", "in_2"}));
    EXPECT_EQ(store.load_module_project("Pump")->to_dict(), stored_before);
    EXPECT_EQ(outer.nodes.size(), 4u);  // the input is left alone
}

// X feeds M through w1, M feeds Y through w2, and w3 goes past M. w3 must survive in every case,
// so the lists show what happens to the two wires that touch the instance.
TEST(ModuleExpansion, ProjectsThatExpandToLittleOrNothing) {
    test_support::MemoryModuleStore store;
    store.put("Pump", Json::parse(PUMP));
    // Has no inputs or outputs block, so its node is expanded but w1 and w2 have nothing to attach
    // to.
    store.put("Bare",
              Json::parse(R"({"nodes": [{"id": "b", "inputs": ["in_1"], "outputs": ["out_1"]}]})"));
    // Contains an instance of itself. Expansion goes one level deep, so the inner instance becomes
    // the shell M::n and there is no endless recursion.
    store.put("Outer", Json::parse(R"({"nodes": [
        {"id": "i", "params": {"module_role": "module_inputs"}, "inputs": ["enable", "in_1"], "outputs": ["", "out_1"]},
        {"id": "n", "block_type": "module", "params": {"module_name": "Outer"}, "inputs": ["enable", "in_1"]}],
      "links": [{"id": "k", "source_node_id": "i", "target_node_id": "n", "source_port": "out_1", "target_port": "in_1"}]})"));
    store.put_unreadable("Broken");
    struct Case {
        const char* name;
        const char* instance;  // params and ports of instance M
        std::vector<std::string> nodes;
        std::vector<std::string> links;
        const char* runtime_map;  // "" when the meta must not hold one
    };
    // A shell that cannot be expanded stays in the node list but loses its wires. An expanded
    // module loses just the wires for which it has no boundary block: Outer has no outputs block,
    // so w2 goes, and the override has no inputs block, so w1 goes. The runtime map lacks the same
    // sides.
    const std::vector<Case> cases = {
        {"module gone: shell stays, its wires go",
         R"({"module_name": "Gone"})",
         {"X", "Y", "M"},
         {"w3: X.out_1 -> Y.in_1"},
         ""},
        {"damaged module: shell stays",
         R"({"module_name": "Broken"})",
         {"X", "Y", "M"},
         {"w3: X.out_1 -> Y.in_1"},
         ""},
        {"no module name", R"({})", {"X", "Y", "M"}, {"w3: X.out_1 -> Y.in_1"}, ""},
        {"module without boundary blocks",
         R"({"module_name": "Bare"})",
         {"X", "Y", "M::b"},
         {"w3: X.out_1 -> Y.in_1"},
         ""},
        {"nested instance stays a shell",
         R"({"module_name": "Outer"})",
         {"X", "Y", "M::i", "M::n"},
         {"M::k: M::i.out_1 -> M::n.in_1", "w1: X.out_1 -> M::i.in_1", "w3: X.out_1 -> Y.in_1"},
         R"({"inputs":{"M":"M::i"},"outputs":{}})"},
        {"override wins over the store",
         R"({"module_name": "Gone", "_module_inner_project": {"nodes": [
              {"id": "o", "params": {"module_role": "module_outputs"}, "outputs": ["out_1"]}]}})",
         {"X", "Y", "M::o"},
         {"w2: M::o.out_1 -> Y.in_1", "w3: X.out_1 -> Y.in_1"},
         R"({"inputs":{},"outputs":{"M":"M::o"}})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Project outer = project(R"({"meta": {"k": 1}, "nodes": [
            {"id": "X", "block_type": "init", "outputs": ["out_1"]},
            {"id": "M", "block_type": "module", "inputs": ["enable", "in_1"], "outputs": ["", "out_1"]},
            {"id": "Y", "inputs": ["in_1"]}],
          "links": [
            {"id": "w1", "source_node_id": "X", "target_node_id": "M", "source_port": "out_1", "target_port": "in_1"},
            {"id": "w2", "source_node_id": "M", "target_node_id": "Y", "source_port": "out_1", "target_port": "in_1"},
            {"id": "w3", "source_node_id": "X", "target_node_id": "Y", "source_port": "out_1", "target_port": "in_1"}]})");
        // Only the params differ between cases; the ports of M are fixed in the project above. The
        // index relies on M being the second node there.
        outer.nodes[1].params = Json::parse(c.instance);
        const Project flat = expand_project_modules(outer, store);
        EXPECT_EQ(node_ids(flat), c.nodes);
        EXPECT_EQ(link_lines(flat), c.links);
        const std::string map = c.runtime_map;
        // Comparing the whole meta shows that no runtime map is added, not even an empty one, when
        // there is no boundary block to record.
        if (map.empty())
            EXPECT_EQ(flat.meta.dump(), R"({"k":1})");
        else
            EXPECT_EQ(flat.meta["_module_runtime_map"].dump(), map);
    }

    // Without instances the project comes back as it was, stale runtime map included.
    const Project plain = project(R"({"meta": {"_module_runtime_map": {"inputs": {"M": "M::a"}}},
        "nodes": [{"id": "a", "params": {"p": "#x"}}, {"id": "b", "params": {"module_name": "Nowhere"}}]})");
    // Node b has a module_name but is no instance, since neither its block_type nor a
    // library_source_id says so; the reference "#x" in a stays as well.
    EXPECT_EQ(expand_project_modules(plain, store).to_dict().dump(), plain.to_dict().dump());
    EXPECT_EQ(expand_project_modules(Project{}, store).to_dict().dump(),
              Project{}.to_dict().dump());
}

// Expansion leaves a failing instance as a shell without an error, so this separate check is what
// tells the user why.
TEST(ModuleExpansion, ErrorsOfInstancesThatCannotExpand) {
    test_support::MemoryModuleStore store;
    store.put("Pump", Json::parse(PUMP));
    store.put_unreadable("Broken");
    const Project outer = project(R"({"nodes": [
        {"id": "ok", "block_type": "module", "title": "Годный", "params": {"module_name": "Pump"}},
        {"id": "m1", "block_type": "module", "title": " Без имени "},
        {"id": "m2", "block_type": "module", "title": "", "params": {"module_name": " Gone "}},
        {"id": "m3", "block_type": "module", "title": " ", "params": {"module_name": "Broken"}},
        {"id": " m4 ", "block_type": "module", "title": ""},
        {"id": "m5", "block_type": "module", "title": "С копией", "params": {"module_name": "Gone",
         "_module_inner_project": {"nodes": []}}},
        {"id": "x", "block_type": "logic", "title": "Не модуль", "params": {"module_name": "Gone"}}]})");
    // Messages follow node order, and "ok" and "x" add none. The label is the trimmed title, then
    // the trimmed module name, then the trimmed id: m1 shows "Без имени", m2 shows "Gone", and m4,
    // with neither title nor name, shows "m4". m5 is reported although it carries an override, one
    // with an empty node list.
    const std::vector<BilingualText> errors = module_instance_expand_errors(outer, store);
    std::vector<std::string> russian;
    for (const BilingualText& error : errors) russian.push_back(error.ru);
    EXPECT_EQ(russian, (std::vector<std::string>{
                           "Модуль «Без имени»: не задано имя (module_name).",
                           "Модуль «Gone»: файл «Gone.morv» не найден в Custom.",
                           "Модуль «Broken»: не удалось прочитать «Broken.morv».",
                           "Модуль «m4»: не задано имя (module_name).",
                           "Модуль «С копией»: файл «Gone.morv» не найден в Custom.",
                       }));
    // Guards the index below: a shorter list ends the test instead of being read past its end.
    ASSERT_EQ(errors.size(), 5u);
    EXPECT_EQ(errors[1].en, "Module «Gone»: file «Gone.morv» not found in Custom.");
}
