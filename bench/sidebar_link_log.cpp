// The link data log of a shown sidebar section: 500 values for the shown link in one event-loop
// turn while the log holds 100,000, and a format switch that redraws 100,000 values; then one
// value of a megabyte without line breaks appended and painted, and format switches with it.

#include <QApplication>
#include <QTabBar>
#include <cstdio>

#include "bench_support_qt.hpp"
#include "core/link_wire_value.hpp"
#include "ui/link_data_monitor.hpp"

using namespace orvs;

namespace {

void print_long_value_figures() {
    LinkDataMonitor monitor;
    monitor.set_selected_link_id("L1");
    monitor.apply_link_properties_layout(true);
    monitor.resize(340, 600);
    monitor.show();
    QCoreApplication::processEvents();
    const RuntimeValue value = RuntimeValue::text(std::string(1 << 20, 'x'));
    QTabBar* bar = monitor.format_bar();
    const double append_ms = orvs_bench::median_ms(5, [&] {
        monitor.clear_link_incoming_log("L1");
        monitor.append_link_incoming_entry("L1", value);
        QCoreApplication::processEvents();
        monitor.log_view()->viewport()->repaint();
    });
    const double redraw_ms = orvs_bench::median_ms(5, [&] {
        bar->setCurrentIndex(bar->currentIndex() == 0 ? 1 : 0);
        monitor.log_view()->viewport()->repaint();
    });
    std::printf("long_value_append_ms: %.3f\n", append_ms);
    std::printf("long_value_redraw_ms: %.3f\n", redraw_ms);
}

}  // namespace

void print_sidebar_link_log_figures() {
    LinkDataMonitor monitor;
    monitor.set_language("ru");
    monitor.set_selected_link_id("L1");
    monitor.apply_link_properties_layout(true);
    monitor.resize(340, 600);
    monitor.show();
    const int held = static_cast<int>(INCOMING_LOG_LIMIT);
    for (int i = 0; i < held; ++i)
        monitor.append_link_incoming_entry("L1", RuntimeValue::text("PWR ON " + std::to_string(i)));
    QCoreApplication::processEvents();

    int next = held;
    const double append_ms = orvs_bench::median_ms(9, [&] {
        for (int i = 0; i < 500; ++i)
            monitor.append_link_incoming_entry("L1", RuntimeValue::from_int(next++));
        QCoreApplication::processEvents();
    });
    QTabBar* bar = monitor.format_bar();
    const double redraw_ms = orvs_bench::median_ms(5, [&] {
        bar->setCurrentIndex(bar->currentIndex() == 0 ? 1 : 0);
        QCoreApplication::processEvents();
    });
    std::printf("link_log_append_ms: %.3f\n", append_ms);
    std::printf("link_log_redraw_ms: %.3f\n", redraw_ms);
    print_long_value_figures();
}
