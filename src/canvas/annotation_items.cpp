/*
 * Draws and handles boxes that a user can select, move and resize on a graphics scene: a plain
 * rectangle, and a text box whose QTextEdit is shown while its text is being edited. A mouse press
 * picks resize, move or edit, moves update the geometry, and the release sends the changed fields
 * as JSON to the persist callback. Geometry changes are also reported to the canvas scene, if the
 * item is in one. In the text box a new size or text leads to laying out the editor, searching for
 * a font size that fits and centring the result, in that order, because centring reads the
 * editor's height.
 */
#include "canvas/annotation_items.hpp"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QFocusEvent>
#include <QGraphicsProxyWidget>
#include <QGraphicsScene>
#include <QGraphicsSceneMouseEvent>
#include <QGraphicsView>
#include <QKeyEvent>
#include <QPainter>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <QTextFrame>
#include <QTimer>
#include <algorithm>
#include <charconv>
#include <cmath>

#include "canvas/scene_base.hpp"

namespace orvs {

namespace {

// A length in whole units for the editor widget, within what a widget can be.
int widget_length(double value) {
    // Written as a negated comparison so that NaN gives 0 as well as zero and negative lengths.
    if (!(value > 0)) return 0;
    return static_cast<int>(std::min(value, double(QWIDGETSIZE_MAX)));
}

// The rectangle in whole units, its corners kept within what a widget can take.
QRect widget_rect(const QRectF& rect) {
    // Corners inside the limit are rounded by toRect. Beyond it, the corner and the lengths are
    // cut to the limit first, since converting a double that an int cannot hold is undefined.
    const double limit = QWIDGETSIZE_MAX;
    auto inside = [&](double v) { return std::abs(v) < limit; };
    if (inside(rect.left()) && inside(rect.top()) && inside(rect.right()) && inside(rect.bottom()))
        return rect.toRect();
    auto whole = [&](double v) { return static_cast<int>(std::clamp(v, -limit, limit)); };
    return QRect(whole(rect.left()), whole(rect.top()), widget_length(rect.width()),
                 widget_length(rect.height()));
}

// Null when the item is in no scene or in a scene of another class, so callers test the result
// before using it.
CanvasSceneBase* canvas_scene_of(const QGraphicsItem* item) {
    return qobject_cast<CanvasSceneBase*>(item->scene());
}

// Compares ASCII codes directly, so neither the locale nor a negative char value changes the
// answer.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// [+-] digits [. digits] [e [+-] digits], with at least one digit before the exponent.
bool is_decimal_number_text(std::string_view s) {
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && is_digit(s[i])) ++i, ++digits;
    }
    // Digits on either side of the point will do: "5." and ".5" pass, while "." and "+" stop here.
    if (digits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        std::size_t exponent_digits = 0;
        while (i < s.size() && is_digit(s[i])) ++i, ++exponent_digits;
        // An exponent mark needs digits after it, so "1e" and "1e+" are rejected.
        if (exponent_digits == 0) return false;
    }
    // Anything left over, as in "12px", makes the whole text no number.
    return i == s.size();
}

// The size is set in pixels rather than points, so the result can be compared with box sizes
// without regard to screen resolution.
QFont font_at_px(const QString& family, int px) {
    QFont font(family);
    font.setPixelSize(px);
    return font;
}

// The one document the fit measures with; a fresh document's settings, only font, width and
// text changing between trials.
QTextDocument& measuring_document() {
    // Made on the first call as a child of the application, which deletes it; the application
    // object must therefore exist before the first measurement.
    static QTextDocument* document = new QTextDocument(qApp);
    return *document;
}

// A box too small for its padding is used whole: 10 by 10 with a pad of 5 would leave 0 by 0, so
// the 10 by 10 rectangle comes back.
QRectF inset_or_whole(const QRectF& rect, double pad) {
    const QRectF inner = rect.adjusted(pad, pad, -pad, -pad);
    return inner.width() < 1.0 || inner.height() < 1.0 ? rect : inner;
}

}  // namespace

// The alpha of 100 out of 255 lets what lies under the box show through.
const QColor& annotation_fill_color() {
    static const QColor color(140, 150, 165, 100);
    return color;
}

// The line is 2 wide and centred on the rectangle's edge, so it reaches 1 unit outside;
// boundingRect has to allow for that.
const QPen& annotation_border_pen() {
    static const QPen pen(QColor(255, 255, 255), 2);
    return pen;
}

