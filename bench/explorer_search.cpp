// Costs of the project explorer and of project search: rebuilding the explorer of two large
// documents, the search by each criterion and by all three over 5,000 blocks whose library
// labels come from a Custom folder with 50 stored modules, and filling the results window.

#include <QApplication>
#include <cstdio>
#include <string>

#include "bench_support_qt.hpp"
#include "core/project_search.hpp"
#include "storage/archive.hpp"
#include "storage/file_module_store.hpp"
#include "storage/library_templates.hpp"
#include "storage/paths.hpp"
#include "ui/left_library.hpp"
#include "ui/project_search_dialog.hpp"

using namespace orvs;

namespace {

// Sets how many archives store_modules() writes and serves as the modulus for the module names
// used by blocks and result rows. Every name that is used, "Module 0" to "Module 49", therefore
// has a stored archive.
constexpr int STORED_MODULES = 50;

// Blocks are dealt to the sheets in turn: with 10 sheets, block 12 lands on Sheet_2. The count of
// sheets must be at least 1, because front() needs a first name and the modulo needs a divisor
// other than zero.
orvs::ExplorerProjectSnapshot document(const QString& doc_id, int blocks, int sheets, bool active) {
    orvs::ExplorerProjectSnapshot snapshot;
    snapshot.doc_id = doc_id;
    snapshot.title = doc_id;
    snapshot.is_active = active;
    for (int s = 0; s < sheets; ++s) snapshot.sheet_names << QStringLiteral("Sheet_%1").arg(s);
    snapshot.active_sheet_name = snapshot.sheet_names.front();
    for (int i = 0; i < blocks; ++i) {
        snapshot.nodes_by_sheet[snapshot.sheet_names[i % sheets]].append(
            {QStringLiteral("n%1").arg(i), QStringLiteral("Block_%1").arg(i)});
    }
    return snapshot;
}

// Module instances of the stored modules, Custom blocks and library entries, with LinkID ports.
Project search_project_of(int count) {
    Project project;
    for (int i = 0; i < count; ++i) {
        Node node;
        node.id = "n" + std::to_string(i);
        node.sheet_name = "Sheet_" + std::to_string(i % 10);
        // Of 5,000 blocks, cases 0 and 1 get 1,667 each and the default case gets 1,666.
        switch (i % 3) {
            case 0:
                node.block_type = "module";
                node.title = "Pump_" + std::to_string(i);
                // Here i is a multiple of 3, which shares no factor with 50, so the module blocks
                // go through all 50 names before one repeats, 150 blocks later.
                node.params = Json{{"module_name", "Module " + std::to_string(i % STORED_MODULES)}};
                break;
            case 1:
                node.title = "Valve_" + std::to_string(i);
                node.library_source_id = "TCP_Client";
                break;
            default:
                node.title = "Logic block " + std::to_string(i);
        }
        // The port number repeats every 100 blocks, so among 5,000 blocks each numbered input name
        // occurs 50 times.
        node.inputs = {"enable", "in_" + std::to_string(i % 100)};
        node.outputs = {"out_" + std::to_string(i % 100)};
        project.nodes.push_back(std::move(node));
    }
    return project;
}

void store_modules() {
    const std::string store_dir = ensure_block_lib_subdir(BlockLibKind::Custom);
    for (int i = 0; i < STORED_MODULES; ++i) {
        // The name in the manifest has a space, "Module 7", while the file is Module_7.morv. The
        // manifest spelling is the one that search_project_of() puts into module_name, so the two
        // must stay the same.
        write_zip_archive(
            store_dir + "/Module_" + std::to_string(i) + ".morv",
            {{"manifest.json", R"({"format": "orvs-morv", "version": 1, "name": "Module )" +
                                   std::to_string(i) + "\"}"},
             {"project.json", R"({"name": "M", "nodes": []})"},
             {"facade.json", R"({"inputs": [], "outputs": [], "params": {}})"}});
    }
    // Comes after the last archive is written, so that the reload can find all of them.
    reload_custom_library_templates();
}

}  // namespace

