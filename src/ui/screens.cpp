/*
 * Builds the start page and the about page and turns clicks and file drops on them into signals;
 * opening or creating a project is left to the receiver. The constructors put in the Russian
 * texts, and set_language replaces them later. The recent area shows either a placeholder label or
 * the list, switched by set_recent_projects. The start buttons share one column whose width
 * depends on their texts, so it is measured again after the texts change.
 */
#include "ui/screens.hpp"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

#include "branding.hpp"
#include "storage/project_file_drop.hpp"
#include "ui/window_texts.hpp"

namespace orvs {
namespace {

constexpr int MIN_COLUMN_WIDTH = 280;
// The list grows with its rows up to this many pixels, then scrolls.
constexpr int RECENT_MAX_HEIGHT = 280;
constexpr int RECENT_FALLBACK_ROW_HEIGHT = 18;
// The first colour marks a path that exists, the second one that is missing.
constexpr const char* RECENT_PRESENT_COLOR = "#FFFFFF";
constexpr const char* RECENT_MISSING_COLOR = "#8A8A8A";

// The selectors use the object name given to the list in the constructor; without a match these
// rules do not apply. The plain item rule sets no colour, which lets the foreground of each row
// show.
constexpr const char* RECENT_LIST_STYLE = R"(
QListWidget#startRecentList {
    background: transparent;
    border: none;
    padding: 0px;
    outline: 0;
    color: #FFFFFF;
}
QListWidget#startRecentList::item {
    background: transparent;
    padding-top: 1px;
    padding-bottom: 1px;
    margin: 0px;
}
QListWidget#startRecentList::item:hover {
    background: #2A3344;
}
QListWidget#startRecentList::item:selected {
    background: #2A3344;
    color: #FFFFFF;
}
)";

// Made inside their parents: a widget moved into another parent is styled again.
QLabel* styled_label(const QString& text, const char* style, Qt::Alignment alignment,
                     QWidget* parent) {
    auto* label = new QLabel(text, parent);
    // The default format guesses, so a text that looks like markup would be rendered as such; this
    // shows it literally.
    label->setTextFormat(Qt::PlainText);
    label->setStyleSheet(QString::fromLatin1(style));
    label->setAlignment(alignment);
    return label;
}

QPushButton* start_button(const QString& text, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setMinimumHeight(40);
    // Expanding makes each button fill the column, so buttons with different texts end up equally
    // wide.
    button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

QString ru(const char* key) { return window_text("ru", key); }

// The about page's body keeps its line breaks and gets a line height of 1.4.
QString about_body_html(const QString& body) {
    // Escaping comes before the line breaks are replaced; the other way round the break tags would
    // be escaped too and appear as text.
    return QStringLiteral("<div style=\"line-height:140%;\">") +
           body.toHtmlEscaped().replace(QLatin1Char('\n'), QStringLiteral("<br>")) +
           QStringLiteral("</div>");
}

}  // namespace

