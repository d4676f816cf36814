/*
 * Draws a block as a card of fixed width with a header and one row per port, and tells where its
 * ports lie. Layout happens when fields change, not while painting: apply_fields and layout_rows
 * fill the rows with shaped labels, layout_value_badges adds runtime values, and paint draws what
 * is stored, as text or, zoomed out, as bars. The title and source label are child items, which
 * the card draws itself where they fit inside it. Shaped texts, font measures and card outlines
 * sit in static caches shared by the blocks without locking, so all of this must stay on one
 * thread. Moves, edits and geometry changes are passed on to the scene.
 */
#include "canvas/node_item.hpp"

#include <QApplication>
#include <QFontMetricsF>
#include <QGraphicsSceneMouseEvent>
#include <QHash>
#include <QPainter>
#include <QStyleOptionGraphicsItem>
#include <QTextLayout>
#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <vector>

#include "canvas/scene_base.hpp"
#include "models/types.hpp"

namespace orvs {

namespace {

const QString ELLIPSIS = QStringLiteral("\u2026");

// Made once and shared by every block, as each copy of a font made anew holds its own data.
const QFont& title_font() {
    static const QFont font = [] {
        QFont made(QStringLiteral("Segoe UI"), 10);
        made.setBold(true);
        return made;
    }();
    return font;
}

const QFont& small_font() {
    static const QFont font(QStringLiteral("Segoe UI"), 8);
    return font;
}

// Pens and brushes made once, so that painting builds none.
struct PaintKit {
    // Ready pens and brushes of one palette, so paint gets the whole set by one lookup of
    // palette_name_.
    struct PaletteKit {
        QPen border;
        QBrush fill;
        QPen header;
        QBrush in_port;
        QBrush out_port;
    };
    std::map<std::string, PaletteKit, std::less<>> palettes;
    QPen running{QColor(0xF7, 0xB9, 0x55), 2.6};
    QPen selected{QColor(0x5D, 0x92, 0xFF), 2.0};
    QPen partner{QColor(0x5D, 0x92, 0xFF), 2.0, Qt::DashLine};
    QPen separator{QColor(0x1F, 0x30, 0x4B), 1.0};
    QPen multi_ring{QColor(0xF7, 0xB9, 0x55), 1.8};
    QPen hover_ring{QColor(0xFF, 0xFF, 0xFF), 1.6};
    QPen label{QColor(0xDC, 0xE6, 0xF7)};
    QPen db{QColor(0xF3, 0xD4, 0x6B)};
    QPen value{QColor(0xF7, 0xB9, 0x55)};
    QPen badge_locked{QColor(0xF3, 0xD4, 0x6B)};
    QPen badge_commented{QColor(0x9C, 0xA3, 0xAF)};
    // The fonts must stay declared above the ascents, which are measured from them as members
    // initialise in order. QApplication::font() is read once, so a later change of the application
    // font does not reach the badges.
    QFont port_font = small_font();
    QFont badge_font = QApplication::font();
    double port_ascent = QFontMetricsF(port_font).ascent();
    double badge_ascent = QFontMetricsF(badge_font).ascent();
    // Text too small to read is drawn as a faint bar where it stands.
    QBrush title_bar{QColor(0xF3, 0xF6, 0xFB, 110)};
    QBrush label_bar{QColor(0xDC, 0xE6, 0xF7, 70)};
    QBrush db_bar{QColor(0xF3, 0xD4, 0x6B, 110)};
    QBrush value_bar{QColor(0xF7, 0xB9, 0x55, 110)};
    QStaticText db_text{QStringLiteral("DB")};
    QStaticText locked_text{QStringLiteral("L")};
    QStaticText commented_text{QStringLiteral("//")};

    PaintKit() {
        for (const auto& [name, palette] : NodeItem::TYPE_PALETTES()) {
            palettes.emplace(name, PaletteKit{QPen(palette.border, 1.0), QBrush(palette.fill),
                                              QPen(palette.header, 1.0), QBrush(palette.in_port),
                                              QBrush(palette.out_port)});
        }
        // Without this QStaticText guesses the format and could read a text as markup.
        for (QStaticText* text : {&db_text, &locked_text, &commented_text})
            text->setTextFormat(Qt::PlainText);
    }
};

// Built on first use rather than at program start, because fonts and their metrics need a running
// application.
const PaintKit& kit() {
    static const PaintKit instance;
    return instance;
}

QString q(const std::string& text) { return QString::fromStdString(text); }

// A label shortened to its width limit, measured and laid out for painting.
struct ShapedLabel {
    QString shown;
    double width = 0.0;
    QStaticText text;
};

// Labels repeat from block to block ("enable", "out_1", a library name), so each text is
// shortened and measured once per font and limit; a load then shapes only the new texts.
class LabelShapes {
public:
    // metrics_ reads the member font_, not the parameter, which has been moved from by then; font_
    // must therefore stay declared first.
    LabelShapes(QFont font, double width_limit)
        : font_(std::move(font)), metrics_(font_), width_limit_(width_limit) {}

