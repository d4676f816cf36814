// Figures of the open documents of a shown main window holding 5,000-block, 5,000-link projects:
// a switch between two of them, and the window's reaction to one block move. Needs a display
// (run it under xvfb-run). Each figure has a function of its own, called from main.

#include <QApplication>
#include <QStackedWidget>
#include <QStyleFactory>
#include <QTest>
#include <QUndoGroup>
#include <cstdio>
#include <memory>
#include <string>

#include "bench_grid_project.hpp"
#include "bench_support_qt.hpp"
#include "canvas/canvas_scene.hpp"
#include "canvas/node_item.hpp"
#include "canvas/project_state.hpp"
#include "core/app_state.hpp"
#include "core/embedded_python.hpp"
#include "ui/busy_overlay.hpp"
#include "ui/main_window.hpp"
#include "ui/theme.hpp"
#include "ui/window/documents_controller.hpp"

using namespace orvs;

namespace {

constexpr int RUNS = 5;
constexpr int BLOCKS = 5000;

void settle() {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
}

QString add_document(MainWindow& window, Project project) {
    OpenProjectDocument document = OpenProjectDocument::create(&window);
    document.state->set_project(std::move(project));
    window.documents()->_open_documents.push_back(document);
    window.documents()->undo_group()->addStack(document.undo_stack);
    window.documents()->_connect_doc_signals(document);
    return document.doc_id;
}

// A shown window on the workspace with two large documents, the second one active.
std::unique_ptr<MainWindow> window_with_two_large_documents() {
    auto window = std::make_unique<MainWindow>();
    window->resize(1600, 1000);
    window->show();
    if (!QTest::qWaitForWindowExposed(window.get())) return nullptr;
    window->documents()->_close_document(window->documents()->open_documents().front().doc_id,
                                         false);
    add_document(*window, orvs_bench::grid_project(BLOCKS));
    const QString second = add_document(*window, orvs_bench::grid_project(BLOCKS));
    window->app_state->set_screen(Screen::WORKSPACE);
    window->documents()->_activate_document(second);
    while (window->_busy->depth() > 0) QCoreApplication::processEvents();
    settle();
    return window;
}

// From the request to the other document shown with the explorer rebuilt.
void print_switch_5000_ms(MainWindow& window) {
    const double ms = orvs_bench::median_ms(RUNS, [&window] {
        const OpenProjectDocument* active = window.documents()->_active_document();
        const QString other = window.documents()->open_documents().front().doc_id == active->doc_id
                                  ? window.documents()->open_documents().back().doc_id
                                  : window.documents()->open_documents().front().doc_id;
        window.documents()->_activate_document(other);
        while (window._busy->depth() > 0) QCoreApplication::processEvents();
        QCoreApplication::processEvents();
    });
    std::printf("switch_5000_ms: %.1f\n", ms);
}

// One moved block: the document's change, then the explorer, title and status it causes.
void print_edit_reaction_ms(MainWindow& window) {
    int step = 0;
    const double ms = orvs_bench::median_ms(RUNS, [&window, &step] {
        const NodeItem* item = window.scene->node_items().at("n10");
        const QPointF from = item->pos();
        const QPointF to = from + QPointF(step % 2 ? -20.0 : 20.0, 0.0);
        ++step;
        window.scene->_node_item_moved(QStringLiteral("n10"), from, to);
        QCoreApplication::processEvents();
    });
    std::printf("edit_reaction_ms: %.1f\n", ms);
}

}  // namespace

int main(int argc, char** argv) {
    orvs_bench::prefer_offscreen();
    orvs_bench::PrivateFolders folders;
    EmbeddedPython python;
    QApplication app(argc, argv);
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    app.setStyleSheet(build_stylesheet());
    std::unique_ptr<MainWindow> window = window_with_two_large_documents();
    if (!window) return 1;
    print_switch_5000_ms(*window);
    print_edit_reaction_ms(*window);
    std::fflush(stdout);
    return 0;
}
