// The block editor on a block of 40 parameters and 20 ports a side: opening it, one "+ add",
// and Save's checks with the edited block for 500 lines of code.

#include "ui/block_editor.hpp"

#include <QApplication>
#include <QPushButton>
#include <QTableWidget>
#include <cstdio>
#include <string>

#include "bench_support_qt.hpp"
#include "core/embedded_python.hpp"

using namespace orvs;

namespace {

// Inputs come to 21, since "enable" precedes the 20 numbered ports, against 20 outputs; only the
// numbered inputs get an alias. Parameter values are text: param_3 holds "30".
Node bench_node() {
    Node node;
    node.id = "bench";
    node.title = "Bench_block";
    node.inputs.push_back("enable");
    for (int i = 1; i <= 20; ++i) {
        node.inputs.push_back("in_" + std::to_string(i));
        node.outputs.push_back("out_" + std::to_string(i));
        node.alias_inputs["in_" + std::to_string(i)] = "Вход " + std::to_string(i);
    }
    for (int i = 1; i <= 40; ++i)
        node.params["param_" + std::to_string(i)] = std::to_string(i * 10);
    // Each line assigns a name of its own, such as value_7 = ctx.inputs.get('in_1', 0) + 7.
    for (int i = 0; i < 500; ++i) {
        node.code += "value_" + std::to_string(i) + " = ctx.inputs.get('in_1', 0) + " +
                     std::to_string(i) + "\n";
    }
    return node;
}

}  // namespace

int main(int argc, char** argv) {
    // Has to come before the QApplication, which picks its platform plugin while it is
    // constructed.
    orvs_bench::prefer_offscreen();
    orvs_bench::PrivateFolders folders;
    EmbeddedPython python;
    QApplication app(argc, argv);
    const Node node = bench_node();

    // The dialog is local to the lambda, so each sample also covers its construction and
    // destruction.
    const double open_ms = orvs_bench::median_ms(10, [&] {
        BlockEditorDialog dialog(node, {}, nullptr, "ru");
        dialog.open();
        QApplication::processEvents();
        dialog.reject();
    });

    BlockEditorDialog dialog(node, {}, nullptr, "ru");
    dialog.open();
    QApplication::processEvents();
    QPushButton* add = dialog.add_button(dialog.inputs_table());
    // The clicks add up in one dialog, so the save figure below is taken on the block as these ten
    // edits left it.
    const double add_ms = orvs_bench::median_ms(10, [&] {
        add->click();
        QApplication::processEvents();
    });
    std::optional<std::string> problem;
    // Only the last run's answer is kept; a refusal ends the program before any figure is printed.
    const double save_ms = orvs_bench::median_ms(10, [&] {
        problem = dialog.first_save_problem();
        (void)dialog.build_updated_node();
    });
    if (problem) {
        std::fprintf(stderr, "the bench block is refused: %s\n", problem->c_str());
        return 1;
    }
    dialog.reject();
    std::printf("editor_open_ms: %.2f\n", open_ms);
    std::printf("editor_add_row_ms: %.2f\n", add_ms);
    std::printf("editor_save_ms: %.2f\n", save_ms);
    return 0;
}