// Takes a JSON number, or a string that holds a decimal number once stripped. Other kinds of
// value, malformed text and values that are not finite give nullopt.
std::optional<double> annotation_number(const Json& value) {
    double number = 0.0;
    if (value.is_number()) {
        number = value.get<double>();
    } else if (value.is_string()) {
        const std::string text = py::strip(value.get_ref<const std::string&>());
        // This check comes first because from_chars would also accept words such as "inf" and
        // "nan". It also rejects empty text, which makes the front() call below valid.
        if (!is_decimal_number_text(text)) return std::nullopt;
        // from_chars does not accept a leading plus sign, so it is stepped over; a minus sign is
        // left for it to read.
        const char* first = text.data() + (text.front() == '+' ? 1 : 0);
        const auto result = std::from_chars(first, text.data() + text.size(), number);
        // A well-formed number can still fail here: "1e999" is out of range for a double.
        if (result.ec != std::errc() || result.ptr != text.data() + text.size())
            return std::nullopt;
    } else {
        return std::nullopt;
    }
    if (!std::isfinite(number)) return std::nullopt;
    return number;
}

// A string is returned as it is, without the quotes that dumping it as JSON would add; other
// values go through py::str.
std::string annotation_text(const Json& value) {
    return value.is_string() ? value.get<std::string>() : py::str(value);
}

// Corners are numbered clockwise from the top left, 0 to 3. _corner_opposite relies on this order.
QPointF _corner_point(const QRectF& rect, int corner) {
    switch (corner) {
        case 0:
            return rect.topLeft();
        case 1:
            return rect.topRight();
        case 2:
            return rect.bottomRight();
        default:
            return rect.bottomLeft();
    }
}

// Two steps round the clockwise numbering: 1 gives 3, and 3 gives 5 % 4 = 1.
int _corner_opposite(int corner) { return (corner + 2) % 4; }

// Builds the clickable area as a ring BORDER_HIT deep inside the edge, plus a circle at each
// corner when selected.
QPainterPath _annotation_border_shape(const QRectF& rect, bool selected) {
    QPainterPath path;
    path.addRect(rect);
    const QRectF interior = rect.adjusted(BORDER_HIT, BORDER_HIT, -BORDER_HIT, -BORDER_HIT);
    // The hole is cut only if more than 4 units would remain open both ways; a smaller box stays
    // solid so that it can still be grabbed. _hit_border uses the same limit, and the two must
    // agree.
    if (rect.width() - 2 * BORDER_HIT > 4.0 && rect.height() - 2 * BORDER_HIT > 4.0 &&
        interior.isValid()) {
        QPainterPath hole;
        hole.addRect(interior);
        path = path.subtracted(hole);
    }
    if (selected) {
        // The circles are added after the hole is cut, otherwise the cut would remove the parts of
        // them that lie inside the box.
        for (int corner = 0; corner < 4; ++corner) {
            QPainterPath circle;
            circle.addEllipse(_corner_point(rect, corner), CORNER_HIT_RADIUS, CORNER_HIT_RADIUS);
            path = path.united(circle);
        }
    }
    return path;
}

// A null item gives false, as dynamic_cast of a null pointer is null.
bool is_canvas_annotation_item(const QGraphicsItem* item) {
    return dynamic_cast<const CanvasAnnotationItem*>(item) != nullptr;
}

// ---- shared part ----

CanvasAnnotationItem::CanvasAnnotationItem(const QRectF& scene_rect, std::string annotation_id,
                                           std::string sheet_name, AnnotationPersistFn persist)
    : ann_id_(std::move(annotation_id)),
      sheet_name_(std::move(sheet_name)),
      persist_(std::move(persist)) {
    // The position holds the top left corner and rect_ holds just the size, starting at (0, 0).
    // Normalizing first keeps width and height from being negative.
    const QRectF rect = scene_rect.normalized();
    setPos(rect.topLeft());
    rect_ = QRectF(0, 0, rect.width(), rect.height());
    setData(ANNOTATION_SHEET_KEY, QString::fromStdString(sheet_name_));
    setFlag(ItemIsSelectable, true);
    setFlag(ItemIsMovable, true);
    // Without this flag Qt does not send ItemPositionHasChanged, and the scene would not hear of
    // moves. It is set after setPos, so the first placement sends no such notice.
    setFlag(ItemSendsGeometryChanges, true);
    setAcceptHoverEvents(true);
}

// The name is stored twice, in the field and in the item data, and both must change together.
void CanvasAnnotationItem::set_sheet_name(std::string sheet_name) {
    sheet_name_ = std::move(sheet_name);
    setData(ANNOTATION_SHEET_KEY, QString::fromStdString(sheet_name_));
}

// Maps the far corner into scene coordinates instead of adding the size to the position, so a
// scaling on the item or its parent is included.
QRectF CanvasAnnotationItem::scene_rect() const {
    return QRectF(scenePos(), mapToScene(rect_.bottomRight())).normalized();
}

// Changes the geometry without calling the persist callback; saving is done in the mouse release
// handlers.
void CanvasAnnotationItem::apply_scene_rect(const QRectF& rect) {
    take_rect(rect);
    update();
}

