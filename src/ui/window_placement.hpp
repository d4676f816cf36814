#pragma once

// Keeping a restored window where it can be seen: a stored geometry may belong to a screen that
// is no longer attached.

#include <QRect>
#include <QVariant>
#include <optional>
#include <vector>

class QWidget;

namespace orvs {

// The rectangle moved, and shrunk where it is larger, so that it lies wholly within the area.
QRect fit_rect_into_area(const QRect& rect, const QRect& area);

// The available area of the screen that holds the rectangle's centre, else of the primary
// screen; an empty rectangle when there is no screen.
QRect available_area_for(const QRect& rect);

// Sets the window's geometry, first moved inside the available area of its screen.
void set_geometry_on_screen(QWidget* window, const QRect& geometry);

// A stored list of integers: a list with exactly count entries, or a text whose blanks are removed
// and which is split at commas (empty pieces dropped). Any entry that is not an integer in the
// range of int makes the whole value unusable.
std::optional<std::vector<int>> stored_int_list(const QVariant& value, int count);

}  // namespace orvs
