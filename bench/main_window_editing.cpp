// Editing costs on the canvas of a shown main window holding 5,000 blocks and 5,000 links:
// pasting 500 blocks with their 499 links, deleting every block and undoing that, and a
// rubber-band selection of every block with the window's reaction to it.

#include <QApplication>
#include <QElapsedTimer>
#include <QGraphicsView>
#include <QPainterPath>
#include <QStackedWidget>
#include <QTest>
#include <QUndoStack>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_grid_project.hpp"
#include "canvas/canvas_scene.hpp"
#include "canvas/canvas_view.hpp"
#include "canvas/project_state.hpp"
#include "core/app_state.hpp"
#include "ui/main_window.hpp"
#include "ui/window/documents_controller.hpp"
#include "ui/window/editing_controller.hpp"

using namespace orvs;
using orvs_bench::grid_project;

namespace {

void load(MainWindow& window, Project project) {
    ProjectState* state = window.documents()->project_state();
    state->set_project(std::move(project));
    window.scene->reload();
    window.documents()->undo_stack()->clear();
    QCoreApplication::processEvents();
}

void select_all_blocks(MainWindow& window) {
    QPainterPath everything;
    everything.addRect(window.scene->sceneRect());
    window.scene->setSelectionArea(everything);
}

double elapsed_ms(const std::function<void()>& work) {
    QElapsedTimer timer;
    timer.start();
    work();
    QCoreApplication::processEvents();
    return timer.nsecsElapsed() / 1e6;
}

}  // namespace

void print_main_window_editing_figures() {
    MainWindow window;
    window.resize(1600, 1000);
    window.show();
    if (!QTest::qWaitForWindowExposed(&window)) return;
    window.app_state->set_screen(Screen::WORKSPACE);
    window.stack->setCurrentWidget(window.canvas);
    QCoreApplication::processEvents();

    load(window, grid_project(5000, false));
    window.scene->clearSelection();
    for (int i = 0; i < 500; ++i)
        window.scene->node_items().at("n" + std::to_string(i))->setSelected(true);
    window.editing()->copy_selected_nodes();
    std::printf("paste_500_ms: %.1f\n", elapsed_ms([&] { window.editing()->paste_nodes(); }));

    load(window, grid_project(5000, false));
    select_all_blocks(window);
    std::printf("delete_5000_ms: %.1f\n",
                elapsed_ms([&] { window.editing()->delete_selected_entities(); }));
    std::printf("undo_delete_5000_ms: %.1f\n",
                elapsed_ms([&] { window.documents()->undo_stack()->undo(); }));

    load(window, grid_project(5000, false));
    window.scene->clearSelection();
    window.canvas->fit_nodes_in_view();
    QCoreApplication::processEvents();
    QWidget* viewport = window.canvas->viewport();
    const QPoint from(2, 2);
    const QPoint to(viewport->width() - 3, viewport->height() - 3);
    const double select_ms = elapsed_ms([&] {
        QTest::mousePress(viewport, Qt::LeftButton, {}, from);
        QTest::mouseMove(viewport, to);
        QTest::mouseRelease(viewport, Qt::LeftButton, {}, to);
    });
    std::printf("select_5000_ms: %.1f\n", select_ms);
    std::printf("select_5000_selected_blocks: %zu\n", window.scene->selected_node_ids().size());
}