void CanvasAnnotationItem::take_rect(const QRectF& scene_rect) {
    const QRectF rect = scene_rect.normalized();
    // Qt needs this call before the bounding rectangle changes, or its index keeps the old area
    // and leaves traces on screen.
    prepareGeometryChange();
    setPos(rect.topLeft());
    rect_ = QRectF(0, 0, rect.width(), rect.height());
    // setPos may already have notified the scene, but at that moment rect_ still had the old size;
    // and when just the size changes, setPos sends nothing. This call reports the finished
    // geometry.
    notify_scene_geometry();
}

// The margin has to cover the outer half of the border, the handles and the corner hit circles,
// because Qt expects painting and shape to stay within these bounds.
QRectF CanvasAnnotationItem::boundingRect() const {
    return rect_.adjusted(-ANNOTATION_BOUNDS_MARGIN, -ANNOTATION_BOUNDS_MARGIN,
                          ANNOTATION_BOUNDS_MARGIN, ANNOTATION_BOUNDS_MARGIN);
}

// Gives a corner only while the item is selected, as the handles are not shown otherwise. If the
// box is so small that circles overlap, the lowest corner number wins.
std::optional<int> CanvasAnnotationItem::_hit_corner(const QPointF& local_point) const {
    if (!isSelected()) return std::nullopt;
    for (int corner = 0; corner < 4; ++corner) {
        const QPointF d = local_point - _corner_point(rect_, corner);
        if (std::hypot(d.x(), d.y()) <= CORNER_HIT_RADIUS) return corner;
    }
    return std::nullopt;
}

void CanvasAnnotationItem::begin_resize(int corner) {
    resize_corner_ = corner;
    // The opposite corner is kept in scene coordinates, because the item's own origin shifts while
    // it is resized. Dragging corner 0 holds corner 2 still.
    resize_anchor_ = mapToScene(_corner_point(rect_, _corner_opposite(corner)));
}

bool CanvasAnnotationItem::resize_to(const QPointF& scene_pos) {
    // Normalizing lets the pointer cross the anchor. With the anchor at (100, 100) and the pointer
    // at (60, 130), the box starts at (60, 100) and measures 40 by 30.
    const QRectF rect = QRectF(resize_anchor_, scene_pos).normalized();
    // A box that would be too small is refused and the last accepted one stays; false tells the
    // caller that nothing changed.
    if (rect.width() < MIN_ANN_SIZE || rect.height() < MIN_ANN_SIZE) return false;
    take_rect(rect);
    update();
    return true;
}

Json CanvasAnnotationItem::geometry_fields() const {
    const QRectF rect = scene_rect();
    return Json{{"x", rect.x()}, {"y", rect.y()}, {"w", rect.width()}, {"h", rect.height()}};
}

void CanvasAnnotationItem::persist(const Json& updates) const {
    // An empty callback is allowed, in which case nothing is saved.
    if (persist_) persist_(ann_id_, updates);
}

void CanvasAnnotationItem::selection_drag_finished() {
    if (CanvasSceneBase* scene = canvas_scene_of(this)) scene->_selection_drag_finished(this);
}

void CanvasAnnotationItem::paint_frame(QPainter* painter) const {
    painter->setPen(annotation_border_pen());
    painter->setBrush(annotation_fill_color());
    painter->drawRect(rect_);
}

void CanvasAnnotationItem::paint_handles(QPainter* painter) const {
    if (!isSelected()) return;
    painter->setPen(QPen(QColor(40, 45, 55), 1));
    painter->setBrush(Qt::white);
    for (int corner = 0; corner < 4; ++corner)
        painter->drawEllipse(_corner_point(rect_, corner), HANDLE / 2, HANDLE / 2);
}

void CanvasAnnotationItem::notify_scene_geometry() {
    if (CanvasSceneBase* scene = canvas_scene_of(this)) scene->_content_item_changed(this);
}

QVariant CanvasAnnotationItem::itemChange(GraphicsItemChange change, const QVariant& value) {
    switch (change) {
        // This notice comes before the selected state switches, which is when
        // prepareGeometryChange has to be called.
        case ItemSelectedChange:
            // The hit shape carries the handles only while selected.
            prepareGeometryChange();
            break;
        case ItemSceneChange:
            // At this point scene() is still the scene being left, the last chance to tell it. An
            // item entering its first scene has none yet, so nothing is sent.
            if (CanvasSceneBase* scene = canvas_scene_of(this)) scene->_content_item_removed(this);
            break;
        case ItemPositionHasChanged:
        case ItemVisibleHasChanged:
        // Here scene() is already the new one, so the new scene learns of the item; after a
        // removal it is null and the call does nothing.
        case ItemSceneHasChanged:
            notify_scene_geometry();
            break;
        default:
            break;
    }
    return QGraphicsObject::itemChange(change, value);
}

