// Costs of the library and module-store lookups on a temporary folder: writing and loading
// Custom entries, finding one by name, module store lookups, and the lookups of whole projects
// (the enable rule, validation, canvas labels) with the folder indexes and, in the same run,
// with them switched off.

#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "blocks/enable.hpp"
#include "blocks/validation.hpp"
#include "storage/archive.hpp"
#include "storage/file_module_store.hpp"
#include "storage/folder_index.hpp"
#include "storage/library_templates.hpp"
#include "storage/oblib.hpp"
#include "storage/paths.hpp"

using namespace orvs;

namespace {

template <typename F>
double millis(F&& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

std::string module_project(int nodes) {
    std::string text = R"({"name": "M", "nodes": [)";
    for (int i = 0; i < nodes; ++i) {
        text +=
            (i ? "," : "") + std::string(R"({"id": "n)") + std::to_string(i) +
            R"(", "title": "Block", "inputs": ["enable", "in_1"], "outputs": ["out_1"], "code": "pass"})";
    }
    return text + "]}";
}

// A chain from one Start block through `count` blocks. Gate-sourced blocks carry the library
// source id "Gate", which names no module: every module lookup of them misses.
Project gate_project(int count) {
    Project project;
    Node start;
    start.id = "start";
    start.block_type = "init";
    start.title = "Start";
    start.library_source_id = "Start";
    start.outputs = {"out_1"};
    project.nodes.push_back(start);
    for (int i = 0; i < count; ++i) {
        Node gate;
        gate.id = "g" + std::to_string(i);
        gate.title = "Gate_" + std::to_string(i + 1);
        gate.library_source_id = "Gate";
        gate.params = Json{{"gate_role", "gate"}, {"link_name", "ch" + std::to_string(i % 50)}};
        gate.inputs = {"enable", "in_1"};
        gate.outputs = {"", "out_1"};
        project.nodes.push_back(gate);
        Link link;
        link.id = "l" + std::to_string(i);
        link.source_node_id = project.nodes[project.nodes.size() - 2].id;
        link.target_node_id = gate.id;
        link.source_port = "out_1";
        link.target_port = "in_1";
        project.links.push_back(link);
    }
    return project;
}

// Blocks for the canvas labels: most match an entry by title, built-in key or library source;
// every tenth carries a stale library source id and a title that matches no entry.
std::vector<Node> label_blocks(int count) {
    const char* titles[] = {"TCP_Client_", "Gate_", "debounce_", "Custom entry 3_", "Module 5_"};
    std::vector<Node> nodes;
    for (int i = 0; i < count; ++i) {
        Node node;
        node.id = "n" + std::to_string(i);
        if (i % 10 == 9) {
            node.title = "Pump_" + std::to_string(i);
            node.library_source_id = "Old pump " + std::to_string(i);
        } else {
            node.title = titles[i % 5] + std::to_string(i);
            if (i % 3 == 0) node.params = Json{{"_builtin", "relay_orvic"}};
        }
        nodes.push_back(node);
    }
    return nodes;
}

// Without the index one lookup reads every stored archive, so the runs without it take minutes
// for 5,000 blocks. They measure 250 blocks and scale to the full count, unless ORVS_BENCH_FULL
// is set; the cost per block does not depend on the size of the project.
constexpr int PLAIN_SAMPLE = 250;

// For `count` blocks: the best of three runs with the indexes and one run with them off, and the
// ratio. `work` runs over the first n blocks.
template <typename F>
void side_by_side(const std::string& name, int count, F&& work) {
    double indexed = 1e300;
    for (int i = 0; i < 3; ++i) indexed = std::min(indexed, millis([&] { work(count); }));
    const int measured = std::getenv("ORVS_BENCH_FULL") ? count : std::min(count, PLAIN_SAMPLE);
    folder_index_testing::set_enabled(false);
    const double plain = millis([&] { work(measured); }) * count / measured;
    folder_index_testing::set_enabled(true);
    std::printf("%s_ms: %.2f\n", name.c_str(), indexed);
    std::printf("%s_without_index_ms: %.0f\n", name.c_str(), plain);
    if (measured != count) {
        std::printf("%s_without_index_measured_blocks: %d\n", name.c_str(), measured);
    }
    std::printf("%s_speedup: %.0f\n", name.c_str(), plain / indexed);
    std::fflush(stdout);
}

