// Parameter references, module_params rows, save checks, facade and instance shells.
#include <gtest/gtest.h>

#include "blocks/module_facade.hpp"
#include "blocks/module_params.hpp"
#include "memory_module_store.hpp"

using namespace orvs;

namespace {

Node node(const char* json) { return Node::from_dict(Json::parse(json)); }
Project project(const char* json) { return Project::from_dict(Json::parse(json)); }

}  // namespace

// A row of the params block turns into an exported name with a default value; nullopt means that
// the row exports nothing.
TEST(ModuleParamRows, ExportedNameAndDefault) {
    struct Case {
        const char* key;
        Json value;
        std::optional<std::pair<std::string, Json>> expect;
    };
    // A hash in the key decides the name; otherwise a reference in the value does, so "address"
    // with "#ip" exports ip. A reference is never taken as a default, which becomes "" instead. A
    // lone "#" is not a reference: as a value it is an ordinary default, and as a key it leaves no
    // name, so the row is skipped. Blanks are trimmed on both sides of the hash.
    const std::vector<Case> cases = {
        {"#ip", 10, std::make_pair("ip", Json(10))},
        {"address", "#ip", std::make_pair("ip", Json(""))},
        {"#ip", "#other", std::make_pair("ip", Json(""))},
        {"port", 502, std::make_pair("port", Json(502))},
        {"  # ip  ", "x", std::make_pair("ip", Json("x"))},
        {"   ", 1, std::nullopt},
        {"#", 1, std::nullopt},
        {"name", "#", std::make_pair("name", Json("#"))},
        {"cfg", Json::object({{"a", 1}}), std::make_pair("cfg", Json::object({{"a", 1}}))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(parse_module_params_row(c.key, c.value), c.expect);
    }
}

// A reference is a text that, once trimmed, is a hash followed by a name. A hash inside a text
// does not count, and an array is not searched for references.
TEST(ModuleParamReferences, OnlyWholeTextValuesAreReferences) {
    const std::vector<std::pair<Json, bool>> cases = {
        {"#ip", true},   {"  #ip ", true}, {"#", false},    {" # ", false},
        {"x#ip", false}, {7, false},       {Json(), false}, {Json::array({"#ip"}), false},
    };
    for (const auto& [value, expect] : cases) {
        SCOPED_TRACE(value.dump());
        EXPECT_EQ(is_module_param_reference(value), expect);
    }
    // Drops the hash and the blanks around the name; a name without a hash passes unchanged.
    EXPECT_EQ(normalize_ref_name(" # ip "), "ip");
    EXPECT_EQ(normalize_ref_name("ip"), "ip");
}

// The value set on the instance replaces the whole reference and keeps its JSON type, so "#ip" can
// turn into the number 7 or into true.
TEST(ModuleParamResolution, InstanceValuesReplaceReferences) {
    struct Case {
        const char* name;
        Json inner_value;
        Json instance_params;
        Json expect;
    };
    // Without a matching key the reference text stays, which lets a later check report it.
    // "#_module_inner_project" and "#module_name" stay even though the instance has those keys, so
    // bookkeeping entries cannot leak into a block. The bare "#" must not match the empty key.
    const std::vector<Case> cases = {
        {"plain key", "#ip", {{"ip", "10.0.0.5"}}, "10.0.0.5"},
        {"hash key, any type", "#ip", {{"#ip", 7}}, 7},
        {"blanks in reference", " # ip ", {{"ip", true}}, true},
        {"missing stays", "#ip", {{"port", 1}}, "#ip"},
        {"hidden keys never resolve",
         "#_module_inner_project",
         {{"_module_inner_project", {{"nodes", Json::array()}}}},
         "#_module_inner_project"},
        {"module_name never resolves", "#module_name", {{"module_name", "Pump"}}, "#module_name"},
        {"no reference untouched", "x#ip", {{"ip", 1}}, "x#ip"},
        {"bare hash untouched", "#", {{"", 1}}, "#"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Node inner = node(R"({"id": "n", "title": "T", "params": {}})");
        inner.params["p"] = c.inner_value;
        // A second, plain parameter shows that resolving one value leaves its neighbours alone.
        inner.params["other"] = 5;
        const std::vector<Node> resolved =
            apply_instance_params_to_nodes({inner}, c.instance_params);
        ASSERT_EQ(resolved.size(), 1u);
        EXPECT_EQ(resolved[0].params["p"], c.expect);
        EXPECT_EQ(resolved[0].params["other"], 5);
        EXPECT_EQ(inner.params["p"], c.inner_value);  // the original is a separate copy
    }
}

// Meant to run after resolving: a reference still present by then has no value on the instance.
// Plain values such as 1 and "x#y" produce no message.
TEST(ModuleParamResolution, UnresolvedMessagesQuoteKeyAndValue) {
    const std::vector<Node> nodes = {
        node(R"({"id": "a", "title": "Насос", "params": {"ip": "#ip", "port": 1, "n": "x#y"}})"),
        node(R"({"id": "b", "title": "B", "params": {"it's": "#a'b", "tab": "#t\tx"}})"),
    };
    const std::vector<BilingualText> messages = unresolved_param_refs_after_resolve(nodes);
    std::vector<std::string> russian;
    for (const BilingualText& message : messages) russian.push_back(message.ru);
    // Keys and values are put in single quotes, or in double quotes when they contain a single
    // quote themselves, as in "it's". The JSON parser turns \t in the input into a real tab, and
    // the message shows it again as a backslash and a t.
    EXPECT_EQ(russian, (std::vector<std::string>{
                           "«Насос».params['ip'] = '#ip' (значение не задано на модуле)",
                           "«B».params[\"it's\"] = \"#a'b\" (значение не задано на модуле)",
                           "«B».params['tab'] = '#t\\tx' (значение не задано на модуле)",
                       }));
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0].en, "«Насос».params['ip'] = '#ip' (no value set on the module)");
}

// The complete list is compared, so both the order and the absence of further messages count; an
// empty list means no objection to saving.
TEST(ModuleSaveChecks, MessagesInOrder) {
    struct Case {
        const char* name;
        const char* project;
        std::vector<std::string> expect;
    };
    // Messages come in a fixed order: inputs block, outputs block, params block, then references.
    // Block "o" has no module_role and is recognised by its library_source_id, in upper case. With
    // two params blocks the declarations of both count: #ip comes from p1 and #port from p2, so
    // only #mask is reported. With no params block there is one message for all names, sorted and
    // without repeats: #b, #a, #b gives (#a, #b). The "#zz" on the outputs block is not among
    // them.
    const std::vector<Case> cases = {
        {"complete module",
         R"({"nodes": [{"id": "i", "params": {"module_role": "module_inputs"}},
                       {"id": "o", "library_source_id": "MODULE_OUTPUTS"},
                       {"id": "p", "params": {"module_role": "module_params", "#ip": 1}},
                       {"id": "b", "title": "B", "params": {"host": "#ip"}}]})",
         {}},
        {"empty project",
         R"({"nodes": []})",
         {"В проекте должен быть ровно один блок module_inputs.",
          "В проекте должен быть ровно один блок module_outputs."}},
        {"duplicates and undeclared reference",
         R"({"nodes": [{"id": "i1", "params": {"module_role": "module_inputs"}},
                       {"id": "i2", "params": {"module_role": "module_inputs"}},
                       {"id": "o1", "params": {"module_role": "module_outputs"}},
                       {"id": "o2", "params": {"module_role": "module_outputs"}},
                       {"id": "o3", "params": {"module_role": "module_outputs"}},
                       {"id": "p1", "params": {"module_role": "module_params", "a": "#ip"}},
                       {"id": "p2", "params": {"module_role": "module_params", "port": 1}},
                       {"id": "b", "title": "Клапан", "params": {"x": "#ip", "y": "#mask", "z": "#port"}}]})",
         {"В проекте несколько блоков module_inputs (2); нужен один.",
          "В проекте несколько блоков module_outputs (3); нужен один.",
          "В проекте несколько блоков module_params (2); допустим один или ни одного.",
          "Блок «Клапан», параметр «y»: ссылка #mask не объявлена в module_params."}},
        {"references without module_params",
         R"({"nodes": [{"id": "i", "params": {"module_role": "module_inputs"}},
                       {"id": "o", "params": {"module_role": "module_outputs", "q": "#zz"}},
                       {"id": "b", "params": {"x": "#b", "y": "#a"}},
                       {"id": "c", "params": {"x": "#b"}}]})",
         {"В проекте используются ссылки #параметров (#a, #b), но нет блока module_params."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(validate_project_for_module_save(project(c.project)), c.expect);
    }
}