// ---- rectangle ----

ResizableRectAnnotation::ResizableRectAnnotation(const QRectF& scene_rect,
                                                 std::string annotation_id, std::string sheet_name,
                                                 AnnotationPersistFn persist, QGraphicsItem* parent)
    : CanvasAnnotationItem(scene_rect, std::move(annotation_id), std::move(sheet_name),
                           std::move(persist)) {
    setParentItem(parent);
}

// The interior is left out, so a click inside the rectangle reaches whatever lies beneath it.
QPainterPath ResizableRectAnnotation::shape() const {
    return _annotation_border_shape(local_rect(), isSelected());
}

void ResizableRectAnnotation::paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) {
    paint_frame(painter);
    paint_handles(painter);
}

void ResizableRectAnnotation::mousePressEvent(QGraphicsSceneMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        remember_press_position();
        // A press on a handle skips the base handler, which would start Qt's own move of the item
        // along with the resize.
        if (const std::optional<int> corner = _hit_corner(event->pos())) {
            begin_resize(*corner);
            event->accept();
            return;
        }
    }
    QGraphicsObject::mousePressEvent(event);
}

void ResizableRectAnnotation::mouseMoveEvent(QGraphicsSceneMouseEvent* event) {
    if (resizing()) {
        resize_to(event->scenePos());
        event->accept();
        return;
    }
    QGraphicsObject::mouseMoveEvent(event);
}

void ResizableRectAnnotation::mouseReleaseEvent(QGraphicsSceneMouseEvent* event) {
    if (event->button() == Qt::LeftButton && resizing()) {
        end_resize();
        // Saved once, when the button is released, rather than on every step of the drag.
        persist(geometry_fields());
        event->accept();
        forget_press_position();
        return;
    }
    // Read before forget_press_position clears what it compares with. The scene is told of the
    // finished drag last, after the base handler has ended the move.
    const bool moved = event->button() == Qt::LeftButton && moved_since_press();
    if (moved) persist(geometry_fields());
    forget_press_position();
    QGraphicsObject::mouseReleaseEvent(event);
    if (moved) selection_drag_finished();
}

// ---- text box ----

ResizableTextAnnotation::ResizableTextAnnotation(const QRectF& scene_rect,
                                                 std::string annotation_id, std::string sheet_name,
                                                 const QString& text, AnnotationPersistFn persist,
                                                 QGraphicsItem* parent)
    : CanvasAnnotationItem(scene_rect, std::move(annotation_id), std::move(sheet_name),
                           std::move(persist)),
      font_family_(QFont().family()) {
    setParentItem(parent);
    editor_ = new QTextEdit;
    editor_->setAcceptRichText(false);
    editor_->setFocusPolicy(Qt::StrongFocus);
    editor_->setFrameShape(QFrame::NoFrame);
    editor_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    editor_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    editor_->setLineWrapMode(QTextEdit::WidgetWidth);
    // The editor starts inert: no text interaction, and mouse events go past it to this item until
    // _set_editing(true) switches both on.
    editor_->setTextInteractionFlags(Qt::NoTextInteraction);
    editor_->setAttribute(Qt::WA_TransparentForMouseEvents, true);
    // The text is set before textChanged is connected, so the handler does not run while the proxy
    // is still unset.
    editor_->setPlainText(text);

    proxy_ = new QGraphicsProxyWidget(this);
    // The proxy takes ownership of the editor, so deleting the proxy in the destructor deletes
    // both.
    proxy_->setWidget(editor_);
    proxy_->setFlag(ItemIsSelectable, false);
    proxy_->setFlag(ItemIsFocusable, true);
    proxy_->setAcceptedMouseButtons(Qt::NoButton);

    editor_->installEventFilter(this);
    connect(editor_, &QTextEdit::textChanged, this, &ResizableTextAnnotation::on_text_changed);
    _layout_proxy();
    _fit_font_to_inner();
    // Outside editing the proxy stays hidden and paint draws the editor's document directly.
    proxy_->hide();
}

ResizableTextAnnotation::~ResizableTextAnnotation() {
    // The proxy and its editor go while this object is whole, so that nothing they send on the
    // way out reaches a half-destroyed item.
    editor_->removeEventFilter(this);
    disconnect(editor_, nullptr, this, nullptr);
    delete proxy_;
}

QString ResizableTextAnnotation::text() const { return editor_->toPlainText(); }

QRectF ResizableTextAnnotation::_inner_rect() const {
    return inset_or_whole(local_rect(), TEXT_INNER_PAD);
}

void ResizableTextAnnotation::apply_scene_rect(const QRectF& rect) {
    // Ends an edit first, so typed text is committed before the box changes.
    if (editing_) stop_editing();
    take_rect(rect);
    _layout_proxy();
    _fit_font_to_inner();
    update();
}

