/*
 * Builds two dialogs that run no search themselves: one gathers the criteria and emits them, the
 * other lists hits and emits the id of a clicked block. A receiver of search_triggered has to do
 * the search and hand the outcome to set_hits. Both fix their language in the constructor, where
 * any code but "en" means Russian.
 */
#include "ui/project_search_dialog.hpp"

#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include "models/qt_text.hpp"
#include "ui/dialog_util.hpp"
#include "ui/theme.hpp"

namespace orvs {

namespace {

const QString CRITERIA_STYLE = QStringLiteral(
    "QLineEdit { background: #1F1F1F; border: 1px solid #FFFFFF; border-radius: 6px;"
    " padding: 0 10px; min-height: 36px; color: #DCDCDC; }"
    "QLineEdit:focus { border: 1px solid #FFFFFF; }"
    "QLineEdit:disabled { border: 1px solid #888888; color: #888888; }"
    "QCheckBox { color: #DCDCDC; spacing: 8px; }");

// Plain text format stops QLabel from guessing that a text with tags in it is rich text.
QLabel* wrapping_label(QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

}  // namespace

ProjectSearchCriteriaDialog::ProjectSearchCriteriaDialog(QWidget* parent, const QString& language)
    : QDialog(parent), english_(language == QStringLiteral("en")) {
    apply_aux_dialog_window_flags(this, parent);
    setWindowTitle(english_ ? QStringLiteral("Search blocks") : QStringLiteral("Поиск блоков"));
    setObjectName(QStringLiteral("projectSearchDialog"));
    resize(460, 220);
    // One call carries both sets of rules, as a second setStyleSheet would replace the first.
    setStyleSheet(CRITERIA_STYLE + check_indicator_rules(QStringLiteral("QCheckBox")));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(14, 14, 14, 14);
    layout->setSpacing(10);

    // One grid, so that the three fields start at one edge.
    auto* rows = new QGridLayout;
    rows->setColumnStretch(1, 1);
    layout->addLayout(rows);
    int next_row = 0;
    // Fills the member pointers it gets by reference, so one lambda makes all three rows. next_row
    // moves on with each call and gives the grid rows 0, 1 and 2.
    const auto add_row = [&](QCheckBox*& box, QLineEdit*& edit, const QString& text) {
        const int row = next_row++;
        box = new QCheckBox(text, this);
        edit = new QLineEdit(this);
        // Matches the unticked box: toggled fires only on a change, so the connection below can't
        // set this first state.
        edit->setEnabled(false);
        rows->addWidget(box, row, 0);
        rows->addWidget(edit, row, 1);
        // Unticking disables the field but keeps its text, so ticking again brings the former
        // query back.
        connect(box, &QCheckBox::toggled, edit, &QLineEdit::setEnabled);
        connect(edit, &QLineEdit::returnPressed, this,
                &ProjectSearchCriteriaDialog::request_search);
    };
    add_row(title_box, title_edit,
            english_ ? QStringLiteral("By name") : QStringLiteral("По имени"));
    add_row(library_box, library_edit,
            english_ ? QStringLiteral("By library block") : QStringLiteral("По блоку библиотеки"));
    add_row(link_id_box, link_id_edit,
            english_ ? QStringLiteral("By LinkID") : QStringLiteral("По номеру LinkID"));

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    search_btn =
        new QPushButton(english_ ? QStringLiteral("Search") : QStringLiteral("Искать"), this);
    // Enter in a field already starts the search through returnPressed; as the default button this
    // one would be clicked too, and the search would run twice.
    search_btn->setDefault(false);
    search_btn->setAutoDefault(false);
    buttons->addWidget(search_btn);
    layout->addLayout(buttons);
    connect(search_btn, &QPushButton::clicked, this, &ProjectSearchCriteriaDialog::request_search);
}

// Lets the search go ahead when at least one ticked row has text left after stripping. With a
// blank name and LinkID "12" both ticked it passes, and the criteria still say use_title with the
// blank query: the texts go out as typed, not stripped.
void ProjectSearchCriteriaDialog::request_search() {
    SearchCriteria criteria;
    criteria.use_title = title_box->isChecked();
    criteria.title_query = title_edit->text();
    criteria.use_library_name = library_box->isChecked();
    criteria.library_name_query = library_edit->text();
    criteria.use_link_id = link_id_box->isChecked();
    criteria.link_id_query = link_id_edit->text();
    const auto usable = [](bool used, const QString& text) {
        return used && !strip_qstring(text).isEmpty();
    };
    if (!usable(criteria.use_title, criteria.title_query) &&
        !usable(criteria.use_library_name, criteria.library_name_query) &&
        !usable(criteria.use_link_id, criteria.link_id_query)) {
        QMessageBox::information(
            this, windowTitle(),
            english_ ? QStringLiteral("Enable at least one criterion and enter a value.")
                     : QStringLiteral("Включите хотя бы один критерий и введите значение."));
        return;
    }
    emit search_triggered(criteria);
}

ProjectSearchResultsDialog::ProjectSearchResultsDialog(QWidget* parent, const QString& language)
    : QDialog(parent), english_(language == QStringLiteral("en")) {
    apply_aux_dialog_window_flags(this, parent);
    setWindowTitle(english_ ? QStringLiteral("Search results")
                            : QStringLiteral("Результаты поиска"));
    resize(620, 360);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(14, 14, 14, 14);
    layout->setSpacing(8);
    summary_label = wrapping_label(this);
    layout->addWidget(summary_label);
    results_list = new QListWidget(this);
    layout->addWidget(results_list, 1);
    QLabel* hint = wrapping_label(this);
    // The same gesture and words as the linked-blocks window: one click goes to the block.
    hint->setText(english_ ? QStringLiteral("Click a row to go to the block.")
                           : QStringLiteral("Щелчок по строке — переход к блоку."));
    layout->addWidget(hint);
    // Each row carries its block's id in UserRole, so a click needs no lookup in hits_ and doesn't
    // depend on the row order. A row without an id emits nothing.
    connect(results_list, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) {
        const QString node_id = item != nullptr ? item->data(Qt::UserRole).toString() : QString();
        if (!node_id.isEmpty()) emit result_activated(node_id);
    });
}

// Replaces the whole list and keeps its own copy of the hits. Painting is off while rows are
// added, and both branches have to reach the line that turns it on again, so an early return in
// between would leave the list frozen.
void ProjectSearchResultsDialog::set_hits(const std::vector<SearchHit>& hits) {
    hits_ = hits;
    results_list->setUpdatesEnabled(false);
    results_list->clear();
    if (hits_.empty()) {
        summary_label->setText(english_ ? QStringLiteral("No matches.")
                                        : QStringLiteral("Ничего не найдено."));
    } else {
        summary_label->setText(
            (english_ ? QStringLiteral("Found: ") : QStringLiteral("Найдено: ")) +
            QString::number(hits_.size()));
        const QString language = english_ ? QStringLiteral("en") : QStringLiteral("ru");
        for (const SearchHit& hit : hits_) {
            auto* row = new QListWidgetItem(format_hit_line(hit, language));
            row->setData(Qt::UserRole, hit.node_id);
            // The list now owns the row and deletes it at the next clear.
            results_list->addItem(row);
        }
    }
    results_list->setUpdatesEnabled(true);
}

}  // namespace orvs
