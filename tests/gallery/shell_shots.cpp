// Shots of the application shell: splash, start and about pages, busy overlay, painted icons and
// a dialog under the style sheet.

#include <QCheckBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFile>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <memory>

#include "canvas/annotation_icons.hpp"
#include "gallery.hpp"
#include "storage/paths.hpp"
#include "ui/busy_overlay.hpp"
#include "ui/screens.hpp"
#include "ui/splash.hpp"
#include "ui/window_texts.hpp"

namespace gallery {
namespace {

// Renders the parts of the application shell without a main window: the splash picture, the start
// and about pages, the busy overlay, a sheet of the painted icons and a plain dialog. Widgets are
// built on the stack, filled with texts in the wanted language and passed to grab_shown with a
// fixed size, while the splash and the icons come directly from paint functions. The probes depend
// on those sizes and on the background colours below. The splash shots also switch the storage
// roots for a moment, which is state shared with the rest of the program.
const QColor SPLASH_BLUE(0x00, 0x27, 0xa3);
const QColor APP_BACKGROUND(0x1E, 0x1E, 0x1E);
const QColor TOOLBAR(0x1F, 0x20, 0x24);

std::vector<PixelProbe> splash_corners() {
    // The last pixel of a 560 by 360 picture is (559, 359), so the second probe also depends on
    // the splash size.
    return {{QPoint(0, 0), SPLASH_BLUE, QStringLiteral("top-left corner")},
            {QPoint(559, 359), SPLASH_BLUE, QStringLiteral("bottom-right corner")}};
}

QImage splash(bool logo, bool loading, const QString& label) {
    const std::string resources = orvs::orvs_repo_root();
    const std::string exe = orvs::orvs_exe_dir();
    QTemporaryDir empty;
    // With the resource root in an empty folder, the painter finds no logo there. The executable's
    // folder is kept as it was.
    if (!logo) orvs::set_storage_roots(orvs::StorageRoots{empty.path().toStdString(), exe});
    const QImage image = orvs::paint_splash_pixmap(label, loading).toImage();
    // The roots apply to the whole program, so the saved values are put back before any later shot
    // needs its resources. The empty folder is deleted when this function returns, so the roots
    // must not go on pointing at it.
    orvs::set_storage_roots(orvs::StorageRoots{resources, exe});
    return image;
}

QImage start_page(const char* language, bool with_recent, const QString& existing) {
    orvs::StartScreen screen;
    const auto text = [language](const char* key) { return orvs::window_text(language, key); };
    screen.set_language(text("start_btn_create"), text("start_btn_open"), text("start_btn_about"),
                        text("start_recent_title"));
    // `existing` is a file that shell_shots() creates, while the other two are fixed paths, so the
    // list can show entries with and without a file behind them.
    const QStringList recent =
        with_recent ? QStringList{existing, QStringLiteral("/home/operator/projects/missing.lorv"),
                                  QStringLiteral("/home/operator/projects/hall_b.lorv")}
                    : QStringList();
    screen.set_recent_projects(recent, text("recent_empty_placeholder"));
    return grab_shown(screen, QSize(1000, 700));
}

QImage about_page(const char* language) {
    orvs::AboutScreen about;
    about.set_language(orvs::window_text(language, "about_page_title"),
                       orvs::window_text(language, "about_page_body"),
                       orvs::window_text(language, "about_page_back"));
    return grab_shown(about, QSize(1000, 700));
}

QImage busy_window() {
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* start = new orvs::StartScreen;
    layout->addWidget(start);
    auto* overlay = new orvs::BusyOverlay(&window);
    // Declared after the window, so it is destroyed before the window deletes the overlay it works
    // on.
    orvs::BusyOverlayController controller(overlay);
    // This picture is dropped. The call shows the window and gives it its size, so the overlay
    // begins over a page that is already laid out.
    grab_shown(window, QSize(1000, 700));
    QString message = orvs::window_text("ru", "busy_loading_project_named");
    message.replace(QStringLiteral("{name}"), QStringLiteral("plant.lorv"));
    controller.begin(message, 0);
    const QImage image = grab_shown(window, QSize(1000, 700));
    // Ends the busy state begun above before the window goes away.
    controller.end();
    return image;
}

QImage icon_sheet() {
    using Icon = QIcon (*)();
    const Icon icons[] = {
        orvs::white_new_project_tool_icon,
        orvs::open_project_tool_icon,
        orvs::save_tool_icon,
        orvs::save_as_tool_icon,
        orvs::undo_tool_icon,
        orvs::redo_tool_icon,
        orvs::play_tool_icon,
        orvs::white_stop_tool_icon,
        orvs::white_bug_tool_icon,
        orvs::white_rect_tool_icon,
        orvs::white_text_tool_icon,
        orvs::white_cross_outline_icon,
        orvs::white_search_icon,
    };
    constexpr int cell = 44;
    // Thirteen rows, one for each icon, and six columns, with a margin of 8 at the left and top:
    // 44 * 6 + 8 = 272 wide and 44 * 13 + 8 = 580 high. A new icon needs the 13 changed here and
    // in the loop, and another size or mode needs more columns.
    QImage sheet(cell * 6 + 8, cell * 13 + 8, QImage::Format_RGB32);
    sheet.fill(TOOLBAR);
    QPainter painter(&sheet);
    for (int row = 0; row < 13; ++row) {
        const QIcon icon = icons[row]();
        int column = 0;
        for (const QIcon::Mode mode : {QIcon::Normal, QIcon::Disabled}) {
            for (const int size : orvs::PAINTED_ICON_SIZES) {
                // Centres each icon in its cell. A 24 pixel icon in row 1, column 2 gets an inset
                // of (44 - 24) / 2 = 10, which puts it at x = 8 + 88 + 10 = 106 and y = 8 + 44 +
                // 10 = 62.
                const QPoint at(8 + column * cell + (cell - size) / 2,
                                8 + row * cell + (cell - size) / 2);
                painter.drawPixmap(at, icon.pixmap(QSize(size, size), mode));
                ++column;
            }
        }
    }
    return sheet;
}

QImage styled_dialog() {
    QDialog dialog;
    dialog.setWindowTitle(orvs::window_text("en", "dlg_save_error_title"));
    auto* layout = new QVBoxLayout(&dialog);
    // Created without a parent; addLayout() below hands it to the dialog's layout, and the dialog
    // then owns the fields.
    auto* form = new QFormLayout;
    form->addRow(QStringLiteral("Name"), new QLineEdit(QStringLiteral("plant")));
    form->addRow(QString(), new QCheckBox(QStringLiteral("Keep a copy")));
    layout->addWidget(new QLabel(orvs::window_text("en", "dlg_save_error_prefix").trimmed()));
    layout->addLayout(form);
    auto* buttons = new QDialogButtonBox;
    buttons->addButton(orvs::window_text("en", "btn_ok"), QDialogButtonBox::AcceptRole);
    buttons->addButton(orvs::window_text("en", "btn_cancel"), QDialogButtonBox::RejectRole);
    layout->addWidget(buttons);
    return grab_shown(dialog, QSize(420, 220));
}

}  // namespace

std::vector<Shot> shell_shots() {
    // Static because the stored functions may run after this one has returned, and the start page
    // shots still need the file on disk then.
    static QTemporaryDir recent_dir;
    const QString existing = recent_dir.filePath(QStringLiteral("plant.lorv"));
    QFile(existing).open(QIODevice::WriteOnly);
    const std::vector<PixelProbe> page_corner{
        {QPoint(2, 2), APP_BACKGROUND, QStringLiteral("page background")}};
    // The busy probe is the overlay's colour mixed with the page's 30 in each channel: 0.72 * 8 +
    // 0.28 * 30 = 14.16, 0.72 * 12 + 8.4 = 17.04 and 0.72 * 20 + 8.4 = 22.8, rounded to 14, 17 and
    // 23. A change to the page background or the tint means working it out again.
    return {
        {QStringLiteral("splash_plain.png"),
         [] { return splash(false, false, QStringLiteral("0.1.0")); }, splash_corners()},
        {QStringLiteral("splash_logo.png"),
         [] { return splash(true, false, QStringLiteral("0.1.0 (build abc1234-dirty)")); },
         splash_corners()},
        {QStringLiteral("splash_loading.png"),
         [] { return splash(true, true, QStringLiteral("0.1.0 (build abc1234)")); },
         splash_corners()},
        {QStringLiteral("start_ru.png"), [existing] { return start_page("ru", true, existing); },
         page_corner},
        {QStringLiteral("start_en.png"), [existing] { return start_page("en", true, existing); },
         page_corner},
        {QStringLiteral("start_empty_ru.png"),
         [existing] { return start_page("ru", false, existing); }, page_corner},
        {QStringLiteral("about_ru.png"), [] { return about_page("ru"); }, page_corner},
        {QStringLiteral("about_en.png"), [] { return about_page("en"); }, page_corner},
        {QStringLiteral("busy_ru.png"),
         busy_window,
         // rgba(8, 12, 20, 0.72) over the page background.
         {{QPoint(2, 2), QColor(14, 17, 23), QStringLiteral("tinted background"), 2}}},
        {QStringLiteral("icons.png"),
         icon_sheet,
         {{QPoint(1, 1), TOOLBAR, QStringLiteral("toolbar colour")}}},
        {QStringLiteral("styled_dialog_en.png"),
         styled_dialog,
         {{QPoint(2, 2), QColor(0x1B, 0x1D, 0x22), QStringLiteral("dialog background")}}},
    };
}

}  // namespace gallery
