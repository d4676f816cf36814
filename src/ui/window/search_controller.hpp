#pragma once

// Project search and the linked-blocks window: the search question, its results window, the
// linked blocks of a block, and the block a result names shown on its sheet.

#include <QObject>
#include <QPointer>
#include <QString>
#include <optional>
#include <set>
#include <string>

namespace orvs {

class LinkedBlocksDialog;
class ProjectSearchResultsDialog;
struct ProjectChanges;
struct SearchCriteria;
struct WindowContext;

class SearchController : public QObject {
    Q_OBJECT

public:
    SearchController(const WindowContext& context, QObject* parent);

    void _open_project_search();
    void _run_project_search(const orvs::SearchCriteria& criteria);
    void _show_linked_blocks(const std::string& node_id);
    // The linked-blocks window in the current language, its block's links computed again.
    void _refresh_linked_blocks_dialog();
    // The shown linked-blocks window computed again when the canvas drew records it lists.
    void on_scene_followed(const orvs::ProjectChanges& changes);
    // The results and linked-blocks windows closed when shown.
    void close_dialogs();

    QPointer<LinkedBlocksDialog> _linked_blocks_dialog;
    QPointer<ProjectSearchResultsDialog> _project_search_results_dialog;

signals:
    // A result names a block of a document: it is shown and fitted on its sheet.
    void block_requested(const QString& doc_id, const QString& node_id);

private:
    void _on_project_search_result_activated(const QString& node_id);
    // Sets the window's snapshot of the block and remembers what it lists.
    void _show_linked_snapshot(const std::string& node_id);

    const WindowContext& context_;
    std::optional<QString> _linked_blocks_node_id;
    // What the shown snapshot was made from: the block and the blocks listed, the links at the
    // block, and whether the block has Gate partners, which any block's parameters may change.
    std::set<std::string> _linked_blocks_nodes;
    std::set<std::string> _linked_blocks_links;
    bool _linked_blocks_gate = false;
};

}  // namespace orvs
