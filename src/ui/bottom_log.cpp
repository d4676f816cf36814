#include "ui/bottom_log.hpp"

#include <QAbstractTextDocumentLayout>
#include <QAction>
#include <QClipboard>
#include <QDateTime>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QMenu>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QScopeGuard>
#include <QScrollBar>
#include <QSettings>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QToolButton>
#include <QVBoxLayout>
#include <vector>

#include "models/qt_text.hpp"
#include "ui/window_texts.hpp"

namespace orvs {
namespace {

// The filtered categories in menu order: every one but STATUS.
std::vector<LogCategory> filtered_categories() {
    std::vector<LogCategory> categories;
    for (const auto& [category, value] : LOG_CATEGORY_VALUES) {
        if (category != LogCategory::STATUS) categories.push_back(category);
    }
    return categories;
}

QString category_value_text(LogCategory category) {
    return to_qstring(log_category_value(category));
}

QString russian_text(const char* key) { return window_text("ru", key); }

LogCategoryTexts russian_category_labels() {
    return {{LogCategory::USER_PORTS, russian_text("log_cat_user_ports")},
            {LogCategory::CONNECTION, russian_text("log_cat_connection")},
            {LogCategory::BLOCK_CODE, russian_text("log_cat_block_code")},
            {LogCategory::SYSTEM, russian_text("log_cat_system")}};
}

// "[HH:MM:SS.mmm] " in local time. The local offset is looked up once a minute: the lookup reads
// the zone files, which would otherwise cost more than the rest of a log line.
QString time_stamp() {
    static qint64 offset_minute = -1;
    static qint64 offset_ms = 0;
    const qint64 now_ms = QDateTime::currentMSecsSinceEpoch();
    const qint64 minute = now_ms / 60000;
    if (minute != offset_minute) {
        offset_minute = minute;
        offset_ms =
            static_cast<qint64>(QDateTime::fromMSecsSinceEpoch(now_ms).offsetFromUtc()) * 1000;
    }
    constexpr qint64 DAY_MS = 86400000;
    qint64 in_day = (now_ms + offset_ms) % DAY_MS;
    if (in_day < 0) in_day += DAY_MS;
    QString stamp(15, QLatin1Char(' '));
    const auto put = [&stamp](qsizetype at, qint64 value, int digits) {
        for (int i = digits - 1; i >= 0; --i, value /= 10)
            stamp[at + i] = QChar(static_cast<char16_t>(u'0' + value % 10));
    };
    stamp[0] = QLatin1Char('[');
    put(1, in_day / 3600000, 2);
    stamp[3] = QLatin1Char(':');
    put(4, in_day / 60000 % 60, 2);
    stamp[6] = QLatin1Char(':');
    put(7, in_day / 1000 % 60, 2);
    stamp[9] = QLatin1Char('.');
    put(10, in_day % 1000, 3);
    stamp[13] = QLatin1Char(']');
    return stamp;
}

// The text cut to the given length with "…" after it; a surrogate pair is never split.
QString shown_text(const QString& text, qsizetype limit) {
    if (text.size() <= limit) return text;
    QString cut = text.left(limit);
    if (cut.back().isHighSurrogate()) cut.chop(1);
    return cut + QChar(0x2026);
}

// The whole text of a line the box shows cut, kept with its block.
class WholeLine : public QTextBlockUserData {
public:
    explicit WholeLine(QString text) : text(std::move(text)) {}
    const QString text;
};

// A block's text from a position on, whole when the block is a cut line and the part reaches
// its end.
QString block_text_from(const QTextBlock& block, int from, int to) {
    const QString shown = block.text();
    const auto* whole = dynamic_cast<const WholeLine*>(block.userData());
    if (whole != nullptr && to >= shown.size()) return whole->text.mid(from);
    return shown.mid(from, to - from);
}

// The text between two document positions, cut lines whole.
QString document_text_between(const QTextDocument* document, int start, int end) {
    QStringList lines;
    for (QTextBlock block = document->findBlock(start); block.isValid(); block = block.next()) {
        const int begin = block.position();
        if (begin > end) break;
        lines << block_text_from(block, std::max(start - begin, 0),
                                 std::min(end - begin, block.length() - 1));
        if (begin + block.length() > end) break;
    }
    return lines.join(QLatin1Char('\n'));
}

// The log box. A line goes into the document at once, but the view follows once per turn of the
// event loop: QPlainTextEdit lays out every appended line to place its scroll bar, which costs
// more than the rest of a line, while only the lines in view need laying out.
class LogBox : public QPlainTextEdit {
public:
    explicit LogBox(QWidget* parent) : QPlainTextEdit(parent) {}

