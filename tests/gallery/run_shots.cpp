// Shots of local runs on the real engine: the window during a run (a running block, a green and
// a red status port, the log with IN and OUT lines) and the box of a run that fails.

#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QSettings>
#include <QTcpServer>
#include <QTimer>
#include <memory>

#include "canvas/canvas_scene.hpp"
#include "canvas/canvas_view.hpp"
#include "canvas/node_item.hpp"
#include "canvas/project_state.hpp"
#include "canvas/run_marks.hpp"
#include "core/app_state.hpp"
#include "core/runtime_worker.hpp"
#include "gallery.hpp"
#include "storage/file_module_store.hpp"
#include "ui/bottom_log.hpp"
#include "ui/main_window.hpp"
#include "ui/window/documents_controller.hpp"
#include "ui/window/run_controller.hpp"

namespace gallery {
namespace {

// Runs small projects on the real engine and takes pictures of the window during a run and of the
// box after a failed one. A shot builds blocks and links, passes them through load(), starts the
// run and pumps events until the state it wants is visible, because the run's results reach the
// window through the event loop. It then grabs the picture and stops the run, waiting for the
// thread to go before the window is destroyed. The probes at the end are pixel positions, so they
// depend on the window size, the block positions and the fitted view.
const QSize WINDOW_SIZE(1520, 920);

// Pumps events until the predicate holds. The predicate is tested first, so a condition that is
// already true returns at once; after more than `ms` milliseconds the result is false.
template <class Pred>
bool settle_until(Pred pred, int ms = 20000) {
    QElapsedTimer clock;
    clock.start();
    while (!pred()) {
        if (clock.elapsed() > ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

std::unique_ptr<orvs::MainWindow> run_window(const char* language) {
    fresh_window_settings(language);
    // Written after the settings are emptied, so that it survives, and before the window is
    // constructed, so that the window can read it.
    QSettings(QStringLiteral("ORVS"), QStringLiteral("Desktop"))
        .setValue(QStringLiteral("panel_bottom_visible"), true);
    auto window = std::make_unique<orvs::MainWindow>();
    window->resize(WINDOW_SIZE);
    window->show();
    window->app_state->set_screen(orvs::Screen::WORKSPACE);
    window->panel_action_logs->setChecked(true);
    settle();
    return window;
}

orvs::Node block(const std::string& id, double x, double y, std::vector<std::string> inputs,
                 std::vector<std::string> outputs, const std::string& code) {
    orvs::Node node;
    node.id = id;
    node.title = id;
    node.x = x;
    node.y = y;
    node.inputs = std::move(inputs);
    node.outputs = std::move(outputs);
    node.code = code;
    return node;
}

// The port is passed as text like the other parameters, so 8080 becomes "8080".
orvs::Node tcp_client(const std::string& id, double x, double y, quint16 port) {
    orvs::Node node = block(id, x, y, {"tx", "connect"}, {"rx", "status"}, "");
    node.block_type = "connection";
    node.params = orvs::Json{
        {"connection_type", "tcp"}, {"address", "127.0.0.1"}, {"port", std::to_string(port)},
        {"interval", "0.2"},        {"keepalive", "5"},       {"read_timeout", "5"},
        {"idle_timeout", "0"}};
    return node;
}

// Joins out_1 of one block to in_1 of the other, so both need those ports. The id comes from the
// pair: wire("source", "relay") gives "source_relay", which stays unique while a pair is joined
// once.
orvs::Link wire(const std::string& from, const std::string& to) {
    orvs::Link link;
    link.id = from + "_" + to;
    link.source_node_id = from;
    link.source_port = "out_1";
    link.target_node_id = to;
    link.target_port = "in_1";
    return link;
}

void load(orvs::MainWindow& window, orvs::Project project) {
    // A project made in the window's language, as a new one would be.
    project.name = window.documents()->untitled_project_name().toStdString();
    project.meta["sheet_names"] = std::vector<std::string>{"List_1"};
    project.meta["sheet_name"] = "List_1";
    window.documents()->project_state()->set_project(std::move(project));
    // Brought up to date as the window does on a load.
    window.documents()->project_state()->migrate_loaded_records(orvs::FileModuleStore());
    window.scene->reload();
    // Cleared after the project is set and migrated, since either step may mark it as changed and
    // the window would then show unsaved work.
    window.documents()->project_state()->set_dirty(false);
    settle();
    // The view is fitted after the new items have settled, and settled again so that the fitted
    // view is painted. Moving a block changes this fit and with it the probe positions of the run
    // pictures.
    window.canvas->fit_nodes_in_view();
    settle();
}

// The worker is null when no run is active, and then just the wait remains. Waiting for the thread
// pointer to become null, and not merely asking for a stop, keeps the window from being destroyed
// under a live run.
void stop_and_wait(orvs::MainWindow& window) {
    if (window.runs()->runtime_worker()) window.runs()->runtime_worker()->request_stop();
    settle_until([&] { return window.runs()->runtime_thread() == nullptr; });
}

QImage running(const char* language) {
    QTcpServer peer;
    peer.listen(QHostAddress::LocalHost);
    // Listening makes the system pick a free port, and closing the server leaves a number on which
    // nothing listens. A client that connects there is refused, which gives the red status port.
    // `peer` stays open through the whole shot for the green one.
    QTcpServer closed;
    closed.listen(QHostAddress::LocalHost);
    const quint16 closed_port = closed.serverPort();
    closed.close();

    auto window = run_window(language);
    // The value 42 goes from source to relay, which copies it from in_1 to out_1 and logs both. It
    // then reaches hold, whose long wait keeps that block active while the picture is taken.
    orvs::Node source =
        block("source", 0, 0, {}, {"out_1"}, "await wait(1)\nctx.outputs['out_1'] = 42");
    orvs::Node relay =
        block("relay", 320, 0, {"in_1"}, {"out_1"}, "ctx.outputs['out_1'] = ctx.inputs['in_1']");
    relay.log_inputs = orvs::Json{{"in_1", true}};
    relay.log_outputs = orvs::Json{{"out_1", true}};
    orvs::Node hold = block("hold", 640, 0, {"in_1"}, {}, "await wait(30)");
    orvs::Project project;
    project.nodes = {source, relay, hold, tcp_client("TCP_up", 0, 220, peer.serverPort()),
                     tcp_client("TCP_down", 320, 220, closed_port)};
    project.links = {wire("source", "relay"), wire("relay", "hold")};
    load(*window, std::move(project));

    window->runs()->run_project();
    auto colour = [&](const char* id) {
        return window->scene->node_items().at(id)->port_runtime_color("status");
    };
    // The active block, the two connections and the log line come about independently and in no
    // fixed order, so the picture waits for all four. Waiting for hold alone could catch a status
    // port before its colour has changed.
    settle_until([&] {
        return window->run_marks->runtime_active_node() == std::optional<std::string>("hold") &&
               colour("TCP_up") == orvs::NodeItem::PORT_CONNECTED_COLOR &&
               colour("TCP_down") == orvs::NodeItem::PORT_DISCONNECTED_COLOR &&
               window->bottom_log->log_output->toPlainText().contains(
                   QStringLiteral("[relay] OUT out_1"));
    });
    settle(300);
    // Grabbed before the stop, while the window still shows the run.
    const QImage image = window->grab().toImage();
    stop_and_wait(*window);
    return image;
}

// `empty`: Play on a project without blocks.
QImage runtime_error_box(const char* language, bool empty = false) {
    auto window = run_window(language);
    // The block's link leads to "missing", a node the project does not have, so the run fails.
    // With `empty` set, neither the block nor the link is added.
    orvs::Node lonely = block("a", 0, 0, {}, {"out_1"}, "");
    orvs::Project project;
    if (!empty) {
        project.nodes = {lonely};
        project.links = {wire("a", "missing")};
    }
    load(*window, std::move(project));

    QImage image;
    QTimer grab;
    QObject::connect(&grab, &QTimer::timeout, &grab, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !box->isVisible()) return;
        grab.stop();
        // Grabbed a little later so that the box can paint, with the box as context so that
        // nothing happens if it is gone by then. The polling timer is already stopped, so the box
        // is grabbed once. The image is filled before accept() closes the box.
        QTimer::singleShot(200, box, [&image, box] {
            image = box->grab().toImage();
            box->accept();
        });
    });
    grab.start(20);
    window->runs()->run_project();
    // Covers a failure reported after run_project() has returned; if the box was shown and closed
    // during the call, this ends at once.
    settle_until([&] { return !image.isNull(); });
    stop_and_wait(*window);
    return image;
}

const QColor MENU(0x25, 0x25, 0x26);
const QColor TOOLBAR(0x1F, 0x20, 0x24);
const QColor RUNNING(0xF7, 0xB9, 0x55);
const QColor ERROR_ICON(0xFF, 0x00, 0x00);
const QColor DIALOG(0x1B, 0x1D, 0x22);

PixelProbe probe(int x, int y, const QColor& colour, const char* what, int tolerance = 0) {
    return {QPoint(x, y), colour, QString::fromLatin1(what), tolerance};
}

}  // namespace

std::vector<Shot> run_shots() {
    const std::vector<PixelProbe> chrome = {
        probe(700, 15, MENU, "menu bar"), probe(1000, 60, TOOLBAR, "toolbar"),
        probe(523, 482, orvs::NodeItem::PORT_CONNECTED_COLOR, "connected status port", 8),
        probe(799, 482, orvs::NodeItem::PORT_DISCONNECTED_COLOR, "disconnected status port", 8),
        probe(875, 285, RUNNING, "running block's frame", 8)};
    return {
        {QStringLiteral("run_ru.png"), [] { return running("ru"); }, chrome},
        {QStringLiteral("run_en.png"), [] { return running("en"); }, chrome},
        {QStringLiteral("box_runtime_error_en.png"),
         [] { return runtime_error_box("en"); },
         {probe(16, 30, ERROR_ICON, "critical icon", 24), probe(5, 5, DIALOG, "box background")}},
        {QStringLiteral("box_runtime_error_ru.png"),
         [] { return runtime_error_box("ru"); },
         {probe(16, 30, ERROR_ICON, "critical icon", 24), probe(5, 5, DIALOG, "box background")}},
        {QStringLiteral("box_play_empty_project_en.png"),
         [] { return runtime_error_box("en", true); },
         {probe(16, 30, ERROR_ICON, "critical icon", 24), probe(5, 5, DIALOG, "box background")}},
        {QStringLiteral("box_play_empty_project_ru.png"),
         [] { return runtime_error_box("ru", true); },
         {probe(16, 30, ERROR_ICON, "critical icon", 24), probe(5, 5, DIALOG, "box background")}},
    };
}

}  // namespace gallery
