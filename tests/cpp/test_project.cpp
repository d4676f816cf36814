// Reading project text: what the shared tables cannot express (raw text, hostile input) and the
// guarantees of the C++ records themselves.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "models/json_reader.hpp"
#include "models/json_writer.hpp"
#include "models/project.hpp"

using namespace orvs;

// The comparison at the end is byte for byte, so the text has to be in the writer's own form:
// two-space indent, this key order, empty lists and maps closed on one line, no newline at the
// end. The numbers are chosen to show loss: 1 and 1.0 must stay apart, 1e+16 and 1e-05 keep their
// exponent spelling, and 18446744073709551615 (2^64 - 1) fits neither a signed 64-bit integer nor
// a double exactly.
TEST(ProjectText, ReadsAndWritesBackTheSameText) {
    const std::string text = R"({
  "version": "1.0",
  "name": "Завод",
  "nodes": [
    {
      "id": "a",
      "block_type": "logic",
      "title": "Block",
      "x": 10.0,
      "y": 1e+16,
      "params": {
        "int": 1,
        "float": 1.0,
        "text": "1",
        "big": 18446744073709551615,
        "small": 1e-05,
        "list": [],
        "map": {}
      },
      "inputs": [],
      "outputs": [],
      "alias_inputs": {},
      "alias_outputs": {},
      "log_inputs": {},
      "log_outputs": {},
      "input_types": {},
      "output_types": {},
      "store_in_db": [],
      "code": "print(\"\u00e9\")\n\t",
      "locked": false,
      "commented": false,
      "library_source_id": null,
      "sheet_name": "List_1"
    }
  ],
  "links": [],
  "meta": {
    "z": null,
    "a": [
      1,
      2.5
    ]
  }
})";
    const Project p = project_from_json_text(text);
    const std::string back = project_to_json_text(p);
    // \u00e9 comes back as the character itself, as Python writes it.
    std::string want = text;
    // In the raw literal the escape is six characters, a backslash, a u and four digits, and the
    // two UTF-8 bytes of the letter take their place. The \n and \t in the same string stay
    // escaped, since JSON does not allow bare control characters inside a string.
    want.replace(want.find("\\u00e9"), 6, "\xc3\xa9");
    EXPECT_EQ(back, want);
}

TEST(ProjectText, HostileInputFailsWithModelError) {
    // A 1 with 400 zeros and 1e999 both lie beyond a double's range of about 1.8e308. The bytes c3
    // 28 are broken UTF-8, because c3 must be followed by a continuation byte. The long bracket
    // runs would exhaust the stack of a reader that recursed without a depth limit.
    const std::vector<std::string> inputs = {
        "",
        "not json",
        "[1, 2]",
        R"({"nodes": [{"id": "a", "params": {"n": 1)" + std::string(400, '0') + "}}]}",
        R"({"nodes": [{"id": "a", "x": 1e999}]})",
        R"({"nodes": [{"id": "a", "x": NaN}]})",
        R"({"meta": {"a": Infinity}})",
        R"({"nodes": [{"id": "a"}]} {"second": 1})",
        "{\"name\": \"\xc3\x28\"}",
        "{\"meta\": " + std::string(100000, '[') + std::string(100000, ']') + "}",
        "{\"meta\": " + std::string(20000, '{') + "}",
    };
    for (const auto& text : inputs) {
        // Only the first 60 characters are printed on failure, as one of the inputs is over
        // 200,000 characters long.
        EXPECT_THROW(project_from_json_text(text), ModelError) << text.substr(0, 60);
    }
}

