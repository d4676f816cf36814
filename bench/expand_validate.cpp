// Time to expand and validate generated projects of 1,000, 10,000 and 100,000 blocks, with module
// instances, gate pairs and branches among them, and the growth factor between sizes; first the
// validation that F12 runs before a deployment, on the window's 5,000-block grid project with
// the window's kind of module store (the Custom folder, here an empty temporary one):
//   validate_deploy_5000_first_ms   the first call in the process
//   validate_deploy_5000_ms         the median of the calls after it
#include <malloc.h>

#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "bench_grid_project.hpp"
#include "blocks/module_expand.hpp"
#include "blocks/module_store.hpp"
#include "blocks/validation.hpp"
#include "memory_module_store.hpp"
#include "models/pytext.hpp"
#include "storage/file_module_store.hpp"
#include "storage/paths.hpp"

using namespace orvs;

namespace {

const char* const RELAY_MODULE = R"({"nodes": [
    {"id": "in", "title": "in", "params": {"module_role": "module_inputs"}, "inputs": ["enable", "in_1"], "outputs": ["", "out_1"]},
    {"id": "work", "title": "work", "params": {"delay": "#delay", "host": "#host"}, "inputs": ["enable", "in_1"], "outputs": ["out_1"]},
    {"id": "log", "title": "log", "inputs": ["enable", "in_1"], "outputs": ["out_1"]},
    {"id": "out", "title": "out", "params": {"module_role": "module_outputs"}, "inputs": ["in_1"], "outputs": ["out_1"]},
    {"id": "par", "title": "par", "params": {"module_role": "module_params", "#delay": 1, "#host": ""}}],
  "links": [
    {"id": "a", "source_node_id": "in", "target_node_id": "work", "source_port": "out_1", "target_port": "in_1"},
    {"id": "b", "source_node_id": "work", "target_node_id": "log", "source_port": "out_1", "target_port": "in_1"},
    {"id": "c", "source_node_id": "log", "target_node_id": "out", "source_port": "out_1", "target_port": "in_1"}]})";

// A main chain from one init block; every 50th block is a module instance, every 10th feeds a
// side branch block, and every 100th a Gate_IN whose channel reaches a Gate_OUT that feeds one
// of the side blocks.
Project generate(int count) {
    Project project;
    project.nodes.reserve(count);
    auto add_link = [&project](const std::string& from, const std::string& to) {
        project.links.push_back(
            {"l" + std::to_string(project.links.size()), from, to, "out_1", "in_1", false});
    };
    std::string previous;
    for (int i = 0; i < count; ++i) {
        Node node;
        node.id = "n" + std::to_string(i);
        node.title = "Block " + std::to_string(i);
        node.inputs = {"enable", "in_1"};
        node.outputs = {"", "out_1"};
        node.params = {{"timeout", i % 7}};
        if (i == 0) node.block_type = "init";
        if (i % 50 == 25) {
            node.block_type = "module";
            node.params = {{"module_name", "Relay"}, {"delay", i}, {"host", "10.0.0.1"}};
        }
        project.nodes.push_back(std::move(node));
        if (!previous.empty()) add_link(previous, "n" + std::to_string(i));
        previous = "n" + std::to_string(i);
    }
    for (int i = 60; i < count; i += 100) {
        const std::string channel = std::to_string(i);
        Node gate_in;
        gate_in.id = "gi" + channel;
        gate_in.title = "Gate_IN " + channel;
        gate_in.inputs = {"in_1"};
        gate_in.params = {{"gate_role", "gate_in"}, {"link_name", "Канал " + channel}};
        Node gate_out;
        gate_out.id = "go" + channel;
        gate_out.title = "Gate_OUT " + channel;
        gate_out.outputs = {"out_1"};
        gate_out.params = {{"gate_role", "gate_out"}, {"link_name", " канал  " + channel}};
        project.nodes.push_back(std::move(gate_in));
        project.nodes.push_back(std::move(gate_out));
        add_link("n" + channel, "gi" + channel);
        add_link("go" + channel, "s" + channel);
    }
    for (int i = 0; i < count; i += 10) {
        Node side;
        side.id = "s" + std::to_string(i);
        side.title = "Side " + std::to_string(i);
        side.inputs = {"enable", "in_1"};
        project.nodes.push_back(std::move(side));
        add_link("n" + std::to_string(i), "s" + std::to_string(i));
    }
    return project;
}

