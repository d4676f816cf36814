// Shots of the right sidebar: the empty inspector, a block with a note, a map parameter and a
// hidden key, and the warning box of a refused cell edit.

#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QTableWidget>
#include <QTimer>

#include "gallery.hpp"
#include "models/json_reader.hpp"
#include "ui/right_sidebar.hpp"

namespace gallery {
namespace {

// Builds the sidebar's gallery entries: each pairs a file name with a render callback and pixel
// probes, and no widget exists until the gallery calls the callback. A callback makes its own
// sidebar, so no state passes from one shot to the next, and sets the language before the block
// data. The warning shot also edits a table cell while a timer waits for the modal box that the
// edit raises. If no box turns up, the image stays null, which the gallery counts as a failure.
constexpr QSize SIDEBAR_SIZE(340, 560);

orvs::Json shown_block() {
    return orvs::py::json_loads(R"({"title": "TCP_Client_1",
        "params": {"module_name": "Pump", "address": "192.168.1.20", "port": 502,
                   "timeout_ms": 1500, "keepalive": true,
                   "registers": {"start": 40001, "count": 8, "names": ["flow", "level"]},
                   "mode": "holding", "note": "Main pump controller on the south wall."},
        "hidden_param_keys": ["module_name"]})");
}

QImage sidebar_shot(const char* language, bool with_block) {
    orvs::RightSidebar sidebar;
    sidebar.set_language(language);
    if (with_block) sidebar.set_node_data(shown_block());
    return grab_shown(sidebar, SIDEBAR_SIZE);
}

QImage warning_box_shot(const char* language) {
    orvs::RightSidebar sidebar;
    sidebar.set_language(language);
    sidebar.set_node_data(shown_block());
    grab_shown(sidebar, SIDEBAR_SIZE);
    QImage image;
    QTimer poll;
    // The timer has to run before the cell is edited: a box with its own event loop keeps
    // setText() from returning until somebody closes it, and this handler is what does.
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr || !box->isVisible()) return;
        // Stopped before the wait below, whose processEvents() would otherwise fire this handler
        // again inside itself.
        poll.stop();
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 150) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        image = box->grab().toImage();
        box->accept();
    });
    poll.start(20);
    QTableWidget* table = sidebar.params_table();
    for (int row = 0; row < table->rowCount(); ++row) {
        if (table->item(row, 0)->text() == QStringLiteral("port")) {
            table->item(row, 1)->setText(QStringLiteral("abc"));
        }
    }
    // Covers a box that opens only after setText() has returned; a box already grabbed ends the
    // loop at once.
    QElapsedTimer clock;
    clock.start();
    while (image.isNull() && clock.elapsed() < 5000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return image;
}

}  // namespace

std::vector<Shot> sidebar_shots() {
    const std::vector<PixelProbe> header{
        {QPoint(150, 95), QColor(0x2b, 0x30, 0x3b), QStringLiteral("table header"), 2}};
    const std::vector<PixelProbe> box{
        {QPoint(2, 2), QColor(0x1B, 0x1D, 0x22), QStringLiteral("box background"), 2}};
    std::vector<Shot> shots;
    for (const char* language : {"ru", "en"}) {
        const QString suffix = QString::fromLatin1(language) + QStringLiteral(".png");
        shots.push_back({QStringLiteral("sidebar_empty_") + suffix,
                         [language] { return sidebar_shot(language, false); }, header});
        shots.push_back({QStringLiteral("sidebar_block_") + suffix,
                         [language] { return sidebar_shot(language, true); }, header});
        shots.push_back({QStringLiteral("sidebar_params_warning_") + suffix,
                         [language] { return warning_box_shot(language); }, box});
    }
    return shots;
}

}  // namespace gallery
