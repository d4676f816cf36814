// Help over the shipped library with 200 Custom entries and 20 stored modules: building the
// topic tree, building every shipped block's page, and showing a page in a shown panel.

#include <QApplication>
#include <QTextBrowser>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_support_qt.hpp"
#include "help/catalog.hpp"
#include "help/content.hpp"
#include "help/help_panel.hpp"
#include "help/topics.hpp"
#include "storage/file_module_store.hpp"
#include "storage/library_catalog.hpp"
#include "storage/library_templates.hpp"
#include "storage/module_save.hpp"

using namespace orvs;

// Stores the entries and modules first, then times the tree, the pages and the panel in that
// order, and prints all three figures at the end.
int main(int argc, char** argv) {
    orvs_bench::prefer_offscreen();
    // Declared before the application, the store and the panel, so it outlives them all.
    orvs_bench::PrivateFolders folders;
    QApplication app(argc, argv);

    const FileModuleStore store;
    for (int i = 1; i <= 200; ++i) {
        add_custom_block("Custom block " + std::to_string(i),
                         Json{{"_block_type", "custom"},
                              {"inputs", Json::array({"enable", "in_1"})},
                              {"params", Json{{"note", "Entry " + std::to_string(i)}}},
                              {"code", "ctx.outputs['out_1'] = ctx.inputs.get('in_1')"}},
                         store);
    }
    for (int i = 1; i <= 20; ++i) {
        Project inner;
        // Gives each module one boundary block per role, each with its own note, so the saved
        // modules are not empty. The role doubles as the node id, which stays unique because each
        // role occurs once.
        for (const char* role : {"module_inputs", "module_outputs"}) {
            Node boundary;
            boundary.id = role;
            boundary.params =
                Json{{"module_role", role}, {"note", std::string("Notes of ") + role}};
            inner.nodes.push_back(boundary);
        }
        save_module("Module " + std::to_string(i), inner, store);
    }

    const double tree_ms = orvs_bench::median_ms(10, [] { (void)build_help_tree("ru"); });

    // Comes before the topic lists are gathered, so the caches read below are loaded after the
    // entries above were saved.
    reload_custom_library_templates();
    std::vector<std::string> topics;
    for (const std::string& name : library_network_block_names()) {
        topics.push_back(block_network_topic(name));
    }
    for (const auto& [name, templ] : library_template_caches()->INCLUDE_LIBRARY_TEMPLATES) {
        topics.push_back(block_include_topic(name));
    }
    // Shared with the timed lambda, which advances it by one per run. With topics.size() runs,
    // each page is built once and the figure is the median over different pages. median_ms must
    // call the lambda exactly as often as asked, as one more call would read past the end.
    std::size_t next = 0;
    const double page_ms = orvs_bench::median_ms(
        static_cast<int>(topics.size()), [&] { (void)build_help_page(topics[next++], "ru"); });

    // Declared before the panel that takes it as parent, so the panel is destroyed first. In the
    // other order the host would try to delete a child that lives on the stack.
    QWidget host;
    HelpPanel panel(&host, "ru");
    // Opens a page and lets its events run before the timing, so the panel's first setup is not
    // measured.
    panel.show_help(std::string("app:shortcuts"), nullptr);
    QApplication::processEvents();
    const std::vector<std::string> shown = {"block:include:repeat", "app:run_and_debug",
                                            "block:network:TCP_Client", "block:_python_api"};
    // The page loop left the index at topics.size(). From zero, ten runs over four topics show the
    // first two three times and the others twice, and no run repeats the topic just before it.
    next = 0;
    const double show_ms = orvs_bench::median_ms(10, [&] {
        panel.navigate_to(shown[next++ % shown.size()]);
        // repaint() draws at once, whereas update() would only ask for a later paint outside the
        // timed call. The viewport is the widget on which a text browser draws its text.
        panel.page_view()->viewport()->repaint();
    });

    std::printf("help_tree_ms: %.2f\n", tree_ms);
    std::printf("help_page_ms: %.2f\n", page_ms);
    std::printf("help_show_ms: %.2f\n", show_ms);
    return 0;
}