    // The reference lasts only until the next get, which may clear or regrow the hash, so callers
    // copy what they keep.
    const ShapedLabel& get(const QString& text) {
        const auto found = shapes_.constFind(text);
        if (found != shapes_.constEnd()) return *found;
        // At the limit the whole cache is dropped and fills again from the labels asked for next,
        // so its size stays bounded.
        if (shapes_.size() >= MAX_SHAPES) shapes_.clear();
        ShapedLabel shape;
        shape.shown = NodeItem::_ellipsis_text(text, font_, width_limit_);
        shape.width = metrics_.horizontalAdvance(shape.shown);
        shape.text.setTextFormat(Qt::PlainText);
        shape.text.setPerformanceHint(QStaticText::AggressiveCaching);
        shape.text.setText(shape.shown);
        // The layout is made ahead for this font; a painter set to another one would have to lay
        // the text out again.
        shape.text.prepare(QTransform(), font_);
        return *shapes_.insert(text, std::move(shape));
    }

private:
    static constexpr qsizetype MAX_SHAPES = 20000;
    QFont font_;
    QFontMetricsF metrics_;
    double width_limit_;
    QHash<QString, ShapedLabel> shapes_;
};

// Each width limit has a cache of its own, because the text alone is the key.
LabelShapes& port_label_shapes() {
    static LabelShapes shapes(small_font(), NodeItem::PORT_LABEL_MAX_WIDTH);
    return shapes;
}

LabelShapes& source_label_shapes() {
    static LabelShapes shapes(small_font(), NodeItem::SOURCE_LABEL_MAX_WIDTH);
    return shapes;
}

// The rounded card of a height; blocks of one height share its path.
QPainterPath card_path(const QRectF& body) {
    // The height can serve as the key because body_rect starts at (0, 0) and has a fixed width. It
    // comes from one formula over whole row counts, so equal heights are equal doubles.
    static QHash<double, QPainterPath> paths;
    const auto found = paths.constFind(body.height());
    if (found != paths.constEnd()) return *found;
    QPainterPath path;
    path.addRoundedRect(body, 12, 12);
    if (paths.size() >= 1000) paths.clear();
    return *paths.insert(body.height(), path);
}

// A missing alias, or an alias table that is not an object, gives a shared empty value, so a
// reference can be returned in each case.
const Json& alias_of(const Json& aliases, const std::string& port) {
    static const Json none;
    if (!aliases.is_object()) return none;
    const auto it = aliases.find(port);
    return it == aliases.end() ? none : *it;
}

// Gives ports.size() for a name that is not there. A repeated name resolves to its first row: in
// {a, b, a} both a entries give 0.
std::size_t first_index(const std::vector<std::string>& ports, std::string_view port) {
    return static_cast<std::size_t>(std::find(ports.begin(), ports.end(), port) - ports.begin());
}

bool is_blank(std::string_view text) { return py::strip(text).empty(); }

// Null for an item outside a scene or in a scene of another class; callers test for it.
CanvasSceneBase* canvas_scene_of(const QGraphicsItem* item) {
    return qobject_cast<CanvasSceneBase*>(item->scene());
}

}  // namespace

// Names the font to use where Segoe UI is not installed. It has to run before the first block is
// built, since fonts and label widths are cached from then on.
void install_canvas_font_substitutes() {
    QFont::insertSubstitution(QStringLiteral("Segoe UI"), QStringLiteral("DejaVu Sans"));
}

std::string_view port_side_name(PortSide side) { return side == PortSide::in ? "in" : "out"; }

namespace {

// The widest advance of a printable Latin-1 character and the rounded line height of a font: a
// text of such characters is at most its length times that wide.
struct RoughMetrics {
    double max_advance = 0;
    double height = 0;
};

// What is known of one font: the bounds of the texts measured in it and its rough metrics.
struct FontMeasures {
    QFont font;
    QHash<QString, QRectF> bounds;
    std::optional<RoughMetrics> rough;
};

// The items share a few fonts, whose copies compare equal at once; building a font's key for
// every label would cost more than the lookup it serves.
FontMeasures& measures_of(const QFont& font) {
    // unique_ptr keeps each entry in place while the vector grows. Clearing at 64 fonts frees them
    // all, so a reference from here must not be held across a call with another font.
    static std::vector<std::unique_ptr<FontMeasures>> known;
    for (const std::unique_ptr<FontMeasures>& measures : known)
        if (measures->font == font) return *measures;
    if (known.size() >= 64) known.clear();
    known.push_back(std::make_unique<FontMeasures>(FontMeasures{font, {}, std::nullopt}));
    return *known.back();
}

// The bounds of a line of text as a text layout measures it, the height rounded up; shared by
// every item, as the same labels recur from block to block.
QRectF measured_text_bounds(const QString& text, const QFont& font) {
    if (text.isEmpty()) return {};
    QHash<QString, QRectF>& measured = measures_of(font).bounds;
    const auto found = measured.constFind(text);
    if (found != measured.constEnd()) return *found;
    QString lines = text;
    // QTextLayout breaks lines at the Unicode line separator, not at a newline, so a two-line text
    // would otherwise be measured as one line.
    lines.replace(QLatin1Char('\n'), QChar::LineSeparator);
    QTextLayout layout(lines, font);
    QTextOption option;
    option.setWrapMode(QTextOption::NoWrap);
    layout.setTextOption(option);
    QRectF bounds;
    double y = 0;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        // With wrapping off and a very large width, a line ends only at a separator.
        line.setLineWidth(1e6);
        line.setPosition(QPointF(0, y));
        y += line.height();
        // Lines stack downwards through y, and the union of their rectangles spans the widest line
        // and the full height. A height of 26.3 is then stored as 27.
        bounds |= line.naturalTextRect();
    }
    layout.endLayout();
    bounds.setHeight(std::ceil(bounds.height()));
    if (measured.size() >= 20000) measured.clear();
    return *measured.insert(text, bounds);
}

RoughMetrics rough_metrics(const QFont& font) {
    std::optional<RoughMetrics>& known = measures_of(font).rough;
    if (known) return *known;
    const QFontMetricsF metrics(font);
    RoughMetrics rough;
    for (char16_t c = 0x20; c <= 0xFF; ++c) {
        // Control characters are left out, by the same ranges as in printable_latin1; the bound
        // holds only for texts that pass that test.
        if (c >= 0x7F && c < 0xA0) continue;
        rough.max_advance = std::max(rough.max_advance, metrics.horizontalAdvance(QChar(c)));
    }
    rough.height = std::ceil(metrics.height());
    return known.emplace(rough);
}

bool printable_latin1(const QString& text) {
    return std::all_of(text.begin(), text.end(), [](QChar c) {
        const char16_t u = c.unicode();
        return (u >= 0x20 && u < 0x7F) || (u >= 0xA0 && u <= 0xFF);
    });
}

}  // namespace

