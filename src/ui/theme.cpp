/*
 * Turns two style sheet templates with named placeholders into the text of the application's Qt
 * style sheet. The palette in TOKENS and the INDICATOR_ constants supply the values, and plain
 * text replacement puts them in. The main template covers the widgets and the radio buttons; the
 * look of check indicators is a template of its own, because it is repeated for several selectors
 * and can also be asked for one selector alone. A number of colours stand directly in the main
 * template, so a change of the palette does not reach them.
 */
#include "ui/theme.hpp"

#include <utility>

namespace orvs {
namespace {

// Later rules win over earlier ones of equal weight; the order is part of the look.
constexpr const char* STYLESHEET_TEMPLATE = R"(
QWidget {
    background-color: {bg_app};
    color: {text_primary};
    font-family: "Segoe UI", "DejaVu Sans", "Liberation Sans", "Noto Sans", sans-serif;
    font-size: 10pt;
}
QMenuBar {
    background-color: {bg_elev_1};
    border-bottom: 1px solid {border_soft};
    padding: 2px 6px;
}
QMenuBar::item {
    background: transparent;
    padding: 6px 10px;
}
QMenuBar::item:selected {
    background-color: #3C3C3C;
    border-radius: {radius_sm}px;
}
QMenu {
    background-color: #252526;
    border: 1px solid #3C3C3C;
    padding: 4px;
}
QMenu::item {
    padding: 6px 16px;
    border-radius: 4px;
}
QMenu::item:selected {
    background-color: #04395E;
}
QDialog, QMessageBox {
    background-color: #1B1D22;
}
QDialog QPushButton, QDialogButtonBox QPushButton {
    background-color: #2F333A;
    border: 1px solid #4E97CC;
    border-radius: 8px;
    color: #E6EEF9;
    min-height: 28px;
    min-width: 88px;
    padding: 6px 14px;
}
QMessageBox QPushButton {
    background-color: #2F333A;
    border: 1px solid #4E97CC;
    border-radius: 8px;
    color: #E6EEF9;
    min-height: 32px;
    min-width: 0px;
    padding: 6px 18px;
}
QDialog QPushButton:hover, QDialogButtonBox QPushButton:hover, QMessageBox QPushButton:hover {
    background-color: #3A4049;
    border-color: #66B3F2;
}
QDialog QPushButton:pressed, QDialogButtonBox QPushButton:pressed,
QMessageBox QPushButton:pressed {
    background-color: #2A2F37;
    border-color: #3E86B6;
}
QDialog QPushButton:disabled, QDialogButtonBox QPushButton:disabled,
QMessageBox QPushButton:disabled {
    color: #A8B4C7;
    border-color: #6A7484;
    background-color: #3B414A;
}
#orvsAuxDialog {
    padding: 4px;
}
#orvsAuxDialog QLabel {
    min-height: 0px;
    padding: 0px;
}
#orvsAuxDialog QLineEdit, #orvsAuxDialog QComboBox, #orvsAuxDialog QSpinBox,
#orvsAuxDialog QDoubleSpinBox {
    min-height: 26px;
    max-height: 40px;
    padding: 2px 8px;
}
#orvsAuxDialog QPushButton {
    min-height: 26px;
    min-width: 80px;
    padding: 4px 12px;
}
#orvsAuxDialog QCheckBox {
    min-height: 22px;
    spacing: 6px;
}
QMainWindow::separator {
    background-color: {border_soft};
    width: 1px;
    height: 1px;
}
QToolBar {
    background-color: #1F2024;
    border: none;
    border-bottom: 1px solid #2E3137;
    spacing: 3px;
    padding: 3px 6px;
    min-height: {toolbar_h}px;
}
QToolBar::separator {
    background-color: #32363E;
    width: 1px;
    margin: 4px 5px;
}
QToolBar QToolButton {
    background-color: transparent;
    border: 1px solid transparent;
    border-radius: 3px;
    padding: 2px;
    min-width: 22px;
    min-height: 22px;
    color: {text_primary};
}
QToolBar QToolButton:hover {
    background-color: #2A2E36;
    border-color: #3C78B5;
}
QToolBar QToolButton:pressed {
    background-color: #1E4062;
    border-color: #2B6CA8;
}
QToolBar QToolButton:checked {
    background-color: #0F365A;
    border-color: #2B6CA8;
}
QDockWidget {
    border: 1px solid {border_soft};
    border-radius: {radius_md}px;
}
QDockWidget::title {
    background-color: {bg_elev_1};
    border-bottom: 1px solid {border_soft};
    padding: 6px 10px;
    min-height: 24px;
    color: {text_secondary};
    font-weight: bold;
}
QDockWidget::close-button, QDockWidget::float-button {
    border: none;
    background: transparent;
    padding: 2px;
}
QDockWidget::close-button:hover, QDockWidget::float-button:hover {
    background: #3E3E42;
    border-radius: 4px;
}
QStatusBar {
    background-color: {bg_elev_1};
    border-top: 1px solid {border_soft};
    color: {text_secondary};
}
QTabWidget::pane {
    border: 1px solid {border_soft};
    border-radius: {radius_sm}px;
    top: -1px;
}
QTabBar::tab {
    background-color: {bg_elev_2};
    border: 1px solid {border_soft};
    border-bottom: none;
    border-top-left-radius: {radius_sm}px;
    border-top-right-radius: {radius_sm}px;
    min-height: 30px;
    padding: 4px 10px;
    margin-right: 2px;
    color: {text_secondary};
}
QTabBar::tab:selected {
    background-color: {bg_elev_1};
    color: {text_primary};
}
QTabWidget#orvsRightSidebarTabs QTabBar::tab {
    min-height: 20px;
    max-height: 28px;
    padding: 2px 8px;
    font-size: 11px;
}
QTabWidget#orvsRightSidebarTabs::pane {
    padding: 2px;
}
QListWidget, QPlainTextEdit, QTextEdit {
    background-color: #1F1F1F;
    border: 1px solid {border_soft};
    border-radius: {radius_sm}px;
    padding: 6px;
}
QListWidget::item {
    border-radius: {radius_sm}px;
    padding: 7px 8px;
    margin-top: 2px;
    margin-bottom: 2px;
}
QListWidget::item:selected {
    background-color: #094771;
    color: {text_primary};
}
QTreeWidget, QTreeView#projectTree {
    background-color: #1E1E1E;
    border: 1px solid {border_soft};
    border-radius: {radius_sm}px;
    padding: 4px;
    outline: 0;
}
QTreeWidget::item {
    padding-left: 4px;
}
QTreeView#projectTree::item {
    padding-left: 4px;
    min-height: 18px;
}
QTreeWidget::item:selected, QTreeView#projectTree::item:selected {
    background-color: #094771;
}
QTableView {
    selection-background-color: #094771;
    selection-color: {text_primary};
}
QHeaderView::section {
    background-color: #252526;
    color: {text_muted};
    border: none;
    padding: 4px;
}
QLabel#sectionHeader {
    color: #8A8A8A;
    font-size: 9pt;
    letter-spacing: 0.5px;
    font-weight: bold;
}
QLineEdit, QTextEdit {
    background-color: #1F1F1F;
    border: 1px solid {border_soft};
    border-radius: {radius_sm}px;
    padding: 0px 10px;
    min-height: {input_h}px;
}
QLineEdit:focus, QTextEdit:focus {
    border: 1px solid {border_focus};
}
QLabel {
    color: {text_secondary};
}
QPushButton {
    background-color: #2D2D30;
    border: 1px solid {border_soft};
    border-radius: {radius_sm}px;
    padding: 8px 12px;
    color: {text_primary};
    min-height: {button_h}px;
}
QPushButton:hover {
    background-color: #37373D;
    border-color: #5A5A5F;
}
QPushButton:pressed {
    background-color: #3E3E42;
}
QSplitter::handle {
    background-color: #2D2D30;
}
QSplitter::handle:hover {
    background-color: #3E3E42;
}
QScrollBar:vertical {
    background: #1E1E1E;
    width: 12px;
    margin: 2px;
}
QScrollBar::handle:vertical {
    background: #8C8C92;
    border-radius: 5px;
    min-height: 30px;
}
QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical {
    height: 0px;
}
QScrollBar:horizontal {
    background: #1E1E1E;
    height: 12px;
    margin: 2px;
}
QScrollBar::handle:horizontal {
    background: #8C8C92;
    border-radius: 5px;
    min-width: 30px;
}
QScrollBar::add-line:horizontal, QScrollBar::sub-line:horizontal {
    width: 0px;
}
QScrollBar::handle:hover {
    background: #A6A6AC;
}
QScrollBar::add-page, QScrollBar::sub-page {
    background: none;
}
QRadioButton::indicator {
    width: 14px;
    height: 14px;
    border: 1px solid {indicator_frame};
    border-radius: 8px;
    background-color: {indicator_ground};
}
QRadioButton::indicator:checked {
    background-color: qradialgradient(cx: 0.5, cy: 0.5, radius: 0.5, fx: 0.5, fy: 0.5,
        stop: 0 {indicator_mark}, stop: 0.42 {indicator_mark}, stop: 0.52 {indicator_checked},
        stop: 1 {indicator_checked});
}
QRadioButton::indicator:hover {
    border-color: #FFFFFF;
}
)";

