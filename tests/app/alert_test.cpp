// The sheet stand-in: responses by button, keys, an end by the program, and
// texts shown as plain text.
#include "platform/window/alert.h"

#include <gmock/gmock.h>

#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QWidget>
#include <QWindow>

#include "app/sheet_buttons.h"
#include "app/window_fixture.h"

namespace qb::test {
namespace {

// Opens an alert over a shown window and collects what comes back. Responses go into a vector
// rather than a single value, so a test sees a second answer as well as a wrong one. The handler
// captures `this`, so a Sheet has to stay where it was built.
struct Sheet {
    platform::SheetWindow window{Qt::Window};
    QWidget* content = window.contentView();
    std::shared_ptr<platform::Alert> alert = std::make_shared<platform::Alert>();
    std::vector<int> responses;

    Sheet()
    {
        // The tags and the entity would vanish or change if a label read them as rich text.
        alert->setMessageText("<b>title</b>");
        alert->setInformativeText("path <i>/Applications/&amp;</i>");
        alert->addButton("First");
        alert->addButton("Second");
        alert->addButton("Last");
        window.setFixedSize(490, 94);
        // Shown before any key is sent: windowHandle() is null until the native window exists.
        window.show();
        alert->beginSheet(&window, content, [this](int response) { responses.push_back(response); });
    }
};

TEST(Alert, ReturnPressesTheFirstButtonEscapeTheLastAndEachAnswerCountsOnce)
{
    struct Case {
        int key;
        int response;
    };
    for (const Case c : {Case{Qt::Key_Return, 1000}, Case{Qt::Key_Escape, 1002}}) {
        // A new sheet for each key, because an alert takes only one answer.
        Sheet sheet;
        EXPECT_FALSE(sheet.content->isEnabled());
        QTest::keyClick(sheet.window.windowHandle(), static_cast<Qt::Key>(c.key));
        spinBriefly();
        sheet.alert->endSheet(-1001);  // too late: already answered
        EXPECT_EQ(sheet.responses, std::vector<int>{c.response});
        EXPECT_TRUE(sheet.content->isEnabled());
        EXPECT_FALSE(sheet.alert->isShown());
    }
}

// The default at the right edge and the others leftwards; Tab goes through
// them as they are seen, and Return still answers the first wherever the
// focus is.
TEST(Alert, ButtonsRunLeftwardsFromTheDefaultAndTabFollowsThemAsSeen)
{
    Sheet sheet;
    // Index 0 is the default button at the right edge, so from left to right the order is 2, 1, 0.
    // The fourth press proves the wrap back to 2 and leaves the focus away from the default, so
    // the 1000 that follows can't come from the focused button.
    platform::AlertSheet& shown = *sheet.alert->sheet();
    expectButtonsFromTheRightEdge(shown);
    const std::vector<QPushButton*>& buttons = shown.buttons();
    std::vector<QWidget*> focused;
    for (int press = 0; press < 4; ++press) {
        QTest::keyClick(sheet.window.windowHandle(), Qt::Key_Tab);
        focused.push_back(sheet.window.focusWidget());
    }
    EXPECT_EQ(focused, (std::vector<QWidget*>{buttons[2], buttons[1], buttons[0], buttons[2]}));
    QTest::keyClick(sheet.window.windowHandle(), Qt::Key_Return);
    spinBriefly();
    EXPECT_EQ(sheet.responses, std::vector<int>{1000});
}

TEST(Alert, EndedByTheProgramWithItsCodeOnce)
{
    Sheet sheet;
    sheet.alert->endSheet(-1001);
    sheet.alert->endSheet(1001);
    // Lets the event loop run before the check, so a wrongly delivered second answer, 1001, would
    // be in the list.
    spinBriefly();
    EXPECT_EQ(sheet.responses, std::vector<int>{-1001});
}

TEST(Alert, TextsAreShownAsPlainText)
{
    Sheet sheet;
    const auto labels = sheet.alert->sheet()->findChildren<QLabel*>();
    std::vector<std::string> texts;
    for (const QLabel* label : labels) {
        if (label->text().isEmpty()) continue;
        // text() returns the string as set, whatever the format, so only this check shows that the
        // markup isn't interpreted.
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
        texts.push_back(label->text().toStdString());
    }
    EXPECT_THAT(texts, ::testing::IsSupersetOf({"<b>title</b>", "path <i>/Applications/&amp;</i>"}));
}

}  // namespace
}  // namespace qb::test