StartScreen::StartScreen(QWidget* parent) : QWidget(parent) {
    // Without this Qt does not deliver the drag and drop events handled below.
    setAcceptDrops(true);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(80, 60, 80, 60);
    outer->setSpacing(12);

    auto* hero = new QWidget(this);
    hero->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
    auto* hero_layout = new QVBoxLayout(hero);
    hero_layout->setContentsMargins(0, 0, 0, 0);
    // This stretch and the equal one after the column keep the column vertically centred. The hero
    // itself takes the spare height of the page, which leaves the recent area at the bottom.
    hero_layout->addStretch(1);
    column_ = new QWidget(hero);
    auto* column_layout = new QVBoxLayout(column_);
    column_layout->setContentsMargins(0, 0, 0, 0);
    column_layout->setSpacing(12);
    column_layout->addWidget(styled_label(QString::fromUtf8(APP_DISPLAY_NAME),
                                          "font-size: 38px; font-weight: 700; color: #E5ECFA;",
                                          Qt::AlignHCenter, column_));
    column_layout->addWidget(styled_label(QString::fromUtf8(APP_SUBTITLE),
                                          "font-size: 14px; color: #97A7C3;", Qt::AlignHCenter,
                                          column_));
    column_layout->addSpacing(22);
    create_button_ = start_button(ru("start_btn_create"), column_);
    open_button_ = start_button(ru("start_btn_open"), column_);
    about_button_ = start_button(ru("start_btn_about"), column_);
    for (QPushButton* button : {create_button_, open_button_, about_button_}) {
        column_layout->addWidget(button);
    }
    hero_layout->addWidget(column_, 0, Qt::AlignHCenter);
    hero_layout->addStretch(1);
    outer->addWidget(hero, 1);

    auto* recent = new QWidget(this);
    auto* recent_layout = new QVBoxLayout(recent);
    recent_layout->setContentsMargins(0, 0, 0, 0);
    recent_layout->setSpacing(4);
    recent_title_ = styled_label(ru("start_recent_title"), "font-size: 12px; color: #B5B5B5;",
                                 Qt::AlignLeft, recent);
    recent_empty_ = styled_label(ru("recent_empty_placeholder"), "font-size: 11px; color: #8A8A8A;",
                                 Qt::AlignLeft, recent);
    recent_list_ = new QListWidget(recent);
    recent_list_->setObjectName(QStringLiteral("startRecentList"));
    recent_list_->setMinimumWidth(560);
    recent_list_->setMaximumWidth(720);
    // Holds until set_recent_projects fixes the height, which sets both the minimum and the
    // maximum.
    recent_list_->setMaximumHeight(RECENT_MAX_HEIGHT);
    recent_list_->setFrameShape(QFrame::NoFrame);
    recent_list_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    recent_list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    recent_list_->setSpacing(0);
    recent_list_->setStyleSheet(QString::fromLatin1(RECENT_LIST_STYLE));
    // The page starts with the placeholder visible, until a list with paths arrives.
    recent_list_->hide();
    recent_layout->addWidget(recent_title_);
    recent_layout->addWidget(recent_empty_);
    recent_layout->addWidget(recent_list_);
    outer->addWidget(recent, 0, Qt::AlignHCenter);

    connect(create_button_, &QPushButton::clicked, this, &StartScreen::create_project_requested);
    connect(open_button_, &QPushButton::clicked, this, &StartScreen::open_project_requested);
    connect(about_button_, &QPushButton::clicked, this, &StartScreen::show_about_requested);
    // The path is read from the row's data, not its text. A row with an empty path emits nothing;
    // one whose file is missing still emits, so the receiver has to handle that case.
    connect(recent_list_, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) {
        const QString path = item->data(Qt::UserRole).toString();
        if (!path.isEmpty()) emit recent_project_requested(path);
    });
    // Runs last because the size hints depend on the button texts.
    update_column_width();
}

void StartScreen::update_column_width() {
    int width = MIN_COLUMN_WIDTH;
    // The widest hint wins, but not below the minimum: hints of 210, 320 and 250 give 320, and
    // three hints under 280 give 280.
    for (QPushButton* button : {create_button_, open_button_, about_button_}) {
        width = std::max(width, button->sizeHint().width());
    }
    // A fixed width sets the minimum and the maximum, so the column also shrinks back when shorter
    // texts come in.
    column_->setFixedWidth(width);
}