// Checked boxes carry the tick image; the frame stays light in both states.
constexpr const char* CHECK_INDICATOR_TEMPLATE = R"(
{selector}::indicator {
    width: 14px;
    height: 14px;
    border: 1px solid {indicator_frame};
    background-color: {indicator_ground};
    border-radius: 3px;
}
{selector}::indicator:checked {
    background-color: {indicator_checked};
    image: url(:/orvs/theme/check_tick.png);
}
{selector}::indicator:hover {
    border-color: #FFFFFF;
}
{selector}::indicator:disabled {
    border-color: #888888;
}
)";

// Replaces the indicator placeholders in either template. A placeholder is matched with both of
// its braces, so the braces that open and close the style rules stay untouched. The text is taken
// by value and changed in place, which leaves the caller's template as it was.
QString fill_indicator_colours(QString text) {
    // For example "border: 1px solid {indicator_frame};" becomes "border: 1px solid #C5CCD6;". The
    // replacement covers each occurrence in the text.
    text.replace(QLatin1String("{indicator_frame}"), QLatin1String(INDICATOR_FRAME));
    text.replace(QLatin1String("{indicator_ground}"), QLatin1String(INDICATOR_GROUND));
    text.replace(QLatin1String("{indicator_checked}"), QLatin1String(INDICATOR_CHECKED));
    // The mark colour occurs in the radio button's gradient, where the dot is drawn by colour
    // stops. The check template has no such placeholder, as its tick is an image, and there this
    // replacement changes nothing.
    text.replace(QLatin1String("{indicator_mark}"), QLatin1String(INDICATOR_MARK));
    return text;
}

}  // namespace