void ResizableTextAnnotation::apply_text(const QString& text) {
    {
        // setPlainText would emit textChanged and run the fit through on_text_changed; with
        // signals blocked, it runs once, below.
        const QSignalBlocker blocker(editor_);
        editor_->setPlainText(text);
    }
    _fit_font_to_inner();
    update();
}

void ResizableTextAnnotation::focus_editor(const std::optional<QPointF>& local_point) {
    // Editing is switched on first because it shows the proxy, and a hidden item cannot take the
    // focus.
    _set_editing(true);
    proxy_->setFocus(Qt::MouseFocusReason);
    editor_->setFocus(Qt::MouseFocusReason);
    if (local_point) {
        editor_->setTextCursor(_cursor_at_local_point(*local_point));
    } else if (editor_->toPlainText().isEmpty()) {
        editor_->moveCursor(QTextCursor::End);
    }
    setSelected(true);
}

void ResizableTextAnnotation::stop_editing() {
    // The commit comes before the switch. It saves the text if it differs from the copy taken when
    // editing began.
    if (editing_) _commit_text_edit();
    _set_editing(false);
}

void ResizableTextAnnotation::_layout_proxy() {
    const QRect area = widget_rect(_inner_rect());
    proxy_->setGeometry(QRectF(area));
    editor_->setFixedSize(area.size());
    // The 4 units are the 2px padding on both sides set in the editor's style sheet: an area 104
    // wide wraps text at 100. The lower limit of 1 keeps the width positive.
    editor_->document()->setTextWidth(std::max(1, area.width() - 4));
}

void ResizableTextAnnotation::_set_editing(bool on) {
    if (on) {
        // Calling this again during an edit must not overwrite the saved z value and text, or the
        // raised z value would be restored later and the change would go unnoticed.
        if (!editing_) {
            prepareGeometryChange();
            z_before_edit_ = zValue();
            setZValue(TEXT_EDIT_Z);
            editing_ = true;
            text_before_edit_ = editor_->toPlainText();
        }
        _layout_proxy();
        proxy_->show();
        editor_->setTextInteractionFlags(Qt::TextEditorInteraction);
        editor_->setAttribute(Qt::WA_TransparentForMouseEvents, false);
        proxy_->setAcceptedMouseButtons(Qt::LeftButton | Qt::RightButton);
        return;
    }
    if (!editing_) return;
    prepareGeometryChange();
    // Cleared before the focus is dropped below, so that the resulting FocusOut finds no edit in
    // progress and eventFilter does not schedule another check.
    editing_ = false;
    if (z_before_edit_) {
        setZValue(*z_before_edit_);
        z_before_edit_.reset();
    }
    editor_->setAttribute(Qt::WA_TransparentForMouseEvents, true);
    proxy_->setAcceptedMouseButtons(Qt::NoButton);
    editor_->setTextInteractionFlags(Qt::NoTextInteraction);
    proxy_->clearFocus();
    editor_->clearFocus();
    proxy_->hide();
    update();
}

void ResizableTextAnnotation::_commit_text_edit() {
    if (!text_before_edit_) return;
    const QString current = editor_->toPlainText();
    const bool changed = current != *text_before_edit_;
    // The copy is dropped before the callback runs, so a call that comes back here during the save
    // returns at once.
    text_before_edit_.reset();
    if (changed) persist(Json{{"text", current.toStdString()}});
}

// Gives the size the search starts from, a share of the box's shorter side held between the least
// and greatest font size. An inner area of 204 by 54 becomes 200 by 50, so 50 is multiplied by the
// ratio.
int ResizableTextAnnotation::_target_font_px(double inner_width, double inner_height) {
    const int width = std::max(1, widget_length(inner_width) - 4);
    const int height = std::max(1, widget_length(inner_height) - 4);
    const int start = static_cast<int>(std::min(width, height) * TEXT_FONT_BOX_RATIO);
    return std::clamp(start, TEXT_MIN_FONT_PX, TEXT_MAX_FONT_PX);
}

