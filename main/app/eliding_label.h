#pragma once

#include <QLabel>

// A one-line label that ends a text too long for its width with "…" instead
// of cutting it off mid-glyph; text() keeps the whole text, and the failure
// screen's tooltip and details pane show it.
class ElidingLabel : public QLabel {
public:
    using QLabel::QLabel;

protected:
    void paintEvent(QPaintEvent* event) override;
};
