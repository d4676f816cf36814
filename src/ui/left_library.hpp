#pragma once

// The project explorer: every open document as a tree of its heading, its Logic folder, its
// sheets and the blocks on each sheet, and the button that opens project search. The panel never
// changes a document; it reports the user's actions through signals.

#include <QHash>
#include <QList>
#include <QMap>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QTreeWidget>
#include <QWidget>
#include <vector>

class QLabel;
class QPushButton;

namespace orvs {

// What the explorer shows of one open document.
struct ExplorerProjectSnapshot {
    QString doc_id;
    QString title;
    bool is_active = false;
    bool is_dirty = false;
    // Sheet name to the (block id, title) pairs of its blocks, in block order.
    QMap<QString, QList<QPair<QString, QString>>> nodes_by_sheet;
    QStringList sheet_names;
    QString active_sheet_name;
};

inline constexpr int ROLE_NODE_ID = Qt::UserRole;
inline constexpr int ROLE_DOC_ID = Qt::UserRole + 1;

inline constexpr const char* _SHEET_ROW_BG = "#1E1E1E";
inline constexpr const char* _SHEET_ROW_TEXT = "#D4D4D4";
inline constexpr const char* _SHEET_ACTIVE_BG = "#094771";
inline constexpr const char* _SHEET_ACTIVE_TEXT = "#FFFFFF";

class SheetNameDelegate;

class ProjectTree : public QTreeWidget {
    Q_OBJECT

public:
    // The kinds of rows, kept as the items' types.
    enum RowType {
        HEADING_ROW = QTreeWidgetItem::UserType + 1,
        LOGIC_ROW,
        SHEET_ROW,
        BLOCKS_ROW,
        BLOCK_ROW,
    };

    explicit ProjectTree(QWidget* parent = nullptr);

    // Rebuilds every row; "en" gives English texts, anything else Russian.
    void rebuild_multi(const std::vector<ExplorerProjectSnapshot>& snapshots,
                       const QString& language = QStringLiteral("ru"));
    void set_active_sheet_row_highlight(const QString& doc_id, const QString& sheet_name);
    void set_active_project_row_highlight(const QString& doc_id);
    // One block row retitled in place; false when the tree has no single row for that block.
    bool set_block_title(const QString& doc_id, const QString& node_id, const QString& title);
    // The heading row of a document, "*" after the title while it has unsaved changes.
    void set_project_title(const QString& doc_id, const QString& title, bool dirty);

signals:
    void sheet_renamed(const QString& doc_id, const QString& old_name, const QString& new_name);
    void add_sheet_requested(const QString& doc_id);
    void active_sheet_changed(const QString& doc_id, const QString& sheet_name);
    void explorer_block_clicked(const QString& doc_id, const QString& node_id);
    void explorer_block_double_clicked(const QString& doc_id, const QString& node_id);
    void sheet_delete_requested(const QString& doc_id, const QString& sheet_name);
    void project_selected(const QString& doc_id);
    void project_close_requested(const QString& doc_id);

protected:
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    friend class SheetNameDelegate;

    // The rows of every snapshot; gives the active document's id.
    QString build_rows(const std::vector<ExplorerProjectSnapshot>& snapshots, bool english);
    void on_item_clicked(QTreeWidgetItem* item, int column);
    void commit_rename(QTreeWidgetItem* item);
    void forget_rename();
    void highlight_sheet_row(QTreeWidgetItem* row);
    // Emits once the current event handler has returned: a listener may rebuild the tree.
    template <typename Emit>
    void emit_later(Emit emit_signal);

    QList<QTreeWidgetItem*> heading_rows_;
    QList<QTreeWidgetItem*> sheet_rows_;
    // Each block's row by document and block id; none for an id listed twice.
    QHash<QString, QTreeWidgetItem*> block_rows_;
    bool english_ = false;
    QTreeWidgetItem* current_sheet_row_ = nullptr;
    bool rebuilding_ = false;
    QString rename_old_name_;
    QString rename_doc_id_;
    bool renaming_ = false;
};

class LeftLibraryPanel : public QWidget {
    Q_OBJECT

public:
    explicit LeftLibraryPanel(QWidget* parent = nullptr);

    // "en" selects English, anything else Russian; the tree follows at its next rebuild.
    void set_language(const QString& language);
    void update_open_projects_tree(const std::vector<ExplorerProjectSnapshot>& snapshots);

    ProjectTree* project_tree = nullptr;
    QPushButton* project_search_btn = nullptr;

signals:
    void search_requested();

private:
    QLabel* header_ = nullptr;
    QString language_ = QStringLiteral("ru");
};

}  // namespace orvs
