// Project search, its results window and the linked-blocks window.

#include "ui/window/search_controller.hpp"

#include <algorithm>

#include "blocks/gate_bridge.hpp"
#include "canvas/canvas_scene.hpp"
#include "canvas/project_state.hpp"
#include "core/app_state.hpp"
#include "core/project_search.hpp"
#include "models/qt_text.hpp"
#include "storage/linked_blocks.hpp"
#include "ui/dialog_util.hpp"
#include "ui/linked_blocks_dialog.hpp"
#include "ui/project_search_dialog.hpp"
#include "ui/window/window_context.hpp"

namespace orvs {

SearchController::SearchController(const WindowContext& context, QObject* parent)
    : QObject(parent), context_(context) {}

// Both windows are held as QPointers, so one that has been destroyed reads as null here and is
// skipped. The search question window is not kept in a member and stays outside this call.
void SearchController::close_dialogs() {
    if (_linked_blocks_dialog && _linked_blocks_dialog->isVisible()) _linked_blocks_dialog->close();
    if (_project_search_results_dialog && _project_search_results_dialog->isVisible())
        _project_search_results_dialog->close();
}

void SearchController::_open_project_search() {
    const QString language = context_.shell->language();
    const bool english = language == QLatin1String("en");
    if (context_.app_state->screen() != Screen::WORKSPACE) {
        info_box(context_.window, english ? QStringLiteral("Search") : QStringLiteral("Поиск"),
                 english ? QStringLiteral("Open the project workspace before searching blocks.")
                         : QStringLiteral("Откройте рабочую область проекта перед поиском "
                                          "блоков."));
        return;
    }
    // Kept in no member, so several question windows may be open at once, each deleting itself
    // when closed.
    auto* dialog = new ProjectSearchCriteriaDialog(context_.window, language);
    // Every request makes a new window; a closed one goes.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // The window is shown without blocking, so the criteria come back through this signal. The
    // search then reads whichever project is current at that moment, not the one that was current
    // when the window opened.
    connect(dialog, &ProjectSearchCriteriaDialog::search_triggered, this,
            &SearchController::_run_project_search);
    dialog->show();
}

void SearchController::_run_project_search(const SearchCriteria& criteria) {
    const QString language = context_.shell->language();
    const std::vector<SearchHit> hits =
        search_project(context_.documents->project_state()->project, criteria, language);
    // Made at the first search and reused by later ones, so the signal is connected once per
    // window. If the window has been destroyed, the QPointer is null and a new one is made.
    if (!_project_search_results_dialog) {
        _project_search_results_dialog = new ProjectSearchResultsDialog(context_.window, language);
        connect(_project_search_results_dialog, &ProjectSearchResultsDialog::result_activated, this,
                &SearchController::_on_project_search_result_activated);
    }
    _project_search_results_dialog->set_hits(hits);
    _project_search_results_dialog->show();
    _project_search_results_dialog->raise();
    _project_search_results_dialog->activateWindow();
}

// Serves both the results window and the linked-blocks window. The document id is read when the
// item is activated, and with no active document nothing is emitted.
void SearchController::_on_project_search_result_activated(const QString& node_id) {
    if (const OpenProjectDocument* active = context_.documents->_active_document())
        emit block_requested(active->doc_id, node_id);
}

void SearchController::_show_linked_blocks(const std::string& node_id) {
    const QString language = context_.shell->language();
    if (context_.app_state->screen() != Screen::WORKSPACE) return;
    // An unknown block leaves an open window, and the block it remembers, as they were.
    if (!context_.documents->project_state()->get_node(node_id)) return;
    if (!_linked_blocks_dialog) {
        _linked_blocks_dialog = new LinkedBlocksDialog(context_.window, language);
        connect(_linked_blocks_dialog, &LinkedBlocksDialog::block_activated, this,
                &SearchController::_on_project_search_result_activated);
    } else {
        // A reused window may date from before a language change; a new one gets the language in
        // its constructor.
        _linked_blocks_dialog->set_language(language);
    }
    // Remembered so that a language refresh or a canvas change can compute the same block again
    // without being given its id.
    _linked_blocks_node_id = to_qstring(node_id);
    _show_linked_snapshot(node_id);
    _linked_blocks_dialog->show();
    _linked_blocks_dialog->raise();
    _linked_blocks_dialog->activateWindow();
}

void SearchController::_refresh_linked_blocks_dialog() {
    const QString language = context_.shell->language();
    if (!_linked_blocks_dialog) return;
    _linked_blocks_dialog->set_language(language);
    if (_linked_blocks_node_id) _show_linked_snapshot(_linked_blocks_node_id->toStdString());
}

// Needs an existing window, which every caller checks or creates first. A block that is no longer
// in the project returns before anything is touched, so the window and the remembered sets still
// describe the same last snapshot.
void SearchController::_show_linked_snapshot(const std::string& node_id) {
    const ProjectState* state = context_.documents->project_state();
    const Node* node = state->get_node(node_id);
    if (!node) return;
    const LinkedBlocksSnapshot snapshot =
        linked_blocks_for_node(state->project, node_id, *context_.module_store);
    // Starts over with the block itself, then adds both directions; a block listed both downstream
    // and upstream is held once.
    _linked_blocks_nodes = {node_id};
    for (const auto* list : {&snapshot.downstream, &snapshot.upstream})
        for (const LinkedBlockEntry& entry : *list) _linked_blocks_nodes.insert(entry.node_id);
    _linked_blocks_links.clear();
    // Without a link list for the block the set stays empty, as cleared above.
    if (const std::vector<std::string>* links = state->links_of_node(node_id))
        _linked_blocks_links.insert(links->begin(), links->end());
    // Both a gate role and a non-empty link key are needed; a gate without a key does not make the
    // window follow other blocks' parameters.
    _linked_blocks_gate = gate_role(*node) && !node_gate_link_key(*node).empty();
    _linked_blocks_dialog->set_snapshot(to_qstring(node->title), snapshot);
}

// Decides whether a batch of changes can alter the shown snapshot and computes it again at most
// once per batch. A hidden window is skipped, since showing linked blocks again makes a fresh
// snapshot anyway.
void SearchController::on_scene_followed(const ProjectChanges& changes) {
    if (!_linked_blocks_dialog || !_linked_blocks_dialog->isVisible() || !_linked_blocks_node_id)
        return;
    const std::string shown = _linked_blocks_node_id->toStdString();
    const ProjectState* state = context_.documents->project_state();
    const auto lists = [&](const RecordChange& change) {
        if (changes.loaded) return true;
        for (const std::string& id : change.ids) {
            if (change.record == RecordKind::node) {
                if (_linked_blocks_nodes.count(id)) return true;
                // A gate partner may appear among blocks not listed yet. With A shown and only B
                // listed, new parameters on C miss the set above but still count here, while a
                // change to C in other fields alone does not.
                if (_linked_blocks_gate &&
                    (change.change != ChangeKind::changed || change.has(NodeField::params) ||
                     change.has(NodeField::library_source)))
                    return true;
            } else if (change.record == RecordKind::link) {
                // Known links are matched by id first, because a removed link can no longer be
                // looked up and a moved one may no longer touch the block.
                if (_linked_blocks_links.count(id)) return true;
                // Catches links that are new to the block: one added from X to the shown block is
                // not in the set yet, but its target matches.
                const Link* link = state->get_link(id);
                if (link && (link->source_node_id == shown || link->target_node_id == shown))
                    return true;
            }
        }
        return false;
    };
    // A load counts even when it carries no records. The new snapshot also renews the remembered
    // sets, so the next batch is compared with what is now listed.
    if (changes.loaded || std::any_of(changes.records.begin(), changes.records.end(), lists))
        _show_linked_snapshot(shown);
}

}  // namespace orvs
