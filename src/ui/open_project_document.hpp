#pragma once

// One project open in the main window: its id, its live state and its own undo stack.

#include <QObject>
#include <QString>
#include <QUndoStack>

#include "canvas/project_state.hpp"

namespace orvs {

struct OpenProjectDocument {
    QString doc_id;  // a random UUID, lower-case with hyphens, never changed
    ProjectState* state = nullptr;
    QUndoStack* undo_stack = nullptr;

    // A new id, a fresh state and a new undo stack, both owned by `parent`. The caller gives the
    // state its project.
    static OpenProjectDocument create(QObject* parent);
};

}  // namespace orvs