// The facade is the outside view of a module: its ports with label and type, and its parameters
// with defaults.
TEST(ModuleFacade, BuiltFromTheBoundaryBlocks) {
    const Project module = project(R"({"nodes": [
        {"id": "old_in", "params": {"module_role": "module_inputs"}, "inputs": ["in_9"]},
        {"id": "in", "params": {"module_role": "module_inputs"},
         "inputs": ["enable", "in_1", "in_2", "cfg"],
         "alias_inputs": {"in_1": "Уровень"}, "input_types": {"enable": "Int", "in_2": ""}},
        {"id": "out", "params": {"module_role": "module_outputs"}, "outputs": ["", "out_1", " "],
         "alias_outputs": {"out_1": "Q"}, "output_types": {"out_1": "Bool"}},
        {"id": "par", "params": {"module_role": "module_params", "#ip": "10.0.0.1",
                                 "address": "#mask", "port": 502, "#ip ": "10.0.0.2", " ": 3}}]})");
    const Json expect = Json::parse(R"({
        "inputs": [{"port": "enable", "label": "", "type": "Int"},
                   {"port": "in_1", "label": "Уровень", "type": "Any"},
                   {"port": "in_2", "label": "", "type": "Any"}],
        "outputs": [{"port": "out_1", "label": "Q", "type": "Bool"}],
        "params": {"ip": "10.0.0.2", "mask": "", "port": 502}})");
    EXPECT_EQ(build_module_facade(module).dump(), expect.dump());

    const Project no_outputs =
        project(R"({"nodes": [{"id": "in", "params": {"module_role": "module_inputs"}}]})");
    // One missing boundary block is enough for the error, whose text names both. If nothing is
    // thrown, FAIL ends the test; an exception of another type is not caught here and fails the
    // test through gtest.
    try {
        build_module_facade(no_outputs);
        FAIL() << "expected an error";
    } catch (const ModuleFacadeError& error) {
        EXPECT_STREQ(error.what(),
                     "Не найдены обязательные граничные блоки module_inputs / module_outputs.");
    }
}