int ResizableTextAnnotation::fitted_font_px(const QString& text, const QString& family,
                                            double inner_width, double inner_height) {
    const int start = _target_font_px(inner_width, inner_height);
    // Blank text has nothing to measure, so it gets the starting size.
    if (text.trimmed().isEmpty()) return start;
    const int width = std::max(1, widget_length(inner_width) - 4);
    const int height = std::max(1, widget_length(inner_height) - 4);
    QTextDocument& document = measuring_document();
    static QString measured_text;
    // The document is shared by the text boxes, so its text is replaced only when it differs from
    // the last one measured; refitting the same text during a resize skips that work.
    if (document.isEmpty() || measured_text != text) {
        document.setPlainText(text);
        measured_text = text;
    }
    document.setTextWidth(width);
    auto fits = [&](int px) {
        document.setDefaultFont(font_at_px(family, px));
        const QSizeF size = document.size();
        // Height is the usual limit, but text that cannot be broken may also be wider than the set
        // width. The half unit absorbs fractions in the layout.
        return size.height() <= height + 0.5 && size.width() <= width + 0.5;
    };
    // The largest size from the start down that fits, else the least size. Whether a text fits
    // only changes once as the size grows, so bisection finds the size that stepping down one
    // pixel at a time would.
    if (fits(start)) return start;
    int low = TEXT_MIN_FONT_PX;  // the answer when nothing fits
    int high = start - 1;
    // When the start is already the least size, high falls below low and there is nothing to
    // search.
    if (high < low || !fits(low)) return TEXT_MIN_FONT_PX;
    while (low < high) {
        // Rounding up is needed for the loop to end: with 10 and 11 left the middle is 11, while
        // rounding down would try 10 again and again. From 8 to 15 with 11 the largest that fits,
        // it tries 12, 10 and 11.
        const int middle = (low + high + 1) / 2;
        if (fits(middle)) {
            low = middle;
        } else {
            high = middle - 1;
        }
    }
    return low;
}

void ResizableTextAnnotation::_fit_font_to_inner() {
    const QRectF inner = _inner_rect();
    const int px =
        fitted_font_px(editor_->toPlainText(), font_family_, inner.width(), inner.height());
    const int width = std::max(1, widget_length(inner.width()) - 4);
    std::optional<CursorState> cursor;
    // Applying the font leaves the cursor at the end of the document, so during an edit its place
    // is saved here and put back afterwards.
    if (editing_) cursor = _save_cursor_state();
    {
        // Format changes also make the editor emit textChanged, which would lead back into this
        // method through on_text_changed.
        const QSignalBlocker blocker(editor_);
        _apply_editor_font_px(px);
        editor_->document()->setTextWidth(width);
        _apply_text_centering();
    }
    if (cursor) _restore_cursor_state(*cursor);
}

void ResizableTextAnnotation::_apply_editor_font_px(int px) {
    // The style sheet is rebuilt only when the size changes, since setting one makes Qt restyle
    // the widget. The formats below are applied each time because the text may be new.
    if (px != font_px_) {
        font_px_ = px;
        editor_->setStyleSheet(QStringLiteral("QTextEdit { background: transparent; color: "
                                              "#000000; border: none; padding: 2px; "
                                              "font-size: %1px; }")
                                   .arg(px));
    }
    const QFont font = font_at_px(font_family_, px);
    QTextDocument* document = editor_->document();
    if (document->defaultFont() != font) document->setDefaultFont(font);
    // The default font does not override formats already on the characters, so the font and colour
    // are merged into the whole text as well.
    QTextCharFormat format;
    format.setFont(font, QTextCharFormat::FontPropertiesAll);
    format.setForeground(QColor(0, 0, 0));
    QTextCursor cursor = editor_->textCursor();
    cursor.select(QTextCursor::Document);
    cursor.mergeCharFormat(format);
    cursor.clearSelection();
    editor_->setTextCursor(cursor);
    editor_->viewport()->update();
}

void ResizableTextAnnotation::_apply_text_centering() {
    QTextDocument* document = editor_->document();
    if (!(document->textWidth() > 0)) document->setTextWidth(std::max(1, editor_->width() - 4));
    QTextOption option = document->defaultTextOption();
    option.setAlignment(Qt::AlignHCenter);
    // Lets a word longer than the line break inside itself rather than run out of the box.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    document->setDefaultTextOption(option);
    QTextCursor cursor(document);
    // Groups the format change into one edit, so it counts as a single undo step.
    cursor.beginEditBlock();
    cursor.select(QTextCursor::Document);
    QTextBlockFormat centred;
    centred.setAlignment(Qt::AlignHCenter);
    cursor.mergeBlockFormat(centred);
    cursor.endEditBlock();

    // The margin set last time is not part of the content.
    QTextFrame* root = document->rootFrame();
    QTextFrameFormat frame = root->frameFormat();
    // With a box of 100 and text 40 high the top margin becomes 30. On the next run the document
    // is 70 high, and 70 - 30 gives 40 again; without the subtraction the margin would drop to 15.
    const double content = document->size().height() - frame.topMargin() - frame.bottomMargin();
    const double box = std::max(1, editor_->height() - 4);
    // Text taller than the box starts at the top edge rather than above it.
    const double top = std::max(0.0, (box - content) / 2);
    // Left alone when nothing differs, which saves a new layout of the document.
    if (frame.topMargin() != top || frame.bottomMargin() != 0 || frame.leftMargin() != 0 ||
        frame.rightMargin() != 0) {
        frame.setTopMargin(top);
        frame.setBottomMargin(0);
        frame.setLeftMargin(0);
        frame.setRightMargin(0);
        root->setFrameFormat(frame);
    }
    editor_->viewport()->update();
}

