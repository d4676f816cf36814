// Runs every case of the shared case tables against the C++ rule of the same name, except the
// runtime log table, which the log catalogue's test walks, and the connection status table,
// which the port status test walks.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "blocks/connection_kind.hpp"
#include "blocks/enable.hpp"
#include "blocks/entry_nodes.hpp"
#include "blocks/gate_bridge.hpp"
#include "blocks/module_boundary.hpp"
#include "blocks/orv_v_bridge.hpp"
#include "case_tables.hpp"
#include "models/file_limits.hpp"
#include "models/port_types.hpp"
#include "models/pytext.hpp"
#include "models/types.hpp"

using namespace orvs;
using namespace orvs::test_support;

namespace {

// Sets the second member of Result, which the plain Result{...} rows leave at its default; used
// for rows that give whole records such as projects, nodes and links.
Result record(Json v) { return Result{std::move(v), true}; }

// A missing value becomes JSON null, so a case can tell no role or suffix apart from an empty
// string.
Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

Json set_json(const std::set<std::string>& s) {
    return Json(std::vector<std::string>(s.begin(), s.end()));
}

Json map_json(const std::map<std::string, std::string>& m) {
    Json out = Json::object();
    for (const auto& [k, v] : m) out[k] = v;
    return out;
}

// Each pair becomes a two-element array; an empty list of pairs gives an empty array and not null.
Json pairs_json(const std::vector<PortPair>& pairs) {
    Json out = Json::array();
    for (const auto& [a, b] : pairs) out.push_back(Json::array({a, b}));
    return out;
}

// Copies each node out as a dictionary while the pointers are valid, so the project they point
// into must live until this returns.
Json nodes_json(const std::vector<const Node*>& nodes) {
    Json out = Json::array();
    for (const Node* n : nodes) out.push_back(n->to_dict());
    return out;
}

// Whether the writers take the project (they check it, then write its text); what they write
// must read again.
Result written(const Project& project) {
    std::string text;
    // Only the limit error counts as a refusal, whether the check or the writer raises it. Another
    // exception leaves this function instead of being reported as false.
    try {
        check_project_writable(project);
        text = project_to_json_text(project);
    } catch (const WriteLimitError&) {
        return Result{false};
    }
    // Outside the try block, so a text the reader rejects raises an error here and is not mistaken
    // for a refused write. The project read back is dropped; what matters is that reading
    // succeeds.
    project_from_json_text(text);
    return Result{true};
}

// `levels` containers one inside the other, the outermost an object.
Json nested(std::size_t levels, const std::string& container) {
    // The loop puts levels - 1 containers around the number 0 and the return adds the outer
    // object. With levels 3 and array, 0 becomes [0], then [[0]], then {"k": [[0]]}, which is
    // three containers. For levels 1 the loop does not run and the result is {"k": 0}; levels 0
    // gives the same, so the smallest real depth is 1.
    Json value = 0;
    for (std::size_t i = 1; i < levels; ++i) {
        value =
            container == "array" ? Json::array({std::move(value)}) : Json{{"k", std::move(value)}};
    }
    return Json{{"k", std::move(value)}};
}

Result written_with_field(const Call& c) {
    // A case passes the field name, the depth and the container kind. The depth is that of the
    // field's own value; the project and node around it add more levels in the written text.
    Json value = nested(c.arg(1).get<std::size_t>(), c.text(2));
    const std::string field = c.text(0);
    Project project;
    // meta belongs to the project and not to a node, so it cannot go through the member table
    // below and is written in a project to which no node is added.
    if (field == "meta") {
        project.meta = std::move(value);
        return written(project);
    }
    Node node;
    node.id = "n1";
    // Pointers to members let one assignment serve the seven node fields. A field name not listed
    // makes at() throw, so a misspelt case fails instead of writing an unchanged node.
    const std::map<std::string, Json Node::*> fields = {{"params", &Node::params},
                                                        {"alias_inputs", &Node::alias_inputs},
                                                        {"alias_outputs", &Node::alias_outputs},
                                                        {"log_inputs", &Node::log_inputs},
                                                        {"log_outputs", &Node::log_outputs},
                                                        {"input_types", &Node::input_types},
                                                        {"output_types", &Node::output_types}};
    node.*fields.at(field) = std::move(value);
    project.nodes.push_back(std::move(node));
    return written(project);
}

// The coordinate arrives as text, and stod also reads inf and nan, which JSON numbers cannot
// express. A text such as 1e999 is out of range for a double, so stod throws before a project is
// written. A first argument other than x selects y.
Result written_with_coordinate(const Call& c) {
    Node node;
    node.id = "n1";
    (c.text(0) == "x" ? node.x : node.y) = std::stod(c.text(1));
    Project project;
    project.nodes.push_back(std::move(node));
    return written(project);
}

Result written_with_count(const Call& c) {
    const std::size_t count = c.arg(1).get<std::size_t>();
    Project project;
    if (c.text(0) == "annotations") {
        // Uses the vector's fill constructor: count copies of an empty object under one meta key,
        // so the length of the list varies while the number of keys does not.
        project.meta[std::string(limits::ANNOTATIONS_META_KEY)] =
            Json::array_t(count, Json::object());
    } else {
        EXPECT_EQ(c.text(0), "meta keys");
        // Through the reader: filling an ordered object key by key takes quadratic time.
        std::string text = "{";
        // The comma goes before each key except the first. A count of 2 gives {"k0": 0,"k1": 0}
        // and a count of 0 gives {}.
        for (std::size_t i = 0; i < count; ++i) {
            text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\": 0";
        }
        project.meta = py::json_loads(text + "}");
    }
    return written(project);
}

// Maps a table name to a call of the C++ rule. A row unpacks the case's arguments by position,
// calls the rule and packs its answer as JSON, so one comparison can serve rules of very different
// signatures. The keys have to match the table names letter for letter, and a new table that
// rule_cases lets through needs a row here. The map is built once, on first use.
const CaseFunctions& functions() {
    static const CaseFunctions table = {
        // records
        {"Project.from_dict",
         [](const Call& c) {
             const Project p = c.project(0);
             Json d = p.to_dict();
             // The direct writer must give exactly the text of the dumped to_dict.
             EXPECT_EQ(project_to_json_text(p), py::json_dumps_indent2(d));
             return record(std::move(d));
         }},
        {"Project.from_dict with warnings",
         [](const Call& c) {
             // Two separate warning lists are filled, one from the parsed document and one from
             // its text, so the two ways of reading are checked against each other. A failed
             // EXPECT is recorded against the running case, and the result is still returned for
             // comparison.
             ReadWarnings warnings;
             const Project p = Project::from_dict(c.arg(0), &warnings);
             // Reading the document's text gives the same project and the same warnings.
             ReadWarnings text_warnings;
             EXPECT_EQ(project_from_json_text(py::json_dumps_indent2(c.arg(0)), &text_warnings), p);
             EXPECT_EQ(text_warnings, warnings);
             Json listed = Json::array();
             for (const ReadWarning& w : warnings) {
                 listed.push_back(Json{{"record", w.record}, {"id", w.id}, {"keys", w.keys}});
             }
             return record(Json{{"project", p.to_dict()}, {"warnings", std::move(listed)}});
         }},
        {"Node.from_dict", [](const Call& c) { return record(c.node(0).to_dict()); }},
        {"Link.from_dict",
         [](const Call& c) { return record(Link::from_dict(c.arg(0)).to_dict()); }},
        {"project_from_json_text",
         [](const Call& c) { return record(project_from_json_text(c.text(0)).to_dict()); }},
        {"_coerce_port_log_flag",
         [](const Call& c) { return Result{coerce_port_log_flag(c.arg(0))}; }},
        {"migrate_legacy_node",
         [](const Call& c) { return record(migrate_legacy_node(c.node(0)).to_dict()); }},
        // block types and titles
        {"normalize_block_type",
         [](const Call& c) { return Result{normalize_block_type(c.text(0))}; }},
        {"infer_block_type_from_name",
         [](const Call& c) { return Result{infer_block_type_from_name(c.text(0))}; }},
        {"is_known_block_type",
         [](const Call& c) { return Result{is_known_block_type(c.text(0))}; }},
        {"block_type_label", [](const Call& c) { return Result{block_type_label(c.text(0))}; }},
        {"unique_name", [](const Call& c) { return Result{unique_name(c.text(0), c.texts(1))}; }},
        {"next_copy_block_title",
         [](const Call& c) { return Result{next_copy_block_title(c.text(0), c.texts(1))}; }},
        {"resolve_block_title",
         [](const Call& c) { return Result{resolve_block_title(c.text(0), c.texts(1))}; }},
        // ports
        {"normalize_input_port_name",
         [](const Call& c) { return Result{normalize_input_port_name(c.text(0))}; }},
        {"normalize_output_port_name",
         [](const Call& c) { return Result{normalize_output_port_name(c.text(0))}; }},
        {"default_port_alias", [](const Call& c) { return Result{default_port_alias(c.text(0))}; }},
        {"effective_alias",
         [](const Call& c) { return Result{effective_alias(c.text(0), c.arg(1))}; }},
        {"port_display_label",
         [](const Call& c) { return Result{port_display_label(c.text(0), c.arg(1))}; }},
        {"types_compatible",
         [](const Call& c) { return Result{types_compatible(c.text(0), c.text(1))}; }},
        // connection blocks
        {"connection_kind_for_node",
         [](const Call& c) { return Result{connection_kind_name(c.node(0))}; }},
        // module boundary
        {"module_role", [](const Call& c) { return Result{opt(module_role(c.node(0)))}; }},
        {"is_module_boundary_node",
         [](const Call& c) { return Result{is_module_boundary_node(c.node(0))}; }},
        {"is_module_inputs_node",
         [](const Call& c) { return Result{is_module_inputs_node(c.node(0))}; }},
        {"is_module_outputs_node",
         [](const Call& c) { return Result{is_module_outputs_node(c.node(0))}; }},
        {"is_module_params_node",
         [](const Call& c) { return Result{is_module_params_node(c.node(0))}; }},
        {"module_inputs_uses_output_spacer",
         [](const Call& c) { return Result{module_inputs_uses_output_spacer(c.node(0))}; }},
        {"editor_hidden_module_param_keys",
         [](const Call& c) {
             return Result{set_json(editor_hidden_module_param_keys(c.node(0)))};
         }},
        {"module_skips_logic_enable",
         [](const Call& c) { return Result{module_skips_logic_enable(c.node(0), c.store)}; }},
        {"resolve_module_name",
         [](const Call& c) { return Result{resolve_module_name(c.node(0), c.store)}; }},
        {"is_module_instance_node",
         [](const Call& c) { return Result{is_module_instance_node(c.node(0), c.store)}; }},
        {"module_runtime_map_from_meta",
         [](const Call& c) {
             const ModuleRuntimeMap m = module_runtime_map_from_meta(c.arg(0));
             return Result{Json::array({map_json(m.inputs), map_json(m.outputs)})};
         }},
        {"resolve_module_runtime_node_id",
         [](const Call& c) {
             // The third argument may be left out of a case and then counts as false; has() must
             // be asked first, since it guards the read of that argument.
             const bool as_output = c.has(2) && c.arg(2).get<bool>();
             return Result{resolve_module_runtime_node_id(c.text(0), c.arg(1), as_output)};
         }},
        // enable input
        {"uses_logic_enable_gate",
         [](const Call& c) { return Result{uses_logic_enable_gate(c.text(0))}; }},
        {"ensure_logic_enable_input",
         [](const Call& c) {
             return record(ensure_logic_enable_input(c.node(0), c.store).to_dict());
         }},
        {"logic_enable_on", [](const Call& c) { return Result{logic_enable_on(c.arg(0))}; }},
        {"logic_port_is_one", [](const Call& c) { return Result{logic_port_is_one(c.arg(0))}; }},
        {"logic_data_inputs", [](const Call& c) { return Result{logic_data_inputs(c.texts(0))}; }},
        {"logic_input_output_port_pairs",
         [](const Call& c) {
             return Result{pairs_json(logic_input_output_port_pairs(c.texts(0), c.texts(1)))};
         }},
        {"module_boundary_port_pairs",
         [](const Call& c) { return Result{pairs_json(module_boundary_port_pairs(c.node(0)))}; }},
        // gates
        {"gate_role", [](const Call& c) { return Result{opt(gate_role(c.node(0)))}; }},
        {"gate_link_name", [](const Call& c) { return Result{gate_link_name(c.node(0))}; }},
        {"gate_link_match_key",
         [](const Call& c) { return Result{gate_link_match_key(c.text(0))}; }},
        {"node_gate_link_key", [](const Call& c) { return Result{node_gate_link_key(c.node(0))}; }},
        {"editor_hidden_gate_param_keys",
         [](const Call& c) { return Result{set_json(editor_hidden_gate_param_keys(c.node(0)))}; }},
        {"is_gate_output_spacer",
         [](const Call& c) { return Result{is_gate_output_spacer(c.text(0))}; }},
        {"gate_data_output_ports",
         [](const Call& c) { return Result{gate_data_output_ports(c.texts(0))}; }},
        {"universal_gate_port_pairs",
         [](const Call& c) {
             return Result{pairs_json(universal_gate_port_pairs(c.texts(0), c.texts(1)))};
         }},
        {"universal_gate_row_port_pairs",
         [](const Call& c) {
             return Result{pairs_json(universal_gate_row_port_pairs(c.texts(0), c.texts(1)))};
         }},
        {"gate_partner_node_ids",
         [](const Call& c) {
             return Result{set_json(gate_partner_node_ids(c.project(0), c.id_set(1)))};
         }},
        {"gate_bridge_extra_reachable",
         [](const Call& c) {
             // The rule takes pointers, so the nodes need an owner that lives through the call.
             // The pointers are taken in a second loop, after the last push_back, since growing
             // the vector may move its elements and leave earlier pointers dangling. The keys are
             // kept beside the nodes because the map is filed under the keys of the case's object,
             // which need not equal the nodes' ids.
             std::vector<Node> nodes;
             std::vector<std::string> keys;
             for (const auto& [key, value] : c.arg(0).items()) {
                 keys.push_back(key);
                 nodes.push_back(Node::from_dict(value));
             }
             std::unordered_map<std::string, const Node*> by_id;
             for (std::size_t i = 0; i < nodes.size(); ++i) by_id[keys[i]] = &nodes[i];
             return Result{set_json(gate_bridge_extra_reachable(by_id, c.id_set(1)))};
         }},
        // panel bridge
        {"is_orv_v_node", [](const Call& c) { return Result{is_orv_v_node(c.node(0))}; }},
        {"is_orv_v_gate_node", [](const Call& c) { return Result{is_orv_v_gate_node(c.node(0))}; }},
        {"normalize_panel_id",
         [](const Call& c) {
             // Without a second argument the one-argument call is made, so the case tests the
             // rule's own default and no copy of that default is needed here.
             if (!c.has(1)) return Result{normalize_panel_id(c.arg(0))};
             return Result{normalize_panel_id(c.arg(0), c.text(1))};
         }},
        {"node_panel_id", [](const Call& c) { return Result{node_panel_id(c.node(0))}; }},
        {"orv_v_listen_port",
         [](const Call& c) {
             if (!c.has(1)) return Result{orv_v_listen_port(c.arg(0))};
             return Result{orv_v_listen_port(c.arg(0), c.arg(1))};
         }},
        {"parse_gate_panel_bind_command",
         [](const Call& c) {
             const auto command = parse_gate_panel_bind_command(c.arg(0));
             if (!command) return Result{Json(nullptr)};
             return Result{Json::array({command->first, command->second})};
         }},
        {"gate_runtime_panel_bindings",
         [](const Call& c) { return Result{gate_runtime_panel_bindings(c.arg_or_null(0))}; }},
        {"gate_active_panel_ids",
         [](const Call& c) {
             return Result{set_json(gate_active_panel_ids(c.node(0), c.arg_or_null(1)))};
         }},
        {"gate_routes_to_panel",
         [](const Call& c) {
             return Result{gate_routes_to_panel(c.node(0), c.arg(1), c.arg_or_null(2))};
         }},
        {"apply_gate_panel_bind_command",
         [](const Call& c) {
             // The command changes the caller's state: the result is the flag and the state.
             Json state = c.arg(1);
             // The rule changes state in place, so it gets the copy made above and the case's own
             // data stays as it was. The call must finish before the result is put together, as
             // the array holds both the flag and the changed state.
             const bool changed = apply_gate_panel_bind_command(c.node(0), state, c.arg(2));
             return Result{Json::array({changed, state})};
         }},
        {"io_port_suffix",
         [](const Call& c) {
             // The C++ rule is called with text, so an argument that is not a string does not
             // reach it; the row answers null, the same as for a port without a suffix.
             if (!c.arg(0).is_string()) return Result{Json(nullptr)};
             return Result{opt(io_port_suffix(c.text(0)))};
         }},
        {"virtual_in_port", [](const Call& c) { return Result{virtual_in_port(c.text(0))}; }},
        {"virtual_out_port", [](const Call& c) { return Result{virtual_out_port(c.text(0))}; }},
        {"orv_v_nodes_for_panel",
         [](const Call& c) {
             const Project p = c.project(0);
             return record(nodes_json(orv_v_nodes_for_panel(p, c.arg(1))));
         }},
        {"orv_v_gate_nodes_for_panel",
         [](const Call& c) {
             const Project p = c.project(0);
             return record(nodes_json(orv_v_gate_nodes_for_panel(p, c.arg(1))));
         }},
        {"collect_gate_link_suffixes_for_panel",
         [](const Call& c) {
             return Result{set_json(
                 collect_gate_link_suffixes_for_panel(c.project(0), c.arg(1), c.arg_or_null(2)))};
         }},
        // text rules
        {"text_form", [](const Call& c) { return Result{py::text_form(c.arg(0))}; }},
        {"is_ascii_digits",
         [](const Call& c) {
             return Result{c.arg(0).is_string() && py::is_ascii_digits(c.text(0))};
         }},
        {"json_value_count", [](const Call& c) { return Result{py::json_value_count(c.arg(0))}; }},
        // what the writers take
        {"written with a field nested", written_with_field},
        {"written with a coordinate", written_with_coordinate},
        {"written with a count", written_with_count},
        // entry nodes
        {"find_entry_node_ids",
         [](const Call& c) {
             const Project p = c.project(0);
             IncomingCounts counts;
             // A second argument that is missing or null means no counts, and the rule gets a null
             // pointer. An empty object is different: it counts as given, and the rule gets a
             // pointer to an empty map.
             const bool given = c.has(1) && !c.arg(1).is_null();
             if (given) {
                 for (const auto& [id, n] : c.arg(1).items()) counts[id] = n.get<std::size_t>();
             }
             const auto [ids, fallback] =
                 find_entry_node_ids(p, c.store, given ? &counts : nullptr);
             return Result{Json::array({ids, fallback})};
         }},
    };
    return table;
}

// Used twice, to leave the table out of rule_cases and to prove below that it exists. If the table
// were renamed, the filter would no longer match and its cases would be run although functions()
// has no row for them.
constexpr const char* RUNTIME_LOG_TABLE = "translate_runtime_log";
constexpr const char* CONNECTION_STATUS_TABLE = "connection_status";

std::vector<TableCase> rule_cases() {
    return load_table_cases([](const std::string& table) {
        return table != RUNTIME_LOG_TABLE && table != CONNECTION_STATUS_TABLE;
    });
}

}  // namespace

TEST(CaseTables, EveryTableHoldsNamedCases) {
    std::map<std::string, std::size_t> per_table;
    for (const TableCase& c : load_table_cases([](const std::string&) { return true; })) {
        EXPECT_FALSE(c.data.value("name", std::string()).empty())
            << c.table << "[" << c.index << "]";
        ++per_table[c.table];
    }
    // A file whose table has no cases adds nothing to per_table, so with 3 files and one of them
    // empty the sizes are 2 and 3 and the test fails.
    EXPECT_EQ(per_table.size(), case_table_files().size());
    EXPECT_EQ(per_table.count(RUNTIME_LOG_TABLE), 1u);
    EXPECT_EQ(per_table.count(CONNECTION_STATUS_TABLE), 1u);
}

class RuleCase : public ::testing::TestWithParam<TableCase> {};

TEST_P(RuleCase, Holds) { run_table_case(GetParam(), functions()); }

// Turns each case into a test of its own, so one failing case does not hide the others. gtest
// needs the names made by case_test_name to be unique and limited to letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Tables, RuleCase, ::testing::ValuesIn(rule_cases()), case_test_name);