CanvasTextItem::CanvasTextItem(QGraphicsItem* parent) : QGraphicsItem(parent) {}

// The scene must hear of the change while the old bounds still stand, or it may leave traces of
// the former text. After a new text on a block's label, place_text_items has to run, as the text
// may no longer fit the card.
void CanvasTextItem::set_label(const QString& text) {
    if (text == text_) return;
    prepareGeometryChange();
    text_ = text;
    bounds_.reset();
    static_text_.reset();
    update();
}

void CanvasTextItem::set_label_font(const QFont& font) {
    prepareGeometryChange();
    font_ = font;
    bounds_.reset();
    static_text_.reset();
    update();
}

void CanvasTextItem::set_label_color(const QColor& color) {
    color_ = color;
    update();
}

// Measured on first need and kept until the text or font changes, which spares the layout of texts
// that lies_within can settle without it.
QRectF CanvasTextItem::boundingRect() const {
    if (!bounds_) bounds_ = measured_text_bounds(text_, font_);
    return *bounds_;
}

// Tells whether the card can draw this text. A generous box is tried first, without laying the
// text out: 10 characters with a widest advance of 9 give 91 pixels. If that box fits, the text
// does too; if not, nothing is proved and the exact bounds decide. An empty text answers false.
bool CanvasTextItem::lies_within(const QRectF& parent_rect) const {
    if (text_.isEmpty()) return false;
    if (!bounds_ && printable_latin1(text_)) {
        const RoughMetrics rough = rough_metrics(font_);
        const QRectF widest(pos(), QSizeF(rough.max_advance * text_.size() + 1, rough.height));
        if (parent_rect.contains(widest)) return true;
    }
    return parent_rect.contains(mapRectToParent(boundingRect()));
}

// Prepared at the first full-detail paint, so a text seen only from afar needs no shaping.
const QStaticText& CanvasTextItem::static_text() const {
    if (!static_text_) {
        static_text_.emplace(text_);
        static_text_->setTextFormat(Qt::PlainText);
        static_text_->setPerformanceHint(QStaticText::AggressiveCaching);
        static_text_->prepare(QTransform(), font_);
    }
    return *static_text_;
}

// Runs for a text that draws itself; Qt skips the call while ItemHasNoContents is set.
void CanvasTextItem::paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) {
    if (QStyleOptionGraphicsItem::levelOfDetailFromTransform(painter->worldTransform()) <
        NodeItem::LOW_DETAIL_SCALE) {
        const QRectF text = boundingRect();
        QColor color = color_;
        color.setAlpha(110);
        // The bar covers the middle two fifths of the height: a text 20 high gets one from 6 to
        // 14.
        painter->fillRect(
            QRectF(text.x(), text.y() + text.height() * 0.3, text.width(), text.height() * 0.4),
            color);
        return;
    }
    painter->setFont(font_);
    painter->setPen(color_);
    painter->drawStaticText(QPointF(0, 0), static_text());
}

// The painter is in the card's coordinates here, so the text goes at pos() rather than at its own
// origin.
void CanvasTextItem::draw_in_parent(QPainter* painter) const {
    painter->setFont(font_);
    painter->setPen(color_);
    painter->drawStaticText(pos(), static_text());
}

const QStaticText& NodeItem::blank_static_text() {
    static const QStaticText blank;
    return blank;
}

const QColor NodeItem::PORT_CONNECTED_COLOR{0x22, 0xC5, 0x5E};
const QColor NodeItem::PORT_DISCONNECTED_COLOR{0xEF, 0x44, 0x44};

// paint looks up palette_name_ in this table without testing for a miss, so each name that
// palette_name_for can return needs an entry.
const std::map<std::string, NodePalette, std::less<>>& NodeItem::TYPE_PALETTES() {
    static const std::map<std::string, NodePalette, std::less<>> palettes = {
        {"network",
         {QColor("#1E3A5F"), QColor("#3A6AA1"), QColor("#4A86CF"), QColor("#5EA6FF"),
          QColor("#68C4FF")}},
        {"logic",
         {QColor("#24452D"), QColor("#3E7A4F"), QColor("#57A56B"), QColor("#74D48E"),
          QColor("#7BE39A")}},
        {"database",
         {QColor("#5A4A1E"), QColor("#A58A3A"), QColor("#D2B24C"), QColor("#F3D46B"),
          QColor("#FFD970")}},
        {"init",
         {QColor("#3B2A56"), QColor("#6B52A1"), QColor("#886ACF"), QColor("#A88DFF"),
          QColor("#B89EFF")}},
        {"custom",
         {QColor("#5A311D"), QColor("#A35E39"), QColor("#CC7A4C"), QColor("#F09A67"),
          QColor("#FFAA7A")}},
        {"default",
         {QColor("#121F36"), QColor("#2B3E5F"), QColor("#3A5C88"), QColor("#4D84FF"),
          QColor("#68C16D")}},
        {"commented",
         {QColor("#2A3038"), QColor("#4A5568"), QColor("#5A6578"), QColor("#6B7280"),
          QColor("#7B8494")}},
    };
    return palettes;
}