QTextCursor ResizableTextAnnotation::_cursor_at_local_point(const QPointF& local_point) const {
    // The editor covers the inner rectangle, so its top left corner is taken off to get editor
    // coordinates. Points outside are pulled to the nearest edge: in an editor 100 wide, x stays
    // between 0 and 99.
    const QPointF offset = local_point - _inner_rect().topLeft();
    const int x = widget_length(std::min(offset.x(), double(std::max(0, editor_->width() - 1))));
    const int y = widget_length(std::min(offset.y(), double(std::max(0, editor_->height() - 1))));
    return editor_->cursorForPosition(QPoint(x, y));
}

// Keeps plain numbers, which the selecting and formatting in between cannot move.
ResizableTextAnnotation::CursorState ResizableTextAnnotation::_save_cursor_state() const {
    const QTextCursor cursor = editor_->textCursor();
    return {cursor.anchor(), cursor.position()};
}

void ResizableTextAnnotation::_restore_cursor_state(const CursorState& state) {
    QTextCursor cursor = editor_->textCursor();
    // The count includes the closing paragraph mark: "abc" counts 4, so the last cursor position
    // is 3, and an empty document gives 0.
    const int end = std::max(0, editor_->document()->characterCount() - 1);
    if (state.anchor != state.position) {
        // The anchor is set first and the position second with KeepAnchor, so a selection made
        // backwards stays backwards.
        cursor.setPosition(std::clamp(state.anchor, 0, end));
        cursor.setPosition(std::clamp(state.position, 0, end), QTextCursor::KeepAnchor);
    } else {
        cursor.setPosition(std::clamp(state.position, 0, end));
    }
    editor_->setTextCursor(cursor);
}

bool ResizableTextAnnotation::_hit_border(const QPointF& local_point) const {
    const QRectF rect = local_rect();
    if (!rect.contains(local_point)) return false;
    const QRectF interior = rect.adjusted(BORDER_HIT, BORDER_HIT, -BORDER_HIT, -BORDER_HIT);
    // A box with almost no interior is all border, so pressing it moves it and does not open the
    // editor.
    if (interior.width() <= 4.0 || interior.height() <= 4.0) return true;
    return !interior.contains(local_point);
}

bool ResizableTextAnnotation::_hit_text_body(const QPointF& local_point) const {
    return _inner_rect().contains(local_point);
}

// Refits the font after each edit of the text. Saving waits for the commit when editing stops.
void ResizableTextAnnotation::on_text_changed() {
    _fit_font_to_inner();
    update();
}

void ResizableTextAnnotation::check_focus_left() {
    // The check runs later from a timer, and editing may have ended in the meantime.
    if (!editing_) return;
    const QWidget* focus = QApplication::focusWidget();
    const bool inside = focus && (focus == editor_ || editor_->isAncestorOf(focus));
    // An editor inside a proxy holds the focus of its scene, not of the application.
    if (inside || editor_->hasFocus()) return;
    stop_editing();
}

bool ResizableTextAnnotation::eventFilter(QObject* watched, QEvent* event) {
    if (watched != editor_ || !editing_) return QGraphicsObject::eventFilter(watched, event);
    if (event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
        // Escape keeps the typed text, since stop_editing commits it. Returning true stops the key
        // from reaching the editor.
        stop_editing();
        event->accept();
        return true;
    }
    // The check waits for the next turn of the event loop, when the focus has settled in its new
    // place. Passing this as the timer's context drops the call if the item is destroyed first.
    if (event->type() == QEvent::FocusOut)
        QTimer::singleShot(0, this, [this] { check_focus_left(); });
    return QGraphicsObject::eventFilter(watched, event);
}

QPainterPath ResizableTextAnnotation::shape() const {
    // During an edit only the ring and the corners belong to this item, leaving the middle to the
    // editor. At other times the whole box can be hit, because a click on the text opens the
    // editor.
    if (editing_) return _annotation_border_shape(local_rect(), true);
    QPainterPath path;
    path.addRect(local_rect());
    if (isSelected()) {
        for (int corner = 0; corner < 4; ++corner) {
            QPainterPath circle;
            circle.addEllipse(_corner_point(local_rect(), corner), CORNER_HIT_RADIUS,
                              CORNER_HIT_RADIUS);
            path = path.united(circle);
        }
    }
    return path;
}

