/*
 * Checks a sheet's buttons twice over: first their places, default state and focus against the
 * sheet's layout, then the text each one draws against its own frame and margin. The early fatal
 * checks return at once, because the later ones use the first button and the layout.
 */
#include "app/sheet_buttons.h"

#include <gtest/gtest.h>

#include <QLayout>
#include <QPushButton>
#include <QStyle>

#include "app/drawn_text.h"
#include "platform/window/alert_sheet.h"

namespace qb::test {

void expectButtonsFromTheRightEdge(platform::AlertSheet& sheet)
{
    const std::vector<QPushButton*>& buttons = sheet.buttons();
    ASSERT_FALSE(buttons.empty());
    ASSERT_TRUE(sheet.layout());
    EXPECT_EQ(buttons.front()->geometry().right(), sheet.layout()->contentsRect().right());
    EXPECT_TRUE(buttons.front()->isDefault());
    EXPECT_EQ(sheet.window()->focusWidget(), buttons.front());
    for (std::size_t i = 1; i < buttons.size(); ++i) {
        EXPECT_LT(buttons[i]->geometry().right(), buttons[i - 1]->geometry().left()) << "button " << i;
        EXPECT_FALSE(buttons[i]->isDefault()) << "button " << i;
    }

    for (QPushButton* button : buttons) {
        SCOPED_TRACE(button->text().toStdString());
        const QStyle* style = button->style();
        // The space the style keeps free on each side. With a frame of 2 and a margin of 6 the
        // inset is 8, so in a button 100 wide the text may run from 7.5 to 92.5.
        const int inset = style->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, button) +
                          style->pixelMetric(QStyle::PM_ButtonMargin, nullptr, button);
        const std::vector<DrawnText> drawn = drawnText(*button);
        ASSERT_EQ(drawn.size(), 1u);
        EXPECT_EQ(drawn[0].text, button->text());
        // Half a pixel for a fractional text width centred in whole pixels.
        const QRectF& box = drawn[0].box;
        EXPECT_GE(box.left(), inset - 0.5) << "of " << button->width();
        EXPECT_LE(box.right(), button->width() - inset + 0.5) << "of " << button->width();
    }
}

}  // namespace qb::test
