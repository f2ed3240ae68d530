#pragma once

#include <QRectF>
#include <QString>
#include <vector>

class QWidget;

namespace qb::test {

// A piece of text as a widget draws it: the characters, and the box from the
// first character's left edge to the last visible one's right edge, between
// the font's ascent and descent, in the widget's coordinates.
struct DrawnText {
    QString text;
    QRectF box;
};

// Paints `widget` (without its children) onto a device that keeps every
// piece of text drawn, clipped or not, where it was drawn.
std::vector<DrawnText> drawnText(QWidget& widget);

}  // namespace qb::test
