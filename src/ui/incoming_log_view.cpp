/*
 * Keeps a bounded log of received values and shows it as plain text, one stamped line per value.
 * IncomingLogValues is the owner's store; the view keeps no values, just the lines waiting to go
 * in and the number of text blocks each shown line takes. Text arrives either through redraw,
 * which replaces everything, or through append_value, which queues a line for flush_pending. The
 * block counts must match the document at each step, because trimming old lines from the top
 * relies on them to find where the first kept line begins.
 */
#include "ui/incoming_log_view.hpp"

#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

namespace orvs {

bool IncomingLogValues::append(const RuntimeValue& value, const QTime& time) {
    if (!link_wire_value_is_nonempty(value)) return false;
    entries_.push_back({value, time});
    while (entries_.size() > INCOMING_LOG_LIMIT) entries_.pop_front();
    return true;
}

// Goes through append, so empty entries are skipped and just the newest INCOMING_LOG_LIMIT of a
// longer list stay.
void IncomingLogValues::assign(const std::vector<IncomingLogEntry>& entries) {
    entries_.clear();
    for (const IncomingLogEntry& entry : entries) append(entry.value, entry.time);
}

std::vector<RuntimeValue> IncomingLogValues::to_vector() const {
    std::vector<RuntimeValue> values;
    values.reserve(entries_.size());
    for (const IncomingLogEntry& entry : entries_) values.push_back(entry.value);
    return values;
}

IncomingLogView::IncomingLogView(QWidget* parent) : QPlainTextEdit(parent) {
    setReadOnly(true);
    setUndoRedoEnabled(false);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setContextMenuPolicy(Qt::CustomContextMenu);
    flush_timer_.setSingleShot(true);
    flush_timer_.setInterval(0);
    connect(&flush_timer_, &QTimer::timeout, this, &IncomingLogView::flush_pending);
}

// The cut is chosen on the raw text and control bytes are escaped afterwards, so escapes do not
// use up the limit. In HEX, 5000 bytes make 20000 characters, are cut to 16000 and end in "…
// (5000)".
QString IncomingLogView::shown_text(const RuntimeValue& value, bool hex) {
    QString text = hex ? format_incoming_hex_escapes(value) : format_incoming_ascii(value);
    qsizetype length = 0;
    qsizetype cut = -1;
    if (hex) {
        // Four characters a byte.
        length = text.size() / 4;
        if (length > INCOMING_LOG_SHOWN_LIMIT) cut = INCOMING_LOG_SHOWN_LIMIT * 4;
    } else if (text.size() > INCOMING_LOG_SHOWN_LIMIT) {
        // Characters as block code counts them: a surrogate pair is one and stays whole.
        for (qsizetype i = 0; i < text.size(); ++i) {
            if (i > 0 && text.at(i).isLowSurrogate() && text.at(i - 1).isHighSurrogate()) continue;
            // Marks the start of the first character over the limit, and counting goes on for the
            // full length. 3000 surrogate pairs take 6000 units but count as 3000, so nothing is
            // cut.
            if (length == INCOMING_LOG_SHOWN_LIMIT) cut = i;
            ++length;
        }
    }
    // Control bytes are shown as escapes, never as boxes of a missing glyph; the cut above counts
    // the characters as they came.
    if (cut < 0) return hex ? text : visible_control_escapes(text);
    text.truncate(cut);
    return (hex ? text : visible_control_escapes(text)) + QStringLiteral("… (%1)").arg(length);
}

QString IncomingLogView::shown_line(const QTime& time, const RuntimeValue& value, bool hex) {
    return stamped_incoming_log_line(incoming_log_timestamp(time), shown_text(value, hex));
}

// Starts at 1 for the break that follows the line, or at 0 when a final "\r" merges with that
// break. "a\nb" gives 2, and "a\r" gives 0 + 1 = 1.
int IncomingLogView::line_block_span(const QString& line) {
    // The characters at which the text document starts a new block; "\r\n" is one break.
    int blocks = line.endsWith(u'\r') ? 0 : 1;
    const qsizetype n = line.size();
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t c = line.at(i).unicode();
        if (c == u'\r') {
            if (i + 1 < n && line.at(i + 1) == u'\n') ++i;
            ++blocks;
        } else if (c == u'\n' || c == QChar::ParagraphSeparator || c == 0xFDD0 || c == 0xFDD1) {
            ++blocks;
        }
    }
    return blocks;
}