// The card's fields come first, then the child texts with font, text and position, and
// place_text_items last, since it compares finished text bounds with the finished card.
NodeItem::NodeItem(std::string node_id, const std::string& title, const std::string& block_type,
                   const std::vector<std::string>& inputs, const std::vector<std::string>& outputs,
                   const Json& alias_inputs, const Json& alias_outputs,
                   const std::vector<std::string>& store_in_db, bool locked,
                   const std::string& source_label, bool commented, QGraphicsItem* parent)
    : QGraphicsObject(parent), node_id_(std::move(node_id)) {
    apply_fields(title, block_type, inputs, outputs, alias_inputs, alias_outputs, store_in_db);
    commented_ = commented;
    setFlag(ItemIsSelectable, true);
    setFlag(ItemIsMovable, true);
    // Without this flag itemChange hears nothing of moves, and the scene would not be told of
    // them.
    setFlag(ItemSendsGeometryChanges, true);
    // Drawn once per zoom level and then copied: a sheet of thousands of blocks fitted into the
    // view repaints in a frame.
    setCacheMode(DeviceCoordinateCache);
    set_locked(locked);
    title_item_ = new CanvasTextItem(this);
    title_item_->set_label_font(title_font());
    title_item_->set_label(q(title_));
    title_item_->setPos(12, 6);
    type_item_ = new CanvasTextItem(this);
    type_item_->set_label_font(small_font());
    show_source_label(source_label);
    // Called once both text items exist, so that they get their colours; it also picks the palette
    // from the type and title set above.
    set_commented(commented);
    place_text_items();
}

// A text that lies within the card is drawn by the card itself, into its cache; one that runs
// past the card (a long title) draws itself.
void NodeItem::place_text_items() {
    const QRectF bounds = boundingRect();
    // The flag keeps the child in the scene but stops its own painting. paint reads the same flag
    // to know which texts to draw, so none is drawn twice.
    for (CanvasTextItem* item : {title_item_, type_item_})
        item->setFlag(ItemHasNoContents, item->lies_within(bounds));
}

// The order matters: row_count depends on the port lists, so the card path and the rows come after
// them, and layout_rows also reads store_in_db_. The rows are built anew, which drops their value
// badges.
void NodeItem::apply_fields(const std::string& title, const std::string& block_type,
                            const std::vector<std::string>& inputs,
                            const std::vector<std::string>& outputs, const Json& alias_inputs,
                            const Json& alias_outputs,
                            const std::vector<std::string>& store_in_db) {
    title_ = title;
    block_type_ = block_type;
    inputs_ = inputs;
    outputs_ = outputs;
    store_in_db_ = std::set<std::string>(store_in_db.begin(), store_in_db.end());
    body_path_ = card_path(body_rect());
    layout_rows(alias_inputs, alias_outputs);
}

// Renews a block in place, keeping its position, runtime values and runtime colours.
// prepareGeometryChange precedes the new port lists, as these can change the height; set_commented
// follows apply_fields, as the palette depends on type and title.
void NodeItem::refresh(const std::string& title, const std::string& block_type,
                       const std::vector<std::string>& inputs,
                       const std::vector<std::string>& outputs, const Json& alias_inputs,
                       const Json& alias_outputs, const std::vector<std::string>& store_in_db,
                       bool locked, const std::string& source_label, bool commented) {
    prepareGeometryChange();
    apply_fields(title, block_type, inputs, outputs, alias_inputs, alias_outputs, store_in_db);
    set_locked(locked);
    set_commented(commented);
    title_item_->set_label(q(title_));
    show_source_label(source_label);
    place_text_items();
    // layout_rows has replaced the rows, so the badges are made again from the kept values.
    layout_value_badges();
    // A change of size does not pass through itemChange, so the scene is told here.
    notify_scene_geometry();
    update();
}

// The longer side decides, and a block without ports still has one row: 3 inputs and 5 outputs
// give 5, no ports give 1.
int NodeItem::row_count() const {
    return static_cast<int>(std::max({inputs_.size(), outputs_.size(), std::size_t{1}}));
}

QRectF NodeItem::body_rect() const {
    return QRectF(0, 0, WIDTH, HEADER_H + row_count() * ROW_H + PADDING);
}

// The margin of 3 holds what is drawn over the edge. The widest border, 2.6, reaches 1.3 outside;
// the hover ring around x 8 reaches 8 - 7.7 - 0.8, or -0.5.
QRectF NodeItem::boundingRect() const { return body_rect().adjusted(-3, -3, 3, 3); }

double NodeItem::row_center_y(std::size_t row) const {
    return HEADER_H + ROW_H * static_cast<double>(row) + ROW_H / 2;
}

