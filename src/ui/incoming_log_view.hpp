#pragma once

// The read-only view of a link's data log, shared by the sidebar's link mode and the inject
// dialog. It shows the values its owner keeps, each with the time it passed (a redraw later shows
// the same stamps): a redraw rebuilds the text, an append adds lines
// at the end (the appends of one event-loop turn in one insertion) and the oldest lines drop off
// the top once more than INCOMING_LOG_LIMIT values are shown. A long value shows cut (see
// shown_text); the owner keeps it whole.

#include <QPlainTextEdit>
#include <QStringList>
#include <QTimer>
#include <deque>
#include <vector>

#include "core/link_wire_value.hpp"

namespace orvs {

// One value of a data log and the log clock's time when it passed.
struct IncomingLogEntry {
    RuntimeValue value;
    QTime time;
};

// A data log's values: the newest INCOMING_LOG_LIMIT non-empty ones in arrival order.
class IncomingLogValues {
public:
    // False, and nothing kept, for an empty value.
    bool append(const RuntimeValue& value, const QTime& time = incoming_log_time());
    void assign(const std::vector<IncomingLogEntry>& entries);
    void clear() { entries_.clear(); }
    bool empty() const { return entries_.empty(); }
    std::size_t size() const { return entries_.size(); }
    const std::deque<IncomingLogEntry>& entries() const { return entries_; }
    std::vector<IncomingLogEntry> to_entries() const { return {entries_.begin(), entries_.end()}; }
    // The values alone, oldest first.
    std::vector<RuntimeValue> to_vector() const;

private:
    std::deque<IncomingLogEntry> entries_;
};

// A line shows at most this many characters of a value's ASCII text, or the HEX of at most this
// many of its bytes: laying out one line of a megabyte blocks the window for many seconds.
inline constexpr qsizetype INCOMING_LOG_SHOWN_LIMIT = 4000;

class IncomingLogView : public QPlainTextEdit {
    Q_OBJECT

public:
    explicit IncomingLogView(QWidget* parent = nullptr);

    // Every value's line with its own time; the text is replaced only when it differs.
    void redraw(const IncomingLogValues& values, bool hex);
    // One more line at the end, stamped with the value's time; shown on the next turn of the
    // event loop.
    void append_value(const RuntimeValue& value, bool hex, const QTime& time = incoming_log_time());
    void clear_log();
    // Puts pending appends in at once.
    void flush_pending();

    // The value's ASCII or HEX text; past INCOMING_LOG_SHOWN_LIMIT cut there and followed by
    // "… (" and its full length in characters, or bytes in HEX, and ")".
    static QString shown_text(const RuntimeValue& value, bool hex);

    // Number of text blocks that one line takes in the view when a line break follows it (a
    // "\r" at its end and that break make one).
    static int line_block_span(const QString& line);

private:
    static QString shown_line(const QTime& time, const RuntimeValue& value, bool hex);
    void reset_tracking(const QStringList& lines);

    QTimer flush_timer_;
    QStringList pending_lines_;
    // Blocks of each shown value's line, oldest first.
    std::deque<int> shown_blocks_;
    // The last shown line ends in "\r": the view already ends in a new block.
    bool last_ends_in_cr_ = false;
};

}  // namespace orvs
