// Walks every shared case table in tests/fixtures/cases and runs each case against the C++ rule of
// the same name. The Python tests walk the same tables; both languages must agree on every case.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "blocks/enable.hpp"
#include "blocks/entry_nodes.hpp"
#include "blocks/gate_bridge.hpp"
#include "blocks/module_boundary.hpp"
#include "blocks/module_store.hpp"
#include "blocks/orv_v_bridge.hpp"
#include "core/runtime_log_i18n.hpp"
#include "models/json_reader.hpp"
#include "models/json_writer.hpp"
#include "models/port_types.hpp"
#include "models/project.hpp"
#include "models/pytext.hpp"
#include "models/types.hpp"

using namespace orvs;
namespace fs = std::filesystem;

namespace {

// A store that holds modules of the given names (empty projects and facades).
class NamedModuleStore final : public ModuleStore {
public:
    explicit NamedModuleStore(std::vector<std::string> names) : names_(std::move(names)) {}
    std::vector<std::string> list_saved_module_names() const override { return names_; }
    bool name_exists_in_module_store(std::string_view name) const override {
        const std::string n = py::strip(name);
        return std::find(names_.begin(), names_.end(), n) != names_.end();
    }
    std::optional<std::string> find_morv_path(std::string_view name) const override {
        if (!name_exists_in_module_store(name)) return std::nullopt;
        return py::strip(name) + ".morv";
    }
    std::optional<Project> load_module_project(std::string_view name) const override {
        if (!name_exists_in_module_store(name)) return std::nullopt;
        return Project{};
    }
    std::optional<Json> load_module_facade(std::string_view name) const override {
        if (!name_exists_in_module_store(name)) return std::nullopt;
        return Json::object();
    }

private:
    std::vector<std::string> names_;
};

struct Call {
    const Json& args;
    const ModuleStore& store;

    const Json& arg(std::size_t i) const { return args.at(i); }
    // C++ callers pass texts: a null argument is the empty text and any other value its text
    // form, as the Python side reads them.
    std::string text(std::size_t i) const {
        const Json& v = args.at(i);
        if (v.is_null()) return {};
        return v.is_string() ? v.get<std::string>() : py::text_form(v);
    }
    const Json& arg_or_null(std::size_t i) const {
        static const Json none;
        return args.size() > i ? args.at(i) : none;
    }
    std::set<std::string> id_set(std::size_t i) const {
        const auto v = args.at(i).get<std::vector<std::string>>();
        return std::set<std::string>(v.begin(), v.end());
    }
    Node node(std::size_t i) const { return Node::from_dict(args.at(i)); }
    Project project(std::size_t i) const { return Project::from_dict(args.at(i)); }
    std::vector<std::string> texts(std::size_t i) const {
        return args.at(i).get<std::vector<std::string>>();
    }
    bool has(std::size_t i) const { return args.size() > i; }
};

// A result in the JSON form the tables use; records are marked so that they compare as text.
struct Result {
    Json value;
    bool record = false;
};

Result record(Json v) { return Result{std::move(v), true}; }

Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

Json set_json(const std::set<std::string>& s) {
    return Json(std::vector<std::string>(s.begin(), s.end()));
}

Json map_json(const std::map<std::string, std::string>& m) {
    Json out = Json::object();
    for (const auto& [k, v] : m) out[k] = v;
    return out;
}

Json pairs_json(const std::vector<PortPair>& pairs) {
    Json out = Json::array();
    for (const auto& [a, b] : pairs) out.push_back(Json::array({a, b}));
    return out;
}

Json nodes_json(const std::vector<const Node*>& nodes) {
    Json out = Json::array();
    for (const Node* n : nodes) out.push_back(n->to_dict());
    return out;
}

using Fn = std::function<Result(const Call&)>;

const std::map<std::string, Fn>& functions() {
    static const std::map<std::string, Fn> table = {
        {"translate_runtime_log",
         [](const Call& c) {
             return Result{runtime_log_i18n::translate_runtime_log(language_from_setting(c.text(0)),
                                                                   c.text(1))};
         }},
        // records
        {"Project.from_dict",
         [](const Call& c) {
             const Project p = c.project(0);
             Json d = p.to_dict();
             // The direct writer must give exactly the text of the dumped to_dict.
             EXPECT_EQ(project_to_json_text(p), py::json_dumps_indent2(d));
             return record(std::move(d));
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
             const bool changed = apply_gate_panel_bind_command(c.node(0), state, c.arg(2));
             return Result{Json::array({changed, state})};
         }},
        {"io_port_suffix",
         [](const Call& c) {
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
        // entry nodes
        {"find_entry_node_ids",
         [](const Call& c) {
             const Project p = c.project(0);
             IncomingCounts counts;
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

// Comparison for plain results: by value, objects regardless of key order, a bool never equal
// to a number.
bool same_value(const Json& a, const Json& b) {
    return nlohmann::json::parse(a.dump()) == nlohmann::json::parse(b.dump());
}

std::vector<fs::path> table_files() {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(fs::path(ORVS_FIXTURES_DIR) / "cases")) {
        if (entry.path().extension() == ".json") files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

TEST(CaseTables, EveryCaseOfEveryTableHolds) {
    const auto files = table_files();
    ASSERT_FALSE(files.empty());
    std::size_t total = 0;
    for (const auto& file : files) {
        const Json table = py::json_loads(read_file(file));
        ASSERT_TRUE(table.contains("cases")) << file;
        for (const Json& c : table["cases"]) {
            const std::string name = c.value("name", std::string("?"));
            SCOPED_TRACE(file.filename().string() + ": " + name);
            ++total;
            const std::string fn = c.at("fn").get<std::string>();
            const auto found = functions().find(fn);
            if (found == functions().end()) {
                ADD_FAILURE() << "unknown fn " << fn;
                continue;
            }
            const EmptyModuleStore empty;
            const NamedModuleStore named(c.contains("store")
                                             ? c["store"].get<std::vector<std::string>>()
                                             : std::vector<std::string>{});
            const ModuleStore& store = c.contains("store") ? static_cast<const ModuleStore&>(named)
                                                           : static_cast<const ModuleStore&>(empty);
            const Json& expect = c.at("expect");
            const bool expect_error =
                expect.is_object() && expect.size() == 1 && expect.contains("error");
            Result result;
            try {
                result = found->second(Call{c.at("args"), store});
            } catch (const std::exception& e) {
                EXPECT_TRUE(expect_error) << "unexpected failure: " << e.what();
                continue;
            }
            if (expect_error) {
                ADD_FAILURE() << "expected a failure, got " << result.value.dump();
                continue;
            }
            if (result.record) {
                EXPECT_EQ(py::json_dumps_indent2(result.value), py::json_dumps_indent2(expect));
            } else {
                EXPECT_TRUE(same_value(result.value, expect))
                    << "got " << result.value.dump() << ", expected " << expect.dump();
            }
        }
    }
    EXPECT_GT(total, 0u);
}
