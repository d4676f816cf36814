// Shots of the sidebar's Library tab in the All and Custom views, the add-to-library and
// library sync dialogs, and the sidebar's painted icons.

#include <QComboBox>
#include <QListWidget>
#include <QPainter>

#include "gallery.hpp"
#include "storage/library_catalog.hpp"
#include "storage/library_templates.hpp"
#include "storage/oblib.hpp"
#include "ui/add_custom_block_dialog.hpp"
#include "ui/library_browser.hpp"
#include "ui/library_bundle_sync_dialog.hpp"
#include "ui/sidebar_icons.hpp"

namespace gallery {
namespace {

const QColor DIALOG_BACKGROUND(0x1B, 0x1D, 0x22);

// A few Custom entries in the gallery's own user folder, once.
void ensure_custom_entries() {
    static bool written = false;
    if (written) return;
    written = true;
    // The templates are loaded before the lookup below, whose result is dereferenced at once:
    // Custom_Code has to be among them.
    orvs::reload_custom_library_templates();
    // The shipped code block's template for every entry.
    const orvs::Json templ = *orvs::node_template_for_library_name("Custom_Code");
    for (const char* name : {"Pump_control", "Mixer", "Hall lights (B)", "Насос_2"})
        orvs::write_oblib(orvs::BlockLibKind::Custom, name, templ);
    // The entries were written directly to storage, so the templates are read again for the
    // browser to be built from a list that includes them.
    orvs::reload_custom_library_templates();
}

QImage library_tab(const char* language, bool custom) {
    ensure_custom_entries();
    orvs::LibraryBrowser browser;
    browser.set_language(language);
    if (custom) {
        // Index 2 is the Custom view. It must be chosen before rows are selected, since the rows
        // picked below are those of that view.
        browser.view_box()->setCurrentIndex(2);
        browser.blocks_list()->item(1)->setSelected(true);
        browser.blocks_list()->item(3)->setSelected(true);
        // NoUpdate moves the current row without touching the selection. The default would select
        // row 3 in the usual way and could drop row 1, which the selection probe relies on.
        browser.blocks_list()->setCurrentRow(3, QItemSelectionModel::NoUpdate);
    }
    return grab_shown(browser, QSize(300, 520));
}

QImage add_to_library(const char* language) {
    // The name is passed with blanks on both sides, so the shot shows what the dialog makes of
    // such a name.
    orvs::AddCustomBlockToLibraryDialog dialog(QStringLiteral("  Pump_control "), nullptr,
                                               QString::fromLatin1(language));
    return grab_shown(dialog, QSize(400, 120));
}

QImage library_sync(const char* language) {
    const std::vector<orvs::LibraryBundleEntry> entries = {
        {"Mixer", "block", "library/blocks/Mixer.oblib", "", 3},
        {"Pump_station", "module", "library/modules/Pump_station.morv", "", 1},
        {"Hall lights (B)", "block", "library/blocks/Hall_lights_B.oblib", "", 12}};
    orvs::LibraryBundleSyncDialog dialog(entries, QString::fromLatin1(language));
    // Gives the second row, Pump_station, the second choice in its box, while the other rows keep
    // the choice they start with.
    dialog.action_boxes()[1]->setCurrentIndex(1);
    return grab_shown(dialog, QSize(720, 320));
}

// The export, import and refresh icons at their three sizes, each also enlarged four times.
QImage icon_sheet() {
    // Each icon has a band 160 pixels high. A small icon and its enlargement take 8 + side + 4 + 4
    // * side pixels, so a side above 29 would run past the band.
    QImage sheet(340, 3 * 160, QImage::Format_ARGB32);
    sheet.fill(QColor(0x25, 0x27, 0x2d));
    QPainter painter(&sheet);
    const auto [export_icon, import_icon] = orvs::_export_import_icons();
    const QIcon icons[] = {export_icon, import_icon, orvs::_white_refresh_icon()};
    for (int row = 0; row < 3; ++row) {
        int x = 8;
        const int y = row * 160 + 8;
        for (const int side : orvs::SIDEBAR_ICON_SIZES) {
            const QPixmap pixmap = icons[row].pixmap(side, side);
            painter.drawPixmap(x, y, pixmap);
            // The enlargement sits under the small icon with a gap of 4. For a side of 16 it is 64
            // pixels square, and the next size starts 76 pixels further right. No smoothing is
            // asked for, so single pixels stay visible.
            painter.drawPixmap(QRect(x, y + side + 4, 4 * side, 4 * side), pixmap);
            x += 4 * side + 12;
        }
    }
    // The painter must finish with the image before the image is handed out.
    painter.end();
    return sheet;
}

}  // namespace

std::vector<Shot> library_shots() {
    const std::vector<PixelProbe> dialog_corner{
        {QPoint(2, 2), DIALOG_BACKGROUND, QStringLiteral("dialog background")}};
    // The point lies low in the list and has to be bare background in the All view as well as in
    // the Custom view, which reuses this probe.
    const std::vector<PixelProbe> list{
        {QPoint(150, 400), QColor(0x1f, 0x1f, 0x1f), QStringLiteral("list background"), 2}};
    // The second entry is selected.
    const std::vector<PixelProbe> custom_list{
        list[0], {QPoint(150, 125), QColor(0x09, 0x47, 0x71), QStringLiteral("selection"), 2}};
    return {
        {QStringLiteral("library_all_ru.png"), [] { return library_tab("ru", false); }, list},
        // "Насос_2" is the name of a Custom entry the user made.
        {QStringLiteral("library_all_en.png"),
         [] { return library_tab("en", false); },
         list,
         {"Насос_2"}},
        {QStringLiteral("library_custom_ru.png"), [] { return library_tab("ru", true); },
         custom_list},
        {QStringLiteral("library_custom_en.png"),
         [] { return library_tab("en", true); },
         custom_list,
         {"Насос_2"}},
        {QStringLiteral("add_to_library_ru.png"), [] { return add_to_library("ru"); },
         dialog_corner},
        {QStringLiteral("add_to_library_en.png"), [] { return add_to_library("en"); },
         dialog_corner},
        {QStringLiteral("library_sync_ru.png"), [] { return library_sync("ru"); }, dialog_corner},
        {QStringLiteral("library_sync_en.png"), [] { return library_sync("en"); }, dialog_corner},
        {QStringLiteral("sidebar_icons.png"), icon_sheet, {}},
    };
}

}  // namespace gallery