void IncomingLogView::reset_tracking(const QStringList& lines) {
    shown_blocks_.clear();
    for (const QString& line : lines) shown_blocks_.push_back(line_block_span(line));
    last_ends_in_cr_ = !lines.isEmpty() && lines.back().endsWith(u'\r');
}

void IncomingLogView::redraw(const IncomingLogValues& values, bool hex) {
    // Queued lines are discarded, not flushed: the view must end up with exactly what `values`
    // holds.
    flush_timer_.stop();
    pending_lines_.clear();
    QStringList lines;
    lines.reserve(static_cast<qsizetype>(values.size()));
    for (const IncomingLogEntry& entry : values.entries())
        lines << shown_line(entry.time, entry.value, hex);
    const QString text = lines.join(QLatin1Char('\n'));
    // Leaving equal text alone keeps the reader's selection and scroll position.
    if (text != toPlainText()) {
        setPlainText(text);
        moveCursor(QTextCursor::End);
    }
    reset_tracking(lines);
}

void IncomingLogView::append_value(const RuntimeValue& value, bool hex, const QTime& time) {
    pending_lines_ << shown_line(time, value, hex);
    // More queued lines than the log can show would be dropped at the flush anyway, so the queue
    // has the same bound.
    if (static_cast<std::size_t>(pending_lines_.size()) > INCOMING_LOG_LIMIT)
        pending_lines_.removeFirst();
    if (!flush_timer_.isActive()) flush_timer_.start();
}

void IncomingLogView::clear_log() {
    flush_timer_.stop();
    pending_lines_.clear();
    shown_blocks_.clear();
    last_ends_in_cr_ = false;
    clear();
}

void IncomingLogView::flush_pending() {
    flush_timer_.stop();
    if (pending_lines_.isEmpty()) return;
    QScrollBar* bar = verticalScrollBar();
    // Read before the insertion, which raises the maximum and would make a view at its end look
    // scrolled up.
    const bool follow = bar->value() >= bar->maximum();

    QTextCursor cursor(document());
    // One edit block makes the insertion and the trimming a single change to the document.
    cursor.beginEditBlock();
    cursor.movePosition(QTextCursor::End);
    QString text = pending_lines_.join(QLatin1Char('\n'));
    // After a "\r" the view has its new block already, as a redraw's "\r\n" would.
    if (!shown_blocks_.empty() && !last_ends_in_cr_) text.prepend(QLatin1Char('\n'));
    cursor.insertText(text);
    for (const QString& line : pending_lines_) shown_blocks_.push_back(line_block_span(line));
    last_ends_in_cr_ = pending_lines_.back().endsWith(u'\r');
    pending_lines_.clear();

    std::size_t excess =
        shown_blocks_.size() > INCOMING_LOG_LIMIT ? shown_blocks_.size() - INCOMING_LOG_LIMIT : 0;
    if (excess > 0) {
        int blocks = 0;
        for (; excess > 0; --excess) {
            // Blocks are numbered from 0, so the sum of the dropped spans is the number of the
            // first kept block: spans 2 and 1 lead to block 3.
            blocks += shown_blocks_.front();
            shown_blocks_.pop_front();
        }
        // The dropped lines and the break after the last of them.
        const QTextBlock first_kept = document()->findBlockByNumber(blocks);
        QTextCursor top(document());
        top.setPosition(0);
        top.setPosition(first_kept.position(), QTextCursor::KeepAnchor);
        top.removeSelectedText();
    }
    cursor.endEditBlock();
    // A reader who had scrolled up is not pulled to the end.
    if (follow) bar->setValue(bar->maximum());
}

}  // namespace orvs
