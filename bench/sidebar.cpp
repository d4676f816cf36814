// The right sidebar shown at its dock size: switching the Properties tab between two blocks of 30
// parameters and one accepted cell edit; then the figures of the Library tab and the link log.

#include <QApplication>
#include <QTableWidget>
#include <cstdio>
#include <string>

#include "bench_support_qt.hpp"
#include "ui/right_sidebar.hpp"

using namespace orvs;

void print_sidebar_library_figures();
void print_sidebar_link_log_figures();

namespace {

// Both blocks use the same keys and differ only in values, by i % 3: with offset 100, param_1 is
// the text "text value 101", param_2 the object {"a": 102, "b": "x"} and param_3 the number 103.
Json bench_block(const std::string& title, int offset) {
    Json params = Json::object();
    for (int i = 1; i <= 30; ++i) {
        const std::string key = "param_" + std::to_string(i);
        if (i % 3 == 0) {
            params[key] = offset + i;
        } else if (i % 3 == 1) {
            params[key] = "text value " + std::to_string(offset + i);
        } else {
            params[key] = Json::object({{"a", offset + i}, {"b", "x"}});
        }
    }
    params["note"] = "a note";
    Json data = Json::object();
    data["title"] = title;
    data["params"] = params;
    data["hidden_param_keys"] = Json::array();
    return data;
}

void print_properties_figures() {
    RightSidebar sidebar;
    sidebar.resize(320, 700);
    sidebar.show();
    // Handles the events of the first show here, so that they don't fall into the first sample.
    QApplication::processEvents();
    const Json first = bench_block("First", 0);
    const Json second = bench_block("Second", 100);
    bool flip = false;
    const double switch_ms = orvs_bench::median_ms(41, [&] {
        sidebar.set_node_data(flip ? first : second);
        flip = !flip;
        // Inside the sample, so that layout and paint events posted by the switch count too.
        QApplication::processEvents();
    });

    // The 41 switches start and end with the second block, so this is a real change. It comes
    // before the connection, which keeps its signals out of the count.
    sidebar.set_node_data(first);
    QApplication::processEvents();
    int emitted = 0;
    QObject::connect(&sidebar, &RightSidebar::properties_changed, [&emitted] { ++emitted; });
    QTableWidgetItem* cell = sidebar.params_table()->item(2, 1);
    // Incremented before use, so the edits write 1 to 41 and no two in a row are equal.
    int value = 0;
    const double edit_ms =
        orvs_bench::median_ms(41, [&] { cell->setText(QString::number(++value)); });
    if (emitted != 41) std::fprintf(stderr, "edits emitted %d times, not 41\n", emitted);
    std::printf("properties_switch_ms: %.3f\n", switch_ms);
    std::printf("properties_edit_ms: %.3f\n", edit_ms);
}

}  // namespace

int main(int argc, char** argv) {
    // Must precede QApplication, which picks its platform plugin while being constructed.
    orvs_bench::prefer_offscreen();
    orvs_bench::PrivateFolders folders;
    QApplication app(argc, argv);
    print_properties_figures();
    // The Library tab's figures.
    print_sidebar_library_figures();
    // The link data log's figures.
    print_sidebar_link_log_figures();
    return 0;
}
