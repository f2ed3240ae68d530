/*
 * Widens the stock size hint of a button so that its label has the style's margin and frame on
 * both sides; the height stays as Qt gives it.
 */
#include "platform/window/sheet_button.h"

#include <QStyle>
#include <QStyleOptionButton>
#include <algorithm>

namespace platform {

SheetButton::SheetButton(const QString& text, QWidget* parent) : QPushButton(text, parent) {}

QSize SheetButton::sizeHint() const
{
    QSize hint = QPushButton::sizeHint();
    QStyleOptionButton option;
    initStyleOption(&option);
    const QStyle* buttonStyle = style();
    const int margin = buttonStyle->pixelMetric(QStyle::PM_ButtonMargin, &option, this);
    int frame = buttonStyle->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, this);
    if (option.features & QStyleOptionButton::AutoDefaultButton)
        frame += buttonStyle->pixelMetric(QStyle::PM_ButtonDefaultIndicator, &option, this);
    const int label = fontMetrics().size(Qt::TextShowMnemonic, text()).width();
    // With a label 100 wide, a margin of 6 and a frame of 2, the width is at least 116.
    hint.setWidth(std::max(hint.width(), label + 2 * (margin + frame)));
    return hint;
}

}  // namespace platform