int main(int argc, char** argv) {
    // Must come before QApplication is constructed, since Qt picks its platform plugin there.
    orvs_bench::prefer_offscreen();
    QApplication app(argc, argv);
    // Declared after the application and before the widgets, so it is destroyed once the panel and
    // dialog are gone.
    orvs_bench::PrivateFolders folders;
    store_modules();

    LeftLibraryPanel panel;
    panel.resize(320, 900);
    panel.show();
    // Built once, outside the timed call. Both documents have 500 blocks on each sheet: 5,000 over
    // 10 and 1,000 over 2.
    const std::vector<ExplorerProjectSnapshot> documents{document("big", 5000, 10, true),
                                                         document("small", 1000, 2, false)};
    panel.update_open_projects_tree(documents);
    // Expanding comes before the timing, so the measured runs start from a tree with its block
    // rows open. The iterator yields null after the last item, which ends the loop.
    for (QTreeWidgetItemIterator it(panel.project_tree); *it; ++it) (*it)->setExpanded(true);
    QCoreApplication::processEvents();
    // Each call with the tree's deferred layout that follows it.
    std::printf("explorer_rebuild_ms: %.2f\n", orvs_bench::median_ms(20, [&] {
                    panel.update_open_projects_tree(documents);
                    QCoreApplication::processEvents();
                }));
    // Output to a pipe is buffered, so without the flush this figure would appear only later, or
    // not at all if a later step crashed.
    std::fflush(stdout);

    const Project project = search_project_of(5000);
    const FileModuleStore store;
    const auto measure = [&](const char* name, const SearchCriteria& criteria) {
        std::size_t hits = 0;
        // The project and criteria stay the same over the nine runs, so the count left by the last
        // run stands for all of them.
        const double ms = orvs_bench::median_ms(
            9, [&] { hits = search_project(project, criteria, store, "en").size(); });
        std::printf("%s_ms: %.2f\n", name, ms);
        // The count shows how much the search found, which a time alone cannot tell: a query that
        // matches nothing does different work.
        std::printf("%s_hits: %zu\n", name, hits);
        std::fflush(stdout);
    };
    SearchCriteria title;
    title.use_title = true;
    title.title_query = QStringLiteral("pump_1");
    SearchCriteria library;
    library.use_library_name = true;
    library.library_name_query = QStringLiteral("module 1");
    SearchCriteria link_id;
    link_id.use_link_id = true;
    link_id.link_id_query = QStringLiteral("in_007");
    // Filled by position, as pairs of flag and query. Reordering the members of SearchCriteria
    // would still compile here but would send the queries to other criteria.
    SearchCriteria all{true, QStringLiteral("pump"), true, QStringLiteral("module"),
                       true, QStringLiteral("7")};
    measure("search_title", title);
    measure("search_library", library);
    measure("search_linkid", link_id);
    measure("search_all", all);

    std::vector<SearchHit> hits;
    // The rows are made by hand rather than taken from a search, so the size of the fill does not
    // depend on what the queries above match.
    for (int i = 0; i < 5000; ++i) {
        hits.push_back({QStringLiteral("n%1").arg(i), QStringLiteral("Pump_%1").arg(i),
                        QStringLiteral("Module %1").arg(i % STORED_MODULES),
                        QStringLiteral("Sheet_%1").arg(i % 10), QStringLiteral("name")});
    }
    ProjectSearchResultsDialog results(nullptr, "en");
    results.show();
    // Lets the empty window appear before the clock starts, so its first showing is not part of
    // the fill time.
    QCoreApplication::processEvents();
    std::printf("results_fill_ms: %.2f\n", orvs_bench::median_ms(9, [&] {
                    results.set_hits(hits);
                    // Runs the layout and paint work that set_hits() leaves to the event loop,
                    // which would otherwise fall outside the measured time.
                    QCoreApplication::processEvents();
                }));
    return 0;
}
