// Runs the main-window editing figures on their own.

#include <QApplication>
#include <memory>

#include "bench_support_qt.hpp"
#include "core/embedded_python.hpp"

// Holds the interpreter, QApplication and folders alive while the figures run, and returns 0 even
// when the window is never exposed.
void print_main_window_editing_figures();

int main(int argc, char** argv) {
    orvs_bench::prefer_offscreen();
    auto python = std::make_unique<orvs::EmbeddedPython>();
    QApplication app(argc, argv);
    orvs_bench::PrivateFolders folders;
    print_main_window_editing_figures();
    return 0;
}
