/*
 * Shows the open projects as a tree of heading, logic row, sheets, block groups and blocks, and
 * turns clicks and edits on it into signals. The tree is rebuilt whole from snapshots, carrying
 * over which rows were expanded, and between rebuilds titles and highlights are changed in place
 * through lists of row pointers. Those pointers hold until the next rebuild, which deletes every
 * row, so requests leave the tree as copied ids and names on a later event-loop turn. A sheet
 * rename runs from the double click that remembers the old name, through the delegate, to the
 * commit that compares the two names. The panel around the tree adds a header and a search button
 * and passes on its language.
 */
#include "ui/left_library.hpp"

#include <QContextMenuEvent>
#include <QHBoxLayout>
#include <QHash>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QVBoxLayout>
#include <utility>

#include "canvas/annotation_icons.hpp"
#include "models/qt_text.hpp"

namespace orvs {

namespace {

const QString BLANK_SHEET_NAME = QStringLiteral("List_1");
// Both spellings are needed whatever the current language, since rows built before a language
// change still carry the other one.
const QString LOGIC_EN = QStringLiteral("Logic");
const QString LOGIC_RU = QStringLiteral("Логика");
constexpr int CROSS_COLUMN = 1;
constexpr int CROSS_COLUMN_WIDTH = 30;
const QSize CROSS_SIZE_HINT(28, 22);

// A sheet row's name: its text trimmed, "List_1" when blank.
QString sheet_name_of(const QString& text) {
    const QString name = strip_qstring(text);
    return name.isEmpty() ? BLANK_SHEET_NAME : name;
}

QString doc_id_of(const QTreeWidgetItem* item) { return item->data(0, ROLE_DOC_ID).toString(); }

// Covers the cross column too, so a highlight spans the full row.
void paint_row(QTreeWidgetItem* row, const QBrush& background, const QBrush& text) {
    for (int column = 0; column < 2; ++column) {
        row->setBackground(column, background);
        row->setForeground(column, text);
    }
}

// The type is fixed at construction and is what the click, rename and menu handlers branch on. The
// row has no parent yet; the caller must add it to the tree, which then owns it.
QTreeWidgetItem* new_row(int type, const QString& text, const QString& doc_id) {
    auto* row = new QTreeWidgetItem(type);
    row->setText(0, text);
    row->setData(0, ROLE_DOC_ID, doc_id);
    return row;
}

// A heading's text: the document's title, "*" after it while it has unsaved changes.
QString heading_text(const QString& title, bool dirty, bool english) {
    QString text =
        title.isEmpty() ? (english ? QStringLiteral("Project") : QStringLiteral("Проект")) : title;
    if (dirty) text += QLatin1Char('*');
    return text;
}

// The null character keeps the two parts apart: without it "a" + "bc" and "ab" + "c" would give
// the same key.
QString block_row_key(const QString& doc_id, const QString& node_id) {
    return doc_id + QChar(0) + node_id;
}

void add_cross(QTreeWidgetItem* row, const QString& tooltip) {
    // Built on the first call and then shared by all rows; a namespace-level icon would be created
    // before the application object exists.
    static const QIcon cross = white_cross_outline_icon();
    row->setIcon(CROSS_COLUMN, cross);
    row->setToolTip(CROSS_COLUMN, tooltip);
    row->setSizeHint(CROSS_COLUMN, CROSS_SIZE_HINT);
}

}  // namespace

// Reports a committed in-place edit of a sheet name to its tree; an edit closed without a
// commit (Esc) only makes the tree forget the name it remembered.
class SheetNameDelegate : public QStyledItemDelegate {
public:
    explicit SheetNameDelegate(ProjectTree* tree) : QStyledItemDelegate(tree), tree_(tree) {
        // On a commit the editor's data is written before this signal comes, so commit_rename has
        // already used the remembered name and forgetting it again does nothing.
        connect(this, &QAbstractItemDelegate::closeEditor, tree, [tree] { tree->forget_rename(); });
    }