void StartScreen::set_recent_projects(const QStringList& paths, const QString& empty_label) {
    // Clearing deletes the old items, so each call replaces the list instead of adding to it.
    recent_list_->clear();
    recent_title_->show();
    if (paths.isEmpty()) {
        recent_list_->hide();
        // The placeholder takes its text from the caller; set_language does not touch it, so a
        // language change reaches it only through this method.
        recent_empty_->setText(empty_label);
        recent_empty_->show();
        return;
    }
    recent_empty_->hide();
    recent_list_->show();
    for (const QString& path : paths) {
        // Giving the list as parent appends the item, so rows keep the order of the paths,
        // duplicates included.
        auto* item = new QListWidgetItem(path, recent_list_);
        item->setToolTip(path);
        item->setData(Qt::UserRole, path);
        // The file is looked up once, while the list is filled; the colour does not follow later
        // changes on disk until the next call.
        const bool present = !path.isEmpty() && QFileInfo::exists(path);
        item->setForeground(
            QColor(QString::fromLatin1(present ? RECENT_PRESENT_COLOR : RECENT_MISSING_COLOR)));
    }
    // Measured after the rows are added, since the hint is -1 for a row that does not exist. All
    // rows are taken to be as high as the first.
    int row_height = recent_list_->sizeHintForRow(0);
    if (row_height <= 0) row_height = RECENT_FALLBACK_ROW_HEIGHT;
    // With rows of 18 pixels, 5 paths give 5 * 18 + 4 = 94, while 20 paths would give 364 and are
    // held at 280.
    recent_list_->setFixedHeight(
        std::min(static_cast<int>(paths.size()) * row_height + 4, RECENT_MAX_HEIGHT));
}

void StartScreen::set_language(const QString& create_text, const QString& open_text,
                               const QString& about_text, const QString& recent_title) {
    create_button_->setText(create_text);
    open_button_->setText(open_text);
    about_button_->setText(about_text);
    recent_title_->setText(recent_title);
    update_column_width();
}

void StartScreen::dragEnterEvent(QDragEnterEvent* event) {
    // The drag must be accepted on entry, or Qt sends this widget neither the moves nor the drop.
    if (mime_data_has_acceptable_project_file(event->mimeData())) {
        event->acceptProposedAction();
        return;
    }
    QWidget::dragEnterEvent(event);
}

void StartScreen::dragMoveEvent(QDragMoveEvent* event) {
    // The same test as on entry, so the answer does not change while the drag moves across the
    // page.
    if (mime_data_has_acceptable_project_file(event->mimeData())) {
        event->acceptProposedAction();
        return;
    }
    QWidget::dragMoveEvent(event);
}

void StartScreen::dropEvent(QDropEvent* event) {
    // The paths are taken out only at the drop. One signal carries them all, and it is not sent
    // for an empty list.
    const QStringList paths = project_file_paths_from_mime_data(event->mimeData());
    if (!paths.isEmpty()) {
        event->acceptProposedAction();
        emit project_files_dropped(paths);
        return;
    }
    QWidget::dropEvent(event);
}

AboutScreen::AboutScreen(QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(70, 50, 70, 50);
    layout->setSpacing(12);
    title_ = styled_label(QString(), "font-size: 24px; font-weight: 700; color: #E5ECFA;",
                          Qt::AlignLeft, this);
    body_ = new QLabel(this);
    // Rich text is needed for the markup from about_body_html; the title stays plain.
    body_->setTextFormat(Qt::RichText);
    body_->setWordWrap(true);
    body_->setStyleSheet(QStringLiteral("font-size: 12px; color: #97A7C3;"));
    back_button_ = new QPushButton(this);
    back_button_->setMaximumWidth(120);
    layout->addWidget(title_);
    layout->addWidget(body_);
    layout->addSpacing(16);
    layout->addWidget(back_button_, 0, Qt::AlignLeft);
    // Takes the spare height below the button, which keeps the content at the top.
    layout->addStretch(1);
    connect(back_button_, &QPushButton::clicked, this, &AboutScreen::back_requested);
    // Fills all three widgets, so it has to come after they are made.
    set_language(ru("about_page_title"), ru("about_page_body"), ru("about_page_back"));
}

void AboutScreen::set_language(const QString& title, const QString& body,
                               const QString& back_text) {
    title_->setText(title);
    body_->setText(about_body_html(body));
    back_button_->setText(back_text);
}

}  // namespace orvs
