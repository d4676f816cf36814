// Validation messages and report texts over a table of projects, and very long graphs.
#include <gtest/gtest.h>

#include <fstream>

#include "blocks/module_expand.hpp"
#include "blocks/validation.hpp"
#include "memory_module_store.hpp"

using namespace orvs;

namespace {

// The table holds the modules for the store, the names of unreadable modules and the cases, so a
// case can be added without touching this code.
Json load_table() {
    std::ifstream in(std::string(ORVS_FIXTURES_DIR) + "/validation_cases.json");
    return Json::parse(in);
}

// Collects the messages in the order they were reported, so the comparison with the table also
// fixes their order. An issue with the wrong severity is recorded as a failure, but the collecting
// goes on.
std::vector<std::string> messages(const std::vector<ValidationIssue>& issues,
                                  const std::string& severity) {
    std::vector<std::string> texts;
    for (const ValidationIssue& issue : issues) {
        EXPECT_EQ(issue.severity, severity) << issue.message;
        texts.push_back(issue.message);
    }
    return texts;
}

}  // namespace

TEST(Validation, MessagesAndReportsOverTheTable) {
    const Json table = load_table();
    // One store serves all cases, so a module added for one case is visible to the others too.
    test_support::MemoryModuleStore store;
    for (const auto& [name, module] : table["modules"].items()) store.put(name, module);
    for (const Json& name : table["unreadable"]) store.put_unreadable(name.get<std::string>());

    // With an empty table the loop would check nothing and the test would still pass.
    ASSERT_FALSE(table["cases"].empty());
    for (const Json& c : table["cases"]) {
        SCOPED_TRACE(c["name"].get<std::string>());
        const Project project = Project::from_dict(c["project"]);
        // Picks the route: "validate_project" checks the project as written, "run" expands its
        // modules first, and "deploy" has its own entry point. An unknown name ends the whole
        // test.
        const std::string fn = c["fn"];
        ValidationResult result;
        if (fn == "validate_project")
            result = validate_project(project, store);
        else if (fn == "run")
            result = validate_project(expand_project_modules(project, store), store);
        else if (fn == "deploy")
            result = validate_project_for_deploy(project, store);
        else
            FAIL() << "unknown fn " << fn;
        EXPECT_EQ(messages(result.errors, "error"), c["errors"].get<std::vector<std::string>>());
        EXPECT_EQ(messages(result.warnings, "warning"),
                  c["warnings"].get<std::vector<std::string>>());
        // Warnings have no say here: a project is valid exactly when its list of errors is empty.
        EXPECT_EQ(result.is_valid(), c["errors"].empty());
        // The reports are optional in the table; a case without them checks the messages only.
        if (c.contains("report")) {
            EXPECT_EQ(format_validation_report(result), c["report"].get<std::string>());
        }
        if (c.contains("report_en")) {
            EXPECT_EQ(format_validation_report(result, Language::EN),
                      c["report_en"].get<std::string>());
        }
    }
}

TEST(Validation, ReportWithWarningsOnly) {
    ValidationResult result;
    result.warnings = {{"warning", "w1"}, {"warning", "w2"}};
    // The report has no part for errors when there are none, and no line break at its end.
    EXPECT_EQ(format_validation_report(result), "Предупреждения:\n- w1\n- w2");
    EXPECT_TRUE(result.is_valid());
}

// Chains and loops far longer than any call stack: every walk must use an explicit stack, and
// the time must stay near linear.
TEST(Validation, HundredThousandBlockChainWithModules) {
    constexpr int COUNT = 100000;
    test_support::MemoryModuleStore store;
    store.put("Relay", Json::parse(R"({"nodes": [
        {"id": "in", "params": {"module_role": "module_inputs"}, "inputs": ["enable", "in_1"], "outputs": ["", "out_1"]},
        {"id": "work", "title": "work", "params": {"delay": "#delay"}, "inputs": ["in_1"], "outputs": ["out_1"]},
        {"id": "out", "params": {"module_role": "module_outputs"}, "inputs": ["in_1"], "outputs": ["out_1"]}],
      "links": [
        {"id": "a", "source_node_id": "in", "target_node_id": "work", "source_port": "out_1", "target_port": "in_1"},
        {"id": "b", "source_node_id": "work", "target_node_id": "out", "source_port": "out_1", "target_port": "in_1"}]})"));
    Project project;
    int instances = 0;
    for (int i = 0; i < COUNT; ++i) {
        Node node;
        node.id = "n" + std::to_string(i);
        node.title = "B" + std::to_string(i);
        node.inputs = {"enable", "in_1"};
        node.outputs = {"", "out_1"};
        // The first block starts the chain as "init", and the chain is expected to give no
        // warnings. Its type is changed further down for the loop.
        if (i == 0) node.block_type = "init";
        // Holds for 500, 1500 and so on up to 99500, which makes 100 module blocks spread along
        // the chain.
        if (i % 1000 == 500) {
            node.block_type = "module";
            node.params = {{"module_name", "Relay"}, {"delay", i}};
            ++instances;
        }
        project.nodes.push_back(std::move(node));
        if (i > 0)
            project.links.push_back({"l" + std::to_string(i), "n" + std::to_string(i - 1),
                                     "n" + std::to_string(i), "out_1", "in_1", false});
    }
    const Project expanded = expand_project_modules(project, store);
    // Each module block gives way to its three inner nodes, a gain of two: 100000 + 200 = 100200
    // nodes. The two inner links are added in the same way: 99999 + 200 = 100199 links.
    EXPECT_EQ(expanded.nodes.size(), std::size_t(COUNT + 2 * instances));
    EXPECT_EQ(expanded.links.size(), std::size_t(COUNT - 1 + 2 * instances));
    const ValidationResult chain = validate_project(expanded, store);
    EXPECT_TRUE(chain.errors.empty());
    EXPECT_TRUE(chain.warnings.empty()) << format_validation_report(chain);
    // Deployment gets the project with its modules not yet expanded.
    EXPECT_TRUE(validate_project_for_deploy(project, store).is_valid());

    // Close the chain into one loop of all blocks: the search must walk it to the end.
    project.nodes[0].block_type = "logic";
    project.links.push_back(
        {"back", "n" + std::to_string(COUNT - 1), "n0", "out_1", "in_1", false});
    const ValidationResult loop = validate_project(expand_project_modules(project, store), store);
    // The failure text is cut to 400 characters, because the feedback message names every block of
    // the loop.
    ASSERT_EQ(loop.warnings.size(), 2u) << format_validation_report(loop).substr(0, 400);
    const std::string& feedback = loop.warnings[1].message;
    // Searching backwards from position 0 can match only at the start, so this is a test for the
    // prefix.
    EXPECT_EQ(feedback.rfind("Обратная связь (выход → … → вход): B0 -> B1 -> ", 0), 0u);
    std::size_t arrows = 0;
    for (std::size_t at = feedback.find(" -> "); at != std::string::npos;
         at = feedback.find(" -> ", at + 1))
        ++arrows;
    // A path that names each of the 100200 blocks once has 100199 arrows; one more means that it
    // returns to its first block and that none was left out.
    EXPECT_EQ(arrows, std::size_t(COUNT + 2 * instances));
}