// Covers a shell built from a facade passed in directly and one built from the facade kept in the
// store.
TEST(ModuleInstance, ShellFromFacade) {
    // Entries that are not maps, or have no port name after trimming, are skipped, which leaves
    // enable and in_1 as inputs. The stale module_name must be replaced by the name passed to the
    // call.
    const Json facade = Json::parse(R"({
        "inputs": [{"port": "enable", "type": "Int"}, {"port": " in_1 ", "label": "A"}, 5,
                   {"port": "  "}, {"label": "no port"}],
        "outputs": [{"port": "out_1", "label": "Q", "type": ""}, "x"],
        "params": {"ip": "", "module_name": "stale"}})");
    const Node shell =
        module_instance_node_from_facade(" Pump ", facade, "Pump_1", 10, 20, "List_2", "M1");
    // An empty port leads the outputs so that they line up with enable on the input side. It
    // counts as a real key: the alias, log and type maps hold an entry for it too. Labels default
    // to "", log flags to false and types to "Any".
    const Json expect = Json::parse(R"({
        "id": "M1", "block_type": "module", "title": "Pump_1", "x": 10.0, "y": 20.0,
        "params": {"ip": "", "module_name": "Pump"},
        "inputs": ["enable", "in_1"], "outputs": ["", "out_1"],
        "alias_inputs": {"enable": "", "in_1": "A"}, "alias_outputs": {"": "", "out_1": "Q"},
        "log_inputs": {"enable": false, "in_1": false}, "log_outputs": {"": false, "out_1": false},
        "input_types": {"enable": "Int", "in_1": "Any"}, "output_types": {"": "Any", "out_1": "Any"},
        "store_in_db": [], "code": "", "locked": false, "commented": false,
        "library_source_id": "Pump", "sheet_name": "List_2"})");
    EXPECT_EQ(shell.to_dict().dump(), expect.dump());

    // A facade that is not a map counts as empty, so only module_name is left in the params. With
    // no id passed, one of 36 characters is generated.
    const Node without_id =
        module_instance_node_from_facade("Pump", Json::array(), "P", 0, 0, "List_1");
    EXPECT_EQ(without_id.id.size(), 36u);
    EXPECT_TRUE(without_id.inputs.empty());
    EXPECT_TRUE(without_id.outputs.empty());  // no enable, so no spacer row
    EXPECT_EQ(without_id.params.dump(), R"({"module_name":"Pump"})");

    test_support::MemoryModuleStore store;
    store.put("Pump", Json::parse(R"({"nodes": []})"), facade);
    // A module that the store does not have gives no node at all, not an empty shell.
    EXPECT_FALSE(build_module_instance_node("Valve", "V", 0, 0, "List_1", store).has_value());
    auto built = build_module_instance_node("Pump", "Pump_2", 1, 2, "List_1", store);
    ASSERT_TRUE(built.has_value());
    EXPECT_EQ(built->inputs, shell.inputs);
    // The blank spacer row is not a port that a link can use, so it maps to nullopt.
    EXPECT_EQ(module_shell_output_port_for_link(" "), std::nullopt);
    EXPECT_EQ(module_shell_output_port_for_link("out_1"), "out_1");
}