void NodeItem::layout_rows(const Json& alias_inputs, const Json& alias_outputs) {
    const PaintKit& k = kit();
    rows_.assign(static_cast<std::size_t>(row_count()), Row{});
    auto make_label = [&](const QString& text, double x_or_right, double baseline, bool right) {
        Label label;
        const ShapedLabel& shape = port_label_shapes().get(text);
        label.width = shape.width;
        label.text = shape.text;
        // Static text is drawn from its top left, hence the ascent taken off the baseline. For a
        // right-hand label the given x is its right edge: with an edge at WIDTH - 14, a label 40
        // wide starts at WIDTH - 54.
        label.top_left =
            QPointF(right ? x_or_right - label.width : x_or_right, baseline - k.port_ascent);
        label.shown = true;
        return label;
    };
    for (std::size_t r = 0; r < rows_.size(); ++r) {
        Row& row = rows_[r];
        const double baseline = HEADER_H + ROW_H * static_cast<double>(r) + 15;
        if (r < inputs_.size()) {
            const std::string& name = inputs_[r];
            row.in_label = make_label(q(port_display_label(name, alias_of(alias_inputs, name))), 14,
                                      baseline, false);
            // A name listed again further down keeps its label but gets no dot or DB mark, as
            // port_center leads to its first row. Of {a, b, a}, rows 0 and 1 have dots.
            row.input_port = first_index(inputs_, name) == r;
            row.in_db = row.input_port && store_in_db_.count(name) > 0;
        }
        // A blank output shows nothing but still takes up its row, so later outputs keep their
        // index.
        if (r < outputs_.size() && !is_blank(outputs_[r])) {
            const std::string& name = outputs_[r];
            row.out_label = make_label(q(port_display_label(name, alias_of(alias_outputs, name))),
                                       WIDTH - 14, baseline, true);
            row.output_port = first_index(outputs_, name) == r;
        }
    }
}

// Needs the widths of the output labels, so it has to follow layout_rows.
void NodeItem::layout_value_badges() {
    const PaintKit& k = kit();
    const QFontMetricsF metrics(k.port_font);
    for (std::size_t r = 0; r < rows_.size(); ++r) {
        Row& row = rows_[r];
        // Emptied first, so a port whose value has gone loses its badge.
        row.value_badge = Label{};
        if (!row.output_port) continue;
        const auto it = port_runtime_values_.find(outputs_[r]);
        if (it == port_runtime_values_.end() || it->second.isEmpty()) continue;
        const QString text = QStringLiteral("= ") + it->second;
        Label& badge = row.value_badge;
        badge.width = metrics.horizontalAdvance(text);
        badge.text.setTextFormat(Qt::PlainText);
        badge.text.setText(text);
        badge.text.prepare(QTransform(), k.port_font);
        // The badge ends 4 pixels left of the output label: with a label 40 wide, at WIDTH - 58.
        const double right = WIDTH - 14 - row.out_label.width - 4;
        badge.top_left = QPointF(right - badge.width, row.out_label.top_left.y());
        badge.shown = true;
    }
}

// The label is aligned by its right edge, so its position depends on the width and is set anew
// with each text. The tooltip holds the full text when it was shortened and is emptied otherwise.
void NodeItem::show_source_label(const std::string& label) {
    const QString full = q(label);
    const ShapedLabel& shape = source_label_shapes().get(full);
    type_item_->set_label(shape.shown);
    type_item_->setToolTip(shape.shown != full ? full : QString());
    type_item_->setPos(WIDTH - SOURCE_LABEL_RIGHT_MARGIN - shape.width, 8);
}

void NodeItem::apply_text_colors() {
    if (title_item_)
        title_item_->set_label_color(commented_ ? QColor(0x9C, 0xA3, 0xAF)
                                                : QColor(0xF3, 0xF6, 0xFB));
    if (type_item_)
        type_item_->set_label_color(commented_ ? QColor(0x6B, 0x72, 0x80)
                                               : QColor(0xB8, 0xC4, 0xD9));
}

// The first match wins: being commented beats the type, and the types named here beat the search
// for db. So a logic block titled Load DB stays logic, while a block of type query with that title
// becomes database.
std::string NodeItem::palette_name_for(std::string_view block_type, std::string_view title,
                                       bool commented) {
    if (commented) return "commented";
    if (block_type == "connection") return "network";
    if (block_type == "init") return "init";
    if (block_type == "custom") return "custom";
    if (block_type == "module" || block_type == "logic") return "logic";
    std::string joined(block_type);
    // The space keeps a type ending in d and a title starting with b from forming db between them.
    joined += ' ';
    joined += title;
    if (py::lower(joined).find("db") != std::string::npos) return "database";
    return "default";
}

QString NodeItem::badge_text() const {
    if (locked_) return QStringLiteral("L");
    if (commented_) return QStringLiteral("//");
    return {};
}

// Empty for a row past the end as well as for a row without an input label.
QString NodeItem::shown_input_label(std::size_t row) const {
    return row < rows_.size() && rows_[row].in_label.shown ? rows_[row].in_label.text.text()
                                                           : QString();
}

QString NodeItem::shown_output_label(std::size_t row) const {
    return row < rows_.size() && rows_[row].out_label.shown ? rows_[row].out_label.text.text()
                                                            : QString();
}

namespace {

// A bar over the middle of a line of text whose top left and width are given.
QRectF text_bar(const QPointF& top_left, double width, double ascent) {
    return QRectF(top_left.x(), top_left.y() + ascent * 0.35, width, ascent * 0.55);
}

}  // namespace