    // `whole`: the line's whole text when `line` shows it cut.
    void append_line(const QString& line, const std::optional<QString>& whole = std::nullopt) {
        if (!view_due_) {
            view_due_ = true;
            QScrollBar* bar = verticalScrollBar();
            follow_end_ = (isVisible() && bar->value() >= bar->maximum()) || end_once_shown_;
            const QTextBlock top = firstVisibleBlock();
            kept_top_ = QTextCursor(top.isValid() ? top : document()->firstBlock());
            kept_line_offset_ = bar->value() - kept_top_.block().firstLineNumber();
            QMetaObject::invokeMethod(
                this, [this] { follow_lines(); }, Qt::QueuedConnection);
        }
        if (!isVisible()) show_end_on_show_ = true;
        QTextDocument* document = this->document();
        // The layout's signals would make the box lay the line out now.
        const QSignalBlocker quiet(document->documentLayout());
        // The document's own drop of the oldest lines lays out the new first line and then
        // measures every line; the box drops them itself.
        const int limit = document->maximumBlockCount();
        if (limit > 0) document->setMaximumBlockCount(0);
        const auto keep_limit = qScopeGuard([document, limit] {
            if (limit > 0) document->setMaximumBlockCount(limit);
        });
        // Inside an edit block placing a cursor lays nothing out; moving it would.
        QTextCursor cursor(document);
        cursor.beginEditBlock();
        cursor.setPosition(document->characterCount() - 1);
        // A paragraph separator starts a block, as insertBlock would, with one format lookup.
        cursor.insertText(document->isEmpty() ? line : QChar(QChar::ParagraphSeparator) + line);
        cursor.endEditBlock();
        if (whole) document->lastBlock().setUserData(new WholeLine(*whole));
        if (limit > 0) {
            const int excess = document->blockCount() - limit;
            if (excess > 0) {
                // An edit of its own: one edit at both ends would clear every line's layout.
                QTextCursor oldest(document);
                oldest.beginEditBlock();
                oldest.setPosition(0);
                oldest.setPosition(document->findBlockByNumber(excess).position(),
                                   QTextCursor::KeepAnchor);
                oldest.removeSelectedText();
                oldest.endEditBlock();
            }
        }
    }

protected:
    // Ctrl+C and drags take cut lines whole.
    QMimeData* createMimeDataFromSelection() const override {
        const QTextCursor cursor = textCursor();
        auto* data = new QMimeData;
        data->setText(
            document_text_between(document(), cursor.selectionStart(), cursor.selectionEnd()));
        return data;
    }

    void showEvent(QShowEvent* event) override {
        // As QPlainTextEdit does for lines appended while it was hidden: the end comes into
        // view. The box takes its size only as its dock is laid out, maybe turns later: until
        // it has one, each new size and each batch of lines shows the end again.
        if (show_end_on_show_) {
            show_end_on_show_ = false;
            end_once_shown_ = true;
            follow_end_ = true;
            ensureCursorVisible();
        }
        QPlainTextEdit::showEvent(event);
    }

    void resizeEvent(QResizeEvent* event) override {
        QPlainTextEdit::resizeEvent(event);
        if (!end_once_shown_) return;
        QScrollBar* bar = verticalScrollBar();
        bar->setValue(bar->maximum());
        if (viewport()->height() > 0) end_once_shown_ = false;
    }

private:
    void follow_lines() {
        view_due_ = false;
        QAbstractTextDocumentLayout* layout = document()->documentLayout();
        // What the blocked layout would have said: the scroll bar takes the new lines.
        emit layout->documentSizeChanged(layout->documentSize());
        QScrollBar* bar = verticalScrollBar();
        if (follow_end_) {
            bar->setValue(bar->maximum());
        } else {
            // The line shown at the top stays there; once it has dropped off, the oldest line.
            bar->setValue(kept_top_.block().firstLineNumber() + kept_line_offset_);
        }
        kept_top_ = QTextCursor();
        viewport()->update();
    }

