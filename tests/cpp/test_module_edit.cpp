// Module-editing markers and the inner-graph override of an instance.
#include <gtest/gtest.h>

#include "blocks/module_edit.hpp"
#include "memory_module_store.hpp"

using namespace orvs;

namespace {

Node node(const char* json) { return Node::from_dict(Json::parse(json)); }

// The marker goes into meta unchecked, beside an ordinary key, so malformed markers reach the
// readers just as well-formed ones do.
Project with_marker(const Json& marker) {
    Project p;
    p.meta =
        Json::object({{"sheet_names", Json::array({"List_1"})}, {MODULE_EDIT_META_KEY, marker}});
    return p;
}

}  // namespace

// Both readers run on every marker, so a library case also proves that the instance reader finds
// nothing in it, and the other way round.
TEST(ModuleEditMarker, KindsAndInvalidMarkers) {
    using Ref = std::optional<std::pair<std::string, std::string>>;
    struct Case {
        const char* name;
        Json marker;
        std::optional<std::string> library;
        Ref instance;
    };
    // Text is trimmed before it is judged: " Pump " yields "Pump", while a name or node id that is
    // blank after trimming makes the marker count as absent. A marker that is plain text instead
    // of a map must give no result, not an error.
    const std::vector<Case> cases = {
        {"library", {{"kind", "library"}, {"module_name", " Pump "}}, "Pump", std::nullopt},
        {"library without name",
         {{"kind", "library"}, {"module_name", "  "}},
         std::nullopt,
         std::nullopt},
        {"instance",
         {{"kind", "instance"}, {"host_doc_id", " d1 "}, {"node_id", "n1"}},
         std::nullopt,
         Ref{{"d1", "n1"}}},
        {"instance with blank node id",
         {{"kind", "instance"}, {"host_doc_id", "d1"}, {"node_id", " "}},
         std::nullopt,
         std::nullopt},
        {"other kind", {{"kind", "sheet"}, {"module_name", "Pump"}}, std::nullopt, std::nullopt},
        {"not a map", "library", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Project p = with_marker(c.marker);
        EXPECT_EQ(library_edit_module_name(p), c.library);
        EXPECT_EQ(instance_edit_ref(p), c.instance);
        // The general check has to agree with the two readers, so a known kind with a blank name
        // does not make an edit document.
        EXPECT_EQ(is_module_edit_document(p), c.library.has_value() || c.instance.has_value());
    }
    EXPECT_FALSE(is_module_edit_document(Project{}));
}

TEST(ModuleEditMarker, MarkingCopiesAndOverride) {
    Project inner;
    inner.name = "inner";
    inner.meta = Json::object({{"sheet_names", Json::array({"A"})}});

    // A copy is marked so that inner can serve as the reference: a blank module name must add no
    // marker and change nothing else.
    Project unchanged = inner;
    attach_library_module_edit_to_project(unchanged, "   ");
    EXPECT_EQ(unchanged.to_dict(), inner.to_dict());

    const Project library_doc = project_for_library_module_edit(" Pump ", inner);
    EXPECT_EQ(library_doc.name, "Pump");
    // Comparing the dumped text also fixes the key order: the marker follows the existing
    // sheet_names.
    EXPECT_EQ(
        library_doc.meta.dump(),
        R"({"sheet_names":["A"],"_orvs_module_edit":{"kind":"library","module_name":"Pump"}})");
    // inner must stay unmarked, since the instance document below is built from it too.
    EXPECT_FALSE(inner.meta.contains(MODULE_EDIT_META_KEY));

    const Project instance_doc = project_for_instance_module_edit(inner, "doc-1", "M", " Насос ");
    EXPECT_EQ(instance_doc.name, "Насос");
    EXPECT_EQ(instance_edit_ref(instance_doc),
              std::make_pair(std::string("doc-1"), std::string("M")));
    // A blank title falls back to the name of the inner project.
    EXPECT_EQ(project_for_instance_module_edit(inner, "d", "n", " ").name, "inner");

    // The marker is dropped from the returned dict only; instance_doc keeps its own.
    const Json stored = inner_project_dict_for_storage(instance_doc);
    EXPECT_FALSE(stored["meta"].contains(MODULE_EDIT_META_KEY));
    EXPECT_TRUE(instance_doc.meta.contains(MODULE_EDIT_META_KEY));

    const Node shell =
        node(R"({"id": "M", "block_type": "module", "params": {"module_name": "Pump"}})");
    const Node with_override = store_instance_inner_override(shell, instance_doc);
    // stored has no marker, so equality shows that the override is saved without the one
    // instance_doc still carries. Clearing then takes away just the override key and leaves
    // {"module_name":"Pump"}.
    EXPECT_EQ(with_override.params[MODULE_INSTANCE_INNER_KEY].dump(), stored.dump());
    EXPECT_EQ(clear_instance_inner_override(with_override).params.dump(), shell.params.dump());
}

// The project name tells which source was used: the override in the params comes first, then the
// store entry under module_name, then nothing.
TEST(ModuleEditOverride, InnerProjectOfAnInstance) {
    test_support::MemoryModuleStore store;
    store.put("Pump", Json::parse(R"({"name": "stored", "nodes": [{"id": "s"}]})"));
    struct Case {
        const char* name;
        const char* instance;
        std::optional<std::string> expect_name;  // name of the project found, nothing when none
    };
    const std::vector<Case> cases = {
        {"stored module",
         R"({"id": "M", "block_type": "module", "params": {"module_name": "Pump"}})", "stored"},
        {"override wins, even without nodes",
         R"({"id": "M", "block_type": "module",
             "params": {"module_name": "Pump", "_module_inner_project": {"name": "own"}}})",
         "own"},
        {"unreadable override falls back",
         R"({"id": "M", "block_type": "module",
             "params": {"module_name": "Pump", "_module_inner_project": {"nodes": [{"title": "no id"}]}}})",
         "stored"},
        {"override that is not a map is ignored",
         R"({"id": "M", "block_type": "module",
             "params": {"module_name": "Pump", "_module_inner_project": "{}"}})",
         "stored"},
        {"no module name", R"({"id": "M", "block_type": "module"})", std::nullopt},
        {"module gone",
         R"({"id": "M", "block_type": "module", "params": {"module_name": "Valve"}})",
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<Project> inner =
            load_inner_project_for_instance(node(c.instance), store);
        // Stops the test on a mismatch, so the expected name below is not read from an empty
        // optional.
        ASSERT_EQ(inner.has_value(), c.expect_name.has_value());
        if (inner) {
            EXPECT_EQ(inner->name, *c.expect_name);
        }
    }
}
