// Costs of saving and opening a project archive with an embedded library: building the index
// (dependency scan, hashing), writing the archive, reading it back and syncing it into an empty
// library; opening small archives of countless tiny records; and saving and opening a plain
// 5,000-block archive here and, in the same run, with the engine package's json + zipfile.

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "storage/archive.hpp"
#include "storage/file_module_store.hpp"
#include "storage/library_bundle.hpp"
#include "storage/library_templates.hpp"
#include "storage/module_save.hpp"
#include "storage/oblib.hpp"
#include "storage/paths.hpp"
#include "storage/project_repository.hpp"

using namespace orvs;

namespace {

// Prepares libraries and projects in a temporary directory, then times saving, opening and syncing
// the archives made from them. The storage roots are shared state switched through use(): entries
// are written under one root, the project is saved while that root is current, and an unused root
// is chosen before a sync so that the entries have to be imported. The main figures come first,
// then sync times by size, then archives crowded with tiny records. The comparison with Python
// runs last, and its result becomes the exit code.
template <typename F>
double millis(F&& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

// An empty source leaves library_source_id unset, which gives a plain block that names no library
// entry.
Node node(const std::string& id, const std::string& source, const std::string& type) {
    Node n;
    n.id = id;
    n.title = id;
    n.block_type = type;
    n.inputs = {"enable", "in_1"};
    n.outputs = {"out_1"};
    n.code = "value = ctx.inputs.get('in_1')\nctx.outputs['out_1'] = value\n";
    if (!source.empty()) n.library_source_id = source;
    return n;
}

// The roots change before the reload, so that the templates are read from the new place. Nothing
// is deleted, so the library starts empty only if this root was not used before.
void use(const std::string& root) {
    set_storage_roots(StorageRoots{root + "/res", root + "/exe"});
    QDir().mkpath(QString::fromStdString(root + "/exe/block_lib/custom"));
    reload_custom_library_templates();
}

// Syncs an archive of `entries` embedded Custom entries into an empty library; milliseconds.
double sync_of_entries(const std::string& base, int entries, const ModuleStore& store) {
    // The tag keeps the sizes apart; with shared directories a later size would find the entries
    // left by an earlier one.
    const std::string tag = std::to_string(entries);
    use(base + "/sync_from_" + tag);
    Project project;
    for (int i = 0; i < entries; ++i) {
        Json templ = Json::object();
        templ["_block_type"] = "custom";
        // The index in the code gives each entry different content.
        templ["code"] = "ctx.outputs['out_1'] = " + std::to_string(i) + "\n";
        const std::string name = "Entry " + std::to_string(i);
        write_oblib(BlockLibKind::Custom, name, templ);
        project.nodes.push_back(node("n" + std::to_string(i), name, "custom"));
    }
    // The entries were written after use() had loaded the templates, so they are loaded again
    // before the save.
    reload_custom_library_templates();
    const std::string path = base + "/work/sync_" + tag + ".lorv";
    JsonProjectRepository().save(project, path, store);
    use(base + "/sync_to_" + tag);
    // The result is dereferenced directly, so the loaded project must carry a bundle. Only the
    // sync below is timed, not this load.
    const ProjectLibraryBundle pending =
        *pending_library_bundle(JsonProjectRepository().load(path));
    LibrarySyncApplyResult result;
    const double ms = millis([&] { result = apply_library_bundle_sync(path, pending, {}, store); });
    // A different count means the time does not stand for the full number of entries. It is
    // reported on stderr, and the time is still returned.
    if (result.imported.size() != std::size_t(entries)) {
        std::fprintf(stderr, "sync of %d entries imported %zu\n", entries, result.imported.size());
    }
    return ms;
}

// Takes the fastest of the runs, which is the one least disturbed by other load. With repeat at 0
// the starting value 1e300 would come back.
template <typename F>
double best_millis(int repeat, F&& work) {
    double best = 1e300;
    for (int i = 0; i < repeat; ++i) best = std::min(best, millis(work));
    return best;
}

// Opens archives whose project.json stays under the member cap while holding countless tiny
// records; each prints its size, the time to open and whether it was refused.
void open_hostile_archives(const std::string& base) {
    // The 1 MiB held back leaves room for the opening and closing text around the records.
    const std::size_t room = limits::MEMBER_MAX_BYTES - 1024 * 1024;
    // item_bytes is the size allowed for one record with its comma. It sets how many records fit,
    // so it must not be lower than their average size, or the text could outgrow the room.
    struct Case {
        const char* name;
        std::string open;
        std::function<std::string(std::size_t)> item;
        std::size_t item_bytes;
        std::string close;
    };
    // {"id":"n"} is 10 bytes, 11 with the comma. An empty_meta record takes 6 bytes with its comma
    // plus the digits of its index, so 14 covers indexes of up to eight digits.
    const std::vector<Case> cases{
        {"tiny_nodes", R"({"nodes":[)", [](std::size_t) { return std::string(R"({"id":"n"})"); },
         11, "]}"},
        {"empty_meta", R"({"meta":{)",
         [](std::size_t i) { return "\"" + std::to_string(i) + "\":{}"; }, 14, "}}"},
    };
    for (const Case& c : cases) {
        std::string text = c.open;
        for (std::size_t i = 0; i < room / c.item_bytes; ++i) {
            if (i) text += ',';
            text += c.item(i);
        }
        text += c.close;
        const std::string path = base + "/work/" + c.name + ".lorv";
        write_zip_archive(path, {{"project.json", std::move(text)}});
        std::string outcome = "opened";
        // The catch sits inside the timed call, so a refusal is timed as well. An exception of
        // another type is not counted as refused and leaves this function.
        const double ms = millis([&] {
            try {
                JsonProjectRepository().load(path);
            } catch (const ProjectFileError&) {
                outcome = "refused";
            }
        });
        // This is the size of the zip file on disk, not of the JSON text inside it.
        std::printf("open_%s_archive_bytes: %lld\n", c.name,
                    static_cast<long long>(QFileInfo(QString::fromStdString(path)).size()));
        std::printf("open_%s_archive_ms: %.1f\n", c.name, ms);
        std::printf("open_%s_archive_outcome: %s\n", c.name, outcome.c_str());
    }
}

// Saves and opens the same plain project of 5,000 blocks and as many links here and with the
// engine package's json + zipfile, and prints both and their ratio.
int archive_side_by_side(const std::string& base, const ModuleStore& store) {
    constexpr int blocks = 5000;
    constexpr int repeat = 5;
    Project project;
    for (int i = 0; i < blocks; ++i) {
        project.nodes.push_back(node("n" + std::to_string(i), "", "logic"));
        // Blocks are laid out 80 to a row: block 165 lands in column 5 of row 2, at x 1100 and y
        // 280.
        project.nodes.back().x = (i % 80) * 220;
        project.nodes.back().y = (i / 80) * 140;
    }
    for (int i = 0; i < blocks; ++i) {
        Link link;
        link.id = "l" + std::to_string(i);
        link.source_node_id = "n" + std::to_string(i);
        // 7 and 5000 share no factor, so each block gets one incoming link: link 1000 ends at
        // block 2001.
        link.target_node_id = "n" + std::to_string((i * 7 + 1) % blocks);
        link.source_port = "out_1";
        link.target_port = "in_1";
        project.links.push_back(std::move(link));
    }
    const std::string path = base + "/work/plain.lorv";
    // Each run saves to the same path, and the file left by the last one is what the load below
    // opens.
    const double cpp_save =
        best_millis(repeat, [&] { JsonProjectRepository().save(project, path, store); });
    const double cpp_load = best_millis(repeat, [&] { JsonProjectRepository().load(path); });

    const std::string source = base + "/work/plain.json";
    // The script is given the project as JSON text, not the archive saved above.
    write_file_atomic(source, project_to_json_text(project));
    QProcess python;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("PYTHONPATH", ORVS_PYTHON_DIR);
    env.insert("PYTHONDONTWRITEBYTECODE", "1");
    python.setProcessEnvironment(env);
    python.start(ORVS_PYTHON_EXECUTABLE, {QString(ORVS_BENCH_DIR) + "/project_archive.py",
                                          QString::fromStdString(source), QString::number(repeat)});
    // Covers a failed start, a run beyond five minutes and an error exit; the C++ figures are then
    // not printed either.
    if (!python.waitForFinished(300000) || python.exitCode() != 0) {
        std::fprintf(stderr, "python side failed: %s\n", python.readAllStandardError().constData());
        return 1;
    }
    const Json py = Json::parse(python.readAllStandardOutput().toStdString());
    const double py_save = py["save_ms"].get<double>();
    const double py_load = py["load_ms"].get<double>();
    std::printf("cpp_save_lorv_5000_blocks_ms: %.1f\n", cpp_save);
    std::printf("python_save_lorv_5000_blocks_ms: %.1f\n", py_save);
    std::printf("python_over_cpp_save_ratio: %.2f\n", py_save / cpp_save);
    std::printf("cpp_load_lorv_5000_blocks_ms: %.1f\n", cpp_load);
    std::printf("python_load_lorv_5000_blocks_ms: %.1f\n", py_load);
    std::printf("python_over_cpp_load_ratio: %.2f\n", py_load / cpp_load);
    return 0;
}

}  // namespace

int main() {
    QTemporaryDir temp;
    const std::string base = temp.path().toStdString();
    const FileModuleStore store;
    const int custom_entries = 30;
    const int modules = 5;
    const int nodes = 2000;

    // The library has to be filled in this order: custom entries, a reload, then the modules whose
    // blocks name one of those entries.
    use(base + "/first");
    for (int i = 0; i < custom_entries; ++i) {
        Json templ = Json::object();
        templ["_block_type"] = "custom";
        templ["code"] = std::string(2000, 'x');
        write_oblib(BlockLibKind::Custom, "Entry " + std::to_string(i), templ);
    }
    reload_custom_library_templates();
    for (int m = 0; m < modules; ++m) {
        Project inner;
        // Each module holds these two blocks and 50 more that all name Entry 1, so a module
        // depends on a custom entry in turn.
        inner.nodes = {node("mi", "module_inputs", "logic"), node("mo", "module_outputs", "logic")};
        for (int i = 0; i < 50; ++i)
            inner.nodes.push_back(node("c" + std::to_string(i), "Entry 1", "custom"));
        save_module("Module " + std::to_string(m), inner, store);
    }
    Project project;
    for (int i = 0; i < nodes; ++i) {
        // Every hundredth block is a module, 20 of the 2000, going round the five modules: block
        // 700 uses Module 2. The other 1980 go round the 30 custom entries, so the project names
        // 35 different library items.
        project.nodes.push_back(
            i % 100 == 0 ? node("m" + std::to_string(i),
                                "Module " + std::to_string(i / 100 % modules), "module")
                         : node("n" + std::to_string(i),
                                "Entry " + std::to_string(i % custom_entries), "custom"));
        if (i % 100 == 0)
            project.nodes.back().params["module_name"] =
                "Module " + std::to_string(i / 100 % modules);
    }
    const std::string path = base + "/work/plant.lorv";
    ProjectLibraryBundle bundle;
    // Timed alone first, since the save below includes building the index again.
    const double index_ms = millis([&] { bundle = build_project_library_bundle(project, store); });
    const double save_ms = millis([&] { JsonProjectRepository().save(project, path, store); });
    // From here on the library is empty, so the sync has to bring in the entries from the archive.
    use(base + "/second");
    Project loaded;
    const double load_ms = millis([&] { loaded = JsonProjectRepository().load(path); });
    const ProjectLibraryBundle pending = *pending_library_bundle(loaded);
    LibrarySyncApplyResult result;
    const double sync_ms =
        millis([&] { result = apply_library_bundle_sync(path, pending, {}, store); });
    // Runs after the sync, so the bundle is compared with a filled library; before it, the library
    // would have been empty.
    const double compare_ms = millis([&] { summarize_bundle_vs_local(pending, store); });

    std::printf("project: %d nodes, %zu embedded entries, archive %lld bytes\n", nodes,
                bundle.entries.size(),
                static_cast<long long>(QFileInfo(QString::fromStdString(path)).size()));
    std::printf("build index (scan + hash):   %8.1f ms\n", index_ms);
    std::printf("save .lorv (index included): %8.1f ms\n", save_ms);
    std::printf("load .lorv:                  %8.1f ms\n", load_ms);
    std::printf("sync into empty library:     %8.1f ms (%zu imported, %zu errors)\n", sync_ms,
                result.imported.size(), result.errors.size());
    std::printf("compare with local library:  %8.1f ms\n", compare_ms);

    double sync_400 = 0;
    // 400 must come before 1600, because the growth figure divides by its time. Four times the
    // entries gives about 4 when the cost is linear and about 16 when it is quadratic.
    for (int entries : {100, 400, 1600}) {
        const double ms = sync_of_entries(base, entries, store);
        if (entries == 400) sync_400 = ms;
        std::printf("sync_%d_entries_ms: %.1f\n", entries, ms);
        if (entries == 1600) std::printf("sync_growth_400_to_1600: %.2f\n", ms / sync_400);
    }
    open_hostile_archives(base);
    return archive_side_by_side(base, store);
}