    bool view_due_ = false;
    bool follow_end_ = false;
    bool show_end_on_show_ = false;
    bool end_once_shown_ = false;
    QTextCursor kept_top_;
    int kept_line_offset_ = 0;
};

}  // namespace

QString BottomLogPanel::filter_setting_key(LogCategory category) {
    return QStringLiteral("log_filter_") + category_value_text(category);
}

BottomLogPanel::BottomLogPanel(QSettings* settings, QWidget* parent)
    : QWidget(parent), settings_(settings) {
    if (settings_ == nullptr) {
        own_settings_ =
            std::make_unique<QSettings>(QStringLiteral("ORVS"), QStringLiteral("Desktop"));
        settings_ = own_settings_.get();
    }

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(10, 10, 10, 10);
    layout->setSpacing(8);
    auto* top = new QHBoxLayout;
    top->addStretch(1);

    filter_button_ = new QToolButton(this);
    filter_button_->setAutoRaise(true);
    filter_button_->setPopupMode(QToolButton::InstantPopup);
    filter_menu_ = new QMenu(filter_button_);
    filter_menu_->setToolTipsVisible(true);
    for (LogCategory category : filtered_categories()) {
        auto* action = filter_menu_->addAction(category_value_text(category));
        action->setCheckable(true);
        action->setChecked(is_category_visible(category));
        connect(action, &QAction::toggled, this, [this, category](bool on) {
            settings_->setValue(filter_setting_key(category), on);
        });
        filter_actions_.insert(category, action);
    }
    // The settings may have changed elsewhere since the menu was last shown.
    connect(filter_menu_, &QMenu::aboutToShow, this, &BottomLogPanel::sync_filter_checks);
    filter_button_->setMenu(filter_menu_);
    top->addWidget(filter_button_);

    clear_button_ = new QToolButton(this);
    clear_button_->setAutoRaise(true);
    clear_button_->setText(QStringLiteral("\u00d7"));
    connect(clear_button_, &QToolButton::clicked, this, &BottomLogPanel::clear_log);
    top->addWidget(clear_button_);
    layout->addLayout(top);

    log_output = new LogBox(this);
    log_output->setReadOnly(true);
    log_output->setMaximumBlockCount(MAX_LOG_LINES);
    log_output->setUndoRedoEnabled(false);
    log_output->setPlaceholderText(russian_text("log_placeholder"));
    log_output->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(log_output, &QPlainTextEdit::customContextMenuRequested, this,
            &BottomLogPanel::show_context_menu);
    layout->addWidget(log_output, 1);

    const QString menu_title = russian_text("log_filter_menu");
    set_filter_labels(menu_title, russian_text("log_filter_clear_tip"), russian_category_labels(),
                      russian_text("log_filter_clear_ctx"), menu_title);
    set_copy_labels(russian_text("log_copy_ctx"), russian_text("log_copy_all_ctx"));
}

BottomLogPanel::~BottomLogPanel() = default;

void BottomLogPanel::set_filter_labels(const QString& menu_title, const QString& clear_tip,
                                       const LogCategoryTexts& category_labels,
                                       const QString& clear_label,
                                       const std::optional<QString>& menu_tooltip,
                                       const LogCategoryTexts& category_tooltips) {
    filter_button_->setText(menu_title);
    filter_button_->setToolTip(menu_tooltip ? *menu_tooltip : menu_title);
    clear_button_->setText(QStringLiteral("\u00d7"));
    clear_button_->setToolTip(clear_tip);
    for (auto it = filter_actions_.cbegin(); it != filter_actions_.cend(); ++it) {
        it.value()->setText(category_labels.value(it.key(), category_value_text(it.key())));
        // Without tooltips for the categories every entry's tooltip is empty.
        it.value()->setToolTip(category_tooltips.value(it.key()));
    }
    clear_label_ = clear_label;
}

QAction* BottomLogPanel::filter_action(LogCategory category) const {
    return filter_actions_.value(category, nullptr);
}

bool BottomLogPanel::is_category_visible(LogCategory category) const {
    if (category == LogCategory::STATUS) return true;
    return settings_->value(filter_setting_key(category), true).toBool();
}

void BottomLogPanel::log(const QString& text, std::optional<LogCategory> category) {
    if (!is_category_visible(category.value_or(LogCategory::SYSTEM))) return;
    if (log_output == nullptr) return;
    try {
        const QString stamp = time_stamp();
        const QString shown = shown_text(text, MAX_LINE_CHARS);
        // Built by the constructor.
        static_cast<LogBox*>(log_output.data())
            ->append_line(stamp + shown, shown.size() == text.size()
                                             ? std::nullopt
                                             : std::optional<QString>(stamp + text));
    } catch (...) {
        // A line the widget cannot take is not worth failing the caller.
    }
}

void BottomLogPanel::clear_log() {
    if (log_output != nullptr) log_output->clear();
}

void BottomLogPanel::sync_filter_checks() {
    for (auto it = filter_actions_.cbegin(); it != filter_actions_.cend(); ++it) {
        const QSignalBlocker quiet(it.value());
        it.value()->setChecked(is_category_visible(it.key()));
    }
}

void BottomLogPanel::set_copy_labels(const QString& copy_label, const QString& copy_all_label) {
    copy_label_ = copy_label;
    copy_all_label_ = copy_all_label;
}

QString BottomLogPanel::copied_text(const QPoint& at) const {
    if (log_output == nullptr) return {};
    const QTextCursor selection = log_output->textCursor();
    if (selection.hasSelection()) {
        return document_text_between(log_output->document(), selection.selectionStart(),
                                     selection.selectionEnd());
    }
    const QTextBlock block = log_output->cursorForPosition(at).block();
    return block.isValid() ? block_text_from(block, 0, block.length() - 1) : QString();
}

QString BottomLogPanel::all_text() const {
    if (log_output == nullptr) return {};
    const QTextDocument* document = log_output->document();
    return document_text_between(document, 0, document->characterCount() - 1);
}

void BottomLogPanel::show_context_menu(const QPoint& position) {
    if (log_output == nullptr) return;
    auto* menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    QAction* copy = menu->addAction(copy_label_, this, [this, position] {
        QGuiApplication::clipboard()->setText(copied_text(position));
    });
    copy->setEnabled(!log_output->document()->isEmpty());
    QAction* copy_all = menu->addAction(
        copy_all_label_, this, [this] { QGuiApplication::clipboard()->setText(all_text()); });
    copy_all->setEnabled(!log_output->document()->isEmpty());
    menu->addSeparator();
    menu->addAction(clear_label_, this, &BottomLogPanel::clear_log);
    menu->popup(log_output->viewport()->mapToGlobal(position));
}

}  // namespace orvs
