/*
 * Shows the blocks linked to one block in two lists side by side, downstream on the left and
 * upstream on the right. The constructor builds empty lists and the fixed texts; set_snapshot then
 * fills the title, the summary and the rows. Each real row carries its block's id, and a click on
 * it emits block_activated with that id, leaving the navigation to the receiver. The english_ flag
 * picks the language when a text is written, so a language change needs a new set_snapshot for the
 * parts that depend on data.
 */
#include "ui/linked_blocks_dialog.hpp"

#include <QLabel>
#include <QListWidget>
#include <QSplitter>
#include <QTextDocument>
#include <QVBoxLayout>

#include "models/qt_text.hpp"
#include "ui/dialog_util.hpp"

namespace orvs {

namespace {

// Plain text keeps a block title in the summary from being read as markup.
QLabel* plain_label(QWidget* parent, bool wrap) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(wrap);
    return label;
}

}  // namespace

// Just "en" selects English; another value gives Russian.
LinkedBlocksDialog::LinkedBlocksDialog(QWidget* parent, const QString& language)
    : QDialog(parent), english_(language == QStringLiteral("en")) {
    tag_aux_dialog(this);
    apply_aux_dialog_window_flags(this, parent);
    const bool linux_desktop = running_dialog_platform() == DialogPlatform::Linux;
    // Stored because showEvent needs the same limits again when it fits the window to the screen.
    minimum_ = linux_desktop ? QSize(680, 460) : QSize(640, 420);
    setMinimumSize(minimum_);
    resize(linux_desktop ? QSize(760, 520) : QSize(720, 480));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(14, 14, 14, 14);
    layout->setSpacing(10);
    summary_label = plain_label(this, true);
    layout->addWidget(summary_label);

    splitter = new QSplitter(Qt::Horizontal, this);
    // Takes the member pointers by reference and fills them in, so both panels share one
    // construction. The splitter has to exist first, as it is the parent of each panel.
    const auto add_panel = [this](QLabel*& title, QListWidget*& list) {
        auto* panel = new QWidget(splitter);
        auto* column = new QVBoxLayout(panel);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(4);
        title = plain_label(panel, false);
        list = new QListWidget(panel);
        // A long row ends in "…" inside the panel instead of running under its border; its
        // tool tip holds it whole.
        list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        list->setTextElideMode(Qt::ElideRight);
        column->addWidget(title);
        column->addWidget(list, 1);
        splitter->addWidget(panel);
        connect(list, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) {
            // The "no blocks" row stores no id, so an empty string here means there is nothing to
            // go to and no signal is sent.
            const QString node_id =
                item != nullptr ? item->data(Qt::UserRole).toString() : QString();
            if (!node_id.isEmpty()) emit block_activated(node_id);
        });
    };
    // The order of the calls fixes the sides: downstream becomes splitter index 0 on the left,
    // upstream index 1 on the right.
    add_panel(downstream_title, downstream_list);
    add_panel(upstream_title, upstream_list);
    // Equal factors share extra width evenly between the two panels.
    splitter->setStretchFactor(0, 1);
    splitter->setStretchFactor(1, 1);
    layout->addWidget(splitter, 1);
    hint_label = plain_label(this, true);
    layout->addWidget(hint_label);
    set_fixed_texts();
}

void LinkedBlocksDialog::set_fixed_texts() {
    downstream_title->setText(english_ ? QStringLiteral("Downstream / channel")
                                       : QStringLiteral("К выходам / по каналу"));
    upstream_title->setText(english_ ? QStringLiteral("Upstream / channel")
                                     : QStringLiteral("К входам / от канала"));
    hint_label->setText(english_ ? QStringLiteral("Click a row to go to the block.")
                                 : QStringLiteral("Щелчок по строке — переход к блоку."));
}

// Rewrites the panel titles and the hint only. The window title, summary and rows keep their
// language until set_snapshot is called again.
void LinkedBlocksDialog::set_language(const QString& language) {
    english_ = language == QStringLiteral("en");
    set_fixed_texts();
}

void LinkedBlocksDialog::set_snapshot(const QString& block_title,
                                      const LinkedBlocksSnapshot& snapshot) {
    setWindowTitle((english_ ? QStringLiteral("Links: ") : QStringLiteral("Связи: ")) +
                   block_title);
    // Counts rows, not distinct blocks: two downstream and one upstream entry give 3, even if one
    // block stands in both lists.
    const auto total = snapshot.downstream.size() + snapshot.upstream.size();
    if (total == 0) {
        summary_label->setText(english_ ? QStringLiteral("No linked blocks.")
                                        : QStringLiteral("Нет связанных блоков."));
    } else if (english_) {
        // Both values go into one arg() call, which replaces the markers in a single pass. A title
        // such as "A%2" therefore stays as typed; chained calls would put the count into it.
        summary_label->setText(QStringLiteral("Block «%1»: %2 linked block(s).")
                                   .arg(block_title, QString::number(total)));
    } else {
        summary_label->setText(QStringLiteral("Блок «%1»: связанных блоков — %2.")
                                   .arg(block_title, QString::number(total)));
    }
    fill_list(downstream_list, snapshot.downstream);
    fill_list(upstream_list, snapshot.upstream);
}

void LinkedBlocksDialog::fill_list(QListWidget* list,
                                   const std::vector<LinkedBlockEntry>& entries) {
    // Deletes the old rows, so item pointers from an earlier snapshot must not be kept.
    list->clear();
    if (entries.empty()) {
        auto* none = new QListWidgetItem(english_ ? QStringLiteral("No blocks")
                                                  : QStringLiteral("Нет блоков"));
        // Without flags the placeholder is greyed out and cannot be selected like a block.
        none->setFlags(Qt::NoItemFlags);
        list->addItem(none);
        return;
    }
    const Language language = english_ ? Language::EN : Language::RU;
    for (const LinkedBlockEntry& entry : entries) {
        const QString line = to_qstring(format_linked_block_line(entry, language));
        auto* row = new QListWidgetItem(line);
        const std::string details = format_linked_block_tooltip(entry, language);
        // The row whole, as a narrow panel may cut it, then how it is linked. Titles and channel
        // names come from project files: shown as typed, never as markup.
        row->setToolTip(Qt::convertFromPlainText(
            details.empty() ? line : line + QLatin1Char('\n') + to_qstring(details)));
        // The id travels with the row, so a click does not depend on the row's text, position or
        // language.
        row->setData(Qt::UserRole, to_qstring(entry.node_id));
        list->addItem(row);
    }
}

void LinkedBlocksDialog::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Uses the stored minimum, so the fitting works with the same lower limit as the window
    // itself.
    schedule_fit_dialog(this, minimum_.width(), minimum_.height());
}

}  // namespace orvs