// Draws the layout of paint with plain rectangles: bars for text, squares for dots and rings.
// Positions have to be kept in step with paint, or parts would jump as the zoom crosses the limit.
void NodeItem::paint_low_detail(QPainter* painter, const QPen& border, bool highlighted,
                                const QBrush& fill, const QPen& header, const QBrush& in_port,
                                const QBrush& out_port, bool tiny) const {
    const PaintKit& k = kit();
    const CanvasSceneBase* scene = canvas_scene_of(this);
    painter->setRenderHint(QPainter::Antialiasing, false);
    // A selected, running or partner border stays two pixels wide, so it still stands out.
    QPen outline = border;
    if (highlighted) {
        outline.setCosmetic(true);
        outline.setWidthF(2.0);
    }
    painter->setPen(outline);
    painter->setBrush(fill);
    painter->drawRect(body_rect());
    painter->setPen(header);
    painter->drawLine(QLineF(0, HEADER_H, WIDTH, HEADER_H));
    // At the smallest scales the frame and the header line are all that is drawn.
    if (tiny) return;
    painter->setPen(Qt::NoPen);
    for (const CanvasTextItem* item : {title_item_, type_item_}) {
        if (!(item->flags() & ItemHasNoContents)) continue;  // it draws its own bar
        const QRectF text = item->mapRectToParent(item->boundingRect());
        painter->fillRect(
            QRectF(text.x(), text.y() + text.height() * 0.3, text.width(), text.height() * 0.4),
            item == title_item_ ? k.title_bar : k.label_bar);
    }
    if (locked_ || commented_)
        painter->fillRect(QRectF(218, 10, 8, 8), locked_ ? k.db_bar : k.label_bar);
    const QSizeF dot(2 * PORT_R, 2 * PORT_R);
    for (std::size_t r = 0; r < rows_.size(); ++r) {
        const Row& row = rows_[r];
        const double cy = row_center_y(r);
        if (r < inputs_.size()) {
            if (row.input_port) {
                painter->fillRect(QRectF(QPointF(8 - PORT_R, cy - PORT_R), dot), in_port);
                const std::string& name = inputs_[r];
                // One ring stands for both states here, and hover decides the colour; full detail
                // can show two rings.
                if ((scene && scene->is_multi_selected_input(node_id_, name)) ||
                    (hover_in_port_ && *hover_in_port_ == name)) {
                    painter->setPen(hover_in_port_ == name ? k.hover_ring : k.multi_ring);
                    painter->setBrush(Qt::NoBrush);
                    painter->drawRect(QRectF(1, cy - 7, 14, 14));
                    painter->setPen(Qt::NoPen);
                }
            }
            painter->fillRect(text_bar(row.in_label.top_left, row.in_label.width, k.port_ascent),
                              k.label_bar);
            if (row.in_db)
                painter->fillRect(
                    text_bar(QPointF(111, row.in_label.top_left.y()), 12, k.port_ascent), k.db_bar);
        }
        // shown also guards the index: it is set only for rows that have a non-blank output.
        if (row.out_label.shown) {
            if (row.output_port) {
                const std::string& name = outputs_[r];
                const auto color = port_runtime_colors_.find(name);
                painter->fillRect(QRectF(QPointF(WIDTH - 8 - PORT_R, cy - PORT_R), dot),
                                  color != port_runtime_colors_.end() ? color->second : out_port);
                if ((scene && scene->is_multi_selected_output(node_id_, name)) ||
                    (hover_out_port_ && *hover_out_port_ == name)) {
                    painter->setPen(hover_out_port_ == name ? k.hover_ring : k.multi_ring);
                    painter->setBrush(Qt::NoBrush);
                    painter->drawRect(QRectF(WIDTH - 15, cy - 7, 14, 14));
                    painter->setPen(Qt::NoPen);
                }
            }
            painter->fillRect(text_bar(row.out_label.top_left, row.out_label.width, k.port_ascent),
                              k.label_bar);
            if (row.value_badge.shown)
                painter->fillRect(
                    text_bar(row.value_badge.top_left, row.value_badge.width, k.port_ascent),
                    k.value_bar);
        }
    }
}

