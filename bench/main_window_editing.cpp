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

#include "canvas/canvas_scene.hpp"
#include "canvas/canvas_view.hpp"
#include "canvas/project_state.hpp"
#include "core/app_state.hpp"
#include "ui/main_window.hpp"

using namespace orvs;

namespace {

// Blocks on a grid, 50 to a row, each wired to the next one.
Project grid_project(int count) {
    Project project;
    for (int i = 0; i < count; ++i) {
        Node node;
        node.id = "n" + std::to_string(i);
        node.title = "Block " + std::to_string(i);
        node.x = (i % 50) * 300.0;
        node.y = (i / 50) * 140.0;
        node.inputs = {"enable", "in_1", "in_2"};
        node.outputs = {"out_1", "out_2"};
        project.nodes.push_back(std::move(node));
    }
    for (int i = 0; i < count; ++i) {
        Link link;
        link.id = "l" + std::to_string(i);
        link.source_node_id = "n" + std::to_string(i);
        link.target_node_id = "n" + std::to_string((i + 1) % count);
        link.source_port = i % 2 ? "out_2" : "out_1";
        link.target_port = "in_1";
        project.links.push_back(std::move(link));
    }
    return project;
}

void load(MainWindow& window, Project project) {
    ProjectState* state = window.project_state();
    state->set_project(std::move(project));
    window.scene->clear_and_load_project(state->project);
    window.undo_stack()->clear();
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

    load(window, grid_project(5000));
    window.scene->clearSelection();
    for (int i = 0; i < 500; ++i)
        window.scene->node_items().at("n" + std::to_string(i))->setSelected(true);
    window.copy_selected_nodes();
    std::printf("paste_500_ms: %.1f\n", elapsed_ms([&] { window.paste_nodes(); }));

    load(window, grid_project(5000));
    select_all_blocks(window);
    std::printf("delete_5000_ms: %.1f\n", elapsed_ms([&] { window.delete_selected_entities(); }));
    std::printf("undo_delete_5000_ms: %.1f\n", elapsed_ms([&] { window.undo_stack()->undo(); }));

    load(window, grid_project(5000));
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
