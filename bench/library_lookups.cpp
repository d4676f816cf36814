// Costs of the uncached library and module-store lookups on a temporary folder:
// writing and loading Custom entries, finding one by name, and module store lookups.

#include <QTemporaryDir>
#include <chrono>
#include <cstdio>
#include <string>

#include "storage/archive.hpp"
#include "storage/file_module_store.hpp"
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
    return 0;
}
