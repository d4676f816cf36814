#pragma once

// The annotation boxes of a canvas scene: their items made, changed and dropped as the document
// announces its entries, z layers, lookup, the drawn boxes committed, changes of the items
// stored with undo, and the interaction lock of the drawing mode. The scene owns one.

#include <QRectF>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "canvas/annotation_items.hpp"
#include "canvas/project_state.hpp"

class QGraphicsItem;

namespace orvs {

inline constexpr double ANNOTATION_Z = -2.0;
inline constexpr double ANNOTATION_Z_STEP = 0.01;
inline constexpr double ANNOTATION_Z_RECT = -2.0;
inline constexpr double ANNOTATION_Z_RECT_MAX = -1.26;
inline constexpr double ANNOTATION_Z_TEXT = -1.25;
inline constexpr double ANNOTATION_Z_MAX = -0.5;

class CanvasSceneBase;

class SceneAnnotations {
public:
    explicit SceneAnnotations(CanvasSceneBase& scene) : scene_(scene) {}

    const std::vector<CanvasAnnotationItem*>& _annotation_items() const { return items_; }
    CanvasAnnotationItem* _annotation_item_by_id(const std::string& annotation_id) const;
    std::vector<std::string> selected_annotation_ids() const;
    ResizableTextAnnotation* editing_text_annotation() const;

    // The items report finished changes through _persist_annotation, which pushes one "Edit
    // Annotation" step when the stored entry differs. A change reported while the scene follows
    // the document or rebuilds (an edit ended by an undo or a load) is stored without a step of
    // its own, as a push from inside the stack's undo or redo would corrupt it.
    void _persist_annotation(const std::string& annotation_id, const Json& updates);
    static bool _annotation_updates_equal(const Json& before, const Json& after);
    // Ends the edit of these boxes in the same way, so that a command taking them away keeps
    // the text typed.
    void finish_annotation_editing(const std::vector<std::string>& annotation_ids);
    // Stores where a box was dragged, with the text of a text box.
    void persist_annotation_geometry(CanvasAnnotationItem* item);

    double next_annotation_z(std::string_view kind = "rect") const;
    void _normalize_annotation_z_layers();
    // A new item, not yet in the scene, or null when the entry cannot be shown.
    CanvasAnnotationItem* _create_annotation_item_from_entry(const Json& entry);
    // Makes an item for every entry of the document that can be shown.
    void _load_canvas_annotations_from_meta();
    // The scene's items are about to go.
    void forget_items() { items_.clear(); }
    void follow(const RecordChange& change);

    std::optional<std::string> _commit_annotation_entry(const Json& entry, bool select);
    void commit_rect_annotation(const QRectF& rect);
    void commit_text_annotation(const QRectF& rect);

    // The lock of the annotation drawing mode; it also holds for the items a load makes.
    bool annotation_interaction_blocked() const { return blocked_; }
    void set_annotation_interaction_blocked(bool blocked);
    void apply_interaction_lock(QGraphicsItem* item) const;

    // Changes reported by the items during its life are stored without undo steps.
    class Quiet {
    public:
        explicit Quiet(SceneAnnotations& annotations) : annotations_(annotations) {
            ++annotations_.quiet_;
        }
        ~Quiet() { --annotations_.quiet_; }
        Quiet(const Quiet&) = delete;
        Quiet& operator=(const Quiet&) = delete;

    private:
        SceneAnnotations& annotations_;
    };

private:
    std::optional<std::string> commit_drawn_annotation(const QRectF& rect, const char* kind);
    void log(const QString& message) const;

    CanvasSceneBase& scene_;
    std::vector<CanvasAnnotationItem*> items_;
    bool blocked_ = false;
    int quiet_ = 0;
};

}  // namespace orvs
