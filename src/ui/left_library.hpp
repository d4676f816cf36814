#pragma once

// The project explorer: every open document with its sheets and blocks, and the search button.

#include <QMap>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QTreeWidget>
#include <QWidget>
#include <vector>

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

class ProjectTree : public QTreeWidget {
    Q_OBJECT

public:
    explicit ProjectTree(QWidget* parent = nullptr);

    void rebuild_multi(const std::vector<ExplorerProjectSnapshot>& snapshots,
                       const QString& language = QStringLiteral("ru"));
    void set_active_sheet_row_highlight(const QString& doc_id, const QString& sheet_name);
    void set_active_project_row_highlight(const QString& doc_id);

signals:
    void sheet_renamed(const QString& doc_id, const QString& old_name, const QString& new_name);
    void add_sheet_requested(const QString& doc_id);
    void active_sheet_changed(const QString& doc_id, const QString& sheet_name);
    void explorer_block_clicked(const QString& doc_id, const QString& node_id);
    void explorer_block_double_clicked(const QString& doc_id, const QString& node_id);
    void sheet_delete_requested(const QString& doc_id, const QString& sheet_name);
    void project_selected(const QString& doc_id);
    void project_close_requested(const QString& doc_id);
};

class LeftLibraryPanel : public QWidget {
    Q_OBJECT

public:
    explicit LeftLibraryPanel(QWidget* parent = nullptr);

    void set_language(const QString& language);
    void update_open_projects_tree(const std::vector<ExplorerProjectSnapshot>& snapshots);

    ProjectTree* project_tree = nullptr;

signals:
    void search_requested();

private:
    QString language_ = QStringLiteral("ru");
};

}  // namespace orvs