TEST(ProjectText, AWrongKindFailsWithTheKeyNamedInBothLanguages) {
    struct Row {
        std::string text;
        std::string en;
        std::string ru;
    };
    // The first row holds both a null title and a numeric code, and the error names the code: a
    // null title is let through, while a null in x, inputs, alias_inputs or id is an error. A null
    // id is reported as a wrong kind, an absent one as a missing key.
    const std::vector<Row> rows{
        {R"({"nodes": [{"id": "a", "title": null, "code": 5}]})", "node: key 'code' must be text",
         "блок: значение ключа «code» должно быть текстом"},
        {R"({"nodes": [{"id": "a", "x": null}]})", "node: key 'x' must be a number",
         "блок: значение ключа «x» должно быть числом"},
        {R"({"nodes": [{"id": "a", "inputs": null}]})",
         "node: key 'inputs' must be a list of texts",
         "блок: значение ключа «inputs» должно быть списком текстов"},
        {R"({"nodes": [{"id": "a", "alias_inputs": null}]})",
         "node: key 'alias_inputs' must be an object",
         "блок: значение ключа «alias_inputs» должно быть объектом"},
        {R"({"nodes": [{"id": null}]})", "node: key 'id' must be text",
         "блок: значение ключа «id» должно быть текстом"},
        {R"({"nodes": [{"title": "t"}]})", "node: missing key 'id'", "блок: нет ключа «id»"},
        {R"({"nodes": [{"id": "a"}, 1]})", "node: expected a JSON object",
         "блок: ожидался объект JSON"},
        {R"({"nodes": null})", "project: key 'nodes' must be a list of node objects",
         "проект: значение ключа «nodes» должно быть списком объектов блоков"},
        {R"({"meta": []})", "project: key 'meta' must be an object",
         "проект: значение ключа «meta» должно быть объектом"},
        {R"({"links": [{"id": "l", "source_node_id": null, "target_node_id": "b"}]})",
         "link: key 'source_node_id' must be text",
         "связь: значение ключа «source_node_id» должно быть текстом"},
        {R"({"links": [{"id": "l", "source_node_id": "a"}]})", "link: missing key 'target_node_id'",
         "связь: нет ключа «target_node_id»"},
        {"{\"meta\": {\"p\": " + std::string(201, '[') + std::string(201, ']') + "}}",
         "project: key 'meta' is nested too deeply",
         "проект: значение ключа «meta» вложено слишком глубоко"},
    };
    for (const Row& row : rows) {
        try {
            project_from_json_text(row.text);
            // Reached only when the read did not throw. ADD_FAILURE records the failure and goes
            // on, so the remaining rows are still tried.
            ADD_FAILURE() << "read: " << row.text;
        } catch (const ModelError& e) {
            EXPECT_EQ(e.what(), row.en);
            EXPECT_EQ(e.message(Language::EN), row.en);
            EXPECT_EQ(e.message(Language::RU), row.ru);
        }
    }
    try {
        project_from_json_text("{\"nodes\": [");
        ADD_FAILURE() << "read broken text";
    } catch (const ModelError& e) {
        // rfind with position 0 tests for a prefix. The rest of the message, the parse error's own
        // detail, is left open.
        EXPECT_EQ(e.message(Language::EN).rfind("project: invalid JSON: ", 0), 0u);
        EXPECT_EQ(e.message(Language::RU).rfind("проект: неверный JSON: ", 0), 0u);
    }
}

TEST(ProjectRecords, MovingReadGivesTheSameProjectAndToDictIsACopy) {
    const Json d = py::json_loads(R"({"name": "P", "nodes": [{"id": "a", "params": {"k": [1]},
        "log_inputs": {"x": "on"}, "time": 1}], "links": [{"id": "l", "source_node_id": "a",
        "target_node_id": "a"}], "meta": {"m": {"n": 1}}})");
    const Project copied = Project::from_dict(d);
    // The second read gives up this copy, so d is not the object moved from, and movable is not
    // read again afterwards.
    Json movable = d;
    const Project moved = Project::from_dict(std::move(movable));
    EXPECT_EQ(copied, moved);
    // Record equality ignores key order, as the next test shows, so the written texts are compared
    // as well to catch a difference in order.
    EXPECT_EQ(py::json_dumps_indent2(copied.to_dict()), py::json_dumps_indent2(moved.to_dict()));

    Project p = copied;
    // The dictionary is taken before p is edited. Had it shared values with p, k would now hold
    // two elements and n would be 2.
    Json out = p.to_dict();
    p.nodes[0].params["k"].push_back(2);
    p.meta["m"]["n"] = 2;
    EXPECT_EQ(out["nodes"][0]["params"]["k"].size(), 1u);
    EXPECT_EQ(out["meta"]["m"]["n"], 1);
}

TEST(ProjectRecords, EqualityFollowsValuesNotKeyOrder) {
    const Node a = Node::from_dict(py::json_loads(R"({"id": "n", "params": {"a": 1, "b": 2}})"));
    const Node b = Node::from_dict(py::json_loads(R"({"id": "n", "params": {"b": 2, "a": 1}})"));
    // Differs from b in one thing: a is the text "1" and not the number 1, which must count as
    // unequal.
    const Node c = Node::from_dict(py::json_loads(R"({"id": "n", "params": {"b": 2, "a": "1"}})"));
    EXPECT_EQ(a, b);
    EXPECT_FALSE(a == c);
}