// Builds the four indicator rules (plain, checked, hovered, disabled) for one selector. The
// selector goes directly in front of "::indicator", so a list such as "A, B" would give the
// indicator part to B alone; call the method once for each selector and join the results, as
// build_stylesheet does.
QString check_indicator_rules(const QString& selector) {
    // Trimming removes the line breaks that the raw string has after its opening and before its
    // closing delimiter.
    QString rules = fill_indicator_colours(QString::fromUtf8(CHECK_INDICATOR_TEMPLATE).trimmed());
    // The selector goes in after the colours, so its text is not searched for colour placeholders.
    // With "QCheckBox" the first rule starts with "QCheckBox::indicator {".
    rules.replace(QLatin1String("{selector}"), selector);
    // The closing line break lets the results of several calls be joined without a separator.
    return rules + QLatin1Char('\n');
}

// Fills the main template first and then appends the check indicator rules. The method keeps no
// state and builds the text anew at each call, so a caller that needs it repeatedly should keep
// the result.
QString build_stylesheet() {
    // One row for each placeholder that the palette fills, braces included. A placeholder used in
    // the template without a row here would stay in the sheet as literal text and spoil its rule.
    // The sizes are bare numbers because the template writes the unit itself: "{radius_sm}px"
    // becomes "6px".
    const std::pair<const char*, QString> values[] = {
        {"{bg_app}", TOKENS.bg_app},
        {"{bg_elev_1}", TOKENS.bg_elev_1},
        {"{bg_elev_2}", TOKENS.bg_elev_2},
        {"{border_soft}", TOKENS.border_soft},
        {"{border_focus}", TOKENS.border_focus},
        {"{text_primary}", TOKENS.text_primary},
        {"{text_secondary}", TOKENS.text_secondary},
        {"{text_muted}", TOKENS.text_muted},
        {"{radius_sm}", QString::number(TOKENS.radius_sm)},
        {"{radius_md}", QString::number(TOKENS.radius_md)},
        {"{toolbar_h}", QString::number(TOKENS.toolbar_h)},
        {"{input_h}", QString::number(TOKENS.input_h)},
        {"{button_h}", QString::number(TOKENS.button_h)},
    };
    QString sheet = fill_indicator_colours(QString::fromUtf8(STYLESHEET_TEMPLATE).trimmed());
    // The order of the rows does not matter: none of the values contains a placeholder, and the
    // closing brace keeps one name from matching the beginning of a longer one.
    for (const auto& [name, value] : values) sheet.replace(QLatin1String(name), value);
    // The check rules come last, so they win over earlier rules of equal weight. A type selector
    // in Qt style sheets also matches subclasses, so QAbstractItemView covers the checkable items
    // of lists, trees and tables with one set of rules.
    return sheet + QLatin1Char('\n') + check_indicator_rules(QStringLiteral("QCheckBox")) +
           check_indicator_rules(QStringLiteral("QAbstractItemView"));
}

}  // namespace orvs