    void setModelData(QWidget* editor, QAbstractItemModel* model,
                      const QModelIndex& index) const override {
        // The base class must write the text first, because commit_rename reads the new name from
        // the item.
        QStyledItemDelegate::setModelData(editor, model, index);
        tree_->commit_rename(tree_->itemFromIndex(index));
    }

private:
    ProjectTree* tree_;
};

ProjectTree::ProjectTree(QWidget* parent) : QTreeWidget(parent) {
    setObjectName(QStringLiteral("projectTree"));
    setColumnCount(2);
    setHeaderHidden(true);
    // The last section is the cross column; stretching it would override its fixed width.
    header()->setStretchLastSection(false);
    header()->setSectionResizeMode(0, QHeaderView::Stretch);
    header()->setSectionResizeMode(CROSS_COLUMN, QHeaderView::Fixed);
    setColumnWidth(CROSS_COLUMN, CROSS_COLUMN_WIDTH);
    setIndentation(14);
    setAnimated(true);
    setDragEnabled(false);
    setAcceptDrops(false);
    setDragDropMode(QAbstractItemView::NoDragDrop);
    // Editing starts only from a double click on a sheet name, which remembers the old name.
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setItemDelegateForColumn(0, new SheetNameDelegate(this));
    connect(this, &QTreeWidget::itemClicked, this, &ProjectTree::on_item_clicked);
}

template <typename Emit>
void ProjectTree::emit_later(Emit emit_signal) {
    // The zero timer sends the signal after the current mouse or editor handler has returned, so a
    // receiver may rebuild the tree without deleting a row still in use. With the tree as context,
    // the call is dropped if the tree is destroyed first. Callers should capture strings by value,
    // not row pointers.
    QTimer::singleShot(0, this, std::move(emit_signal));
}

// Rebuilds everything and then highlights the active sheet and project. Any language other than
// "en" gives Russian texts.
void ProjectTree::rebuild_multi(const std::vector<ExplorerProjectSnapshot>& snapshots,
                                const QString& language) {
    const bool english = language == QStringLiteral("en");
    QString active_doc_id;
    {
        // Cleared also when building throws.
        struct Rebuilding {
            ProjectTree* tree;
            explicit Rebuilding(ProjectTree* t) : tree(t) {
                tree->rebuilding_ = true;
                tree->setUpdatesEnabled(false);
            }
            ~Rebuilding() {
                tree->rebuilding_ = false;
                tree->setUpdatesEnabled(true);
            }
        } rebuilding(this);
        active_doc_id = build_rows(snapshots, english);
    }
    // Highlighting waits until the guard above has ended, since set_active_project_row_highlight
    // returns at once while rebuilding_ is set.
    highlight_sheet_row(current_sheet_row_);
    set_active_project_row_highlight(active_doc_id);
}

// Works in three steps: note the expansion of the old rows, delete them, then build the new ones.
// Returns the id of the first snapshot marked active, or an empty string when none is.
QString ProjectTree::build_rows(const std::vector<ExplorerProjectSnapshot>& snapshots,
                                bool english) {
    english_ = english;
    // These containers hold plain pointers to rows that clear() deletes below, so they are emptied
    // first. A rename in progress is forgotten for the same reason: its row is going away.
    heading_rows_.clear();
    sheet_rows_.clear();
    block_rows_.clear();
    current_sheet_row_ = nullptr;
    forget_rename();

    // Expansion is remembered by document id and sheet name because the row objects do not
    // survive. Names are read from the old rows, so a sheet renamed in place keeps its state if
    // the snapshot brings the new name.
    QHash<QString, bool> expanded;
    for (int i = 0; i < topLevelItemCount(); ++i) {
        const QTreeWidgetItem* heading = topLevelItem(i);
        const QString doc_id = doc_id_of(heading);
        // Without an id there is no key to find the state under again.
        if (doc_id.isEmpty()) continue;
        expanded.insert(QStringLiteral("proj:%1:root").arg(doc_id), heading->isExpanded());
        const QTreeWidgetItem* logic = nullptr;
        // The row is looked up by its text in either language, so expansion also survives a
        // language switch.
        for (int c = 0; c < heading->childCount() && logic == nullptr; ++c) {
            const QString text = strip_qstring(heading->child(c)->text(0));
            if (text == LOGIC_EN || text == LOGIC_RU) logic = heading->child(c);
        }
        if (logic == nullptr) continue;
        expanded.insert(QStringLiteral("proj:%1:logic").arg(doc_id), logic->isExpanded());
        for (int s = 0; s < logic->childCount(); ++s) {
            const QTreeWidgetItem* sheet = logic->child(s);
            const QString name = sheet_name_of(sheet->text(0));
            expanded.insert(QStringLiteral("sheet:%1:%2").arg(doc_id, name), sheet->isExpanded());
            // The group of blocks is the first child of a sheet row.
            if (sheet->childCount() > 0) {
                expanded.insert(QStringLiteral("blocks:%1:%2").arg(doc_id, name),
                                sheet->child(0)->isExpanded());
            }
        }
    }
    clear();

    const QString active_doc_id = [&] {
        for (const ExplorerProjectSnapshot& snapshot : snapshots) {
            if (snapshot.is_active) return snapshot.doc_id;
        }
        return QString();
    }();
    for (const ExplorerProjectSnapshot& snapshot : snapshots) {
        const QString& doc_id = snapshot.doc_id;
        // Being marked active is not enough: with two marked snapshots of different ids, just the
        // first one's id counts.
        const bool active = snapshot.is_active && doc_id == active_doc_id;
        const auto remembered = [&](const QString& key, bool fallback) {
            return expanded.value(key, fallback);
        };
        QTreeWidgetItem* heading =
            new_row(HEADING_ROW, heading_text(snapshot.title, snapshot.is_dirty, english), doc_id);
        add_cross(heading,
                  english ? QStringLiteral("Close project") : QStringLiteral("Закрыть проект"));
        QTreeWidgetItem* logic = new_row(LOGIC_ROW, english ? LOGIC_EN : LOGIC_RU, doc_id);
        heading->addChild(logic);

        // Each sheet row with the key its blocks are listed under.
        QList<QPair<QString, QString>> sheets;
        // A project without sheets still gets one row, so sheets.front() below is valid.
        if (snapshot.sheet_names.isEmpty()) {
            sheets.append({BLANK_SHEET_NAME, BLANK_SHEET_NAME});
        } else {
            for (const QString& listed : snapshot.sheet_names) {
                // The first part is the cleaned name to show, the second the name as listed, which
                // is the key in nodes_by_sheet. A sheet listed as " Main " shows as "Main" but its
                // blocks are found under " Main ".
                sheets.append({sheet_name_of(listed), listed});
            }
        }
        QString active_sheet = strip_qstring(snapshot.active_sheet_name);
        const bool listed = std::any_of(sheets.begin(), sheets.end(), [&](const auto& sheet) {
            return sheet.first == active_sheet;
        });
        // An unknown or blank active name falls back to the first sheet; row names are never
        // blank, so a blank one cannot match.
        if (!listed) active_sheet = sheets.front().first;

        QList<QTreeWidgetItem*> sheet_rows;
        QList<QTreeWidgetItem*> blocks_rows;
        QTreeWidgetItem* active_row = nullptr;
        for (const auto& [name, key] : sheets) {
            QTreeWidgetItem* sheet = new_row(SHEET_ROW, name, doc_id);
            sheet->setFlags(sheet->flags() | Qt::ItemIsEditable);
            add_cross(sheet,
                      english ? QStringLiteral("Delete sheet") : QStringLiteral("Удалить лист"));
            QTreeWidgetItem* blocks = new_row(
                BLOCKS_ROW, english ? QStringLiteral("Blocks") : QStringLiteral("Блоки"), doc_id);
            sheet->addChild(blocks);
            const auto listed_blocks = snapshot.nodes_by_sheet.constFind(key);
            // A sheet with no entry keeps an empty group of blocks.
            if (listed_blocks != snapshot.nodes_by_sheet.constEnd()) {
                QList<QTreeWidgetItem*> block_rows;
                block_rows.reserve(listed_blocks->size());
                for (const auto& [node_id, node_title] : *listed_blocks) {
                    QTreeWidgetItem* block = new_row(BLOCK_ROW, node_title, doc_id);
                    block->setData(0, ROLE_NODE_ID, node_id);
                    block_rows.append(block);
                    // A repeated id has no row of its own to retitle.
                    const QString key = block_row_key(doc_id, node_id);
                    // The null entry stays in the map, so a third row with the same id is also
                    // seen as a repeat. set_block_title then reports false for that id instead of
                    // retitling one of several rows.
                    block_rows_.insert(key, block_rows_.contains(key) ? nullptr : block);
                }
                blocks->addChildren(block_rows);
            }
            logic->addChild(sheet);
            // With equal sheet names the first row is taken.
            if (active_row == nullptr && name == active_sheet) active_row = sheet;
            sheet_rows.append(sheet);
            blocks_rows.append(blocks);
        }
        // The heading must be in the tree before the setExpanded calls below, which have no effect
        // on an item that belongs to no view.
        addTopLevelItem(heading);
        heading_rows_.append(heading);
        sheet_rows_.append(sheet_rows);
        if (active && current_sheet_row_ == nullptr) current_sheet_row_ = active_row;

        // The active project is opened down to its sheets whatever was remembered. Other projects
        // restore their state and start open.
        heading->setExpanded(active ||
                             remembered(QStringLiteral("proj:%1:root").arg(doc_id), true));
        logic->setExpanded(active || remembered(QStringLiteral("proj:%1:logic").arg(doc_id), true));
        for (int i = 0; i < sheet_rows.size(); ++i) {
            const QString name = sheet_rows[i]->text(0);
            sheet_rows[i]->setExpanded(
                active || remembered(QStringLiteral("sheet:%1:%2").arg(doc_id, name), true));
            // Groups of blocks start closed, and being active does not force them open.
            blocks_rows[i]->setExpanded(
                remembered(QStringLiteral("blocks:%1:%2").arg(doc_id, name), false));
        }
    }
    return active_doc_id;
}

// Repaints every sheet of every project before marking one, so at most one sheet is highlighted in
// the whole tree. A null row, or one not in the list, leaves none highlighted and
// current_sheet_row_ unchanged.
void ProjectTree::highlight_sheet_row(QTreeWidgetItem* row) {
    const QBrush normal_bg{QColor(_SHEET_ROW_BG)};
    const QBrush normal_text{QColor(_SHEET_ROW_TEXT)};
    for (QTreeWidgetItem* sheet : std::as_const(sheet_rows_))
        paint_row(sheet, normal_bg, normal_text);
    if (row == nullptr || !sheet_rows_.contains(row)) return;
    paint_row(row, QBrush(QColor(_SHEET_ACTIVE_BG)), QBrush(QColor(_SHEET_ACTIVE_TEXT)));
    current_sheet_row_ = row;
}

// Marks the first sheet of that document with this name and scrolls to it. A blank name looks for
// "List_1", as the rows themselves do; without a match the present highlight stays.
void ProjectTree::set_active_sheet_row_highlight(const QString& doc_id, const QString& sheet_name) {
    if (rebuilding_) return;
    const QString wanted = sheet_name_of(sheet_name);
    for (QTreeWidgetItem* sheet : std::as_const(sheet_rows_)) {
        if (doc_id_of(sheet) == doc_id && strip_qstring(sheet->text(0)) == wanted) {
            highlight_sheet_row(sheet);
            scrollToItem(sheet);
            return;
        }
    }
}

// Sets every heading, so the previously active one loses its highlight in the same pass.
void ProjectTree::set_active_project_row_highlight(const QString& doc_id) {
    if (rebuilding_) return;
    // The palette as the style sheet sets it, also before the tree is first shown.
    ensurePolished();
    const QPalette& colours = palette();
    for (QTreeWidgetItem* heading : std::as_const(heading_rows_)) {
        if (doc_id_of(heading) == doc_id) {
            paint_row(heading, colours.brush(QPalette::Highlight),
                      colours.brush(QPalette::HighlightedText));
        } else {
            paint_row(heading, colours.brush(QPalette::Base), colours.brush(QPalette::Text));
        }
    }
}

// False means that no single row stands for the block: the id is unknown, or it is repeated in the
// document. The text is changed in place, so expansion and highlights are untouched.
bool ProjectTree::set_block_title(const QString& doc_id, const QString& node_id,
                                  const QString& title) {
    QTreeWidgetItem* row = block_rows_.value(block_row_key(doc_id, node_id));
    if (row == nullptr) return false;
    row->setText(0, title);
    return true;
}

void ProjectTree::set_project_title(const QString& doc_id, const QString& title, bool dirty) {
    const QString text = heading_text(title, dirty, english_);
    for (QTreeWidgetItem* heading : std::as_const(heading_rows_)) {
        // Equal text is not set again, which spares the view an update.
        if (doc_id_of(heading) == doc_id && heading->text(0) != text) heading->setText(0, text);
    }
}

// Branches on the row type and, for headings and sheets, on whether the cross column was hit. Ids
// and names are copied out of the item here, as it may be gone when the signal is sent.
void ProjectTree::on_item_clicked(QTreeWidgetItem* item, int column) {
    if (rebuilding_ || item == nullptr) return;
    const QString doc_id = doc_id_of(item);
    switch (item->type()) {
        case HEADING_ROW:
            if (doc_id.isEmpty()) return;
            if (column == CROSS_COLUMN) {
                emit_later([this, doc_id] { emit project_close_requested(doc_id); });
            } else {
                emit_later([this, doc_id] { emit project_selected(doc_id); });
            }
            return;
        case SHEET_ROW: {
            const QString name = sheet_name_of(item->text(0));
            if (column == CROSS_COLUMN && !doc_id.isEmpty()) {
                emit_later([this, doc_id, name] { emit sheet_delete_requested(doc_id, name); });
                // Returning here keeps a click on the cross from also selecting the sheet it asks
                // to delete.
                return;
            }
            // The highlight changes at once, while the signal follows on a later turn.
            highlight_sheet_row(item);
            if (!doc_id.isEmpty()) {
                emit_later([this, doc_id, name] { emit active_sheet_changed(doc_id, name); });
            }
            return;
        }
        case BLOCK_ROW: {
            const QString node_id = item->data(0, ROLE_NODE_ID).toString();
            QTreeWidgetItem* blocks = item->parent();
            // A block's parent is the group row and the parent of that is the sheet, so clicking a
            // block also marks its sheet.
            if (blocks != nullptr) highlight_sheet_row(blocks->parent());
            if (doc_id.isEmpty() || node_id.isEmpty()) return;
            emit_later([this, doc_id, node_id] { emit explorer_block_clicked(doc_id, node_id); });
            return;
        }
        default:
            return;
    }
}

// Starts a rename on a sheet name and reports a double click on a block; other rows get the
// default handling.
void ProjectTree::mouseDoubleClickEvent(QMouseEvent* event) {
    if (rebuilding_) {
        event->accept();
        return;
    }
    const QPoint at = event->position().toPoint();
    QTreeWidgetItem* item = itemAt(at);
    const int column = columnAt(at.x());
    if (item != nullptr && item->type() == SHEET_ROW) {
        if (column == 0) {
            // The old name must be saved before the editor opens, since the commit overwrites the
            // item's text.
            rename_old_name_ = item->text(0);
            rename_doc_id_ = doc_id_of(item);
            renaming_ = true;
            editItem(item, 0);
        }
        // The base handler is skipped for sheet rows, so a double click there does not expand or
        // collapse them.
        event->accept();
        return;
    }
    const bool block = item != nullptr && item->type() == BLOCK_ROW;
    // Read before the base handler runs, because its signals may reach code that rebuilds the tree
    // and deletes the item.
    const QString doc_id = block ? doc_id_of(item) : QString();
    const QString node_id = block ? item->data(0, ROLE_NODE_ID).toString() : QString();
    QTreeWidget::mouseDoubleClickEvent(event);
    if (block && !doc_id.isEmpty() && !node_id.isEmpty()) {
        emit_later(
            [this, doc_id, node_id] { emit explorer_block_double_clicked(doc_id, node_id); });
    }
}

// Finishes an in-place edit and asks for a rename if the name really changed. An edit that ends
// during a rebuild, or on a row that is not a listed sheet, is just forgotten.
void ProjectTree::commit_rename(QTreeWidgetItem* item) {
    if (rebuilding_ || item == nullptr || item->type() != SHEET_ROW ||
        !sheet_rows_.contains(item)) {
        forget_rename();
        return;
    }
    const QString new_name = sheet_name_of(item->text(0));
    // A name edited to blank becomes "List_1" in the row as well, so the row and the reported name
    // agree.
    if (strip_qstring(item->text(0)).isEmpty()) item->setText(0, new_name);
    // Without a rename started by a double click the old name stays empty, which suppresses the
    // signal below.
    const QString old_name = renaming_ ? strip_qstring(rename_old_name_) : QString();
    const QString doc_id = rename_doc_id_.isEmpty() ? doc_id_of(item) : rename_doc_id_;
    forget_rename();
    // Both names are trimmed, so changing "Main" to " Main " reports nothing, while clearing
    // "Main" reports "Main" to "List_1".
    if (!old_name.isEmpty() && old_name != new_name) {
        emit_later(
            [this, doc_id, old_name, new_name] { emit sheet_renamed(doc_id, old_name, new_name); });
    }
}

void ProjectTree::forget_rename() {
    renaming_ = false;
    rename_old_name_.clear();
    rename_doc_id_.clear();
}

// Offers to add a sheet on the logic row; anything else, and any request during a rebuild, goes to
// the base class.
void ProjectTree::contextMenuEvent(QContextMenuEvent* event) {
    QTreeWidgetItem* item = rebuilding_ ? nullptr : itemAt(event->pos());
    const QString text = item != nullptr ? strip_qstring(item->text(0)) : QString();
    if (item == nullptr || item->type() != LOGIC_ROW || (text != LOGIC_EN && text != LOGIC_RU)) {
        QTreeWidget::contextMenuEvent(event);
        return;
    }
    // Taken before the menu opens: exec runs its own event loop, in which the tree may be rebuilt
    // and the item deleted.
    const QString doc_id = doc_id_of(item);
    QMenu menu(this);
    // The row's own text picks the language, so the menu matches what the tree shows.
    const QAction* add = menu.addAction(text == LOGIC_EN ? QStringLiteral("Add sheet")
                                                         : QStringLiteral("добавить Лист"));
    event->accept();
    // Closing the menu without a choice returns null, which never equals the action.
    if (menu.exec(event->globalPos()) == add && !doc_id.isEmpty()) {
        emit_later([this, doc_id] { emit add_sheet_requested(doc_id); });
    }
}

// Lays out the header, the tree and the footer from top to bottom; the stretch factor gives spare
// height to the tree. The labels start in Russian until set_language is called.
LeftLibraryPanel::LeftLibraryPanel(QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(10, 10, 10, 10);
    layout->setSpacing(10);
    header_ = new QLabel(QStringLiteral("ПРОВОДНИК"), this);
    header_->setObjectName(QStringLiteral("sectionHeader"));
    header_->setTextFormat(Qt::PlainText);
    layout->addWidget(header_);
    project_tree = new ProjectTree(this);
    project_tree->rebuild_multi({}, language_);
    layout->addWidget(project_tree, 1);

    auto* footer = new QHBoxLayout;
    footer->setContentsMargins(0, 0, 0, 0);
    project_search_btn = new QPushButton(QStringLiteral("Поиск"), this);
    project_search_btn->setFlat(true);
    project_search_btn->setStyleSheet(QStringLiteral(
        "QPushButton { background: transparent; border: none; padding: 2px 6px; color: #ffffff; }"
        "QPushButton:hover { background: rgba(255,255,255,28); border-radius: 3px; }"
        "QPushButton:pressed { background: rgba(255,255,255,40); border-radius: 3px; }"));
    project_search_btn->setIcon(white_search_icon());
    project_search_btn->setIconSize(QSize(18, 18));
    project_search_btn->setCursor(Qt::PointingHandCursor);
    project_search_btn->setMinimumHeight(28);
    footer->addWidget(project_search_btn);
    footer->addStretch(1);
    layout->addLayout(footer);
    connect(project_search_btn, &QPushButton::clicked, this, &LeftLibraryPanel::search_requested);
}

// Anything but "en" is stored as "ru". Just the header and the button change here; the tree's rows
// keep their language until update_open_projects_tree rebuilds them with the stored one.
void LeftLibraryPanel::set_language(const QString& language) {
    language_ = language == QStringLiteral("en") ? QStringLiteral("en") : QStringLiteral("ru");
    const bool english = language_ == QStringLiteral("en");
    header_->setText(english ? QStringLiteral("EXPLORER") : QStringLiteral("ПРОВОДНИК"));
    project_search_btn->setText(english ? QStringLiteral("Search") : QStringLiteral("Поиск"));
}

void LeftLibraryPanel::update_open_projects_tree(
    const std::vector<ExplorerProjectSnapshot>& snapshots) {
    project_tree->rebuild_multi(snapshots, language_);
}

}  // namespace orvs