void NodeItem::paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) {
    const PaintKit& k = kit();
    const auto palette_it = k.palettes.find(palette_name_);
    const PaintKit::PaletteKit& palette = palette_it->second;
    CanvasSceneBase* scene = canvas_scene_of(this);
    painter->setRenderHint(QPainter::Antialiasing, true);

    // The first state that applies sets the border: running, then selected, then gate partner,
    // then plain.
    const QPen* border = &palette.border;
    if (runtime_active_) {
        border = &k.running;
    } else if (isSelected()) {
        border = &k.selected;
    } else if (scene && scene->is_gate_partner_highlight(node_id_)) {
        border = &k.partner;
    }
    const double detail =
        QStyleOptionGraphicsItem::levelOfDetailFromTransform(painter->worldTransform());
    if (detail < LOW_DETAIL_SCALE) {
        // The pointer comparison tells whether a state has replaced the palette's own border.
        paint_low_detail(painter, *border, border != &palette.border, palette.fill, palette.header,
                         palette.in_port, palette.out_port, detail < TINY_DETAIL_SCALE);
        return;
    }
    painter->setPen(*border);
    painter->setBrush(palette.fill);
    painter->drawPath(body_path_);
    painter->setPen(palette.header);
    painter->drawLine(QLineF(0, HEADER_H, WIDTH, HEADER_H));

    if (locked_ || commented_) {
        painter->setFont(k.badge_font);
        painter->setPen(locked_ ? k.badge_locked : k.badge_commented);
        painter->drawStaticText(QPointF(218, 20 - k.badge_ascent),
                                locked_ ? k.locked_text : k.commented_text);
    }

    painter->setFont(k.port_font);
    for (std::size_t r = 0; r < rows_.size(); ++r) {
        const Row& row = rows_[r];
        const double y = HEADER_H + ROW_H * static_cast<double>(r);
        const double cy = y + ROW_H / 2;
        painter->setPen(k.separator);
        painter->drawLine(QLineF(8, y + ROW_H, WIDTH - 8, y + ROW_H));
        if (r < inputs_.size()) {
            const std::string& name = inputs_[r];
            if (row.input_port) {
                painter->setPen(Qt::NoPen);
                painter->setBrush(palette.in_port);
                painter->drawEllipse(QPointF(8, cy), PORT_R, PORT_R);
                painter->setBrush(Qt::NoBrush);
                // The rings have different radii, 6.9 and 7.7, so a port both selected and hovered
                // shows both. The selection is asked for at paint time, so a change to it needs an
                // update() of the block.
                if (scene && scene->is_multi_selected_input(node_id_, name)) {
                    painter->setPen(k.multi_ring);
                    painter->drawEllipse(QPointF(8, cy), 6.9, 6.9);
                }
                if (hover_in_port_ && *hover_in_port_ == name) {
                    painter->setPen(k.hover_ring);
                    painter->drawEllipse(QPointF(8, cy), 7.7, 7.7);
                }
            }
            painter->setPen(k.label);
            painter->drawStaticText(row.in_label.top_left, row.in_label.text);
            if (row.in_db) {
                painter->setPen(k.db);
                painter->drawStaticText(QPointF(111, row.in_label.top_left.y()), k.db_text);
            }
        }
        if (row.out_label.shown) {
            const std::string& name = outputs_[r];
            if (row.output_port) {
                const double cx = WIDTH - 8;
                painter->setPen(Qt::NoPen);
                const auto color = port_runtime_colors_.find(name);
                painter->setBrush(color != port_runtime_colors_.end() ? color->second
                                                                      : palette.out_port);
                painter->drawEllipse(QPointF(cx, cy), PORT_R, PORT_R);
                painter->setBrush(Qt::NoBrush);
                if (scene && scene->is_multi_selected_output(node_id_, name)) {
                    painter->setPen(k.multi_ring);
                    painter->drawEllipse(QPointF(cx, cy), 6.9, 6.9);
                }
                if (hover_out_port_ && *hover_out_port_ == name) {
                    painter->setPen(k.hover_ring);
                    painter->drawEllipse(QPointF(cx, cy), 7.7, 7.7);
                }
            }
            painter->setPen(k.label);
            painter->drawStaticText(row.out_label.top_left, row.out_label.text);
            if (row.value_badge.shown) {
                painter->setPen(k.value);
                painter->drawStaticText(row.value_badge.top_left, row.value_badge.text);
            }
        }
    }
    // Drawn last, over the card's fill; texts without the flag paint themselves as children, which
    // come after their parent.
    for (const CanvasTextItem* item : {title_item_, type_item_}) {
        if (item->flags() & ItemHasNoContents) item->draw_in_parent(painter);
    }
}

void NodeItem::set_pos_silently(const QPointF& pos) {
    _suppress_move_event = true;
    setPos(pos);
    _suppress_move_event = false;
}

// Answers in the block's own coordinates. An unknown port or a blank output gives (0, 0), where no
// port lies, so callers have to make sure that the port exists before they use the point.
QPointF NodeItem::port_center(PortSide side, std::string_view port) const {
    const std::vector<std::string>& ports = side == PortSide::in ? inputs_ : outputs_;
    if (side == PortSide::out && is_blank(port)) return QPointF(0, 0);
    const std::size_t row = first_index(ports, port);
    if (row >= ports.size()) return QPointF(0, 0);
    return QPointF(side == PortSide::in ? 8.0 : WIDTH - 8, row_center_y(row));
}

// Distance is the sum of the two offsets, so the reach is a diamond: with a tolerance of 10,
// offsets of 6 and 3 hit, 6 and 6 miss. Inputs are tried before outputs, and the first in reach is
// taken, not the nearest. The answer carries the dot's centre in scene coordinates, not the
// pointer's place.
std::optional<NodePortHit> NodeItem::port_hit_test(const QPointF& scene_point,
                                                   double tolerance) const {
    const QPointF local = mapFromScene(scene_point);
    auto near = [&](const QPointF& center) {
        return std::abs(local.x() - center.x()) + std::abs(local.y() - center.y()) <= tolerance;
    };
    for (std::size_t r = 0; r < inputs_.size(); ++r) {
        const QPointF center(8.0, row_center_y(first_index(inputs_, inputs_[r])));
        if (near(center)) return NodePortHit{PortSide::in, inputs_[r], mapToScene(center)};
    }
    for (std::size_t r = 0; r < outputs_.size(); ++r) {
        if (is_blank(outputs_[r])) continue;
        const QPointF center(WIDTH - 8, row_center_y(first_index(outputs_, outputs_[r])));
        if (near(center)) return NodePortHit{PortSide::out, outputs_[r], mapToScene(center)};
    }
    return std::nullopt;
}

void NodeItem::set_hover_input_port(const std::optional<std::string>& port) {
    if (port == hover_in_port_) return;
    hover_in_port_ = port;
    update();
}

void NodeItem::set_hover_output_port(const std::optional<std::string>& port) {
    if (port == hover_out_port_) return;
    hover_out_port_ = port;
    update();
}

void NodeItem::set_runtime_active(bool active) {
    if (active == runtime_active_) return;
    runtime_active_ = active;
    update();
}