void ResizableTextAnnotation::paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) {
    paint_frame(painter);
    const QRectF inner = _inner_rect();
    // While editing, the visible editor draws the text; drawing it here too would show it twice.
    if (!editing_ && inner.width() > 1 && inner.height() > 1) {
        // Saving and restoring the painter keeps the clip and the shift away from the handles,
        // which are drawn afterwards and reach outside the inner area.
        painter->save();
        painter->setClipRect(inner, Qt::IntersectClip);
        painter->translate(inner.topLeft());
        editor_->document()->drawContents(painter, QRectF(QPointF(0, 0), inner.size()));
        painter->restore();
    }
    paint_handles(painter);
}

void ResizableTextAnnotation::mouseDoubleClickEvent(QGraphicsSceneMouseEvent* event) {
    if (event->button() == Qt::LeftButton && _hit_text_body(event->pos()) &&
        !_hit_corner(event->pos())) {
        focus_editor(event->pos());
        event->accept();
        return;
    }
    QGraphicsObject::mouseDoubleClickEvent(event);
}

// The tests run in a fixed order: handle, text during an edit, border, then text. The areas
// overlap, so the order decides; a handle wins over the border, and outside an edit the border
// wins over the text.
void ResizableTextAnnotation::mousePressEvent(QGraphicsSceneMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QGraphicsObject::mousePressEvent(event);
        return;
    }
    const QPointF p = event->pos();
    if (const std::optional<int> corner = _hit_corner(p)) {
        // Forgets an earlier press on the text, so that releasing the handle does not open the
        // editor.
        pending_edit_point_.reset();
        remember_press_position();
        begin_resize(*corner);
        event->accept();
        return;
    }
    if (editing_ && _hit_text_body(p)) {
        editor_->setFocus(Qt::MouseFocusReason);
        editor_->setTextCursor(_cursor_at_local_point(p));
        event->accept();
        return;
    }
    if (_hit_border(p)) {
        // Grabbing the border ends the edit and commits its text before the move begins.
        if (editing_) stop_editing();
        pending_edit_point_.reset();
        if (!isSelected()) setSelected(true);
        remember_press_position();
        // Gives the keyboard focus back to the canvas view.
        if (scene() && !scene()->views().isEmpty()) scene()->views().first()->setFocus();
        QGraphicsObject::mousePressEvent(event);
        event->accept();
        return;
    }
    if (_hit_text_body(p)) {
        // A press on the text may be a click or the start of a drag. The point is remembered and
        // the release decides, while the base handler below already prepares the move.
        pending_edit_point_ = p;
        pending_travelled_ = false;
        if (!isSelected()) setSelected(true);
        remember_press_position();
        QGraphicsObject::mousePressEvent(event);
        event->accept();
        return;
    }
    pending_edit_point_.reset();
    remember_press_position();
    QGraphicsObject::mousePressEvent(event);
}

void ResizableTextAnnotation::mouseMoveEvent(QGraphicsSceneMouseEvent* event) {
    if (pending_edit_point_ && !editing_ && !pending_travelled_) {
        const QPointF d = event->pos() - *pending_edit_point_;
        // Once set, this stays set until the release, so returning to the starting point does not
        // turn a drag back into a click.
        if (std::hypot(d.x(), d.y()) > TEXT_CLICK_DRAG_THRESHOLD) pending_travelled_ = true;
    }
    if (resizing()) {
        // A refused step leaves the box as it was, so the costly refit is skipped.
        if (resize_to(event->scenePos())) resize_step_done();
        event->accept();
        return;
    }
    QGraphicsObject::mouseMoveEvent(event);
}

void ResizableTextAnnotation::resize_step_done() {
    // The editor takes its new size first, because the fit centres the text by the editor's
    // height.
    _layout_proxy();
    _fit_font_to_inner();
}

void ResizableTextAnnotation::mouseReleaseEvent(QGraphicsSceneMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QGraphicsObject::mouseReleaseEvent(event);
        return;
    }
    if (pending_edit_point_) {
        const QPointF point = *pending_edit_point_;
        // Opens the editor only for a click that stayed within the threshold and when no edit is
        // running.
        const bool start = !pending_travelled_ && !editing_;
        pending_edit_point_.reset();
        pending_travelled_ = false;
        if (start) focus_editor(point);
    }
    // Saves x, y, w and h together with the current text, so text typed but not yet committed is
    // stored with the new geometry.
    auto five_fields = [this] {
        Json updates = geometry_fields();
        updates["text"] = editor_->toPlainText().toStdString();
        return updates;
    };
    if (resizing()) {
        end_resize();
        resize_step_done();
        persist(five_fields());
        event->accept();
        forget_press_position();
        return;
    }
    // Read before the press position is forgotten. A press and release without movement saves
    // nothing here.
    const bool moved = moved_since_press();
    if (moved) persist(five_fields());
    forget_press_position();
    QGraphicsObject::mouseReleaseEvent(event);
    if (moved) selection_drag_finished();
}

}  // namespace orvs