void project_lookups(const std::string& root) {
    set_storage_roots(StorageRoots{std::string(ORVS_BENCH_DIR) + "/../resources", root + "/exe"});
    const std::string store_dir = ensure_block_lib_subdir(BlockLibKind::Custom);
    constexpr int modules = 40;
    const std::string project = module_project(100);
    for (int i = 0; i < modules; ++i) {
        write_zip_archive(
            store_dir + "/Module_" + std::to_string(i) + ".morv",
            {{"manifest.json", R"({"format": "orvs-morv", "version": 1, "name": "Module )" +
                                   std::to_string(i) + "\"}"},
             {"project.json", project},
             {"facade.json", R"({"inputs": [], "outputs": [], "params": {}})"}});
    }
    Json templ = Json::object();
    templ["_block_type"] = "logic";
    templ["inputs"] = Json::array({"enable", "in_1"});
    templ["outputs"] = Json::array({"out_1"});
    for (int i = 0; i < 40; ++i)
        write_oblib(BlockLibKind::Custom, "Custom entry " + std::to_string(i), templ);
    reload_custom_library_templates();
    const FileModuleStore store;
    std::printf("stored_modules: %d\n", modules);
    std::printf("custom_entries: %d\n", 40);

    // The canvas applies the enable rule to every block it loads inside one lookup batch.
    const Project gates_5000 = gate_project(5000);
    side_by_side("ensure_logic_enable_input_5000_gate_blocks", 5000, [&](int n) {
        const LookupBatch batch;
        for (int i = 0; i < n; ++i) ensure_logic_enable_input(gates_5000.nodes[i], store);
    });
    // Outside a batch every call lists the folder.
    std::printf("ensure_logic_enable_input_5000_gate_blocks_one_listing_each_ms: %.2f\n",
                millis([&] {
                    for (const Node& node : gates_5000.nodes)
                        ensure_logic_enable_input(node, store);
                }));
    for (int count : {200, 5000}) {
        const std::string n = std::to_string(count);
        const std::map<int, Project> projects{{count, gate_project(count)},
                                              {PLAIN_SAMPLE, gate_project(PLAIN_SAMPLE)}};
        side_by_side("validate_project_" + n + "_gate_blocks", count,
                     [&](int blocks) { validate_project(projects.at(blocks), store); });
        side_by_side("validate_project_for_deploy_" + n + "_gate_blocks", count,
                     [&](int blocks) { validate_project_for_deploy(projects.at(blocks), store); });
    }
    const std::vector<Node> labels = label_blocks(5000);
    side_by_side("node_canvas_source_label_5000_blocks_500_without_template", 5000, [&](int n) {
        const LookupBatch batch;
        for (int i = 0; i < n; ++i) node_canvas_source_label(labels[i], store);
    });
    set_storage_roots(std::nullopt);
}

}  // namespace

int main() {
    QTemporaryDir temp;
    set_storage_roots(
        StorageRoots{temp.path().toStdString() + "/res", temp.path().toStdString() + "/exe"});

    constexpr int entries = 500;
    Json templ = Json::object();
    templ["_block_type"] = "logic";
    templ["params"] = Json{{"a", "1"}, {"b", "2"}};
    templ["inputs"] = Json::array({"enable", "in_1", "in_2"});
    templ["outputs"] = Json::array({"out_1"});
    templ["code"] = std::string(400, 'x');
    const double write_ms = millis([&] {
        for (int i = 0; i < entries; ++i) {
            write_oblib(BlockLibKind::Custom, "Блок " + std::to_string(i), templ);
        }
    });
    std::printf("write_oblib, %d new entries with colliding slugs: %.1f ms total\n", entries,
                write_ms);
    std::printf("load_oblib_subdir(custom), %d entries: %.2f ms\n", entries,
                millis([] { load_oblib_subdir(BlockLibKind::Custom); }));
    std::printf("find_oblib_path of the last entry: %.2f ms\n",
                millis([] { find_oblib_path(BlockLibKind::Custom, "Блок 499"); }));
    std::printf("rewrite of an existing entry: %.2f ms\n",
                millis([&] { write_oblib(BlockLibKind::Custom, "Блок 250", templ); }));

    const std::string store_dir = user_block_lib_custom_root();
    constexpr int modules = 50;
    const std::string project = module_project(200);
    for (int i = 0; i < modules; ++i) {
        write_zip_archive(
            store_dir + "/Module_" + std::to_string(i) + ".morv",
            {{"manifest.json", R"({"format": "orvs-morv", "version": 1, "name": "Module )" +
                                   std::to_string(i) + "\"}"},
             {"project.json", project},
             {"facade.json", R"({"inputs": [], "outputs": [], "params": {}})"}});
    }
    FileModuleStore store;
    std::printf("list_saved_module_names, %d modules of 200 blocks: %.2f ms\n", modules,
                millis([&] { store.list_saved_module_names(); }));
    std::printf("name_exists_in_module_store, slug file hit: %.2f ms\n",
                millis([&] { store.name_exists_in_module_store("Module 7"); }));
    std::printf("name_exists_in_module_store, no such module (reads all): %.2f ms\n",
                millis([&] { store.name_exists_in_module_store("Nothing"); }));
    set_storage_roots(std::nullopt);

    QTemporaryDir projects;
    project_lookups(projects.path().toStdString());
    return 0;
}