// A refresh takes ports and parameter names from the new facade but keeps the identity and the
// settings of the instance. The store stays empty here; the facade passed in is enough.
TEST(ModuleInstance, RefreshFromNewFacade) {
    test_support::MemoryModuleStore store;
    const Node instance = node(R"({
        "id": "M", "block_type": "module", "title": "Насос 1", "x": 5, "y": 6, "sheet_name": "S",
        "params": {"module_name": "Pump", "ip": "10.1.1.1", "dropped": 1,
                   "_module_inner_project": {"nodes": []}, "_private": 2},
        "inputs": ["enable", "in_1"], "outputs": ["", "out_1"],
        "log_inputs": {"in_1": true}, "log_outputs": {"out_1": true},
        "store_in_db": ["in_1"], "locked": true, "commented": true, "code": "x = 1"})");
    const Json facade = Json::parse(R"({
        "inputs": [{"port": "enable", "type": "Int"}, {"port": "in_1"}, {"port": "in_2"}],
        "outputs": [{"port": "out_1"}, {"port": "out_2", "label": "Авария"}],
        "params": {"ip": "0.0.0.0", "port": 502}})");
    const Node refreshed = apply_facade_to_module_instance(instance, facade, store);
    EXPECT_EQ(refreshed.id, "M");
    EXPECT_EQ(refreshed.title, "Насос 1");
    EXPECT_EQ(refreshed.sheet_name, "S");
    EXPECT_EQ(refreshed.params.dump(), R"({"ip":"10.1.1.1","port":502,"module_name":"Pump"})");
    EXPECT_EQ(refreshed.inputs, (std::vector<std::string>{"enable", "in_1", "in_2"}));
    EXPECT_EQ(refreshed.outputs, (std::vector<std::string>{"", "out_1", "out_2"}));
    // Log flags start again at false, even for in_1 and out_1, which were true and still exist.
    EXPECT_EQ(refreshed.log_inputs.dump(), R"({"enable":false,"in_1":false,"in_2":false})");
    EXPECT_EQ(refreshed.log_outputs.dump(), R"({"":false,"out_1":false,"out_2":false})");
    EXPECT_TRUE(refreshed.locked);
    EXPECT_TRUE(refreshed.commented);
    // Unlike the log flags, the store_in_db list survives the refresh, as do locked and commented;
    // the code does not and ends up empty.
    EXPECT_EQ(refreshed.store_in_db, (std::vector<std::string>{"in_1"}));
    EXPECT_EQ(refreshed.code, "");

    // Without a module name (and nothing in the store) the node comes back unchanged.
    const Node plain = node(R"({"id": "L", "block_type": "logic", "params": {"x": 1}})");
    EXPECT_EQ(apply_facade_to_module_instance(plain, facade, store).to_dict(), plain.to_dict());
}
