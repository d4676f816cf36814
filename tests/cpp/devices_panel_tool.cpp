// The devices panel with its real discovery and probe workers, as a process for the LAN tests,
// which run it inside a network namespace. Reads one command a line on its standard input:
// "refresh" presses Refresh and, once the cycle has ended, prints the rows as one JSON line
// ([{"name", "ip", "mac", "online"}] in table order); "quit" ends it.
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QSocketNotifier>
#include <QTableWidget>
#include <QTimer>
#include <QtTest>
#include <iostream>
#include <memory>
#include <string>

#include "models/json_writer.hpp"
#include "models/qt_text.hpp"
#include "ui/devices_panel.hpp"

using orvs::Json;

namespace {

void print_rows(orvs::DevicesPanel& panel) {
    Json rows = Json::array();
    QTableWidget* table = panel.table();
    for (int r = 0; r < table->rowCount(); ++r) {
        const orvs::_OrvDeviceRow* row =
            panel.rows().find(table->item(r, 1)->data(Qt::UserRole).toString());
        rows.push_back({{"name", orvs::to_std_string(row->device_name)},
                        {"ip", orvs::to_std_string(row->ip_address)},
                        {"mac", orvs::to_std_string(row->mac_key)},
                        {"online", row->online},
                        {"dot", orvs::to_std_string(panel.dot_at(r)->styleSheet())}});
    }
    std::cout << orvs::py::json_dumps_compact(rows) << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    orvs::DevicesPanel::set_credential_store_factory(
        [] { return std::make_unique<orvs::MemoryCredentialStore>(); });
    orvs::DevicesPanel panel([] { return std::string("en"); });
    panel.set_language("en");
    panel.show();

    QSocketNotifier input(0, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        std::string command;
        if (!std::getline(std::cin, command) || command == "quit") {
            app.quit();
            return;
        }
        if (command != "refresh") return;
        QTest::mouseClick(panel.refresh_button(), Qt::LeftButton);
        auto* wait = new QTimer(&app);
        QObject::connect(wait, &QTimer::timeout, &app, [&panel, wait] {
            if (!panel.refresh_button()->isEnabled()) return;
            wait->deleteLater();
            wait->stop();
            // The table is rebuilt on the turn after a merge.
            QTimer::singleShot(0, &panel, [&panel] { print_rows(panel); });
        });
        wait->start(20);
    });
    return app.exec();
}