using Clock = std::chrono::steady_clock;

double ms_between(Clock::time_point start, Clock::time_point end) {
    return std::chrono::duration<double, std::milli>(end - start).count();
}

void measure(const ModuleStore& store, const std::vector<Project>& projects) {
    std::printf("%8s %9s %10s %11s %12s %10s %7s %8s\n", "blocks", "expanded", "expand ms",
                "validate ms", "copy+exp ms", "total ms", "errors", "warnings");
    std::vector<double> totals, copy_totals;
    for (const Project& project : projects) {
        const int runs = project.nodes.size() >= 100000 ? 7 : 11;
        double expand_ms = 1e300, validate_ms = 1e300, copy_expand_ms = 1e300;
        std::size_t expanded_blocks = 0, errors = 0, warnings = 0;
        for (int r = 0; r < runs; ++r) {
            Project copy = project;
            const auto t0 = Clock::now();
            Project expanded = expand_project_modules(std::move(copy), store);
            const auto t1 = Clock::now();
            const ValidationResult result = validate_project(expanded, store);
            const auto t2 = Clock::now();
            Project expanded_again = expand_project_modules(project, store);
            const auto t3 = Clock::now();
            expand_ms = std::min(expand_ms, ms_between(t0, t1));
            validate_ms = std::min(validate_ms, ms_between(t1, t2));
            copy_expand_ms = std::min(copy_expand_ms, ms_between(t2, t3));
            expanded_blocks = expanded.nodes.size();
            errors = result.errors.size();
            warnings = result.warnings.size();
        }
        totals.push_back(expand_ms + validate_ms);
        copy_totals.push_back(copy_expand_ms + validate_ms);
        std::printf("%8zu %9zu %10.2f %11.2f %12.2f %10.2f %7zu %8zu\n", project.nodes.size(),
                    expanded_blocks, expand_ms, validate_ms, copy_expand_ms,
                    expand_ms + validate_ms, errors, warnings);
    }
    std::printf("growth 1,000 -> 10,000: %.2fx (with the copy: %.2fx)\n", totals[1] / totals[0],
                copy_totals[1] / copy_totals[0]);
    std::printf("growth 10,000 -> 100,000: %.2fx (with the copy: %.2fx)\n", totals[2] / totals[1],
                copy_totals[2] / copy_totals[1]);
}

void measure_deploy_validation() {
    QTemporaryDir folder;
    set_storage_roots(StorageRoots{folder.path().toStdString() + "/resources",
                                   folder.path().toStdString() + "/exe"});
    const FileModuleStore store;
    const Project project = orvs_bench::grid_project(5000);
    auto once = [&] {
        const auto start = Clock::now();
        const ValidationResult result = validate_project_for_deploy(project, store);
        const double ms = ms_between(start, Clock::now());
        if (!result.is_valid()) std::printf("validate_deploy_5000_valid: 0\n");
        return ms;
    };
    std::printf("validate_deploy_5000_first_ms: %.2f\n", once());
    std::vector<double> times;
    for (int r = 0; r < 11; ++r) times.push_back(once());
    std::sort(times.begin(), times.end());
    std::printf("validate_deploy_5000_ms: %.2f\n\n", times[times.size() / 2]);
    std::fflush(stdout);
    set_storage_roots(std::nullopt);
}

}  // namespace

// Expansion works on the copy that the caller made of its project (the runtime and deploy
// workers each get one): "expand" times expanding such a copy, "copy+exp" a copy made by the
// expansion itself. Times are the best of several runs.
//
// glibc serves blocks above 32 MiB (the block list of 100,000 blocks is about 49 MiB) from fresh
// pages on every allocation while it reuses smaller ones, and fresh pages are slow on a virtual
// machine; the second table raises that threshold so that every size reuses its memory alike.
int main() {
    measure_deploy_validation();
    test_support::MemoryModuleStore store;
    store.put("Relay", Json::parse(RELAY_MODULE));
    std::vector<Project> projects;
    for (int count : {1000, 10000, 100000}) projects.push_back(generate(count));
    std::printf("default allocator\n");
    measure(store, projects);
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    std::printf("\nlarge blocks reused (M_MMAP_THRESHOLD raised)\n");
    measure(store, projects);
    return 0;
}
