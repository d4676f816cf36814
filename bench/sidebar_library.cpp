// The Library tab's search: one keystroke in the All view with 1,000 Custom entries on disk,
// the list rebuilt and laid out. Prints `name: value` lines.

#include <QApplication>
#include <QFile>
#include <QLineEdit>
#include <QListWidget>
#include <cstdio>
#include <string>

#include "bench_support_qt.hpp"
#include "storage/library_templates.hpp"
#include "storage/oblib.hpp"
#include "ui/library_browser.hpp"

void print_sidebar_library_figures() {
    orvs_bench::PrivateFolders folders;
    orvs::reload_custom_library_templates();
    // The shipped code block's template for every entry.
    const orvs::Json templ = *orvs::node_template_for_library_name("Custom_Code");
    const std::string folder = orvs::ensure_block_lib_subdir(orvs::BlockLibKind::Custom);
    for (int i = 0; i < 1000; ++i) {
        // Written as plain files: the library's own write looks at the folder each time.
        const std::string name = "Entry_" + std::to_string(i);
        orvs::Json document = orvs::Json::object();
        document["version"] = orvs::OBL_VERSION;
        document["name"] = name;
        document["template"] = templ;
        QFile file(QString::fromStdString(folder + "/" + name + orvs::OBLIB_SUFFIX));
        file.open(QIODevice::WriteOnly);
        file.write(QByteArray::fromStdString(orvs::json_file_text(document)));
    }
    orvs::reload_custom_library_templates();

    orvs::LibraryBrowser browser;
    browser.resize(300, 600);
    browser.show();
    QCoreApplication::processEvents();
    QLineEdit* search = browser.search_edit();
    // Alternately one letter typed (most entries still match) and taken back (all shown).
    bool typed = false;
    const double filter_ms = orvs_bench::median_ms(41, [&] {
        if (typed) {
            search->backspace();
        } else {
            search->insert(QStringLiteral("e"));
        }
        typed = !typed;
        QCoreApplication::processEvents();
    });
    std::printf("library_filter_ms: %.3f\n", filter_ms);
    std::fflush(stdout);
}
