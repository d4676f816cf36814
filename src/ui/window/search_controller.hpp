#pragma once

// Project search and the linked-blocks window: the search question, its results window, the
// linked blocks of a block, and the block a result names shown on its sheet.

#include <QObject>
#include <QPointer>
#include <QString>
#include <optional>
#include <string>

namespace orvs {

class LinkedBlocksDialog;
class ProjectSearchResultsDialog;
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
    // The results and linked-blocks windows closed when shown.
    void close_dialogs();

    QPointer<LinkedBlocksDialog> _linked_blocks_dialog;
    QPointer<ProjectSearchResultsDialog> _project_search_results_dialog;

signals:
    // A result names a block of a document: it is shown and fitted on its sheet.
    void block_requested(const QString& doc_id, const QString& node_id);

private:
    void _on_project_search_result_activated(const QString& node_id);

    const WindowContext& context_;
    std::optional<QString> _linked_blocks_node_id;
};

}  // namespace orvs