// No map and an empty map both clear the values. Equal values return early, so repeated reports
// cost no layout or repaint.
void NodeItem::set_port_runtime_values(
    const std::optional<std::map<std::string, QString>>& values) {
    const std::map<std::string, QString> next = values.value_or(std::map<std::string, QString>{});
    if (next == port_runtime_values_) return;
    port_runtime_values_ = next;
    layout_value_badges();
    update();
}

// Passing no colour takes the port back to its palette colour.
void NodeItem::set_port_runtime_color(const std::string& port, const std::optional<QColor>& color) {
    const auto it = port_runtime_colors_.find(port);
    if (!color) {
        if (it == port_runtime_colors_.end()) return;
        port_runtime_colors_.erase(it);
    } else {
        // Compared by red, green and blue, as rgb() leaves alpha out.
        if (it != port_runtime_colors_.end() && it->second.color().rgb() == color->rgb()) return;
        port_runtime_colors_[port] = QBrush(*color);
    }
    update();
}

std::optional<QColor> NodeItem::port_runtime_color(const std::string& port) const {
    const auto it = port_runtime_colors_.find(port);
    if (it == port_runtime_colors_.end()) return std::nullopt;
    return it->second.color();
}

void NodeItem::clear_port_runtime_colors() {
    if (port_runtime_colors_.empty()) return;
    port_runtime_colors_.clear();
    update();
}

// The palette name depends on type and title too, so a change of those has to be followed by this
// call, as in refresh.
void NodeItem::set_commented(bool commented) {
    commented_ = commented;
    palette_name_ = palette_name_for(block_type_, title_, commented_);
    apply_text_colors();
    update();
}

// A locked block can still be selected; dragging is what is switched off.
void NodeItem::set_locked(bool locked) {
    locked_ = locked;
    setFlag(ItemIsMovable, !locked);
    update();
}

QString NodeItem::_ellipsis_text(const QString& text, const QFont& font, double width_limit) {
    // A limit of zero or less means that the text is not shortened.
    if (text.isEmpty() || width_limit <= 0) return text;
    const QFontMetricsF metrics(font);
    if (metrics.horizontalAdvance(text) <= width_limit) return text;
    // Where the ellipsis leaves no room for text, it is shown alone. Past this test the empty
    // prefix is known to fit, which the search below starts from.
    if (metrics.horizontalAdvance(ELLIPSIS) >= width_limit) return ELLIPSIS;
    // Prefixes end on code points, never inside a surrogate pair.
    std::vector<qsizetype> ends;
    // ends[k] is the length in UTF-16 units of the first k code points, starting with the empty
    // prefix. An a, an emoji stored as a pair and a b give 0, 1, 3, 4.
    ends.reserve(static_cast<std::size_t>(text.size()) + 1);
    ends.push_back(0);
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) ++i;
        ends.push_back(i + 1);
    }
    std::size_t low = 0;
    std::size_t high = ends.size() - 1;
    // Finds the longest prefix that fits together with the ellipsis; the prefix at low is known to
    // fit. Rounding middle up is needed for the loop to end: with low 3 and high 4, rounding down
    // would try 3 forever.
    while (low < high) {
        const std::size_t middle = (low + high + 1) / 2;
        if (metrics.horizontalAdvance(text.left(ends[middle]) + ELLIPSIS) <= width_limit) {
            low = middle;
        } else {
            high = middle - 1;
        }
    }
    return text.left(ends[low]) + ELLIPSIS;
}

void NodeItem::mousePressEvent(QGraphicsSceneMouseEvent* event) {
    _drag_start_pos = pos();
    QGraphicsObject::mousePressEvent(event);
}

void NodeItem::mouseReleaseEvent(QGraphicsSceneMouseEvent* event) {
    QGraphicsObject::mouseReleaseEvent(event);
    if (_suppress_move_event) return;
    const QString id = q(node_id_);
    CanvasSceneBase* scene = canvas_scene_of(this);
    // A click without movement reports no move. The signal and the scene call carry the same old
    // and new position.
    if (pos() != _drag_start_pos) {
        emit moved(id, _drag_start_pos, pos());
        if (scene) scene->_node_item_moved(id, _drag_start_pos, pos());
    }
    if (scene) {
        // Other selected blocks move along with the dragged one, so the links of the whole
        // selection are refreshed.
        scene->refresh_links_for_selected_nodes();
    } else {
        emit position_changed(id);
    }
}

void NodeItem::mouseDoubleClickEvent(QGraphicsSceneMouseEvent* event) {
    const QString id = q(node_id_);
    emit edit_requested(id);
    if (CanvasSceneBase* scene = canvas_scene_of(this)) scene->_node_item_edit_requested(id);
    // Still runs on this block after the edit request was handled, so a handler must not delete
    // the block.
    QGraphicsObject::mouseDoubleClickEvent(event);
}

void NodeItem::notify_scene_geometry() {
    if (CanvasSceneBase* scene = canvas_scene_of(this)) scene->_content_item_changed(this);
}

QVariant NodeItem::itemChange(GraphicsItemChange change, const QVariant& value) {
    switch (change) {
        case ItemSceneChange:
            // This change is announced beforehand, while scene() is still the old scene, which is
            // the one that has to forget the block.
            if (CanvasSceneBase* scene = canvas_scene_of(this)) scene->_content_item_removed(this);
            break;
        case ItemPositionHasChanged:
        case ItemVisibleHasChanged:
        // By now scene() is the new scene; after a removal it is null and nobody is told.
        case ItemSceneHasChanged:
            notify_scene_geometry();
            break;
        default:
            break;
    }
    return QGraphicsObject::itemChange(change, value);
}

}  // namespace orvs
