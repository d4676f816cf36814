/*
 * Fills a plain struct whose copies share one state and one undo stack, since it frees nothing
 * itself.
 */
#include "ui/open_project_document.hpp"

#include <QUuid>

namespace orvs {

OpenProjectDocument OpenProjectDocument::create(QObject* parent) {
    OpenProjectDocument document;
    document.doc_id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    document.state = new ProjectState(parent);
    document.undo_stack = new QUndoStack(parent);
    return document;
}

}  // namespace orvs
