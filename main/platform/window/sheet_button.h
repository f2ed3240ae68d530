#pragma once

#include <QPushButton>

namespace platform {

// A push button of a sheet: its label keeps the style's button margin between
// it and the frame on each side. The stock size hint adds that margin once in
// all, so a title wider than the button's minimum width sat almost against
// its border.
class SheetButton : public QPushButton {
    Q_OBJECT
public:
    SheetButton(const QString& text, QWidget* parent);

    QSize sizeHint() const override;
};

}  // namespace platform
