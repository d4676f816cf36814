// Shots of the bottom log panel: lines of every category, and the open filter menu, in both
// languages.

#include <QMenu>
#include <QPlainTextEdit>
#include <QSettings>
#include <QTemporaryDir>
#include <QToolButton>

#include "gallery.hpp"
#include "ui/bottom_log.hpp"
#include "ui/window_texts.hpp"

namespace gallery {
namespace {

// Pictures of the bottom log panel are described here as a list of shots, each made of a file
// name, a closure that renders the image and, for the panel pictures, pixel probes. Running a
// closure builds a new PanelFixture, labels its panel through label_panel, then adds lines, leaves
// it empty or goes on to its filter menu, and returns what grab_shown gives. No panel or setting
// is shared between shots, so they can run in any order.
const QColor LOG_BOX(0x1F, 0x1F, 0x1F);
const QColor PANEL(0x1E, 0x1E, 0x1E);

// Texts come from window_text by key, so a key used here has to exist for both languages. STATUS,
// which fill_lines also logs, gets neither a label nor a tip.
void label_panel(orvs::BottomLogPanel& panel, const char* language) {
    const auto text = [language](const char* key) { return orvs::window_text(language, key); };
    using orvs::LogCategory;
    panel.set_filter_labels(text("log_filter_menu"), text("log_filter_clear_tip"),
                            {{LogCategory::USER_PORTS, text("log_cat_user_ports")},
                             {LogCategory::CONNECTION, text("log_cat_connection")},
                             {LogCategory::BLOCK_CODE, text("log_cat_block_code")},
                             {LogCategory::SYSTEM, text("log_cat_system")}},
                            text("log_filter_clear_ctx"), text("log_filter_menu_tooltip"),
                            {{LogCategory::USER_PORTS, text("log_tip_user_ports")},
                             {LogCategory::CONNECTION, text("log_tip_connection")},
                             {LogCategory::BLOCK_CODE, text("log_tip_block_code")},
                             {LogCategory::SYSTEM, text("log_tip_system")}});
    panel.log_output->setPlaceholderText(text("log_placeholder"));
}

// The flag picks both the language code for window_text and the inline texts. The last call leaves
// the category out, so the picture also covers the default one.
void fill_lines(orvs::BottomLogPanel& panel, bool english) {
    using orvs::LogCategory;
    const char* language = english ? "en" : "ru";
    panel.log(orvs::window_text(language, "log_panels_unlocked"), LogCategory::SYSTEM);
    panel.log(english ? QStringLiteral("Preparing graph…") : QStringLiteral("Подготовка графа…"),
              LogCategory::STATUS);
    panel.log(english ? QStringLiteral("[TCP 192.168.1.40:5000] connected")
                      : QStringLiteral("[TCP 192.168.1.40:5000] подключено"),
              LogCategory::CONNECTION);
    panel.log(QStringLiteral("[Relay_1] in_1 = 1"), LogCategory::USER_PORTS);
    panel.log(english ? QStringLiteral("[Scene_select] scene 3 chosen")
                      : QStringLiteral("[Scene_select] выбрана сцена 3"),
              LogCategory::BLOCK_CODE);
    panel.log(orvs::window_text(language, "log_clipboard_empty"));
}

// Settings of their own, so that the shots do not depend on stored filters.
struct PanelFixture {
    // Member order matters: the settings path is taken from the folder and the panel keeps to the
    // settings, so they are built in that order. Destruction runs backwards, and the folder is
    // removed last.
    QTemporaryDir folder;
    QSettings settings{folder.filePath(QStringLiteral("settings.ini")), QSettings::IniFormat};
    orvs::BottomLogPanel panel{&settings};
};

QImage panel_with_lines(const char* language) {
    PanelFixture fixture;
    label_panel(fixture.panel, language);
    // Wrapping in QByteArray compares the characters; a bare == on the pointer would compare
    // addresses.
    fill_lines(fixture.panel, QByteArray(language) == "en");
    return grab_shown(fixture.panel, QSize(900, 300));
}

QImage empty_panel(const char* language) {
    PanelFixture fixture;
    label_panel(fixture.panel, language);
    return grab_shown(fixture.panel, QSize(900, 220));
}

// The filter menu as it drops down, one category switched off.
QImage filter_menu(const char* language) {
    PanelFixture fixture;
    label_panel(fixture.panel, language);
    fixture.panel.filter_action(orvs::LogCategory::CONNECTION)->setChecked(false);
    QMenu* menu = fixture.panel.filter_button()->menu();
    // Applies the style before sizeHint is read, so that the grab size fits the styled entries.
    menu->ensurePolished();
    return grab_shown(*menu, menu->sizeHint());
}

// The size has to be the one the shot passes to grab_shown, as the second point is counted from
// the lower right corner: 900 x 300 gives (870, 270), 900 x 220 gives (870, 190).
std::vector<PixelProbe> panel_probes(QSize size) {
    return {{QPoint(3, 3), PANEL, QStringLiteral("panel margin"), 2},
            {QPoint(size.width() - 30, size.height() - 30), LOG_BOX,
             QStringLiteral("empty part of the log box"), 2}};
}

}  // namespace

std::vector<Shot> bottom_log_shots() {
    std::vector<Shot> shots;
    for (const char* language : {"ru", "en"}) {
        const QString suffix = QString::fromLatin1(language);
        shots.push_back({QStringLiteral("bottom_log_lines_%1.png").arg(suffix),
                         [language] { return panel_with_lines(language); },
                         panel_probes(QSize(900, 300))});
        shots.push_back({QStringLiteral("bottom_log_empty_%1.png").arg(suffix),
                         [language] { return empty_panel(language); },
                         panel_probes(QSize(900, 220))});
        // The menu's size follows its texts, so no fixed pixel is probed.
        shots.push_back({QStringLiteral("bottom_log_filter_menu_%1.png").arg(suffix),
                         [language] { return filter_menu(language); },
                         {}});
    }
    return shots;
}

}  // namespace gallery
