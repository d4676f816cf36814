// Shots of the link data monitor in link mode (values logged in HEX) and of the inject dialog
// with three logged values and the labels the main window passes.

#include <QVBoxLayout>

#include "core/link_wire_value.hpp"
#include "gallery.hpp"
#include "ui/link_data_monitor.hpp"
#include "ui/link_inject_dialog.hpp"

namespace gallery {
namespace {

// The log views' fields under the style sheet.
const QColor LOG_FIELD(0x1F, 0x1F, 0x1F);

// A text ending in a carriage return, raw bytes and an integer. The length 3 is needed because the
// bytes begin with a zero, at which a plain C string would end and come out empty.
std::vector<orvs::RuntimeValue> logged_values() {
    return {orvs::RuntimeValue::text("PWR ON\r"),
            orvs::RuntimeValue::bytes(std::string("\x00\xff\x10", 3)),
            orvs::RuntimeValue::from_int(1)};
}

QImage monitor(const char* language) {
    // A fixed time of 14:02:07.315 keeps the logged times, and so the picture, the same on each
    // run. It must be set before the entries are appended.
    orvs::set_incoming_log_clock([] { return QTime(14, 2, 7, 315); });
    QWidget host;
    host.setObjectName(QStringLiteral("gallery_link_monitor"));
    auto* layout = new QVBoxLayout(&host);
    layout->setContentsMargins(4, 4, 4, 4);
    auto* view = new orvs::LinkDataMonitor(&host);
    layout->addWidget(view, 1);
    layout->setAlignment(Qt::AlignTop);
    view->set_language(language);
    // The entries are logged under the id that is selected afterwards; with a different id the
    // view would be asked for another link's log.
    for (const orvs::RuntimeValue& value : logged_values())
        view->append_link_incoming_entry("L1", value);
    view->set_selected_link_id("L1");
    // Index 1 is the HEX format.
    view->format_bar()->setCurrentIndex(1);
    view->apply_link_properties_layout(true);
    const QImage image = grab_shown(host, QSize(340, 420));
    // The clock is shared by the whole program, so the fixed one is taken away again before other
    // shots run.
    orvs::set_incoming_log_clock({});
    return image;
}

QImage inject_dialog(const char* language) {
    orvs::set_incoming_log_clock([] { return QTime(14, 2, 7, 315); });
    orvs::Link link;
    link.id = "L1";
    link.source_port = "out_1";
    link.target_port = "in_1";
    orvs::Node node;
    node.id = "n2";
    // The tags in the title show how the dialog treats markup in a block's name.
    node.title = "<b>Relay</b> hall";
    auto* dialog =
        new orvs::LinkInjectDialog(link, node, nullptr, orvs::link_inject_window_labels(language));
    std::vector<orvs::IncomingLogEntry> entries;
    // Each entry takes its time from the log clock, so the fixed clock above has to be in force
    // here.
    for (const orvs::RuntimeValue& value : logged_values())
        entries.push_back({value, orvs::incoming_log_time()});
    dialog->load_incoming_entries(entries);
    // Grabbed at the size the dialog gave itself, so the probe at (100, 300) depends on that size.
    const QImage image = grab_shown(*dialog, dialog->size());
    // The dialog has no parent to delete it. The image is separate from the widget and stays
    // valid.
    delete dialog;
    orvs::set_incoming_log_clock({});
    return image;
}

}  // namespace

std::vector<Shot> link_monitor_shots() {
    std::vector<Shot> shots;
    for (const char* language : {"ru", "en"}) {
        const QString suffix = QString::fromLatin1(language) + QStringLiteral(".png");
        // The captured pointer refers to a string literal, which lasts for the whole program, so
        // it is still valid when the shot is rendered.
        shots.push_back({QStringLiteral("link_monitor_") + suffix,
                         [language] { return monitor(language); },
                         {{QPoint(100, 250), LOG_FIELD, QStringLiteral("log view"), 2}}});
        shots.push_back({QStringLiteral("link_inject_") + suffix,
                         [language] { return inject_dialog(language); },
                         {{QPoint(100, 300), LOG_FIELD, QStringLiteral("incoming view"), 2}}});
    }
    return shots;
}

}  // namespace gallery
